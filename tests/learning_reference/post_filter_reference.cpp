// The post-filter learning engine exactly as described, one step after
// another.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tessary/text/text.hpp"
#include "tests/learning_reference/learning_reference.hpp"
#include "tests/learning_reference/reference_common.hpp"

namespace tests::learning_reference {
namespace {

using namespace post;
using ashare::cohort_learning::CohortBar;

// The timeline-indexed form of a series that signals and trades both read. An empty slot is a
// session on which the series has no bar.
struct AlignedSeries {
  std::string symbol;
  std::string name;
  std::vector<std::string> adjustment_sessions;
  std::vector<std::optional<CohortBar>> bars;
};

// symbol and name point into the aligned series, so an observation must not outlive that vector or
// survive a change to it. An observation can exist with passed false: its data was complete but a
// gate failed.
struct SignalObservation {
  const std::string* symbol;
  const std::string* name;
  std::size_t position;  // in the cohort: the last tie key
  bool passed;
  double score;
  double breakout_distance;
  double volume_multiple;
  double return_20_sessions;
  double return_60_sessions;
};

// adverse_excursion is the deepest fall below the entry price as a fraction of it, and is never
// negative.
struct TradeOutcome {
  double net_return;
  double adverse_excursion;
};

// The defaults describe an episode in which nothing was traded. episode_outcome returns them
// unchanged in that case.
struct EpisodeOutcome {
  bool active = false;
  int trades = 0;
  int winning_trades = 0;
  double episode_return = 0;
  double turnover = 0;
  double reward = 0;
};

bool validate_series(const PostFilterSeries& s) { return !blank(s.symbol) && !blank(s.name) && valid_bar_list(s.bars); }

// Builds 3*3*3*2*2*2*3*3*3 = 5832 actions. Consecutive actions differ first in the take profit,
// the innermost loop. Totals and trial indexes follow this order, so reordering the loops would
// change which action an index refers to.
std::vector<PolicyTuningAction> grid() {
  std::vector<PolicyTuningAction> out;
  for (int s : {10, 20, 40})
    for (int b : {0, 50, 100})
      for (int v : {10000, 12500, 15000})
        for (int c : {1, 2})
          for (int h : {40, 65})
            for (int n : {3, 5})
              for (int g : {5, 20, 60})
                for (int l : {500, 800, 1200})
                  for (int p : {700, 1000, 1500}) {
                    PolicyTuningAction a;
                    a.swing_lookback_sessions = s;
                    a.breakout_buffer_bps = b;
                    a.minimum_volume_multiple_bps = v;
                    a.breakout_confirmation_sessions = c;
                    a.outcome_horizon_sessions = h;
                    a.maximum_selected_names = n;
                    a.trend_moving_average_sessions = g;
                    a.stop_loss_bps = l;
                    a.take_profit_bps = p;
                    out.push_back(a);
                  }
  return out;
}

// Takes a copy so that sorting leaves the caller's values alone. {4, 1, 3, 2} gives 2.5, and an
// empty list gives 0.
double median(std::vector<double> values) {
  // Ascending, NaN last.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    // A plain < is not a valid ordering for std::sort once a NaN is present, so NaN is placed last
    // explicitly.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  if (values.empty()) return 0;
  const std::size_t m = values.size() / 2;
  if (values.size() % 2 == 1) return values[m];
  return (values[m - 1] + values[m]) * 0.5;
}

// Returns nothing when a needed bar is missing or a base value is not positive, and an observation
// with passed false when the data is there but a gate fails. Only lower bounds are checked, so t
// must be below the number of bars.
std::optional<SignalObservation> signal_observation(const AlignedSeries& a, std::size_t position, long long t,
                                                    const PolicyTuningAction& x) {
  const long long S = x.swing_lookback_sessions;
  const long long C = x.breakout_confirmation_sessions;
  const long long G = x.trend_moving_average_sessions;
  // The 60-session return needs this much history whatever the action is. The next two checks
  // matter for actions with longer windows than that.
  if (t < 60) return std::nullopt;
  if (t - C - S + 1 < 0) return std::nullopt;
  if (t - G + 1 < 0) return std::nullopt;
  auto bar = [&](long long i) -> const std::optional<CohortBar>& { return a.bars[static_cast<std::size_t>(i)]; };
  if (!bar(t) || !bar(t - 20) || !bar(t - 60)) return std::nullopt;

  double prior_high = 0;
  // The high is taken before the confirmation days. With t = 100, S = 20 and C = 2 it covers
  // sessions 79 to 98, and sessions 99 and 100 must then confirm.
  for (long long k = t - C - S + 1; k <= t - C; ++k) {
    if (!bar(k)) return std::nullopt;
    prior_high = std::max(prior_high, bar(k)->high);
  }
  if (!(prior_high > 0)) return std::nullopt;

  bool confirmed = true;
  for (long long k = t - C + 1; k <= t; ++k) {
    if (!bar(k)) return std::nullopt;
    // The loop goes on after a failed close, because a missing bar later in it must still give no
    // observation instead of a failed one.
    if (!(bar(k)->close >= prior_high * (x.breakout_buffer_bps / 10000.0 + 1))) confirmed = false;
  }

  // Covers the 20 sessions before t, so the median is the mean of the two middle volumes. A single
  // day of extreme volume hardly moves it.
  std::vector<double> volumes;
  for (long long k = t - 20; k <= t - 1; ++k) {
    if (!bar(k)) return std::nullopt;
    volumes.push_back(bar(k)->volume);
  }
  const double volume_median = median(volumes);
  // Written as a negation so that a NaN median is rejected together with zero, before it is used
  // as a divisor.
  if (!(volume_median > 0)) return std::nullopt;

  double sum = 0;
  // Unlike the volume window, this average includes t: with G = 5 and t = 100 it covers sessions
  // 96 to 100.
  for (long long k = t - G + 1; k <= t; ++k) {
    if (!bar(k)) return std::nullopt;
    sum += bar(k)->close;
  }
  const double moving_average = sum / G;

  const double close = bar(t)->close;
  SignalObservation o;
  o.symbol = &a.symbol;
  o.name = &a.name;
  o.position = position;
  o.breakout_distance = close / prior_high - 1;
  o.return_20_sessions = close / bar(t - 20)->close - 1;
  o.return_60_sessions = close / bar(t - 60)->close - 1;
  o.volume_multiple = bar(t)->volume / volume_median;
  // A volume multiple exactly at the minimum and a close exactly at the average both pass, but a
  // 20-session return of zero does not. The 60-session return affects only the score.
  o.passed = confirmed && x.minimum_volume_multiple_bps / 10000.0 <= o.volume_multiple && o.return_20_sessions > 0 &&
             moving_average <= close;
  // For example, a breakout distance of 0.02, returns of 0.1 and 0.2, a volume multiple of 2 and a
  // close 5% above the average score 0.007 + 0.035 + 0.04 + 0.1 + 0.005 = 0.187. The order of the
  // sums matters for bit-for-bit comparison.
  o.score = 0.35 * o.breakout_distance + 0.35 * o.return_20_sessions + 0.2 * o.return_60_sessions +
            0.1 * (o.volume_multiple - 1) + 0.1 * (close / moving_average - 1);
  return o;
}

// Enters at the open after the signal and leaves at the stop, the take profit or the close of
// session e, whichever comes first. Returns nothing if the horizon runs past the data, crosses an
// adjustment, or has a missing bar before the exit.
std::optional<TradeOutcome> historical_trade(const AlignedSeries& a, long long t, const PolicyTuningAction& x,
                                             int cost) {
  const long long n = static_cast<long long>(a.bars.size());
  const long long e = t + x.outcome_horizon_sessions;
  if (!(e < n)) return std::nullopt;
  auto bar = [&](long long i) -> const std::optional<CohortBar>& { return a.bars[static_cast<std::size_t>(i)]; };
  if (!bar(t + 1) || !bar(e)) return std::nullopt;
  if (crosses_adjustment_event(a.adjustment_sessions, bar(t + 1)->session, bar(e)->session)) return std::nullopt;
  const double entry = bar(t + 1)->open;
  const double stop_price = entry * (1 - x.stop_loss_bps / 10000.0);
  const double take_price = entry * (x.take_profit_bps / 10000.0 + 1);
  double exit = bar(e)->close;
  double adverse = 0;
  for (long long k = t + 1; k <= e; ++k) {
    if (!bar(k)) return std::nullopt;
    // Updated before the exit tests, so the exit day counts with its full low. With an entry of
    // 20, a stop at 18.4 and a low of 17, the excursion is 0.15 even if the trade leaves at 18.4.
    adverse = std::max(adverse, 1 - bar(k)->low / entry);
    // Daily bars don't tell which price came first, so a session that touches both levels counts
    // as a stop. An open below the stop fills at that open.
    if (bar(k)->low <= stop_price) {
      exit = std::min(bar(k)->open, stop_price);
      break;
    } else if (bar(k)->high >= take_price) {
      // An open above the target fills at the open. With an entry of 20 and 1500 bps the target is
      // 23, and an open of 24 exits at 24.
      exit = std::max(bar(k)->open, take_price);
      break;
    }
  }
  return TradeOutcome{(exit / entry - 1) + cost / -10000.0, std::max(adverse, 0.0)};
}

// Passing observations come first, then the higher score, then the symbol. The unique position
// settles what is left, so the order doesn't depend on how std::sort treats ties.
int compare_signal(const SignalObservation& a, const SignalObservation& b) {
  if (a.passed != b.passed) return a.passed ? -1 : 1;
  if (const int by_score = compare_score_descending(a.score, b.score); by_score != 0) return by_score;
  if (const int by_symbol = text_compare(*a.symbol, *b.symbol); by_symbol != 0) return by_symbol;
  return a.position < b.position ? -1 : (a.position > b.position ? 1 : 0);
}

// Looks only at bars up to t, never at the trade that follows. That lets the same ranking serve
// past episodes and the last session, which has no future yet.
std::vector<SignalObservation> ranked_passing(const std::vector<AlignedSeries>& aligned, long long t,
                                              const PolicyTuningAction& x) {
  std::vector<SignalObservation> kept;
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    auto o = signal_observation(aligned[i], i, t, x);
    if (o && o->passed) kept.push_back(*o);
  }
  std::sort(kept.begin(), kept.end(),
            [](const SignalObservation& a, const SignalObservation& b) { return compare_signal(a, b) < 0; });
  return kept;
}

EpisodeOutcome episode_outcome(const std::vector<AlignedSeries>& aligned, long long t, const PolicyTuningAction& x,
                               int weight, int cost) {
  const std::vector<SignalObservation> kept = ranked_passing(aligned, t, x);
  // The names are fixed before it is known whether they can be traded.
  const long long k = std::min<long long>(x.maximum_selected_names, static_cast<long long>(kept.size()));
  const double w = weight / 10000.0;
  EpisodeOutcome out;
  double R = 0;
  double D = 0;
  for (long long i = 0; i < k; ++i) {
    const SignalObservation& o = kept[static_cast<std::size_t>(i)];
    auto trade = historical_trade(aligned[o.position], t, x, cost);
    // A name without a usable trade leaves its place empty and the next in rank does not move up.
    // If the second of three selected names has none, the episode holds two trades.
    if (!trade) continue;
    out.trades += 1;
    if (trade->net_return > 0) out.winning_trades += 1;
    R += w * trade->net_return;
    D += w * trade->adverse_excursion;
  }
  if (out.trades == 0) return EpisodeOutcome{};
  out.active = true;
  out.episode_return = R;
  // Only completed trades count, each once for buying and once for selling.
  out.turnover = (w * out.trades) + (w * out.trades);
  // With R = 0.03, D = 0.01 and a turnover of 0.3 the reward is 0.03 - 0.02 - 0.00015 = 0.00985.
  out.reward = (R - (D + D)) + out.turnover * -0.0005;
  return out;
}

post::detail::WindowTotals evaluate_action(const std::vector<AlignedSeries>& aligned, long long start, long long end,
                                           const PolicyTuningAction& x, int weight, int cost) {
  post::detail::WindowTotals m;
  double equity = 1, peak = 1, drawdown = 0, turnover = 0, mean = 0;
  // Signals come every 5 sessions whatever the horizon, so with a horizon of 40 the holding
  // periods of neighbouring episodes overlap. Returns are still compounded one after another in
  // signal order. The exit must stay before end.
  for (long long t = std::max<long long>(start, 60); t + x.outcome_horizon_sessions < end; t += 5) {
    // Counts each signal date visited, even those without a trade. active_episodes counts the ones
    // that traded.
    m.episodes += 1;
    const EpisodeOutcome o = episode_outcome(aligned, t, x, weight, cost);
    if (!o.active) continue;
    m.active_episodes += 1;
    m.trades += o.trades;
    m.winning_trades += o.winning_trades;
    equity = equity * (1 + o.episode_return);
    peak = std::max(peak, equity);
    drawdown = std::max(drawdown, 1 - equity / peak);
    turnover += o.turnover;
    // A running mean over active episodes: rewards of 0.02 and 0.04 give 0.02 and then 0.03.
    // active_episodes has to be raised first, or the first division would be by zero.
    mean = mean + (o.reward - mean) / m.active_episodes;
  }
  m.path.equity = equity;
  m.path.peak = peak;
  m.path.drawdown = drawdown;
  m.turnover = turnover;
  m.mean_reward = mean;
  return m;
}

// The fields are filled by position, so their order must match the record's. The objective comes
// from the unrounded path values, while the mean reward is reported separately and is what selects
// an action.
PostFilterRlMetrics metrics(const post::detail::WindowTotals& x) {
  const double total = x.path.equity - 1;
  const double drawdown = x.path.drawdown;
  return {x.episodes,
          x.active_episodes,
          x.trades,
          x.winning_trades,
          reference_round_bps(total),
          reference_round_bps(drawdown),
          reference_round_bps(x.turnover),
          reference_round_bps(x.mean_reward),
          reference_round_bps((total - (drawdown + drawdown)) + x.turnover * -0.0005)};
}

// v and h are timeline indexes: training lies before v, validation from v up to h, and the holdout
// from h to n.
struct Prepared {
  std::vector<std::string> timeline;
  std::vector<AlignedSeries> aligned;
  long long n = 0, v = 0, h = 0;
};

// The order of the checks decides which error is reported when several apply: general input,
// repeated criterion, missing criterion, too few sessions, then the split. Series are aligned only
// after all of them pass.
RlResult<Prepared> prepare(const PostFilterRlInput& in) {
  const PolicyTuningAction& a = in.starting_action;
  bool ok = in.series.size() >= 2 && in.series.size() <= 100 && !blank(in.source_selection_contract) &&
            !blank(in.source_selection_digest) && !blank(in.source_policy_catalog_sha256) &&
            in.criterion_ids.size() > 74 && tessary::text::valid_utf8(in.next_session) &&
            tessary::text::utf16_length(in.next_session) == 10 &&
            a.breakout_buffer_bps >= 0 && a.swing_lookback_sessions > 0 && a.minimum_volume_multiple_bps > 0 &&
            a.breakout_confirmation_sessions > 0 && a.trend_moving_average_sessions > 0 && a.stop_loss_bps > 0 &&
            a.take_profit_bps > 0 && a.outcome_horizon_sessions > 0 && a.maximum_selected_names > 0 &&
            in.cost_bps >= 0 && in.stressed_cost_bps >= in.cost_bps && in.weight_bps >= 1 && in.weight_bps <= 1000;
  for (const std::string& id : in.criterion_ids) ok = ok && !blank(id);
  for (const PostFilterSeries& s : in.series) ok = ok && validate_series(s);
  if (!ok)
    return std::unexpected(
        PostFilterRlError{PostFilterRlError::Kind::InvalidInput, "full-policy post-filter RL input is invalid"});
  for (std::size_t i = 0; i < in.criterion_ids.size(); ++i) {
    for (std::size_t j = i + 1; j < in.criterion_ids.size(); ++j) {
      if (in.criterion_ids[i] == in.criterion_ids[j]) {
        return std::unexpected(PostFilterRlError{PostFilterRlError::Kind::RepeatedCriterion,
                                                 "full-policy post-filter RL criterion IDs must be unique"});
      }
    }
  }
  if (std::find(in.criterion_ids.begin(), in.criterion_ids.end(), "price-volume.breakout-confirmed-entry") ==
      in.criterion_ids.end()) {
    return std::unexpected(PostFilterRlError{
        PostFilterRlError::Kind::MissingCriterion,
        "full-policy post-filter RL catalog is missing evaluable criterion price-volume.breakout-confirmed-entry"});
  }
  // The longest series defines the timeline, and the earliest one wins a tie. Sessions found only
  // in other series add nothing to it.
  std::size_t reference = 0;
  for (std::size_t i = 0; i < in.series.size(); ++i) {
    if (in.series[i].bars.size() > in.series[reference].bars.size()) reference = i;
  }
  Prepared out;
  for (const CohortBar& b : in.series[reference].bars) out.timeline.push_back(b.session);
  out.n = static_cast<long long>(out.timeline.size());
  if (out.n < 700) {
    return std::unexpected(PostFilterRlError{PostFilterRlError::Kind::TooFewSessions,
                                             "full-policy post-filter RL requires at least 700 timeline sessions"});
  }
  // With 700 sessions v is 350 and h is 525, which leaves 175 sessions in each of the last two
  // parts.
  out.v = out.n / 2;
  out.h = (3 * out.n) / 4;
  if (!(out.n - out.h > 65 && out.n > 371 && out.v < out.h - 65)) {
    return std::unexpected(
        PostFilterRlError{PostFilterRlError::Kind::SplitTooShort, "full-policy post-filter RL split is too short"});
  }
  for (const PostFilterSeries& s : in.series) {
    out.aligned.push_back({s.symbol, s.name, s.adjustment_sessions, align_bars(s.bars, out.timeline)});
  }
  return out;
}

}  // namespace

// Evaluates one action over a window chosen by the caller, with the weight from the input. end
// must not exceed the timeline length, since the window is not clamped. The action may lie outside
// the grid.
RlResult<post::detail::WindowTotals> reference_action_totals(const PostFilterRlInput& input,
                                                             const PolicyTuningAction& action, long long start,
                                                             long long end, int cost_bps) {
  auto prepared = prepare(input);
  if (!prepared) return std::unexpected(prepared.error());
  return evaluate_action(prepared->aligned, start, end, action, input.weight_bps, cost_bps);
}

// Keeps one entry per series in cohort order. A default entry means there was no observation,
// while a failed gate still reports its values.
RlResult<std::vector<post::detail::RawObservation>> reference_observations_at(const PostFilterRlInput& input,
                                                                              const PolicyTuningAction& action,
                                                                              long long t) {
  auto prepared = prepare(input);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<post::detail::RawObservation> out;
  for (std::size_t i = 0; i < prepared->aligned.size(); ++i) {
    const auto o = signal_observation(prepared->aligned[i], i, t, action);
    if (!o) {
      out.push_back({});
    } else {
      out.push_back({true, o->passed, o->score, o->breakout_distance, o->volume_multiple, o->return_20_sessions,
                     o->return_60_sessions});
    }
  }
  return out;
}

RlResult<PostFilterRlResult> reference_train_post_filter(const PostFilterRlInput& in,
                                                         post::detail::GridTotals* totals) {
  auto prepared = prepare(in);
  if (!prepared) return std::unexpected(prepared.error());
  const Prepared& x = *prepared;

  std::vector<IndexedTrial<PostFilterRlTrial>> trials;
  const std::vector<PolicyTuningAction> actions = grid();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    PostFilterRlTrial trial;
    trial.action = actions[i];
    // The 65 sessions left out before v and h are as long as the longest grid horizon. With 700
    // sessions training is [120, 285) and validation [350, 460), so a horizon of 40 has its last
    // training signal at 240.
    const auto train = evaluate_action(x.aligned, 120, x.v - 65, actions[i], in.weight_bps, in.cost_bps);
    const auto validation = evaluate_action(x.aligned, x.v, x.h - 65, actions[i], in.weight_bps, in.cost_bps);
    // Appends to the caller's lists in grid order, before any rounding.
    if (totals) {
      totals->train.push_back(train);
      totals->validation.push_back(validation);
    }
    trial.train = metrics(train);
    trial.validation = metrics(validation);
    // Falling short on trades or active episodes in either window gives a value that can't be
    // accepted. The trial still counts as evaluated.
    if (trial.train.trades < 20 || trial.validation.trades < 10 || trial.train.active_episodes < 5 ||
        trial.validation.active_episodes < 3) {
      trial.robust_value_bps = -1000000000;
    } else {
      // The lower of the two mean rewards counts, so an action that does well in only one window
      // gains nothing from it.
      trial.robust_value_bps = std::min(trial.train.mean_episode_reward_bps, trial.validation.mean_episode_reward_bps);
    }
    trials.push_back({trial, i});
  }
  sort_trials(trials, &PostFilterRlTrial::robust_value_bps);
  // Refers to an element of trials, which must stay unchanged for the rest of the method.
  const PostFilterRlTrial& selected = trials.front().trial;

  PostFilterRlResult r;
  r.source_selection_contract = std::string(in.source_selection_contract);
  r.source_selection_digest = std::string(in.source_selection_digest);
  r.source_policy_catalog_sha256 = std::string(in.source_policy_catalog_sha256);
  r.cohort_count = static_cast<std::int32_t>(in.series.size());
  r.timeline_session_count = static_cast<std::int32_t>(x.n);
  r.earliest_session = x.timeline[0];
  r.latest_session = x.timeline[static_cast<std::size_t>(x.n - 1)];
  r.next_session = std::string(in.next_session);
  static_cast<ashare::cohort_learning::SplitSessions&>(r.split) = reference_split_sessions(x.timeline, x.v, x.h);
  r.split.purge_sessions = 65;
  r.split.episode_step_sessions = 5;
  r.actions_evaluated = static_cast<std::int32_t>(trials.size());
  r.tuning_starting_action = in.starting_action;
  // The starting action is measured on the same three windows for comparison only. These figures
  // don't affect the selection or the proposal status.
  r.starting_train_metrics =
      metrics(evaluate_action(x.aligned, 120, x.v - 65, in.starting_action, in.weight_bps, in.cost_bps));
  r.starting_validation_metrics =
      metrics(evaluate_action(x.aligned, x.v, x.h - 65, in.starting_action, in.weight_bps, in.cost_bps));
  r.starting_holdout_metrics =
      metrics(evaluate_action(x.aligned, x.h, x.n, in.starting_action, in.weight_bps, in.cost_bps));
  r.selected_challenger_action = selected.action;
  r.train_metrics = selected.train;
  r.validation_metrics = selected.validation;
  r.holdout_metrics = metrics(evaluate_action(x.aligned, x.h, x.n, selected.action, in.weight_bps, in.cost_bps));
  // Cost enters only the trade return, so this run holds the same names as the one before it and
  // differs only in what they earn.
  r.stressed_holdout_metrics =
      metrics(evaluate_action(x.aligned, x.h, x.n, selected.action, in.weight_bps, in.stressed_cost_bps));
  for (std::size_t i = 0; i < trials.size() && i < 10; ++i) r.top_trials.push_back(trials[i].trial);

  // Ranks the last session of the timeline. No trade is evaluated, since no later bars exist, and
  // the list may be empty when no series passes.
  const std::vector<SignalObservation> ranked = ranked_passing(x.aligned, x.n - 1, selected.action);
  for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
    PostFilterCandidateRank row;
    row.rank = static_cast<std::int32_t>(i) + 1;
    row.symbol = *ranked[i].symbol;
    row.name = *ranked[i].name;
    row.learned_gate_passed = ranked[i].passed;
    row.research_score_bps = reference_round_bps(ranked[i].score);
    row.breakout_distance_bps = reference_round_bps(ranked[i].breakout_distance);
    row.volume_multiple_bps = reference_round_bps(ranked[i].volume_multiple);
    row.return_20_sessions_bps = reference_round_bps(ranked[i].return_20_sessions);
    row.return_60_sessions_bps = reference_round_bps(ranked[i].return_60_sessions);
    // Only the breakout criterion is evaluated here. The rest of the catalog is listed below as
    // unavailable, in its given order.
    row.evaluable_policy_criteria = 1;
    row.total_policy_criteria = static_cast<std::int32_t>(in.criterion_ids.size());
    r.top_five_research_rank.push_back(row);
  }
  r.total_policy_criteria = static_cast<std::int32_t>(in.criterion_ids.size());
  for (const std::string& id : in.criterion_ids) {
    if (id != "price-volume.breakout-confirmed-entry") r.historically_unavailable_criteria.push_back(id);
  }
  // The holdout needs at least 10 trades and a positive objective at both costs, so drawdown and
  // turnover weigh on acceptance too.
  const bool accepted = selected.robust_value_bps > 0 && r.holdout_metrics.trades >= 10 &&
                        r.holdout_metrics.objective_bps > 0 && r.stressed_holdout_metrics.objective_bps > 0;
  r.proposal_status = accepted ? "statistical-pilot-passed-but-incomplete-policy-evidence"
                               : "rejected-current-cohort-full-policy-form-rl-pilot";
  return r;
}

std::vector<PostFilterSeries> post_filter_series(std::span<const RandomSeries> cohort) {
  std::vector<PostFilterSeries> out;
  for (const RandomSeries& s : cohort) out.push_back({s.symbol, s.name, s.bars, s.adjustment_sessions});
  return out;
}

// The breakout id is present whatever the count, so 80 gives it and 79 numbered ids. prepare
// accepts only catalogs of more than 74.
std::vector<std::string> criterion_catalog(int count) {
  std::vector<std::string> out = {"price-volume.breakout-confirmed-entry"};
  for (int i = 1; i < count; ++i) out.push_back("policy.criterion-" + std::to_string(i));
  return out;
}

// Each value here also occurs in the grid loops, so the search evaluates this same action as one
// of its trials.
PolicyTuningAction starting_action() {
  PolicyTuningAction a;
  a.swing_lookback_sessions = 20;
  a.breakout_buffer_bps = 50;
  a.minimum_volume_multiple_bps = 12500;
  a.breakout_confirmation_sessions = 2;
  a.trend_moving_average_sessions = 20;
  a.stop_loss_bps = 800;
  a.take_profit_bps = 1500;
  a.outcome_horizon_sessions = 40;
  a.maximum_selected_names = 5;
  return a;
}

}  // namespace tests::learning_reference
