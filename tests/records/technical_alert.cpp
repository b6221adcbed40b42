/*
 * Puts the alert's input and result through the DescribedRecord typed suite, as test types 0 and
 * 1.
 */
#include "ashare/technical_alert/technical_alert.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace alert = ashare::technical_alert;
using TechnicalAlertRecords = ::testing::Types<alert::TechnicalAlertInput, alert::TechnicalAlertResult>;
INSTANTIATE_TYPED_TEST_SUITE_P(TechnicalAlert, DescribedRecord, TechnicalAlertRecords);
}  // namespace tests::records
