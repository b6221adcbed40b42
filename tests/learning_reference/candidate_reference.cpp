// The candidate learning engine exactly as described, one step after another.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tests/learning_reference/learning_reference.hpp"
#include "tests/learning_reference/reference_common.hpp"

namespace tests::learning_reference {
namespace {

using namespace candidate;
using ashare::cohort_learning::CohortBar;

// bars has one slot for each session of the shared timeline, so index i is the same day in every
// aligned series and an empty slot marks a session without a bar.
struct AlignedCohortSeries {
  std::string symbol;
  std::vector<std::string> adjustment_sessions;
  std::vector<std::optional<CohortBar>> bars;
};

// Holds the signal and the finished trade together. A name gets here only if its whole trade could
// be worked out, so ranking never picks a name that can't be traded.
struct SignalCandidate {
  std::string symbol;
  std::size_t position;  // in the cohort: the last tie key
  double score;
  double trade_return;
};

bool validate_series(const CohortLearningSeries& s) { return !blank(s.symbol) && valid_bar_list(s.bars); }

// Builds 3*3*2*2*3*3*2 = 648 sets. The nesting fixes their order: the first two differ only in the
// last value, 3 and then 5. The totals handed to a caller and the index kept with each trial both
// follow this order.
std::vector<CandidateLearningParameters> grid() {
  std::vector<CandidateLearningParameters> out;
  for (int l : {20, 60, 120})
    for (int k : {20, 40, 60})
      for (int b : {0, 100})
        for (int r : {10000, 12500})
          for (int w : {500, 750, 1000})
            for (int s : {500, 800, 1200})
              for (int n : {3, 5}) out.push_back({l, k, b, r, w, s, n});
  return out;
}

std::optional<SignalCandidate> signal_candidate(const AlignedCohortSeries& a, std::size_t position, long long t,
                                                const CandidateLearningParameters& p, int cost) {
  const long long n = static_cast<long long>(a.bars.size());
  const long long L = p.lookback_sessions;
  const long long K = p.holding_sessions;
  // This bounds check must come before any bar is read. With 640 sessions, a lookback of 20 and a
  // holding of 20, t may run from 20 to 619.
  if (!(t >= L && t + 1 < n && t + K < n)) return std::nullopt;
  auto bar = [&](long long i) -> const std::optional<CohortBar>& { return a.bars[static_cast<std::size_t>(i)]; };
  if (!bar(t) || !bar(t - L) || !bar(t + 1) || !bar(t + K)) return std::nullopt;
  for (long long k = t - L; k <= t - 1; ++k) {
    if (!bar(k)) return std::nullopt;
  }
  // The high and the volume sum cover t-L to t-1 and leave out t, so the signal day is not
  // measured against itself.
  double prior_high = 0;
  double volume_sum = 0;
  for (long long k = t - L; k <= t - 1; ++k) {
    prior_high = std::max(prior_high, bar(k)->high);
    volume_sum = volume_sum + bar(k)->volume;
  }
  // The negated comparisons also reject NaN, and they keep the divisions below away from zero.
  if (!(prior_high > 0) || !(volume_sum > 0) || !(bar(t - L)->close > 0)) return std::nullopt;
  // A prior high of 50 with a buffer of 100 bps needs a close of about 50.5. Keep the order of the
  // arithmetic here and below, because results are compared bit for bit.
  if (!(bar(t)->close >= prior_high * (p.breakout_buffer_bps / 10000.0 + 1))) return std::nullopt;
  // With a volume sum of 2000 over 20 sessions the average is 100, so a day of 150 gives 1.5 and
  // passes a minimum of 12500 bps.
  const double volume_ratio = bar(t)->volume / (volume_sum / L);
  if (!(volume_ratio >= p.minimum_volume_ratio_bps / 10000.0)) return std::nullopt;
  const double momentum = bar(t)->close / bar(t - L)->close - 1;
  if (!(momentum > 0)) return std::nullopt;
  // The check spans the full holding period, so an adjustment late in it discards the name even if
  // a stop would have ended the trade earlier.
  if (crosses_adjustment_event(a.adjustment_sessions, bar(t + 1)->session, bar(t + K)->session)) return std::nullopt;

  const double entry = bar(t + 1)->open;
  const double stop_price = entry * (p.stop_loss_bps / -10000.0 + 1);
  bool stopped = false;
  double exit = 0;
  for (long long k = t + 1; k <= t + K; ++k) {
    // A gap in the bars discards the candidate only if it is reached before the stop. Days after a
    // stop are not looked at.
    if (!bar(k)) return std::nullopt;
    if (bar(k)->low <= stop_price) {
      // A session that opens below the stop fills at its open. With an entry of 20 and 800 bps the
      // stop is 18.4: an open of 18 exits at 18, while an open of 19 with a low of 18.3 exits at
      // 18.4.
      exit = std::min(bar(k)->open, stop_price);
      stopped = true;
      break;
    }
  }
  if (!stopped) exit = bar(t + K)->close;
  // The cost is taken once for the whole trade: entry 20, exit 22 and 25 bps give 0.1 - 0.0025 =
  // 0.0975.
  const double trade_return = (exit / entry - 1) + cost / -10000.0;
  // Momentum of 0.2 and a volume ratio of 1.5 score 0.2 + 0.05 = 0.25. The cost plays no part, so
  // changing it can't change the ranking.
  const double score = (volume_ratio - 1) * 0.1 + momentum;
  return SignalCandidate{a.symbol, position, score, trade_return};
}

// Position is unique within a cohort, so even a symbol listed twice has a fixed order and
// std::sort gives the same result on each run.
int compare_signal(const SignalCandidate& a, const SignalCandidate& b) {
  if (const int by_score = compare_score_descending(a.score, b.score); by_score != 0) return by_score;
  if (const int by_symbol = text_compare(a.symbol, b.symbol); by_symbol != 0) return by_symbol;
  return a.position < b.position ? -1 : (a.position > b.position ? 1 : 0);
}

detail::WindowTotals evaluate_parameters(const std::vector<AlignedCohortSeries>& aligned, long long start,
                                         long long end, const CandidateLearningParameters& p, int cost) {
  detail::WindowTotals totals;
  if (start >= end) return totals;
  double equity = 1;
  double peak = 1;
  double drawdown = 0;
  double turnover = 0;
  long long t = std::max<long long>(start, p.lookback_sessions);
  // The exit session t+K must lie inside the window, so no trade reads prices at or past end.
  while (t + p.holding_sessions < end) {
    std::vector<SignalCandidate> kept;
    for (std::size_t i = 0; i < aligned.size(); ++i) {
      if (auto c = signal_candidate(aligned[i], i, t, p, cost)) kept.push_back(*c);
    }
    std::sort(kept.begin(), kept.end(),
              [](const SignalCandidate& a, const SignalCandidate& b) { return compare_signal(a, b) < 0; });
    const long long k = std::min<long long>(p.maximum_selected_names, static_cast<long long>(kept.size()));
    if (k > 0) {
      // Each name gets a fixed weight that is not scaled up when few qualify. Three names at 500
      // bps put 15% to work, and returns of 0.1, -0.05 and 0.2 make a basket return of 0.0125.
      const double w = p.maximum_security_weight_bps / 10000.0;
      double basket_return = 0;
      for (long long i = 0; i < k; ++i) {
        basket_return += w * kept[static_cast<std::size_t>(i)].trade_return;
        if (kept[static_cast<std::size_t>(i)].trade_return > 0) totals.winning_trades += 1;
      }
      equity = equity * (basket_return + 1);
      peak = std::max(peak, equity);
      // Drawdown is measured only between finished baskets: a peak of 1.1 followed by 0.99 gives
      // 0.1. Dips within a holding period don't show.
      drawdown = std::max(drawdown, 1 - equity / peak);
      // Counts the purchase and the sale: three names at 0.05 add 0.3.
      turnover += (w * k) + (w * k);
      totals.episodes += 1;
      totals.trades += static_cast<std::int32_t>(k);
    }
    // Moves past the exit session, with or without a basket, so holdings never overlap. From 120
    // with a holding of 20, the next signals are at 141 and 162.
    t = t + p.holding_sessions + 1;
  }
  totals.path.equity = equity;
  totals.path.peak = peak;
  totals.path.drawdown = drawdown;
  totals.turnover = turnover;
  return totals;
}

// The objective is total return less twice the drawdown less 0.0005 per unit of turnover, taken
// from unrounded values. A total of 0.2, a drawdown of 0.05 and a turnover of 4 give 0.098 before
// rounding.
CandidateLearningMetrics metrics(const detail::WindowTotals& x) {
  const double total = x.path.equity - 1;
  const double drawdown = x.path.drawdown;
  return {x.episodes,
          x.trades,
          x.winning_trades,
          reference_round_bps(total),
          reference_round_bps(drawdown),
          reference_round_bps(x.turnover),
          reference_round_bps((total - (drawdown + drawdown)) + x.turnover * -0.0005)};
}

// n is the session count, v the index where validation starts and h the index where the holdout
// starts.
struct Prepared {
  std::vector<std::string> timeline;
  std::vector<AlignedCohortSeries> aligned;
  long long n = 0, v = 0, h = 0;
};

LearningResult<Prepared> prepare(std::span<const CohortLearningSeries> series, std::string_view contract, int cost,
                                 int stressed) {
  bool ok = series.size() >= 2 && !blank(contract) && cost >= 0 && stressed >= cost;
  for (const CohortLearningSeries& s : series) ok = ok && validate_series(s);
  if (!ok) {
    return std::unexpected(CandidateLearningError{CandidateLearningError::Kind::InvalidInput,
                                                  "candidate cohort learning input is invalid"});
  }
  // The longest series supplies the timeline. The strict comparison keeps the earliest one when
  // lengths tie.
  std::size_t reference = 0;
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (series[i].bars.size() > series[reference].bars.size()) reference = i;
  }
  Prepared out;
  for (const CohortBar& bar : series[reference].bars) out.timeline.push_back(bar.session);
  out.n = static_cast<long long>(out.timeline.size());
  if (out.n < 600) {
    return std::unexpected(
        CandidateLearningError{CandidateLearningError::Kind::TooFewSessions,
                               "candidate cohort learning requires at least 600 reference sessions"});
  }
  // With 640 sessions v is 320 and h is 480. The check that follows leaves room for the 65 purged
  // sessions.
  out.v = out.n / 2;
  out.h = (3 * out.n) / 4;
  if (!(out.v < out.h - 65 && out.n - out.h > 65)) {
    return std::unexpected(CandidateLearningError{CandidateLearningError::Kind::SplitTooShort,
                                                  "candidate cohort learning split is too short"});
  }
  for (const CohortLearningSeries& s : series) {
    out.aligned.push_back({s.symbol, s.adjustment_sessions, align_bars(s.bars, out.timeline)});
  }
  return out;
}

}  // namespace

// Gives one entry per series in cohort order, with a default entry where there is no signal. The
// fixed contract text and the repeated cost are there to satisfy prepare.
LearningResult<std::vector<detail::RawCandidate>> reference_candidates_at(std::span<const CohortLearningSeries> series,
                                                                          const CandidateLearningParameters& parameters,
                                                                          long long t, int cost_bps) {
  auto prepared = prepare(series, "candidates", cost_bps, cost_bps);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<detail::RawCandidate> out;
  for (std::size_t i = 0; i < prepared->aligned.size(); ++i) {
    const auto c = signal_candidate(prepared->aligned[i], i, t, parameters, cost_bps);
    out.push_back(c ? detail::RawCandidate{true, c->score, c->trade_return} : detail::RawCandidate{});
  }
  return out;
}

LearningResult<CandidateLearningResult> reference_learn_candidate(std::span<const CohortLearningSeries> series,
                                                                  std::string_view contract, std::int32_t cost_bps,
                                                                  std::int32_t stressed_cost_bps,
                                                                  detail::GridTotals* totals) {
  auto prepared = prepare(series, contract, cost_bps, stressed_cost_bps);
  if (!prepared) return std::unexpected(prepared.error());
  const Prepared& x = *prepared;

  std::vector<IndexedTrial<CandidateLearningTrial>> trials;
  const std::vector<CandidateLearningParameters> sets = grid();
  for (std::size_t i = 0; i < sets.size(); ++i) {
    CandidateLearningTrial trial;
    trial.parameters = sets[i];
    // Training stops 65 sessions before validation, and validation 65 before the holdout, so
    // holdings don't reach into the next part. With 640 sessions the windows are [120, 255) and
    // [320, 415). Lookbacks may still reach back before a window's start.
    const auto train = evaluate_parameters(x.aligned, 120, x.v - 65, sets[i], cost_bps);
    const auto validation = evaluate_parameters(x.aligned, x.v, x.h - 65, sets[i], cost_bps);
    if (totals) {
      totals->train.push_back(train);
      totals->validation.push_back(validation);
    }
    trial.train = metrics(train);
    trial.validation = metrics(validation);
    // A set with too few trades gets a very low value that can't pass the acceptance test, yet it
    // stays in the list and is counted as evaluated.
    if (trial.train.trades < 5 || trial.validation.trades < 2) {
      trial.robust_objective_bps = -1000000000;
    } else {
      // The weaker window decides: objectives of 300 and 120 give 120.
      trial.robust_objective_bps = std::min(trial.train.objective_bps, trial.validation.objective_bps);
    }
    trials.push_back({trial, i});
  }
  sort_trials(trials, &CandidateLearningTrial::robust_objective_bps);

  // This reference points into trials, so the vector must not be changed or sorted again while it
  // is in use.
  const CandidateLearningTrial& selected = trials.front().trial;
  CandidateLearningResult r;
  r.source_selection_contract = std::string(contract);
  r.cohort_count = static_cast<std::int32_t>(series.size());
  r.timeline_session_count = static_cast<std::int32_t>(x.n);
  r.earliest_session = x.timeline[0];
  r.latest_session = x.timeline[static_cast<std::size_t>(x.n - 1)];
  static_cast<ashare::cohort_learning::SplitSessions&>(r.split) = reference_split_sessions(x.timeline, x.v, x.h);
  r.split.purge_sessions = 65;
  r.configurations_evaluated = static_cast<std::int32_t>(trials.size());
  r.selected_challenger_parameters = selected.parameters;
  r.train_metrics = selected.train;
  r.validation_metrics = selected.validation;
  // The holdout is evaluated only for the set already selected, so it has no influence on the
  // choice. The stressed run picks the same names at a higher cost.
  r.holdout_metrics = metrics(evaluate_parameters(x.aligned, x.h, x.n, selected.parameters, cost_bps));
  r.stressed_holdout_metrics =
      metrics(evaluate_parameters(x.aligned, x.h, x.n, selected.parameters, stressed_cost_bps));
  for (std::size_t i = 0; i < trials.size() && i < 10; ++i) r.top_trials.push_back(trials[i].trial);
  // The holdout must show a positive total return at both costs, and not merely a positive
  // objective.
  const bool accepted = selected.robust_objective_bps > 0 && r.holdout_metrics.trades >= 5 &&
                        r.holdout_metrics.total_return_bps > 0 && r.stressed_holdout_metrics.total_return_bps > 0;
  r.proposal_status = accepted ? "exploratory-parameter-proposal-requires-historical-cohort-replay-paper-acceptance-"
                                 "and-named-review"
                               : "rejected-current-cohort-pilot-no-validated-parameter";
  return r;
}

}  // namespace tests::learning_reference
