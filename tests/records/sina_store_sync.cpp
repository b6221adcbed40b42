/*
 * Instantiates the DescribedRecord typed suite for the plan, outcome and bootstrap records listed.
 * Appending new types at the end keeps the existing test numbers.
 */
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sync = ashare::sina_store_sync;
using SinaStoreSyncRecords = ::testing::Types<sync::SinaIncrementalPlan, sync::SinaSyncSkipped,
                                              sync::SinaSyncCommitted, sync::SinaHistoryBootstrap>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaStoreSync, DescribedRecord, SinaStoreSyncRecords);
}  // namespace tests::records
