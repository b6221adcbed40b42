/*
 * Checks the aggregate quotes record of this command for a stable JSON round trip.
 */
#include "cmd/kestrane_sina/commands.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
using KestraneSinaRecords = ::testing::Types<kestrane_sina::AggregateQuotes>;
// Without this instantiation the suite would not run for AggregateQuotes.
INSTANTIATE_TYPED_TEST_SUITE_P(KestraneSina, DescribedRecord, KestraneSinaRecords);
}  // namespace tests::records
