/*
 * Checks the shared evidence records, from provenance and payloads to readiness and completeness,
 * for a stable JSON round trip.
 */
#include "ashare/evidence/evidence.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace evidence = ashare::evidence;
using EvidenceRecords =
    ::testing::Types<evidence::Provenance, evidence::Retrieval, evidence::RawPayload, evidence::EncodedPayload,
                     evidence::Readiness, evidence::EligibilityReadiness, evidence::PolicyReadiness,
                     evidence::PolicyEligibility, evidence::Completeness>;
// A failed ASSERT leaves only expect_round_trip, so the default value is still tried after a
// failing sample.
INSTANTIATE_TYPED_TEST_SUITE_P(Evidence, DescribedRecord, EvidenceRecords);
}  // namespace tests::records
