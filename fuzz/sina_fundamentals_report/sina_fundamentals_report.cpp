// Financial-report responses: any text either fails with a response error or
// gives a record whose derived parts agree with the periods and the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/json/json.hpp"

namespace sf = ashare::sina_fundamentals_provider;

// Decodes the same text as an income statement under two row limits and checks each record against
// itself and against the input. Period counts come first, then the effective dates, the
// publication dates gathered while walking the periods, and last the kept payload with its digest
// and printed form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small limit as well as the largest, so the count checks are reached.
  for (int limit : {3, 20}) {
    auto record = sf::decode_financial_dataset_evidence(sf::program_configuration, "sh600000", "income_statement",
                                                        limit, 1, 30, text);
    if (!record) {
      if (record.error().kind != sf::SinaFundamentalsError::Kind::InvalidResponse) __builtin_trap();
      // A refusal settles only this limit, so the larger one still gets its turn.
      continue;
    }
    const auto& periods = record->periods;
    // With the size match below, this also guarantees that back() has an effective date to read.
    if (periods.empty() || periods.size() > static_cast<std::size_t>(limit)) __builtin_trap();
    if (static_cast<std::int64_t>(periods.size()) > record->provider_report_count) __builtin_trap();
    if (record->source_effective_dates.size() != periods.size()) __builtin_trap();
    if (!std::is_sorted(record->source_effective_dates.begin(), record->source_effective_dates.end())) __builtin_trap();
    // adjacent_find sees only neighbouring duplicates, which is enough once the list is known to
    // be sorted. Together the two tests demand strictly rising dates.
    if (std::adjacent_find(record->source_effective_dates.begin(), record->source_effective_dates.end()) !=
        record->source_effective_dates.end()) {
      __builtin_trap();
    }
    if (record->latest_source_effective_date != record->source_effective_dates.back()) __builtin_trap();
    std::size_t published = 0;
    for (const auto& period : periods) {
      if (!sf::valid_compact_date(period.report_date)) __builtin_trap();
      if (!period.items.is_array()) __builtin_trap();
      if (period.publish_date) {
        ++published;
        if (!sf::valid_compact_date(*period.publish_date)) __builtin_trap();
        // The search relies on ascending order, so a list out of order can trap here as well as
        // one lacking the date.
        if (!std::binary_search(record->source_publication_dates.begin(), record->source_publication_dates.end(),
                                *period.publish_date)) {
          __builtin_trap();
        }
      }
    }
    // Periods may share a publication date: three dated periods with two on the same day may give
    // a list of two, but never of four.
    if (record->source_publication_dates.size() > published) __builtin_trap();
    if (record->latest_source_publication_date.has_value() != !record->source_publication_dates.empty()) {
      __builtin_trap();
    }
    if (record->payload.raw_payload != text) __builtin_trap();
    if (record->payload.source_digest != ashare::digest::sha256_digest_bytes(text)) __builtin_trap();
    // The printed record is one JSON document again.
    if (!tessary::json::parse(tessary::json::write_compact(tessary::json::to_json(*record)))) __builtin_trap();
  }
  return 0;
}
