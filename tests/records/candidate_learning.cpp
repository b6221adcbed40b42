/*
 * Checks that candidate learning parameters, metrics, trials, splits and results survive JSON
 * writing and reading.
 */
#include "ashare/candidate_learning/candidate_learning.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace cand = ashare::candidate_learning;
using CandidateLearningRecords =
    ::testing::Types<cand::CandidateLearningParameters, cand::CandidateLearningMetrics, cand::CandidateLearningTrial,
                     cand::CandidateLearningSplit, cand::CandidateLearningResult>;
// Each type must support TypeParam{}, because its default value is tested after the filled sample.
INSTANTIATE_TYPED_TEST_SUITE_P(CandidateLearning, DescribedRecord, CandidateLearningRecords);
}  // namespace tests::records
