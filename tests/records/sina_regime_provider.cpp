/*
 * Applies the DescribedRecord typed suite to ten records, each giving a separate copy of its
 * tests. A type left out of the list is simply not tested here, so a new record must be added by
 * hand.
 */
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace srp = ashare::sina_regime_provider;
using SinaRegimeProviderRecords =
    ::testing::Types<srp::SinaIndustryDefinition, srp::SinaIndustryCatalogEvidence, srp::SinaStockIndustryMapping,
                     srp::SinaIndustryEvidence, srp::SinaProxyDefinition, srp::SinaRegimeBar, srp::SinaProxyEvidence,
                     srp::SinaBroadMarketEvidence, srp::SinaBreadthEvidence, srp::SinaRegimeIndustryBundle>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaRegimeProvider, DescribedRecord, SinaRegimeProviderRecords);
}  // namespace tests::records
