// The price acquisition gate: from stored daily bars alone, the order in which
// the symbols of a universe are worth the cost of acquiring further evidence.
//
// For one symbol it folds six price metrics over the newest 61 sessions into an
// acquisition priority score; for a universe it ranks the evaluated symbols by
// that score and keeps the first few as the price-only acquisition shortlist.
// The shortlist is a research work list and never a verdict: every record says
// that it follows no policy, is not eligible for recommendation and carries no
// investment score.
//
// All but evaluate_universe are pure functions: they read and write nothing,
// so any thread may call them. evaluate_universe reads the store's bars.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "tessary/json/record.hpp"

namespace ashare::price_acquisition_gate {

inline constexpr std::string_view price_acquisition_contract = "kestrane.price-acquisition-shortlist.v1";
inline constexpr std::string_view price_acquisition_formula =
    "return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_pct*0.10+(volume_ratio_20d-1)"
    "*0.25";
// The number of newest bars every evaluation rests on.
inline constexpr std::int32_t required_sessions = 61;

// The fixed texts of every candidate and of the shortlist.
inline constexpr std::string_view candidate_decision_class = "data-acquisition-priority";
inline constexpr std::string_view candidate_score_interpretation =
    "higher-means-stronger-momentum-and-chase-risk-attention";
inline constexpr std::string_view candidate_policy_evaluation = "price-only-acquisition-shortlist";
inline constexpr std::string_view shortlist_selection_authority = "operator-bounded-data-acquisition-priority-only";
inline constexpr std::string_view shortlist_policy_evaluation =
    "price-only-acquisition-shortlist; complete-policy-evidence-not-evaluated";

enum class PriceAcquisitionErrorKind {
  InsufficientHistory,    // fewer than 61 bars
  InvalidPriceHistory,    // a bar, the session order, a return or the 20-bar window is unusable
  InvalidShortlistLimit,  // a shortlist limit below 1
};
using PriceAcquisitionError = evidence::Error<PriceAcquisitionErrorKind>;

template <class T>
using GateResult = std::expected<T, PriceAcquisitionError>;

// All percentages in percent, not fractions.
struct PriceAcquisitionMetrics {
  double return_5d_pct = 0;
  double return_20d_pct = 0;
  double return_60d_pct = 0;
  double distance_from_20d_high_pct = 0;  // never above 0 for a valid history
  double volume_ratio_20d = 0;
  double acquisition_priority_score = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PriceAcquisitionMetrics;
    return json::describe("PriceAcquisitionMetrics", json::field("return_5d_pct", &R::return_5d_pct),
                          json::field("return_20d_pct", &R::return_20d_pct),
                          json::field("return_60d_pct", &R::return_60d_pct),
                          json::field("distance_from_20d_high_pct", &R::distance_from_20d_high_pct),
                          json::field("volume_ratio_20d", &R::volume_ratio_20d),
                          json::field("acquisition_priority_score", &R::acquisition_priority_score));
  }
  friend bool operator==(const PriceAcquisitionMetrics&, const PriceAcquisitionMetrics&) = default;
};

// The evaluation of one symbol.
struct PriceAcquisitionEvaluation {
  std::string effective_session;  // session of the newest bar
  std::int32_t completed_sessions = required_sessions;
  PriceAcquisitionMetrics metrics;
};

struct PriceAcquisitionCandidate {
  std::string symbol;
  std::string effective_session;
  std::int32_t completed_sessions = 0;
  std::int32_t rank = 0;  // 0 until the shortlist selects the candidate
  PriceAcquisitionMetrics metrics;
  std::string decision_class = std::string(candidate_decision_class);
  std::string score_interpretation = std::string(candidate_score_interpretation);
  bool follows_policy = false;
  std::string policy_evaluation = std::string(candidate_policy_evaluation);
  bool recommendation_eligible = false;
  bool investment_score = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PriceAcquisitionCandidate;
    return json::describe("PriceAcquisitionCandidate", json::field("symbol", &R::symbol),
                          json::field("effective_session", &R::effective_session),
                          json::field("completed_sessions", &R::completed_sessions), json::field("rank", &R::rank),
                          json::field("metrics", &R::metrics), json::field("decision_class", &R::decision_class),
                          json::field("score_interpretation", &R::score_interpretation),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("investment_score", &R::investment_score));
  }
  friend bool operator==(const PriceAcquisitionCandidate&, const PriceAcquisitionCandidate&) = default;
};

struct PriceAcquisitionShortlist {
  std::string contract = std::string(price_acquisition_contract);
  std::string formula = std::string(price_acquisition_formula);
  std::int32_t universe_count = 0;
  std::int32_t evaluable_count = 0;
  std::int32_t selected_count = 0;
  std::int32_t maximum_candidates = 0;
  std::vector<PriceAcquisitionCandidate> candidates;
  std::vector<std::string> unevaluable_symbols;
  std::string selection_authority = std::string(shortlist_selection_authority);
  bool follows_policy = false;
  std::string policy_evaluation = std::string(shortlist_policy_evaluation);
  bool recommendation_eligible = false;
  bool investment_score = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PriceAcquisitionShortlist;
    return json::describe("PriceAcquisitionShortlist", json::field("contract", &R::contract),
                          json::field("formula", &R::formula), json::field("universe_count", &R::universe_count),
                          json::field("evaluable_count", &R::evaluable_count),
                          json::field("selected_count", &R::selected_count),
                          json::field("maximum_candidates", &R::maximum_candidates),
                          json::field("candidates", &R::candidates),
                          json::field("unevaluable_symbols", &R::unevaluable_symbols),
                          json::field("selection_authority", &R::selection_authority),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("investment_score", &R::investment_score));
  }
  friend bool operator==(const PriceAcquisitionShortlist&, const PriceAcquisitionShortlist&) = default;
};

// Evaluates the newest 61 of `bars` (oldest first; older bars are ignored).
// `symbol` is used only in messages.
[[nodiscard]] GateResult<PriceAcquisitionEvaluation> price_acquisition_metrics(
    std::string_view symbol, std::span<const ashare::market_store::DailyBarRecord> bars);

// (newer / older - 1) * 100; `label` + " requires positive closes" when either
// close is 0 or below (a NaN close passes).
[[nodiscard]] GateResult<double> trailing_return(std::string_view label, double newer_close, double older_close);

// The candidate with rank 0 and the fixed texts and flags.
PriceAcquisitionCandidate make_candidate(std::string symbol, const PriceAcquisitionEvaluation& evaluation);

// The symbols of a universe that the gate could rank, and one line per symbol
// it could not ("<symbol>: <reason>"), both in universe order.
struct UniverseEvaluation {
  std::vector<PriceAcquisitionCandidate> candidates;
  std::vector<std::string> unevaluable_symbols;
};

// Reads each security's newest 61 bars of `provider` (the highest revision of
// each session) and evaluates them, one security after another. A security
// whose bars cannot be read or ranked is recorded as a line and the walk goes
// on, so a store failure of one symbol never ends it.
UniverseEvaluation evaluate_universe(ashare::market_store::MarketStore& store, std::string_view provider,
                                     std::span<const ashare::market_store::SecurityIdentity> universe);

// True when `a` comes before `b` in the shortlist. A strict weak order:
//  - two numeric scores that differ: the higher first;
//  - two equal numeric scores, or two NaN scores: the symbol first in text
//    order (shorter first, then UTF-16 code units);
//  - a numeric score against a NaN score: the numeric one first.
// The last rule replaces a symbol comparison across the two kinds, which
// would let a NaN candidate sit both above and below the same numeric
// candidates (a < n1 < n2 < a) and leave std::sort without an order to honour.
// Wherever every score is numeric, or every score is NaN, the order is the
// plain "score, then symbol" one.
bool compare_candidate(const PriceAcquisitionCandidate& a, const PriceAcquisitionCandidate& b) noexcept;

// Ranks a copy of `candidates` and keeps the first `maximum_candidates`, ranked
// 1, 2, ...; "maximum candidates must be positive" below 1.
[[nodiscard]] GateResult<PriceAcquisitionShortlist> build_price_acquisition_shortlist(
    std::int32_t universe_count, std::span<const PriceAcquisitionCandidate> candidates,
    std::span<const std::string> unevaluable_symbols, std::int32_t maximum_candidates);

// The records' JSON forms (keys in member order, integers as numbers, a
// non-finite metric as the string "NaN", "Infinity" or "-Infinity", nothing
// omitted, nothing null) take the one generic writer: `to_json(record)` finds it.
using tessary::json::to_json;

}  // namespace ashare::price_acquisition_gate
