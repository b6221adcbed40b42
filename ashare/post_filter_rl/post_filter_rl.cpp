/*
 * Searches a fixed grid of entry and exit parameters by replaying past trades, and reports whether
 * the best action also holds up on sessions kept out of the search. prepare checks the input and
 * aligns the series to one timeline; GridEvaluator scores each action over the train and
 * validation windows; make_trial reduces both to one value, by which the trials are sorted. The
 * chosen action is then run over the holdout window through evaluate_action, which computes one
 * action directly. Both routes use the same part, trade and episode functions, and must give the
 * same totals for the same action and window.
 */
#include "ashare/post_filter_rl/post_filter_rl.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessary/text/text.hpp"

namespace ashare::post_filter_rl {
namespace {

namespace cl = ashare::cohort_learning;
using cl::AlignedColumns;
using cl::Window;
using detail::WindowTotals;

constexpr std::array<std::int32_t, 3> swings = {10, 20, 40};
// Basis points above the prior high: 50 asks for closes at least 0.5 percent over it, 0 for closes
// at or above it.
constexpr std::array<std::int32_t, 3> buffers = {0, 50, 100};
// Basis points of the median volume: 12500 asks for 1.25 times the median.
constexpr std::array<std::int32_t, 3> volume_multiples = {10000, 12500, 15000};
constexpr std::array<std::int32_t, 2> confirmations = {1, 2};
// Must stay ascending: grid_decisions takes the first entry as the shorter horizon when it lists
// the decisions.
constexpr std::array<std::int32_t, 2> horizons = {40, 65};
// The largest entry must not exceed deepest_basket, which is the number of ranked series kept for
// the grid.
constexpr std::array<std::int32_t, 2> name_counts = {3, 5};
constexpr std::array<std::int32_t, 3> trends = {5, 20, 60};
// Stops and takes are basis points of the entry price: 800 places the stop 8 percent below it.
constexpr std::array<std::int32_t, 3> stops = {500, 800, 1200};
constexpr std::array<std::int32_t, 3> takes = {700, 1000, 1500};

// 3 x 3 x 3 x 2 x 2 x 2 x 3 x 3 x 3 gives 5832 actions. Adding a value to one list multiplies the
// work and the result vectors accordingly.
constexpr std::size_t grid_size = swings.size() * buffers.size() * volume_multiples.size() * confirmations.size() *
                                  horizons.size() * name_counts.size() * trends.size() * stops.size() * takes.size();
// No basket of the grid takes more names than this.
constexpr std::size_t deepest_basket = 5;
// Every observation reads the bars at t - 60 and t - 20 and the 20 volumes
// before t.
constexpr std::int64_t earliest_decision = 60;
// Must be even, since the median is taken as the mean of the two middle values.
constexpr std::int64_t volume_window = 20;

PostFilterRlError fail(PostFilterRlError::Kind kind, std::string text) { return {kind, std::move(text)}; }

std::size_t at(std::int64_t i) noexcept { return static_cast<std::size_t>(i); }

// ---- Observation parts ------------------------------------------------------------
//
// An observation is split along the action fields it depends on, so that the
// grid can compute each part once and share it: the base part depends on the
// decision alone, the swing part on S and C, the trend part on G. Combining
// the parts is the same arithmetic in the same order as computing it whole.

struct BasePart {
  // False by default, so that returning {} anywhere means the part could not be computed; the
  // numbers must not be read then.
  bool usable = false;
  double close = 0;
  double volume_multiple = 0;
  double return_20 = 0;
  double return_60 = 0;
};

// The median of the 20 volumes before t: sorted ascending (NaN last), the
// mean of the two middle values.
double volume_median(const AlignedColumns& c, std::int64_t t) {
  std::array<double, volume_window> values{};
  for (std::int64_t k = 0; k < volume_window; ++k) values[at(k)] = c.volume[at(t - volume_window + k)];
  // A plain less-than is not a valid ordering for std::sort once a NaN is present. This one puts
  // each number before each NaN and treats two NaNs as equal.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  // With 20 values these are positions 9 and 10. If NaNs reach them the median is NaN, which
  // base_part refuses.
  return (values[volume_window / 2 - 1] + values[volume_window / 2]) * 0.5;
}

// Needs bars at t, t - 20 and t - 60 and at each of the 20 sessions before t. Gaps between t - 60
// and t - 20 do not matter, since those bars are not read.
BasePart base_part(const AlignedColumns& c, std::int64_t t) {
  if (t < earliest_decision || t >= c.size()) return {};
  if (!c.has(t) || !c.has(t - 20) || !c.has(t - 60)) return {};
  for (std::int64_t k = t - volume_window; k < t; ++k) {
    if (!c.has(k)) return {};
  }
  const double median = volume_median(c, t);
  // Written as a negated comparison so that NaN is refused along with zero; the median is the
  // divisor of the volume multiple.
  if (!(median > 0)) return {};
  const double close = c.close[at(t)];
  // Returns are fractions: a close of 11 against 10 twenty sessions earlier gives 0.1.
  return {true, close, c.volume[at(t)] / median, close / c.close[at(t - 20)] - 1.0, close / c.close[at(t - 60)] - 1.0};
}

struct SwingPart {
  bool usable = false;
  double prior_high = 0;
  double breakout_distance = 0;
};

// The swing window t - C - S + 1 .. t - C and the confirmation window
// t - C + 1 .. t; a window reaching before the first session makes no part.
SwingPart swing_part(const AlignedColumns& c, std::int64_t t, std::int64_t swing, std::int64_t confirmation) {
  // For t = 100, C = 2 and S = 20 the swing window is 79 to 98 and the confirmation window 99 to
  // 100. The two never overlap, so the high to be broken is not taken from the breakout bars.
  const std::int64_t first = t - confirmation - swing + 1;
  if (first < 0 || t >= c.size()) return {};
  double prior_high = 0;
  for (std::int64_t k = first; k <= t - confirmation; ++k) {
    if (!c.has(k)) return {};
    prior_high = std::max(prior_high, c.high[at(k)]);
  }
  // The high starts at 0 and is the divisor below, so a window without a positive high makes no
  // part.
  if (!(prior_high > 0)) return {};
  // These bars are only tested for presence here, which lets confirmed read their closes without
  // testing again.
  for (std::int64_t k = t - confirmation + 1; k <= t; ++k) {
    if (!c.has(k)) return {};
  }
  return {true, prior_high, c.close[at(t)] / prior_high - 1.0};
}

// Every confirmation close holds at or above prior high x (B / 10000 + 1).
bool confirmed(const AlignedColumns& c, std::int64_t t, std::int64_t confirmation, double prior_high,
               std::int32_t buffer_bps) {
  // A prior high of 10 with a buffer of 50 gives a threshold of 10.05.
  const double threshold = prior_high * (static_cast<double>(buffer_bps) / 10000.0 + 1.0);
  for (std::int64_t k = t - confirmation + 1; k <= t; ++k) {
    // The negated form makes a NaN close fail the confirmation.
    if (!(c.close[at(k)] >= threshold)) return false;
  }
  return true;
}

struct TrendPart {
  bool usable = false;
  double moving_average = 0;
};

// The mean of the G closes ending at t, summed from the oldest.
TrendPart trend_part(const AlignedColumns& c, std::int64_t t, std::int64_t length) {
  // For t = 100 and G = 5 the window is 96 to 100, so the close of the decision session is part of
  // the average.
  const std::int64_t first = t - length + 1;
  if (first < 0 || t >= c.size()) return {};
  double sum = 0;
  for (std::int64_t k = first; k <= t; ++k) {
    // One missing session voids the average; it is not replaced by a mean over fewer closes.
    if (!c.has(k)) return {};
    sum = sum + c.close[at(k)];
  }
  return {true, sum / static_cast<double>(length)};
}

double research_score(const BasePart& base, const SwingPart& swing, const TrendPart& trend) {
  return 0.35 * swing.breakout_distance + 0.35 * base.return_20 + 0.2 * base.return_60 +
         0.1 * (base.volume_multiple - 1.0) + 0.1 * (base.close / trend.moving_average - 1.0);
}

// A volume multiple equal to the minimum passes, and so does a close equal to the average, but the
// 20-session return must be above zero.
bool passes_gates(const BasePart& base, const TrendPart& trend, bool is_confirmed, std::int32_t volume_multiple_bps) {
  return is_confirmed && static_cast<double>(volume_multiple_bps) / 10000.0 <= base.volume_multiple &&
         base.return_20 > 0 && trend.moving_average <= base.close;
}

using Observation = detail::RawObservation;

// The direct route for one series. An observation is absent when a part is missing, and present
// but not passed when a gate fails; observations_at shows the difference to its callers.
Observation observation(const AlignedColumns& c, std::int64_t t, const PolicyTuningAction& a) {
  const BasePart base = base_part(c, t);
  if (!base.usable) return {};
  const SwingPart swing = swing_part(c, t, a.swing_lookback_sessions, a.breakout_confirmation_sessions);
  if (!swing.usable) return {};
  const TrendPart trend = trend_part(c, t, a.trend_moving_average_sessions);
  if (!trend.usable) return {};
  const bool is_confirmed = confirmed(c, t, a.breakout_confirmation_sessions, swing.prior_high, a.breakout_buffer_bps);
  return {true,
          passes_gates(base, trend, is_confirmed, a.minimum_volume_multiple_bps),
          research_score(base, swing, trend),
          swing.breakout_distance,
          base.volume_multiple,
          base.return_20,
          base.return_60};
}

// ---- Trades and episodes ----------------------------------------------------------

struct Trade {
  // False when the trade could not be simulated, in which case the numbers mean nothing. Both
  // numbers are fractions of the entry price, and the return is after costs.
  bool present = false;
  double net_return = 0;
  double adverse_excursion = 0;
};

// Enters at the open after t and exits at the first stop or take from the
// entry bar on (the stop tested first on each bar; a gap through either exits
// at the open), else at the close of t + H.
Trade historical_trade(const AlignedColumns& c, std::int64_t t, std::int64_t horizon, std::int32_t stop_bps,
                       std::int32_t take_bps, double cost_term) {
  const std::int64_t exit_index = t + horizon;
  // Both ends of the full horizon must have bars, even if a stop would have ended the trade
  // earlier.
  if (exit_index >= c.size()) return {};
  if (!c.has(t + 1) || !c.has(exit_index)) return {};
  // Prices on the two sides of an adjustment are not comparable. The whole horizon is tested, so
  // an adjustment after an early exit also drops the trade.
  if (c.crosses_adjustment(t + 1, exit_index)) return {};
  const double entry = c.open[at(t + 1)];
  // An entry at 10 with a stop of 800 and a take of 1500 gives 9.2 and 11.5.
  const double stop_price = entry * (1.0 - static_cast<double>(stop_bps) / 10000.0);
  const double take_price = entry * (static_cast<double>(take_bps) / 10000.0 + 1.0);
  double exit = c.close[at(exit_index)];
  double adverse = 0;
  for (std::int64_t k = t + 1; k <= exit_index; ++k) {
    // A gap before the exit drops the trade. Once a stop or take has ended the loop, later gaps
    // inside the horizon no longer count.
    if (!c.has(k)) return {};
    // Updated before the exit tests, so the low of the exit bar counts in full: a low of 9 after
    // an entry at 10 gives 0.1, even if the stop filled at 9.2.
    adverse = std::max(adverse, 1.0 - c.low[at(k)] / entry);
    if (c.low[at(k)] <= stop_price) {
      // With a stop at 9.2, an open of 9.5 fills at 9.2 and an open of 9.0 fills at 9.0.
      exit = std::min(c.open[at(k)], stop_price);
      break;
    }
    if (c.high[at(k)] >= take_price) {
      // With a take at 11.5, an open of 11.8 fills at 11.8, the better price.
      exit = std::max(c.open[at(k)], take_price);
      break;
    }
  }
  // The cost term is negative or zero and is charged once for the round trip: an exit at 9.2 after
  // an entry at 10 with 15 basis points gives -0.08 - 0.0015 = -0.0815.
  return {true, (exit / entry - 1.0) + cost_term, std::max(adverse, 0.0)};
}

// Adds one episode's taken trades, in ranking order, to the window's totals.
class Episode {
 public:
  // The weight is the fraction of capital given to each name, the same for each trade of the
  // episode.
  explicit Episode(double weight) : weight_(weight) {}
  void add(const Trade& trade) {
    // An absent trade adds nothing, and the callers do not fill its place with the next ranked
    // series, so an episode may hold fewer trades than names taken.
    if (!trade.present) return;
    ++trades_;
    if (trade.net_return > 0) ++winners_;
    return_ = return_ + weight_ * trade.net_return;
    adverse_ = adverse_ + weight_ * trade.adverse_excursion;
  }
  void close_into(WindowTotals& totals) const {
    // An episode without trades is counted here and leaves the return path, the turnover and the
    // mean reward untouched.
    totals.episodes += 1;
    if (trades_ == 0) return;
    const double weighted = weight_ * static_cast<double>(trades_);
    // Each position is bought and sold, so three trades at a weight of 0.1 turn over 0.6.
    const double turnover = weighted + weighted;
    // The adverse excursion is charged twice and the turnover at 0.0005. A return of 0.01 with an
    // adverse sum of 0.002 and a turnover of 0.6 gives 0.01 - 0.004 - 0.0003 = 0.0057.
    const double reward = (return_ - (adverse_ + adverse_)) + turnover * -0.0005;
    totals.active_episodes += 1;
    totals.trades += trades_;
    totals.winning_trades += winners_;
    // Episodes must be closed in time order, because the path tracks a drawdown that depends on
    // the sequence of returns.
    totals.path.add_return(return_);
    totals.turnover = totals.turnover + turnover;
    // A running mean over active episodes, whose count must already include this one. Rewards of
    // 0.01 and 0.03 give 0.01, then 0.01 + 0.02 / 2 = 0.02.
    totals.mean_reward =
        totals.mean_reward + (reward - totals.mean_reward) / static_cast<double>(totals.active_episodes);
  }

 private:
  double weight_;
  std::int32_t trades_ = 0;
  std::int32_t winners_ = 0;
  double return_ = 0;
  double adverse_ = 0;
};

// ---- The prepared cohort ----------------------------------------------------------

struct PreparedCohort {
  std::vector<std::string> timeline;
  // Columns and symbols share the index of the input series; rankings store that index, and the
  // report uses it to look up names.
  std::vector<AlignedColumns> columns;
  // Views of the text in the input, so the input must outlive the cohort.
  std::vector<std::string_view> symbols;
  cl::SplitIndices split;
};

// The buffer alone may be zero. There is no upper limit: a starting action may ask for more than
// five names, because it is evaluated directly and does not go through the grid's rankings.
bool valid_action(const PolicyTuningAction& a) {
  return a.swing_lookback_sessions > 0 && a.breakout_buffer_bps >= 0 && a.minimum_volume_multiple_bps > 0 &&
         a.breakout_confirmation_sessions > 0 && a.trend_moving_average_sessions > 0 && a.stop_loss_bps > 0 &&
         a.take_profit_bps > 0 && a.outcome_horizon_sessions > 0 && a.maximum_selected_names > 0;
}

// Ten characters of UTF-8 text: the session is echoed into the report, which
// bytes of no encoding would leave unreadable as JSON.
bool valid_next_session(std::string_view text) {
  // The length is taken only once the bytes are known to be valid UTF-8. The form of a date is not
  // checked, just the ten characters.
  return tessary::text::valid_utf8(text) && tessary::text::utf16_length(text) == 10;
}

// The common entry of the public functions that take an input: checks it, aligns each series to
// the timeline and splits the sessions. The order of the checks decides which error is reported
// when several apply.
RlResult<PreparedCohort> prepare(const PostFilterRlInput& in) {
  // The limit of 100 series also lets the grid keep a series index in one byte. A weight of 1000
  // basis points caps each name at a tenth of the capital.
  bool valid = in.series.size() >= 2 && in.series.size() <= 100 && !cl::is_blank(in.source_selection_contract) &&
               !cl::is_blank(in.source_selection_digest) && !cl::is_blank(in.source_policy_catalog_sha256) &&
               in.criterion_ids.size() >= minimum_active_criteria && valid_next_session(in.next_session) &&
               valid_action(in.starting_action) &&
               in.cost_bps >= 0 && in.stressed_cost_bps >= in.cost_bps && in.weight_bps >= 1 && in.weight_bps <= 1000;
  // Both loops stop as soon as something is invalid, so a later, costlier bar check is not run for
  // an input already refused.
  for (std::size_t i = 0; valid && i < in.criterion_ids.size(); ++i) valid = !cl::is_blank(in.criterion_ids[i]);
  for (std::size_t i = 0; valid && i < in.series.size(); ++i) {
    const PostFilterSeries& s = in.series[i];
    valid = !cl::is_blank(s.symbol) && !cl::is_blank(s.name) && cl::valid_bars(s.bars);
  }
  if (!valid)
    return std::unexpected(fail(PostFilterRlError::Kind::InvalidInput, "full-policy post-filter RL input is invalid"));

  // Sorts views rather than the input, whose order the report keeps. Sorting puts repeats side by
  // side for adjacent_find and is also required by the binary search below.
  std::vector<std::string_view> ids(in.criterion_ids.begin(), in.criterion_ids.end());
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return std::unexpected(
        fail(PostFilterRlError::Kind::RepeatedCriterion, "full-policy post-filter RL criterion IDs must be unique"));
  }
  if (!std::binary_search(ids.begin(), ids.end(), evaluable_criterion)) {
    return std::unexpected(
        fail(PostFilterRlError::Kind::MissingCriterion,
             "full-policy post-filter RL catalog is missing evaluable criterion " + std::string(evaluable_criterion)));
  }

  PreparedCohort out;
  // One reference series supplies the sessions. The others are aligned to them, so an index t
  // means the same session in each column set.
  out.timeline = cl::timeline_sessions(in.series[cl::reference_series_index(in.series)].bars);
  const auto n = static_cast<std::int64_t>(out.timeline.size());
  if (n < minimum_timeline_sessions) {
    return std::unexpected(fail(PostFilterRlError::Kind::TooFewSessions,
                                "full-policy post-filter RL requires at least 700 timeline sessions"));
  }
  out.split = cl::split_indices(n);
  if (!(cl::split_has_room(out.split) && n > 371)) {
    return std::unexpected(
        fail(PostFilterRlError::Kind::SplitTooShort, "full-policy post-filter RL split is too short"));
  }
  out.columns.reserve(in.series.size());
  out.symbols.reserve(in.series.size());
  for (const PostFilterSeries& s : in.series) {
    out.columns.push_back(cl::align_columns(s.bars, out.timeline, s.adjustment_sessions));
    out.symbols.push_back(s.symbol);
  }
  return out;
}

// ---- One action, computed directly ------------------------------------------------

struct RankedObservation {
  std::size_t series = 0;
  Observation observation;
};

// The present, passing observations at t in signal order.
std::vector<RankedObservation> passing_observations(const PreparedCohort& cohort, std::int64_t t,
                                                    const PolicyTuningAction& action) {
  std::vector<RankedObservation> out;
  for (std::size_t j = 0; j < cohort.columns.size(); ++j) {
    const Observation o = observation(cohort.columns[j], t, action);
    if (o.present && o.passed) out.push_back({j, o});
  }
  // The symbol and the series index go into the comparison besides the score. rank_signals makes
  // the same call, so the two routes order the series alike.
  std::sort(out.begin(), out.end(), [&](const RankedObservation& a, const RankedObservation& b) {
    return cl::signal_before(a.observation.score, cohort.symbols[a.series], a.series, b.observation.score,
                             cohort.symbols[b.series], b.series);
  });
  return out;
}

// Totals of one action over one window, without caching. It serves the actions and windows the
// grid does not cover: the starting action and the holdout.
WindowTotals evaluate_action(const PreparedCohort& cohort, Window window, const PolicyTuningAction& action,
                             std::int32_t weight_bps, std::int32_t cost_bps) {
  WindowTotals totals;
  const double weight = static_cast<double>(weight_bps) / 10000.0;
  // Made negative here so that historical_trade can add it: 15 basis points become -0.0015.
  const double cost_term = static_cast<double>(cost_bps) / -10000.0;
  const std::int64_t horizon = action.outcome_horizon_sessions;
  // The exit must lie inside the window, so no trade reads prices of the next one: with an end of
  // 500 and a horizon of 40 the last possible decision is 459. Looking back before the window's
  // start is allowed.
  for (std::int64_t t = std::max(window.start, earliest_decision); t + horizon < window.end;
       t += episode_step_sessions) {
    const std::vector<RankedObservation> ranked = passing_observations(cohort, t, action);
    const std::size_t taken = std::min(ranked.size(), static_cast<std::size_t>(action.maximum_selected_names));
    Episode episode(weight);
    for (std::size_t i = 0; i < taken; ++i) {
      episode.add(historical_trade(cohort.columns[ranked[i].series], t, horizon, action.stop_loss_bps,
                                   action.take_profit_bps, cost_term));
    }
    episode.close_into(totals);
  }
  return totals;
}

// ---- The whole grid, with shared parts --------------------------------------------

// The grid's decisions over the train and the validation window: every t of
// the shorter horizon (the longer one's decisions are a prefix of them).
struct GridDecisions {
  // Train slots come first and validation slots after them, each range in ascending session order.
  std::vector<std::int64_t> sessions;  // t of each slot
  Window train_slots;                  // slot ranges of each window
  Window validation_slots;
};

GridDecisions grid_decisions(const cl::SplitIndices& split) {
  GridDecisions out;
  auto add = [&](Window window) {
    const std::int64_t first = static_cast<std::int64_t>(out.sessions.size());
    // The bounds and the step must match the loop in evaluate_action, or the grid and the direct
    // route would judge different decisions.
    for (std::int64_t t = std::max(window.start, earliest_decision); t + horizons.front() < window.end;
         t += episode_step_sessions)
      out.sessions.push_back(t);
    return Window{first, static_cast<std::int64_t>(out.sessions.size())};
  };
  out.train_slots = add(split.train());
  out.validation_slots = add(split.validation());
  return out;
}

// Splits an action into a signal, which decides the series and their order, and a trade variant,
// which decides the exit. Rankings are computed up front for each decision and signal; trades are
// simulated at first use and kept. It holds a reference to the cohort, which must outlive it.
class GridEvaluator {
 public:
  GridEvaluator(const PreparedCohort& cohort, std::int32_t weight_bps, std::int32_t cost_bps)
      : cohort_(cohort),
        decisions_(grid_decisions(cohort.split)),
        weight_(static_cast<double>(weight_bps) / 10000.0),
        cost_term_(static_cast<double>(cost_bps) / -10000.0) {
    // Needs decisions_, which the initializer list has already filled.
    rank_signals();
    // One slot for each series, decision and trade variant. The vectors keep this size, which is
    // why trade can return a reference.
    const std::size_t trade_slots = cohort_.columns.size() * decisions_.sessions.size() * trade_variants;
    trade_state_.assign(trade_slots, TradeState::Unknown);
    trades_.resize(trade_slots);
  }

  // Both windows of every action, in grid order.
  void evaluate(std::vector<WindowTotals>& train, std::vector<WindowTotals>& validation) {
    train.assign(grid_size, WindowTotals{});
    validation.assign(grid_size, WindowTotals{});
    std::size_t index = 0;
    // The nesting must match action_grid, since the caller pairs result i with action i of that
    // list. The index advances in the innermost loop.
    for (std::size_t s = 0; s < swings.size(); ++s)
      for (std::size_t b = 0; b < buffers.size(); ++b)
        for (std::size_t v = 0; v < volume_multiples.size(); ++v)
          for (std::size_t c = 0; c < confirmations.size(); ++c)
            for (std::size_t h = 0; h < horizons.size(); ++h)
              for (std::size_t m = 0; m < name_counts.size(); ++m)
                for (std::size_t g = 0; g < trends.size(); ++g)
                  for (std::size_t l = 0; l < stops.size(); ++l)
                    for (std::size_t p = 0; p < takes.size(); ++p, ++index) {
                      // The horizon, name count, stop and take are missing here because they do
                      // not affect which series pass or how they rank.
                      const std::size_t signal = signal_index(s, b, v, c, g);
                      // The number that trade takes apart again: h = 1, l = 2, p = 0 gives (1 x 3
                      // + 2) x 3 + 0 = 15, and there 15 / 9 = 1, 15 / 3 % 3 = 2 and 15 % 3 = 0.
                      const std::size_t variant = (h * stops.size() + l) * takes.size() + p;
                      const std::int64_t horizon = horizons[h];
                      const auto names = static_cast<std::size_t>(name_counts[m]);
                      evaluate_window(decisions_.train_slots, cohort_.split.train().end, horizon, signal, variant,
                                      names, train[index]);
                      evaluate_window(decisions_.validation_slots, cohort_.split.validation().end, horizon, signal,
                                      variant, names, validation[index]);
                    }
  }

 private:
  static constexpr std::size_t signal_variants =
      swings.size() * buffers.size() * volume_multiples.size() * confirmations.size() * trends.size();
  static constexpr std::size_t trade_variants = horizons.size() * stops.size() * takes.size();

  // Absent is kept apart from Unknown so that a trade that cannot be simulated is not tried again.
  enum class TradeState : std::uint8_t { Unknown, Absent, Present };

  // The best passing series of one signal variant at one decision.
  struct Ranking {
    std::array<std::uint8_t, deepest_basket> series{};
    std::uint8_t count = 0;
  };

  static constexpr std::size_t signal_index(std::size_t s, std::size_t b, std::size_t v, std::size_t c,
                                            std::size_t g) noexcept {
    // Mixed-radix numbering without gaps: the last indices 2, 2, 2, 1, 2 give 161, the last of 162
    // variants.
    return (((s * buffers.size() + b) * volume_multiples.size() + v) * confirmations.size() + c) * trends.size() + g;
  }

  // For each decision and each signal variant, the first passing series in
  // signal order, computing every observation part once.
  void rank_signals() {
    const std::size_t count = cohort_.columns.size();
    const std::size_t slots = decisions_.sessions.size();
    rankings_.assign(slots * signal_variants, Ranking{});

    // These scratch vectors are reused for each decision, so they may hold values of an earlier
    // one; the usable flags tell what is current.
    std::vector<BasePart> base(count);
    std::vector<std::array<SwingPart, swings.size() * confirmations.size()>> swing(count);
    std::vector<std::array<std::array<bool, buffers.size()>, swings.size() * confirmations.size()>> confirmed_by(count);
    std::vector<std::array<TrendPart, trends.size()>> trend(count);
    std::vector<double> score(count);
    std::vector<std::size_t> present;
    present.reserve(count);

    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::int64_t t = decisions_.sessions[slot];
      for (std::size_t j = 0; j < count; ++j) {
        const AlignedColumns& c = cohort_.columns[j];
        base[j] = base_part(c, t);
        // Leaves the swing and trend parts of the previous decision in place, so those parts must
        // not be read without testing the base part first.
        if (!base[j].usable) continue;
        for (std::size_t s = 0; s < swings.size(); ++s) {
          for (std::size_t k = 0; k < confirmations.size(); ++k) {
            const std::size_t sc = s * confirmations.size() + k;
            swing[j][sc] = swing_part(c, t, swings[s], confirmations[k]);
            if (!swing[j][sc].usable) continue;
            for (std::size_t b = 0; b < buffers.size(); ++b)
              confirmed_by[j][sc][b] = confirmed(c, t, confirmations[k], swing[j][sc].prior_high, buffers[b]);
          }
        }
        for (std::size_t g = 0; g < trends.size(); ++g) trend[j][g] = trend_part(c, t, trends[g]);
      }

      for (std::size_t s = 0; s < swings.size(); ++s) {
        for (std::size_t k = 0; k < confirmations.size(); ++k) {
          const std::size_t sc = s * confirmations.size() + k;
          // The score depends on S, C and G alone, so 18 sorts per decision serve all 162 signals;
          // buffer and volume multiple merely filter the sorted list.
          for (std::size_t g = 0; g < trends.size(); ++g) {
            present.clear();
            for (std::size_t j = 0; j < count; ++j) {
              // The base test must come first in meaning as well as in order: the other two flags
              // may be left over from an earlier decision when it is false.
              if (!base[j].usable || !swing[j][sc].usable || !trend[j][g].usable) continue;
              score[j] = research_score(base[j], swing[j][sc], trend[j][g]);
              present.push_back(j);
            }
            std::sort(present.begin(), present.end(), [&](std::size_t a, std::size_t b) {
              return cl::signal_before(score[a], cohort_.symbols[a], a, score[b], cohort_.symbols[b], b);
            });
            for (std::size_t b = 0; b < buffers.size(); ++b) {
              for (std::size_t v = 0; v < volume_multiples.size(); ++v) {
                Ranking& ranking = rankings_[slot * signal_variants + signal_index(s, b, v, k, g)];
                // Filtering the sorted list gives the same sequence as passing_observations, which
                // filters first and sorts afterwards.
                for (std::size_t j : present) {
                  if (ranking.count == deepest_basket) break;
                  if (passes_gates(base[j], trend[j][g], confirmed_by[j][sc][b], volume_multiples[v]))
                    ranking.series[ranking.count++] = static_cast<std::uint8_t>(j);
                }
              }
            }
          }
        }
      }
    }
  }

  const Trade& trade(std::size_t series, std::size_t slot, std::size_t variant) {
    // Groups the variants of one series and decision together; the key must stay below the size
    // set in the constructor.
    const std::size_t key = (series * decisions_.sessions.size() + slot) * trade_variants + variant;
    if (trade_state_[key] == TradeState::Unknown) {
      const std::size_t h = variant / (stops.size() * takes.size());
      const std::size_t l = (variant / takes.size()) % stops.size();
      const std::size_t p = variant % takes.size();
      trades_[key] = historical_trade(cohort_.columns[series], decisions_.sessions[slot], horizons[h], stops[l],
                                      takes[p], cost_term_);
      trade_state_[key] = trades_[key].present ? TradeState::Present : TradeState::Absent;
    }
    return trades_[key];
  }

  void evaluate_window(Window slots, std::int64_t window_end, std::int64_t horizon, std::size_t signal,
                       std::size_t variant, std::size_t names, WindowTotals& totals) {
    for (std::int64_t slot = slots.start; slot < slots.end; ++slot) {
      // Sessions ascend within a range, so the first one whose exit falls outside the window ends
      // the loop. The slots were listed for 40 sessions; a horizon of 65 drops the tail.
      if (!(decisions_.sessions[at(slot)] + horizon < window_end)) break;
      const Ranking& ranking = rankings_[at(slot) * signal_variants + signal];
      // A basket of three takes the first three of the up to five ranked series, so both name
      // counts share one ranking.
      const std::size_t taken = std::min<std::size_t>(names, ranking.count);
      Episode episode(weight_);
      for (std::size_t i = 0; i < taken; ++i) episode.add(trade(ranking.series[i], at(slot), variant));
      episode.close_into(totals);
    }
  }

  const PreparedCohort& cohort_;
  GridDecisions decisions_;
  double weight_;
  double cost_term_;
  std::vector<Ranking> rankings_;
  std::vector<TradeState> trade_state_;
  std::vector<Trade> trades_;
};

// ---- The report -------------------------------------------------------------------

PostFilterRlTrial make_trial(const PolicyTuningAction& action, const WindowTotals& train,
                             const WindowTotals& validation) {
  PostFilterRlTrial trial{action, detail::metrics_of(train), detail::metrics_of(validation), 0};
  // Too few trades or active episodes in either window make the trial's numbers unreliable, so it
  // gets the floor value instead of its reward.
  const bool judged = trial.train.trades >= 20 && trial.validation.trades >= 10 && trial.train.active_episodes >= 5 &&
                      trial.validation.active_episodes >= 3;
  // The weaker window counts: mean rewards of 30 in train and 12 in validation give 12, so an
  // action good in only one window does not rise.
  trial.robust_value_bps = judged
                               ? std::min(trial.train.mean_episode_reward_bps, trial.validation.mean_episode_reward_bps)
                               : robust_floor_bps;
  return trial;
}

// Ranks the series at the last session of the timeline, where no trade can be simulated yet. The
// span must be the one the cohort was prepared from, because the indices refer to it.
std::vector<PostFilterCandidateRank> current_ranking(const PreparedCohort& cohort,
                                                     std::span<const PostFilterSeries> series,
                                                     const PolicyTuningAction& action, std::size_t criteria) {
  const std::vector<RankedObservation> ranked =
      passing_observations(cohort, static_cast<std::int64_t>(cohort.timeline.size()) - 1, action);
  std::vector<PostFilterCandidateRank> out;
  for (std::size_t i = 0; i < std::min(ranking_rows, ranked.size()); ++i) {
    const Observation& o = ranked[i].observation;
    PostFilterCandidateRank row;
    row.rank = static_cast<std::int32_t>(i + 1);
    row.symbol = series[ranked[i].series].symbol;
    row.name = series[ranked[i].series].name;
    // True in each row, since passing_observations returns only observations that passed the
    // gates.
    row.learned_gate_passed = o.passed;
    row.research_score_bps = cl::round_bps(o.score);
    row.breakout_distance_bps = cl::round_bps(o.breakout_distance);
    row.volume_multiple_bps = cl::round_bps(o.volume_multiple);
    row.return_20_sessions_bps = cl::round_bps(o.return_20_sessions);
    row.return_60_sessions_bps = cl::round_bps(o.return_60_sessions);
    row.total_policy_criteria = static_cast<std::int32_t>(criteria);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Built at the first call and shared afterwards. The loop nesting defines the index of an action,
// whereas the braces follow the field order of PolicyTuningAction, in which the horizon and name
// count come last.
const std::vector<PolicyTuningAction>& action_grid() {
  static const std::vector<PolicyTuningAction> grid = [] {
    std::vector<PolicyTuningAction> out;
    out.reserve(grid_size);
    for (std::int32_t s : swings)
      for (std::int32_t b : buffers)
        for (std::int32_t v : volume_multiples)
          for (std::int32_t c : confirmations)
            for (std::int32_t h : horizons)
              for (std::int32_t n : name_counts)
                for (std::int32_t g : trends)
                  for (std::int32_t l : stops)
                    for (std::int32_t p : takes) out.push_back({s, b, v, c, g, l, p, h, n});
    return out;
  }();
  return grid;
}

namespace detail {

// The initializer is positional and must follow the field order of PostFilterRlMetrics. Totals
// stay unrounded until this point, so rounding errors do not add up over the episodes.
PostFilterRlMetrics metrics_of(const WindowTotals& totals) noexcept {
  return {totals.episodes,
          totals.active_episodes,
          totals.trades,
          totals.winning_trades,
          cl::round_bps(totals.path.total_return()),
          cl::round_bps(totals.path.drawdown),
          cl::round_bps(totals.turnover),
          cl::round_bps(totals.mean_reward),
          cl::objective_bps(totals.path, totals.turnover)};
}

// Gives the unrounded totals of each action in the order of action_grid.
RlResult<GridTotals> grid_totals(const PostFilterRlInput& input) {
  auto cohort = prepare(input);
  if (!cohort) return std::unexpected(std::move(cohort.error()));
  GridTotals out;
  GridEvaluator(*cohort, input.weight_bps, input.cost_bps).evaluate(out.train, out.validation);
  return out;
}

// prepare checks input.starting_action, not the action given here, so the caller must pass one
// that meets the same conditions. The window is taken as given too, and its end must not exceed
// the timeline.
RlResult<WindowTotals> action_totals(const PostFilterRlInput& input, const PolicyTuningAction& action,
                                     std::int64_t start, std::int64_t end, std::int32_t cost_bps) {
  auto cohort = prepare(input);
  if (!cohort) return std::unexpected(std::move(cohort.error()));
  return evaluate_action(*cohort, {start, end}, action, input.weight_bps, cost_bps);
}

// One entry per series in input order, absent ones included and without ranking. A t before
// session 60 or past the end gives absent entries.
RlResult<std::vector<RawObservation>> observations_at(const PostFilterRlInput& input, const PolicyTuningAction& action,
                                                      std::int64_t t) {
  auto cohort = prepare(input);
  if (!cohort) return std::unexpected(std::move(cohort.error()));
  std::vector<RawObservation> out;
  for (const AlignedColumns& c : cohort->columns) out.push_back(observation(c, t, action));
  return out;
}

}  // namespace detail

// Four conditions must hold together: a positive robust value, at least ten holdout trades, and a
// positive holdout objective at both the normal and the stressed cost.
std::string_view proposal_status(std::int32_t robust_value_bps, const PostFilterRlMetrics& holdout,
                                 const PostFilterRlMetrics& stressed_holdout) noexcept {
  const bool accepted =
      robust_value_bps > 0 && holdout.trades >= 10 && holdout.objective_bps > 0 && stressed_holdout.objective_bps > 0;
  return accepted ? proposal_accepted_status : proposal_rejected_status;
}

// Chooses by train and validation alone and evaluates the holdout afterwards, so the holdout can
// confirm or reject the selected action but not influence which one is selected.
RlResult<PostFilterRlResult> train_full_policy_post_filter(const PostFilterRlInput& input) {
  auto prepared = prepare(input);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PreparedCohort& cohort = *prepared;
  const std::vector<PolicyTuningAction>& grid = action_grid();

  std::vector<WindowTotals> train;
  std::vector<WindowTotals> validation;
  GridEvaluator(cohort, input.weight_bps, input.cost_bps).evaluate(train, validation);

  std::vector<PostFilterRlTrial> trials;
  trials.reserve(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) trials.push_back(make_trial(grid[i], train[i], validation[i]));
  // Sorts indices and leaves the trials in grid order, so an index still names its action. The
  // index is also handed to the comparison, which keeps equal trials in a defined order.
  std::vector<std::size_t> order(trials.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cl::trial_before({trials[a].robust_value_bps, trials[a].validation.objective_bps, a},
                            {trials[b].robust_value_bps, trials[b].validation.objective_bps, b});
  });
  // A reference into trials, which must therefore not be changed or moved from before the report
  // is complete.
  const PostFilterRlTrial& selected = trials[order.front()];

  const cl::Window train_window = cohort.split.train();
  const cl::Window validation_window = cohort.split.validation();
  const cl::Window holdout_window = cohort.split.holdout();
  auto evaluate = [&](const PolicyTuningAction& action, Window window, std::int32_t cost) {
    return detail::metrics_of(evaluate_action(cohort, window, action, input.weight_bps, cost));
  };

  PostFilterRlResult r;
  r.source_selection_contract = std::string(input.source_selection_contract);
  r.source_selection_digest = std::string(input.source_selection_digest);
  r.source_policy_catalog_sha256 = std::string(input.source_policy_catalog_sha256);
  r.cohort_count = static_cast<std::int32_t>(input.series.size());
  r.timeline_session_count = static_cast<std::int32_t>(cohort.timeline.size());
  r.earliest_session = cohort.timeline.front();
  r.latest_session = cohort.timeline.back();
  r.next_session = std::string(input.next_session);
  // Assigns only the SplitSessions base of r.split; fields the derived type adds keep their
  // values.
  static_cast<cl::SplitSessions&>(r.split) = cl::split_sessions(cohort.timeline, cohort.split);
  r.actions_evaluated = static_cast<std::int32_t>(trials.size());
  r.tuning_starting_action = input.starting_action;
  r.starting_train_metrics = evaluate(input.starting_action, train_window, input.cost_bps);
  r.starting_validation_metrics = evaluate(input.starting_action, validation_window, input.cost_bps);
  r.starting_holdout_metrics = evaluate(input.starting_action, holdout_window, input.cost_bps);
  r.selected_challenger_action = selected.action;
  r.train_metrics = selected.train;
  r.validation_metrics = selected.validation;
  r.holdout_metrics = evaluate(selected.action, holdout_window, input.cost_bps);
  // Same action and window as the line above, with the higher cost as the one difference.
  r.stressed_holdout_metrics = evaluate(selected.action, holdout_window, input.stressed_cost_bps);
  for (std::size_t i = 0; i < std::min(top_trial_count, order.size()); ++i) r.top_trials.push_back(trials[order[i]]);
  r.top_five_research_rank = current_ranking(cohort, input.series, selected.action, input.criterion_ids.size());
  r.total_policy_criteria = static_cast<std::int32_t>(input.criterion_ids.size());
  // The list holds one ID fewer than the input, because prepare has ensured that the IDs are
  // unique and include the evaluable one.
  for (const std::string& id : input.criterion_ids) {
    if (id != evaluable_criterion) r.historically_unavailable_criteria.push_back(id);
  }
  // Must follow both holdout evaluations, whose metrics it reads.
  r.proposal_status =
      std::string(proposal_status(selected.robust_value_bps, r.holdout_metrics, r.stressed_holdout_metrics));
  return r;
}

}  // namespace ashare::post_filter_rl
