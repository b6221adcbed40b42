/*
 * Checks the gate layer by layer: the metrics of one history, the single return, the ordering, the
 * shortlist built with it, a walk over a store on disk and finally the JSON text. The helpers
 * build histories that pass the gate's checks, and tests then change the few fields they are
 * about, so a refusal points to that change. Exact equality on doubles works because the expected
 * values come from the same operations in the same order as in the gate.
 */
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using ashare::market_store::DailyBarRecord;
using namespace ashare::price_acquisition_gate;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Holds for 0 to 99 only: 7 gives "07" and 60 gives "60".
std::string two_digits(int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); }

// Ascending "YYYY-MM-DD" sessions, 28 to a month.
std::string session_at(int i) {
  // The zero padding keeps text order equal to index order. Index 60 gives month 1 + 2 and day 1 +
  // 4, so "2024-03-05"; index 69 gives "2024-03-14". Month numbers stay within a year up to index
  // 335.
  return "2024-" + two_digits(1 + i / 28) + "-" + two_digits(1 + i % 28);
}

// `count` bars, oldest first: every close and high 10, every volume 100.
std::vector<DailyBarRecord> flat_history(int count) {
  std::vector<DailyBarRecord> bars(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    DailyBarRecord& bar = bars[static_cast<std::size_t>(i)];
    bar.provider = "sina-finance-permissioned";
    bar.symbol = "sh600000";
    bar.session = session_at(i);
    bar.open = bar.low = bar.close = bar.high = 10;
    bar.volume = 100;
  }
  return bars;
}

// The hand-worked history: closes and highs 100, volumes 500, except w[0] 80,
// w[40] 90, w[55] 95, a high of 125 at w[50] and a newest volume of 1000.
std::vector<DailyBarRecord> worked_history() {
  auto w = flat_history(61);
  for (auto& bar : w) {
    bar.close = bar.high = 100;
    bar.volume = 500;
  }
  // w[0], w[40] and w[55] hold the older closes of the 60, 20 and 5 session returns. Of these only
  // w[55] lies in the newest 20 bars, positions 41 to 60.
  w[0].close = w[0].high = 80;
  w[40].close = w[40].high = 90;
  w[55].close = w[55].high = 95;
  // Only the high is raised: the close stays 100, so the bar remains valid and the returns do not
  // see it.
  w[50].high = 125;
  w[60].volume = 1000;
  return w;
}

// Goes through make_candidate so the fixed texts and flags match real ones. The metrics other than
// the score stay 0, and a preset rank lets a test see whether it is overwritten.
PriceAcquisitionCandidate candidate(std::string symbol, double score, std::int32_t rank = 0) {
  PriceAcquisitionEvaluation evaluation{"2024-03-05", 61, {}};
  evaluation.metrics.acquisition_priority_score = score;
  PriceAcquisitionCandidate c = make_candidate(std::move(symbol), evaluation);
  c.rank = rank;
  return c;
}

std::vector<std::string> symbols_of(const PriceAcquisitionShortlist& shortlist) {
  std::vector<std::string> out;
  for (const auto& c : shortlist.candidates) out.push_back(c.symbol);
  return out;
}

TEST(PriceAcquisitionMetrics, WorkedHistoryMatchesTheHandComputation) {
  auto result = price_acquisition_metrics("sh600000", worked_history());
  ASSERT_TRUE(result) << result.error().message();
  const PriceAcquisitionMetrics& m = result->metrics;

  // Worked by hand: 100/95, 100/90, 100/80; the 20-bar high is 125; the
  // 20-bar volume mean is (19*500 + 1000)/20 = 525.
  const double r5 = (100.0 / 95.0 - 1.0) * 100.0;
  const double r20 = (100.0 / 90.0 - 1.0) * 100.0;
  const double r60 = 25.0;
  const double distance = (100.0 / 125.0 - 1.0) * 100.0;
  const double ratio = 1000.0 / 525.0;
  // Added in the gate's own order, one step per line. Grouping the terms otherwise could change
  // the last bits and break the exact comparison with the score.
  double score = r5 * 0.25;
  score = score + r20 * 0.35;
  score = score + r60 * 0.25;
  score = score + distance * 0.10;
  score = score + (ratio - 1.0) * 0.25;

  EXPECT_EQ(m.return_5d_pct, r5);
  EXPECT_NEAR(m.return_5d_pct, 5.2632, 5e-5);
  EXPECT_EQ(m.return_20d_pct, r20);
  EXPECT_NEAR(m.return_20d_pct, 11.1111, 5e-5);
  EXPECT_EQ(m.return_60d_pct, r60);
  // 0.8 has no exact binary form, so 100/125 - 1 lands just short of -0.2 and the product just
  // short of -20.
  EXPECT_EQ(m.distance_from_20d_high_pct, -19.999999999999996);
  EXPECT_EQ(m.volume_ratio_20d, ratio);
  EXPECT_NEAR(m.volume_ratio_20d, 1.9048, 5e-5);
  EXPECT_EQ(m.acquisition_priority_score, score);
  // Roughly 1.3158 + 3.8889 + 6.25 - 2 + 0.2262. The literal catches a weight changed both in the
  // gate and in the lines above, and a build that rounds differently.
  EXPECT_EQ(m.acquisition_priority_score, 9.680868838763574);
  EXPECT_EQ(result->effective_session, session_at(60));
  EXPECT_EQ(result->completed_sessions, 61);
}

// Each return is 10/10 - 1 and the ratio is 100 / (2000/20) = 1, so each term of the score is 0.
// This is the neutral point of the formula.
TEST(PriceAcquisitionMetrics, FlatHistoryScoresZero) {
  auto result = price_acquisition_metrics("sz000001", flat_history(61));
  ASSERT_TRUE(result) << result.error().message();
  const PriceAcquisitionMetrics& m = result->metrics;
  EXPECT_EQ(m.return_5d_pct, 0);
  EXPECT_EQ(m.return_20d_pct, 0);
  EXPECT_EQ(m.return_60d_pct, 0);
  EXPECT_EQ(m.distance_from_20d_high_pct, 0);
  EXPECT_EQ(m.volume_ratio_20d, 1);
  EXPECT_EQ(m.acquisition_priority_score, 0);
}

TEST(PriceAcquisitionMetrics, OnlyTheNewest61BarsCount) {
  auto bars = flat_history(70);
  bars[3].close = 0;     // among the 9 oldest: never looked at
  bars[3].high = -1;
  bars[69].close = 11;   // newest
  bars[69].high = 11;
  auto result = price_acquisition_metrics("sh600000", bars);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->effective_session, session_at(69));
  EXPECT_EQ(result->metrics.return_60d_pct, (11.0 / 10.0 - 1.0) * 100.0);

  // The oldest bar of the window is position 0, whatever came before it.
  bars[9].volume = -1;
  auto failed = price_acquisition_metrics("sh600000", bars);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PriceAcquisitionError::Kind::InvalidPriceHistory);
  EXPECT_EQ(failed.error().message(), "sh600000 has invalid price history at index 0");
}

TEST(PriceAcquisitionMetrics, RefusesUnusableHistories) {
  using Kind = PriceAcquisitionError::Kind;
  struct Case {
    const char* name;
    int bars;
    void (*change)(std::vector<DailyBarRecord>&);
    Kind kind;
    const char* message;
  };
  // Sixty bars is the longest history that is still too short. The indexes in the messages count
  // from the start of the window, which is the whole history in the 61-bar rows.
  const Case cases[] = {
      {"sixty bars", 60, [](auto&) {}, Kind::InsufficientHistory, "sz300750 requires 61 completed sessions"},
      {"no bars", 0, [](auto&) {}, Kind::InsufficientHistory, "sz300750 requires 61 completed sessions"},
      {"zero close", 61, [](auto& w) { w[12].close = 0; }, Kind::InvalidPriceHistory,
       "sz300750 has invalid price history at index 12"},
      {"negative close", 61, [](auto& w) { w[60].close = w[60].high = -3; }, Kind::InvalidPriceHistory,
       "sz300750 has invalid price history at index 60"},
      {"high below close", 61, [](auto& w) { w[30].high = 9.99; }, Kind::InvalidPriceHistory,
       "sz300750 has invalid price history at index 30"},
      {"negative volume", 61, [](auto& w) { w[0].volume = -0.5; }, Kind::InvalidPriceHistory,
       "sz300750 has invalid price history at index 0"},
      {"repeated session", 61, [](auto& w) { w[20].session = w[19].session; }, Kind::InvalidPriceHistory,
       "sz300750 sessions must be ascending"},
      {"descending session", 61, [](auto& w) { std::swap(w[7].session, w[8].session); }, Kind::InvalidPriceHistory,
       "sz300750 sessions must be ascending"},
      // Text order puts the shorter session first, although its bytes sort later.
      {"shorter session after longer", 61, [](auto& w) { w[60].session = "2025-1-1"; }, Kind::InvalidPriceHistory,
       "sz300750 sessions must be ascending"},
      // Validity is tested before order.
      {"invalid and out of order", 61,
       [](auto& w) {
         // Both faults sit on bar 5, so the message shows which check ran first.
         w[5].session = w[4].session;
         w[5].close = 0;
       },
       Kind::InvalidPriceHistory, "sz300750 has invalid price history at index 5"},
      {"silent newest 20 bars", 61,
       [](auto& w) {
         // A volume of 0 is allowed for a single bar, so the per-bar loop passes; the sum over
         // positions 41 to 60 is then 0 and the window check refuses it.
         for (int j = 41; j <= 60; ++j) w[static_cast<std::size_t>(j)].volume = 0;
       },
       Kind::InvalidPriceHistory, "sz300750 trailing 20-day window is incomplete"},
      // NaN highs keep every bar valid but leave the running high at its
      // starting 0.
      {"no numeric high in the newest 20 bars", 61,
       [](auto& w) {
         for (int j = 41; j <= 60; ++j) w[static_cast<std::size_t>(j)].high = nan_value;
       },
       Kind::InvalidPriceHistory, "sz300750 trailing 20-day window is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bars = flat_history(c.bars);
    c.change(bars);
    auto result = price_acquisition_metrics("sz300750", bars);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(PriceAcquisitionMetrics, BoundaryBarsAreValid) {
  auto bars = flat_history(61);
  // The window's volume sum is still 18 * 100 = 1800, above 0, so its check passes.
  bars[60].volume = 0;  // a newest volume of 0 is a ratio of 0
  bars[59].volume = 0;
  bars[20].high = bars[20].close;
  auto result = price_acquisition_metrics("sh600000", bars);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->metrics.volume_ratio_20d, 0);
  // The returns and the distance are 0, leaving (0 - 1) * 0.25.
  EXPECT_EQ(result->metrics.acquisition_priority_score, -0.25);
}

TEST(PriceAcquisitionMetrics, NonFiniteFieldsFlowIntoTheScore) {
  // A NaN high makes no ordered comparison true: the bar stays valid and the
  // running high skips it.
  auto nan_high = flat_history(61);
  // Position 50 lies in the newest 20 bars. The other nineteen highs are 10, equal to the newest
  // close, so the distance comes out as 0.
  nan_high[50].high = nan_value;
  auto kept = price_acquisition_metrics("sh600000", nan_high);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->metrics.distance_from_20d_high_pct, 0);

  // An infinite newest volume gives an infinite sum and a NaN ratio.
  auto inf_volume = flat_history(61);
  // Infinity is not below 0, so the bar and the sum pass their checks; infinity divided by
  // infinity is then NaN, and adding that term makes the whole score NaN.
  inf_volume[60].volume = inf_value;
  auto nan_score = price_acquisition_metrics("sh600000", inf_volume);
  ASSERT_TRUE(nan_score) << nan_score.error().message();
  EXPECT_TRUE(std::isnan(nan_score->metrics.volume_ratio_20d));
  EXPECT_TRUE(std::isnan(nan_score->metrics.acquisition_priority_score));
}

TEST(TrailingReturn, NeedsPositiveClosesButLetsNaNThrough) {
  EXPECT_EQ(trailing_return("5d return", 110, 100).value(), (110.0 / 100.0 - 1.0) * 100.0);
  for (auto [newer, older] : {std::pair{0.0, 10.0}, {10.0, 0.0}, {-1.0, 10.0}, {10.0, -2.0}}) {
    auto r = trailing_return("20d return", newer, older);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PriceAcquisitionError::Kind::InvalidPriceHistory);
    EXPECT_EQ(r.error().message(), "20d return requires positive closes");
  }
  // NaN <= 0 is false, so the call succeeds and NaN comes out of the division. Callers therefore
  // have to allow for a NaN inside a successful result.
  auto through = trailing_return("60d return", nan_value, 10);
  ASSERT_TRUE(through);
  EXPECT_TRUE(std::isnan(*through));
}

TEST(CompareCandidate, IsAStrictWeakOrderEvenWithNaNScores) {
  // Holds ties on 1.0, on 2.0 and between -0.0 and 0.0, a tie of two NaN scores, and both
  // infinities. "sh60000" is one character shorter, so its length decides the tie with "sz000001".
  const std::vector<PriceAcquisitionCandidate> set = {
      candidate("sz000001", 1.0),       candidate("sh600000", nan_value), candidate("sh600001", 2.0),
      candidate("sz000002", nan_value), candidate("bj430001", 2.0),       candidate("sh600002", -inf_value),
      candidate("sz000003", inf_value), candidate("sh60000", 1.0),        candidate("sh600003", -0.0),
      candidate("sh600004", 0.0),
  };
  // Tries all 1000 ordered triples of the ten candidates. The symbols are distinct, so no two
  // different candidates tie, and the three laws tested here are enough for a strict weak order.
  for (const auto& a : set) {
    EXPECT_FALSE(compare_candidate(a, a)) << a.symbol;
    for (const auto& b : set) {
      if (compare_candidate(a, b)) {
        EXPECT_FALSE(compare_candidate(b, a)) << a.symbol << " " << b.symbol;
      }
      for (const auto& c : set) {
        // Transitivity is the law a NaN would break if numeric and NaN scores were compared by
        // symbol.
        if (compare_candidate(a, b) && compare_candidate(b, c)) {
          EXPECT_TRUE(compare_candidate(a, c)) << a.symbol << " " << b.symbol << " " << c.symbol;
        }
      }
    }
  }
}

TEST(BuildShortlist, RanksByScoreThenSymbolWithNaNLast) {
  struct Case {
    const char* name;
    std::vector<PriceAcquisitionCandidate> given;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"higher score first", {candidate("sh600001", 1.5), candidate("sz000001", 9.7), candidate("sh600000", -3)},
       {"sz000001", "sh600001", "sh600000"}},
      {"equal scores by symbol, sh before sz",
       {candidate("sz000001", 4), candidate("sh600519", 4), candidate("bj430001", 4)},
       {"bj430001", "sh600519", "sz000001"}},
      {"negative zero ties zero", {candidate("sz000002", 0.0), candidate("sh600002", -0.0)},
       {"sh600002", "sz000002"}},
      {"shorter symbol first on a tie", {candidate("sh600000", 1), candidate("sz00001", 1)},
       {"sz00001", "sh600000"}},
      {"infinities are numbers", {candidate("sh600003", -inf_value), candidate("sz000003", inf_value),
                                  candidate("sh600004", 0)},
       {"sz000003", "sh600004", "sh600003"}},
      {"all NaN by symbol",
       {candidate("sz000009", nan_value), candidate("sh600009", nan_value), candidate("bj430009", nan_value)},
       {"bj430009", "sh600009", "sz000009"}},
      // The three of the first group would form a cycle under a symbol
      // comparison across numeric and NaN scores.
      {"NaN after every number",
       {candidate("sh600001", nan_value), candidate("sh600000", 1), candidate("sh600002", 2),
        candidate("bj430000", nan_value), candidate("sz000001", -50)},
       {"sh600002", "sh600000", "sz000001", "bj430000", "sh600001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 100 exceeds the length of each list, so nothing is cut and only the order is
    // tested. The universe count of 7 does not match the lists; the builder copies it without
    // comparing.
    auto shortlist = build_price_acquisition_shortlist(7, c.given, {}, 100);
    ASSERT_TRUE(shortlist) << shortlist.error().message();
    EXPECT_EQ(symbols_of(*shortlist), c.expected);
  }
}

TEST(BuildShortlist, ManyNaNScoresSortSafelyAndDeterministically) {
  // Enough elements for std::sort's introsort path, half of them NaN.
  std::vector<PriceAcquisitionCandidate> given;
  for (int i = 0; i < 400; ++i) {
    char symbol[16];
    // 7919 shares no factor with 400, so i * 7919 % 400 visits each number from 0 to 399 once and
    // the symbols are distinct: i = 1 gives sz000319, i = 2 gives sz000238. The text needs 9 bytes
    // with its terminator, so 16 suffice.
    std::snprintf(symbol, sizeof symbol, "sz%06d", (i * 7919) % 400);
    // Even i gives 200 NaN scores; odd i gives 200 numbers from 0 to 12, with many ties left for
    // the symbol to settle.
    given.push_back(candidate(symbol, i % 2 == 0 ? nan_value : static_cast<double>(i % 13)));
  }
  auto shortlist = build_price_acquisition_shortlist(400, given, {}, 400);
  ASSERT_TRUE(shortlist);
  ASSERT_EQ(shortlist->candidates.size(), 400u);
  for (std::size_t i = 1; i < shortlist->candidates.size(); ++i) {
    EXPECT_FALSE(compare_candidate(shortlist->candidates[i], shortlist->candidates[i - 1])) << i;
  }
  for (std::size_t i = 0; i < 200; ++i) EXPECT_FALSE(std::isnan(shortlist->candidates[i].metrics.acquisition_priority_score));
  for (std::size_t i = 200; i < 400; ++i) EXPECT_TRUE(std::isnan(shortlist->candidates[i].metrics.acquisition_priority_score));
}

TEST(BuildShortlist, SelectsTheFirstFewAndRanksThemFromOne) {
  const std::vector<PriceAcquisitionCandidate> given = {candidate("sh600000", 1, 9), candidate("sz000001", 3, 9),
                                                        candidate("sh600519", 2, 9)};
  const std::vector<std::string> unevaluable = {"sz300750: sz300750 requires 61 completed sessions",
                                                "bj430001: recent daily-bar lookup is invalid"};
  auto two = build_price_acquisition_shortlist(5, given, unevaluable, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->universe_count, 5);
  // Stays at 3 although the limit keeps 2: the evaluable count covers what was ranked, the
  // selected count what was kept.
  EXPECT_EQ(two->evaluable_count, 3);
  EXPECT_EQ(two->selected_count, 2);
  EXPECT_EQ(two->maximum_candidates, 2);
  ASSERT_EQ(symbols_of(*two), (std::vector<std::string>{"sz000001", "sh600519"}));
  EXPECT_EQ(two->candidates[0].rank, 1);
  EXPECT_EQ(two->candidates[1].rank, 2);
  EXPECT_EQ(two->unevaluable_symbols, unevaluable);
  // The caller's candidates are neither reordered nor re-ranked.
  EXPECT_EQ(given[0].symbol, "sh600000");
  EXPECT_EQ(given[0].rank, 9);

  auto all = build_price_acquisition_shortlist(3, given, {}, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->selected_count, 3);
  EXPECT_EQ(all->candidates[2].rank, 3);

  // Having no candidates is a valid result, an empty shortlist, as long as the limit is positive.
  auto none = build_price_acquisition_shortlist(0, {}, {}, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->selected_count, 0);
  EXPECT_TRUE(none->candidates.empty());
}

TEST(BuildShortlist, RefusesALimitBelowOne) {
  // The smallest int32 would become a very large size if the limit were cast before being tested.
  for (std::int32_t limit : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    // An empty list is refused as well, so the limit is judged by itself, before the candidates
    // are looked at.
    const std::vector<std::vector<PriceAcquisitionCandidate>> givens = {{}, {candidate("sh600000", 1)}};
    for (const auto& given : givens) {
      auto r = build_price_acquisition_shortlist(1, given, {}, limit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, PriceAcquisitionError::Kind::InvalidShortlistLimit);
      EXPECT_EQ(r.error().message(), "maximum candidates must be positive");
    }
  }
}

// The bars of flat_history as the store keeps them: `count` sessions of one
// symbol, closes 10 throughout.
std::vector<ashare::market_store::HistoricalDailyBarInput> stored_history(int count) {
  std::vector<ashare::market_store::HistoricalDailyBarInput> bars;
  for (int i = 0; i < count; ++i) {
    char digest[72];
    // Numbering from 1 gives each bar its own digest text. The prefix has 7 characters and the
    // number 64, so with the terminator the text fills all 72 bytes of the buffer.
    std::snprintf(digest, sizeof digest, "sha256:%064d", i + 1);
    bars.push_back({session_at(i), 10, 10, 10, 10, 10, 100, digest});
  }
  return bars;
}

TEST(EvaluateUniverse, RanksWhatItCanAndNamesTheRestInUniverseOrder) {
  namespace store_ns = ashare::market_store;
  // Declared outside the inner block, so the store object is destroyed before the directory
  // object.
  const tests::support::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string provider = "sina-finance-permissioned";
  {
    auto store = store_ns::MarketStore::open(dir + "/store.sqlite");
    ASSERT_TRUE(store) << store.error().message();
    std::vector<store_ns::SecurityIdentityInput> identities = {
        {"sh600001", "A", "main"}, {"sh600002", "B", "main"}, {"sh600003", "C", "main"}};
    ASSERT_TRUE(store->ingest_security_universe(provider, "2024-03-05", 1, "sha256:" + std::string(64, '0'),
                                                identities));
    const auto universe = store->securities(provider).value();
    for (const auto& [symbol, count] : std::vector<std::pair<std::string, int>>{{"sh600001", 61}, {"sh600002", 10},
                                                                                {"sh600003", 70}}) {
      const auto& security = *std::find_if(universe.begin(), universe.end(),
                                            [&](const auto& s) { return s.symbol == symbol; });
      ASSERT_TRUE(store->ingest_symbol_history(provider, security, session_at(count - 1), 1,
                                               "sha256:" + std::string(64, '1'), stored_history(count)));
    }

    const UniverseEvaluation evaluation = evaluate_universe(*store, provider, universe);
    ASSERT_EQ(evaluation.candidates.size(), 2u);
    EXPECT_EQ(evaluation.candidates[0].symbol, "sh600001");
    EXPECT_EQ(evaluation.candidates[1].symbol, "sh600003");
    // Index 69 is the last of the 70 stored bars: the newest ones were read, not the first 61.
    EXPECT_EQ(evaluation.candidates[1].effective_session, session_at(69));
    EXPECT_EQ(evaluation.unevaluable_symbols,
              std::vector<std::string>{"sh600002: sh600002 requires 61 completed sessions"});

    // A read that fails is one symbol's line, not the end of the walk.
    ASSERT_TRUE(store->exec("break the bars", "DROP TABLE daily_bar"));
    // `universe` was read into memory earlier, so the walk still covers three symbols after the
    // table is gone.
    const UniverseEvaluation failed = evaluate_universe(*store, provider, universe);
    EXPECT_TRUE(failed.candidates.empty());
    ASSERT_EQ(failed.unevaluable_symbols.size(), 3u);
    // The last entry is checked because it exists only if the walk went on past two failures. Its
    // text also shows that the store's message follows the symbol prefix unchanged.
    EXPECT_EQ(failed.unevaluable_symbols[2], "sh600003: read recent daily bars: SQLite 1 no such table: daily_bar");
  }
}

TEST(ShortlistDocument, KeysInOrderAndNonFiniteMetricsAsStrings) {
  PriceAcquisitionEvaluation evaluation{"2024-03-05", 61, {}};
  // Values are given in member order and need not agree with one another: the score of 0.1 is
  // stored, not computed. They cover plain numbers, both infinities and NaN.
  evaluation.metrics = {5.5, -0.25, inf_value, -inf_value, nan_value, 0.1};
  const std::vector<PriceAcquisitionCandidate> given = {make_candidate("sh600000", evaluation)};
  const std::vector<std::string> unevaluable = {"sz000001: sz000001 sessions must be ascending"};
  auto shortlist = build_price_acquisition_shortlist(2, given, unevaluable, 3);
  ASSERT_TRUE(shortlist);
  // Compares the whole text, so a renamed, reordered or missing key fails here. The rank is 1
  // because the builder assigned it; make_candidate left it at 0.
  EXPECT_EQ(tessary::json::write_compact(to_json(*shortlist)),
            R"({"contract":"kestrane.price-acquisition-shortlist.v1",)"
            R"("formula":"return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_pct*0.10+(volume_ratio_20d-1)*0.25",)"
            R"("universe_count":2,"evaluable_count":1,"selected_count":1,"maximum_candidates":3,)"
            R"("candidates":[{"symbol":"sh600000","effective_session":"2024-03-05","completed_sessions":61,"rank":1,)"
            R"("metrics":{"return_5d_pct":5.5,"return_20d_pct":-0.25,"return_60d_pct":"Infinity",)"
            R"("distance_from_20d_high_pct":"-Infinity","volume_ratio_20d":"NaN","acquisition_priority_score":0.1},)"
            R"("decision_class":"data-acquisition-priority",)"
            R"("score_interpretation":"higher-means-stronger-momentum-and-chase-risk-attention",)"
            R"("follows_policy":false,"policy_evaluation":"price-only-acquisition-shortlist",)"
            R"("recommendation_eligible":false,"investment_score":false}],)"
            R"("unevaluable_symbols":["sz000001: sz000001 sessions must be ascending"],)"
            R"("selection_authority":"operator-bounded-data-acquisition-priority-only","follows_policy":false,)"
            R"("policy_evaluation":"price-only-acquisition-shortlist; complete-policy-evidence-not-evaluated",)"
            R"("recommendation_eligible":false,"investment_score":false})");

  auto empty = build_price_acquisition_shortlist(0, {}, {}, 5);
  ASSERT_TRUE(empty);
  // Empty lists must appear as [] rather than be left out. The searched text includes the space
  // the indented writer puts after the colon and the comma before the next key.
  const std::string indented = tessary::json::write_indented(to_json(*empty));
  EXPECT_NE(indented.find("\"candidates\": [],"), std::string::npos) << indented;
  EXPECT_NE(indented.find("\"unevaluable_symbols\": [],"), std::string::npos) << indented;
}

}  // namespace
