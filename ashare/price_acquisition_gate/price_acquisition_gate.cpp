/*
 * Turns daily bars into a ranked work list in stages. evaluate_universe asks the store for one
 * symbol's bars at a time and passes them to price_acquisition_metrics, which checks them and
 * computes the metrics and the score; make_candidate then packs the result, or the error text
 * becomes an unevaluable line. build_price_acquisition_shortlist is a separate step for the
 * caller: it sorts the candidates with compare_candidate, cuts the list and only then assigns
 * ranks. No state is kept between calls, and refusals travel as std::expected values.
 */
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "tessary/text/text.hpp"

namespace ashare::price_acquisition_gate {

using ashare::market_store::DailyBarRecord;
using ashare::market_store::MarketStore;
using ashare::market_store::RevisionRule;
using ashare::market_store::SecurityIdentity;

namespace {

PriceAcquisitionError invalid_history(std::string text) {
  return {PriceAcquisitionError::Kind::InvalidPriceHistory, std::move(text)};
}

// Ordered comparisons only: a NaN field makes none of them true, so NaN alone
// does not make a bar invalid.
bool invalid_bar(const DailyBarRecord& bar) noexcept {
  return bar.close <= 0 || bar.high < bar.close || bar.volume < 0;
}

}  // namespace

GateResult<double> trailing_return(std::string_view label, double newer_close, double older_close) {
  // This test also keeps the division away from a zero divisor. Closes of 110 and 100 give about
  // 10, closes of 95 and 100 about -5.
  if (newer_close <= 0 || older_close <= 0) {
    return std::unexpected(invalid_history(std::string(label) + " requires positive closes"));
  }
  return (newer_close / older_close - 1.0) * 100.0;
}

GateResult<PriceAcquisitionEvaluation> price_acquisition_metrics(std::string_view symbol,
                                                                 std::span<const DailyBarRecord> bars) {
  if (bars.size() < static_cast<std::size_t>(required_sessions)) {
    return std::unexpected(PriceAcquisitionError{PriceAcquisitionError::Kind::InsufficientHistory,
                                                 std::string(symbol) + " requires 61 completed sessions"});
  }
  // Positions are relative to this window, both below and in the error text: with 70 bars, index 0
  // is bars[9].
  const auto w = bars.last(static_cast<std::size_t>(required_sessions));

  // A bar's own validity is reported before its order against the bar before it.
  for (std::size_t j = 0; j < w.size(); ++j) {
    if (invalid_bar(w[j])) {
      return std::unexpected(
          invalid_history(std::string(symbol) + " has invalid price history at index " + std::to_string(j)));
    }
    // Using >= refuses a repeated session as well as a descending one; j > 0 keeps the first bar
    // from reading before the window.
    if (j > 0 && tessary::text::compare_text(w[j - 1].session, w[j].session) >= 0) {
      return std::unexpected(invalid_history(std::string(symbol) + " sessions must be ascending"));
    }
  }

  // An n-session return compares position 60 with position 60 - n, so the 60-session return
  // reaches back to w[0] and needs 61 bars.
  const DailyBarRecord& newest = w[60];
  PriceAcquisitionMetrics m;
  auto r5 = trailing_return("5d return", newest.close, w[55].close);
  if (!r5) return std::unexpected(std::move(r5.error()));
  auto r20 = trailing_return("20d return", newest.close, w[40].close);
  if (!r20) return std::unexpected(std::move(r20.error()));
  auto r60 = trailing_return("60d return", newest.close, w[0].close);
  if (!r60) return std::unexpected(std::move(r60.error()));
  m.return_5d_pct = *r5;
  m.return_20d_pct = *r20;
  m.return_60d_pct = *r60;

  // The newest 20 bars, the newest included.
  double highest = 0;
  double volume_sum = 0;
  for (std::size_t j = 41; j <= 60; ++j) {
    if (w[j].high > highest) highest = w[j].high;
    volume_sum += w[j].volume;
  }
  // Both values are divisors below, so zero must be caught here. A bar with volume 0 is valid by
  // itself, but twenty of them leave no mean to compare with.
  if (highest <= 0 || volume_sum <= 0) {
    return std::unexpected(invalid_history(std::string(symbol) + " trailing 20-day window is incomplete"));
  }
  m.distance_from_20d_high_pct = (newest.close / highest - 1.0) * 100.0;
  // The mean includes the newest bar itself: nineteen volumes of 500 and a newest of 1000 give
  // 1000 / 525, about 1.90.
  m.volume_ratio_20d = newest.volume / (volume_sum / 20.0);

  // Each operation rounded on its own, left to right; the build forbids fused
  // multiply-add, so the score is the same on every machine.
  double score = m.return_5d_pct * 0.25;
  score = score + m.return_20d_pct * 0.35;
  score = score + m.return_60d_pct * 0.25;
  score = score + m.distance_from_20d_high_pct * 0.10;
  // Subtracting 1 makes average volume neutral: a ratio of 1 adds 0, and a ratio of 0 takes off
  // 0.25.
  score = score + (m.volume_ratio_20d - 1.0) * 0.25;
  m.acquisition_priority_score = score;

  return PriceAcquisitionEvaluation{newest.session, required_sessions, m};
}

PriceAcquisitionCandidate make_candidate(std::string symbol, const PriceAcquisitionEvaluation& evaluation) {
  PriceAcquisitionCandidate candidate;
  candidate.symbol = std::move(symbol);
  candidate.effective_session = evaluation.effective_session;
  candidate.completed_sessions = evaluation.completed_sessions;
  candidate.rank = 0;
  candidate.metrics = evaluation.metrics;
  return candidate;
}

bool compare_candidate(const PriceAcquisitionCandidate& a, const PriceAcquisitionCandidate& b) noexcept {
  const double sa = a.metrics.acquisition_priority_score;
  const double sb = b.metrics.acquisition_priority_score;
  const bool a_nan = std::isnan(sa);
  const bool b_nan = std::isnan(sb);
  if (a_nan != b_nan) return b_nan;
  // The !a_nan guard matters because NaN != NaN is true: without it two NaN scores would return
  // false here and never reach the symbol.
  if (!a_nan && sa != sb) return sa > sb;
  return tessary::text::compare_text(a.symbol, b.symbol) < 0;
}

GateResult<PriceAcquisitionShortlist> build_price_acquisition_shortlist(
    std::int32_t universe_count, std::span<const PriceAcquisitionCandidate> candidates,
    std::span<const std::string> unevaluable_symbols, std::int32_t maximum_candidates) {
  // Checked before the cast below, where a negative limit would turn into a huge unsigned one.
  if (maximum_candidates <= 0) {
    return std::unexpected(
        PriceAcquisitionError{PriceAcquisitionError::Kind::InvalidShortlistLimit, "maximum candidates must be positive"});
  }
  std::vector<PriceAcquisitionCandidate> sorted(candidates.begin(), candidates.end());
  std::sort(sorted.begin(), sorted.end(), compare_candidate);

  const std::size_t selected = std::min(sorted.size(), static_cast<std::size_t>(maximum_candidates));
  sorted.resize(selected);
  for (std::size_t i = 0; i < selected; ++i) sorted[i].rank = static_cast<std::int32_t>(i + 1);

  PriceAcquisitionShortlist shortlist;
  shortlist.universe_count = universe_count;
  // Counts the candidates before the cut, so it can exceed selected_count. universe_count is
  // stored as given, without a check against the two lists.
  shortlist.evaluable_count = static_cast<std::int32_t>(candidates.size());
  shortlist.selected_count = static_cast<std::int32_t>(selected);
  shortlist.maximum_candidates = maximum_candidates;
  shortlist.candidates = std::move(sorted);
  shortlist.unevaluable_symbols.assign(unevaluable_symbols.begin(), unevaluable_symbols.end());
  return shortlist;
}

UniverseEvaluation evaluate_universe(MarketStore& store, std::string_view provider,
                                     std::span<const SecurityIdentity> universe) {
  UniverseEvaluation out;
  for (const SecurityIdentity& security : universe) {
    auto bars = store.recent_daily_bars(provider, security.symbol, required_sessions, RevisionRule::Latest);
    if (!bars) {
      out.unevaluable_symbols.push_back(security.symbol + ": " + bars.error().message());
      continue;
    }
    auto evaluation = price_acquisition_metrics(security.symbol, *bars);
    if (!evaluation) {
      out.unevaluable_symbols.push_back(security.symbol + ": " + evaluation.error().message());
      continue;
    }
    out.candidates.push_back(make_candidate(security.symbol, *evaluation));
  }
  return out;
}

}  // namespace ashare::price_acquisition_gate
