/*
 * Pins down which texts the integer parsers take. parse_int32, parse_integer and parse_uint64 each
 * give a value or nothing, and the tests feed them accepted forms, refused forms and both ends of
 * their ranges. The error stream prints the text of a failing case, since many share one loop.
 */
#include "tessary/cli/cli.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessary::cli {
namespace {

TEST(ParseInt32, AcceptsDecimalSignsAndBasePrefixes) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"300", 300},   {"+7", 7},         {"-5", -5},         {"0", 0},          {"0x1F", 31},
      {"0X1f", 31},   {"0o17", 15},      {"0b101", 5},       {"0B1_0_1", 5},    {"0xff_ff", 65535},
      {"-0x10", -16}, {"007", 7},        {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_int32(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// An underscore must stand between two digits after a base prefix, so 0x_1, 0x1_ and 0x1__2 fail,
// and plain decimal 1_000 does too.
TEST(ParseInt32, RefusesEverythingElse) {
  const char* cases[] = {"",     " 1",   "1 ",  "3.0",    "2147483648", "-2147483649", "1_000", "0x",
                         "0x_1", "0x1_", "0x1__2", "0b102", "0o8",       "+",          "-",     "1e3",
                         "--1",  "0xg",  "٣"};
  for (const char* text : cases) EXPECT_FALSE(parse_int32(text).has_value()) << text;
}

TEST(ParseInteger, CoversTheWholeSigned64BitRange) {
  EXPECT_EQ(parse_integer("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parse_integer("9223372036854775808").has_value());
  EXPECT_FALSE(parse_integer("-9223372036854775809").has_value());
  EXPECT_EQ(parse_integer("0x7fffffffffffffff"), std::numeric_limits<std::int64_t>::max());
}

// One past 2^64 - 1 must give nothing, not wrap to 0.
TEST(ParseUint64, CoversTheUnsignedRangeWithoutASign) {
  EXPECT_EQ(parse_uint64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_uint64("0xffff_ffff_ffff_ffff"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_uint64("1718000000000"), 1718000000000u);
  EXPECT_EQ(parse_uint64("0b11"), 3u);
  for (const char* text : {"18446744073709551616", "+1", "-1", "", " 1", "abc", "1.5", "0x"})
    EXPECT_FALSE(parse_uint64(text).has_value()) << text;
}

}  // namespace
}  // namespace tessary::cli
