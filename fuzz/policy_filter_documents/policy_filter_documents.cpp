// One JSON document from outside taken as every document the policy filter
// reads: a selection, the accessibility batch, a candidate's fundamentals,
// actions and disclosure files, and the three regime files. Oracle: whatever
// the document holds, the report built from it is JSON that reads back to
// itself, and every candidate keeps the fourteen blocking unknowns that no
// evidence of the filter can lift.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/policy_filter/policy_filter.hpp"
#include "tessary/json/json.hpp"

namespace json = tessary::json;
namespace pf = ashare::policy_filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  (void)pf::selection_symbols(*document);

  pf::GatheringContext context{"2024-12-23", "2024-12-20", *document};
  pf::CandidateEvidence evidence;
  evidence.fundamentals = *document;
  evidence.actions = *document;
  evidence.disclosures = *document;
  pf::PolicyFilterTally tally;
  for (std::string_view symbol : {"sh600000", "sz000001"}) {
    const pf::GatheredCandidate candidate = pf::gather_candidate(symbol, context, evidence);
    if (candidate.blocking_unknowns.size() < 14) __builtin_trap();
    tally.add(candidate, pf::observed_candidate_policy_rules(candidate.facts));
  }
  const json::Value report = pf::filter_report(
      tally, pf::ReportInputs{2, "2024-12-23", "2024-12-20", pf::regime_observation(*document, *document, *document)});
  const std::string text = json::write_compact(report);
  auto again = json::parse(text);
  if (!again || json::write_compact(*again) != text) __builtin_trap();
  return 0;
}
