/*
 * Checks a JSON library from outside: text goes through parse into a Value, and write_compact or
 * write_indented turns it back into text, so many expectations come down to comparing two strings.
 * The storage tests then move, copy and edit parts of read documents and print what is left on
 * both sides. The last group hands Values to the scalar readers and to RecordReader, whose
 * failures are compared as a pair of path and message. The tests share helpers and the Sample
 * record but no mutable state, so they can run in any order or alone.
 */
#include "tessary/json/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessary::json {
namespace {

using namespace std::string_literals;

// Reports a failed parse without stopping the test, then hands back a default Value, so a caller
// that goes on to read the wrong kind sees a second failure. The conditional in the message
// matters because error() may only be called on a result that holds no value.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : Value();
}

std::string round_trip(std::string_view text) { return write_compact(parsed(text)); }

// ---- Number layout -----------------------------------------------------------

TEST(JsonNumberLayout, DoublesFollowTheEcmascriptLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit around the two switches to exponent form. With n as the place of the decimal
  // point counted from the first digit, plain notation holds for n from -5 to 21: 1e20 has n = 21
  // and is padded with zeros, 1e21 has n = 22 and gets an exponent, 1e-6 has n = -5 and stays
  // plain, 1e-7 has n = -6 and does not. Negative zero loses its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {100.0, "100"},
      {-1.5, "-1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e9, "5000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.2345e21, "1.2345e+21"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {9007199254740994.0, "9007199254740994"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {30012345.12, "30012345.12"},
      {0.0009, "0.0009"},
      {4.35, "4.35"},
      {-0.3, "-0.3"},
      {5e-7, "5e-7"},
      {1.0000000000000002, "1.0000000000000002"},
      {999999999999999.9, "999999999999999.9"},
      {123456789.123456789, "123456789.12345679"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
    EXPECT_EQ(write_compact(Value(c.value)), c.text) << c.text;
  }
}

// The layout from the shortest scientific digits that std::to_chars gives,
// for checking the writer's quicker paths.
std::string layout_from_scientific(double d) {
  // A shortest scientific form needs at most 24 characters, as in -1.7976931348623157e+308, so the
  // conversion cannot run out of room and only the end pointer is used.
  char sci[64];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // k counts the digits and n places the decimal point after the first n of them. The exponent
  // assumes one digit before the point, hence the + 1: 123.456 arrives as 1.23456e+02, which gives
  // digits 123456, k = 6 and n = 3. The branches below are tried in order and each relies on the
  // earlier ones having failed.
  int k = static_cast<int>(digits.size());
  int n = std::stoi(std::string(s.substr(e + 1))) + 1;
  // Whole numbers: 5e+09 has k = 1 and n = 10, so nine zeros follow the 5. With k equal to n no
  // zero is added.
  if (k <= n && n <= 21) return out + digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return out + digits.substr(0, n) + "." + digits.substr(n);
  // Small fractions: 1.23e-04 has n = -3, so three zeros go between the point and 123, giving
  // 0.000123.
  if (-6 < n && n <= 0) return out + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  // Exponent form, with the point left out for a single digit: 5e-324 has no point, while 1.5e-07
  // has digits 15 and n = -6 and becomes 1.5e-7. The exponent is rebuilt from n - 1, which drops
  // the leading zero that to_chars writes.
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  return out + (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
}

TEST(JsonNumberLayout, ShortDecimalsMatchTheShortestDigits) {
  // Prices, ratios and their neighbours one ulp away, over many magnitudes.
  std::uint64_t state = 12345;
  // A linear congruential generator with a fixed start, so a failure repeats on the next run. The
  // shift throws away the low eleven bits, which are the least random ones when the modulus is a
  // power of two, and leaves 53.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int i = 0; i < 100000; ++i) {
    double scale = std::pow(10.0, static_cast<double>(next() % 12));
    // The remainder binds tighter than the shift, so a number below 10^12 is shifted right by 0 to
    // 39 bits. That spreads the values over many lengths instead of leaving most of them at eleven
    // or twelve digits; at a shift of 39 only 0 or 1 remains.
    double d = static_cast<double>(next() % 1000000000000ULL >> (next() % 40)) / scale;
    for (double x : {d, -d, std::nextafter(d, 0.0), std::nextafter(d, 1e300)}) {
      // d can be zero, and then -d is negative zero. The reference layout would give "-0" for it
      // where format_double gives "0", so zeros are left to the table above.
      if (x == 0) continue;
      // Stops at the first mismatch, since one wrong path could otherwise print a great many. The
      // hexfloat form shows the exact double, which a rounded decimal would hide.
      ASSERT_EQ(format_double(x), layout_from_scientific(x)) << std::hexfloat << x;
    }
  }
}

TEST(JsonNumberLayout, NonFiniteDoublesAreWrittenAsStrings) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  EXPECT_EQ(format_double(inf), "Infinity");
  EXPECT_EQ(format_double(-inf), "-Infinity");
  // JSON has no token for these values, so the writer puts the bare text of format_double in
  // quotes. read_double takes the same three strings back as doubles.
  EXPECT_EQ(write_compact(Value(std::nan(""))), "\"NaN\"");
  EXPECT_EQ(write_compact(Value(inf)), "\"Infinity\"");
  EXPECT_EQ(write_compact(Value(-inf)), "\"-Infinity\"");
  std::string appended = "x=";
  // The two-argument form appends to the string and leaves what is already there, which is what
  // the "x=" before the call checks.
  format_double(0.5, appended);
  EXPECT_EQ(appended, "x=0.5");
}

TEST(JsonNumberLayout, IntegersArePlainDecimal) {
  EXPECT_EQ(write_compact(Value(15)), "15");
  EXPECT_EQ(write_compact(Value(-7)), "-7");
  // The smallest 64-bit integer is worth its own row because its magnitude does not fit the signed
  // type: a writer that negates first and prints the digits after would overflow.
  EXPECT_EQ(write_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_compact(Value(std::int64_t{1} << 62)), "4611686018427387904");
  EXPECT_EQ(write_compact(Value(-5LL)), "-5");
  EXPECT_EQ(write_compact(Value(std::size_t{3})), "3");
  EXPECT_EQ(write_compact(Value(4000000000u)), "4000000000");
  // The largest unsigned value must reach the text by neither a signed integer, which would make
  // it -1, nor a double, which would print as 18446744073709552000.
  EXPECT_EQ(write_compact(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(write_compact(Value(short{-2})), "-2");
  EXPECT_TRUE(Value(7ull).is_integer());
}

// ---- Numbers read from text --------------------------------------------------

TEST(JsonReadNumbers, LiteralsADoubleCannotHoldKeepTheirText) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Two sorts of literal are here: integers written without point or exponent whose magnitude is
  // above 2^53, and numbers too large for a finite double. 9007199254740993 is 2^53 + 1 and would
  // round to 9007199254740992, losing its last digit. The long literal at the end is about
  // 1.7976931348623159e308, just far enough above DBL_MAX to round to infinity.
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},
      {"-9007199254740993", -9007199254740992.0},
      {"18446744073709551617", 18446744073709551616.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.5E+309", inf},
      {"1e99999999999999999999", inf},
      {"0.0001e400", inf},
      {"179769313486231590000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       inf},
  };
  for (const Case& c : cases) {
    Value v = parsed(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    // An assertion rather than an expectation, because the next line dereferences the pointer,
    // which is null for numbers kept as plain doubles.
    ASSERT_NE(v.literal(), nullptr) << c.text;
    EXPECT_EQ(v.literal()->text, c.text);
    EXPECT_EQ(v.as_double(), c.value) << c.text;
    // The kept text is written byte for byte, so 1.5E+309 keeps its capital E and its plus sign,
    // while as_double still answers with the nearest double or an infinity.
    EXPECT_EQ(write_compact(v), c.text);
    // Inside an array the literal has neighbours, which shows that the kept text begins after the
    // comma and ends before the bracket.
    EXPECT_EQ(round_trip("[1,"s + c.text + "]"), "[1,"s + c.text + "]");
  }
}

TEST(JsonReadNumbers, OtherLiteralsBecomeDoublesInTheWriterLayout) {
  struct Case {
    const char* text;
    const char* written;
  };
  // A point or an exponent makes the literal a double even where digits are lost:
  // 9007199254740993.0 becomes 9007199254740992. Underflow to zero does not keep the text either,
  // unlike overflow. The size of the exponent alone decides nothing: 1000e-326 is 1e-323, still
  // above zero, 0.0001e312 is 1e308, still finite, and a zero mantissa stays zero under an
  // exponent too long for any machine integer.
  const Case cases[] = {
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"5", "5"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"0.10", "0.1"},
      {"-0.0", "0"},
      {"1E-7", "1e-7"},
      {"1e21", "1e+21"},
      {"9007199254740993.0", "9007199254740992"},
      {"12345678901234567890.5", "12345678901234567000"},
      {"0.000001", "0.000001"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0e999999999999999999999", "0"},
      {"1e-99999999999999999999", "0"},
      {"1000e-326", "1e-323"},
      {"0.0001e312", "1e+308"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    Value v = parsed(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.literal(), nullptr) << c.text;
    // Even "5" reads as a double; is_integer is for Values built from C++ integers. Code that
    // needs an integer out of read text goes through read_int instead of as_integer, which throws
    // on a double.
    EXPECT_FALSE(v.is_integer()) << c.text;
    EXPECT_EQ(write_compact(v), c.written) << c.text;
  }
}

TEST(JsonReadNumbers, NegativeZeroReadsAsNegativeZero) {
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    Value v = parsed(text);
    EXPECT_EQ(v.as_double(), 0.0) << text;
    // Negative zero compares equal to zero and the writer prints both as 0, so the sign bit is the
    // one place where the difference can be seen.
    EXPECT_TRUE(std::signbit(v.as_double())) << text;
  }
}

TEST(JsonReadNumbers, DoublesAreCorrectlyRounded) {
  // Literals on both sides of the exact fast path, halfway cases and long
  // mantissas; the C library's strtod is correctly rounded and serves as the
  // reference.
  const char* cases[] = {
      "0.1",
      "0.3",
      "1.187",
      "30012345.12",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126",
      "9007199254740993.5",
      "7.2057594037927933e16",
      "123456789012345678901234567890e-10",
      "0.000000000000000000000000000001",
      "1e23",
      "8.589973e9",
      "3.141592653589793238462643383279",
      "-123.456e-78",
      "5e-324",
      // Where the mantissa fills up: nineteen digits, then more, before and
      // after the point and behind leading zeros.
      "1234567890123456789.5",
      "9999999999999999999",
      "0.12345678901234567890123",
      "0.0000000000000000000001234",
      "100.000000000000000000001",
      "0.9007199254740993",
      "-0.000123e5",
  };
  for (const char* text : cases) {
    Value v = parsed(text);
    ASSERT_TRUE(v.is_number()) << text;
    // The comparison is exact on purpose: an error of one unit in the last place is a failure
    // here.
    EXPECT_EQ(v.as_double(), std::strtod(text, nullptr)) << text;
    // What the writer gives must read back as the same double, so the shortest digits may not be
    // shorter than needed to tell neighbours apart.
    EXPECT_EQ(parsed(write_compact(v)).as_double(), v.as_double()) << text;
  }
}

// ---- Strings -----------------------------------------------------------------

TEST(JsonStrings, EscapesAreDecoded) {
  struct Case {
    const char* json;
    std::string bytes;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0020b")", "a b"},
      // Lone surrogates are kept in the generalised three-byte form.
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\uDFFF")", "\xED\xBF\xBF"},
      {R"("\ud800x")", "\xED\xA0\x80x"},
      {R"("\ud800\u0041")", "\xED\xA0\x80" "A"},
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
      {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {"\"\xE6\xB5\xA6\xE5\x8F\x91\xE9\x93\xB6\xE8\xA1\x8C\"", "\xE6\xB5\xA6\xE5\x8F\x91\xE9\x93\xB6\xE8\xA1\x8C"},
  };
  for (const Case& c : cases) {
    Value v = parsed(c.json);
    ASSERT_TRUE(v.is_string()) << c.json;
    EXPECT_EQ(v.as_string(), c.bytes) << c.json;
  }
}

TEST(JsonStrings, WriterEscapesOnlyWhatItMust) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  EXPECT_EQ(write_compact(Value(controls)),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  EXPECT_EQ(write_compact(Value("quote \" backslash \\ slash / del \x7F")),
            R"("quote \" backslash \\ slash / del )" "\x7F\"");
  // Non-ASCII passes unchanged, Hangul (lead byte 0xED, no surrogate) included.
  const std::string text = "\xE6\xB5\xA6\xE5\x8F\x91 \xED\x95\x9C \xF0\x9F\x98\x80 \xC3\xA9";
  // Lead byte 0xED alone does not mark a surrogate: the second byte decides, with 0xA0 to 0xBF for
  // U+D800 to U+DFFF. Hangul here has 0x95 and must stay as it is.
  EXPECT_EQ(write_compact(Value(text)), "\"" + text + "\"");
  // Kept lone surrogates are escaped again, in lowercase hex.
  EXPECT_EQ(write_compact(Value("\xED\xA0\x80")), R"("\ud800")");
  // Raw surrogate bytes are refused by parse, so they must be escaped for the written text to be
  // readable again. The input literal is split because a c right after \xBF would be taken as
  // another hex digit.
  EXPECT_EQ(write_compact(Value("ab\xED\xBF\xBF" "cd")), R"("ab\udfffcd")");
  // The last string holds a lone low surrogate before a proper pair: the first comes back as an
  // escape, the pair as four raw bytes.
  EXPECT_EQ(round_trip(R"(["\uD800","\uDBFFz","\uDC00\uD83D\uDE00"])"), R"(["\ud800","\udbffz","\udc00)" "\xF0\x9F\x98\x80\"]");
  // A 0xED that does not start a kept surrogate (stray bytes put together in
  // code) is copied with the bytes after it, never escaped over them.
  struct Stray {
    std::string bytes;
    std::string written;
  };
  // The rows break the three-byte pattern in turn: a second byte that is too high, a third that is
  // no continuation byte, a text that ends after two bytes, where looking for the third would run
  // past the end, and a second byte of 0xFF.
  const Stray strays[] = {
      {"\xED\xC0" "A", "\"\xED\xC0" "A\""},
      {"\xED\xA0" "A", "\"\xED\xA0" "A\""},
      {"\xED\xA0", "\"\xED\xA0\""},
      {"\xED\xFF\x80", "\"\xED\xFF\x80\""},
  };
  for (const Stray& s : strays) EXPECT_EQ(write_compact(Value(s.bytes)), s.written);
}

TEST(JsonStrings, LongRunsWithEscapesAtEveryPosition) {
  // Runs are scanned eight bytes at a time; put the special byte at every
  // position of a word and near the end of the text.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string plain(20, 'a');
    std::string with_quote = plain;
    with_quote[at] = '"';
    std::string expected = "\"" + plain.substr(0, at) + "\\\"" + plain.substr(at + 1) + "\"";
    EXPECT_EQ(write_compact(Value(with_quote)), expected) << at;
    EXPECT_EQ(parsed(expected).as_string(), with_quote) << at;

    std::string with_control = "\"" + plain + "\"";
    // 0x1F is the highest byte that may not stand raw in a string; the next one, the space, is
    // allowed. The 1 in the position and in the expected offset is the opening quote.
    with_control[1 + at] = '\x1F';
    auto bad = parse(with_control);
    ASSERT_FALSE(bad) << at;
    EXPECT_EQ(bad.error().offset, 1 + at);

    std::string with_stray = "\"" + plain + "\"";
    // 0x80 is the lowest byte outside ASCII and cannot begin a sequence, so the scan has to stop
    // at it and report its own position.
    with_stray[1 + at] = '\x80';
    bad = parse(with_stray);
    ASSERT_FALSE(bad) << at;
    EXPECT_EQ(bad.error().offset, 1 + at);
    EXPECT_EQ(bad.error().message, "invalid UTF-8");
  }
}

// ---- Strict grammar and UTF-8 ----------------------------------------------

TEST(JsonGrammar, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // The offsets follow a few rules. A missing or unexpected token is reported where it was looked
  // for, after whitespace: [1 2] gives 3. A misspelt word gives its start, and a superfluous
  // leading zero the zero itself, so -01 gives 1. A number cut short gives the place of the
  // missing digit. A bad escape gives its backslash, however far the fault lies behind it, an
  // unclosed string the end of the text, and a raw control character its own place.
  const Case cases[] = {
      {"", 0},
      {"  \n", 3},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"[1,2", 4},
      {"{\"a\" 1}", 5},
      {"{\"a\":1,}", 7},
      {"{1:2}", 1},
      {"{\"a\":}", 5},
      {"{'a':1}", 1},
      {"01", 0},
      {"-01", 1},
      {"1.", 2},
      {".5", 0},
      {"1.e5", 2},
      {"1e", 2},
      {"1e+", 3},
      {"+1", 0},
      {"-", 1},
      {"- 1", 1},
      {"tru", 0},
      {"nul", 0},
      {"True", 0},
      {"NaN", 0},
      {"Infinity", 0},
      {"[1]x", 3},
      {"[1] [2]", 4},
      {"1 2", 2},
      {"[1]//", 3},
      {"\"abc", 4},
      {"\"\\x\"", 1},
      {"\"\\u12\"", 1},
      {"\"\\u12g4\"", 1},
      {"\"\\", 1},
      {"\"a\tb\"", 2},
      {"\"a\nb\"", 2},
      {"\xEF\xBB\xBF[]", 0},  // a byte order mark is no whitespace
      {"\v[]", 0},
      {"\f[]", 0},
      {"\xC2\xA0[]", 0},
      {"[]\0"s, 2},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().offset, c.offset) << c.text;
    // Here a message only has to exist, so its wording can change without touching this table; the
    // text "invalid UTF-8" is compared elsewhere.
    EXPECT_FALSE(v.error().message.empty()) << c.text;
  }
}

TEST(JsonGrammar, AcceptsWhitespaceAroundEveryToken) {
  // Space, tab, carriage return and line feed are the whole set of JSON whitespace. Empty
  // containers with a space inside must still come out as {} and [].
  Value v = parsed(" \t\r\n{ \"a\" : [ 1 , true , null ] , \"b\" : { } , \"c\" : [ ] } \t\r\n");
  EXPECT_EQ(write_compact(v), R"({"a":[1,true,null],"b":{},"c":[]})");
  EXPECT_EQ(write_compact(parsed("\"x\"")), "\"x\"");
  EXPECT_EQ(write_compact(parsed(" false ")), "false");
}

TEST(JsonUtf8, OnlyWellFormedSequencesAreAccepted) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  const Case cases[] = {
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},          // U+D7FF
      {"\xEE\x80\x80", true},          // U+E000
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF0\x90\x80\x80", true},      // U+10000
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\xAF", false},             // overlong "/"
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xE0\x9F\xBF", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xED\xA0\x80", false},         // U+D800 encoded
      {"\xED\xBF\xBF", false},         // U+DFFF encoded
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                 // stray continuation
      {"\xC2", false},                 // cut short before the quote
      {"\xE4\xB8", false},
      {"\xF0\x9F\x98", false},
      {"\xC2\x41", false},             // continuation missing
      {"\xE4\x41\x80", false},
  };
  for (const Case& c : cases) {
    std::string text = "[\"a" + std::string(c.bytes) + "b\"]";
    auto v = parse(text);
    EXPECT_EQ(v.has_value(), c.ok) << text;
    if (v) {
      EXPECT_EQ(v->as_array()[0].as_string(), "a" + std::string(c.bytes) + "b");
    } else {
      // The bracket, the quote and the a take offsets 0 to 2, so 3 is the lead byte. The whole
      // sequence is blamed there, even if a later byte is the wrong one.
      EXPECT_EQ(v.error().offset, 3u) << text;
    }
  }
  // A sequence cut short by the end of the text.
  for (const char* text : {"\"\xE4", "\"\xE4\xB8", "\"\xF0\x9F\x98"}) {
    // With no closing quote after the bytes, the length has to be checked before a continuation
    // byte is read; the offset is again that of the lead byte.
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().offset, 1u);
  }
  // Non-ASCII bytes outside strings are never whitespace or tokens.
  EXPECT_FALSE(parse("[1,\xE3\x80\x80 2]"));
}

TEST(JsonNesting, ContainersNestUpToTheLimit) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(parse(nested(1024, '[', ']')));
  auto too_deep = parse(nested(1025, '[', ']'));
  ASSERT_FALSE(too_deep);
  // Offsets start at 0, so 1024 is the 1025th bracket, the first one over the default limit. The
  // failure comes on opening it, not on reaching the end of the text.
  EXPECT_EQ(too_deep.error().offset, 1024u);

  std::string objects;
  for (int i = 0; i < 1024; ++i) objects += "{\"k\":";
  objects += "1" + std::string(1024, '}');
  EXPECT_TRUE(parse(objects));
  // Arrays and objects draw on one count: a single array around 1024 objects is already too deep.
  EXPECT_FALSE(parse("[" + objects + "]"));

  // The limit counts containers open at once, not containers in total.
  std::string siblings = "[" + nested(1023, '[', ']') + "," + nested(1023, '[', ']') + "]";
  // This text has 2047 containers, but no more than 1024 are open together, so the count must go
  // down again as each one closes.
  EXPECT_TRUE(parse(siblings));

  // The second argument replaces the default limit. A scalar opens no container, so it is accepted
  // even with a limit of 0, where the empty array is not.
  EXPECT_TRUE(parse("[[1]]", 2));
  EXPECT_FALSE(parse("[[[1]]]", 2));
  EXPECT_TRUE(parse("7", 0));
  EXPECT_FALSE(parse("[]", 0));

  // A deep document round-trips and is written without trouble.
  std::string deep = nested(1024, '[', ']');
  EXPECT_EQ(round_trip(deep), deep);
}

// ---- Objects -----------------------------------------------------------------

TEST(JsonObjects, MemberOrderIsKept) {
  const std::string row =
      R"({"symbol":"sh600000","code":"600000","name":"浦发银行","trade":"10.230","pricechange":0.12,)"
      R"("changepercent":1.187,"buy":"10.220","sell":"10.230","settlement":"10.110","open":"10.100",)"
      R"("high":"10.300","low":"10.050","volume":52836271,"amount":538571234,"ticktime":"15:00:00",)"
      R"("per":5.123,"pb":0.45,"mktcap":30012345.12,"nmc":30012345.12,"turnoverratio":0.18})";
  // Byte equality needs more than member order here: quoted prices such as "10.230" keep their
  // last zero because they are strings, and bare numbers such as 30012345.12 must come back in
  // their shortest digits.
  EXPECT_EQ(round_trip(row), row);
  EXPECT_EQ(round_trip(R"({"z":1,"a":{"y":[],"b":null},"m":"x"})"), R"({"z":1,"a":{"y":[],"b":null},"m":"x"})");
}

TEST(JsonObjects, RepeatedNameKeepsFirstPositionAndLaterValue) {
  EXPECT_EQ(round_trip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  EXPECT_EQ(round_trip(R"({"a":1,"b":2,"a":3,"c":4,"a":[5]})"), R"({"a":[5],"b":2,"c":4})");
  EXPECT_EQ(round_trip(R"({"a":1,"\u0061":2})"), R"({"a":2})");
  // These names agree in length and in their first ten bytes and differ only in the case of the
  // last, so a comparison of length and a leading part would merge two different members.
  EXPECT_EQ(round_trip(R"({"abcdefghijk":1,"abcdefghijK":2,"abcdefghijk":3})"), R"({"abcdefghijk":3,"abcdefghijK":2})");
  EXPECT_EQ(round_trip(R"({"":1,"":2})"), R"({"":2})");
  EXPECT_EQ(round_trip(R"([{"a":1},{"a":2}])"), R"([{"a":1},{"a":2}])");

  // Many members go through the sorted check.
  std::string text = "{";
  std::string expected = "{";
  // The text has 101 members with key37 coming back at the end, while the expected object has 100
  // with the new value at position 37. However the repeats are found, the members must stay in
  // reading order.
  for (int i = 0; i < 100; ++i) {
    std::string member = "\"key" + std::to_string(i) + "\":" + std::to_string(i);
    text += member + ",";
    expected += (i == 37 ? "\"key37\":\"last\"" : member) + (i < 99 ? "," : "}");
  }
  text += "\"key37\":\"last\"}";
  EXPECT_EQ(round_trip(text), expected);

  // Rows of one shape, then one that repeats a name.
  std::string rows = "[";
  for (int i = 0; i < 5; ++i) rows += R"({"symbol":"a","trade":"1","volume":2},)";
  // The last row has as many members as the five before it and the same first two names; only the
  // third repeats an earlier one. Taking a row for unrepeated because earlier rows of that size
  // were would miss it.
  EXPECT_EQ(round_trip(rows + R"({"symbol":"a","trade":"1","symbol":"b"}])"),
            rows + R"({"symbol":"b","trade":"1"}])");
}

TEST(JsonObjects, ContainersOfChangingSizesAtOneDepth) {
  // The sizes go 10, 0, 1, 3, 0, 1, 3 at the same depth, so anything left from a larger sibling,
  // or a size carried over, would show as extra or lost elements.
  std::string text = R"([[1,2,3,4,5,6,7,8,9,10],[],[1],{"a":1,"b":2,"c":3},{},{"x":[]},[1,2,3]])";
  EXPECT_EQ(round_trip(text), text);
}

// ---- Indented form -----------------------------------------------------------

TEST(JsonIndented, LayoutMatchesTwoSpaceIndentation) {
  Value v = parsed(R"({"a":1,"b":[true,null,{"c":"x"}],"d":{},"e":[],"f":{"g":[[]]}})");
  // Empty containers stay closed on one line at any depth, as with g, whose inner array is [];
  // only containers with content are broken over lines.
  EXPECT_EQ(write_indented(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"c\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": {\n"
            "    \"g\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_indented(parsed("[1,[2]]"), 4), "[\n    1,\n    [\n        2\n    ]\n]");
  EXPECT_EQ(write_indented(Value("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(write_indented(parsed("{}")), "{}");
  EXPECT_EQ(write_indented(Value(std::nan(""))), "\"NaN\"");
  // Indentation is whitespace between tokens only, so parsing the indented text must give an equal
  // Value.
  EXPECT_EQ(parsed(write_indented(v)), v);
}

// ---- Building values ---------------------------------------------------------

TEST(JsonValues, BuildersAppendInOrder) {
  Value doc;
  doc.set("contract", "kestrane.example.v1");
  // set returns a reference to the stored value. It is used only before the next set on doc, since
  // adding a member may move the others, as growing a vector does.
  Value& rows = doc.set("rows", Value());
  rows.push_back(1.5);
  // A null Value takes its kind from the first use: push_back has made rows an array, and set
  // turns the null just appended into an object. This works because push_back returns the new
  // element.
  rows.push_back(Value()).set("x", 1);
  rows.push_back(Value(Array{}));
  doc.set("count", 15);
  doc.set("at", std::to_string(std::uint64_t{1700000000000}));
  EXPECT_EQ(write_compact(doc), R"({"contract":"kestrane.example.v1","rows":[1.5,{"x":1},[]],"count":15,"at":"1700000000000"})");
  ASSERT_NE(doc.find("count"), nullptr);
  EXPECT_TRUE(doc.find("count")->is_integer());
  EXPECT_EQ(doc.find("count")->as_integer(), 15);
  EXPECT_EQ(doc.find("missing"), nullptr);
  // find on something that is not an object answers with a null pointer, while as_object would
  // throw.
  EXPECT_EQ(Value(3).find("x"), nullptr);
}

TEST(JsonValues, EqualityFollowsTheWrittenForm) {
  EXPECT_EQ(Value(5), parsed("5"));
  EXPECT_EQ(Value(0.0), parsed("-0"));
  // Both are written as "NaN", so they are equal here although the doubles inside never are.
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(parsed("9007199254740993"), Value(std::int64_t{9007199254740993}));
  // As doubles both would be 9007199254740992; the kept text of the first is what tells them
  // apart.
  EXPECT_NE(parsed("9007199254740993"), parsed("9007199254740992"));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  // Equality covers member order, because the written texts differ.
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"b":2,"a":1})"));
  EXPECT_EQ(parsed(R"({"a":[1,{"b":null}]})"), parsed(R"({ "a" : [ 1.0 , { "b" : null } ] })"));
}

// ---- Storage: in place, on the heap, in a read document's arena --------------

TEST(JsonStorage, TextsAtTheInPlaceLimit) {
  // Fifteen bytes stay in the value, sixteen go to storage of their own; as
  // values and as member names, read and built, with escapes and without.
  for (const std::string& t : {""s, "a"s, std::string(14, 'x'), std::string(15, 'y'), std::string(16, 'z'),
                               "浦发银行abc"s, "浦发银行abcd"s, std::string(300, 'w')}) {
    // The limit counts bytes, not characters: the four Chinese characters take three bytes each,
    // so with abc the text has 15 bytes and with abcd 16.
    SCOPED_TRACE(t.size());
    const std::string text = "{\"" + t + "\":[\"" + t + "\"],\"e\\u0073c\":\"" + t + "\\n\"}";
    const Value read = parsed(text);
    EXPECT_EQ(write_compact(read), "{\"" + t + "\":[\"" + t + "\"],\"esc\":\"" + t + "\\n\"}");
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.as_object()[0].name, t);
    EXPECT_EQ(read.as_object()[0].value.as_array()[0].as_string(), t);
    EXPECT_EQ(read.find("esc")->as_string(), t + "\n");

    Value built;
    built.set(t, Value(Array{Value(t)}));
    built.set("esc", t + "\n");
    EXPECT_EQ(built, read);
    EXPECT_EQ(Key(t).view(), t);
  }
}

TEST(JsonStorage, PartsMovedOutOfADocumentOutliveIt) {
  const std::string long_text = "a text longer than fifteen bytes";
  Value row, name, big;
  Array rows, moved_root;
  Member member;
  {
    auto doc = parse(R"({"rows":[{"name":")" + long_text + R"(","n":12345678901234567890},[1,2]],"title":")" +
                     long_text + R"(!","x":"y"})");
    ASSERT_TRUE(doc);
    // A reference into the document, so the array itself has to be moved out last: the lines
    // before that still reach its first element through in_doc.
    Array& in_doc = doc->find("rows")->as_array();
    name = std::move(*doc->find("title"));
    // A copy, unlike its neighbours, so the object moved into row still has its n.
    big = *in_doc[0].find("n");
    row = std::move(in_doc[0]);
    member = std::move(doc->as_object()[2]);
    rows = std::move(in_doc);
    // What a move leaves behind is empty, as with the standard containers.
    EXPECT_EQ(write_compact(*doc), R"({"rows":[],"title":"","":""})");
  }
  EXPECT_EQ(name.as_string(), long_text + "!");
  EXPECT_EQ(write_compact(row), R"({"name":")" + long_text + R"(","n":12345678901234567890})");
  ASSERT_NE(big.literal(), nullptr);
  EXPECT_EQ(big.literal()->text, "12345678901234567890");
  // The first row was moved out before the array was, so an empty object is left in its place: a
  // moved-from container keeps its kind.
  EXPECT_EQ(write_compact(Value(rows)), R"([{},[1,2]])");
  EXPECT_EQ(member.name, "x");
  EXPECT_EQ(member.value.as_string(), "y");

  // The outermost array moved out takes the document's storage along.
  {
    auto doc = parse(R"([{"k":")" + long_text + R"("},"second text of more than fifteen"])");
    ASSERT_TRUE(doc);
    moved_root = std::move(doc->as_array());
    EXPECT_TRUE(doc->as_array().empty());
  }
  // The document is gone by now, so this append shows that the moved array can still grow, using
  // storage it brought along or gets for itself.
  moved_root.push_back(Value(long_text));
  EXPECT_EQ(write_compact(Value(std::move(moved_root))),
            R"([{"k":")" + long_text + R"("},"second text of more than fifteen",")" + long_text + R"("])");

  // A whole document moved into another value, which then goes first.
  Value outer;
  {
    auto doc = parse(R"({"inner":[")" + long_text + R"("]})");
    ASSERT_TRUE(doc);
    outer.push_back(std::move(*doc));
  }
  // The copy is made while outer holds the document, and outer is emptied before the copy is read,
  // so the copy may not lean on storage of its source.
  Value copy = outer;
  outer = Value();
  EXPECT_EQ(write_compact(copy), R"([{"inner":[")" + long_text + R"("]}])");
}

TEST(JsonStorage, ReadDocumentsChangeInPlace) {
  const std::string long_text = "a text longer than fifteen bytes";
  auto doc = parse(R"({"rows":[{"a":1,"b":"text of more than fifteen bytes"},{"a":2}],"tags":["x"],"empty":[],)"
                   R"("n":null})");
  ASSERT_TRUE(doc);
  Value& first_b = *doc->find("rows")->as_array()[0].find("b");
  // Appends grow the document's containers; references into the nested
  // values stay good, as they would with vectors.
  for (int i = 0; i < 40; ++i) doc->set("k" + std::to_string(i), long_text + std::to_string(i));
  // Fetched after the loop, because the forty new members may have moved the members of the
  // document itself. first_b could be taken earlier, as it lies inside the nested array, whose
  // elements stay where they are.
  Value& rows_now = *doc->find("rows");
  doc->find("tags")->push_back(Value(Array{Value(long_text)}));
  doc->find("empty")->push_back(long_text);
  doc->find("n")->set(long_text, Value(Object{{"deep", Value(long_text)}}));
  EXPECT_EQ(first_b.as_string(), "text of more than fifteen bytes");
  first_b = Value(long_text);
  // The source is part of a sibling in the same array. After the erase below it is the only row
  // left, which is why rows ends up as a single string.
  rows_now.as_array()[1] = *rows_now.as_array()[0].find("b");
  rows_now.as_array().erase(rows_now.as_array().begin());
  // Of k0 to k39 only k39 survives; names such as rows and tags do not start with k and are
  // untouched.
  doc->as_object().erase_if([](const Member& m) { return m.name.view().starts_with("k") && m.name != "k39"; });

  EXPECT_EQ(write_compact(*doc), R"({"rows":[")" + long_text + R"("],"tags":["x",[")" + long_text +
                                     R"("]],"empty":[")" + long_text + R"("],"n":{")" + long_text +
                                     R"(":{"deep":")" + long_text + R"("}},"k39":")" + long_text + R"(39"})");

  // A part replacing its own document.
  Value replaced = std::move(*doc);
  // The source lies inside the destination, so the assignment has to take the part out before it
  // lets go of the old contents. The built value below puts the same demand on storage that came
  // from no parse.
  replaced = std::move(*replaced.find("tags"));
  EXPECT_EQ(write_compact(replaced), R"(["x",[")" + long_text + R"("]])");
  Value built(Array{Value(Array{Value(long_text)})});
  built = std::move(built.as_array()[0]);
  EXPECT_EQ(write_compact(built), R"([")" + long_text + R"("])");
}

TEST(JsonStorage, CopiesAreIndependent) {
  const Value original = parsed(R"({"rows":[{"name":"a text longer than fifteen bytes"}],"n":1e400})");
  Value copy = original;
  copy.find("rows")->as_array()[0].set("added", true);
  *copy.find("n") = Value(2);
  EXPECT_EQ(write_compact(original), R"({"rows":[{"name":"a text longer than fifteen bytes"}],"n":1e400})");
  EXPECT_EQ(write_compact(copy), R"({"rows":[{"name":"a text longer than fifteen bytes","added":true}],"n":2})");
  // as_array gives a reference, and it is the initialisation of elements that copies. Clearing the
  // copy must leave the original with its one element.
  Array elements = original.find("rows")->as_array();
  elements.clear();
  EXPECT_EQ(original.find("rows")->as_array().size(), 1u);
}

TEST(JsonStorage, SequencesBehaveAsVectors) {
  Array a{Value(1), Value("two"), Value(3)};
  a.reserve(100);
  for (int i = 4; i <= 20; ++i) a.emplace_back(i);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.front(), Value(1));
  EXPECT_EQ(a.back(), Value(20));
  a.pop_back();
  // After pop_back there are nineteen elements, 1, "two" and 3 to 19. Erasing from index 3 up to
  // the last two removes 4 to 17 and leaves five.
  a.erase(a.begin() + 3, a.end() - 2);
  EXPECT_EQ(write_compact(Value(a)), R"([1,"two",3,18,19])");
  // The kind is tested first because as_double throws on the string "two". The result is the
  // number of elements removed: 3, 18 and 19.
  EXPECT_EQ(a.erase_if([](const Value& v) { return v.is_number() && v.as_double() > 2; }), 3u);
  EXPECT_EQ(write_compact(Value(a)), R"([1,"two"])");
  Array b = a;
  EXPECT_EQ(a, b);
  b[1] = Value(2);
  EXPECT_NE(a, b);
  a.clear();
  EXPECT_TRUE(a.empty());
  Object o{{"x", Value(1)}, {"y", Value(2)}};
  o.emplace_back("z", Value(3));
  EXPECT_EQ(write_compact(Value(o)), R"({"x":1,"y":2,"z":3})");
  Object more{{"a", Value("a text longer than fifteen bytes")}, {"b", Value(Array{Value(1)})}};
  // Moving the members leaves more with two members whose names and contents are empty. The next
  // insert copies those, so the result ends with "":"" and "":[]. It also shows that insert does
  // not merge repeated names, as reading an object does.
  o.insert(o.begin() + 1, std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  o.insert(o.end(), more.begin(), more.end());
  EXPECT_EQ(write_compact(Value(o)),
            R"({"x":1,"a":"a text longer than fifteen bytes","b":[1],"y":2,"z":3,"":"","":[]})");
}

TEST(JsonStorage, ReadingAnotherKindIsRefused) {
  const Value text("t");
  EXPECT_THROW((void)text.as_array(), std::logic_error);
  EXPECT_THROW((void)text.as_double(), std::logic_error);
  EXPECT_THROW((void)Value(1.5).as_string(), std::logic_error);
  // No conversion takes place, so a caller has to ask is_integer first.
  EXPECT_THROW((void)Value(1.5).as_integer(), std::logic_error);
  EXPECT_THROW((void)Value().as_bool(), std::logic_error);
  EXPECT_THROW((void)parsed("[]").as_object(), std::logic_error);
}

// ---- Record reading ----------------------------------------------------------

TEST(JsonRecords, PointersEscapeTildeAndSlash) {
  EXPECT_EQ(pointer_member("", "rows"), "/rows");
  // A tilde becomes ~0 and a slash ~1. If this is done by replacement, the tilde has to go first,
  // or the ~1 made from a slash would be escaped again.
  EXPECT_EQ(pointer_member("/a", "x/y~z"), "/a/x~1y~0z");
  EXPECT_EQ(pointer_member("", "~1"), "/~01");
  // An empty name still adds its slash, so "/" is the member named "" while the empty pointer is
  // the whole document.
  EXPECT_EQ(pointer_member("", ""), "/");
  EXPECT_EQ(pointer_index("/rows", 12), "/rows/12");
  EXPECT_EQ(pointer_index("", 0), "/0");
}

TEST(JsonRecords, ScalarReadersRefuseOtherKinds) {
  const Value kinds[] = {Value(), Value(true), Value(1.5), Value("s"), Value(Array{}), Value(Object{})};
  for (const Value& v : kinds) {
    if (!v.is_string()) {
      EXPECT_EQ(read_string(v, "/p").error(), (DecodeError{"/p", "String::from_json: expected string"}));
    }
    if (!v.is_bool()) {
      EXPECT_EQ(read_bool(v, "/p").error(), (DecodeError{"/p", "Bool::from_json: expected boolean"}));
    }
    // The string "s" is among the values tried here: read_double takes NaN, Infinity and -Infinity
    // as strings but not other text.
    if (!v.is_number()) {
      EXPECT_EQ(read_int(v, "/p").error(), (DecodeError{"/p", "Int::from_json: expected number"}));
      EXPECT_EQ(read_double(v, "/p").error(), (DecodeError{"/p", "Double::from_json: expected number"}));
    }
    // Strings are left out because for them the content decides, with other messages; a bare
    // number is refused here even when it would fit.
    if (!v.is_string()) {
      EXPECT_EQ(read_uint64_string(v, "/p").error(),
                (DecodeError{"/p", "UInt64::from_json: expected number in string representation"}));
      EXPECT_EQ(read_int64_string(v, "/p").error(),
                (DecodeError{"/p", "Int64::from_json: expected number in string representation"}));
    }
    if (!v.is_array()) {
      auto a = read_array<std::string>(v, "/p", read_string);
      EXPECT_EQ(a.error(), (DecodeError{"/p", "Array::from_json: expected array"}));
    }
  }
  EXPECT_EQ(*read_string(Value("s"), ""), "s");
  EXPECT_EQ(*read_bool(Value(false), ""), false);
}

TEST(JsonRecords, DoubleReader) {
  EXPECT_EQ(*read_double(parsed("1.25"), ""), 1.25);
  EXPECT_EQ(*read_double(Value(7), ""), 7.0);
  EXPECT_EQ(*read_double(parsed("9007199254740993"), ""), 9007199254740992.0);
  EXPECT_TRUE(std::isnan(*read_double(Value("NaN"), "")));
  EXPECT_EQ(*read_double(Value("Infinity"), ""), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*read_double(Value("-Infinity"), ""), -std::numeric_limits<double>::infinity());
  // What the writer turns into one of those strings reads as the same double.
  EXPECT_EQ(*read_double(Value(std::numeric_limits<double>::infinity()), ""), std::numeric_limits<double>::infinity());
  // The literal 1e400 also has an infinite as_double, yet it is refused, while an infinity put
  // into a Value by code is accepted above. The accepted strings have to match in case and in
  // full, and digits in quotes are no number.
  for (const char* text : {"1e400", "-1e400", R"("nan")", R"("inf")", R"("1.5")", R"("")"}) {
    EXPECT_EQ(read_double(parsed(text), "/x").error(), (DecodeError{"/x", "Double::from_json: expected number"})) << text;
  }
}

TEST(JsonRecords, IntReaderDropsTheFractionAndChecksTheRange) {
  struct Case {
    const char* text;
    std::int32_t value;  // when ok
    bool ok;
  };
  // The fraction is cut towards zero, so -30.9 gives -30 and -0.5 gives 0. Doubles next to 2^31
  // lie less than 0.0000005 apart, so the .000001 in the refused rows survives parsing and really
  // puts the number outside the range.
  const Case cases[] = {
      {"30", 30, true},
      {"30.9", 30, true},
      {"-30.9", -30, true},
      {"-0.5", 0, true},
      {"2147483647", 2147483647, true},
      {"2147483646.9", 2147483646, true},
      {"-2147483648", -2147483647 - 1, true},
      {"-2147483647.5", -2147483647, true},
      {"2147483647.0", 2147483647, true},
      {"2e9", 2000000000, true},
      // The range bounds the number, not what is left once its fraction is
      // dropped.
      {"2147483647.5", 0, false},
      {"2147483647.000001", 0, false},
      {"-2147483648.5", 0, false},
      {"-2147483648.000001", 0, false},
      {"2147483648", 0, false},
      {"-2147483649", 0, false},
      {"-2147483649.0", 0, false},
      {"1e10", 0, false},
      {"9007199254740993", 0, false},
      {"123456789012345678901234567890", 0, false},
  };
  for (const Case& c : cases) {
    auto r = read_int(parsed(c.text), "/n");
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), (DecodeError{"/n", "Int::from_json: overflow"})) << c.text;
    }
  }
  EXPECT_EQ(*read_int(Value(std::int64_t{-5}), ""), -5);
  // 2^31 is the first value above the 32-bit range, here as an integer Value instead of read text,
  // so the check has to cover both forms.
  EXPECT_EQ(read_int(Value(std::int64_t{1} << 31), "").error().message, "Int::from_json: overflow");
  EXPECT_EQ(read_int(Value("5"), "").error().message, "Int::from_json: expected number");
  EXPECT_EQ(read_int(Value(std::nan("")), "").error().message, "Int::from_json: expected number");
  // A literal too large for a double is not a finite number, so it is refused as
  // no number rather than as out of range.
  for (const char* text : {"1e400", "-1e400"}) {
    EXPECT_EQ(read_int(parsed(text), "/n").error(), (DecodeError{"/n", "Int::from_json: expected number"})) << text;
  }
}

TEST(JsonRecords, SixtyFourBitIntegersFromStrings) {
  struct Case {
    const char* text;
    const char* unsigned_result;  // value text or the failure after "parsing failure "
    const char* signed_result;
  };
  // Syntax is judged before range: a minus sign is invalid for the unsigned reader, however small
  // the number, while -9223372036854775809 is well formed for the signed one and only out of
  // range. Leading zeros are allowed; a plus sign, blanks, fractions, exponents and hex prefixes
  // are not.
  const Case cases[] = {
      {"0", "0", "0"},
      {"1700000000000", "1700000000000", "1700000000000"},
      {"007", "7", "7"},
      {"18446744073709551615", "18446744073709551615", "value out of range"},
      {"18446744073709551616", "value out of range", "value out of range"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid syntax", "-9223372036854775808"},
      {"-9223372036854775809", "invalid syntax", "value out of range"},
      {"-1", "invalid syntax", "-1"},
      {"", "invalid syntax", "invalid syntax"},
      {"-", "invalid syntax", "invalid syntax"},
      {"+1", "invalid syntax", "invalid syntax"},
      {" 1", "invalid syntax", "invalid syntax"},
      {"1 ", "invalid syntax", "invalid syntax"},
      {"1.0", "invalid syntax", "invalid syntax"},
      {"1e3", "invalid syntax", "invalid syntax"},
      {"0x10", "invalid syntax", "invalid syntax"},
      {"--1", "invalid syntax", "invalid syntax"},
      {"1_000", "invalid syntax", "invalid syntax"},
  };
  for (const Case& c : cases) {
    auto u = read_uint64_string(Value(c.text), "/t");
    // The column holds either the digits or the failure text, so a wrong acceptance fails as well:
    // a 1 read from "1.0" would be compared with "invalid syntax".
    if (u) {
      EXPECT_EQ(std::to_string(*u), c.unsigned_result) << c.text;
    } else {
      EXPECT_EQ(u.error(), (DecodeError{"/t", "UInt64::from_json: parsing failure "s + c.unsigned_result})) << c.text;
    }
    auto s = read_int64_string(Value(c.text), "/t");
    if (s) {
      EXPECT_EQ(std::to_string(*s), c.signed_result) << c.text;
    } else {
      EXPECT_EQ(s.error(), (DecodeError{"/t", "Int64::from_json: parsing failure "s + c.signed_result})) << c.text;
    }
  }
}

// Target of the record tests, with fields that bring different readers together. note is the one
// member that may be absent, and rows takes its JSON as it stands.
struct Sample {
  std::string contract;
  std::uint64_t retrieved_at = 0;
  std::int32_t rate = 0;
  std::optional<std::string> note;
  std::vector<std::string> blockers;
  Value rows;
};

// The field calls return nothing that is looked at; the reader remembers what went wrong and
// finish tells it. Their order is therefore part of the behaviour: it settles which wrongly typed
// member is reported and, under FirstInFieldOrder, which absent one. Adding or moving a field here
// changes the errors the tests below expect.
[[nodiscard]] Decoded<Sample> read_sample(const Value& v, std::string_view path,
                                          MissingKeyOrder order = MissingKeyOrder::FirstInFieldOrder) {
  Sample out;
  RecordReader r(v, path, "Sample", order);
  r.field("contract", out.contract, read_string);
  r.field("retrieved_at", out.retrieved_at, read_uint64_string);
  r.field("rate", out.rate, read_int);
  r.optional_field("note", out.note, read_string);
  // field expects a reader of a value and a path, while read_array also needs one for the
  // elements, so the lambda supplies it. Passing p on is what makes a bad element report
  // /blockers/1.
  r.field("blockers", out.blockers,
          [](const Value& a, std::string_view p) { return read_array<std::string>(a, p, read_string); });
  r.any_field("rows", out.rows);
  // out may be only partly filled after a failure, so it is returned only once finish has
  // succeeded.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

// On an unexpected success it hands back an empty DecodeError, so the caller's comparison fails
// too and error() is not called on a result with a value.
DecodeError sample_error(std::string_view text, MissingKeyOrder order = MissingKeyOrder::FirstInFieldOrder) {
  auto r = read_sample(parsed(text), "", order);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? DecodeError{} : r.error();
}

TEST(JsonRecords, ReadsKnownKeysInAnyOrder) {
  // The members come in the reverse of field order, with an unknown key, extra, that is passed
  // over, and without note, which leaves that optional empty.
  auto r = read_sample(parsed(R"({"rows":[{"a":1}],"extra":null,"blockers":["x","y"],"rate":30.9,)"
                              R"("retrieved_at":"1700000000000","contract":"c.v1"})"),
                       "");
  ASSERT_TRUE(r) << r.error().path << " " << r.error().message;
  EXPECT_EQ(r->contract, "c.v1");
  EXPECT_EQ(r->retrieved_at, 1700000000000u);
  EXPECT_EQ(r->rate, 30);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->blockers, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(write_compact(r->rows), R"([{"a":1}])");
}

TEST(JsonRecords, FailuresCarryPathAndMessage) {
  // The members after contract, without a leading comma or a closing brace; a case that uses it
  // supplies both.
  const std::string good_tail = R"("retrieved_at":"1","rate":1,"blockers":[],"rows":[])";
  struct Case {
    std::string text;
    DecodeError error;
  };
  // A member of the wrong type is reported under its own path, an absent one under the path of the
  // record, which is empty here. In the row with only a rate the overflow wins although contract
  // is missing. In the last row rows is null but present, which is enough for any_field, so rate
  // is the one reported.
  const Case cases[] = {
      {"[]", {"", "Expected object to deserialize Sample"}},
      {"null", {"", "Expected object to deserialize Sample"}},
      {R"({"contract":5,)" + good_tail + "}", {"/contract", "String::from_json: expected string"}},
      // A null member is present and fails its type, also when optional.
      {R"({"contract":"c","note":null,)" + good_tail + "}", {"/note", "String::from_json: expected string"}},
      {R"({"contract":"c","blockers":["a",1],"retrieved_at":"1","rate":1,"rows":[]})",
       {"/blockers/1", "String::from_json: expected string"}},
      {R"({"contract":"c","blockers":{},"retrieved_at":"1","rate":1,"rows":[]})",
       {"/blockers", "Array::from_json: expected array"}},
      {R"({"contract":"c","retrieved_at":1,"rate":1,"blockers":[],"rows":[]})",
       {"/retrieved_at", "UInt64::from_json: expected number in string representation"}},
      // Present members are checked in field order, whatever their order in
      // the object, and before any absent one is reported.
      {R"({"rate":"x","contract":5})", {"/contract", "String::from_json: expected string"}},
      {R"({"rate":2147483648})", {"/rate", "Int::from_json: overflow"}},
      {R"({"contract":"c","retrieved_at":"1","rate":1,"blockers":[]})", {"", "Missing field rows"}},
      {R"({"contract":"c","retrieved_at":"1","blockers":[],"rows":null})", {"", "Missing field rate"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;
}

TEST(JsonRecords, NestedRecordsReportFullPaths) {
  Value doc = parsed(R"({"a/b":[{"c~":{"contract":true}}]})");
  // Built from the outside in: /a~1b, then /a~1b/0, then /a~1b/0/c~0. The reader only adds its own
  // member names to the path it is given, so escaping the outer ones is the caller's part.
  std::string path = pointer_member(pointer_index(pointer_member("", "a/b"), 0), "c~");
  const Value& inner = doc.as_object()[0].value.as_array()[0].as_object()[0].value;
  auto r = read_sample(inner, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DecodeError{"/a~1b/0/c~0/contract", "String::from_json: expected string"}));
  auto missing = read_sample(parsed("{}"), "/x");
  EXPECT_EQ(missing.error(), (DecodeError{"/x", "Missing field contract"}));
}

TEST(JsonRecords, WhichAbsentKeyIsReported) {
  // Fields are declared contract, retrieved_at, rate, blockers, rows.
  const std::string only_rate = R"({"rate":1})";
  EXPECT_EQ(sample_error(only_rate).message, "Missing field contract");
  // Absent are contract, retrieved_at, blockers and rows, of which rows sorts last.
  EXPECT_EQ(sample_error(only_rate, MissingKeyOrder::GreatestKey).message, "Missing field rows");

  // Code-unit order puts U+FF21 (one unit 0xFF21) above U+1F600 (units
  // 0xD83D 0xDE00), although its UTF-8 bytes are smaller.
  const std::string fullwidth_a = "\xEF\xBC\xA1";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Value empty = parsed("{}");
  for (auto order : {MissingKeyOrder::FirstInFieldOrder, MissingKeyOrder::GreatestKey}) {
    std::string ignored;
    RecordReader r(empty, "", "Keys", order);
    // The emoji is declared first and is also the greatest by UTF-8 bytes, 0xF0 against 0xEF. Only
    // a comparison by UTF-16 units picks the other one, since 0xFF21 is above 0xD83D, so a reader
    // that compares bytes fails in the second round.
    r.field(emoji, ignored, read_string);
    r.field(fullwidth_a, ignored, read_string);
    r.field("zz", ignored, read_string);
    auto done = r.finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Missing field " + (order == MissingKeyOrder::GreatestKey ? fullwidth_a : emoji));
  }
  RecordReader prefix(empty, "", "Keys", MissingKeyOrder::GreatestKey);
  std::string ignored;
  // Where one name begins another, the longer is the greater. abc is declared in the middle, so
  // taking the first or the last field would not give it by chance.
  prefix.field("ab", ignored, read_string);
  prefix.field("abc", ignored, read_string);
  prefix.field("a", ignored, read_string);
  EXPECT_EQ(prefix.finish().error().message, "Missing field abc");
}

TEST(JsonRecords, AnyFieldCopiesTheMemberUnread) {
  auto r = read_sample(parsed(R"({"contract":"c","retrieved_at":"18446744073709551615","rate":-1,"note":"n",)"
                              R"("blockers":[],"rows":{"k":9007199254740993}})"),
                       "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retrieved_at, 18446744073709551615u);
  EXPECT_EQ(r->note, "n");
  // 9007199254740993 does not fit a double exactly, so its unchanged digits show that the member
  // was copied with its kept text.
  EXPECT_EQ(write_compact(r->rows), R"({"k":9007199254740993})");
}

TEST(JsonBuilding, ArraysKeepTheOrder) {
  EXPECT_EQ(write_compact(string_array({"b", "a", "\n"})), R"(["b","a","\n"])");
  EXPECT_EQ(write_compact(string_array({})), "[]");
  EXPECT_EQ(write_indented(string_array({})), "[]");
  // A minimal record: record_array is used here with a type that offers nothing beyond a const
  // to_json returning a Value.
  struct Record {
    int n;
    Value to_json() const { return Value(n); }
  };
  // The numbers descend so that sorting would show.
  EXPECT_EQ(write_compact(record_array(std::vector<Record>{{2}, {1}})), "[2,1]");
  EXPECT_EQ(write_compact(record_array(std::vector<Record>{})), "[]");
}

}  // namespace
}  // namespace tessary::json
