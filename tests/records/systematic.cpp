#include "ashare/systematic/systematic.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sys = ashare::systematic;
using SystematicRecords =
    ::testing::Types<sys::FactorMetrics, sys::FactorRiskInput, sys::RiskEvidenceRefs, sys::FactorSecurityInput>;
INSTANTIATE_TYPED_TEST_SUITE_P(Systematic, DescribedRecord, SystematicRecords);
}  // namespace tests::records
