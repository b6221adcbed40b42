/*
 * Sends the exchange's official fact, receipt, disclosure reference, evidence and capability
 * records through the JSON round trip.
 */
#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace ex = ashare::exchange_evidence_provider;
using ExchangeEvidenceProviderRecords =
    ::testing::Types<ex::ExchangeOfficialFactV1, ex::ExchangeOfficialReceiptV1,
                     ex::ExchangeOfficialDisclosureReferenceV1, ex::ExchangeOfficialEvidenceV1,
                     ex::ExchangeOfficialCapabilityV1>;
// A failure names the case by index: /3 here is ExchangeOfficialEvidenceV1, since counting starts
// at zero.
INSTANTIATE_TYPED_TEST_SUITE_P(ExchangeEvidenceProvider, DescribedRecord, ExchangeEvidenceProviderRecords);
}  // namespace tests::records
