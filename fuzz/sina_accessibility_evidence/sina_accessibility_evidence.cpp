// A market-centre page and a quote-list body from outside, through the page
// and quote decoders and the batch normalisation, for every symbol they name.
// The input is the page text, a NUL byte, then the quote-list bytes (no NUL:
// the whole input is both). The checks are what every batch must satisfy
// whatever the sources held: one record per symbol, receipts that exist, the
// fixed unknowns last, a limit state from the fixed vocabulary, and a document
// that reads back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tessary/text/text.hpp"

namespace sap = ashare::sina_accessibility_provider;
namespace sp = ashare::sina_provider;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view page_text = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view quote_bytes = split == std::string_view::npos ? input : input.substr(split + 1);

  std::vector<sap::SinaAccessibilitySpotPageV1> pages;
  if (tessary::text::valid_utf8(page_text)) {
    if (auto rows = sp::decode_sina_quote_page(page_text)) {
      sap::SinaAccessibilitySpotPageV1 page;
      page.node = "sh_a";
      page.page = 1;
      page.rows = std::move(*rows);
      page.raw_payload = sap::text_payload(sap::market_center_receipt_id("sh_a", 1), "https://h/p", page_text, 1);
      pages.push_back(std::move(page));
    }
  }
  std::vector<sap::SinaAccessibilityAggregateBatchV1> batches;
  if (auto quotes = sp::decode_sina_aggregate_quotes(quote_bytes)) {
    sap::SinaAccessibilityAggregateBatchV1 batch;
    batch.quotes = std::move(*quotes);
    batch.raw_payload = sap::binary_payload(sap::aggregate_receipt_id(1), "https://h/list=", quote_bytes, 2);
    batches.push_back(std::move(batch));
  }

  // Every valid symbol the sources name, at most 300, or one they do not name.
  std::vector<std::string> symbols;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view symbol) {
    if (symbols.size() < 300 && ashare::evidence::valid_symbol(symbol) && seen.emplace(symbol).second) symbols.emplace_back(symbol);
  };
  for (const auto& page : pages) {
    for (const auto& row : page.rows) {
      if (auto symbol = sap::row_symbol(row)) add(*symbol);
    }
  }
  for (const auto& batch : batches) {
    for (const auto& quote : batch.quotes) add(quote.symbol);
  }
  if (symbols.empty()) symbols.push_back("bj830799");

  auto result = sap::normalize_sina_accessibility_batch_v1(symbols, "2025-01-02", 3, 30, pages, batches,
                                                           {"sz_a-market-center: TimeoutError"});
  check(result.has_value());
  const sap::SinaAccessibilityEvidenceBatchV1& batch = *result;
  check(batch.evidence.size() == symbols.size());
  check(batch.raw_payloads.size() == pages.size() + batches.size());
  check(batch.batch_digest.size() == 71 && batch.batch_digest.starts_with("sha256:"));

  std::set<std::string> receipts;
  for (const auto& payload : batch.raw_payloads) receipts.insert(payload.receipt_id);
  static const std::string_view fixed[] = {"market_center_source_session_date", "authoritative_suspension_status",
                                           "authoritative_st_and_delisting_status", "authoritative_market_cap_unit",
                                           "historical_liquidity_and_accessibility"};
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const sap::SinaSymbolAccessibilityEvidenceV1& record = batch.evidence[i];
    check(record.symbol == symbols[i]);
    check(record.raw_receipt_ids.size() <= 2);
    std::set<std::string> cited(record.raw_receipt_ids.begin(), record.raw_receipt_ids.end());
    check(cited.size() == record.raw_receipt_ids.size());
    for (const auto& fact : record.observed_facts)
      check(cited.contains(fact.receipt_id) && receipts.contains(fact.receipt_id));

    const auto& unknowns = record.explicit_unknowns;
    check(unknowns.size() >= std::size(fixed));
    for (std::size_t k = 0; k < std::size(fixed); ++k) {
      check(unknowns[unknowns.size() - std::size(fixed) + k].metric == fixed[k]);
    }
    // Every question is answered once: by an inference or by an unknown.
    auto answered = [&](std::string_view inferred, std::string_view unknown) {
      const auto by_inference = std::count_if(record.inferences.begin(), record.inferences.end(),
                                              [&](const auto& x) { return x.metric == inferred; });
      const auto by_unknown =
          std::count_if(unknowns.begin(), unknowns.end(), [&](const auto& x) { return x.metric == unknown; });
      return by_inference + by_unknown == 1;
    };
    check(answered("st_name_marker", "st_name_marker"));
    check(answered("trading_presence", "trading_presence"));
    check(answered("candidate_daily_limit_state", "daily_limit_accessibility"));
    for (const auto& inference : record.inferences) {
      if (inference.metric == "candidate_daily_limit_state") {
        check(inference.value == "candidate-upper-limit" || inference.value == "candidate-lower-limit" ||
              inference.value == "not-at-candidate-limit");
      }
    }
  }

  const std::string text = tessary::json::write_compact(tessary::json::to_json(batch));
  check(text.find('\n') == std::string::npos);
  auto reread = tessary::json::parse(text);
  check(reread.has_value() && tessary::json::write_compact(*reread) == text);
  auto typed = tessary::json::from_json<sap::SinaAccessibilityEvidenceBatchV1>(*reread, "");
  check(typed.has_value() && tessary::json::write_compact(tessary::json::to_json(*typed)) == text);
  return 0;
}
