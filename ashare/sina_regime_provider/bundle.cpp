// The regime industry bundle: whatever one run obtained, what it missed, and
// one digest over the digests of everything included.
#include <algorithm>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"

namespace ashare::sina_regime_provider {

// Judges one run's evidence for completeness and seals it with a single digest. Absent parts do
// not fail the call: they clear a completeness flag and leave a label in the missing list, behind
// the failures the caller recorded. The flags and the digest are worked out while the arguments
// still hold their values, and only then are these moved into the result.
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
    bundle.regime_inputs_complete =
        broad_market->completeness.component_complete && breadth->completeness.component_complete;
  }

  // An empty list gives true here, so the flag below also demands at least one listed industry.
  const bool every_industry_complete =
      std::all_of(industries.begin(), industries.end(),
                  [](const SinaIndustryEvidence& industry) { return industry.completeness.component_complete; });
  // Stays 0 without a catalogue, so industries obtained without one count as a mismatch, while no
  // catalogue and no industries reports only the catalogue.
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
  // Placeholders keep the first three positions fixed, so an absent part changes the digest
  // instead of shifting the others. Two industries give five lines, and their order matters.
  lines.push_back(broad_market ? broad_market->bundle_digest : "missing:broad-market");
  lines.push_back(breadth ? breadth->provenance.source_digest : "missing:breadth");
  lines.push_back(catalog ? catalog->provenance.source_digest : "missing:catalog");
  for (const SinaIndustryEvidence& industry : industries) lines.push_back(industry.provenance.source_digest);
  bundle.bundle_digest = digest::sha256_digest(detail::join_lines(lines));

  bundle.contract = std::string(bundle_contract);
  bundle.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  // The moves come last because the digest lines above read these objects.
  bundle.broad_market = std::move(broad_market);
  bundle.breadth = std::move(breadth);
  bundle.catalog = std::move(catalog);
  bundle.industries = std::move(industries);
  bundle.acquisition_failures = std::move(acquisition_failures);
  bundle.recommendation_eligible = false;
  return bundle;
}

}  // namespace ashare::sina_regime_provider
