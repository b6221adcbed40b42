/*
 * Round-trips the post-filter learning action, metrics, trial, split, rank and result records
 * through JSON.
 */
#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace post = ashare::post_filter_rl;
using PostFilterRlRecords =
    ::testing::Types<post::PolicyTuningAction, post::PostFilterRlMetrics, post::PostFilterRlTrial,
                     post::PostFilterRlSplit, post::PostFilterCandidateRank, post::PostFilterRlResult>;
// sample_record must be able to fill each listed type, or this instantiation does not compile.
INSTANTIATE_TYPED_TEST_SUITE_P(PostFilterRl, DescribedRecord, PostFilterRlRecords);
}  // namespace tests::records
