// Announcement index pages from raw bytes. Oracles: the page and every title
// come back byte for byte from their Base64; every record stands in the page
// as its anchor, with a digit id and a date inside the window; the flags agree
// with a plain search for the next-page text; failures are content failures.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/text/text.hpp"

namespace sdp = ashare::sina_disclosure_provider;

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::string base = "https://vip.stock.finance.sina.com.cn";
  const std::string marker = "/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=";
  auto evidence = sdp::decode_announcement_page(page, base, "600000", "2024-01-01", "2024-03-31", 1, 1, 30);
  if (!evidence) {
    if (evidence.error().kind != sdp::SinaDisclosureError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  if (tessary::text::base64_decode(evidence->raw_payload_base64) != std::optional<std::string>(page)) __builtin_trap();
  const bool next = page.find("Page=2") != std::string_view::npos;
  if (evidence->has_next_page != next || evidence->pagination_complete == next) __builtin_trap();
  if (evidence->next_page != (next ? std::optional<int>(2) : std::nullopt)) __builtin_trap();
  if (!next && !evidence->date_window_complete_through_start) __builtin_trap();
  if (evidence->page_records_in_requested_window != static_cast<int>(evidence->records.size())) __builtin_trap();
  for (const sdp::SinaAnnouncementRecord& record : evidence->records) {
    if (!all_digits(record.announcement_id)) __builtin_trap();
    if (record.detail_uri != base + marker + record.announcement_id) __builtin_trap();
    if (record.publication_date < "2024-01-01" || record.publication_date > "2024-03-31") __builtin_trap();
    auto title = tessary::text::base64_decode(record.raw_title_base64);
    if (!title) __builtin_trap();
    if (page.find(marker + record.announcement_id + "'>" + *title + "</a>") == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
