/*
 * Runs the shared DescribedRecord tests on both listed records; the first macro argument must
 * differ from other instantiations' prefixes.
 */
#include "ashare/sina_enrichment_import/sina_enrichment_import.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace ei = ashare::sina_enrichment_import;
using SinaEnrichmentImportRecords = ::testing::Types<ei::BlockedReport, ei::SummaryDocument>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaEnrichmentImport, DescribedRecord, SinaEnrichmentImportRecords);
}  // namespace tests::records
