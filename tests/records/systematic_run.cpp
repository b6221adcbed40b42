/*
 * Runs the DescribedRecord typed suite on the policy binding, the run input and the run result,
 * each separately.
 */
#include "ashare/systematic_run/systematic_run.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace run = ashare::systematic_run;
using SystematicRunRecords =
    ::testing::Types<run::TradingPolicyBinding, run::SystematicRunInput, run::SystematicRunResult>;
INSTANTIATE_TYPED_TEST_SUITE_P(SystematicRun, DescribedRecord, SystematicRunRecords);
}  // namespace tests::records
