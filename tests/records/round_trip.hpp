// Every described record, written and read back: a record filled from its own
// description is written, read and written again to the same bytes, and so is
// its default value. A member that a description lists but the writer and the
// reader treat differently fails here.
//
// One typed test suite; each package's records are registered in a file of
// their own in this folder (INSTANTIATE_TYPED_TEST_SUITE_P with the package's
// name), so a package that describes a record adds it to its own list.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/records.hpp"

namespace tests::records {

template <class R>
class DescribedRecord : public ::testing::Test {};

TYPED_TEST_SUITE_P(DescribedRecord);

template <class R>
void expect_round_trip(const R& record) {
  namespace json = tessary::json;
  const std::string written = json::write_compact(json::to_json(record));
  auto parsed = json::parse(written);
  ASSERT_TRUE(parsed.has_value()) << written;
  json::Decoded<R> back = json::from_json<R>(*parsed, "");
  ASSERT_TRUE(back.has_value()) << written << "\n" << json::decode_error_text(back.error());
  EXPECT_EQ(json::write_compact(json::to_json(*back)), written);
}

TYPED_TEST_P(DescribedRecord, WritesAndReadsBackItsOwnBytes) {
  expect_round_trip(tests::support::sample_record<TypeParam>());
  expect_round_trip(TypeParam{});
}

REGISTER_TYPED_TEST_SUITE_P(DescribedRecord, WritesAndReadsBackItsOwnBytes);

}  // namespace tests::records
