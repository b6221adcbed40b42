/*
 * Checks the post-filter trainer in three ways: cohorts small enough to work out by hand, the
 * fixed shape and texts of its JSON report, and comparison with a slower reference engine. A Call
 * owns the input values, a case edits them, and input() is taken afterwards so that the run reads
 * the edited state. Hand-worked cases mostly go through train_metrics, which evaluates one action
 * on the train window; the others run the whole training or a single stage of it. Engine
 * comparisons require floating-point totals to agree bit for bit, so reordering a sum in the
 * engine can fail them even where the rounded metrics stay equal.
 */
#include "ashare/post_filter_rl/post_filter_rl.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tests/learning_reference/learning_reference.hpp"

namespace {

namespace post = ashare::post_filter_rl;
namespace ref = tests::learning_reference;
using post::PolicyTuningAction;
using post::PostFilterBar;
using post::PostFilterRlError;
using post::PostFilterRlInput;
using post::PostFilterSeries;
using post::detail::WindowTotals;

// Comparing the bit patterns is stricter than ==: 0.0 and -0.0 count as different, while two NaNs
// with the same payload count as equal. A tolerance would hide a changed order of floating-point
// operations.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

::testing::AssertionResult same_totals(const WindowTotals& a, const WindowTotals& b) {
  // Counts are compared as integers and the path, turnover and mean by bits. A new field in
  // WindowTotals has to be added here too, or the engines could differ in it unnoticed.
  if (a.episodes == b.episodes && a.active_episodes == b.active_episodes && a.trades == b.trades &&
      a.winning_trades == b.winning_trades && same_bits(a.path.equity, b.path.equity) &&
      same_bits(a.path.peak, b.path.peak) && same_bits(a.path.drawdown, b.path.drawdown) &&
      same_bits(a.turnover, b.turnover) && same_bits(a.mean_reward, b.mean_reward))
    return ::testing::AssertionSuccess();
  // The message gives the first argument before the slash and the second after it. It leaves out
  // active episodes, winning trades, peak, drawdown and turnover, so a failure whose printed pairs
  // all look equal lies in one of those or in digits the stream rounds away.
  return ::testing::AssertionFailure() << "episodes " << a.episodes << "/" << b.episodes << " trades " << a.trades
                                       << "/" << b.trades << " equity " << a.path.equity << "/" << b.path.equity
                                       << " mean " << a.mean_reward << "/" << b.mean_reward;
}

// Everything a call needs, kept alive together.
struct Call {
  std::vector<PostFilterSeries> series;
  std::vector<std::string> criteria = ref::criterion_catalog();
  std::string contract = "kestrane.post-basic-filter-candidate-cohort.v1";
  std::string selection_digest = "sha256:" + std::string(64, 'a');
  std::string catalog_digest = "sha256:" + std::string(64, 'b');
  std::string next_session = "2026-07-28";
  // The defaults from here down form a request that the trainer accepts, so a test changes only
  // the value it is about. Weight, cost and stressed cost are in basis points: 1000 is a tenth of
  // the equity per name and 60 is 0.6 % per trade.
  PolicyTuningAction starting = ref::starting_action();
  std::int32_t weight = 1000;
  std::int32_t cost = 60;
  std::int32_t stressed = 120;

  PostFilterRlInput input() const {
    // The initializer is positional and its order differs from the declarations above: criteria is
    // the second member of Call but the fifth value here. Contract and the two digests are
    // neighbours of the same type, so swapping them would still compile.
    return {series,       contract, selection_digest, catalog_digest, criteria,
            next_session, starting, weight,           cost,           stressed};
  }
};

// ---- Hand-worked cohorts ------------------------------------------------------------
//
// Flat series (every price 10, volume 100) never pass: their 20-session
// return is 0. Designed bars make a breakout at a chosen decision. With 700
// sessions the train window is [120, 285) and its decisions 120, 125, ...,
// 240 for a 40-session horizon.

Call flat_call(int series, int sessions = 700) {
  Call call;
  for (int s = 0; s < series; ++s) {
    PostFilterSeries one;
    // The symbol keeps six digits only while s is a single digit, so this helper suits cohorts of
    // up to ten series.
    one.symbol = "sz30000" + std::to_string(s);
    one.name = "Flat " + std::to_string(s);
    // Bar i sits on session i, which lets the tests use an index into bars and a session number
    // interchangeably until a bar is erased or moved.
    for (int i = 0; i < sessions; ++i) one.bars.push_back({ref::weekday_session(i), 10, 10, 10, 10, 100});
    call.series.push_back(std::move(one));
  }
  return call;
}

void set_bar(Call& call, int s, int t, double open, double high, double low, double close, double volume = 100) {
  // Replaces the whole bar but keeps its date, so the series stays in session order. The index
  // equals the session number only while no earlier bar has been erased; a case that erases bars
  // must therefore do so after its set_bar and breakout calls.
  call.series[s].bars[t] = {ref::weekday_session(t), open, high, low, close, volume};
}

// A close of `close` on three times the volume at t: it passes the grid's
// loosest gates.
void breakout(Call& call, int s, int t, double close = 11) { set_bar(call, s, t, 10, close, 10, close, 300); }

// The grid's first action: swing 10, buffer 0, volume 1.0, one confirmation
// session, trend 5, stop 5 %, take 7 %, horizon 40, three names.
PolicyTuningAction loose_action() { return post::action_grid().front(); }

// The bounds 120 and 285 are the train window of a 700-session timeline, so this helper fits
// flat_call's default length and would measure a different stretch of a longer one. EXPECT is used
// because ASSERT macros need a function returning void; after a failure, default metrics are
// returned and the caller's checks still run.
post::PostFilterRlMetrics train_metrics(const Call& call, const PolicyTuningAction& action) {
  auto totals = post::detail::action_totals(call.input(), action, 120, 285, call.cost);
  EXPECT_TRUE(totals.has_value());
  return totals ? post::detail::metrics_of(*totals) : post::PostFilterRlMetrics{};
}

// The breakout at decision 200 is bought at the open of 201 and, as prices stay at 10, sold at the
// close of 240 for the same price. Only the cost is lost: 0.1 * 0.006 = 0.0006 of the equity.
TEST(PostFilterEngine, OneFlatTradeByHand) {
  Call call = flat_call(2);
  breakout(call, 0, 200);
  const post::PostFilterRlMetrics m = train_metrics(call, loose_action());
  // Decisions run from 120 to 240 in steps of 5, because 240 + 40 = 280 is still below 285 while
  // 245 + 40 is not: (240 - 120) / 5 + 1 = 25.
  EXPECT_EQ(m.episodes, 25);
  EXPECT_EQ(m.active_episodes, 1);
  EXPECT_EQ(m.trades, 1);
  EXPECT_EQ(m.winning_trades, 0);
  EXPECT_EQ(m.total_return_bps, -6);  // 10 % of the cost, -0.006
  EXPECT_EQ(m.maximum_drawdown_bps, 6);
  EXPECT_EQ(m.turnover_bps, 2000);           // 0.1 + 0.1
  // The reward is averaged over active episodes, here one. Spread over all 25 episodes, -0.0007
  // would round to 0 basis points.
  EXPECT_EQ(m.mean_episode_reward_bps, -7);  // -0.0006 - 0.2 * 0.0005
  // The middle term is twice the drawdown of 0.0006 and the last is the turnover of 0.2 times
  // 0.0005.
  EXPECT_EQ(m.objective_bps, -19);           // -0.0006 - 0.0012 - 0.0001
}

TEST(PostFilterEngine, ExitsStopBeforeTakeAndGapsAtTheOpen) {
  // Entry at 10 on session 201: stop 9.5, take 10.7, exit at the close of 240.
  const struct {
    const char* label;
    // Session 210 is itself a decision, but the high of 11 at session 200 is still within its
    // ten-session swing window, so a close of 10.5 there opens no second trade. By session 240
    // that high has left the window, and volume has to block the signal instead.
    int bar;
    double open, high, low, close, volume;
    // A tenth of the price move less the 0.6 % cost. The stop gives 0.1 * (-5 % - 0.6 %) = -56,
    // the gap to 9.0 gives 0.1 * (-10 % - 0.6 %) = -106, the open at 11.0 gives +94, the take at
    // 10.7 gives +64 and the close at 10.5 gives +44.
    int total_return_bps;
    // The reward takes off 1 for turnover and then twice the weighted fall from entry to the
    // lowest low, the exit bar included. For the plain stop the low is 9.4, so -56 - 1 - 2 * 0.1 *
    // 6 % = -177. The horizon case earns 44 but ends at 44 - 1 - 80 = -37, because its low reached
    // 9.6.
    int mean_reward_bps;
  } cases[] = {
      {"both reached: the stop", 210, 10, 10.8, 9.4, 10, 100, -56, -177},
      {"gap through the stop", 210, 9.0, 10, 8.9, 10, 100, -106, -327},
      {"gap over the take", 210, 11.0, 11.2, 10.4, 10.5, 100, 94, 93},
      {"the take", 210, 10, 10.8, 10, 10.5, 100, 64, 63},
      {"the entry bar stops", 201, 10, 10, 9.4, 9.6, 100, -56, -177},
      // Light volume keeps the exit bar itself from passing as a new signal.
      {"neither: the horizon close", 240, 10, 10.5, 9.6, 10.5, 50, 44, -37},
  };
  for (const auto& c : cases) {
    Call call = flat_call(2);
    breakout(call, 0, 200);
    set_bar(call, 0, c.bar, c.open, c.high, c.low, c.close, c.volume);
    const post::PostFilterRlMetrics m = train_metrics(call, loose_action());
    EXPECT_EQ(m.trades, 1) << c.label;
    EXPECT_EQ(m.total_return_bps, c.total_return_bps) << c.label;
    EXPECT_EQ(m.mean_episode_reward_bps, c.mean_reward_bps) << c.label;
    // A trade counts as winning after cost, which is why the flat trade of the test above had no
    // winner.
    EXPECT_EQ(m.winning_trades, c.total_return_bps > 0 ? 1 : 0) << c.label;
  }
}

TEST(PostFilterEngine, AdjustmentSessionsAtEntryAndExitRemoveTheTrade) {
  // The trade is decided on 200 and held from 201 to 240. An adjustment on any of the three tested
  // sessions of that span, both ends included, removes it. One on the decision session, on the
  // session after the exit or on a date outside the timeline leaves it alone.
  const struct {
    const char* label;
    std::string session;
    int trades;
  } cases[] = {
      {"entry", ref::weekday_session(201), 0},  {"exit", ref::weekday_session(240), 0},
      {"inside", ref::weekday_session(220), 0}, {"decision", ref::weekday_session(200), 1},
      {"after", ref::weekday_session(241), 1},  {"undated", "1900-01-01", 1},
  };
  for (const auto& c : cases) {
    Call call = flat_call(2);
    breakout(call, 0, 200);
    call.series[0].adjustment_sessions = {c.session};
    EXPECT_EQ(train_metrics(call, loose_action()).trades, c.trades) << c.label;
  }
}

TEST(PostFilterEngine, ARemovedTradeLeavesItsPlaceEmpty) {
  Call call = flat_call(4);
  // Falling closes of 11, 10.9, 10.8 and 10.7 give the four series distinct scores, so the
  // three-name limit picks series 0, 1 and 2.
  for (int s = 0; s < 4; ++s) breakout(call, s, 200, 11.0 - 0.1 * s);
  // The adjustment falls on the entry session of the best-ranked series. It must act after the
  // names are chosen: applied before the choice, it would let series 3 in and the count would be
  // 3.
  call.series[0].adjustment_sessions = {ref::weekday_session(201)};
  const post::PostFilterRlMetrics m = train_metrics(call, loose_action());
  EXPECT_EQ(m.trades, 2);  // series 1 and 2; series 3 does not step in
  EXPECT_EQ(m.active_episodes, 1);
}

TEST(PostFilterEngine, GatesOfTheObservation) {
  const struct {
    const char* label;
    // The nine values follow the order given above loose_action: swing, buffer, volume multiple,
    // confirmation sessions, trend, stop, take, horizon, names. Each case moves away from that
    // action only in the gate it examines. With two confirmation sessions the closes tested are 10
    // at session 199 and 11 at 200; the first equals the prior high of 10 but falls short of 10 *
    // 1.005 = 10.05.
    PolicyTuningAction action;
    void (*design)(Call&);
    int trades;
  } cases[] = {
      {"two confirmation closes at the prior high pass a zero buffer",
       {10, 0, 10000, 2, 5, 500, 700, 40, 3},
       [](Call&) {},
       1},
      {"but not a 0.5 % buffer", {10, 50, 10000, 2, 5, 500, 700, 40, 3}, [](Call&) {}, 0},
      {"one confirmation close clears it", {10, 50, 10000, 1, 5, 500, 700, 40, 3}, [](Call&) {}, 1},
      {"volume below 1.5 times the median",
       {10, 0, 15000, 1, 5, 500, 700, 40, 3},
       [](Call& c) { set_bar(c, 0, 200, 10, 11, 10, 11, 140); },
       0},
      // High closes before the swing window lift a 20-session average above
      // the close (on light volume, so that they pass nothing themselves).
      {"the moving average above the close",
       {10, 0, 10000, 1, 20, 500, 700, 40, 3},
       [](Call& c) {
         // Sessions 181 to 189 lift the 20-session average at 200 to (9 * 20 + 10 * 10 + 11) / 20
         // = 14.55, above the close of 11. Without them it is (19 * 10 + 11) / 20 = 10.05. Session
         // 180 keeps its close of 10, so the 20-session return stays at 10 % and the average alone
         // decides the case.
         for (int t = 181; t < 190; ++t) set_bar(c, 0, t, 20, 20, 20, 20, 50);
       },
       0},
      {"the same average below it", {10, 0, 10000, 1, 20, 500, 700, 40, 3}, [](Call&) {}, 1},
      {"a missing volume-window bar",
       {10, 0, 10000, 1, 5, 500, 700, 40, 3},
       [](Call& c) { c.series[0].bars.erase(c.series[0].bars.begin() + 185); },
       0},
      {"a missing bar 60 sessions back",
       {10, 0, 10000, 1, 5, 500, 700, 40, 3},
       [](Call& c) { c.series[0].bars.erase(c.series[0].bars.begin() + 140); },
       0},
  };
  // Designs run after breakout because some overwrite bar 200 and others erase an earlier bar,
  // which shifts the index of everything behind it. The second series keeps all 700 bars, so the
  // erased session remains on the timeline and shows up as a gap in series 0. Bar 185 lies outside
  // the swing and trend windows of decision 200, which leaves the volume window to notice it.
  for (const auto& c : cases) {
    Call call = flat_call(2);
    breakout(call, 0, 200);
    c.design(call);
    EXPECT_EQ(train_metrics(call, c.action).trades, c.trades) << c.label;
  }
}

TEST(PostFilterEngine, WindowsBeforeTheFirstSessionAndHugeFieldsMakeNothing) {
  Call call = flat_call(2);
  breakout(call, 0, 200);
  PolicyTuningAction long_trend = loose_action();
  // A window of n sessions ending at t begins at t - n + 1, so 202 sessions at t = 200 would begin
  // at -1. With 201 it begins exactly at 0, and the average of (200 * 10 + 11) / 201, just over
  // 10, is below the close of 11.
  long_trend.trend_moving_average_sessions = 202;  // begins before session 0 at t = 200
  EXPECT_EQ(train_metrics(call, long_trend).trades, 0);
  long_trend.trend_moving_average_sessions = 201;
  EXPECT_EQ(train_metrics(call, long_trend).trades, 1);

  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // The largest 32-bit value in every field makes sums such as t + horizon or t - window overflow
  // unless they are formed in a wider type.
  const PolicyTuningAction huge = {big, big, big, big, big, big, big, big, big};
  auto totals = post::detail::action_totals(call.input(), huge, 120, 285, call.cost);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->episodes, 0);  // t + H never falls inside the window
  PolicyTuningAction wide = huge;
  // A normal horizon brings the 25 episodes back, so the remaining huge fields reach the window
  // and gate arithmetic instead of being cut off by the horizon check.
  wide.outcome_horizon_sessions = 40;
  totals = post::detail::action_totals(call.input(), wide, 120, 285, call.cost);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->episodes, 25);
  EXPECT_EQ(totals->trades, 0);

  // A huge starting action is still valid input, since training succeeds with it. It has no
  // episode to measure, so its metrics must equal the default ones.
  call.starting = huge;
  auto result = post::train_full_policy_post_filter(call.input());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->starting_train_metrics, post::PostFilterRlMetrics{});
}

TEST(PostFilterEngine, FewerThanTwentyTrainTradesGiveTheRobustFloor) {
  // Flat series never trade, so every action ends on the floor and the order of the top trials
  // rests on the tie rule alone.
  Call call = flat_call(3);
  auto result = post::train_full_policy_post_filter(call.input());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->top_trials.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(result->top_trials[i].robust_value_bps, post::robust_floor_bps);
    EXPECT_EQ(result->top_trials[i].action, post::action_grid()[i]);  // equal keys: grid order
  }
  EXPECT_EQ(result->proposal_status, post::proposal_rejected_status);
  EXPECT_TRUE(result->top_five_research_rank.empty());
  EXPECT_EQ(result->actions_evaluated, 5832);

  // Nineteen breakouts in train leave the floor; twenty and ten in validation
  // over enough active episodes lift it for the loosest action.
  for (const int train_breakouts : {19, 20}) {
    Call some = flat_call(3);
    // Breakouts are 15 sessions apart, so the previous high of 11 has left the ten-session swing
    // window before the next one. Index i = 18 and i = 19 both fall on session 210, so 19 and 20
    // trades cover the same seven active episodes and only the trade count differs between the two
    // runs.
    for (int i = 0; i < train_breakouts; ++i) breakout(some, i % 3, 120 + 15 * (i / 3));
    // Ten validation breakouts fall on 350, 365, 380 and 395, all early enough for a 40-session
    // horizon to end before session 460.
    for (int i = 0; i < 10; ++i) breakout(some, i % 3, 350 + 15 * (i / 3));
    auto totals = post::detail::grid_totals(some.input());
    ASSERT_TRUE(totals.has_value());
    // The front entry belongs to the first grid action, as the totals are kept in grid order. The
    // trade counts are checked first, so that a floor value below can be traced to the threshold
    // and not to a badly designed cohort.
    const post::PostFilterRlMetrics train = post::detail::metrics_of(totals->train.front());
    const post::PostFilterRlMetrics validation = post::detail::metrics_of(totals->validation.front());
    EXPECT_EQ(train.trades, train_breakouts);
    EXPECT_EQ(validation.trades, 10);
    auto trained = post::train_full_policy_post_filter(some.input());
    ASSERT_TRUE(trained.has_value());
    if (train_breakouts == 19) {
      EXPECT_EQ(trained->top_trials.front().robust_value_bps, post::robust_floor_bps);
    } else {
      // Off the floor, the robust value is the worse of the train and validation mean rewards, so
      // a good result in one window cannot make up for a poor one in the other.
      EXPECT_EQ(trained->top_trials.front().robust_value_bps,
                std::min(trained->top_trials.front().train.mean_episode_reward_bps,
                         trained->top_trials.front().validation.mean_episode_reward_bps));
    }
  }
}

TEST(PostFilterEngine, CurrentRankingAtTheLatestSession) {
  Call call = flat_call(3);
  // Session 699 is the last one, so this breakout cannot become a historical trade. All trials
  // stay tied on the floor, the first grid action is selected, and only the current ranking sees
  // the signal.
  breakout(call, 1, 699);
  auto result = post::train_full_policy_post_filter(call.input());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->selected_challenger_action, loose_action());
  ASSERT_EQ(result->top_five_research_rank.size(), 1u);
  const post::PostFilterCandidateRank& row = result->top_five_research_rank.front();
  EXPECT_EQ(row.rank, 1);
  EXPECT_EQ(row.symbol, "sz300001");
  EXPECT_EQ(row.name, "Flat 1");
  EXPECT_TRUE(row.learned_gate_passed);
  EXPECT_EQ(row.breakout_distance_bps, 1000);
  EXPECT_EQ(row.volume_multiple_bps, 30000);
  EXPECT_EQ(row.return_20_sessions_bps, 1000);
  EXPECT_EQ(row.return_60_sessions_bps, 1000);
  // The 10.2 is the five-session average (4 * 10 + 11) / 5. The last term is 0.1 * 0.0784 =
  // 0.0078, which makes 0.2978 in total.
  EXPECT_EQ(row.research_score_bps, 2978);  // 0.09 + 0.2 + 0.1 * (11 / 10.2 - 1)
  EXPECT_EQ(row.total_policy_criteria, 80);
}

TEST(PostFilterEngine, InputChecksAndTheirOrder) {
  const Call ok = flat_call(2);
  // Every case in the table must give this same kind and text, so the error does not tell which
  // check refused the input; the label is what identifies a failing case.
  const PostFilterRlError invalid{PostFilterRlError::Kind::InvalidInput, "full-policy post-filter RL input is invalid"};
  const struct {
    const char* label;
    void (*change)(Call&);
  } cases[] = {
      {"one series", [](Call& c) { c.series.pop_back(); }},
      {"101 series", [](Call& c) { c.series.resize(101, c.series[0]); }},
      {"blank contract", [](Call& c) { c.contract = "\t"; }},
      {"blank selection digest", [](Call& c) { c.selection_digest = ""; }},
      {"blank catalog digest", [](Call& c) { c.catalog_digest = " "; }},
      {"74 criteria", [](Call& c) { c.criteria = ref::criterion_catalog(74); }},
      {"a blank criterion", [](Call& c) { c.criteria[3] = "  "; }},
      {"next session of 9 characters", [](Call& c) { c.next_session = "2026-7-28"; }},
      {"next session of 10 bytes that are not UTF-8", [](Call& c) { c.next_session = "2026-07-2\xff"; }},
      {"negative buffer", [](Call& c) { c.starting.breakout_buffer_bps = -1; }},
      {"zero horizon", [](Call& c) { c.starting.outcome_horizon_sessions = 0; }},
      {"zero names", [](Call& c) { c.starting.maximum_selected_names = 0; }},
      {"weight 0", [](Call& c) { c.weight = 0; }},
      {"weight 1001", [](Call& c) { c.weight = 1001; }},
      {"negative cost", [](Call& c) { c.cost = -1; }},
      {"stressed below cost", [](Call& c) { c.stressed = 59; }},
      {"blank name", [](Call& c) { c.series[1].name = ""; }},
      {"one bar", [](Call& c) { c.series[1].bars.resize(1); }},
      {"low above close", [](Call& c) { c.series[1].bars[9].low = 10.01; }},
      {"two bars on one session", [](Call& c) { c.series[1].bars[9].session = c.series[1].bars[8].session; }},
      // The input checks come before the criteria's own.
      {"74 criteria with a repeat",
       [](Call& c) {
         c.criteria = ref::criterion_catalog(74);
         c.criteria[2] = c.criteria[1];
       }},
  };
  // Each case starts from a fresh copy of the valid call, so changes do not add up and a refusal
  // can only come from the one just made.
  for (const auto& c : cases) {
    Call call = ok;
    c.change(call);
    auto result = post::train_full_policy_post_filter(call.input());
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), invalid) << c.label;
  }

  // The accepted side of several limits at once: 75 criteria where 74 are refused, and a buffer,
  // weight and costs at their lowest values. The stressed cost may equal the normal one.
  Call zero_buffer = ok;
  zero_buffer.starting.breakout_buffer_bps = 0;
  zero_buffer.criteria = ref::criterion_catalog(75);
  zero_buffer.weight = 1;
  zero_buffer.cost = 0;
  zero_buffer.stressed = 0;
  EXPECT_TRUE(post::train_full_policy_post_filter(zero_buffer.input()).has_value());

  Call repeated = ok;
  // The repeat is appended, so the count stays above the minimum and the uniqueness check, which
  // has its own text, is the one that answers.
  repeated.criteria.push_back(repeated.criteria[5]);
  auto result = post::train_full_policy_post_filter(repeated.input());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "full-policy post-filter RL criterion IDs must be unique");

  Call missing = ok;
  // Replacing an entry keeps both the count and the uniqueness intact, which leaves only the check
  // for the criterion that the engine can evaluate.
  missing.criteria[0] = "price-volume.something-else";
  result = post::train_full_policy_post_filter(missing.input());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text,
            "full-policy post-filter RL catalog is missing evaluable criterion price-volume.breakout-confirmed-entry");

  Call short_timeline = flat_call(2, 699);
  result = post::train_full_policy_post_filter(short_timeline.input());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "full-policy post-filter RL requires at least 700 timeline sessions");
}

TEST(PostFilterEngine, TimelineAndSplit) {
  Call call = flat_call(2, 700);
  // The copy comes from the vector's own element; std::vector::push_back handles that even when it
  // has to reallocate.
  call.series.push_back(call.series[0]);
  call.series[2].symbol = "sz300002";
  // Series 0 and 2 share the largest bar count; series 2 has a session that
  // series 0 lacks, which the timeline drops.
  call.series[2].bars[400].session = ref::weekday_session(400).substr(0, 8) + "99";
  std::sort(call.series[2].bars.begin(), call.series[2].bars.end(),
            [](const PostFilterBar& a, const PostFilterBar& b) { return a.session < b.session; });
  // A series of 650 bars is accepted: the minimum of 700 sessions applies to the timeline, not to
  // each series. Being shorter, this one cannot supply the timeline.
  call.series[1].bars.resize(650);
  auto result = post::train_full_policy_post_filter(call.input());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->timeline_session_count, 700);
  EXPECT_EQ(result->earliest_session, ref::weekday_session(0));
  EXPECT_EQ(result->latest_session, ref::weekday_session(699));
  // The pairs are the inclusive first and last sessions of train, validation and holdout. Sessions
  // 285 to 349 and 460 to 524 lie between them, 65 each, matching the purge length in the report.
  const post::PostFilterRlSplit expected{{ref::weekday_session(120), ref::weekday_session(284),
                                          ref::weekday_session(350), ref::weekday_session(459),
                                          ref::weekday_session(525), ref::weekday_session(699)}};
  EXPECT_EQ(result->split, expected);
}

// Acceptance needs a robust value off the floor, at least 10 holdout trades and a stressed
// objective above 0. Starting from an accepted set, each step below breaks one of these.
TEST(PostFilterReport, ProposalStatusRule) {
  post::PostFilterRlMetrics holdout{};
  holdout.trades = 10;
  holdout.objective_bps = 1;
  post::PostFilterRlMetrics stressed = holdout;
  EXPECT_EQ(post::proposal_status(1, holdout, stressed), post::proposal_accepted_status);
  EXPECT_EQ(post::proposal_status(post::robust_floor_bps, holdout, stressed), post::proposal_rejected_status);
  stressed.objective_bps = 0;
  EXPECT_EQ(post::proposal_status(1, holdout, stressed), post::proposal_rejected_status);
  holdout.trades = 9;
  // The holdout metrics are passed twice because the stressed objective was set to 0 above. That
  // way the 9 trades are the only reason left for rejection.
  EXPECT_EQ(post::proposal_status(1, holdout, holdout), post::proposal_rejected_status);
}

TEST(PostFilterReport, KeysFixedTextsAndCriteria) {
  Call call = flat_call(2);
  // A signal at the latest session gives the ranking one row, whose keys and blockers are checked
  // further down.
  breakout(call, 0, 699);
  auto result = post::train_full_policy_post_filter(call.input());
  ASSERT_TRUE(result.has_value());
  const tessary::json::Value doc = tessary::json::to_json(*result);
  // Names are collected in document order and compared as a whole, so a key that is added, renamed
  // or moved fails the test. Readers of the compact text, or of a digest over it, depend on that
  // order.
  std::vector<std::string> keys;
  for (const auto& member : doc.as_object()) keys.emplace_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract",
                                            "algorithm",
                                            "experiment_class",
                                            "source_selection_contract",
                                            "source_selection_digest",
                                            "source_selection_immutable",
                                            "source_policy_id",
                                            "source_policy_version",
                                            "source_policy_document_sha256",
                                            "source_policy_summary_sha256",
                                            "source_policy_catalog_sha256",
                                            "policy_tuning_form_id",
                                            "policy_tuning_form_version",
                                            "cohort_count",
                                            "timeline_session_count",
                                            "earliest_session",
                                            "latest_session",
                                            "next_session",
                                            "split",
                                            "actions_evaluated",
                                            "tuning_starting_action",
                                            "starting_train_metrics",
                                            "starting_validation_metrics",
                                            "starting_holdout_metrics",
                                            "selected_challenger_action",
                                            "train_metrics",
                                            "validation_metrics",
                                            "holdout_metrics",
                                            "stressed_holdout_metrics",
                                            "top_trials",
                                            "top_five_research_rank",
                                            "total_policy_criteria",
                                            "historically_evaluable_criteria",
                                            "historically_unavailable_criteria",
                                            "tuned_parameter_paths",
                                            "deferred_hardening",
                                            "data_limitations",
                                            "proposal_status",
                                            "ranking_status",
                                            "follows_policy",
                                            "recommendation_eligible",
                                            "automatic_application"}));
  for (const char* key : {"source_policy_document_sha256", "source_policy_summary_sha256"}) {
    const std::string_view digest = doc.find(key)->as_string();
    // 7 characters of prefix and 64 hexadecimal digits for the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(digest.size(), 71u);
    EXPECT_EQ(digest.substr(0, 7), "sha256:");
  }
  EXPECT_NE(doc.find("source_policy_document_sha256")->as_string(),
            doc.find("source_policy_summary_sha256")->as_string());
  EXPECT_EQ(doc.find("total_policy_criteria")->as_integer(), 80);
  const auto& unavailable = doc.find("historically_unavailable_criteria")->as_array();
  // The catalog has 80 criteria and one of them can be evaluated from price and volume history,
  // which leaves 79. The first and last entries show that they keep catalog order.
  ASSERT_EQ(unavailable.size(), 79u);
  EXPECT_EQ(unavailable.front().as_string(), "policy.criterion-1");
  EXPECT_EQ(unavailable.back().as_string(), "policy.criterion-79");
  EXPECT_EQ(tessary::json::write_compact(*doc.find("historically_evaluable_criteria")),
            "[\"price-volume.breakout-confirmed-entry\"]");
  EXPECT_EQ(tessary::json::write_compact(*doc.find("split")).substr(0, 15), "{\"train_start\":");
  EXPECT_NE(tessary::json::write_compact(*doc.find("split")).find("\"purge_sessions\":65,\"episode_step_sessions\":5}"),
            std::string::npos);
  EXPECT_EQ(tessary::json::write_compact(*doc.find("tuning_starting_action")),
            "{\"swing_lookback_sessions\":20,\"breakout_buffer_bps\":50,\"minimum_volume_multiple_bps\":12500,"
            "\"breakout_confirmation_sessions\":2,\"trend_moving_average_sessions\":20,\"stop_loss_bps\":800,"
            "\"take_profit_bps\":1500,\"outcome_horizon_sessions\":40,\"maximum_selected_names\":5}");
  const auto& ranking = doc.find("top_five_research_rank")->as_array();
  ASSERT_EQ(ranking.size(), 1u);
  std::vector<std::string> row_keys;
  for (const auto& member : ranking.front().as_object()) row_keys.emplace_back(member.name);
  EXPECT_EQ(row_keys,
            (std::vector<std::string>{"rank", "symbol", "name", "learned_gate_passed", "research_score_bps",
                                      "breakout_distance_bps", "volume_multiple_bps", "return_20_sessions_bps",
                                      "return_60_sessions_bps", "evaluable_policy_criteria", "total_policy_criteria",
                                      "blockers", "follows_policy", "recommendation_eligible"}));
  EXPECT_EQ(tessary::json::write_compact(*ranking.front().find("blockers")),
            "[\"most-full-policy-criteria-have-no-historical-evidence\",\"complete-policy-evidence-missing\"]");
  EXPECT_EQ(doc.find("data_limitations")->as_array().size(), 7u);
  EXPECT_EQ(doc.find("tuned_parameter_paths")->as_array().size(), 9u);
  EXPECT_EQ(doc.find("deferred_hardening")->as_array().size(), 4u);
  EXPECT_TRUE(doc.find("source_selection_immutable")->as_bool());
  EXPECT_EQ(doc.find("ranking_status")->as_string(), "research-priority-only-not-investment-ready");

  // With nothing passing at the latest session the ranking is an empty array.
  Call quiet = flat_call(2);
  auto empty = post::train_full_policy_post_filter(quiet.input());
  ASSERT_TRUE(empty.has_value());
  // An empty ranking must still be written as [], not left out or written as null, so readers can
  // treat the key as an array in both cases.
  EXPECT_EQ(tessary::json::write_compact(*tessary::json::to_json(*empty).find("top_five_research_rank")), "[]");
}

// ---- Against the reference engine -------------------------------------------------

TEST(PostFilterEngine, MatchesTheReferenceEngineOnRandomCohorts) {
  const ref::CohortShape shapes[] = {
      {3, 700, 11, 0.002, 1, true},
      {5, 720, 12, 0.004, 2, true},
      {2, 720, 13, 0.0, 0, false},
      {4, 760, 14, 0.002, 3, true},
  };
  int judged = 0;
  for (const ref::CohortShape& shape : shapes) {
    Call call;
    call.series = ref::post_filter_series(ref::random_cohort(shape));
    // The off-grid starting action goes through the same comparison as the grid. At decision 120
    // its trend window of 150 sessions would begin at 120 - 150 + 1 = -29.
    call.starting = {15, 25, 11000, 3, 150, 650, 1200, 50, 7};  // a trend window that can reach before session 0
    post::detail::GridTotals slow;
    // The reference also fills slow with its totals for each grid action, so a mismatch can be
    // pinned to one action before the finished results are compared.
    const auto reference = ref::reference_train_post_filter(call.input(), &slow);
    const auto fast = post::detail::grid_totals(call.input());
    const auto production = post::train_full_policy_post_filter(call.input());
    ASSERT_TRUE(fast.has_value() && production.has_value() && reference.has_value()) << shape.seed;
    // Has to hold before the loop, which uses the same index for both engines.
    ASSERT_EQ(slow.train.size(), fast->train.size());
    for (std::size_t i = 0; i < fast->train.size(); ++i) {
      ASSERT_TRUE(same_totals(fast->train[i], slow.train[i])) << "seed " << shape.seed << " action " << i;
      ASSERT_TRUE(same_totals(fast->validation[i], slow.validation[i])) << "seed " << shape.seed << " action " << i;
    }
    EXPECT_EQ(*production, *reference) << "seed " << shape.seed;
    EXPECT_EQ(tessary::json::write_compact(tessary::json::to_json(*production)),
              tessary::json::write_compact(tessary::json::to_json(*reference)));
    // Counts the top trials that got off the floor. Two engines that never traded would agree
    // trivially, so the check after the loop demands more than 10 real values over the four
    // cohorts.
    for (const auto& trial : production->top_trials) judged += trial.robust_value_bps != post::robust_floor_bps;
  }
  EXPECT_GT(judged, 10);
}

TEST(PostFilterEngine, DirectEvaluationMatchesTheReferenceOffTheGrid) {
  Call call;
  call.series = ref::post_filter_series(ref::random_cohort({4, 740, 21, 0.003, 2, true}));
  const PolicyTuningAction actions[] = {{7, 0, 9000, 1, 3, 300, 400, 12, 1},
                                        {33, 75, 10500, 4, 90, 1500, 2500, 70, 9},
                                        {2, 10, 20000, 1, 130, 100, 100, 5, 2},
                                        {60, 0, 10000, 2, 60, 2000, 3000, 100, 4}};
  for (const PolicyTuningAction& action : actions) {
    // The range starting at session 0 makes the first decisions look back past the beginning of
    // the data. The other two start with history in front of them, and the last one ends on the
    // final session.
    for (const auto& [start, end] : {std::pair{0, 740}, std::pair{120, 305}, std::pair{555, 740}}) {
      const auto fast = post::detail::action_totals(call.input(), action, start, end, 90);
      const auto slow = ref::reference_action_totals(call.input(), action, start, end, 90);
      ASSERT_TRUE(fast.has_value() && slow.has_value());
      EXPECT_TRUE(same_totals(*fast, *slow)) << action.swing_lookback_sessions << " " << start;
    }
  }
}

TEST(PostFilterEngine, ObservationsMatchTheReferenceToTheBit) {
  Call call;
  call.series = ref::post_filter_series(ref::random_cohort({5, 720, 41, 0.003, 1, true}));
  std::vector<PolicyTuningAction> actions(post::action_grid().begin(), post::action_grid().begin() + 3);
  // An action from deep inside the grid joins the first three, which are neighbours, and the next
  // line adds one that is not taken from the grid.
  actions.push_back(post::action_grid()[4000]);
  actions.push_back({13, 30, 9000, 3, 41, 700, 900, 45, 4});
  int present = 0;
  for (const PolicyTuningAction& action : actions) {
    // Starting at 55 puts the first 60-session lookback at -5, before the timeline, so the engines
    // must also agree on decisions with too little history.
    for (std::int64_t t = 55; t < 720; t += 5) {
      const auto fast = post::detail::observations_at(call.input(), action, t);
      const auto slow = ref::reference_observations_at(call.input(), action, t);
      ASSERT_TRUE(fast.has_value() && slow.has_value());
      for (std::size_t j = 0; j < fast->size(); ++j) {
        const auto& a = (*fast)[j];
        const auto& b = (*slow)[j];
        // The count guards against a hollow pass in which both engines report nothing: five
        // actions at 133 sessions each must yield more than 1000 present observations.
        present += a.present;
        ASSERT_EQ(a.present, b.present) << t << " " << j;
        ASSERT_EQ(a.passed, b.passed) << t << " " << j;
        ASSERT_TRUE(same_bits(a.score, b.score) && same_bits(a.breakout_distance, b.breakout_distance) &&
                    same_bits(a.volume_multiple, b.volume_multiple) &&
                    same_bits(a.return_20_sessions, b.return_20_sessions) &&
                    same_bits(a.return_60_sessions, b.return_60_sessions))
            << t << " " << j;
      }
    }
  }
  EXPECT_GT(present, 1000);
}

TEST(PostFilterEngine, MatchesTheReferenceWhenScoresTie) {
  Call call;
  call.series = ref::post_filter_series(ref::random_cohort({3, 700, 31, 0.0, 1, false}));
  // Identical bars give series 0 and 1 equal scores under different symbols, and the copy added
  // next ties with series 0 in symbol as well. The choice then rests on the tie-breaking order,
  // which must be the same in both engines.
  call.series[1].bars = call.series[0].bars;
  call.series.push_back(call.series[0]);  // the same symbol twice
  const auto production = post::train_full_policy_post_filter(call.input());
  const auto reference = ref::reference_train_post_filter(call.input());
  ASSERT_TRUE(production.has_value() && reference.has_value());
  EXPECT_EQ(*production, *reference);
}

}  // namespace
