/*
 * Round-trips the status records declared by the market store command through JSON.
 */
#include "cmd/kestrane_market_store/commands.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
using KestraneMarketStoreRecords = ::testing::Types<kestrane_market_store::StatusHead, kestrane_market_store::InitStatus,
                                                    kestrane_market_store::StoreStatus>;
// The separate suite in records_test.cpp lists these three types too.
INSTANTIATE_TYPED_TEST_SUITE_P(KestraneMarketStore, DescribedRecord, KestraneMarketStoreRecords);
}  // namespace tests::records
