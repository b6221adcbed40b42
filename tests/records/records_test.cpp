// Every described record, written and read back: a record filled from its own
// description is written, read and written again to the same bytes, and so is
// its default value. A member that a description lists but the writer and the
// reader treat differently fails here.
#include <gtest/gtest.h>

#include <string>

#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/records.hpp"

#include "ashare/systematic/systematic.hpp"

namespace {

namespace json = tessary::json;

template <class R>
class DescribedRecord : public ::testing::Test {};

using Records = ::testing::Types<
    // systematic
    ashare::systematic::FactorMetrics, ashare::systematic::FactorRiskInput, ashare::systematic::RiskEvidenceRefs,
    ashare::systematic::FactorSecurityInput>;
TYPED_TEST_SUITE(DescribedRecord, Records);

template <class R>
void expect_round_trip(const R& record) {
  const std::string written = json::write_compact(json::to_json(record));
  auto parsed = json::parse(written);
  ASSERT_TRUE(parsed.has_value()) << written;
  json::Decoded<R> back = json::from_json<R>(*parsed, "");
  ASSERT_TRUE(back.has_value()) << written << "\n" << json::decode_error_text(back.error());
  EXPECT_EQ(json::write_compact(json::to_json(*back)), written);
}

TYPED_TEST(DescribedRecord, WritesAndReadsBackItsOwnBytes) {
  expect_round_trip(tests::support::sample_record<TypeParam>());
  expect_round_trip(TypeParam{});
}

}  // namespace
