// One run's regime and industry records in one bundle: what is complete, what
// is missing, and one digest over the records' digests and the failures.
#include <algorithm>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/regime_provider/regime_provider.hpp"

namespace ashare::regime_provider {

RegimeIndustryEvidenceBundle regime_industry_bundle(std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                    std::optional<CsiAllShareRegimeEvidence> benchmark,
                                                    std::optional<FullMarketBreadthEvidence> breadth,
                                                    std::vector<IndustryRelativeEvidence> industries,
                                                    const std::vector<std::string>& failures) {
  // all_of is true for an empty vector, so this alone does not show that any industry is present;
  // the size checks below supply that.
  const bool every_industry_complete = std::all_of(
      industries.begin(), industries.end(),
      [](const IndustryRelativeEvidence& r) { return r.completeness.component_complete; });

  RegimeIndustryEvidenceBundle bundle;
  bundle.contract = "kestrane.regime-industry-evidence-bundle.v1";
  bundle.schema_id = "kestrane.schema.regime-industry-evidence-bundle.v1";
  bundle.retrieval = {retrieved_at_unix_ms, requests_per_minute};

  std::vector<std::string>& missing = bundle.missing_components;
  // The assignment replaces the whole list, so it must precede the names added below. A failed
  // industry can therefore show twice, once as its failure text and once through the family size
  // check.
  missing = failures;
  if (!benchmark) missing.emplace_back("csi-all-share-benchmark");
  if (!breadth) missing.emplace_back("full-market-breadth");
  if (industries.size() != industry_catalog_size) missing.emplace_back("complete-csi-industry-index-family");
  if (!every_industry_complete) missing.emplace_back("complete-industry-policy-inputs");
  // Added unconditionally, so the bundle's missing list is never empty, even when both
  // completeness flags are true.
  missing.emplace_back("security-to-csi-industry-membership");
  missing.emplace_back("industry-constituent-breadth");

  bundle.regime_gate_inputs_complete =
      benchmark && benchmark->completeness.component_complete && breadth && breadth->completeness.component_complete;
  bundle.industry_relative_inputs_complete = industries.size() == industry_catalog_size && every_industry_complete;
  bundle.recommendation_eligible = false;

  // Over the digests and failure texts, not the records' JSON.
  std::string lines = benchmark ? benchmark->provenance.source_digest : std::string("missing:benchmark");
  lines += '\n';
  lines += breadth ? breadth->provenance.source_digest : std::string("missing:breadth");
  for (const IndustryRelativeEvidence& record : industries) {
    lines += '\n';
    lines += record.provenance.source_digest;
  }
  for (const std::string& failure : failures) {
    lines += "\nmissing:";
    lines += failure;
  }
  bundle.bundle_digest = digest::sha256_digest(lines);

  // Moved last, because the checks and digest lines above still read these arguments.
  bundle.benchmark = std::move(benchmark);
  bundle.breadth = std::move(breadth);
  bundle.industries = std::move(industries);
  return bundle;
}

}  // namespace ashare::regime_provider
