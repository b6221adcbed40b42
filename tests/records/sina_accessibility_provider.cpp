/*
 * Puts the accessibility provider's raw payload, observed fact, inference, unknown, evidence,
 * batch and capability records through the JSON round trip.
 */
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sap = ashare::sina_accessibility_provider;
using SinaAccessibilityRecords =
    ::testing::Types<sap::SinaAccessibilityRawPayloadV1, sap::SinaAccessibilityObservedFactV1,
                     sap::SinaAccessibilityInferenceV1, sap::SinaAccessibilityUnknownV1,
                     sap::SinaSymbolAccessibilityEvidenceV1, sap::SinaAccessibilityEvidenceBatchV1,
                     sap::SinaAccessibilityCapabilityV1>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaAccessibilityProvider, DescribedRecord, SinaAccessibilityRecords);
}  // namespace tests::records
