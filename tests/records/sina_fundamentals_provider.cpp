/*
 * Applies the DescribedRecord typed suite to each record of the list. Tests are numbered by list
 * position from zero, so SinaValuationInputs runs under
 * SinaFundamentalsProvider/DescribedRecord/2, and reordering the list renumbers them.
 */
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace fundamentals = ashare::sina_fundamentals_provider;
using SinaFundamentalsRecords =
    ::testing::Types<fundamentals::SinaFinancialReportPeriod, fundamentals::SinaFinancialDatasetEvidence,
                     fundamentals::SinaValuationInputs, fundamentals::SinaValuationEvidence,
                     fundamentals::SinaFundamentalsBundle>;
INSTANTIATE_TYPED_TEST_SUITE_P(SinaFundamentalsProvider, DescribedRecord, SinaFundamentalsRecords);
}  // namespace tests::records
