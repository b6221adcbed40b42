// The pure parts of the regime evidence: number and session checks, bar
// normalisation, the benchmark and industry figures worked out by hand on
// short histories, breadth counts over odd rows, the bundle, and every digest
// recomputed from the text it is taken over.
#include "ashare/regime_provider/regime_provider.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace {

namespace json = tessary::json;
namespace sina = ashare::sina_provider;
using namespace ashare::regime_provider;
using Kind = RegimeEvidenceError::Kind;

// Ascending session texts; the form is checked, the calendar is not, so 28
// days a month will do.
std::string session_of(int i) {
  // Zero padding makes text order equal numeric order, which the ascending check and the cut-off
  // rely on: 27 gives 2024-01-28 and 28 gives 2024-02-01. Without it, month 10 would sort before
  // month 2 and the ten-character session form would fail.
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
  return text;
}

// Closes go through the JSON number writer because the fetched bars carry text. That lets one
// helper produce ordinary values such as 70 as well as extremes such as 1e307.
std::string decimal(double value) { return json::format_double(value); }

// One text fills open, high, low and close, so an unreadable close given here spoils all four
// prices of the bar. Tests that need a single bad price set that field afterwards.
sina::SinaDailyBar bar(std::string day, std::string close) {
  return {std::move(day), close, close, close, close, "1000"};
}

// `count` bars from session_of(first), close = base + step * i.
std::vector<sina::SinaDailyBar> history(int count, double base, double step = 1, int first = 0) {
  // `first` shifts only the sessions, never the closes: history(61, 105, 0, 4) starts at
  // session_of(4) but still closes at `base` on its first bar. This lets two histories overlap in
  // dates while their positions differ.
  std::vector<sina::SinaDailyBar> out;
  for (int i = 0; i < count; ++i) out.push_back(bar(session_of(first + i), decimal(base + step * i)));
  return out;
}

// The far-off cut-off keeps every bar the tests build, so the result has the same positions as the
// input. value() throws on a rejected history, which fails the calling test instead of passing on
// an empty benchmark.
std::vector<RegimeDailyBar> kept(const std::vector<sina::SinaDailyBar>& fetched) {
  return normalize_bars(fetched, "2099-12-31").value();
}

// ---- Numbers and sessions ------------------------------------------------------

TEST(RegimeNumbersTest, PositiveAndNonNegativeDecimals) {
  // Each text has two expected readings because the two parsers part ways only at zero: prices
  // must lie above it, while a volume may equal it. An empty optional means the text is no
  // acceptable number, which is not the same as a reading of 0.
  struct Case {
    std::string text;
    std::optional<double> positive;
    std::optional<double> nonnegative;
  };
  const Case cases[] = {
      {"3.25", 3.25, 3.25},
      {" \t12.5\r\n", 12.5, 12.5},
      {"+7", 7, 7},
      {"1e3", 1000, 1000},
      {"0", std::nullopt, 0},
      {"0.000", std::nullopt, 0},
      {"-0.5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      // Only finite decimals are numbers.
      {"inf", std::nullopt, std::nullopt},
      {"Infinity", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      // Below the smallest double: zero, so not positive.
      {"1e-400", std::nullopt, 0},
  };
  // Both parsers see the same text, and the quotes in the failure message make the blank and
  // whitespace-only cases visible.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_positive_number(c.text), c.positive) << "'" << c.text << "'";
    EXPECT_EQ(parse_nonnegative_number(c.text), c.nonnegative) << "'" << c.text << "'";
  }
}

TEST(RegimeNumbersTest, SessionsAreTenCharactersWithoutCalendarCheck) {
  for (std::string_view good : {"2024-12-23", "2024-13-45", "0000-00-00"}) EXPECT_TRUE(ashare::evidence::session_date_form(good)) << good;
  // The bad texts each break one part of the form: length, separator, a letter among the digits,
  // or a leading space, since nothing is trimmed. The full-width digits take three bytes each in
  // UTF-8, so that text looks right on screen but is no ten-byte ASCII date.
  for (std::string_view bad :
       {"2024-1-23", "2024/12/23", "2024-12-2a", "2024-12-233", " 2024-12-23", "", "２０２４-12-23"}) {
    EXPECT_FALSE(ashare::evidence::session_date_form(bad)) << bad;
  }
}

// The pause is one minute divided by the rate: 60000 / 30 gives 2000 ms, and the two ends of the
// range give 60000 and 100. These divide exactly, so the cases say nothing about rounding for a
// rate such as 7.
TEST(RegimeClientTest, RateBoundsAndPause) {
  struct Case {
    int rate;
    int pause_ms;
  };
  for (Case c : {Case{1, 60000}, Case{30, 2000}, Case{600, 100}}) {
    auto client = RegimeEvidenceClient::create(c.rate);
    ASSERT_TRUE(client.has_value()) << c.rate;
    EXPECT_EQ(client->requests_per_minute, c.rate);
    EXPECT_EQ(client->sina.delay_ms, c.pause_ms);
    EXPECT_EQ(client->sina.kline_endpoint, "https://quotes.sina.cn");
  }
  // The values just outside both ends are refused, along with a negative one. Kind and text are
  // compared together, since the client passes on the Sina wording with its "Sina" prefix.
  for (int rate : {0, 601, -1}) {
    auto client = RegimeEvidenceClient::create(rate);
    ASSERT_FALSE(client.has_value()) << rate;
    EXPECT_EQ(client.error(), (RegimeEvidenceError{Kind::InvalidRegimeConfiguration,
                                                   "Sina requests_per_minute must be between 1 and 600"}));
  }
  EXPECT_TRUE(validate_requests_per_minute(1).has_value());
  // The normalisers' own rate check has the same bounds but no "Sina" prefix, so the text tells
  // which of the two checks refused the rate.
  EXPECT_EQ(validate_requests_per_minute(601).error().message(), "requests_per_minute must be between 1 and 600");
}

// ---- Bar normalisation ---------------------------------------------------------

TEST(NormalizeBarsTest, KeepsTextsAsReceivedAndDropsLaterBarsUnchecked) {
  std::vector<sina::SinaDailyBar> fetched = {
      {"2024-12-19", " 10.5 ", "11", "10", "10.8", "0"},  // spaces kept; zero volume accepted
      {"2024-12-20", "10.8", "10", "11", "10.9", "12"},   // high below low is not checked
      {"2024-12-23", "abc", "-1", "", "0", "-5"},         // after the cut-off: never checked
  };
  // The cut-off is inclusive: the bar of 2024-12-20 stays and the one of 2024-12-23 goes. That
  // last bar breaks every price and volume rule, so success here depends on dropping it before its
  // fields are checked.
  auto bars = normalize_bars(fetched, "2024-12-20");
  ASSERT_TRUE(bars.has_value()) << bars.error().message();
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[0], (RegimeDailyBar{"2024-12-19", " 10.5 ", "11", "10", "10.8", "0"}));
  EXPECT_EQ((*bars)[1].session, "2024-12-20");
}

TEST(NormalizeBarsTest, FailuresInCheckingOrder) {
  const std::string incomplete = "daily history contains an incomplete or non-positive bar";
  const std::string order = "daily history sessions must be unique and ascending";
  // The altered bar comes second, after a good one on 2024-12-19, so the same helper can produce a
  // repeated or descending session as well as a bad value. A field name not listed here leaves the
  // bar valid, and the case then fails on ASSERT_FALSE.
  auto with = [](std::string field, std::string value) {
    sina::SinaDailyBar b = bar("2024-12-20", "10");
    if (field == "day") b.day = value;
    if (field == "open") b.open = value;
    if (field == "high") b.high = value;
    if (field == "low") b.low = value;
    if (field == "close") b.close = value;
    if (field == "volume") b.volume = value;
    return std::vector<sina::SinaDailyBar>{bar("2024-12-19", "10"), b};
  };
  struct Case {
    std::string name;
    std::vector<sina::SinaDailyBar> bars;
    std::string through;
    RegimeEvidenceError error;
  };
  // Several inputs break more than one rule, so the expected error fixes the order of checks. As
  // text, 2024-12-1x sorts before the cut-off 2024-12-20, so that bar is not dropped as later and
  // reaches the form check. An empty fetch and a fetch with only later bars have different
  // messages, although both leave nothing to keep.
  const Case cases[] = {
      {"one-digit month",
       {bar("2024-12-20", "10")},
       "2024-1-20",
       {Kind::InvalidRegimeInput, "completed-through session must use YYYY-MM-DD"}},
      {"no bars", {}, "2024-12-20", {Kind::InvalidRegimeResponse, "daily history must contain at least one bar"}},
      {"open zero", with("open", "0"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"open negative", with("open", "-1"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"open not a number", with("open", "n/a"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"high infinite", with("high", "inf"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"low NaN", with("low", "NaN"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"close beyond doubles", with("close", "1e400"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"volume negative", with("volume", "-1"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"day malformed", with("day", "2024-12-1x"), "2024-12-20", {Kind::InvalidRegimeResponse, incomplete}},
      {"repeated session", with("day", "2024-12-19"), "2024-12-20", {Kind::InvalidRegimeResponse, order}},
      {"descending", with("day", "2024-12-18"), "2024-12-20", {Kind::InvalidRegimeResponse, order}},
      {"repeated with a bad price: the price is checked first",
       {bar("2024-12-19", "10"), bar("2024-12-19", "0")},
       "2024-12-20",
       {Kind::InvalidRegimeResponse, incomplete}},
      {"every bar later",
       {bar("2024-12-23", "10")},
       "2024-12-20",
       {Kind::InvalidRegimeResponse, "daily history contains no bar on or before completed-through session"}},
  };
  for (const Case& c : cases) {
    auto bars = normalize_bars(c.bars, c.through);
    // ASSERT stops at the first history wrongly accepted, because calling error() on a result that
    // holds a value is undefined behaviour.
    ASSERT_FALSE(bars.has_value()) << c.name;
    EXPECT_EQ(bars.error(), c.error) << c.name;
  }
}

// ---- Benchmark -----------------------------------------------------------------

TEST(BenchmarkTest, SixtySessionAverageWorkedByHand) {
  // 61 kept bars closing 10, 11, ..., 70, then one later bar that is dropped.
  std::vector<sina::SinaDailyBar> fetched = history(61, 10);
  // The extra session lies one past the cut-off and has unreadable prices. The record can only
  // succeed if that bar is removed before checking, and current_close must then come from the last
  // kept bar, 70.
  fetched.push_back(bar(session_of(61), "not a price"));
  const std::string through = session_of(60);
  auto record = normalize_csi_all_share_history(through, 1734940800123, 30, fetched);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->bars.size(), 61u);
  // With 61 bars kept, the window starts at position 61 - 60 = 1, so the close of 10 stays in
  // `bars` but takes no part in the average.
  ASSERT_EQ(record->average_60d_inputs.size(), 60u);
  EXPECT_EQ(record->average_60d_inputs.front(), (RegimeAverageInput{session_of(1), "11"}));
  EXPECT_EQ(record->average_60d_inputs.back(), (RegimeAverageInput{through, "70"}));
  // (11 + 70) / 2: the mean of 11..70.
  EXPECT_EQ(record->average_60d, 40.5);
  // The provenance names the last kept session, which here equals the one asked for. That match,
  // together with a full 60-bar window, is what leaves the missing list empty.
  EXPECT_EQ(record->current_close, 70);
  EXPECT_TRUE(record->completeness.missing_components.empty());
  EXPECT_TRUE(record->completeness.component_complete);
  EXPECT_EQ(record->provenance.source_effective_session, through);
  EXPECT_EQ(record->provenance.retrieved_at_unix_ms, 1734940800123u);
}

TEST(BenchmarkTest, ShortAndStaleHistoriesAreIncompleteRecords) {
  // 59 bars: no average, all 59 listed.
  auto short_history = normalize_csi_all_share_history(session_of(58), 1, 30, history(59, 10));
  ASSERT_TRUE(short_history.has_value());
  // The inputs list what was available even when no average is given, so a reader can see how far
  // short the window fell: 59 of 60.
  EXPECT_EQ(short_history->average_60d_inputs.size(), 59u);
  EXPECT_FALSE(short_history->average_60d.has_value());
  EXPECT_EQ(short_history->completeness.missing_components, std::vector<std::string>{"csi-all-share-60-session-average"});
  EXPECT_FALSE(short_history->completeness.component_complete);
  // An absent figure is left out of the document altogether, not written as null or zero, so
  // readers must test for the key.
  EXPECT_EQ(json::to_json(*short_history).find("average_60d"), nullptr);

  // 65 bars ending one session short: the average over its last 60 is still
  // taken, and the history token says it stops short.
  auto stale = normalize_csi_all_share_history(session_of(65), 1, 30, history(65, 100, 2));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->provenance.source_effective_session, session_of(64));
  // The last 60 of 65 bars start at position 5, closing 100 + 2 * 5 = 110, and end at position 64,
  // closing 228. Evenly spaced values average to the midpoint, 169. The stale end does not
  // suppress the figure; it only adds its token.
  EXPECT_EQ(stale->average_60d, (110.0 + 228.0) / 2);
  EXPECT_EQ(stale->completeness.missing_components, std::vector<std::string>{"csi-all-share-history-through-completed-session"});

  // The two-bar history and its session are acceptable, so the zero rate alone causes this error.
  // It is an error and not an incomplete record: bad settings yield no record at all.
  EXPECT_EQ(normalize_csi_all_share_history(session_of(1), 1, 0, history(2, 10)).error(),
            (RegimeEvidenceError{Kind::InvalidRegimeConfiguration, "requests_per_minute must be between 1 and 600"}));
}

TEST(BenchmarkTest, DocumentAsWrittenWithItsDigest) {
  // The first close carries a leading space on purpose. It must survive in the bars, the average
  // inputs and the digest, while current_close is written as a parsed number.
  std::vector<sina::SinaDailyBar> fetched = {{"2024-12-19", "5000.1", "5050", "4990", " 5020.5", "123456"},
                                             {"2024-12-20", "5020", "5100", "5010", "5080.25", "234567"}};
  auto record = normalize_csi_all_share_history("2024-12-20", 1734681600000, 30, fetched);
  ASSERT_TRUE(record.has_value());
  const std::string bars =
      R"([{"session":"2024-12-19","open":"5000.1","high":"5050","low":"4990","close":" 5020.5","volume":"123456"},)"
      R"({"session":"2024-12-20","open":"5020","high":"5100","low":"5010","close":"5080.25","volume":"234567"}])";
  // The digest covers only the symbol and the bars, so the retrieval time and the rate can change
  // without changing it. Reusing the same `bars` text for digest and document ties the two: a
  // different key order or number format in either breaks the comparison.
  const std::string digest = "sha256:" + ashare::digest::sha256_hex(R"({"symbol":"sh000985","bars":)" + bars + "}");
  const std::string expected =
      R"({"contract":"kestrane.csi-all-share-regime-evidence.v1",)"
      R"("schema_id":"kestrane.schema.csi-all-share-regime-evidence.v1","symbol":"sh000985",)"
      R"("official_index_code":"000985","official_index_name":"CSI All Share",)"
      R"("completed_through_session":"2024-12-20","requests_per_minute":30,"average_window_sessions":60,)"
      R"("bars":)" +
      bars +
      R"(,"average_60d_inputs":[{"session":"2024-12-19","close":" 5020.5"},)"
      R"({"session":"2024-12-20","close":"5080.25"}],)"
      R"("current_close":5080.25,"provenance":{"provider_id":"sina-finance-permissioned",)"
      R"("source_class":"permissioned-external",)"
      R"("source_uri":"https://quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData)"
      R"(?symbol=sh000985&scale=240&ma=no",)"
      R"("definition_uri":"https://oss-ch.csindex.com.cn/static/html/csindex/public/uploads/indices/detail/files/)"
      R"(zh_CN/000985factsheet.pdf",)"
      R"("attribution":"Market history: Sina Finance; index definition: CSI","permission_status":"operator-attested",)"
      R"("source_effective_session":"2024-12-20","retrieved_at_unix_ms":"1734681600000",)"
      R"("digest_scope":"normalized-index-history","source_digest":")" +
      digest + R"("},"component_complete":false,"missing_components":["csi-all-share-60-session-average"]})";
  // Comparing the whole text fixes the key order and the value types too: the retrieval time is a
  // quoted string while the rate is a number. Two bars are too few for the average, so average_60d
  // is absent although both inputs are listed.
  EXPECT_EQ(json::write_compact(json::to_json(*record)), expected);
}

// ---- Industries ------------------------------------------------------------------

TEST(IndustryTest, CatalogOfElevenIndices) {
  const auto catalog = csi_industry_index_catalog();
  ASSERT_EQ(catalog.size(), industry_catalog_size);
  std::vector<std::string> codes;
  for (const auto& row : catalog) {
    codes.push_back(row.official_index_code);
    // The Sina symbol takes the same "sh" prefix for all eleven codes, including the two that
    // begin with 932. It is what the K-line request and the history digest use, while the bare
    // code serves as the official identifier.
    EXPECT_EQ(row.sina_symbol, "sh" + row.official_index_code);
    EXPECT_EQ(row.definition_uri,
              "https://oss-ch.csindex.com.cn/static/html/csindex/public/uploads/indices/detail/files/zh_CN/"
              "20240510102751-000986_cn.pdf");
  }
  // The order matters as much as the membership, because requests, records and bundle digest lines
  // follow it. It is not sorted by code: 932075 stands between 000991 and 000993, so sorting the
  // catalog would change the digests.
  EXPECT_EQ(codes, (std::vector<std::string>{"000986", "000987", "000988", "000989", "000990", "000991", "932075",
                                             "000993", "000994", "000995", "932076"}));
  EXPECT_EQ(catalog[6].industry_id, "financials");
  EXPECT_EQ(catalog[10].official_name, "CSI All Share Real Estate");
}

// An index of 61 bars on sessions 4..64, closing 100 at its first bar, 110
// twenty bars before its last and 121 at its last; a benchmark of 65 bars on
// sessions 0..64 (so positions differ) closing 50, 50 and 60 on those sessions.
struct Windows {
  // The two sides have different types because the industry normaliser checks the fetched index
  // bars itself but expects benchmark bars that have already been through normalize_bars.
  std::vector<sina::SinaDailyBar> index;
  std::vector<RegimeDailyBar> benchmark;
};
Windows worked_windows() {
  Windows w;
  // The filler close of 105 differs from the three chosen closes, so a window that is off by one
  // bar gives a visibly wrong return. The last bar is at position 60, so the window starts are 60
  // - 20 = 40 and 60 - 60 = 0, which are sessions 44 and 4.
  w.index = history(61, 105, 0, 4);
  w.index[0].close = "100";
  w.index[40].close = "110";
  w.index[60].close = "121";
  // The benchmark's positions equal its session numbers, since it starts at session 0. Reading it
  // at the index's positions 0, 40 and 60 would find the filler close of 40 each time and give a
  // return of 0 instead of 0.2.
  std::vector<sina::SinaDailyBar> benchmark = history(65, 40, 0);
  benchmark[4].close = "50";
  benchmark[44].close = "50";
  benchmark[64].close = "60";
  w.benchmark = kept(benchmark);
  return w;
}

TEST(IndustryTest, RelativeReturnsOverTheIndexsOwnSessionsWorkedByHand) {
  const Windows w = worked_windows();
  const auto energy = csi_industry_index_catalog()[0];
  auto record = normalize_industry_history(energy, session_of(64), 42, 30, w.index, w.benchmark);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The expected values repeat the arithmetic instead of using rounded decimals, because EXPECT_EQ
  // compares doubles exactly. Rewriting the formula in an equivalent form, such as (last - first)
  // / first, could change the last bit and fail here.
  EXPECT_EQ(record->return_20d, 121.0 / 110.0 - 1);
  EXPECT_EQ(record->return_60d, 121.0 / 100.0 - 1);
  EXPECT_EQ(record->benchmark_return_20d, 60.0 / 50.0 - 1);
  EXPECT_EQ(record->benchmark_return_60d, 60.0 / 50.0 - 1);
  // The relative figure is a plain difference of the two returns, not a ratio: about 0.10 - 0.20 =
  // -0.10 over 20 sessions, and 0.21 - 0.20 = 0.01 over 60.
  EXPECT_EQ(record->relative_return_20d, (121.0 / 110.0 - 1) - (60.0 / 50.0 - 1));
  EXPECT_EQ(record->relative_return_60d, (121.0 / 100.0 - 1) - (60.0 / 50.0 - 1));
  EXPECT_EQ(record->current_close, 121);
  // Every return is present, yet the record is still incomplete: constituent breadth is not among
  // the inputs of this function, so both of its tokens are listed.
  EXPECT_EQ(record->completeness.missing_components,
            (std::vector<std::string>{"industry-constituent-breadth-20d", "industry-constituent-breadth-60d"}));
  EXPECT_FALSE(record->completeness.component_complete);
  EXPECT_EQ(record->definition, energy);
  EXPECT_EQ(record->provenance.source_uri,
            "https://quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sh000986"
            "&scale=240&ma=no");
  EXPECT_EQ(record->provenance.definition_uri, energy.definition_uri);
  EXPECT_EQ(record->provenance.source_digest, history_digest("sh000986", record->bars));
  EXPECT_EQ(record->provenance.retrieved_at_unix_ms, 42u);
}

TEST(IndustryTest, MissingWindowsAndSessionsLeaveFiguresOut) {
  const auto row = csi_industry_index_catalog()[3];
  const Windows w = worked_windows();

  // 21 kept bars: the 20-session window only.
  std::vector<sina::SinaDailyBar> short_index(w.index.end() - 21, w.index.end());
  // A window of 20 needs 21 bars, one more than its length, so this is the shortest history that
  // has a 20-session return. It starts at the close of 110.
  auto short_record = normalize_industry_history(row, session_of(64), 1, 30, short_index, w.benchmark);
  ASSERT_TRUE(short_record.has_value());
  EXPECT_TRUE(short_record->relative_return_20d.has_value());
  // The benchmark's 60-session return is absent too, although the benchmark has enough bars. Its
  // window is bounded by the index's own sessions, and the index has no start for it.
  EXPECT_FALSE(short_record->return_60d || short_record->benchmark_return_60d || short_record->relative_return_60d);
  EXPECT_EQ(short_record->completeness.missing_components,
            (std::vector<std::string>{"industry-relative-return-60d", "industry-constituent-breadth-20d",
                                      "industry-constituent-breadth-60d"}));
  json::Value written = json::to_json(*short_record);
  EXPECT_EQ(written.find("return_60d"), nullptr);
  EXPECT_NE(written.find("return_20d"), nullptr);

  // The benchmark lacks the 20-session start: that window's benchmark and
  // relative figures go, the index's own return stays.
  std::vector<RegimeDailyBar> gap = w.benchmark;
  // Position 44 is session 44, the start of the index's 20-session window. Counting back 20 bars
  // from the benchmark's end would now land on session 43 and give a figure over different dates;
  // looking up the session gives none.
  gap.erase(gap.begin() + 44);
  // Asking for session 65 when the bars end at 64 adds the history token as well, so one record
  // shows the token order: history first, then the relative returns, then constituent breadth.
  auto gapped = normalize_industry_history(row, session_of(65), 1, 30, w.index, gap);
  ASSERT_TRUE(gapped.has_value());
  EXPECT_TRUE(gapped->return_20d.has_value());
  EXPECT_FALSE(gapped->benchmark_return_20d || gapped->relative_return_20d);
  // The 60-session window needs only its two end sessions, 4 and 64, in the benchmark. A gap
  // between them does not affect it.
  EXPECT_TRUE(gapped->relative_return_60d.has_value());
  EXPECT_EQ(gapped->completeness.missing_components,
            (std::vector<std::string>{"industry-history-through-completed-session", "industry-relative-return-20d",
                                      "industry-constituent-breadth-20d", "industry-constituent-breadth-60d"}));

  EXPECT_EQ(normalize_industry_history(row, "2024-12", 1, 30, w.index, w.benchmark).error().message(),
            "completed-through session must use YYYY-MM-DD");
}

TEST(RegimeOverflowTest, FiguresBeyondTheDoubleRangeAreAbsentAndMissing) {
  // Sixty closes of 1e307 are each finite, their sum is not.
  auto benchmark = normalize_csi_all_share_history(session_of(59), 1, 30, history(60, 1e307, 0));
  ASSERT_TRUE(benchmark.has_value());
  // The window is full at 60 bars, so the figure is absent only because the sum, 6e308, exceeds
  // the double limit of about 1.8e308. It gets the same token as a history that is too short.
  EXPECT_FALSE(benchmark->average_60d.has_value());
  EXPECT_EQ(benchmark->completeness.missing_components, std::vector<std::string>{"csi-all-share-60-session-average"});
  EXPECT_FALSE(benchmark->completeness.component_complete);

  // An index rising from 1e-300 to 1e300 has a return no double holds; the
  // benchmark's stays, and the relative figure goes with the index's.
  const auto row = csi_industry_index_catalog()[0];
  // Both extreme closes are finite and positive and pass the bar checks; only their quotient,
  // about 1e600, overflows. The 21 bars give exactly one 20-session window and no 60-session one,
  // which is why both relative-return tokens are expected.
  std::vector<sina::SinaDailyBar> index = history(21, 1, 0);
  index.front() = bar(session_of(0), "1e-300");
  index.back() = bar(session_of(20), "1e300");
  auto record = normalize_industry_history(row, session_of(20), 1, 30, index, kept(history(21, 10)));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_FALSE(record->return_20d || record->relative_return_20d);
  EXPECT_EQ(record->benchmark_return_20d, 30.0 / 10.0 - 1);
  EXPECT_EQ(record->completeness.missing_components,
            (std::vector<std::string>{"industry-relative-return-20d", "industry-relative-return-60d",
                                      "industry-constituent-breadth-20d", "industry-constituent-breadth-60d"}));
  // JSON has no way to write infinity as a number, so a non-finite figure must be dropped before
  // writing or the document could not be read back.
  EXPECT_EQ(json::write_compact(json::to_json(*record)).find("Infinity"), std::string::npos);
}

TEST(IndustryTest, CloseOnSessionTakesTheFirstMatch) {
  // These bars are built directly because normalize_bars would refuse the repeated session, the
  // blank prices and the close "x". The lookup reads only the session and the close, so the empty
  // fields do no harm.
  std::vector<RegimeDailyBar> bars = {
      {"2024-12-19", "", "", "", "10", ""}, {"2024-12-20", "", "", "", "x", ""}, {"2024-12-20", "", "", "", "12", ""}};
  EXPECT_EQ(close_on_session(bars, "2024-12-19"), 10);
  EXPECT_EQ(close_on_session(bars, "2024-12-20"), std::nullopt);  // not looking further
  EXPECT_EQ(close_on_session(bars, "2024-12-23"), std::nullopt);
}

// ---- Breadth -------------------------------------------------------------------

json::Value quote(std::string symbol, json::Value trade, json::Value settlement) {
  // Code, name and ticktime are the same on every row, so the counts in these tests turn on
  // symbol, trade and settlement alone. The last two are JSON values, not strings, so that a case
  // can pass a number or null.
  json::Value row{json::Object{}};
  row.set("symbol", std::move(symbol));
  row.set("code", "600000");
  row.set("name", "x");
  row.set("trade", std::move(trade));
  row.set("settlement", std::move(settlement));
  row.set("ticktime", "15:00:00");
  return row;
}

// Removing the member covers an absent key, which a lookup may treat differently from the null
// settlement used elsewhere. The object is a reference into `row`, so the erase changes the row
// that is returned.
json::Value without_settlement(std::string symbol) {
  json::Value row = quote(std::move(symbol), "10", "1");
  json::Object& members = row.as_object();
  members.erase_if([](const json::Member& m) { return m.name == "settlement"; });
  return row;
}

TEST(BreadthTest, CountsOverOddRows) {
  json::Array rows = {
      quote("sh600000", "10.50", "10.00"),       // advancing
      quote("sz000001", "9.90", " 10.00 "),      // declining
      quote("sz300750", "12.00", "12"),          // unchanged
      quote("bj830799", "0.000", "21.50"),       // suspended: identity, not priced
      quote("sh600519", "inf", "1500"),          // not a finite decimal: unpriced
      quote("SH600036", "10", "9"),              // upper-case prefix: no identity
      quote("sh60003", "10", "9"),               // short symbol
      quote("sh601398", json::Value(5.5), "5"),  // trade as a JSON number
      without_settlement("sh601988"),
      quote("sh601288", "4", json::Value()),  // settlement null
      json::Value("not an object"),
  };
  auto record = normalize_full_market_breadth("2024-12-20", 7, 30, true, rows);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->rows_observed, 11);
  // Identity needs a well-formed symbol and both prices as strings, which leaves the first five
  // rows. A price need not be usable for that: the suspended row and the "inf" row count here but
  // not among the priced.
  EXPECT_EQ(record->valid_identity_rows, 5);
  EXPECT_EQ(record->priced_rows, 3);
  EXPECT_EQ(record->advancing, 1);
  EXPECT_EQ(record->declining, 1);
  EXPECT_EQ(record->unchanged, 1);
  // This is the total less the priced rows, 11 - 3 = 8, so it takes in rows without identity as
  // well as those with an unusable price. Priced rows in turn split into advancing, declining and
  // unchanged.
  EXPECT_EQ(record->missing_or_unpriced, 8);
  // The two shares differ in their divisor: the directional one leaves out unchanged rows, 1 / (1
  // + 1), while the other divides by all three priced rows.
  EXPECT_EQ(record->advancing_share_of_directional, 0.5);
  EXPECT_EQ(record->advancing_share_of_priced, 1.0 / 3.0);
  // Unusable rows are counted but do not make the record incomplete; only coverage and the
  // directional share show up in the missing list in these tests.
  EXPECT_TRUE(record->completeness.missing_components.empty());
  EXPECT_TRUE(record->completeness.component_complete);

  // The digest is over the session, the flag and the rows as the writer
  // reproduces them.
  std::string text = R"({"session":"2024-12-20","coverage_complete":true,"rows":)";
  // The rows are digested whole, including the ones that were not counted, so a change in a
  // rejected row changes the digest too.
  text += json::write_compact(json::Value(rows));
  text += "}";
  EXPECT_EQ(record->provenance.source_digest, "sha256:" + ashare::digest::sha256_hex(text));
  EXPECT_EQ(record->provenance.source_effective_session, "2024-12-20");
  EXPECT_EQ(
      record->provenance.source_uri,
      "https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?node=hs_a");
  EXPECT_EQ(record->provenance.definition_uri, record->provenance.source_uri);
  EXPECT_EQ(record->provenance.digest_scope, "normalized-sina-hs-a-rows");

  // The rows carry no date of their own, only a time of day, so the session is part of the
  // digested text. Otherwise equal rows on two days would share a digest.
  auto other_session = normalize_full_market_breadth("2024-12-23", 7, 30, true, rows);
  EXPECT_NE(other_session->provenance.source_digest, record->provenance.source_digest);
}

TEST(BreadthTest, DirectionalShareAndCoverageTokens) {
  // Prices are compared as numbers, not as text, so 9 and 9.000 count as unchanged.
  json::Array flat = {quote("sh600000", "10", "10"), quote("sz000001", "9", "9.000")};
  auto all_flat = normalize_full_market_breadth("2024-12-20", 1, 30, true, flat);
  ASSERT_TRUE(all_flat.has_value());
  EXPECT_EQ(all_flat->unchanged, 2);
  // A share of zero and an absent share mean different things: 0 of 2 priced rows advanced,
  // whereas the directional share would be 0 / 0 and has no value.
  EXPECT_EQ(all_flat->advancing_share_of_priced, 0);
  EXPECT_FALSE(all_flat->advancing_share_of_directional.has_value());
  EXPECT_EQ(json::to_json(*all_flat).find("advancing_share_of_directional"), nullptr);
  EXPECT_EQ(all_flat->completeness.missing_components, std::vector<std::string>{"directional-market-breadth"});
  EXPECT_FALSE(all_flat->completeness.component_complete);

  json::Array one_up = {quote("sh600000", "11", "10"), quote("sz000001", "9", "9")};
  auto up = normalize_full_market_breadth("2024-12-20", 1, 30, true, one_up);
  EXPECT_EQ(up->advancing_share_of_directional, 1);
  EXPECT_TRUE(up->completeness.component_complete);

  // A walk cut at its page limit may have missed rows.
  auto cut = normalize_full_market_breadth("2024-12-20", 1, 30, false, one_up);
  EXPECT_FALSE(cut->coverage_complete);
  EXPECT_EQ(cut->completeness.missing_components, std::vector<std::string>{"full-sina-hs-a-pagination"});
  EXPECT_FALSE(cut->completeness.component_complete);
  // The session and rows are the same as in `up`; only the coverage flag differs. Because the flag
  // is digested, a partial walk cannot pass for a complete one with the same rows.
  EXPECT_NE(cut->provenance.source_digest, up->provenance.source_digest);

  json::Array none_priced = {quote("bj830799", "0", "21")};
  // With a trade of 0 nothing is priced, so this divisor is zero as well and the key is omitted.
  // The call still yields a record, since one row was observed.
  auto unpriced = normalize_full_market_breadth("2024-12-20", 1, 30, true, none_priced);
  EXPECT_EQ(json::to_json(*unpriced).find("advancing_share_of_priced"), nullptr);
}

TEST(BreadthTest, FailuresInCheckingOrder) {
  json::Array rows = {quote("sh600000", "11", "10")};
  // Each call removes the fault that the one before reported: the first has a bad rate, a bad
  // session and no rows, the second a bad session and no rows, the third only no rows. The errors
  // therefore show the order rate, session, rows.
  EXPECT_EQ(normalize_full_market_breadth("bad", 1, 0, true, {}).error(),
            (RegimeEvidenceError{Kind::InvalidRegimeConfiguration, "requests_per_minute must be between 1 and 600"}));
  EXPECT_EQ(normalize_full_market_breadth("2024/12/20", 1, 30, true, {}).error(),
            (RegimeEvidenceError{Kind::InvalidRegimeInput, "breadth session must use YYYY-MM-DD"}));
  EXPECT_EQ(normalize_full_market_breadth("2024-12-20", 1, 30, true, {}).error(),
            (RegimeEvidenceError{Kind::InvalidRegimeResponse, "breadth snapshot must contain quote rows"}));
}

// ---- Bundle --------------------------------------------------------------------

CsiAllShareRegimeEvidence benchmark_record(bool complete) {
  // Both variants hold the same 60 bars, ending at session 59, and both have an average. Asking
  // for session 60 makes the history one session short, and that alone makes the record
  // incomplete.
  return normalize_csi_all_share_history(session_of(complete ? 59 : 60), 1, 30, history(60, 10)).value();
}

FullMarketBreadthEvidence breadth_record(bool complete) {
  // A flat quote leaves no advancing or declining row, so the directional share is absent and the
  // record is incomplete even with full coverage.
  json::Array rows = {quote("sh600000", complete ? "11" : "10", "10")};
  return normalize_full_market_breadth("2024-12-20", 1, 30, true, rows).value();
}

std::vector<IndustryRelativeEvidence> industry_records(std::size_t count) {
  const Windows w = worked_windows();
  std::vector<IndustryRelativeEvidence> out;
  const auto catalog = csi_industry_index_catalog();
  for (std::size_t i = 0; i < count; ++i) {
    // All records share the same bars and figures, but their digests still differ because the
    // index symbol is part of the digested text. `count` must not exceed the catalog size, as the
    // index is unchecked.
    out.push_back(normalize_industry_history(catalog[i], session_of(64), 1, 30, w.index, w.benchmark).value());
  }
  return out;
}

TEST(BundleTest, EverySourceObtained) {
  const auto benchmark = benchmark_record(true);
  const auto breadth = breadth_record(true);
  const auto industries = industry_records(11);
  auto bundle = regime_industry_bundle(99, 30, benchmark, breadth, industries, {});
  // Even with every source obtained three tokens remain, because the industry records lack
  // constituent breadth and no membership data is supplied. Only the regime gate, which rests on
  // the benchmark and breadth, can be complete here.
  EXPECT_EQ(bundle.missing_components,
            (std::vector<std::string>{"complete-industry-policy-inputs", "security-to-csi-industry-membership",
                                      "industry-constituent-breadth"}));
  EXPECT_TRUE(bundle.regime_gate_inputs_complete);
  EXPECT_FALSE(bundle.industry_relative_inputs_complete);
  EXPECT_FALSE(bundle.recommendation_eligible);
  // The bundle digest is taken over the other digests, one per line in a fixed order with no
  // newline at the end. Neither the bundle's retrieval time nor its rate is in it, so the same
  // evidence gathered again gives the same digest.
  std::string lines = benchmark.provenance.source_digest + "\n" + breadth.provenance.source_digest;
  for (const auto& record : industries) lines += "\n" + record.provenance.source_digest;
  EXPECT_EQ(bundle.bundle_digest, "sha256:" + ashare::digest::sha256_hex(lines));

  // An incomplete benchmark or breadth closes the regime gate.
  EXPECT_FALSE(
      regime_industry_bundle(99, 30, benchmark_record(false), breadth, industries, {}).regime_gate_inputs_complete);
  EXPECT_FALSE(
      regime_industry_bundle(99, 30, benchmark, breadth_record(false), industries, {}).regime_gate_inputs_complete);

  json::Value written = json::to_json(bundle);
  std::vector<std::string> keys;
  for (const json::Member& m : written.as_object()) keys.emplace_back(m.name);
  // Key order is part of the written form, so it is compared as a list. The missing components
  // come after the digest, which does not cover them directly.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "schema_id", "retrieved_at_unix_ms", "requests_per_minute",
                                            "benchmark", "breadth", "industries", "regime_gate_inputs_complete",
                                            "industry_relative_inputs_complete", "recommendation_eligible",
                                            "bundle_digest", "missing_components"}));
  EXPECT_EQ(written.find("retrieved_at_unix_ms")->as_string(), "99");
  EXPECT_EQ(written.find("contract")->as_string(), "kestrane.regime-industry-evidence-bundle.v1");
}

TEST(BundleTest, FailedSourcesAreNamedAndDigested) {
  // The benchmark failed before any request, breadth came through, and no
  // industry was fetched.
  const std::vector<std::string> failures = {
      "csi-all-share-benchmark: benchmark retrieval failed: Sina daily history sessions must be between 2 and 1023",
      "csi-industry-index-family: benchmark unavailable"};
  const auto breadth = breadth_record(true);
  auto bundle = regime_industry_bundle(5, 600, std::nullopt, breadth, {}, failures);
  // The failure texts come first, word for word, followed by the tokens for what is absent. The
  // policy-inputs token is not listed when there are no industry records, though it appears with
  // nine or eleven.
  EXPECT_EQ(bundle.missing_components,
            (std::vector<std::string>{failures[0], failures[1], "csi-all-share-benchmark",
                                      "complete-csi-industry-index-family", "security-to-csi-industry-membership",
                                      "industry-constituent-breadth"}));
  EXPECT_FALSE(bundle.regime_gate_inputs_complete);
  // An absent benchmark keeps its line through a placeholder, so the breadth digest stays second.
  // The failures follow, each prefixed with "missing:", so two runs that failed for different
  // reasons have different digests.
  EXPECT_EQ(bundle.bundle_digest,
            "sha256:" + ashare::digest::sha256_hex("missing:benchmark\n" + breadth.provenance.source_digest +
                                                   "\nmissing:" + failures[0] + "\nmissing:" + failures[1]));
  json::Value written = json::to_json(bundle);
  EXPECT_EQ(written.find("benchmark"), nullptr);
  EXPECT_NE(written.find("breadth"), nullptr);
  // An empty industry list is written as an empty array, unlike an absent benchmark, whose key is
  // left out.
  EXPECT_TRUE(written.find("industries")->as_array().empty());

  // Two indices failed, no breadth asked for.
  const std::vector<std::string> two = {"industry-000987: Sina daily endpoint returned HTTP 500",
                                        "industry-932076: Sina returned no daily history"};
  // Nine records fall short of the eleven that make a family, so its token appears beside the two
  // named failures. The benchmark is complete and gets no token.
  auto partial = regime_industry_bundle(5, 30, benchmark_record(true), std::nullopt, industry_records(9), two);
  EXPECT_EQ(partial.missing_components,
            (std::vector<std::string>{two[0], two[1], "full-market-breadth", "complete-csi-industry-index-family",
                                      "complete-industry-policy-inputs", "security-to-csi-industry-membership",
                                      "industry-constituent-breadth"}));

  auto nothing = regime_industry_bundle(5, 30, std::nullopt, std::nullopt, {}, {});
  // With no failure texts, the digest covers just the two placeholders. Industries have none, so
  // an empty family shows in the missing list but leaves no line here.
  EXPECT_EQ(nothing.bundle_digest, "sha256:" + ashare::digest::sha256_hex("missing:benchmark\nmissing:breadth"));
}

}  // namespace
