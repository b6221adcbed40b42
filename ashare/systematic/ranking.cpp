// Ranking of the scored universe, the market-regime decision and the
// watchlist.
#include <algorithm>
#include <cmath>
#include <utility>

#include "ashare/systematic/systematic.hpp"
#include "tessary/text/text.hpp"

namespace ashare::systematic {

namespace json = tessary::json;

// The index tie-break means two different entries never compare equal. That matters because
// std::sort is not stable: without it, securities with the same composite and symbol could come
// out in an unspecified order.
int compare_indexed_factor_score(const IndexedFactorScore& a, const IndexedFactorScore& b) {
  const double ca = a.scored->score.composite;
  const double cb = b.scored->score.composite;
  // Composites are never NaN (a NaN difference scores 0); should one appear it
  // ranks last, which keeps the order strict and weak for the sort.
  const bool a_nan = std::isnan(ca);
  const bool b_nan = std::isnan(cb);
  // Exactly one NaN decides here. Two NaNs fail both comparisons below and go on to the symbol.
  if (a_nan != b_nan) return a_nan ? 1 : -1;
  if (ca > cb) return -1;
  if (ca < cb) return 1;
  const int by_symbol = tessary::text::compare_text(a.scored->security->symbol, b.scored->security->symbol);
  if (by_symbol != 0) return by_symbol;
  if (a.index < b.index) return -1;
  if (a.index > b.index) return 1;
  return 0;
}

std::vector<RankedFactorSecurity> rank_factor_securities(std::span<const FactorSecurityInput> securities) {
  std::vector<ScoredFactorSecurity> scored = score_factor_universe(securities);
  std::vector<IndexedFactorScore> order;
  order.reserve(scored.size());
  // The entries point into `scored`, so that vector must not grow or be reordered while `order` is
  // in use. Sorting these small pairs leaves the large score records in place.
  for (std::size_t i = 0; i < scored.size(); ++i) order.push_back(IndexedFactorScore{i, &scored[i]});
  std::sort(order.begin(), order.end(), [](const IndexedFactorScore& a, const IndexedFactorScore& b) {
    return compare_indexed_factor_score(a, b) < 0;
  });

  std::vector<RankedFactorSecurity> ranked;
  ranked.reserve(order.size());
  int rank = 1;
  for (const IndexedFactorScore& entry : order) {
    // Reached through the index because `entry.scored` is const and the score is moved out. This
    // has to come after the sort, whose comparisons read the composites. The security is copied,
    // so the result does not depend on the caller's span.
    ScoredFactorSecurity& source = scored[entry.index];
    ranked.push_back(RankedFactorSecurity{*source.security, std::move(source.score), rank});
    ++rank;
  }
  return ranked;
}

std::string_view regime_state_name(RegimeState state) {
  switch (state) {
    case RegimeState::RiskOn:
      return "RiskOn";
    case RegimeState::Neutral:
      return "Neutral";
    case RegimeState::RiskOff:
      break;
  }
  return "RiskOff";
}

json::Value RegimeStateCodec::write(RegimeState state) const { return json::Value(regime_state_name(state)); }

json::Decoded<RegimeState> RegimeStateCodec::read(const json::Value& value, std::string_view path) const {
  json::Decoded<std::string> name = json::read_string(value, path);
  if (!name) return std::unexpected(std::move(name.error()));
  // Matching against regime_state_name keeps reading and writing in step, with exact,
  // case-sensitive names. A new state must be added to this list or its written name will be
  // rejected here.
  for (RegimeState state : {RegimeState::RiskOn, RegimeState::Neutral, RegimeState::RiskOff})
    if (*name == regime_state_name(state)) return state;
  return std::unexpected(json::DecodeError{std::string(path), "RegimeState::from_json: unknown state " + *name});
}

RegimeDecision decide_regime(double benchmark_close, double benchmark_average_60d, double breadth_ratio) {
  RegimeDecision decision;
  // Equality counts as above, and a NaN on either side gives false, so bad input leans towards
  // RiskOff.
  decision.benchmark_above_60d = benchmark_close >= benchmark_average_60d;
  decision.breadth_at_least_half = breadth_ratio >= 0.5;
  if (decision.benchmark_above_60d && decision.breadth_at_least_half) {
    decision.state = RegimeState::RiskOn;
    decision.new_position_capacity = 0.6;
  } else if (decision.benchmark_above_60d || decision.breadth_at_least_half) {
    decision.state = RegimeState::Neutral;
    decision.new_position_capacity = 0.3;
  } else {
    decision.state = RegimeState::RiskOff;
    decision.new_position_capacity = 0.0;
  }
  return decision;
}

int selected_sector_count(std::span<const WatchlistCandidate> selected, std::string_view sector) {
  int count = 0;
  for (const WatchlistCandidate& entry : selected) {
    if (entry.sector == sector) ++count;
  }
  return count;
}

std::vector<WatchlistCandidate> select_watchlist(std::span<const WatchlistCandidate> candidates,
                                                 const RegimeDecision& regime) {
  std::vector<WatchlistCandidate> watchlist;
  // Negated rather than written as <= 0 so that a NaN capacity also gives an empty list.
  if (!(regime.new_position_capacity > 0)) return watchlist;
  // Greedy in the order given; `rank` is not read, so the caller must pass candidates already
  // ranked. With sectors A, A, A, B all passing the gate, the third A is skipped and B is still
  // taken.
  for (const WatchlistCandidate& candidate : candidates) {
    if (watchlist.size() >= watchlist_size_cap) break;
    if (!candidate.passes_score_gate) continue;
    if (selected_sector_count(watchlist, candidate.sector) >= watchlist_sector_cap) continue;
    watchlist.push_back(candidate);
  }
  return watchlist;
}

}  // namespace ashare::systematic
