#include "ashare/candidate_learning/candidate_learning.hpp"

#include <algorithm>
#include <utility>

namespace ashare::candidate_learning {
namespace {

namespace cl = ashare::cohort_learning;
using cl::AlignedColumns;
using cl::Window;

constexpr std::array<std::int32_t, 3> lookbacks = {20, 60, 120};
constexpr std::array<std::int32_t, 3> holdings = {20, 40, 60};
constexpr std::array<std::int32_t, 2> buffers = {0, 100};
constexpr std::array<std::int32_t, 2> volume_ratios = {10000, 12500};
constexpr std::array<std::int32_t, 3> weights = {500, 750, 1000};
constexpr std::array<std::int32_t, 3> stops = {500, 800, 1200};
constexpr std::array<std::int32_t, 2> name_counts = {3, 5};

// The sets that share one lookback and one holding horizon: the same decision
// sessions and the same breakouts, told apart only by thresholds, stop,
// weight and basket size.
constexpr std::size_t group_size =
    buffers.size() * volume_ratios.size() * weights.size() * stops.size() * name_counts.size();
constexpr std::size_t grid_size = lookbacks.size() * holdings.size() * group_size;
// The largest basket of the grid: no decision looks further down its ranking.
constexpr std::size_t deepest_basket = 5;

constexpr std::size_t group_index(std::size_t lookback, std::size_t holding) noexcept {
  return lookback * holdings.size() + holding;
}
constexpr std::size_t index_in_group(std::size_t buffer, std::size_t ratio, std::size_t weight, std::size_t stop,
                                     std::size_t names) noexcept {
  return (((buffer * volume_ratios.size() + ratio) * weights.size() + weight) * stops.size() + stop) *
             name_counts.size() +
         names;
}

CandidateLearningError fail(CandidateLearningError::Kind kind, std::string_view text) {
  return CandidateLearningError{kind, std::string(text)};
}

struct PreparedCohort {
  std::vector<std::string> timeline;
  std::vector<AlignedColumns> columns;
  std::vector<std::string_view> symbols;
  cl::SplitIndices split;
};

LearningResult<PreparedCohort> prepare(std::span<const CohortLearningSeries> series, std::string_view contract,
                                       std::int32_t cost_bps, std::int32_t stressed_cost_bps) {
  bool valid = series.size() >= 2 && !cl::is_blank(contract) && cost_bps >= 0 && stressed_cost_bps >= cost_bps;
  for (std::size_t i = 0; valid && i < series.size(); ++i) {
    valid = !cl::is_blank(series[i].symbol) && cl::valid_bars(series[i].bars);
  }
  if (!valid) {
    return std::unexpected(
        fail(CandidateLearningError::Kind::InvalidInput, "candidate cohort learning input is invalid"));
  }

  PreparedCohort out;
  out.timeline = cl::timeline_sessions(series[cl::reference_series_index(series)].bars);
  const auto n = static_cast<std::int64_t>(out.timeline.size());
  if (n < minimum_reference_sessions) {
    return std::unexpected(fail(CandidateLearningError::Kind::TooFewSessions,
                                "candidate cohort learning requires at least 600 reference sessions"));
  }
  out.split = cl::split_indices(n);
  if (!cl::split_has_room(out.split)) {
    return std::unexpected(
        fail(CandidateLearningError::Kind::SplitTooShort, "candidate cohort learning split is too short"));
  }
  out.columns.reserve(series.size());
  out.symbols.reserve(series.size());
  for (const CohortLearningSeries& s : series) {
    out.columns.push_back(cl::align_columns(s.bars, out.timeline, s.adjustment_sessions));
    out.symbols.push_back(s.symbol);
  }
  return out;
}

// What one series offers at decision t for a lookback and a holding horizon,
// before any threshold, stop, weight or basket size is applied.
struct Breakout {
  bool usable = false;
  double prior_high = 0;
  double volume_ratio = 0;
  double close = 0;
  double score = 0;
};

Breakout breakout_at(const AlignedColumns& c, std::int64_t t, std::int64_t lookback, std::int64_t holding) {
  const std::int64_t n = c.size();
  if (t < lookback || t + 1 >= n || t + holding >= n) return {};
  if (!c.has(t) || !c.has(t - lookback) || !c.has(t + 1) || !c.has(t + holding)) return {};
  double prior_high = 0;
  double volume_sum = 0;
  for (std::int64_t k = t - lookback; k < t; ++k) {
    if (!c.has(k)) return {};
    prior_high = std::max(prior_high, c.high[static_cast<std::size_t>(k)]);
    volume_sum = volume_sum + c.volume[static_cast<std::size_t>(k)];
  }
  const double base_close = c.close[static_cast<std::size_t>(t - lookback)];
  if (!(prior_high > 0) || !(volume_sum > 0) || !(base_close > 0)) return {};
  const double close = c.close[static_cast<std::size_t>(t)];
  const double volume_ratio = c.volume[static_cast<std::size_t>(t)] / (volume_sum / static_cast<double>(lookback));
  const double momentum = close / base_close - 1.0;
  if (!(momentum > 0)) return {};
  if (c.crosses_adjustment(t + 1, t + holding)) return {};
  return {true, prior_high, volume_ratio, close, (volume_ratio - 1.0) * 0.1 + momentum};
}

// The breakout's thresholds: the close at or above prior high x (B / 10000 + 1)
// and the volume ratio at or above R / 10000.
double buffer_factor_of(std::int32_t buffer_bps) { return static_cast<double>(buffer_bps) / 10000.0 + 1.0; }
double ratio_floor_of(std::int32_t ratio_bps) { return static_cast<double>(ratio_bps) / 10000.0; }
bool clears(const Breakout& b, double buffer_factor, double ratio_floor) {
  return b.close >= b.prior_high * buffer_factor && b.volume_ratio >= ratio_floor;
}

struct StopTrade {
  bool present = false;
  double trade_return = 0;
};

// Enters at the open after t and holds until the first low at or below the
// stop, which exits at the smaller of that bar's open and the stop (a gap
// through the stop exits at the open), else until the close of t + holding.
StopTrade stop_trade(const AlignedColumns& c, std::int64_t t, std::int64_t holding, std::int32_t stop_bps,
                     double cost_term) {
  const double entry = c.open[static_cast<std::size_t>(t + 1)];
  const double stop_price = entry * (static_cast<double>(stop_bps) / -10000.0 + 1.0);
  double exit = c.close[static_cast<std::size_t>(t + holding)];
  for (std::int64_t k = t + 1; k <= t + holding; ++k) {
    if (!c.has(k)) return {};
    if (c.low[static_cast<std::size_t>(k)] <= stop_price) {
      exit = std::min(c.open[static_cast<std::size_t>(k)], stop_price);
      break;
    }
  }
  return {true, (exit / entry - 1.0) + cost_term};
}

void add_episode(detail::WindowTotals& totals, double basket_return, std::int32_t taken, std::int32_t winners,
                 double weight) {
  totals.path.add_return(basket_return);
  const double weighted = weight * static_cast<double>(taken);
  totals.turnover = totals.turnover + (weighted + weighted);
  totals.episodes += 1;
  totals.trades += taken;
  totals.winning_trades += winners;
}

// Evaluates every set of one (lookback, holding) group over one window and
// adds each episode to that set's totals (`totals` holds the group's sets in
// grid order). The decisions, breakouts, rankings and trades are computed once
// per decision and shared by all the sets of the group.
void evaluate_group(const PreparedCohort& cohort, std::size_t lookback_index, std::size_t holding_index, Window window,
                    std::int32_t cost_bps, std::span<detail::WindowTotals> totals) {
  const std::int64_t lookback = lookbacks[lookback_index];
  const std::int64_t holding = holdings[holding_index];
  const double cost_term = static_cast<double>(cost_bps) / -10000.0;
  const std::size_t count = cohort.columns.size();

  std::array<double, buffers.size()> buffer_factor{};
  for (std::size_t b = 0; b < buffers.size(); ++b) buffer_factor[b] = buffer_factor_of(buffers[b]);
  std::array<double, volume_ratios.size()> ratio_floor{};
  for (std::size_t r = 0; r < volume_ratios.size(); ++r) ratio_floor[r] = ratio_floor_of(volume_ratios[r]);
  std::array<double, weights.size()> weight_fraction{};
  for (std::size_t w = 0; w < weights.size(); ++w) weight_fraction[w] = static_cast<double>(weights[w]) / 10000.0;

  std::vector<Breakout> breakouts(count);
  std::vector<std::size_t> ranked;
  ranked.reserve(count);
  // Per ranked series: passes[buffer][ratio] and its trade under each stop.
  struct Offer {
    std::array<std::array<bool, volume_ratios.size()>, buffers.size()> passes{};
    std::array<StopTrade, stops.size()> trades{};
  };
  std::vector<Offer> offers(count);

  if (window.start >= window.end) return;
  for (std::int64_t t = std::max(window.start, lookback); t + holding < window.end; t += holding + 1) {
    ranked.clear();
    for (std::size_t j = 0; j < count; ++j) {
      breakouts[j] = breakout_at(cohort.columns[j], t, lookback, holding);
      if (breakouts[j].usable) ranked.push_back(j);
    }
    if (ranked.empty()) continue;
    std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
      return cl::signal_before(breakouts[a].score, cohort.symbols[a], a, breakouts[b].score, cohort.symbols[b], b);
    });
    for (std::size_t r = 0; r < ranked.size(); ++r) {
      const Breakout& offer_breakout = breakouts[ranked[r]];
      Offer& offer = offers[r];
      bool any = false;
      for (std::size_t b = 0; b < buffers.size(); ++b) {
        for (std::size_t q = 0; q < volume_ratios.size(); ++q) {
          offer.passes[b][q] = clears(offer_breakout, buffer_factor[b], ratio_floor[q]);
          any = any || offer.passes[b][q];
        }
      }
      for (std::size_t s = 0; s < stops.size(); ++s) {
        offer.trades[s] = any ? stop_trade(cohort.columns[ranked[r]], t, holding, stops[s], cost_term) : StopTrade{};
      }
    }

    for (std::size_t b = 0; b < buffers.size(); ++b) {
      for (std::size_t q = 0; q < volume_ratios.size(); ++q) {
        for (std::size_t s = 0; s < stops.size(); ++s) {
          // The best candidates in ranking order; no basket of the grid takes more.
          std::array<double, deepest_basket> returns{};
          std::size_t kept = 0;
          for (std::size_t r = 0; r < ranked.size() && kept < deepest_basket; ++r) {
            if (offers[r].passes[b][q] && offers[r].trades[s].present)
              returns[kept++] = offers[r].trades[s].trade_return;
          }
          if (kept == 0) continue;
          for (std::size_t w = 0; w < weights.size(); ++w) {
            for (std::size_t m = 0; m < name_counts.size(); ++m) {
              const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(name_counts[m]), kept);
              double basket_return = 0;
              std::int32_t winners = 0;
              for (std::size_t i = 0; i < taken; ++i) {
                basket_return = basket_return + weight_fraction[w] * returns[i];
                if (returns[i] > 0) ++winners;
              }
              add_episode(totals[index_in_group(b, q, w, s, m)], basket_return, static_cast<std::int32_t>(taken),
                          winners, weight_fraction[w]);
            }
          }
        }
      }
    }
  }
}

std::vector<detail::WindowTotals> evaluate_grid(const PreparedCohort& cohort, Window window, std::int32_t cost_bps) {
  std::vector<detail::WindowTotals> totals(grid_size);
  for (std::size_t l = 0; l < lookbacks.size(); ++l) {
    for (std::size_t k = 0; k < holdings.size(); ++k) {
      evaluate_group(cohort, l, k, window, cost_bps,
                     std::span(totals).subspan(group_index(l, k) * group_size, group_size));
    }
  }
  return totals;
}

}  // namespace

const std::vector<CandidateLearningParameters>& parameter_grid() {
  static const std::vector<CandidateLearningParameters> grid = [] {
    std::vector<CandidateLearningParameters> out;
    out.reserve(grid_size);
    for (std::int32_t l : lookbacks)
      for (std::int32_t k : holdings)
        for (std::int32_t b : buffers)
          for (std::int32_t r : volume_ratios)
            for (std::int32_t w : weights)
              for (std::int32_t s : stops)
                for (std::int32_t n : name_counts) out.push_back({l, k, b, r, w, s, n});
    return out;
  }();
  return grid;
}

namespace detail {

CandidateLearningMetrics metrics_of(const WindowTotals& totals) noexcept {
  return {totals.episodes,
          totals.trades,
          totals.winning_trades,
          cl::round_bps(totals.path.total_return()),
          cl::round_bps(totals.path.drawdown),
          cl::round_bps(totals.turnover),
          cl::objective_bps(totals.path, totals.turnover)};
}

LearningResult<GridTotals> grid_totals(std::span<const CohortLearningSeries> series, std::int32_t cost_bps) {
  auto cohort = prepare(series, "grid totals", cost_bps, cost_bps);
  if (!cohort) return std::unexpected(std::move(cohort.error()));
  return GridTotals{evaluate_grid(*cohort, cohort->split.train(), cost_bps),
                    evaluate_grid(*cohort, cohort->split.validation(), cost_bps)};
}

LearningResult<std::vector<RawCandidate>> candidates_at(std::span<const CohortLearningSeries> series,
                                                        const CandidateLearningParameters& p, std::int64_t t,
                                                        std::int32_t cost_bps) {
  auto cohort = prepare(series, "candidates", cost_bps, cost_bps);
  if (!cohort) return std::unexpected(std::move(cohort.error()));
  const double cost_term = static_cast<double>(cost_bps) / -10000.0;
  std::vector<RawCandidate> out;
  for (const AlignedColumns& c : cohort->columns) {
    const Breakout b = breakout_at(c, t, p.lookback_sessions, p.holding_sessions);
    const bool passes =
        b.usable && clears(b, buffer_factor_of(p.breakout_buffer_bps), ratio_floor_of(p.minimum_volume_ratio_bps));
    const StopTrade trade = passes ? stop_trade(c, t, p.holding_sessions, p.stop_loss_bps, cost_term) : StopTrade{};
    out.push_back(trade.present ? RawCandidate{true, b.score, trade.trade_return} : RawCandidate{});
  }
  return out;
}

}  // namespace detail

std::string_view proposal_status(std::int32_t robust_objective_bps, const CandidateLearningMetrics& holdout,
                                 const CandidateLearningMetrics& stressed_holdout) noexcept {
  const bool accepted = robust_objective_bps > 0 && holdout.trades >= 5 && holdout.total_return_bps > 0 &&
                        stressed_holdout.total_return_bps > 0;
  return accepted ? proposal_accepted_status : proposal_rejected_status;
}

LearningResult<CandidateLearningResult> learn_candidate_cohort_parameters(std::span<const CohortLearningSeries> series,
                                                                          std::string_view source_selection_contract,
                                                                          std::int32_t cost_bps,
                                                                          std::int32_t stressed_cost_bps) {
  auto prepared = prepare(series, source_selection_contract, cost_bps, stressed_cost_bps);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PreparedCohort& cohort = *prepared;
  const std::vector<CandidateLearningParameters>& grid = parameter_grid();

  const std::vector<detail::WindowTotals> train = evaluate_grid(cohort, cohort.split.train(), cost_bps);
  const std::vector<detail::WindowTotals> validation = evaluate_grid(cohort, cohort.split.validation(), cost_bps);

  std::vector<CandidateLearningTrial> trials;
  trials.reserve(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    CandidateLearningTrial trial{grid[i], detail::metrics_of(train[i]), detail::metrics_of(validation[i]), 0};
    trial.robust_objective_bps = trial.train.trades < 5 || trial.validation.trades < 2
                                     ? robust_floor_bps
                                     : std::min(trial.train.objective_bps, trial.validation.objective_bps);
    trials.push_back(trial);
  }
  std::vector<std::size_t> order(trials.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cl::trial_before({trials[a].robust_objective_bps, trials[a].validation.objective_bps, a},
                            {trials[b].robust_objective_bps, trials[b].validation.objective_bps, b});
  });

  // The selected set is evaluated on the holdout within its own group; the
  // other sets of the group come along at no extra cost in decisions.
  const std::size_t selected = order.front();
  const std::size_t group = selected / group_size;
  const std::size_t lookback_index = group / holdings.size();
  const std::size_t holding_index = group % holdings.size();
  auto holdout_of = [&](std::int32_t cost) {
    std::vector<detail::WindowTotals> totals(group_size);
    evaluate_group(cohort, lookback_index, holding_index, cohort.split.holdout(), cost, totals);
    return detail::metrics_of(totals[selected % group_size]);
  };

  CandidateLearningResult result;
  result.source_selection_contract = std::string(source_selection_contract);
  result.cohort_count = static_cast<std::int32_t>(series.size());
  result.timeline_session_count = static_cast<std::int32_t>(cohort.timeline.size());
  result.earliest_session = cohort.timeline.front();
  result.latest_session = cohort.timeline.back();
  static_cast<cl::SplitSessions&>(result.split) = cl::split_sessions(cohort.timeline, cohort.split);
  result.configurations_evaluated = static_cast<std::int32_t>(trials.size());
  result.selected_challenger_parameters = trials[selected].parameters;
  result.train_metrics = trials[selected].train;
  result.validation_metrics = trials[selected].validation;
  result.holdout_metrics = holdout_of(cost_bps);
  result.stressed_holdout_metrics = holdout_of(stressed_cost_bps);
  for (std::size_t i = 0; i < std::min(top_trial_count, order.size()); ++i)
    result.top_trials.push_back(trials[order[i]]);
  result.proposal_status = std::string(
      proposal_status(trials[selected].robust_objective_bps, result.holdout_metrics, result.stressed_holdout_metrics));
  return result;
}

}  // namespace ashare::candidate_learning
