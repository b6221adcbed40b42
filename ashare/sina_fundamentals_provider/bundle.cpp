// The fundamentals bundle: the dataset records and the valuation of one symbol,
// with what was acquired and what stays missing.
#include <algorithm>
#include <string>

#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"

namespace ashare::sina_fundamentals_provider {

namespace json = tessary::json;

SinaFundamentalsResult<SinaFundamentalsBundle> sina_fundamentals_bundle(
    std::string_view symbol, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    std::vector<SinaFinancialDatasetEvidence> reports, std::optional<SinaValuationEvidence> valuation) {
  if (!evidence::valid_symbol(symbol)) return std::unexpected(detail::invalid_request(detail::symbol_message));
  if (auto rate = validate_requests_per_minute(requests_per_minute); !rate) {
    return std::unexpected(std::move(rate.error()));
  }
  SinaFundamentalsBundle bundle;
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

  for (const FinancialDataset& dataset : financial_datasets) {
    if (std::find(bundle.acquired_datasets.begin(), bundle.acquired_datasets.end(), dataset.name) ==
        bundle.acquired_datasets.end()) {
      bundle.missing_components.emplace_back(dataset.name);
    }
  }
  if (!valuation) bundle.missing_components.emplace_back("valuation");
  for (std::string_view always : {"historical-point-in-time-valuation", "provider-revision-history",
                                  "independent-source-reconciliation", "complete-policy-interpretation"}) {
    bundle.missing_components.emplace_back(always);
  }

  bundle.contract = std::string(bundle_contract);
  bundle.schema_id = std::string(bundle_schema_id);
  bundle.provider_id = std::string(provider_id);
  bundle.symbol = std::string(symbol);
  bundle.retrieved_at_unix_ms = retrieved_at_unix_ms;
  bundle.requests_per_minute = requests_per_minute;
  bundle.reports = std::move(reports);
  bundle.valuation = std::move(valuation);
  bundle.readiness_blockers = detail::capability_blockers();
  bundle.readiness_blockers.emplace_back("fundamental-evidence-is-not-a-policy-decision");
  bundle.readiness_blockers.emplace_back("complete-policy-evidence-coverage-not-established");
  return bundle;
}

json::Value SinaFundamentalsBundle::to_json() const {
  json::Value out;
  out.set("contract", contract);
  out.set("schema_id", schema_id);
  out.set("provider_id", provider_id);
  out.set("symbol", symbol);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("requests_per_minute", requests_per_minute);
  json::Array report_values;
  report_values.reserve(reports.size());
  for (const SinaFinancialDatasetEvidence& report : reports) report_values.push_back(report.to_json());
  out.set("reports", json::Value(std::move(report_values)));
  if (valuation) out.set("valuation", valuation->to_json());
  out.set("acquired_datasets", detail::string_array(acquired_datasets));
  out.set("missing_components", detail::string_array(missing_components));
  detail::set_readiness(out, policy_data_complete, investment_ready, recommendation_eligible, readiness_blockers);
  return out;
}

}  // namespace ashare::sina_fundamentals_provider
