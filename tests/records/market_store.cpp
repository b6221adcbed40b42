/*
 * Round-trips the market store's cursors, commits, ingest results, artifact records and coverage
 * through JSON.
 */
#include "ashare/market_store/market_store.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace store = ashare::market_store;
using MarketStoreRecords = ::testing::Types<store::ProviderCursor, store::SessionCommit, store::MarketHistoryCoverage,
                                            store::UniverseIngestResult, store::SessionIngestResult,
                                            store::EvidenceArtifactRecord, store::EvidenceImportCursor,
                                            store::EvidenceArtifactCommit, store::EvidenceDatasetCoverage>;
// The first five types also appear in records_test.cpp's own suite, while the four evidence types,
// cases /5 to /8, are listed only here.
INSTANTIATE_TYPED_TEST_SUITE_P(MarketStore, DescribedRecord, MarketStoreRecords);
}  // namespace tests::records
