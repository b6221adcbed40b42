/*
 * Drives the Sina-to-store adapter from single numeric texts up to writes into a real store in a
 * temporary directory. Builders near each group make a valid row, quote or document, and a test
 * then alters one part of it, so the expected message points at that part alone. Tables of faulty
 * input also fix the order of the checks, because several entries hold two faults and name the one
 * that must win. Digest expectations are computed from literal JSON texts, which ties the stored
 * fingerprints to exact bytes. The ingestion tests come after the pure ones and read the store
 * back to show what was, or was not, written.
 */
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using namespace ashare::sina_store_adapter;
using ashare::digest::sha256_digest;
using ashare::market_store::DailyBarInput;
using ashare::market_store::MarketStore;
using ashare::market_store::SecurityIdentity;
using ashare::sina_provider::SinaAggregatedQuote;
using Kind = SinaStoreAdapterError::Kind;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Builders and expectations share this value: it is the provider of the cached identities and the
// key under which the store is queried. The document builders write the same text out literally as
// provider_id, so a change here must be made there too.
constexpr std::string_view provider = "sina-finance-permissioned";

// A bad literal is recorded as a failure but does not end the test, since EXPECT is used and a
// default value is returned. The test then goes on with that value and may report further
// failures; the first one is the cause.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Equal as doubles down to the sign of zero; NaN equals NaN.
void expect_same_double(double actual, double expected, std::string_view what) {
  // NaN is taken out first because it compares unequal to itself and has many bit patterns, so
  // neither == nor the bit comparison below could express "any NaN will do".
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
  } else {
    // Comparing bits rather than values tells -0.0 from 0.0, which == treats as equal. So the text
    // "-0" must really give a negative zero, and "-1e-400" must keep its sign when it underflows.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
        << what << " = " << actual << ", expected " << expected;
  }
}

// The expected array runs open, high, low, close, previous_close, volume, amount. A quote holds
// its prices in another order (open, previous_close, close, high, low), so numbers copied from a
// quote literal must be rearranged before they are passed here.
void expect_bar_values(const DailyBarInput& bar, const std::array<double, 7>& expected) {
  const double values[] = {bar.open, bar.high, bar.low, bar.close, bar.previous_close, bar.volume, bar.amount};
  const char* names[] = {"open", "high", "low", "close", "previous_close", "volume", "amount"};
  for (std::size_t i = 0; i < 7; ++i) expect_same_double(values[i], expected[i], names[i]);
}

// Checks kind and full message text, so any rewording of an adapter message shows up here. The
// ASSERT guards the error() calls, which are undefined on a result that holds a value; it leaves
// this helper only, and the calling test carries on with its next case.
template <class T>
void expect_error(const AdapterResult<T>& result, Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message(), message);
}

// A real store on disk for one test, gone when the test ends. Each test makes its own, so counts
// of revisions and identities start from zero and do not depend on the order in which tests run.
class TempStore {
 public:
  TempStore() {
    auto store = MarketStore::open((dir_ / "store.sqlite").string());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    // The store comes out of open() as a value, so it cannot be built in the member list; the
    // optional gives it a place to be moved into once open() has returned. The directory already
    // exists by then, as members are initialised before the constructor body.
    store_.emplace(std::move(*store));
  }
  MarketStore& operator*() { return *store_; }
  MarketStore* operator->() { return &*store_; }

 private:
  tests::support::TempDir dir_;  // declared first, so the store closes before it goes
  std::optional<MarketStore> store_;
};

// ---- parse_numeric_text --------------------------------------------------------

TEST(ParseNumericText, AcceptsDecimalTextsAndTheWordsAtTheNearestDouble) {
  // Two entries reach the range limits only through their mantissa: 1e-310 and 1e300 are both
  // representable, but the leading zeros of one and the long digit run of the other push the value
  // out of range. A parser that judged by the exponent alone would get them wrong. Another entry
  // has an exponent too long for a 64-bit integer, which must still end as infinity rather than as
  // an error.
  const std::vector<std::pair<std::string, double>> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+7", 7.0},
      {"10.50", 10.5},
      {"-12.860", -12.86},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e1", 10.0},
      {"1E+2", 100.0},
      {"2.5e-3", 0.0025},
      {"1_000", 1000.0},
      {"1_000.2_5", 1000.25},
      {"1e1_0", 1e10},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      // Halfway between two doubles: ties to even.
      {"9007199254740993", 9007199254740992.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      // Beyond the range of doubles the nearest value is infinity or zero.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000000000000000000000001e-310", 0.0},
      {"100000000000000000000000e300", inf},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
      {"NaN", nan},
      {"-nan", nan},
  };
  // The label and symbol play no part on success, so fixed ones do. ASSERT is needed before the
  // dereference, and it ends the whole table at the first text that is refused.
  for (const auto& [text, expected] : cases) {
    auto value = parse_numeric_text(text, "open", "sh600000");
    ASSERT_TRUE(value.has_value()) << text;
    expect_same_double(*value, expected, text);
  }
}

TEST(ParseNumericText, RefusesEverythingElseNamingLabelAndSymbol) {
  // The underscore entries cover each place where one neighbour is not a digit: at either end,
  // doubled, beside the point and beside the exponent letter. The blanks show that nothing is
  // trimmed, "infinityy" and "NaN1" that a word must be the whole text, and the full-width "１"
  // that only ASCII digits count, although it looks like a one.
  const std::vector<std::string> cases = {
      "",     " 1",     "1 ",    "\t1",   "1\n",     "1,000",   "5%",   "0x1A",  ".",     "+",
      "-",    "e5",     "1e",    "1e+",   "1e5.5",   "1.2.3",   "++1",  "+-1",   "_1",    "1_",
      "1__0", "1_.5",   "1._5",  "1_e5",  "1e_5",    "infinit", "infinityy", "nana", "in f", "+ 1",
      "１",   "1.0f",   "0b1",   "NaN1",  "--0",
  };
  // Label and symbol differ from those in the accepting test, so the message must be put together
  // from the arguments and cannot be a fixed text.
  for (const auto& text : cases) {
    expect_error(parse_numeric_text(text, "volume", "sz000001"), Kind::InvalidSnapshot,
                 "Sina volume is not numeric for sz000001");
  }
}

// ---- is_non_trading_row ----------------------------------------------------------

TEST(IsNonTradingRow, OnlyAnIdleRowWithAPositivePreviousCloseIsSkipped) {
  struct Case {
    const char* what;
    std::array<double, 7> values;  // open, high, low, close, previous_close, volume, amount
    bool non_trading;
  };
  // The traded rows each break one condition of the first entry, so a dropped condition fails
  // under its own name. The NaN rows matter because a NaN that passed as idle would make the row
  // vanish without an error; as a trading row it goes on to the store, which can refuse it.
  const Case cases[] = {
      {"suspended, close equal to previous close", {0, 0, 0, 10.5, 10.5, 0, 0}, true},
      {"suspended, close zero", {0, 0, 0, 0, 10.5, 0, 0}, true},
      {"negative zeros count as zero", {-0.0, -0.0, -0.0, -0.0, 10.5, -0.0, -0.0}, true},
      {"previous close zero is a bar of zeros", {0, 0, 0, 0, 0, 0, 0}, false},
      {"negative previous close", {0, 0, 0, 0, -1, 0, 0}, false},
      {"close differs from previous close", {0, 0, 0, 10.4, 10.5, 0, 0}, false},
      {"open traded", {10.5, 0, 0, 10.5, 10.5, 0, 0}, false},
      {"high traded", {0, 10.5, 0, 10.5, 10.5, 0, 0}, false},
      {"low traded", {0, 0, 10.5, 10.5, 10.5, 0, 0}, false},
      {"volume traded", {0, 0, 0, 10.5, 10.5, 100, 0}, false},
      {"amount traded", {0, 0, 0, 10.5, 10.5, 0, 1050}, false},
      {"NaN open", {nan, 0, 0, 10.5, 10.5, 0, 0}, false},
      {"NaN close", {0, 0, 0, nan, 10.5, 0, 0}, false},
      {"NaN previous close", {0, 0, 0, 0, nan, 0, 0}, false},
      {"NaN volume", {0, 0, 0, 10.5, 10.5, nan, 0}, false},
      {"NaN amount", {0, 0, 0, 10.5, 10.5, 0, nan}, false},
  };
  // All seven arguments are doubles, so swapping two of them still compiles. The array order given
  // in the struct has to match the parameter order of the function.
  for (const Case& c : cases) {
    const auto& v = c.values;
    EXPECT_EQ(is_non_trading_row(v[0], v[1], v[2], v[3], v[4], v[5], v[6]), c.non_trading) << c.what;
  }
}

// ---- board_for_symbol and normalized_session ---------------------------------------

TEST(BoardForSymbol, DecidesByPrefixOnlyInTableOrder) {
  // Entries such as "bj8", "sh60" and "sh68x" pass although no such full symbol could exist,
  // because length and trailing characters are not examined. A caller that needs a well-formed
  // symbol must check that separately, as the raw file writer does when it refuses "sh60000".
  const std::vector<std::pair<std::string, std::string>> boards = {
      {"sh688981", "star"}, {"sh689009", "star"}, {"sh600000", "main"}, {"sh603993", "main"},
      {"sz000001", "main"}, {"sz002594", "main"}, {"sz300750", "chinext"}, {"sz301236", "chinext"},
      {"bj430047", "bse"},  {"bj8", "bse"},       {"sh60", "main"},        {"sh68x", "star"},
  };
  for (const auto& [symbol, board] : boards) {
    auto result = board_for_symbol(symbol);
    ASSERT_TRUE(result.has_value()) << symbol;
    EXPECT_EQ(*result, board) << symbol;
  }
  // Near misses: other share classes, a neighbouring prefix, capitals, a leading blank and texts
  // shorter than a prefix, which must be refused without reading past their end. The loop variable
  // is a std::string so that it can be joined to the message literal.
  for (const std::string symbol : {"sh900901", "sz200002", "sh61", "SH600000", " sh600000", "", "sz3", "b"}) {
    expect_error(board_for_symbol(symbol), Kind::InvalidSnapshot, "unsupported A-share symbol " + symbol);
  }
}

TEST(NormalizedSession, EightDigitsBecomeAHyphenatedDateWithoutACalendarCheck) {
  // The conversion only cuts and joins: "20241332" becomes "2024-13-32" although there is no month
  // 13. A later reader of the session must not take the hyphenated form as proof of a real date.
  for (const auto& [source, session] : std::vector<std::pair<std::string, std::string>>{
           {"20240115", "2024-01-15"}, {"20241332", "2024-13-32"}, {"00000000", "0000-00-00"}}) {
    auto result = normalized_session(source);
    ASSERT_TRUE(result.has_value()) << source;
    EXPECT_EQ(*result, session);
  }
  // Two of these, " 2024011" and "2024o115" with a letter o, have eight characters, so a length
  // check alone would let them through; the digits have to be tested as well.
  for (const std::string source : {"2024-01-15", "2024011", "202401150", "2024011a", "", " 2024011", "2024o115"}) {
    expect_error(normalized_session(source), Kind::InvalidSnapshot, "Sina source session must use YYYYMMDD");
  }
}

// ---- Snapshot rows -----------------------------------------------------------------

// A spot row as Sina writes it: prices as strings, volume and amount as numbers.
std::string spot_row(std::string_view symbol = "sz000001", std::string_view open = "\"9.190\"",
                     std::string_view high = "\"9.280\"", std::string_view low = "\"9.150\"",
                     std::string_view trade = "\"9.230\"", std::string_view settlement = "\"9.180\"",
                     std::string_view volume = "98765432", std::string_view amount = "910234567.5") {
  // The arguments are raw JSON tokens, quotes included, which lets a test put a number, null or an
  // array where Sina writes a string. Note that the parameters start with open while the text
  // starts with trade and settlement. No blanks are written, since the digest tests use this text
  // directly as the compact form; the trailing ticktime and per are not read as market fields but
  // still count in the digest.
  std::string row = "{\"symbol\":\"";
  row += symbol;
  row += "\",\"code\":\"000001\",\"name\":\"平安银行\",\"trade\":";
  row += trade;
  row += ",\"settlement\":";
  row += settlement;
  row += ",\"open\":";
  row += open;
  row += ",\"high\":";
  row += high;
  row += ",\"low\":";
  row += low;
  row += ",\"volume\":";
  row += volume;
  row += ",\"amount\":";
  row += amount;
  row += ",\"ticktime\":\"15:00:00\",\"per\":4.21}";
  return row;
}

TEST(NormalizeSnapshotRow, BuildsSkipsOrRefusesEachRow) {
  using Outcome = std::variant<std::array<double, 7>, std::nullopt_t, std::string>;
  // The outcome's type picks the check: an array means a bar with these values, nullopt a row
  // skipped without error, and a string the full message of a refusal.
  struct Case {
    const char* what;
    std::string row;
    Outcome outcome;
  };
  const std::string zero = "\"0.000\"";
  // Besides the outcomes, the table pins the order of work. Missing or wrongly typed members come
  // first, then the numeric texts, then the board, then the idle test. So "sh900901" with an open
  // of "x" reports the open, while the same symbol with good zeros reports the symbol instead of
  // being skipped. Prices must be JSON strings, whereas volume and amount may be strings or
  // numbers.
  const Case cases[] = {
      {"a traded row", spot_row(), std::array<double, 7>{9.19, 9.28, 9.15, 9.23, 9.18, 98765432, 910234567.5}},
      {"volume and amount as digit strings",
       spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "\"98765432\"",
                "\"910234567.5\""),
       std::array<double, 7>{9.19, 9.28, 9.15, 9.23, 9.18, 98765432, 910234567.5}},
      {"exponent and negative texts are taken as they stand",
       spot_row("sz000001", "\"-1\"", "\"1e1\"", "\"-2\"", "\"10\"", "\"0\"", "0", "-5"),
       std::array<double, 7>{-1, 10, -2, 10, 0, 0, -5}},
      {"idle with trade zero", spot_row("sz000001", zero, zero, zero, zero, "\"10.5\"", "0", "0"), std::nullopt},
      {"idle with trade equal to settlement", spot_row("sz000001", zero, zero, zero, "\"10.5\"", "\"10.5\"", "0", "0"),
       std::nullopt},
      {"idle with settlement zero is a bar of zeros", spot_row("sz000001", zero, zero, zero, zero, zero, "0", "0"),
       std::array<double, 7>{0, 0, 0, 0, 0, 0, 0}},
      {"idle but volume NaN is never skipped",
       spot_row("sz000001", zero, zero, zero, zero, "\"10.5\"", "\"nan\"", "0"),
       std::array<double, 7>{0, 0, 0, 0, 10.5, nan, 0}},
      {"unsupported symbol fails even when idle",
       spot_row("sh900901", zero, zero, zero, zero, "\"10.5\"", "0", "0"), std::string("unsupported A-share symbol sh900901")},
      {"a price written as a number counts as missing",
       spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "9.23"),
       std::string("Sina snapshot row is missing daily market fields")},
      {"no amount", R"({"symbol":"sz000001","name":"x","trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":1})",
       std::string("Sina snapshot row is missing daily market fields")},
      {"no name", R"({"symbol":"sz000001","trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":1,"amount":1})",
       std::string("Sina snapshot row is missing daily market fields")},
      {"not an object", R"(["sz000001"])", std::string("Sina snapshot row is missing daily market fields")},
      {"volume null", spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "null"),
       std::string("Sina volume has an invalid type for sz000001")},
      {"volume array", spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "[1]"),
       std::string("Sina volume has an invalid type for sz000001")},
      {"amount boolean",
       spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "1", "true"),
       std::string("Sina amount has an invalid type for sz000001")},
      {"volume text with a space",
       spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "\"1 \""),
       std::string("Sina volume is not numeric for sz000001")},
      {"open with a leading space", spot_row("sz000001", "\" 9.190\""),
       std::string("Sina open is not numeric for sz000001")},
      {"settlement reported under its bar field name",
       spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"-\""),
       std::string("Sina previous_close is not numeric for sz000001")},
      {"trade reported as close", spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"--\""),
       std::string("Sina close is not numeric for sz000001")},
      {"the first fault in parse order wins",
       spot_row("sz000001", "\"9.190\"", "\"x\"", "\"y\"", "\"z\"", "\"9.180\"", "null"),
       std::string("Sina high is not numeric for sz000001")},
      {"prices are parsed before the board is looked at", spot_row("sh900901", "\"x\""),
       std::string("Sina open is not numeric for sh900901")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Value row = parse(c.row);
    auto result = normalize_snapshot_row(row);
    // The adapter has three results, so three branches: an error, a success that holds no bar, and
    // a success that holds one. The last two are both has_value() on the outer result and differ
    // only in the optional inside it.
    if (const auto* message = std::get_if<std::string>(&c.outcome)) {
      expect_error(result, Kind::InvalidSnapshot, *message);
    } else if (std::holds_alternative<std::nullopt_t>(c.outcome)) {
      // Streaming error() is allowed here although the result normally holds a value, because
      // GoogleTest evaluates the streamed part only when the assertion has failed.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_TRUE(result->has_value());
      const DailyBarInput& bar = **result;
      // Symbol, name and board are fixed because each case that expects a bar uses the default
      // symbol. A new case with another symbol and a bar outcome would need its own expected
      // identity.
      EXPECT_EQ(bar.symbol, "sz000001");
      EXPECT_EQ(bar.name, "平安银行");
      EXPECT_EQ(bar.board, "main");
      expect_bar_values(bar, std::get<std::array<double, 7>>(c.outcome));
      // Every row here is written compactly, so its text is what is digested.
      EXPECT_EQ(bar.row_digest, sha256_digest(c.row));
    }
  }
}

TEST(NormalizeSnapshotRow, RowDigestIsOverTheRowAsTheWriterLaysItOut) {
  // On failure the helper returns an empty text, which would satisfy the EXPECT_NE checks below;
  // the EXPECT_TRUE inside is what makes such a run fail.
  auto digest_of = [](std::string_view text) {
    auto bar = normalize_snapshot_row(parse(text));
    EXPECT_TRUE(bar.has_value() && bar->has_value()) << text;
    return bar && *bar ? (*bar)->row_digest : std::string();
  };
  const std::string compact = spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"",
                                       "1000", "12345678901234567890");
  // Spacing goes and a number literal is written again in its shortest form,
  // except an integer beyond 2^53, which keeps its literal.
  const std::string loose = spot_row("sz000001", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"",
                                     "1.0E3", "12345678901234567890");
  // The blanks and line feed go in at index 1, directly after the opening brace, where JSON allows
  // them. Together with 1.0E3 for 1000 this gives a text that differs in bytes but is written out
  // again as the compact one.
  std::string spaced = loose;
  spaced.insert(1, " \n ");
  EXPECT_EQ(digest_of(compact), sha256_digest(compact));
  EXPECT_EQ(digest_of(spaced), sha256_digest(compact));

  // The same members in another order are another row text.
  const std::string reordered = R"({"code":"000001","symbol":"sz000001","name":"平安银行","trade":"9.230",)"
                                R"("settlement":"9.180","open":"9.190","high":"9.280","low":"9.150",)"
                                R"("volume":1000,"amount":12345678901234567890,"ticktime":"15:00:00","per":4.21})";
  // Members keep the order in which they were parsed, so the digest follows the source's layout.
  // If Sina reordered its members, each row would get a new digest even with unchanged values.
  EXPECT_EQ(digest_of(reordered), sha256_digest(reordered));
  EXPECT_NE(digest_of(reordered), digest_of(compact));

  // Texts that parse alike are still different rows.
  EXPECT_NE(digest_of(spot_row("sz000001", "\"9.19\"")), digest_of(spot_row("sz000001", "\"9.190\"")));
}

TEST(NormalizeIdentityRow, NeedsSymbolAndNameAsStringsAndASupportedPrefix) {
  // The numeric trade would make this row fail as a market row, yet it passes here: the universe
  // reads only symbol and name, and the board comes from the prefix.
  auto identity = normalize_identity_row(parse(R"({"symbol":"sh688981","name":"中芯国际","trade":7})"));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->symbol, "sh688981");
  EXPECT_EQ(identity->name, "中芯国际");
  EXPECT_EQ(identity->board, "star");

  // Blank values are the store's to refuse.
  auto blank = normalize_identity_row(parse(R"({"symbol":"bj430047","name":" "})"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->name, " ");

  // Absent members, wrong types and values that are no object share one message without a symbol,
  // since the symbol itself may be what is missing.
  for (const char* row : {R"({"symbol":"sh600000"})", R"({"name":"x"})", R"({"symbol":"sh600000","name":1})",
                          R"({"symbol":600000,"name":"x"})", R"("sh600000")", "null"}) {
    expect_error(normalize_identity_row(parse(row)), Kind::InvalidSnapshot,
                 "Sina snapshot row is missing security identity");
  }
  expect_error(normalize_identity_row(parse(R"({"symbol":"sh900901","name":"B"})")), Kind::InvalidSnapshot,
               "unsupported A-share symbol sh900901");
}

// ---- Snapshot documents --------------------------------------------------------------

// A permissioned snapshot document; `edit` changes its members before writing.
std::string snapshot_document(std::vector<std::string> rows,
                              const std::function<void(json::Value&)>& edit = [](json::Value&) {}) {
  // The order of the set calls matters: one test removes a member by its position, index 8, which
  // is "rows" when counting from "contract" at 0. A member added above it would make that test
  // remove something else.
  json::Value document;
  document.set("contract", "kestrane.sina-permissioned-snapshot.v1");
  document.set("provider_id", "sina-finance-permissioned");
  document.set("source_class", "permissioned-external");
  document.set("source_effective_session", "20240115");
  document.set("retrieved_at_unix_ms", "1705302900000");
  document.set("attribution", "Data source: Sina Finance public web page");
  document.set("minimum_delay_minutes", 15);
  document.set("requests_per_minute", 30);
  json::Array parsed_rows;
  // Rows are parsed and written again with the document. As spot_row already writes compactly, the
  // text inside the document equals the row passed in, and tests can digest their own row string
  // to get the expected row digest.
  for (const auto& row : rows) parsed_rows.push_back(parse(row));
  document.set("rows", std::move(parsed_rows));
  document.set("investment_ready", false);
  json::Array blockers;
  for (const auto& blocker : ashare::sina_provider::readiness_blockers()) blockers.emplace_back(blocker);
  document.set("readiness_blockers", std::move(blockers));
  // The edit runs on the finished tree, so it can reach any member, and before the writing, so the
  // result is still well-formed JSON. The line feed appended below belongs to the file text and so
  // to the source digest.
  edit(document);
  return json::write_compact(document) + "\n";
}

// Replaces a value in place, which keeps the member's position. The name must already be in the
// document, because the result of find is dereferenced unchecked. The lambda captures copies,
// since it outlives this call's arguments.
auto set_member(std::string name, json::Value value) {
  return [name, value](json::Value& document) { *document.find(name) = value; };
}

TEST(NormalizePermissionedSnapshot, RefusesDocumentsThatAreNotUsableSessionEvidence) {
  const std::string row = spot_row();
  // The brackets balance, so this is well-formed JSON; it is refused for its 1100 levels of
  // nesting. Without such a limit, deep input could exhaust the stack of a recursive parser.
  std::string deep = "{\"rows\":";
  for (int i = 0; i < 1100; ++i) deep += "[";
  for (int i = 0; i < 1100; ++i) deep += "]";
  deep += "}";
  // The cases follow the stages of the reading: JSON, shape of the document, provenance, usable
  // evidence, rows, session. The retrieval time is a string in the document and must be from 1 to
  // 2^63 - 1: "0" and "9223372036854775808" are refused here, and the next test accepts the value
  // one below the latter. A wrong type, such as null for investment_ready, is a shape fault, while
  // a wrong value such as true is a provenance fault.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "Sina snapshot is not valid JSON"},
      {snapshot_document({row}).substr(0, 40), "Sina snapshot is not valid JSON"},
      {deep, "Sina snapshot is not valid JSON"},
      {"[]", "Sina snapshot does not match its contract"},
      {snapshot_document({row}, [](json::Value& d) { d.as_object().erase(d.as_object().begin() + 8); }),
       "Sina snapshot does not match its contract"},
      {snapshot_document({row}, set_member("retrieved_at_unix_ms", std::int64_t{1705302900000})),
       "Sina snapshot does not match its contract"},
      {snapshot_document({row}, set_member("investment_ready", nullptr)), "Sina snapshot does not match its contract"},
      {snapshot_document({row}, set_member("contract", "kestrane.sina-permissioned-snapshot.v2")),
       "Sina snapshot provenance contract is invalid"},
      {snapshot_document({row}, set_member("provider_id", "Sina-finance-permissioned")),
       "Sina snapshot provenance contract is invalid"},
      {snapshot_document({row}, set_member("source_class", "public")), "Sina snapshot provenance contract is invalid"},
      {snapshot_document({row}, set_member("investment_ready", true)), "Sina snapshot provenance contract is invalid"},
      {snapshot_document({row}, set_member("retrieved_at_unix_ms", "0")),
       "Sina snapshot contains no usable session evidence"},
      {snapshot_document({row}, set_member("retrieved_at_unix_ms", "9223372036854775808")),
       "Sina snapshot contains no usable session evidence"},
      {snapshot_document({}), "Sina snapshot contains no usable session evidence"},
      // Rows are judged before the session, so the row fault is the one reported.
      {snapshot_document({spot_row("sz000001", "\"x\"")}, set_member("source_effective_session", "2024-01-15")),
       "Sina open is not numeric for sz000001"},
      {snapshot_document({row}, set_member("source_effective_session", "2024-01-15")),
       "Sina source session must use YYYYMMDD"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    expect_error(normalize_permissioned_snapshot(text), Kind::InvalidSnapshot, message);
  }
}

TEST(NormalizePermissionedSnapshot, CarriesProvenanceAndTradedRowsAndDigestsTheFileAsRead) {
  const std::string zero = "\"0\"";
  const std::vector<std::string> rows = {
      spot_row("sz000001"),
      spot_row("sz300750", zero, zero, zero, zero, "\"150.1\"", "0", "0"),  // suspended
      spot_row("bj430047"),
  };
  // This is the largest retrieval time accepted, 2^63 - 1. It also shows that the digits are read
  // as an integer, because a double could not hold this number exactly.
  const std::string text =
      snapshot_document(rows, set_member("retrieved_at_unix_ms", "9223372036854775807"));
  auto session = normalize_permissioned_snapshot(text);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->provider, "sina-finance-permissioned");
  EXPECT_EQ(session->dataset, "daily");
  EXPECT_EQ(session->session, "2024-01-15");
  EXPECT_EQ(session->retrieved_at_unix_ms, 9223372036854775807ULL);
  EXPECT_EQ(session->source_digest, sha256_digest(text));
  // The suspended row has zero prices and trades but a settlement of 150.1, so it is dropped
  // without an error and the two others keep their order.
  ASSERT_EQ(session->bars.size(), 2u);
  EXPECT_EQ(session->bars[0].symbol, "sz000001");
  EXPECT_EQ(session->bars[1].symbol, "bj430047");
  EXPECT_EQ(session->bars[1].board, "bse");
  // A row's digest can be predicted from the row string alone; neither its place in the document
  // nor the rows around it enter into it.
  EXPECT_EQ(session->bars[1].row_digest, sha256_digest(rows[2]));

  // The final line feed is part of the file's digest but of no row's.
  const std::string without_newline = text.substr(0, text.size() - 1);
  auto trimmed = normalize_permissioned_snapshot(without_newline);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->source_digest, sha256_digest(without_newline));
  EXPECT_NE(trimmed->source_digest, session->source_digest);
  EXPECT_EQ(trimmed->bars[0].row_digest, session->bars[0].row_digest);
  EXPECT_EQ(trimmed->bars[1].row_digest, session->bars[1].row_digest);

  // The universe of the same file holds every row, idle or not.
  auto universe = normalize_permissioned_universe(text);
  ASSERT_TRUE(universe.has_value()) << universe.error().message();
  EXPECT_EQ(universe->provider, "sina-finance-permissioned");
  EXPECT_EQ(universe->session, "2024-01-15");
  EXPECT_EQ(universe->retrieved_at_unix_ms, 9223372036854775807ULL);
  EXPECT_EQ(universe->source_digest, sha256_digest(text));
  // The suspended security must be here: an aggregate session needs one quote per cached identity,
  // so a universe without it would later refuse that security's quote as unknown.
  ASSERT_EQ(universe->identities.size(), 3u);
  EXPECT_EQ(universe->identities[1].symbol, "sz300750");
  EXPECT_EQ(universe->identities[1].board, "chinext");
}

TEST(NormalizePermissionedUniverse, KeepsDuplicatesAndNeedsOnlyIdentitiesFromRows) {
  const std::string text = snapshot_document({R"({"symbol":"sh600000","name":"浦发银行"})",
                                              R"({"symbol":"sh600000","name":"浦发银行"})"});
  auto universe = normalize_permissioned_universe(text);
  ASSERT_TRUE(universe.has_value()) << universe.error().message();
  EXPECT_EQ(universe->identities.size(), 2u);
  // The same rows lack the daily market fields a session needs.
  expect_error(normalize_permissioned_snapshot(text), Kind::InvalidSnapshot,
               "Sina snapshot row is missing daily market fields");

  // The first entry has both a bad row and a bad session and must report the row, the same order
  // as for the daily session. The last shows that provenance is checked in this road as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {snapshot_document({R"({"symbol":"sh600000"})"}, set_member("source_effective_session", "bad")),
       "Sina snapshot row is missing security identity"},
      {snapshot_document({R"({"symbol":"sz200002","name":"B"})"}), "unsupported A-share symbol sz200002"},
      {snapshot_document({R"({"symbol":"sh600000","name":"x"})"}, set_member("source_effective_session", "bad")),
       "Sina source session must use YYYYMMDD"},
      {snapshot_document({R"({"symbol":"sh600000","name":"x"})"}, set_member("investment_ready", true)),
       "Sina snapshot provenance contract is invalid"},
  };
  for (const auto& [document, message] : cases) {
    expect_error(normalize_permissioned_universe(document), Kind::InvalidSnapshot, message);
  }
}

// ---- Aggregate sessions ---------------------------------------------------------------

SecurityIdentity identity(std::string symbol, std::string name, std::string board,
                          std::string provider_name = std::string(provider)) {
  // Positional initialisation, so a change in the order of the store's fields would shift these
  // values silently wherever the types still match. Only provider, symbol, name and board vary
  // between tests.
  return SecurityIdentity{std::move(provider_name), std::move(symbol), std::move(name), std::move(board),
                          "2024-01-02", "2024-01-12", sha256_digest("universe")};
}

SinaAggregatedQuote quote(std::string symbol, std::string close = "7.050", std::string quote_time = "15:00:00",
                          std::string session = "2024-01-15") {
  // The positions are symbol, session, quote time, open, previous close, close, high, low, volume,
  // amount. This function takes the quote time before the session, the reverse of the struct; both
  // are strings, so a mix-up would compile.
  return SinaAggregatedQuote{std::move(symbol), std::move(session), std::move(quote_time), "7.020", "7.000",
                             std::move(close), "7.080", "7.010", "21453712", "151358249.000"};
}

// Close repeats the previous close and the rest is zero, which makes the row idle for any positive
// previous close. With "0.000" the same builder gives a row that counts as trading, and one test
// relies on this.
SinaAggregatedQuote idle_quote(std::string symbol, std::string previous_close) {
  return SinaAggregatedQuote{std::move(symbol), "2024-01-15", "15:00:00", "0.000", previous_close,
                             previous_close, "0.000", "0.000", "0", "0.000"};
}

// The order here is unlike the order of quotes in several tests, which shows that quotes are
// matched to identities by symbol and not by position.
const std::vector<SecurityIdentity> cached_universe = {
    identity("sh600000", "浦发银行", "main"),
    identity("sz000001", "平安银行", "main"),
    identity("bj430047", "诺思兰德", "bse"),
};

TEST(NormalizeAggregateSession, RefusesQuoteSetsThatAreNotOneClosedSessionOfTheUniverse) {
  struct Case {
    const char* what;
    std::vector<SecurityIdentity> universe;
    std::vector<SinaAggregatedQuote> quotes;
    Kind kind;
    std::string message;
  };
  const Kind incomplete = Kind::IncompleteAggregateSession;
  // The mixed universe serves two cases: with two quotes the count is reported, and with three the
  // second provider is.
  std::vector<SecurityIdentity> mixed = cached_universe;
  mixed[2].provider = "tushare";
  SinaAggregatedQuote bad_volume = quote("sz000001");
  bad_volume.volume = " 100";
  SinaAggregatedQuote bad_amount = quote("bj430047");
  bad_amount.amount = "1,000";
  // Equal counts, no duplicate and no unknown symbol together prove that the quotes cover the
  // universe exactly. For example sh600000 twice plus sz000001 is 3 of 3, yet bj430047 is absent,
  // and the duplicate is what reveals it. For a single quote the order is session, duplicate,
  // quote time, membership, numbers; numeric faults are InvalidSnapshot, while the others are
  // IncompleteAggregateSession.
  const Case cases[] = {
      {"empty universe", {}, {}, incomplete, "Sina aggregate sync requires a cached security universe"},
      {"empty universe before the counts", {}, {quote("sh600000")}, incomplete,
       "Sina aggregate sync requires a cached security universe"},
      {"counts before the providers", mixed, {quote("sh600000"), quote("sz000001")}, incomplete,
       "Sina aggregate session returned 2 of 3 cached symbols"},
      {"one quote short: counts are checked before any quote",
       cached_universe,
       {quote("sh600000", "x", "09:30:00", "2024-01-12"), quote("sh600000")},
       incomplete,
       "Sina aggregate session returned 2 of 3 cached symbols"},
      {"one quote too many",
       cached_universe,
       {quote("sh600000"), quote("sz000001"), quote("bj430047"), quote("sz300750")},
       incomplete,
       "Sina aggregate session returned 4 of 3 cached symbols"},
      {"two providers", mixed, {quote("sh600000"), quote("sz000001"), quote("bj430047")}, incomplete,
       "cached security universe mixes providers"},
      {"another session",
       cached_universe,
       {quote("sh600000"), quote("sz000001", "7.050", "15:00:00", "2024-01-12"), quote("bj430047")},
       incomplete,
       "Sina quote for sz000001 belongs to 2024-01-12, expected 2024-01-15"},
      {"a symbol twice",
       cached_universe,
       {quote("sh600000"), quote("sh600000"), quote("sz000001")},
       incomplete,
       "Sina aggregate session duplicated sh600000"},
      {"session checked before the duplicate",
       cached_universe,
       {quote("sh600000"), quote("sh600000", "7.050", "15:00:00", "2024-01-12"), quote("sz000001")},
       incomplete,
       "Sina quote for sh600000 belongs to 2024-01-12, expected 2024-01-15"},
      {"duplicate found before its quote time is looked at",
       cached_universe,
       {quote("sh600000"), quote("sh600000", "7.050", "09:30:00"), quote("sz000001")},
       incomplete,
       "Sina aggregate session duplicated sh600000"},
      {"outside the universe",
       cached_universe,
       {quote("sh600000"), quote("sz000001"), quote("sz300750")},
       incomplete,
       "Sina returned symbol outside cached universe: sz300750"},
      {"quote time before the close is checked before the universe",
       cached_universe,
       {quote("sh600000"), quote("sz300750", "7.050", "14:59:59"), quote("sz000001")},
       incomplete,
       "Sina quote for sz300750 is not a completed daily session"},
      {"outside the universe before its numbers",
       cached_universe,
       {quote("sh600000"), quote("sz300750", "n/a"), quote("sz000001")},
       incomplete,
       "Sina returned symbol outside cached universe: sz300750"},
      {"a numeric fault is InvalidSnapshot", cached_universe, {quote("sh600000"), bad_volume, quote("bj430047")},
       Kind::InvalidSnapshot, "Sina volume is not numeric for sz000001"},
      {"amount parsed last", cached_universe, {quote("sh600000"), quote("sz000001"), bad_amount}, Kind::InvalidSnapshot,
       "Sina amount is not numeric for bj430047"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(normalize_aggregate_session(c.universe, c.quotes, "2024-01-15", 1705302900000ULL), c.kind,
                 c.message);
  }
}

TEST(NormalizeAggregateSession, QuoteTimeIsCompletedFromFifteenHundredInTextOrder) {
  // Length decides before the characters do. Plain text order would place "9:30:00" after
  // "15:00:00" because 9 is greater than 1, and a morning quote would pass as closed; with seven
  // characters against eight it counts as smaller. There is no check that the text is a real time,
  // so "99:99:99" passes.
  const std::vector<std::pair<std::string, bool>> times = {
      {"15:00:00", true},  {"15:00:01", true},  {"23:59:59", true}, {"14:59:59", false},
      {"09:30:00", false}, {"9:30:00", false},  {"9:59:59", false}, {"", false},
      // Longer texts are greater whatever their characters, shorter ones smaller.
      {"00:00:00x", true}, {"1", false},        {"99:99:99", true}, {"15:00:0", false},
  };
  for (const auto& [time, completed] : times) {
    SCOPED_TRACE(time);
    // The time under test sits on the middle quote between two completed ones, so each quote has
    // to be checked and not just the first or the last.
    const std::vector<SinaAggregatedQuote> quotes = {quote("sh600000"), quote("sz000001", "7.050", time),
                                                     quote("bj430047")};
    auto session = normalize_aggregate_session(cached_universe, quotes, "2024-01-15", 1);
    if (completed) {
      EXPECT_TRUE(session.has_value()) << session.error().message();
    } else {
      expect_error(session, Kind::IncompleteAggregateSession,
                   "Sina quote for sz000001 is not a completed daily session");
    }
  }
}

TEST(NormalizeAggregateSession, BuildsBarsFromTradingRowsAndDigestsEveryQuoteAsReceived) {
  // The quotes come in another order than the universe, and the bars must follow the quotes. The
  // idle quote stands between the two traded ones, so skipping it must not break the pairing of a
  // bar with its identity.
  const std::vector<SinaAggregatedQuote> quotes = {quote("bj430047", "7.060"), idle_quote("sh600000", "7.020"),
                                                   quote("sz000001")};
  auto session = normalize_aggregate_session(cached_universe, quotes, "2024-01-15", 1705302900000ULL);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->provider, "sina-finance-permissioned");
  EXPECT_EQ(session->dataset, "daily");
  EXPECT_EQ(session->session, "2024-01-15");
  EXPECT_EQ(session->retrieved_at_unix_ms, 1705302900000ULL);
  // The idle quote gives no bar but still counted above.
  ASSERT_EQ(session->bars.size(), 2u);
  // A quote carries neither name nor board; both come from the cached identity with the same
  // symbol.
  const DailyBarInput& first = session->bars[0];
  EXPECT_EQ(first.symbol, "bj430047");
  EXPECT_EQ(first.name, "诺思兰德");
  EXPECT_EQ(first.board, "bse");
  expect_bar_values(first, {7.02, 7.08, 7.01, 7.06, 7.0, 21453712, 151358249});
  EXPECT_EQ(session->bars[1].symbol, "sz000001");

  // The texts are digested as received, in the quote's own member order.
  const std::string texts[] = {
      R"({"symbol":"bj430047","session":"2024-01-15","quote_time":"15:00:00","open":"7.020",)"
      R"("previous_close":"7.000","close":"7.060","high":"7.080","low":"7.010","volume":"21453712",)"
      R"("amount":"151358249.000"})",
      R"({"symbol":"sh600000","session":"2024-01-15","quote_time":"15:00:00","open":"0.000",)"
      R"("previous_close":"7.020","close":"7.020","high":"0.000","low":"0.000","volume":"0","amount":"0.000"})",
      R"({"symbol":"sz000001","session":"2024-01-15","quote_time":"15:00:00","open":"7.020",)"
      R"("previous_close":"7.000","close":"7.050","high":"7.080","low":"7.010","volume":"21453712",)"
      R"("amount":"151358249.000"})",
  };
  EXPECT_EQ(first.row_digest, sha256_digest(texts[0]));
  EXPECT_EQ(session->bars[1].row_digest, sha256_digest(texts[2]));
  // The source text is a JSON array of the quote texts in the order received, the idle one
  // included. A change in a suspended security's quote therefore gives a new source digest
  // although no bar changes.
  EXPECT_EQ(session->source_digest, sha256_digest("[" + texts[0] + "," + texts[1] + "," + texts[2] + "]"));

  // Same quotes in another order: same rows, another source.
  const std::vector<SinaAggregatedQuote> reordered = {quotes[2], quotes[0], quotes[1]};
  auto again = normalize_aggregate_session(cached_universe, reordered, "2024-01-15", 1705302900000ULL);
  ASSERT_TRUE(again.has_value());
  // The order is now sz000001, bj430047, then the idle quote, so the two bars have changed places
  // and the indexes are crossed on purpose.
  EXPECT_EQ(again->bars[1].row_digest, first.row_digest);
  EXPECT_EQ(again->bars[0].row_digest, session->bars[1].row_digest);
  EXPECT_NE(again->source_digest, session->source_digest);

  // 10.0 and 10.00 are one number but two quote texts.
  auto ten = normalize_aggregate_quote(cached_universe[0], quote("sh600000", "10.0"));
  auto ten_again = normalize_aggregate_quote(cached_universe[0], quote("sh600000", "10.00"));
  ASSERT_TRUE(ten.has_value() && ten->has_value() && ten_again.has_value() && ten_again->has_value());
  EXPECT_EQ((*ten)->close, (*ten_again)->close);
  // The digest must come from the received text: one taken from the parsed number would be equal
  // for both quotes and hide that the source wrote something different.
  EXPECT_NE((*ten)->row_digest, (*ten_again)->row_digest);

  // An idle row without a previous close trades, as a bar of zeros.
  auto zeros = normalize_aggregate_quote(cached_universe[0], idle_quote("sh600000", "0.000"));
  ASSERT_TRUE(zeros.has_value() && zeros->has_value());
  expect_bar_values(**zeros, {0, 0, 0, 0, 0, 0, 0});
}

// ---- Daily-history documents ------------------------------------------------------------

using HistoryBar = std::array<std::string, 6>;  // day, open, high, low, close, volume

std::string history_document(const std::vector<HistoryBar>& bars,
                             const std::function<void(json::Value&)>& edit = [](json::Value&) {}) {
  json::Value document;
  document.set("contract", "kestrane.sina-daily-history.v1");
  document.set("provider_id", "sina-finance-permissioned");
  document.set("source_class", "permissioned-external");
  document.set("symbol", "sh600000");
  document.set("start_session", bars.empty() ? "" : bars.front()[0]);
  document.set("end_session", bars.empty() ? "" : bars.back()[0]);
  document.set("retrieved_at_unix_ms", "1705302900000");
  document.set("attribution", "Data source: Sina Finance public web page");
  document.set("requests_per_minute", 30);
  document.set("adjusted", false);
  // Bars are added through this reference into the document, and all of them are in place before
  // the next member is set, so the reference need not outlast a change to the object.
  json::Value& bar_array = document.set("bars", json::Array{});
  for (const HistoryBar& b : bars) {
    json::Value bar;
    const char* keys[] = {"day", "open", "high", "low", "close", "volume"};
    // The key order fixes the compact text of a bar, and with it the row digest that a later test
    // compares with a literal. Fields are addressed by this same index elsewhere, 0 for the day to
    // 5 for the volume.
    for (std::size_t i = 0; i < 6; ++i) bar.set(keys[i], b[i]);
    bar_array.push_back(std::move(bar));
  }
  document.set("investment_ready", false);
  json::Array blockers;
  for (const auto& blocker : ashare::sina_provider::readiness_blockers()) blockers.emplace_back(blocker);
  document.set("readiness_blockers", std::move(blockers));
  edit(document);
  // No line feed follows, unlike in the snapshot builder: a history digest is taken over the bare
  // document, and the raw file writer adds the line feed itself.
  return json::write_compact(document);
}

// There is a gap between 2024-01-05 and 2024-01-08, so a cutoff can fall on a day without a bar.
// Neighbouring closes all differ, which makes a previous close taken from the wrong bar visible.
const std::vector<HistoryBar> history_bars = {
    HistoryBar{"2024-01-02", "7.000", "7.100", "6.900", "7.010", "1000"},
    HistoryBar{"2024-01-03", "7.010", "7.200", "7.000", "7.150", "2000"},
    HistoryBar{"2024-01-04", "7.150", "7.300", "7.100", "7.250", "3000"},
    HistoryBar{"2024-01-05", "7.250", "7.400", "7.200", "7.300", "4000"},
    HistoryBar{"2024-01-08", "7.300", "7.500", "7.300", "7.450", "5000"},
};

// The bars are taken by value, so the shared list stays as it is and calls can be nested to place
// two faults in one document.
std::vector<HistoryBar> with(std::vector<HistoryBar> bars, std::size_t bar, std::size_t field, std::string text) {
  bars[bar][field] = std::move(text);
  return bars;
}

TEST(NormalizeDailyHistory, RefusesDocumentsAndBarsThatCannotBeStored) {
  const std::string history = history_document(history_bars);
  // Moving the last day to 2024-01-05 repeats the day before it, which shows that equal days are
  // refused as well as falling ones. With a cutoff of 2024-01-02 one bar is completed, but it only
  // lends its close, so nothing remains and the document is refused. A close of "n/a" in the third
  // bar is also the fourth bar's previous close; it is reported as "close" because its own bar is
  // read first.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {history, "20240105", "completed history cutoff must use YYYY-MM-DD"},
      {history, "2024-01-5", "completed history cutoff must use YYYY-MM-DD"},
      {"{", "2024-01-05", "Sina daily history is not valid JSON"},
      {history_document(history_bars, set_member("retrieved_at_unix_ms", std::int64_t{1705302900000})), "2024-01-05",
       "Sina daily history does not match its contract"},
      {history_document(history_bars,
                        [](json::Value& d) { d.find("bars")->as_array()[2].as_object().pop_back(); }),
       "2024-01-05", "Sina daily history does not match its contract"},
      {history_document(history_bars, set_member("adjusted", true)), "2024-01-05",
       "Sina daily history provenance contract is invalid"},
      {history_document(history_bars, set_member("investment_ready", true)), "2024-01-05",
       "Sina daily history provenance contract is invalid"},
      {history_document(history_bars, set_member("contract", "kestrane.sina-daily-history.v2")), "2024-01-05",
       "Sina daily history provenance contract is invalid"},
      {history_document(history_bars, set_member("source_class", "public")), "2024-01-05",
       "Sina daily history provenance contract is invalid"},
      {history_document({history_bars[0]}), "2024-01-05", "Sina daily history provenance contract is invalid"},
      {history_document(history_bars, set_member("retrieved_at_unix_ms", "0")), "2024-01-05",
       "Sina daily history retrieval time is invalid"},
      {history_document(history_bars, set_member("retrieved_at_unix_ms", "9223372036854775808")), "2024-01-05",
       "Sina daily history retrieval time is invalid"},
      // Bars after the cutoff are skipped but still order-checked.
      {history_document(with(history_bars, 4, 0, "2024-01-05")), "2024-01-03",
       "Sina daily history sessions are not ascending"},
      {history_document(with(history_bars, 2, 0, "2024-01-01")), "2024-01-08",
       "Sina daily history sessions are not ascending"},
      {history_document(history_bars), "2024-01-02", "Sina daily history contains no completed bars through 2024-01-02"},
      {history_document(history_bars), "2023-12-29", "Sina daily history contains no completed bars through 2023-12-29"},
      // The first bar's close is the second bar's previous close...
      {history_document(with(history_bars, 0, 4, "n/a")), "2024-01-08", "Sina previous_close is not numeric for sh600000"},
      // ...and a kept bar's own close fails under its own name first.
      {history_document(with(history_bars, 2, 4, "n/a")), "2024-01-08", "Sina close is not numeric for sh600000"},
      {history_document(with(history_bars, 1, 5, "1 000")), "2024-01-08", "Sina volume is not numeric for sh600000"},
      {history_document(with(with(history_bars, 1, 2, "x"), 1, 1, "y")), "2024-01-08",
       "Sina open is not numeric for sh600000"},
  };
  for (const auto& [text, cutoff, message] : cases) {
    SCOPED_TRACE(message + " / " + cutoff);
    expect_error(normalize_daily_history(text, cutoff), Kind::InvalidSnapshot, message);
  }
}

TEST(NormalizeDailyHistory, KeepsCompletedBarsAfterTheFirstWithThePreviousClose) {
  // The first bar's other texts are never parsed; a price given as a NaN word
  // is the store's to refuse.
  std::vector<HistoryBar> bars = with(with(history_bars, 0, 1, "open?"), 0, 5, "-");
  // Bar 2, field 2 is the high of 2024-01-04. "NaN" is a numeric text, so unlike "open?" it could
  // not fail even where it is parsed, and it must arrive in the bar as a NaN.
  bars = with(bars, 2, 2, "NaN");
  // A bar after the cutoff is order-checked only; its texts are never parsed.
  bars = with(bars, 4, 1, "after the cutoff");
  const std::string text = history_document(bars);
  auto history = normalize_daily_history(text, "2024-01-07");
  ASSERT_TRUE(history.has_value()) << history.error().message();
  EXPECT_EQ(history->provider, "sina-finance-permissioned");
  EXPECT_EQ(history->symbol, "sh600000");
  EXPECT_EQ(history->retrieved_at_unix_ms, 1705302900000);
  EXPECT_EQ(history->source_digest, sha256_digest(text));
  ASSERT_EQ(history->bars.size(), 3u);  // 2024-01-02 lends its close; 2024-01-08 is after the cutoff
  const auto& kept = history->bars;
  EXPECT_EQ(kept[0].session, "2024-01-03");
  EXPECT_EQ(kept[2].session, "2024-01-05");
  // The values run open, high, low, close, previous_close, volume; there is no amount, as the
  // history bars carry none. Each previous close is the close one line earlier: 7.15 from
  // 2024-01-03 appears again for 2024-01-04, and its 7.25 for 2024-01-05.
  const std::array<double, 6> expected[] = {
      {7.01, 7.2, 7.0, 7.15, 7.01, 2000},
      {7.15, nan, 7.1, 7.25, 7.15, 3000},
      {7.25, 7.4, 7.2, 7.3, 7.25, 4000},
  };
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const double values[] = {kept[i].open, kept[i].high, kept[i].low, kept[i].close, kept[i].previous_close,
                             kept[i].volume};
    for (std::size_t f = 0; f < 6; ++f) expect_same_double(values[f], expected[i][f], kept[i].session);
  }
  EXPECT_EQ(kept[0].row_digest,
            sha256_digest(R"({"day":"2024-01-03","open":"7.010","high":"7.200","low":"7.000","close":"7.150",)"
                          R"("volume":"2000"})"));

  // Another previous close for the first kept bar leaves every row digest as it
  // was; another layout of the same document changes only the source digest.
  auto changed_first = normalize_daily_history(history_document(with(bars, 0, 4, "6.990")), "2024-01-07");
  ASSERT_TRUE(changed_first.has_value());
  expect_same_double(changed_first->bars[0].previous_close, 6.99, "previous_close");
  // A row digest covers only the bar's own text. The derived previous close of the first kept bar
  // can therefore change, from 7.01 to 6.99 here, without its digest showing it.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(changed_first->bars[i].row_digest, kept[i].row_digest);

  const std::string pretty = json::write_indented(parse(text), 2);
  auto relaid = normalize_daily_history(pretty, "2024-01-07");
  ASSERT_TRUE(relaid.has_value());
  // The source digest is over the text as given, so indentation alone changes it, while each bar
  // is written compactly again before it is digested.
  EXPECT_NE(relaid->source_digest, history->source_digest);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(relaid->bars[i].row_digest, kept[i].row_digest);

  // All bars on or before the cutoff: N bars give N - 1.
  auto all = normalize_daily_history(history_document(history_bars), "2024-01-08");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->bars.size(), history_bars.size() - 1);
}

// ---- Ingestion into a store ---------------------------------------------------------------

TEST(IngestIntoStore, StoreRefusalsComeBackAsMarketStoreFailedWithTheStoreMessage) {
  TempStore store;
  // An infinite price parses, but no bar with it may be stored.
  std::vector<SinaAggregatedQuote> quotes = {quote("sh600000"), quote("sz000001"), quote("bj430047")};
  // Sets the high of sz000001, the second of three quotes. The quote before it is valid, so the
  // zero counts at the end of the test also show that a refusal leaves no earlier row behind.
  quotes[1].high = "inf";
  expect_error(ingest_aggregate_session(*store, cached_universe, quotes, "2024-01-15", 1705302900000ULL),
               Kind::MarketStoreFailed, "invalid daily bar for sz000001");

  const std::string snapshot = snapshot_document(
      {spot_row("sh600000"), spot_row("sz000001", "\"9.190\"", "\"Infinity\""), spot_row("bj430047")});
  // "Infinity" is an accepted numeric text, so the fault passes normalisation and the store is
  // what refuses it. The message reaches the caller without any adapter wording around it.
  expect_error(ingest_permissioned_snapshot(*store, snapshot), Kind::MarketStoreFailed,
               "invalid daily bar for sz000001");
  const std::string huge_volume = snapshot_document({spot_row(
      "sh600000", "\"9.190\"", "\"9.280\"", "\"9.150\"", "\"9.230\"", "\"9.180\"", "1e999")});
  // Here the infinity comes from a JSON number, 1e999, and not from a string. It takes the other
  // branch of the numeric reading and must end in the same refusal.
  expect_error(ingest_permissioned_snapshot(*store, huge_volume), Kind::MarketStoreFailed,
               "invalid daily bar for sh600000");

  // Normalisation faults never reach the store.
  expect_error(ingest_permissioned_universe(*store, snapshot_document({R"({"symbol":"sh900901","name":"B"})"})),
               Kind::InvalidSnapshot, "unsupported A-share symbol sh900901");
  expect_error(ingest_aggregate_session(*store, cached_universe, std::vector<SinaAggregatedQuote>{quote("sh600000")},
                                        "2024-01-15", 1),
               Kind::IncompleteAggregateSession, "Sina aggregate session returned 1 of 3 cached symbols");

  // One check after all five refusals: whether the store or the adapter said no, neither an
  // identity nor a bar revision may remain.
  auto coverage = store->history_coverage(provider);
  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(coverage->universe_count, 0);
  EXPECT_EQ(coverage->daily_bar_revisions, 0);
}

TEST(IngestIntoStore, AggregateSessionIsStoredOnceAndRerunsAreIdempotent) {
  TempStore store;
  // The third quote is idle, so the session commits two bars for a universe of three, and
  // expected_count counts bars, not quotes.
  const std::vector<SinaAggregatedQuote> quotes = {quote("sh600000"), quote("sz000001"),
                                                   idle_quote("bj430047", "12.700")};
  auto first = ingest_aggregate_session(*store, cached_universe, quotes, "2024-01-15", 1705302900000ULL);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->commit.expected_count, 2);
  EXPECT_EQ(first->inserted_revisions, 2);
  auto normalized = normalize_aggregate_session(cached_universe, quotes, "2024-01-15", 1705302900000ULL);
  EXPECT_EQ(first->commit.source_digest, normalized->source_digest);

  // Only the retrieval time differs, by one millisecond. It is no part of any digest, so both rows
  // are recognised as already stored and no revision is added.
  auto again = ingest_aggregate_session(*store, cached_universe, quotes, "2024-01-15", 1705302900001ULL);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->inserted_revisions, 0);
  EXPECT_EQ(again->idempotent_rows, 2);
}

TEST(IngestIntoStore, DailyHistoryNeedsTheSymbolInTheUniverse) {
  TempStore store;
  const std::string text = history_document(history_bars);
  // The document itself is valid; the store is still empty, so the lookup fails. This is the
  // adapter's own InvalidSnapshot, not a store error, because the adapter makes the lookup before
  // it writes.
  expect_error(ingest_daily_history(*store, text, "2024-01-08", 120), Kind::InvalidSnapshot,
               "Sina history symbol is absent from cached universe: sh600000");

  const std::vector<ashare::market_store::SecurityIdentityInput> identities = {{"sh600000", "浦发银行", "main"}};
  // The identity has to be stored under the provider that the history document names, and from
  // here on the same document is accepted.
  ASSERT_TRUE(store->ingest_security_universe(provider, "2024-01-08", 1, sha256_digest("u"), identities).has_value());

  // A NaN price passes normalisation but the store takes nothing of the history.
  auto refused = ingest_daily_history(*store, history_document(with(history_bars, 3, 3, "nan")), "2024-01-08", 120);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::MarketStoreFailed);
  // The NaN is in the low of 2024-01-05, so the two bars before it were valid. A count of zero
  // shows that the history is written whole or not at all.
  EXPECT_EQ(store->history_coverage(provider)->daily_bar_revisions, 0);

  auto stored = ingest_daily_history(*store, text, "2024-01-08", 120);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->first_session, "2024-01-03");
  EXPECT_EQ(stored->last_session, "2024-01-08");
  // Five bars in the document give four in the store, from 2024-01-03 on, since the first only
  // supplies a previous close. The cursor below keeps the requested depth of 120 and not this
  // count.
  EXPECT_EQ(stored->bar_count, 4);
  EXPECT_EQ(stored->inserted_revisions, 4);
  EXPECT_EQ(stored->cursor.requested_sessions, 120);
  EXPECT_EQ(stored->cursor.source_digest, sha256_digest(text));

  // A depth of 0 takes the number of bars instead. The changed depth does not touch the rows, and
  // all four are found unchanged.
  auto again = ingest_daily_history(*store, text, "2024-01-08", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->idempotent_rows, 4);
}

}  // namespace

namespace {

TEST(DailyHistoryFile, IsTheDocumentAndALineFeedUnderTheSymbolsName) {
  const tests::support::TempDir temp;
  const fs::path& dir = temp.path();
  ASSERT_TRUE(write_daily_history_file(dir.string(), "sh600000", R"({"bars":[]})"));
  // The second document has another content, so the read below can tell replacement from appending
  // and from keeping the older file.
  ASSERT_TRUE(write_daily_history_file(dir.string(), "sh600000", R"({"bars":[1]})"));  // replaced whole
  std::ifstream in(dir / "sh600000.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"bars\":[1]}\n");

  // Outside text never names a file, inside the directory or beside it.
  for (const char* symbol : {"../evil", "SH600000", "sh60000", ""}) {
    // "../evil" would leave the directory, and the others break the symbol form by capitals, by
    // one digit too few and by being empty. The same check that keeps paths inside the directory
    // also refuses these harmless-looking names.
    expect_error(write_daily_history_file(dir.string(), symbol, "{}"), Kind::RawFileFailed,
                 "symbol " + std::string(symbol) + " is not a Sina symbol and cannot name a raw file");
  }
  // A directory under the target name lets a valid symbol pass the name check and fail in the file
  // layer, which reaches the second source of RawFileFailed.
  fs::create_directory(dir / "sz000001.json");
  auto onto_directory = write_daily_history_file(dir.string(), "sz000001", "{}");
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().kind, Kind::RawFileFailed);
  // Only the end of the message is compared, as the temporary path before it changes from run to
  // run. The last words are the system's own text for this error.
  EXPECT_TRUE(onto_directory.error().message().ends_with("sz000001.json: Is a directory"))
      << onto_directory.error().message();

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  // The exact list shows that refused symbols left no file and that neither the successful writes
  // nor the failed one left a temporary file behind. The second name is the directory made above.
  EXPECT_EQ(names, (std::vector<std::string>{"sh600000.json", "sz000001.json"}));
}

}  // namespace
