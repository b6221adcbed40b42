/*
 * Checks announcement, news, bundle and capability records of the disclosure provider for a stable
 * JSON round trip.
 */
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace sdp = ashare::sina_disclosure_provider;
using SinaDisclosureRecords =
    ::testing::Types<sdp::SinaAnnouncementRecord, sdp::SinaAnnouncementPageEvidence, sdp::SinaNewsQuery,
                     sdp::SinaNewsRecord, sdp::SinaNewsPageEvidence, sdp::SinaDisclosureBundle,
                     sdp::SinaDisclosureCapability>;
// Both the filled sample and the default value run inside one test per type, so seven types report
// seven results.
INSTANTIATE_TYPED_TEST_SUITE_P(SinaDisclosureProvider, DescribedRecord, SinaDisclosureRecords);
}  // namespace tests::records
