/*
 * Pins down the cohort_learning rules on small literal inputs: rounding to basis points, checking
 * bars, choosing a reference series, laying bars on a timeline, splitting that timeline and
 * ordering results. Most expectations are worked out by hand. The adjustment test instead
 * recomputes the answer from plain text comparisons and checks every entry and exit pair against
 * it. The tests share no state, only the bar helper, so they can run in any order.
 */
#include "ashare/cohort_learning/cohort_learning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace cl = ashare::cohort_learning;
using cl::CohortBar;

// The defaults satisfy low <= open and close <= high (9, 10, 10.5, 11), so a test need only spell
// out the values it wants to break.
CohortBar bar(std::string session, double open = 10, double high = 11, double low = 9, double close = 10.5,
              double volume = 100) {
  return {std::move(session), open, high, low, close, volume};
}

TEST(RoundBps, HalfAwayFromZeroNanAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions whose basis-point value is exactly the half.
  double plus_half = 2.5 / 10000.0;
  while (plus_half * 10000.0 < 2.5) plus_half = std::nextafter(plus_half, 1.0);
  while (plus_half * 10000.0 > 2.5) plus_half = std::nextafter(plus_half, 0.0);
  // The division can land beside the tie, so the loops above step one double at a time. Without an
  // exact 2.5 here, the first two cases would no longer test how a half is rounded.
  ASSERT_EQ(plus_half * 10000.0, 2.5);
  const struct {
    double fraction;
    // The lowest value is written -2147483647 - 1 because 2147483648 does not fit an int literal.
    // For ordinary values, 0.01234 is 123.4 basis points and gives 123.
    std::int32_t bps;
  } cases[] = {
      {plus_half, 3},
      {-plus_half, -3},
      {0.0, 0},
      {-0.0, 0},
      {0.01234, 123},
      {-0.01235, -124},
      {nan, 0},
      {inf, 2147483647},
      {-inf, -2147483647 - 1},
      {214748.3647, 2147483647},
      {1e12, 2147483647},
      {-1e12, -2147483647 - 1},
      {-214748.3648, -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cl::round_bps(c.fraction), c.bps) << c.fraction;
}

TEST(ValidBars, EachCheckAndTheSessionOrder) {
  EXPECT_TRUE(cl::valid_bars(std::vector{bar("2024-01-02"), bar("2024-01-03")}));
  // One good bar is refused although the same bar passes as part of a pair, so a series needs at
  // least two.
  EXPECT_FALSE(cl::valid_bars(std::vector{bar("2024-01-02")}));
  const struct {
    const char* label;
    CohortBar second;
  } bad[] = {
      {"session of 9 characters", bar("2024-01-3")},
      {"open 0", bar("2024-01-03", 0, 11, 0.5, 10)},
      {"high below open", bar("2024-01-03", 10, 9.5, 9, 9.2)},
      {"high below close", bar("2024-01-03", 10, 10.4, 9, 10.5)},
      {"close 0", bar("2024-01-03", 10, 11, 9, 0)},
      {"low above close", bar("2024-01-03", 10, 11, 9.8, 9.7)},
      {"low 0", bar("2024-01-03", 10, 11, 0, 10.5)},
      {"low above open", bar("2024-01-03", 9.5, 11, 9.8, 10.5)},
      {"negative volume", bar("2024-01-03", 10, 11, 9, 10.5, -1)},
      {"repeated session", bar("2024-01-02")},
      {"earlier session", bar("2024-01-01")},
  };
  for (const auto& c : bad) EXPECT_FALSE(cl::valid_bars(std::vector{bar("2024-01-02"), c.second})) << c.label;
  // A session sorts by length first: a longer text sorts after every shorter one.
  EXPECT_FALSE(cl::valid_bars(std::vector{bar("2024-01-02"), bar("2024-1-3")}));
  // The limits are inclusive: four equal prices and a volume of zero still form a valid bar.
  EXPECT_TRUE(cl::valid_bars(std::vector{bar("2024-01-02"), bar("2024-01-03", 10, 10, 10, 10, 0)}));
}

TEST(ReferenceSeries, MostBarsFirstAmongEquals) {
  struct S {
    std::vector<int> bars;
  };
  const std::vector<S> cohort = {{{1, 2}}, {{1, 2, 3}}, {{1, 2, 3}}, {{1}}};
  // Indices 1 and 2 tie at three bars, and the earlier one wins.
  EXPECT_EQ(cl::reference_series_index(std::span<const S>(cohort)), 1u);
}

TEST(AlignColumns, TakesEqualSessionsDropsOthersAndMarksAbsence) {
  const std::vector<std::string> timeline = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-08"};
  // The unmatched bars fall before, inside and after the timeline, so skipping has to work at both
  // ends and in the middle.
  const std::vector<CohortBar> bars = {bar("2024-01-01", 1, 1, 1, 1, 1), bar("2024-01-03", 2, 2, 2, 2, 2),
                                       bar("2024-01-05", 9, 9, 9, 9, 9), bar("2024-01-08", 3, 3, 3, 3, 3),
                                       bar("2024-01-09", 4, 4, 4, 4, 4)};
  const cl::AlignedColumns c = cl::align_columns(bars, timeline, {});
  EXPECT_EQ(c.present, (std::vector<std::uint8_t>{0, 1, 0, 1}));
  // An absent session also holds 0 here, so only present tells a gap from a real value.
  EXPECT_EQ(c.close, (std::vector<double>{0, 2, 0, 3}));
  EXPECT_EQ(c.volume, (std::vector<double>{0, 2, 0, 3}));
}

TEST(AlignColumns, AdjustmentCrossingMatchesTextComparisons) {
  const std::vector<std::string> timeline = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-08", "2024-01-09"};
  const std::vector<std::vector<std::string>> sessions = {
      {},
      {"1900-01-01"},
      {"2024-01-03"},
      {"2024-01-06"},  // a weekend: between two timeline sessions
      {"2023-12-29"},  // before the timeline
      {"2024-02-01"},  // after it
      {"2024-01-09", "2024-01-02"},
      {"24-01-03"},     // shorter: sorts before every session
      {"2024-01-033"},  // longer: sorts after every session
      {"2024-01-04", "2024-01-04", "1900-01-01"},
  };
  for (const auto& adjustments : sessions) {
    const cl::AlignedColumns c = cl::align_columns({}, timeline, adjustments);
    for (std::int64_t a = 0; a < 5; ++a) {
      // Starting at a includes the interval whose entry and exit are the same session.
      for (std::int64_t e = a; e < 5; ++e) {
        bool expected = false;
        for (const std::string& s : adjustments) {
          if (s == "1900-01-01") continue;
          // Both ends are inclusive, with length compared before text. For 2024-01-06, entry 2 and
          // exit 3 cross it, but entry 2 and exit 2 do not, as 2024-01-04 comes before it.
          const bool after_entry = s.size() != timeline[a].size() ? s.size() > timeline[a].size() : s >= timeline[a];
          const bool before_exit = s.size() != timeline[e].size() ? s.size() < timeline[e].size() : s <= timeline[e];
          // One adjustment must meet both conditions. With 2024-01-09 and 2024-01-02, entry 1 and
          // exit 3 cross nothing, though each date meets one of them.
          expected = expected || (after_entry && before_exit);
        }
        EXPECT_EQ(c.crosses_adjustment(a, e), expected)
            << "entry " << a << " exit " << e << " first " << (adjustments.empty() ? "" : adjustments[0]);
      }
    }
  }
}

TEST(Split, IndicesWindowsAndSessions) {
  const cl::SplitIndices s600 = cl::split_indices(600);
  EXPECT_EQ(s600.v, 300);
  EXPECT_EQ(s600.h, 450);
  // Windows are half-open. Train stops 65 sessions before v (300 - 65 = 235) and validation 65
  // before h (450 - 65 = 385), while holdout runs to the end.
  EXPECT_EQ(s600.train(), (cl::Window{120, 235}));
  EXPECT_EQ(s600.validation(), (cl::Window{300, 385}));
  EXPECT_EQ(s600.holdout(), (cl::Window{450, 600}));
  EXPECT_TRUE(cl::split_has_room(s600));

  const cl::SplitIndices s700 = cl::split_indices(700);
  EXPECT_EQ(s700.train(), (cl::Window{120, 285}));
  EXPECT_EQ(s700.validation(), (cl::Window{350, 460}));
  EXPECT_EQ(s700.holdout(), (cl::Window{525, 700}));

  const cl::SplitIndices s1023 = cl::split_indices(1023);
  // Fractions are dropped: half of 1023 is 511.5 and three quarters is 767.25.
  EXPECT_EQ(s1023.v, 511);
  EXPECT_EQ(s1023.h, 767);

  // Too short for both purges.
  EXPECT_FALSE(cl::split_has_room(cl::split_indices(260)));
  // At 260 sessions v and h are 130 and 195, exactly 65 apart; at 268 they are 134 and 201, which
  // leaves validation two sessions.
  EXPECT_TRUE(cl::split_has_room(cl::split_indices(268)));

  std::vector<std::string> timeline;
  for (int i = 0; i < 600; ++i) timeline.push_back("s" + std::to_string(1000 + i));
  const cl::SplitSessions sessions = cl::split_sessions(timeline, s600);
  EXPECT_EQ(sessions.train_start, "s1120");
  // Session ends are inclusive, unlike the windows: train ends before index 235, so its last
  // session is index 234, named s1234.
  EXPECT_EQ(sessions.train_end, "s1234");
  EXPECT_EQ(sessions.validation_start, "s1300");
  EXPECT_EQ(sessions.validation_end, "s1384");
  EXPECT_EQ(sessions.holdout_start, "s1450");
  EXPECT_EQ(sessions.holdout_end, "s1599");
}

TEST(SignalOrder, ScoreThenSymbolThenPositionWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(cl::signal_before(2, "sz000002", 5, 1, "sh000001", 0));
  EXPECT_FALSE(cl::signal_before(1, "sh000001", 0, 2, "sz000002", 5));
  EXPECT_TRUE(cl::signal_before(1, "sh000001", 5, 1, "sz000002", 0));
  EXPECT_TRUE(cl::signal_before(1, "sh00001", 5, 1, "sh000000", 0));  // shorter symbol first
  EXPECT_TRUE(cl::signal_before(1, "sh000001", 1, 1, "sh000001", 2));
  // 2 - 1 equals the first score, so the two signals are identical and neither precedes the other,
  // as a strict ordering for sorting requires.
  EXPECT_FALSE(cl::signal_before(1, "sh000001", 2, 2 - 1, "sh000001", 2));
  // Every plain comparison with NaN is false, so NaN needs its own rule; it ranks below even
  // -1e300.
  EXPECT_TRUE(cl::signal_before(-1e300, "sz9", 9, nan, "sa0", 0));
  EXPECT_FALSE(cl::signal_before(nan, "sa0", 0, -1e300, "sz9", 9));
  EXPECT_TRUE(cl::signal_before(nan, "sa0", 0, nan, "sz9", 9));
  // The two zeros count as equal scores, leaving the position to decide in both directions.
  EXPECT_TRUE(cl::signal_before(0.0, "sa0", 0, -0.0, "sa0", 1));
  EXPECT_FALSE(cl::signal_before(-0.0, "sa0", 1, 0.0, "sa0", 0));
}

TEST(TrialOrder, RobustThenValidationObjectiveThenGridIndex) {
  // A higher robust value wins despite a far worse validation objective and a later grid index.
  EXPECT_TRUE(cl::trial_before({5, -100, 9}, {4, 100, 0}));
  EXPECT_TRUE(cl::trial_before({5, 10, 9}, {5, 9, 0}));
  EXPECT_TRUE(cl::trial_before({5, 10, 3}, {5, 10, 4}));
  EXPECT_FALSE(cl::trial_before({5, 10, 4}, {5, 10, 4}));
}

}  // namespace
