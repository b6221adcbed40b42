/*
 * Round-trips the split sessions record through JSON.
 */
#include "ashare/cohort_learning/cohort_learning.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
using CohortLearningRecords = ::testing::Types<ashare::cohort_learning::SplitSessions>;
// A one-type list still needs ::testing::Types, giving the single case /0.
INSTANTIATE_TYPED_TEST_SUITE_P(CohortLearning, DescribedRecord, CohortLearningRecords);
}  // namespace tests::records
