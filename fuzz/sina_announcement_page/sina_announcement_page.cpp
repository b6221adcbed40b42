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

namespace sdp = ashare::sina_disclosure_provider;

namespace {

// Standard padded Base64 back to bytes; nothing for malformed text.
std::optional<std::string> unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const int v = k >= 4 - pad ? 0 : value(c);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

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
  if (unbase64(evidence->raw_payload_base64) != std::optional<std::string>(page)) __builtin_trap();
  const bool next = page.find("Page=2") != std::string_view::npos;
  if (evidence->has_next_page != next || evidence->pagination_complete == next) __builtin_trap();
  if (evidence->next_page != (next ? std::optional<int>(2) : std::nullopt)) __builtin_trap();
  if (!next && !evidence->date_window_complete_through_start) __builtin_trap();
  if (evidence->page_records_in_requested_window != static_cast<int>(evidence->records.size())) __builtin_trap();
  for (const sdp::SinaAnnouncementRecord& record : evidence->records) {
    if (!all_digits(record.announcement_id)) __builtin_trap();
    if (record.detail_uri != base + marker + record.announcement_id) __builtin_trap();
    if (record.publication_date < "2024-01-01" || record.publication_date > "2024-03-31") __builtin_trap();
    auto title = unbase64(record.raw_title_base64);
    if (!title) __builtin_trap();
    if (page.find(marker + record.announcement_id + "'>" + *title + "</a>") == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
