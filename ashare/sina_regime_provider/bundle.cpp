// The regime industry bundle: whatever one run obtained, what it missed, and
// one digest over the digests of everything included.
#include <algorithm>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"

namespace ashare::sina_regime_provider {

namespace json = tessary::json;

json::Value SinaRegimeIndustryBundle::to_json() const {
  json::Value out;
  out.set("contract", contract);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("requests_per_minute", requests_per_minute);
  if (broad_market) out.set("broad_market", broad_market->to_json());
  if (breadth) out.set("breadth", breadth->to_json());
  if (catalog) out.set("catalog", catalog->to_json());
  out.set("industries", json::record_array(industries));
  out.set("acquisition_failures", json::string_array(acquisition_failures));
  out.set("regime_inputs_complete", regime_inputs_complete);
  out.set("industry_inputs_complete", industry_inputs_complete);
  out.set("missing_components", json::string_array(missing_components));
  out.set("bundle_digest", bundle_digest);
  out.set("recommendation_eligible", recommendation_eligible);
  return out;
}

SinaRegimeIndustryBundle regime_industry_bundle(std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                std::optional<SinaBroadMarketEvidence> broad_market,
                                                std::optional<SinaBreadthEvidence> breadth,
                                                std::optional<SinaIndustryCatalogEvidence> catalog,
                                                std::vector<SinaIndustryEvidence> industries,
                                                std::vector<std::string> acquisition_failures) {
  SinaRegimeIndustryBundle bundle;
  bundle.missing_components = acquisition_failures;

  if (!broad_market || !breadth) {
    if (!broad_market) bundle.missing_components.push_back("sina-broad-market-proxies");
    if (!breadth) bundle.missing_components.push_back("complete-a-share-breadth");
    bundle.regime_inputs_complete = false;
  } else {
    bundle.regime_inputs_complete = broad_market->component_complete && breadth->component_complete;
  }

  const bool every_industry_complete =
      std::all_of(industries.begin(), industries.end(),
                  [](const SinaIndustryEvidence& industry) { return industry.component_complete; });
  std::size_t listed = 0;
  if (catalog) {
    listed = catalog->industries.size();
    bundle.industry_inputs_complete = listed >= 1 && industries.size() == listed && every_industry_complete;
  } else {
    bundle.missing_components.push_back("sina-sw1-industry-catalog");
    bundle.industry_inputs_complete = false;
  }
  if (industries.size() != listed) bundle.missing_components.push_back("all-sina-sw1-industries");
  if (!every_industry_complete) bundle.missing_components.push_back("complete-sina-industry-policy-inputs");

  std::vector<std::string> lines;
  lines.reserve(3 + industries.size());
  lines.push_back(broad_market ? broad_market->bundle_digest : "missing:broad-market");
  lines.push_back(breadth ? breadth->provenance.source_digest : "missing:breadth");
  lines.push_back(catalog ? catalog->provenance.source_digest : "missing:catalog");
  for (const SinaIndustryEvidence& industry : industries) lines.push_back(industry.provenance.source_digest);
  bundle.bundle_digest = digest::sha256_digest(detail::join_lines(lines));

  bundle.contract = std::string(bundle_contract);
  bundle.retrieved_at_unix_ms = retrieved_at_unix_ms;
  bundle.requests_per_minute = requests_per_minute;
  bundle.broad_market = std::move(broad_market);
  bundle.breadth = std::move(breadth);
  bundle.catalog = std::move(catalog);
  bundle.industries = std::move(industries);
  bundle.acquisition_failures = std::move(acquisition_failures);
  bundle.recommendation_eligible = false;
  return bundle;
}

}  // namespace ashare::sina_regime_provider
