/*
 * Covers the policy filter's rule, alert, candidate, report and regime records with the shared
 * JSON round trip.
 */
#include "ashare/policy_filter/policy_filter.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace pf = ashare::policy_filter;
using PolicyFilterRecords =
    ::testing::Types<pf::StatusCounts, pf::PolicyRuleResult, pf::PolicyAlert, pf::PolicyRuleSummary,
                     pf::PolicyBinding, pf::CandidatePolicyRuleEvaluation, pf::TitleCandidate,
                     pf::PolicyCandidateRecord, pf::PolicyBlock, pf::PolicyFilterReport, pf::RegimeObservation>;
// A new record in this package is tested only once added to the list; appending it leaves cases /0
// to /10 unchanged.
INSTANTIATE_TYPED_TEST_SUITE_P(PolicyFilter, DescribedRecord, PolicyFilterRecords);
}  // namespace tests::records
