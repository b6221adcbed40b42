// News-search responses from raw text. Oracles: the payload is kept whole; each
// record's raw hit reads back from its compact text unchanged and is digested
// over that text; the counts and flags agree with the records; failures are
// content failures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/json/json.hpp"

namespace sdp = ashare::sina_disclosure_provider;
namespace json = tessary::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const sdp::SinaNewsQuery query =
      *sdp::SinaNewsQuery::create("600000", "audit-candidate", "2024-01-01", "2024-03-31", 1, 10);
  auto evidence = sdp::decode_news_page(text, query, "https://search.sina.com.cn", 1, 30);
  if (!evidence) {
    if (evidence.error().kind != sdp::SinaDisclosureError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  if (evidence->payload.raw_payload != text) __builtin_trap();
  if (evidence->pagination_complete != (10 >= evidence->provider_total)) __builtin_trap();
  int matches = 0;
  bool inside = !evidence->records.empty();
  for (const sdp::SinaNewsRecord& record : evidence->records) {
    if (!record.raw_record.is_object()) __builtin_trap();
    const std::string compact = json::write_compact(record.raw_record);
    auto again = json::parse(compact);
    if (!again || !(*again == record.raw_record)) __builtin_trap();
    if (record.normalized_record_digest != ashare::digest::sha256_digest_bytes(compact)) __builtin_trap();
    const bool both = compact.find("600000") != std::string::npos && compact.find("审计") != std::string::npos;
    if (record.literal_query_terms_present != both) __builtin_trap();
    matches += both ? 1 : 0;
    const auto& seconds = record.publication_at_unix_seconds;
    if (!seconds || *seconds < 1704067200 || *seconds > 1711929599) inside = false;
  }
  if (evidence->literal_match_count != matches) __builtin_trap();
  if (evidence->date_window_records_verified != inside) __builtin_trap();
  return 0;
}
