// Everything a disclosure index is built from: the input is tried as one
// announcement-search response, as a stored page document and as a stored
// index document. Oracles: a stored record written again reads back to the
// same record; an index built from a page keeps its invariants (counters add
// up, ids unique and safe as file names, entries in index order, tag counts
// that match the entries), and a page that passed its own checks never fails
// the merge but on an inexact announcement time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace cninfo = ashare::cninfo_provider;
namespace json = tessary::json;

namespace {

// A record holds its response one level below the top, so a response at the
// reader's nesting limit needs more room when the record is read again.
json::Value reread(const json::Value& value) { return *json::parse(json::write_compact(value), 4096); }

void check_index(const cninfo::CninfoDisclosureIndex& index) {
  if (!index.raw_entries_seen || !index.duplicate_entries_dropped) __builtin_trap();
  if (*index.raw_entries_seen != static_cast<std::int64_t>(index.entries.size()) + *index.duplicate_entries_dropped)
    __builtin_trap();
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const auto& entry = index.entries[i];
    if (!ids.insert(entry.announcement_id).second) __builtin_trap();
    if (!cninfo::valid_announcement_id(entry.announcement_id)) __builtin_trap();
    if (!cninfo::valid_attachment_url(entry.adjunct_url)) __builtin_trap();
    if (entry.requires_document && !cninfo::valid_pdf_adjunct_url(entry.adjunct_url)) __builtin_trap();
    // Only a PDF is ever fetched; a web page or any other attachment is indexed only.
    if (entry.requires_document && entry.media_type != "application/pdf") __builtin_trap();
    if (entry.symbol != index.symbol) __builtin_trap();
    if (entry.policy_tags.empty()) __builtin_trap();
    if (i > 0 && cninfo::compare_announcement(index.entries[i - 1], entry) >= 0) __builtin_trap();
  }
  if (index.policy_tag_counts.size() != 8) __builtin_trap();
  for (const auto& count : index.policy_tag_counts) {
    const auto n = std::count_if(index.entries.begin(), index.entries.end(), [&](const auto& entry) {
      return std::find(entry.policy_tags.begin(), entry.policy_tags.end(), count.tag) != entry.policy_tags.end();
    });
    if (n != count.count) __builtin_trap();
  }
  auto again = json::from_json<cninfo::CninfoDisclosureIndex>(reread(json::to_json(index)), "");
  if (!again || !(*again == index)) __builtin_trap();
}

void merge(const cninfo::CninfoDisclosureSearchEvidence& page, bool validated) {
  auto index = cninfo::build_disclosure_index({page});
  if (!index) {
    if (validated && index.error().message() != "CNInfo announcement time must be a positive integer") __builtin_trap();
    return;
  }
  check_index(*index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto query = cninfo::CninfoDisclosureQuery::create("600000", "gssh0600000", "2024-01-01", "2024-12-31", 1, 30,
                                                           cninfo::allowed_categories());
  auto page = cninfo::disclosure_search_evidence(*query, 1, 6, text);
  if (page) {
    auto read = json::from_json<cninfo::CninfoDisclosureSearchEvidence>(reread(json::to_json(*page)), "");
    if (!read || !(*read == *page)) __builtin_trap();
    merge(*page, true);
  }

  auto document = json::parse(text, 1024);
  if (!document) return 0;
  if (auto stored = json::from_json<cninfo::CninfoDisclosureSearchEvidence>(*document, "")) {
    auto again = json::from_json<cninfo::CninfoDisclosureSearchEvidence>(reread(json::to_json(*stored)), "");
    if (!again || !(*again == *stored)) __builtin_trap();
    merge(*stored, false);
  }
  if (auto stored = json::from_json<cninfo::CninfoDisclosureIndex>(*document, "")) {
    auto again = json::from_json<cninfo::CninfoDisclosureIndex>(reread(json::to_json(*stored)), "");
    if (!again || !(*again == *stored)) __builtin_trap();
  }
  return 0;
}
