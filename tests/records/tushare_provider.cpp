/*
 * Puts a single record through the DescribedRecord typed suite, which still takes a type list.
 */
#include "ashare/tushare_provider/tushare_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
using TushareProviderRecords = ::testing::Types<ashare::tushare_provider::TushareFreeCapability>;
INSTANTIATE_TYPED_TEST_SUITE_P(TushareProvider, DescribedRecord, TushareProviderRecords);
}  // namespace tests::records
