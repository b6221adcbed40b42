// The fundamentals bundle: the dataset records and the valuation of one symbol,
// with what was acquired and what stays missing.
#include <algorithm>
#include <string>

#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"

namespace ashare::sina_fundamentals_provider {

// Builds the bundle from records already in memory, with no request of its own. The checks run in
// a fixed order (symbol, rate, reports, valuation) and the first failure is returned, so a call
// with several faults reports the earliest.
SinaFundamentalsResult<SinaFundamentalsBundle> sina_fundamentals_bundle(
    std::string_view symbol, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    std::vector<SinaFinancialDatasetEvidence> reports, std::optional<SinaValuationEvidence> valuation) {
  if (!evidence::valid_symbol(symbol)) return std::unexpected(detail::invalid_request(detail::symbol_message));
  if (auto rate = validate_requests_per_minute(requests_per_minute); !rate) {
    return std::unexpected(std::move(rate.error()));
  }
  SinaFundamentalsBundle bundle;
  // A repeated dataset keeps both of its records in reports but is named once, in first-seen
  // order: two "summary" reports give two records and one acquired name.
  for (const SinaFinancialDatasetEvidence& report : reports) {
    if (report.symbol != symbol) {
      return std::unexpected(detail::invalid_request("Sina report bundle contains another symbol"));
    }
    if (std::find(bundle.acquired_datasets.begin(), bundle.acquired_datasets.end(), report.dataset) ==
        bundle.acquired_datasets.end()) {
      bundle.acquired_datasets.push_back(report.dataset);
    }
  }
  if (valuation && valuation->symbol != symbol) {
    return std::unexpected(detail::invalid_request("Sina valuation bundle contains another symbol"));
  }

  // Walking the dataset table, not the reports, fixes the order of the missing names whatever
  // order the reports came in.
  for (const FinancialDataset& dataset : financial_datasets) {
    if (std::find(bundle.acquired_datasets.begin(), bundle.acquired_datasets.end(), dataset.name) ==
        bundle.acquired_datasets.end()) {
      bundle.missing_components.emplace_back(dataset.name);
    }
  }
  if (!valuation) bundle.missing_components.emplace_back("valuation");
  // Added even when every dataset and the valuation are present, so missing_components is never
  // empty.
  for (std::string_view always : {"historical-point-in-time-valuation", "provider-revision-history",
                                  "independent-source-reconciliation", "complete-policy-interpretation"}) {
    bundle.missing_components.emplace_back(always);
  }

  bundle.contract = std::string(bundle_contract);
  bundle.schema_id = std::string(bundle_schema_id);
  bundle.provider_id = std::string(provider_id);
  bundle.symbol = std::string(symbol);
  bundle.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  // The moves come last because the loops and checks above still read reports and valuation.
  bundle.reports = std::move(reports);
  bundle.valuation = std::move(valuation);
  std::vector<std::string>& blockers = bundle.readiness.readiness_blockers;
  // The assignment replaces the whole list, so the two bundle-specific blockers must be appended
  // after it.
  blockers = detail::capability_blockers();
  blockers.emplace_back("fundamental-evidence-is-not-a-policy-decision");
  blockers.emplace_back("complete-policy-evidence-coverage-not-established");
  return bundle;
}

}  // namespace ashare::sina_fundamentals_provider
