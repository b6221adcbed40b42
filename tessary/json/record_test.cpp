/*
 * Checks how structs turn into JSON and back through the key list that each one returns from
 * json_description(). The tests write records with to_json, read text back through parsed() and
 * from_json, and compare either the whole record or the exact error text. Some call a codec's read
 * and write directly, with no record around it. Checks on the key lists themselves are mostly
 * static_asserts, so a break there stops the build instead of failing a run.
 */
#include "tessary/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::json {
namespace {

// Used both as a record and as a block that other records include. When included, its two keys
// stand directly in the outer object, with no "source" key around them.
struct Source {
  std::string source_uri;
  std::uint64_t retrieved_at_unix_ms = 0;

  static constexpr auto json_description() {
    using R = Source;
    // decimal_text puts the 64-bit number in a JSON string, so 1785000000000 is written as
    // "1785000000000" in quotes.
    return describe("Source", field("source_uri", &R::source_uri),
                    field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, decimal_text));
  }
  friend bool operator==(const Source&, const Source&) = default;
};

struct Row {
  std::string session;
  double close = 0;

  static constexpr auto json_description() {
    using R = Row;
    return describe("Row", field("session", &R::session), field("close", &R::close));
  }
  friend bool operator==(const Row&, const Row&) = default;
};

struct Bundle {
  std::string symbol;
  std::int32_t pages = 0;
  std::int64_t volume = 0;
  bool complete = false;
  // An empty optional drops its key on writing. On reading, the key may be absent, but a null
  // there is an error.
  std::optional<std::string> note;
  std::optional<std::uint64_t> fetched_at_unix_ms;
  // Described with nullable, so the key stays in both directions: empty is written as null, and a
  // text without the key fails with "Missing field score".
  std::optional<double> score;
  std::vector<std::string> tags;
  std::vector<Row> rows;
  Row latest;
  Source source;
  Value extra;

  static constexpr auto json_description() {
    using R = Bundle;
    // Keys are written in this order. volume and fetched_at_unix_ms are both 64-bit, yet the codec
    // named here makes the first a bare number and the second a string of digits.
    return describe("Bundle", field("symbol", &R::symbol), field("pages", &R::pages),
                    field("volume", &R::volume, integer<std::int64_t>), field("complete", &R::complete),
                    field("note", &R::note), field("fetched_at_unix_ms", &R::fetched_at_unix_ms, decimal_text),
                    field("score", &R::score, nullable(number)), field("tags", &R::tags), field("rows", &R::rows),
                    field("latest", &R::latest), include(&R::source), field("extra", &R::extra));
  }
  // The round trip compares whole bundles, so a member that a test sets but the description omits
  // comes back as its default and fails the comparison.
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Uses EXPECT because ASSERT works only in functions returning void. Bad text therefore marks the
// test as failed and yields a default Value, and the caller carries on.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

TEST(RecordDescription, WritesEveryCodecInListOrderAndReadsItBack) {
  Bundle b;
  b.symbol = "sz000001";
  b.pages = 3;
  // 2^53 + 1, the first whole number a double cannot hold. A detour through double would come back
  // as 9007199254740992.
  b.volume = 9007199254740993;
  b.complete = true;
  b.fetched_at_unix_ms = 18446744073709551615ull;
  b.tags = {"a", "b"};
  b.rows = {{"2026-07-23", 10.5}, {"2026-07-24", 11}};
  b.latest = {"2026-07-24", 11};
  b.source = {"https://example.invalid/x", 1785000000000};
  b.extra = parsed(R"({"k":[1,null]})");
  const std::string text = write_compact(to_json(b));
  // note is unset, so nothing stands between "complete" and "fetched_at_unix_ms", while the unset
  // score shows as null. The whole double 11 is written without a fraction.
  EXPECT_EQ(text,
            R"({"symbol":"sz000001","pages":3,"volume":9007199254740993,"complete":true,)"
            R"("fetched_at_unix_ms":"18446744073709551615","score":null,"tags":["a","b"],)"
            R"("rows":[{"session":"2026-07-23","close":10.5},{"session":"2026-07-24","close":11}],)"
            R"("latest":{"session":"2026-07-24","close":11},"source_uri":"https://example.invalid/x",)"
            R"("retrieved_at_unix_ms":"1785000000000","extra":{"k":[1,null]}})");
  // The second argument is the path that error texts start from; empty stands for the top of the
  // document.
  Decoded<Bundle> back = from_json<Bundle>(parsed(text), "");
  ASSERT_TRUE(back.has_value()) << decode_error_text(back.error());
  EXPECT_EQ(*back, b);

  b.note = "n";
  b.score = 0.5;
  b.fetched_at_unix_ms.reset();
  const std::string second = write_compact(to_json(b));
  // The score key following note directly also shows that the cleared fetched_at_unix_ms left no
  // key behind.
  EXPECT_NE(second.find(R"("complete":true,"note":"n","score":0.5,)"), std::string::npos) << second;
  back = from_json<Bundle>(parsed(second), "");
  ASSERT_TRUE(back.has_value()) << decode_error_text(back.error());
  EXPECT_EQ(*back, b);
}

TEST(RecordDescription, ReadsWithTheRecordReadersRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The path in an error names the value at fault. A missing key has no value to point at, so it
  // is reported at the path of the object that lacks it.
  const Case cases[] = {
      // Not an object.
      {R"([])", "JsonDecodeError((, Expected object to deserialize Row))"},
      // A present key that fails is reported before an absent one.
      {R"({"close":"x"})", "JsonDecodeError((/close, Double::from_json: expected number))"},
      {R"({"close":1})", "JsonDecodeError((, Missing field session))"},
      // Null counts as present and fails its type.
      {R"({"session":null,"close":1})", "JsonDecodeError((/session, String::from_json: expected string))"},
  };
  for (const Case& c : cases) {
    Decoded<Row> row = from_json<Row>(parsed(c.text), "");
    ASSERT_FALSE(row.has_value()) << c.text;
    EXPECT_EQ(decode_error_text(row.error()), c.error) << c.text;
  }
  // Unknown keys are ignored.
  Decoded<Row> row = from_json<Row>(parsed(R"({"x":1,"session":"s","close":2})"), "");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->close, 2);
}

TEST(RecordDescription, AValueArrayIsKeptAsItStands) {
  // The elements are deliberately of mixed kinds: only the outer array is checked, and each
  // element must come back unchanged.
  const Value rows = parsed(R"([{"symbol":"sh600000","volume":"12"},null,7,["x"]])");
  Decoded<Array> read = value_array.read(rows, "/rows");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_compact(value_array.write(*read)), write_compact(rows));
  Decoded<Array> refused = value_array.read(parsed(R"({"rows":[]})"), "/rows");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(decode_error_text(refused.error()), "JsonDecodeError((/rows, Array::from_json: expected array))");
}

TEST(RecordDescription, OptionalNullableAndNestedPathsFollowTheDocuments) {
  // The inside of a valid Bundle object, without braces and without the two optional keys. Cases
  // put a key in front of it or cut it at a quoted key name, so each name they search for must
  // occur here just once.
  const std::string base =
      R"("symbol":"s","pages":1,"volume":2,"complete":false,"score":null,"tags":[],"rows":[],)"
      R"("latest":{"session":"d","close":1},"source_uri":"u","retrieved_at_unix_ms":"5","extra":null)";
  struct Case {
    std::string text;
    const char* error;  // null: reads
  };
  // The score case joins the text before "score" to the text from "tags" on, which removes the key
  // with its null and comma. In the rows case the bad close sits in the second row, hence index 1
  // in the path. 4294967296 is 2^32; cut to 32 bits it would read as 0, so it has to be refused.
  const Case cases[] = {
      {"{" + base + "}", nullptr},
      // An optional member that is null fails its type, as a present one does.
      {R"({"note":null,)" + base + "}", "JsonDecodeError((/note, String::from_json: expected string))"},
      {R"({"fetched_at_unix_ms":5,)" + base + "}",
       "JsonDecodeError((/fetched_at_unix_ms, UInt64::from_json: expected number in string representation))"},
      {"{" + base.substr(0, base.find("\"score\"")) + base.substr(base.find("\"tags\"")) + "}",
       "JsonDecodeError((, Missing field score))"},
      {"{" + base.substr(0, base.find("\"rows\"")) + R"("rows":[{"session":"c","close":1},{"session":"d","close":true}],)" +
           base.substr(base.find("\"latest\"")) + "}",
       "JsonDecodeError((/rows/1/close, Double::from_json: expected number))"},
      {"{" + base.substr(0, base.find("\"pages\"")) + R"("pages":4294967296,)" +
           base.substr(base.find("\"volume\"")) + "}",
       "JsonDecodeError((/pages, Int::from_json: overflow))"},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    Decoded<Bundle> b = from_json<Bundle>(parsed(text), "");
    if (!c.error) {
      EXPECT_TRUE(b.has_value()) << text;
    } else {
      ASSERT_FALSE(b.has_value()) << text;
      EXPECT_EQ(decode_error_text(b.error()), c.error) << text;
    }
  }
}

TEST(RecordDescription, SixtyFourBitNumbersReadInTheirRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // nullopt means the read must fail. 9223372036854775808 is one above INT64_MAX. Fractions are
  // cut toward zero, so -2.9 gives -2 where rounding down would give -3.
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-2.9", -2},
      {"1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    Decoded<std::int64_t> n = integer<std::int64_t>.read(parsed(c.text), "");
    EXPECT_EQ(n.has_value(), c.value.has_value()) << c.text;
    // A mismatch in success is already reported above; the values are compared only when both
    // exist.
    if (n && c.value) {
      EXPECT_EQ(*n, *c.value) << c.text;
    }
  }
  Decoded<std::uint64_t> max = integer<std::uint64_t>.read(parsed("18446744073709551615"), "");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max, UINT64_MAX);
  // A negative number must be refused, not wrapped round to 18446744073709551615.
  EXPECT_FALSE(integer<std::uint64_t>.read(parsed("-1"), "").has_value());
}

struct Metrics {
  double a = 0;
  double b = 0;
};
struct MetricRow {
  std::string_view key;
  double Metrics::*member;
};
// constexpr because json_description() reads the table while it is evaluated at compile time.
inline constexpr std::array<MetricRow, 2> metric_rows{{{"alpha", &Metrics::a}, {"beta", &Metrics::b}}};

// The field pointers are typed on the base Metrics and still apply here, since a derived object
// has the base's members.
struct DescribedMetrics : Metrics {
  static constexpr auto json_description() {
    // Sized from the table, so a new row in metric_rows reaches the description without a change
    // here.
    std::array<Field<Metrics, double, NumberCodec>, metric_rows.size()> fields{};
    for (std::size_t i = 0; i < metric_rows.size(); ++i) fields[i] = {metric_rows[i].key, metric_rows[i].member, number};
    // GreatestKey decides which absent key is reported when several are: for "{}" both are missing
    // and the error names beta, not alpha.
    return describe("Metrics", MissingKeyOrder::GreatestKey, field_run(fields));
  }
};

TEST(RecordDescription, ATableOfFieldsIsOneRunOfTheDescription) {
  DescribedMetrics m;
  m.a = 1;
  m.b = 2;
  EXPECT_EQ(write_compact(to_json(m)), R"({"alpha":1,"beta":2})");
  Decoded<DescribedMetrics> missing = from_json<DescribedMetrics>(parsed("{}"), "/m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(decode_error_text(missing.error()), "JsonDecodeError((/m, Missing field beta))");
  constexpr auto keys = record_keys<DescribedMetrics>();
  static_assert(keys.size() == 2 && keys[1] == "beta");
}

// Names source_uri twice, once through the included block and once as its own field.
struct Twice {
  std::string a;
  Source source;
  std::string source_uri;
  static constexpr auto json_description() {
    using R = Twice;
    return describe("Twice", field("a", &R::a), include(&R::source), field("source_uri", &R::source_uri));
  }
};

TEST(RecordDescription, AKeyNamedTwiceIsFound) {
  static_assert(keys_are_unique<Bundle>());
  static_assert(!keys_are_unique<Twice>());
  // Repeats are kept in the list: a, source_uri, retrieved_at_unix_ms and source_uri again make 4.
  static_assert(record_keys<Twice>().size() == 4);
}

TEST(RecordDescription, AMembersKeyComesFromItsDescription) {
  static_assert(key<&Bundle::fetched_at_unix_ms> == "fetched_at_unix_ms");
  static_assert(key<&Bundle::rows> == "rows");
  static_assert(key<&Source::source_uri> == "source_uri");  // a block's key, from the block's description
  EXPECT_EQ(key<&Row::close>, "close");
}

struct Empty {
  std::optional<std::string> only;
  static constexpr auto json_description() { return describe("Empty", field("only", &Empty::only)); }
};

TEST(RecordDescription, ARecordWithNothingSetIsAnEmptyObject) {
  EXPECT_EQ(write_compact(to_json(Empty{})), "{}");
}

}  // namespace
}  // namespace tessary::json
