/*
 * Checks the gate's metrics, candidate and shortlist records for a stable JSON round trip.
 */
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace gate = ashare::price_acquisition_gate;
using PriceAcquisitionGateRecords =
    ::testing::Types<gate::PriceAcquisitionMetrics, gate::PriceAcquisitionCandidate, gate::PriceAcquisitionShortlist>;
// When decoding fails, the message carries the written JSON and the decode error text.
INSTANTIATE_TYPED_TEST_SUITE_P(PriceAcquisitionGate, DescribedRecord, PriceAcquisitionGateRecords);
}  // namespace tests::records
