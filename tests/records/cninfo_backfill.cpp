/*
 * Round-trips the backfill's stored document, per-symbol result and summary records through JSON.
 */
#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace backfill = ashare::cninfo_backfill;
using CninfoBackfillRecords =
    ::testing::Types<backfill::StoredDocumentRecord, backfill::BackfillSymbolResult, backfill::BackfillSummary>;
// Equality is judged on written JSON, so these types need no operator==.
INSTANTIATE_TYPED_TEST_SUITE_P(CninfoBackfill, DescribedRecord, CninfoBackfillRecords);
}  // namespace tests::records
