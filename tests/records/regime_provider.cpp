/*
 * Round-trips the regime provider's daily bar, average input, index definition and evidence
 * records through JSON.
 */
#include "ashare/regime_provider/regime_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace regime = ashare::regime_provider;
using RegimeProviderRecords =
    ::testing::Types<regime::RegimeDailyBar, regime::RegimeAverageInput, regime::CsiAllShareRegimeEvidence,
                     regime::CsiIndustryIndexDefinition, regime::IndustryRelativeEvidence,
                     regime::FullMarketBreadthEvidence, regime::RegimeIndustryEvidenceBundle>;
// The bytes compared come from write_compact before and after decoding, so a value lost or altered
// on reading shows up as differing text.
INSTANTIATE_TYPED_TEST_SUITE_P(RegimeProvider, DescribedRecord, RegimeProviderRecords);
}  // namespace tests::records
