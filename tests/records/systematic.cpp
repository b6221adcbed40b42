/*
 * Instantiates the DescribedRecord typed suite for the listed records, from factor inputs to
 * watchlist candidates. Each is a separate test type, so one failing record leaves the results of
 * the others readable in the same run.
 */
#include "ashare/systematic/systematic.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sys = ashare::systematic;
using SystematicRecords =
    ::testing::Types<sys::FactorMetrics, sys::FactorRiskInput, sys::RiskEvidenceRefs, sys::FactorSecurityInput,
                     sys::RiskObservations, sys::RiskPenaltyEntry, sys::ScoreComponents, sys::FactorThresholds,
                     sys::FactorAuthority, sys::FactorNormalization, sys::FactorScore, sys::RankedFactorSecurity,
                     sys::RegimeDecision, sys::WatchlistCandidate>;
INSTANTIATE_TYPED_TEST_SUITE_P(Systematic, DescribedRecord, SystematicRecords);
}  // namespace tests::records
