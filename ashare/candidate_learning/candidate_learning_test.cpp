/*
 * Checks the candidate learning engine in two ways: small cohorts whose results can be worked out
 * by hand, and random cohorts compared with an independent reference engine. The hand-worked tests
 * start from flat series, plant breakouts at chosen session indexes, then read either the raw
 * train totals of one grid set or the full learning result. The comparison tests feed the same
 * series to both engines and demand equal bits, first for window totals and single candidates,
 * then for whole results. Bar index, session index and decision time coincide in an untouched
 * cohort, which the planted indexes rely on.
 */
#include "ashare/candidate_learning/candidate_learning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/learning_reference/learning_reference.hpp"

namespace {

namespace cand = ashare::candidate_learning;
namespace ref = tests::learning_reference;
using cand::CandidateLearningError;
using cand::CandidateLearningParameters;
using cand::CohortLearningBar;
using cand::CohortLearningSeries;
using cand::detail::WindowTotals;

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches a NaN of the same bits. A changed order of floating-point additions therefore
// shows up even when it moves just the last bit.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

::testing::AssertionResult same_totals(const WindowTotals& a, const WindowTotals& b) {
  // The integer counts come first, then the three running values of the equity path and the
  // turnover, so two engines must agree on intermediate state as well as on the rounded basis
  // points.
  if (a.episodes == b.episodes && a.trades == b.trades && a.winning_trades == b.winning_trades &&
      same_bits(a.path.equity, b.path.equity) && same_bits(a.path.peak, b.path.peak) &&
      same_bits(a.path.drawdown, b.path.drawdown) && same_bits(a.turnover, b.turnover))
    return ::testing::AssertionSuccess();
  // The message prints episodes, trades and equity. When those look equal, the difference lies in
  // winning trades, peak, drawdown, turnover, or in equity digits beyond the stream's default
  // precision.
  return ::testing::AssertionFailure() << "episodes " << a.episodes << "/" << b.episodes << " trades " << a.trades
                                       << "/" << b.trades << " equity " << a.path.equity << "/" << b.path.equity;
}

// The index into the per-set totals, which run parallel to the grid. The set must be a member of
// the grid: for any other set the search ends at grid.size(), one past the last valid index.
std::size_t grid_position(const CandidateLearningParameters& p) {
  const auto& grid = cand::parameter_grid();
  return static_cast<std::size_t>(std::find(grid.begin(), grid.end(), p) - grid.begin());
}

// ---- Hand-worked cohorts ------------------------------------------------------------
//
// Flat series (every price 10, volume 100) never break out: the momentum is 0.
// Designed bars then make breakouts at chosen decisions. With 600 sessions the
// train window is [120, 235) and the validation window [300, 385); lookback 20
// and holding 20 decide on 120, 141, 162, 183, 204 and on 300, 321, 342, 363.

class FlatCohort {
 public:
  // Bar i gets session i, so tests can address a bar by its session index. At least two series are
  // needed for the engine to accept the cohort; the ones left flat serve as filler that adds no
  // trades.
  explicit FlatCohort(int series, int sessions = 600) {
    for (int s = 0; s < series; ++s) {
      CohortLearningSeries one;
      one.symbol = "sh60000" + std::to_string(s);
      for (int i = 0; i < sessions; ++i) one.bars.push_back({ref::weekday_session(i), 10, 10, 10, 10, 100});
      series_.push_back(std::move(one));
    }
  }
  // A close of `close` on heavy volume at t: a breakout for every lookback.
  void breakout(int s, int t, double close, double volume = 300) {
    set(s, t, {ref::weekday_session(t), 10, close, 10, close, volume});
  }
  // Replaces the whole bar, session included, so the caller must supply the session that belongs
  // to index t. Another session could break the ascending order the engine demands. Neither index
  // is range-checked.
  void set(int s, int t, CohortLearningBar bar) { series_[s].bars[t] = std::move(bar); }
  // Appends without sorting or removing duplicates.
  void adjustment(int s, std::string session) { series_[s].adjustment_sessions.push_back(std::move(session)); }
  std::string session(int t) const { return ref::weekday_session(t); }
  // A reference into the cohort, so tests that need a damaged series copy it first and leave the
  // cohort as built.
  const std::vector<CohortLearningSeries>& series() const { return series_; }

 private:
  std::vector<CohortLearningSeries> series_;
};

// Lookback 20, holding 20, buffer 0, ratio 1.0, weight 10 %, and the stop and
// basket size given.
CandidateLearningParameters short_set(int stop_bps, int names) { return {20, 20, 0, 10000, 1000, stop_bps, names}; }

// Runs the whole grid and picks one set's train window, before any ranking or trade minimum
// applies. A single trade can thus be examined, although the full learning run would give such a
// set the floor.
WindowTotals train_totals(const FlatCohort& cohort, const CandidateLearningParameters& p) {
  auto totals = cand::detail::grid_totals(cohort.series());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper has one to
  // return. On failure the empty totals go back, so the caller's checks run without dereferencing
  // an absent result.
  EXPECT_TRUE(totals.has_value());
  return totals ? totals->train[grid_position(p)] : WindowTotals{};
}

TEST(CandidateEngine, ATradeRemovedFromTheBasketIsReplacedByTheNextCandidate) {
  FlatCohort cohort(4);
  // Scores fall from series 0 to series 3; series 0 cannot trade across its
  // adjustment on the entry session.
  for (int s = 0; s < 4; ++s) cohort.breakout(s, 141, 11.0 - 0.1 * s);
  // Entry follows the decision by one session, so 142 is the first session of the trade decided on
  // 141. The best-scored series drops out before the basket is cut to three names; cutting first
  // would leave two trades.
  cohort.adjustment(0, cohort.session(142));

  // The stop of 500 bps plays no part: prices stay at 10 from entry to exit, so the trades run to
  // the horizon.
  const cand::CandidateLearningMetrics m = cand::detail::metrics_of(train_totals(cohort, short_set(500, 3)));
  EXPECT_EQ(m.episodes, 1);
  EXPECT_EQ(m.trades, 3);  // series 1, 2 and 3: the basket is refilled
  EXPECT_EQ(m.winning_trades, 0);
  // Each flat trade returns the cost alone, -0.006, at 10 % weight.
  EXPECT_EQ(m.total_return_bps, -18);
  // Equity falls from 1 to 0.9982, and the starting value counts as the peak, so the drawdown
  // equals the loss.
  EXPECT_EQ(m.maximum_drawdown_bps, 18);
  // Three names at 10 % weight, counted once for buying and once for selling: 3 * 0.1 * 2 = 0.6.
  EXPECT_EQ(m.turnover_bps, 6000);
  // The middle term is twice the drawdown of 0.0018, the last one charges the turnover of 0.6.
  EXPECT_EQ(m.objective_bps, -57);  // -0.0018 - 0.0036 - 0.6 * 0.0005
}

TEST(CandidateEngine, AdjustmentAtEitherEndRemovesTheTradeAndUndatedOnesNothing) {
  // For the decision on 141 the trade runs from 142 to 161, both ends included. The cases sit on
  // each end, one session outside each end, and in the middle, so an off-by-one in either
  // comparison changes a count.
  const struct {
    const char* label;
    int session;  // -1: "1900-01-01"
    int trades;
  } cases[] = {
      {"entry session", 142, 0},    {"exit session", 161, 0},   {"inside", 150, 0},
      {"decision session", 141, 1}, {"after the exit", 162, 1}, {"undated", -1, 1},
  };
  for (const auto& c : cases) {
    FlatCohort cohort(2);
    cohort.breakout(0, 141, 11);
    // The 1900 session precedes the whole timeline and so falls within no trade.
    cohort.adjustment(0, c.session < 0 ? std::string("1900-01-01") : cohort.session(c.session));
    EXPECT_EQ(train_totals(cohort, short_set(500, 3)).trades, c.trades) << c.label;
  }
}

TEST(CandidateEngine, StopsGapsAndTheHorizonClose) {
  // Entry is at 10 on session 142, so stops of 5, 8 and 12 % lie at 9.5, 9.2 and 8.8. The expected
  // return is 0.1 * (exit / 10 - 1 - 0.006): an exit at 9.0 gives 0.1 * -0.106, or -106 bps, and
  // one at 10.5 gives 0.1 * 0.044, or 44 bps.
  const struct {
    const char* label;
    CohortLearningBar bar_150;
    int stop_bps;
    int total_return_bps;  // one trade at 10 % weight, cost 0.006
  } cases[] = {
      // Gap below the stop: exit at the open, 9.0.
      {"gap through a 5 % stop", {"", 9.0, 9.2, 8.9, 9.1, 100}, 500, -106},
      {"gap through an 8 % stop", {"", 9.0, 9.2, 8.9, 9.1, 100}, 800, -106},
      // The low never reaches 8.8: held to the close of t + 20, 10.5.
      {"stop never reached", {"", 9.0, 9.2, 8.9, 9.1, 100}, 1200, 44},
      // Opens above the stop and trades through it: exit at the stop, 9.5.
      {"intraday stop", {"", 9.6, 9.6, 9.4, 9.5, 100}, 500, -56},
  };
  for (const auto& c : cases) {
    FlatCohort cohort(2);
    cohort.breakout(0, 141, 11);
    CohortLearningBar bar = c.bar_150;
    // The table leaves the session empty because it depends on the cohort's calendar; it must be
    // filled before the bar replaces number 150.
    bar.session = cohort.session(150);
    cohort.set(0, 150, bar);
    // The exit bar closes at 10.5 in every case. A stopped trade that was wrongly held to the
    // horizon would therefore show a gain instead of its loss.
    cohort.set(0, 161, {cohort.session(161), 10, 10.5, 10, 10.5, 100});
    const cand::CandidateLearningMetrics m = cand::detail::metrics_of(train_totals(cohort, short_set(c.stop_bps, 3)));
    EXPECT_EQ(m.trades, 1) << c.label;
    EXPECT_EQ(m.total_return_bps, c.total_return_bps) << c.label;
    // A win is judged after cost, so the sign of the net return decides.
    EXPECT_EQ(m.winning_trades, c.total_return_bps > 0 ? 1 : 0) << c.label;
  }
}

TEST(CandidateEngine, DecisionsAreSpacedByTheHoldingPlusOne) {
  // A breakout on 140 is no decision of lookback 20 / holding 20 (120, 141, ...);
  // on 141 it is.
  for (const int t : {140, 141, 142}) {
    // With holding 20 the next decision comes 21 sessions later, the first session after the exit:
    // 120 + 21 = 141. Sessions 140 and 142 test the spacing from both sides.
    FlatCohort cohort(2);
    cohort.breakout(0, t, 11);
    EXPECT_EQ(train_totals(cohort, short_set(500, 3)).episodes, t == 141 ? 1 : 0) << t;
  }
}

TEST(CandidateEngine, MissingBarsMakeNoCandidate) {
  // The decision on 141 looks back to 141 - 20 = 121, enters on 142 and exits on 161. A gap
  // anywhere in that stretch costs the candidate, while one on 163 comes too late to matter.
  const struct {
    const char* label;
    int missing;
    int trades;
  } cases[] = {
      {"in the lookback window", 125, 0}, {"the lookback start", 121, 0}, {"the entry bar", 142, 0},
      {"inside the holding", 150, 0},     {"the exit bar", 161, 0},       {"after the exit", 163, 1},
  };
  for (const auto& c : cases) {
    FlatCohort cohort(2);
    // The damaged series is the second one. The first keeps all 600 bars and, as the longest,
    // supplies the timeline, so the erased session still exists there and the gap is a real hole
    // rather than a shorter calendar.
    cohort.breakout(1, 141, 11);
    CohortLearningSeries second = cohort.series()[1];
    // Erasing shifts the later bars down by one index, so the engine has to match bars by session,
    // not by position.
    second.bars.erase(second.bars.begin() + c.missing);
    std::vector<CohortLearningSeries> series = {cohort.series()[0], second};
    auto totals = cand::detail::grid_totals(series);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->train[grid_position(short_set(500, 3))].trades, c.trades) << c.label;
  }
}

TEST(CandidateEngine, TooFewTradesGiveTheRobustFloor) {
  // Breakouts on `train_decisions` of the five train decisions and on both of
  // the first two validation decisions; only sets of lookback 20 and holding
  // 20 see them all.
  for (const int train_decisions : {4, 5}) {
    FlatCohort cohort(2);
    // Neighbouring decisions are 21 sessions apart, so the previous close of 11 lies one session
    // before the 20-session lookback: for 162 the lookback starts at 142, and the spike on 141 is
    // outside it.
    const int train_t[] = {120, 141, 162, 183, 204};
    for (int i = 0; i < train_decisions; ++i) cohort.breakout(0, train_t[i], 11);
    cohort.breakout(0, 300, 11);
    cohort.breakout(0, 321, 11);
    auto result =
        cand::learn_candidate_cohort_parameters(cohort.series(), "kestrane.post-basic-filter-candidate-cohort.v1");
    ASSERT_TRUE(result.has_value());
    const cand::CandidateLearningTrial& best = result->top_trials.front();
    // Four train trades are one short of the minimum, so even the best-placed sets get the floor.
    // The fifth trade lifts them above it, with two validation trades being enough.
    if (train_decisions == 4) {
      for (const auto& trial : result->top_trials) EXPECT_EQ(trial.robust_objective_bps, cand::robust_floor_bps);
      EXPECT_EQ(result->proposal_status, cand::proposal_rejected_status);
    } else {
      EXPECT_EQ(best.train.trades, 5);
      EXPECT_EQ(best.validation.trades, 2);
      // The weaker window decides, so a good train result cannot hide a poor validation.
      EXPECT_EQ(best.robust_objective_bps, std::min(best.train.objective_bps, best.validation.objective_bps));
      EXPECT_EQ(best.parameters.lookback_sessions, 20);
      EXPECT_EQ(best.parameters.holding_sessions, 20);
    }
  }
}

TEST(CandidateEngine, TrialsEqualInBothKeysKeepGridOrder) {
  // Nothing breaks out: every trial has the floor and a zero objective, so
  // the top trials are the first ten sets of the grid.
  FlatCohort cohort(2);
  auto result = cand::learn_candidate_cohort_parameters(cohort.series(), "contract");
  ASSERT_TRUE(result.has_value());
  // ASSERT, since the loop below indexes ten entries.
  ASSERT_EQ(result->top_trials.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(result->top_trials[i].parameters, cand::parameter_grid()[i]);
  EXPECT_EQ(result->selected_challenger_parameters, cand::parameter_grid()[0]);
  // Without trades the holdout metrics equal a default-constructed value, all zeros, and do not
  // turn into an error.
  EXPECT_EQ(result->holdout_metrics, cand::CandidateLearningMetrics{});
  EXPECT_EQ(result->configurations_evaluated, 648);
}

TEST(CandidateEngine, InputChecks) {
  FlatCohort two(2);
  const auto& ok = two.series();
  // Each case alters its own copy of a valid cohort, so one defect alone can explain the
  // rejection.
  auto with = [&](auto change) {
    std::vector<CohortLearningSeries> s = ok;
    change(s);
    return s;
  };
  const CandidateLearningError invalid{CandidateLearningError::Kind::InvalidInput,
                                       "candidate cohort learning input is invalid"};
  // All cases share one error, kind and text alike. The repeated session shows that sessions must
  // strictly ascend, and the raised low of 10.5 contradicts a bar whose other prices are 10.
  const struct {
    const char* label;
    std::vector<CohortLearningSeries> series;
    std::string contract;
    int cost;
    int stressed;
  } cases[] = {
      {"one series", with([](auto& s) { s.pop_back(); }), "c", 60, 120},
      {"blank contract", ok, " \t\r\n", 60, 120},
      {"negative cost", ok, "c", -1, 120},
      {"stressed below cost", ok, "c", 60, 59},
      {"blank symbol", with([](auto& s) { s[1].symbol = " "; }), "c", 60, 120},
      {"repeated session", with([](auto& s) { s[1].bars[7].session = s[1].bars[6].session; }), "c", 60, 120},
      {"one bar", with([](auto& s) { s[1].bars.resize(1); }), "c", 60, 120},
      {"low above close", with([](auto& s) { s[1].bars[3].low = 10.5; }), "c", 60, 120},
  };
  for (const auto& c : cases) {
    auto result = cand::learn_candidate_cohort_parameters(c.series, c.contract, c.cost, c.stressed);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), invalid) << c.label;
  }
  // Zero cost is valid, and the stressed cost may equal the plain one; the 60/59 case above is the
  // first value below that limit.
  EXPECT_TRUE(cand::learn_candidate_cohort_parameters(ok, "c", 0, 0).has_value());

  // Each bar is well formed here, so a cohort one session short of the minimum gets its own
  // message instead of the general one.
  FlatCohort short_cohort(2, 599);
  auto too_short = cand::learn_candidate_cohort_parameters(short_cohort.series(), "c");
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().text, "candidate cohort learning requires at least 600 reference sessions");

  // The engine sets no upper bound on the cohort.
  FlatCohort many(150, 600);
  // The backfill's selection stops at 100 symbols; 150 series pass here, so that limit belongs to
  // the selection and not to learning.
  EXPECT_TRUE(cand::learn_candidate_cohort_parameters(many.series(), "c").has_value());
}

TEST(CandidateEngine, TimelineFromTheLongestFirstSeries) {
  FlatCohort cohort(3, 610);
  std::vector<CohortLearningSeries> series = cohort.series();
  // Cut to 605 bars, the first series is no longer the longest and must not supply the timeline.
  series[0].bars.resize(605);
  // Series 1 and 2 tie on 610 bars; series 2 holds a session of its own that
  // the timeline of series 1 lacks.
  series[2].bars[300].session = series[2].bars[300].session.substr(0, 8) + "99";
  // The altered session now sorts after the real days of its month, so the bars are put back in
  // ascending order; otherwise the input check would reject the series.
  std::sort(series[2].bars.begin(), series[2].bars.end(),
            [](const CohortLearningBar& a, const CohortLearningBar& b) { return a.session < b.session; });
  // A last session found in series 1 alone marks it as the source. A union of all series would
  // count 612 sessions: these 610, the altered one, and the original last session still in series
  // 2.
  series[1].bars.back().session = "2099-01-01";
  auto result = cand::learn_candidate_cohort_parameters(series, "c");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->timeline_session_count, 610);
  EXPECT_EQ(result->latest_session, "2099-01-01");
  EXPECT_EQ(result->split.train_start, ref::weekday_session(120));
  EXPECT_EQ(result->split.holdout_end, "2099-01-01");
}

TEST(CandidateReport, ProposalStatusRule) {
  cand::CandidateLearningMetrics good{10, 5, 3, 10, 0, 0, 1};
  cand::CandidateLearningMetrics stressed = good;
  // The accepted baseline. Each rejection below changes one condition, which makes clear what
  // caused it.
  EXPECT_EQ(cand::proposal_status(1, good, stressed), cand::proposal_accepted_status);
  EXPECT_EQ(cand::proposal_status(cand::robust_floor_bps, good, stressed), cand::proposal_rejected_status);
  // The robust objective must be above zero, not merely above the floor.
  EXPECT_EQ(cand::proposal_status(0, good, stressed), cand::proposal_rejected_status);
  // Breaking even under the stressed cost is not enough either.
  stressed.total_return_bps = 0;
  EXPECT_EQ(cand::proposal_status(1, good, stressed), cand::proposal_rejected_status);
  cand::CandidateLearningMetrics four = good;
  four.trades = 4;
  // The untouched metrics stand in as the stressed ones, because the earlier variable now has a
  // zero return; the trade count of four is left as the sole reason to reject.
  EXPECT_EQ(cand::proposal_status(1, four, good), cand::proposal_rejected_status);
}

TEST(CandidateReport, KeysInOrderWithTheFixedTexts) {
  FlatCohort cohort(12);
  auto result = cand::learn_candidate_cohort_parameters(cohort.series(), "kestrane.tri-state-policy-filter.v2");
  ASSERT_TRUE(result.has_value());
  const tessary::json::Value doc = tessary::json::to_json(*result);
  std::vector<std::string> keys;
  // Collected in document order and compared as a vector, so a reordered key fails just like a
  // missing one.
  for (const auto& member : doc.as_object()) keys.emplace_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract",
                                            "experiment_class",
                                            "source_selection_contract",
                                            "cohort_count",
                                            "timeline_session_count",
                                            "earliest_session",
                                            "latest_session",
                                            "split",
                                            "configurations_evaluated",
                                            "selected_challenger_parameters",
                                            "train_metrics",
                                            "validation_metrics",
                                            "holdout_metrics",
                                            "stressed_holdout_metrics",
                                            "top_trials",
                                            "learned_parameter_scope",
                                            "immutable_policy_scope",
                                            "data_limitations",
                                            "selection_bias",
                                            "proposal_status",
                                            "follows_policy",
                                            "recommendation_eligible",
                                            "automatic_application"}));
  EXPECT_EQ(doc.find("cohort_count")->as_integer(), 12);
  EXPECT_EQ(doc.find("selection_bias")->as_string(), cand::selection_bias_sentence);
  // The contract given to the learning call comes back unchanged; the engine accepts any text that
  // is not blank.
  EXPECT_EQ(doc.find("source_selection_contract")->as_string(), "kestrane.tri-state-policy-filter.v2");
  // With 600 sessions the windows hold 115, 85 and 150 sessions, and each gap between them holds
  // 65: 235 to 299 and 385 to 449. Both ends of a window are written as included.
  EXPECT_EQ(tessary::json::write_compact(*doc.find("split")),
            "{\"train_start\":\"" + ref::weekday_session(120) + "\",\"train_end\":\"" + ref::weekday_session(234) +
                "\",\"validation_start\":\"" + ref::weekday_session(300) + "\",\"validation_end\":\"" +
                ref::weekday_session(384) + "\",\"holdout_start\":\"" + ref::weekday_session(450) +
                "\",\"holdout_end\":\"" + ref::weekday_session(599) + "\",\"purge_sessions\":65}");
  // Nothing breaks out, so the first trial is the first set of the grid.
  EXPECT_EQ(tessary::json::write_compact(*doc.find("top_trials")->as_array().front().find("parameters")),
            "{\"lookback_sessions\":20,\"holding_sessions\":20,\"breakout_buffer_bps\":0,"
            "\"minimum_volume_ratio_bps\":10000,\"maximum_security_weight_bps\":500,\"stop_loss_bps\":500,"
            "\"maximum_selected_names\":3}");
  EXPECT_EQ(tessary::json::write_compact(*doc.find("train_metrics")),
            "{\"episodes\":0,\"trades\":0,\"winning_trades\":0,\"total_return_bps\":0,\"maximum_drawdown_bps\":0,"
            "\"turnover_bps\":0,\"objective_bps\":0}");
  EXPECT_EQ(doc.find("data_limitations")->as_array().size(), 10u);
  EXPECT_EQ(doc.find("immutable_policy_scope")->as_array().size(), 9u);
  EXPECT_EQ(doc.find("learned_parameter_scope")->as_array().size(), 6u);
  EXPECT_FALSE(doc.find("automatic_application")->as_bool());
}

// ---- Against the reference engine -------------------------------------------------

TEST(CandidateEngine, MatchesTheReferenceEngineOnRandomCohorts) {
  const ref::CohortShape shapes[] = {
      {3, 640, 1, 0.01, 1, true},   {8, 800, 2, 0.002, 2, true}, {6, 600, 3, 0.0, 0, false},
      {10, 900, 4, 0.005, 3, true}, {2, 1023, 5, 0.02, 1, true}, {12, 700, 6, 0.001, 1, true},
  };
  int judged_trials = 0;
  for (const ref::CohortShape& shape : shapes) {
    const auto cohort = ref::candidate_series(ref::random_cohort(shape));
    // Filled by the reference engine through the pointer passed below; it must not be read before
    // that call.
    cand::detail::GridTotals slow;
    const std::string contract = "contract-" + std::to_string(shape.seed);
    const auto reference = ref::reference_learn_candidate(cohort, contract, 60, 120, &slow);
    const auto fast = cand::detail::grid_totals(cohort);
    const auto production = cand::learn_candidate_cohort_parameters(cohort, contract);
    ASSERT_TRUE(fast.has_value() && production.has_value() && reference.has_value()) << shape.seed;
    ASSERT_EQ(slow.train.size(), fast->train.size());
    // The totals are compared before the final results, because a ranking can hide a difference in
    // a set that misses the top trials, and the message here names the exact seed and set.
    for (std::size_t i = 0; i < fast->train.size(); ++i) {
      EXPECT_TRUE(same_totals(fast->train[i], slow.train[i])) << "seed " << shape.seed << " set " << i;
      EXPECT_TRUE(same_totals(fast->validation[i], slow.validation[i])) << "seed " << shape.seed << " set " << i;
    }
    EXPECT_EQ(*production, *reference) << "seed " << shape.seed;
    EXPECT_EQ(tessary::json::write_compact(tessary::json::to_json(*production)),
              tessary::json::write_compact(tessary::json::to_json(*reference)));
    // Counts trials that met the trade minimum: each comparison adds 0 or 1.
    for (const auto& trial : production->top_trials)
      judged_trials += trial.robust_objective_bps != cand::robust_floor_bps;
  }
  // The cohorts must exercise the ranking, not only the floor.
  EXPECT_GT(judged_trials, 10);
}

TEST(CandidateEngine, CandidatesMatchTheReferenceToTheBit) {
  const auto cohort = ref::candidate_series(ref::random_cohort({5, 700, 8, 0.003, 2, true}));
  const auto& grid = cand::parameter_grid();
  int present = 0;
  // Includes both ends of the grid, 0 and 647 of 648.
  for (const std::size_t set : {std::size_t{0}, std::size_t{77}, std::size_t{300}, std::size_t{647}}) {
    // Starts below the 20-session lookback of the first set and runs to 699, where no entry
    // session follows. At both edges the call must still return a value, with the candidates
    // marked absent.
    for (std::int64_t t = 15; t < 700; t += 2) {
      const auto fast = cand::detail::candidates_at(cohort, grid[set], t, 85);
      const auto slow = ref::reference_candidates_at(cohort, grid[set], t, 85);
      ASSERT_TRUE(fast.has_value() && slow.has_value());
      for (std::size_t j = 0; j < fast->size(); ++j) {
        present += (*fast)[j].present;
        ASSERT_EQ((*fast)[j].present, (*slow)[j].present) << set << " " << t << " " << j;
        ASSERT_TRUE(same_bits((*fast)[j].score, (*slow)[j].score) &&
                    same_bits((*fast)[j].trade_return, (*slow)[j].trade_return))
            << set << " " << t << " " << j;
      }
    }
  }
  // Absent candidates match trivially, so the test demands enough present ones to give the bit
  // comparison weight.
  EXPECT_GT(present, 100);
}

TEST(CandidateEngine, MatchesTheReferenceWhenTwoSeriesAreIdentical) {
  // Equal scores on every decision: the symbol, then the cohort position,
  // decide, in both engines alike.
  auto cohort = ref::candidate_series(ref::random_cohort({3, 650, 9, 0.0, 1, false}));
  // Equal bars under a different symbol: the scores tie and the symbol settles the order.
  cohort[1].bars = cohort[0].bars;
  // This copy ties on the symbol as well, leaving the cohort position to decide. Passing push_back
  // an element of its own vector is allowed, even if the vector reallocates.
  cohort.push_back(cohort[0]);  // the same symbol twice
  // The twin carries no adjustments, so it stays tradable wherever an adjustment would remove the
  // original.
  cohort.back().adjustment_sessions = {};
  const auto production = cand::learn_candidate_cohort_parameters(cohort, "c");
  const auto reference = ref::reference_learn_candidate(cohort, "c");
  ASSERT_TRUE(production.has_value() && reference.has_value());
  EXPECT_EQ(*production, *reference);
}

}  // namespace
