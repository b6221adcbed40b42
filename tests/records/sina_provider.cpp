/*
 * Applies the DescribedRecord typed suite to records of two namespaces in one list, which is why
 * two headers are included. The capability record stands last, so its tests run under
 * SinaProvider/DescribedRecord/4.
 */
#include "ashare/sina_capability/sina_capability.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sina = ashare::sina_provider;
using SinaProviderRecords = ::testing::Types<sina::SinaAggregatedQuote, sina::SinaDailyBar, sina::SinaDailyHistorySnapshot,
                                             sina::SinaPermissionedSnapshot,
                                             ashare::sina_capability::SinaPermissionedCapability>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaProvider, DescribedRecord, SinaProviderRecords);
}  // namespace tests::records
