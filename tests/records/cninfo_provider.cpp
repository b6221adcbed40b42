/*
 * Feeds the disclosure query, evidence and index records of this provider to the shared JSON
 * round-trip suite.
 */
#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace cninfo = ashare::cninfo_provider;
using CninfoProviderRecords =
    ::testing::Types<cninfo::CninfoDisclosureQuery, cninfo::CninfoSecurityResolutionEvidence,
                     cninfo::CninfoReportedFactsEvidence, cninfo::CninfoDisclosureSearchEvidence,
                     cninfo::CninfoDocumentEvidence, cninfo::CninfoAnnouncementIndexEntry, cninfo::CninfoPolicyTagCount,
                     cninfo::CninfoDisclosureIndex>;
// Reopening tests::records lets the macro find DescribedRecord unqualified; the suite's registered
// test then runs once for each of the eight types.
INSTANTIATE_TYPED_TEST_SUITE_P(CninfoProvider, DescribedRecord, CninfoProviderRecords);
}  // namespace tests::records
