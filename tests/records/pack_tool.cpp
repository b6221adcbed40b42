/*
 * Round-trips a pack tool's invocation and its result through JSON.
 */
#include "ashare/pack_tool/pack_tool.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace tool = ashare::pack_tool;
using PackToolRecords = ::testing::Types<tool::PackToolInvocation, tool::PackToolResult>;
// Case /0 is the invocation and /1 the result.
INSTANTIATE_TYPED_TEST_SUITE_P(PackTool, DescribedRecord, PackToolRecords);
}  // namespace tests::records
