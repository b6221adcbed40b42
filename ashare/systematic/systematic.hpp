// The deterministic factor engine: the security input model, peer-normalised
// 100-point score, risk-penalty ledger with half-to-even decimal rounding,
// ranking, market-regime decision and watchlist.
//
// Every function is pure. Arithmetic is IEEE double, one rounding per operation
// in the order written (the build forbids contraction into fused multiply-add),
// so the same input gives the same bits on every run and every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::systematic {

// ---- Security input model --------------------------------------------------

struct FactorMetrics {
  double roe_ttm = 0;
  double roic_ttm = 0;
  double cfo_to_net_income = 0;
  double earnings_stability = 0;
  double net_debt_to_equity = 0;
  double revenue_growth_acceleration = 0;
  double profit_growth_acceleration = 0;
  double margin_acceleration = 0;
  double reported_guidance_score = 0;
  double residual_momentum_20d = 0;
  double residual_momentum_60d = 0;
  double trend_strength_20_60 = 0;
  double security_breadth_confirmation = 0;
  double volume_confirmation = 0;
  double industry_return_20d = 0;
  double industry_return_60d = 0;
  double industry_breadth_20d = 0;
  double industry_breadth_60d = 0;
  double industry_valuation_percentile = 0;
  double own_history_valuation_percentile = 0;
  double deterministic_expected_upside_bps = 0;
  double median_amount_20d_cny = 0;
  double spread_proxy_bps = 0;
  double gap_accessibility_score = 0;
  double limit_accessibility_score = 0;

  // One field per row of the metric table, in its order (defined below it).
  static constexpr auto json_description();
  friend bool operator==(const FactorMetrics&, const FactorMetrics&) = default;
};

// ---- Metric table ----------------------------------------------------------

enum class Component : std::uint8_t {
  FundamentalQuality,
  OperatingAcceleration,
  PriceVolumeMomentum,
  VerifiedCatalyst,
  IndustryRelativeStrength,
  ValuationRiskReward,
  LiquidityAccessibility,
};

// A metric accessor: the one Double of a security's metrics that a row reads.
using MetricAccessor = double FactorMetrics::*;

struct MetricSpec {
  std::string_view key;             // the FactorMetrics key
  MetricAccessor field;
  bool lower_is_better;
  std::string_view normalized_key;  // the NormalizedFactorValues key
  Component component;
};

inline constexpr std::size_t metric_count = 25;
inline constexpr std::array<MetricSpec, metric_count> metric_table = {{
    {"roe_ttm", &FactorMetrics::roe_ttm, false, "roe", Component::FundamentalQuality},
    {"roic_ttm", &FactorMetrics::roic_ttm, false, "roic", Component::FundamentalQuality},
    {"cfo_to_net_income", &FactorMetrics::cfo_to_net_income, false, "cash_conversion", Component::FundamentalQuality},
    {"earnings_stability", &FactorMetrics::earnings_stability, false, "earnings_stability",
     Component::FundamentalQuality},
    {"net_debt_to_equity", &FactorMetrics::net_debt_to_equity, true, "low_leverage", Component::FundamentalQuality},
    {"revenue_growth_acceleration", &FactorMetrics::revenue_growth_acceleration, false, "revenue_acceleration",
     Component::OperatingAcceleration},
    {"profit_growth_acceleration", &FactorMetrics::profit_growth_acceleration, false, "profit_acceleration",
     Component::OperatingAcceleration},
    {"margin_acceleration", &FactorMetrics::margin_acceleration, false, "margin_acceleration",
     Component::OperatingAcceleration},
    {"reported_guidance_score", &FactorMetrics::reported_guidance_score, false, "guidance",
     Component::OperatingAcceleration},
    {"residual_momentum_20d", &FactorMetrics::residual_momentum_20d, false, "residual_momentum_20d",
     Component::PriceVolumeMomentum},
    {"residual_momentum_60d", &FactorMetrics::residual_momentum_60d, false, "residual_momentum_60d",
     Component::PriceVolumeMomentum},
    {"trend_strength_20_60", &FactorMetrics::trend_strength_20_60, false, "trend_20_60",
     Component::PriceVolumeMomentum},
    {"security_breadth_confirmation", &FactorMetrics::security_breadth_confirmation, false, "security_breadth",
     Component::PriceVolumeMomentum},
    {"volume_confirmation", &FactorMetrics::volume_confirmation, false, "volume_confirmation",
     Component::PriceVolumeMomentum},
    {"industry_return_20d", &FactorMetrics::industry_return_20d, false, "industry_return_20d",
     Component::IndustryRelativeStrength},
    {"industry_return_60d", &FactorMetrics::industry_return_60d, false, "industry_return_60d",
     Component::IndustryRelativeStrength},
    {"industry_breadth_20d", &FactorMetrics::industry_breadth_20d, false, "industry_breadth_20d",
     Component::IndustryRelativeStrength},
    {"industry_breadth_60d", &FactorMetrics::industry_breadth_60d, false, "industry_breadth_60d",
     Component::IndustryRelativeStrength},
    {"industry_valuation_percentile", &FactorMetrics::industry_valuation_percentile, true, "industry_valuation",
     Component::ValuationRiskReward},
    {"own_history_valuation_percentile", &FactorMetrics::own_history_valuation_percentile, true,
     "own_history_valuation", Component::ValuationRiskReward},
    {"deterministic_expected_upside_bps", &FactorMetrics::deterministic_expected_upside_bps, false, "expected_upside",
     Component::ValuationRiskReward},
    {"median_amount_20d_cny", &FactorMetrics::median_amount_20d_cny, false, "amount",
     Component::LiquidityAccessibility},
    {"spread_proxy_bps", &FactorMetrics::spread_proxy_bps, true, "spread", Component::LiquidityAccessibility},
    {"gap_accessibility_score", &FactorMetrics::gap_accessibility_score, false, "gap_access",
     Component::LiquidityAccessibility},
    {"limit_accessibility_score", &FactorMetrics::limit_accessibility_score, false, "limit_access",
     Component::LiquidityAccessibility},
}};

constexpr auto FactorMetrics::json_description() {
  namespace json = tessary::json;
  std::array<json::Field<FactorMetrics, double, json::NumberCodec>, metric_count> fields{};
  for (std::size_t i = 0; i < metric_count; ++i) fields[i] = {metric_table[i].key, metric_table[i].field, json::number};
  return json::describe("FactorMetrics", json::MissingKeyOrder::GreatestKey, json::field_run(fields));
}


struct FactorRiskInput {
  bool governance_uncertainty = false;
  double pledged_share_ratio = 0;
  double realized_volatility_60d = 0;
  bool unresolved_accounting = false;
  double opening_gap_20d_max = 0;
  double evidence_conflict_count = 0;
  bool next_session_accessible = true;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorRiskInput;
    return json::describe("FactorRiskInput", json::MissingKeyOrder::GreatestKey,
                          json::field("governance_uncertainty", &R::governance_uncertainty),
                          json::field("pledged_share_ratio", &R::pledged_share_ratio),
                          json::field("realized_volatility_60d", &R::realized_volatility_60d),
                          json::field("unresolved_accounting", &R::unresolved_accounting),
                          json::field("opening_gap_20d_max", &R::opening_gap_20d_max),
                          json::field("evidence_conflict_count", &R::evidence_conflict_count),
                          json::field("next_session_accessible", &R::next_session_accessible));
  }
  friend bool operator==(const FactorRiskInput&, const FactorRiskInput&) = default;
};

// One evidence reference per risk penalty, named like the penalty.
struct RiskEvidenceRefs {
  std::string governance_uncertainty;
  std::string excessive_pledging;
  std::string abnormal_volatility;
  std::string unresolved_accounting;
  std::string crowded_gap;
  std::string evidence_conflict;
  std::string accessibility_risk;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RiskEvidenceRefs;
    return json::describe("RiskEvidenceRefs", json::MissingKeyOrder::GreatestKey,
                          json::field("governance_uncertainty", &R::governance_uncertainty),
                          json::field("excessive_pledging", &R::excessive_pledging),
                          json::field("abnormal_volatility", &R::abnormal_volatility),
                          json::field("unresolved_accounting", &R::unresolved_accounting),
                          json::field("crowded_gap", &R::crowded_gap),
                          json::field("evidence_conflict", &R::evidence_conflict),
                          json::field("accessibility_risk", &R::accessibility_risk));
  }
  friend bool operator==(const RiskEvidenceRefs&, const RiskEvidenceRefs&) = default;
};

// One screened security as the caller describes it. Values are taken as given:
// no ranges are checked and non-finite numbers are carried through.
struct FactorSecurityInput {
  std::string symbol;
  std::string sector;
  double float_market_cap_cny = 0;
  FactorMetrics metrics;
  double catalyst_score = 0;
  FactorRiskInput risk;
  RiskEvidenceRefs risk_evidence_refs;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorSecurityInput;
    return json::describe("FactorSecurityInput", json::MissingKeyOrder::GreatestKey,
                          json::field("symbol", &R::symbol), json::field("sector", &R::sector),
                          json::field("float_market_cap_cny", &R::float_market_cap_cny),
                          json::field("metrics", &R::metrics), json::field("catalyst_score", &R::catalyst_score),
                          json::field("risk", &R::risk), json::field("risk_evidence_refs", &R::risk_evidence_refs));
  }
  friend bool operator==(const FactorSecurityInput&, const FactorSecurityInput&) = default;
};

// ---- Rounding --------------------------------------------------------------

// The rounding error e of p = a * b (rounded), so that p + e == a * b exactly
// (Dekker's product with the splitter 2^27 + 1).
double multiplication_error(double a, double b, double p);

// -1, 0 or 1 as the exact value p + e lies below, on or above m, judged
// without forming p + e.
int exact_product_midpoint_order(double p, double e, double m);

// `value` rounded to a multiple of 1 / scale, half to even, judged on the exact
// value of the double. NaN and infinities are kept; a tie whose scaled floor is
// 2147483647 or more always moves away from zero (the parity is taken of the
// floor saturated to 32 bits).
double round_half_even(double value, double scale);
double round_two(double value);  // scale 100
double round_six(double value);  // scale 1,000,000

// ---- Risk penalty ledger ---------------------------------------------------

struct RiskObservations {
  bool governance_uncertainty = false;
  double pledged_share_ratio = 0;
  double realized_volatility_60d = 0;
  bool unresolved_accounting = false;
  double opening_gap_20d_max = 0;
  double evidence_conflict_count = 0;
  bool next_session_accessible = true;
  double spread_proxy_bps = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RiskObservations;
    return json::describe("RiskObservations", json::field("governance_uncertainty", &R::governance_uncertainty),
                          json::field("pledged_share_ratio", &R::pledged_share_ratio),
                          json::field("realized_volatility_60d", &R::realized_volatility_60d),
                          json::field("unresolved_accounting", &R::unresolved_accounting),
                          json::field("opening_gap_20d_max", &R::opening_gap_20d_max),
                          json::field("evidence_conflict_count", &R::evidence_conflict_count),
                          json::field("next_session_accessible", &R::next_session_accessible),
                          json::field("spread_proxy_bps", &R::spread_proxy_bps));
  }
  friend bool operator==(const RiskObservations&, const RiskObservations&) = default;
};

struct RiskPenaltyEntry {
  std::string penalty_id;
  double points = 0;  // rounded to two decimals
  std::string rule;
  RiskObservations observed;
  std::vector<std::string> evidence_refs;  // always exactly one

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RiskPenaltyEntry;
    return json::describe("RiskPenaltyEntry", json::field("penalty_id", &R::penalty_id),
                          json::field("points", &R::points), json::field("rule", &R::rule),
                          json::field("observed", &R::observed), json::field("evidence_refs", &R::evidence_refs));
  }
  friend bool operator==(const RiskPenaltyEntry&, const RiskPenaltyEntry&) = default;
};

inline constexpr std::size_t penalty_count = 7;

RiskPenaltyEntry penalty_entry(std::string_view penalty_id, std::string_view rule, const RiskObservations& observed,
                               std::string_view evidence_ref, double raw_points);

// The seven entries of a security, always in the same order.
std::vector<RiskPenaltyEntry> penalty_ledger(const FactorSecurityInput& security);

// The points added in order, starting from 0.
double sum_penalties(std::span<const RiskPenaltyEntry> entries);

// ---- Factor score ----------------------------------------------------------

inline constexpr std::string_view factor_version = "kestrane-systematic-v1@2.1.0";

struct ScoreComponents {
  double fundamental_quality = 0;
  double operating_acceleration = 0;
  double price_volume_momentum = 0;
  double verified_catalyst = 0;
  double industry_relative_strength = 0;
  double valuation_risk_reward = 0;
  double liquidity_accessibility = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ScoreComponents;
    return json::describe("ScoreComponents", json::field("fundamental_quality", &R::fundamental_quality),
                          json::field("operating_acceleration", &R::operating_acceleration),
                          json::field("price_volume_momentum", &R::price_volume_momentum),
                          json::field("verified_catalyst", &R::verified_catalyst),
                          json::field("industry_relative_strength", &R::industry_relative_strength),
                          json::field("valuation_risk_reward", &R::valuation_risk_reward),
                          json::field("liquidity_accessibility", &R::liquidity_accessibility));
  }
  friend bool operator==(const ScoreComponents&, const ScoreComponents&) = default;
};

// The 26 subfactors in metric-table order, the catalyst between positions 13
// and 14, each rounded to six decimals.
struct NormalizedFactorValues {
  static constexpr std::size_t catalyst_position = 14;
  std::array<double, metric_count + 1> values{};

  // The key of each entry of `values`.
  static std::string_view key(std::size_t position);
  friend bool operator==(const NormalizedFactorValues&, const NormalizedFactorValues&) = default;
};

// The subfactors as one object, a key per entry. The keys come from the
// metric table rather than from members, so the values have a codec of their
// own instead of a description.
struct SubfactorCodec {
  using type = NormalizedFactorValues;
  tessary::json::Value write(const NormalizedFactorValues& subfactors) const;
  tessary::json::Decoded<NormalizedFactorValues> read(const tessary::json::Value& value, std::string_view path) const;
  NormalizedFactorValues sample() const;  // every entry distinct, none zero
};

struct FactorThresholds {
  double minimum_final_score = 70;
  double minimum_catalyst_points = 12;
  double maximum_risk_penalty = 30;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorThresholds;
    return json::describe("FactorThresholds", json::field("minimum_final_score", &R::minimum_final_score),
                          json::field("minimum_catalyst_points", &R::minimum_catalyst_points),
                          json::field("maximum_risk_penalty", &R::maximum_risk_penalty));
  }
  friend bool operator==(const FactorThresholds&, const FactorThresholds&) = default;
};

struct FactorAuthority {
  std::string numeric_author = "deterministic_code";
  bool language_model_may_change_weights = false;
  bool language_model_may_change_penalties = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorAuthority;
    return json::describe("FactorAuthority", json::field("numeric_author", &R::numeric_author),
                          json::field("language_model_may_change_weights", &R::language_model_may_change_weights),
                          json::field("language_model_may_change_penalties", &R::language_model_may_change_penalties));
  }
  friend bool operator==(const FactorAuthority&, const FactorAuthority&) = default;
};

struct FactorNormalization {
  std::string winsorization = "5th/95th percentile within each peer context";
  std::string normalization_method = "0.30+0.70*mean(industry_rank,size_bucket_rank)";
  std::string industry_bucket;  // the security's sector, unchanged
  std::string size_bucket;
  double single_member_context_value = 0.5;
  bool market_wide_fallback = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorNormalization;
    return json::describe("FactorNormalization", json::field("winsorization", &R::winsorization),
                          json::field("normalization_method", &R::normalization_method),
                          json::field("industry_bucket", &R::industry_bucket),
                          json::field("size_bucket", &R::size_bucket),
                          json::field("single_member_context_value", &R::single_member_context_value),
                          json::field("market_wide_fallback", &R::market_wide_fallback));
  }
  friend bool operator==(const FactorNormalization&, const FactorNormalization&) = default;
};

struct FactorScore {
  std::string version = std::string(factor_version);
  ScoreComponents components;
  NormalizedFactorValues subfactors;
  double gross = 0;
  double risk_penalty = 0;
  std::vector<RiskPenaltyEntry> risk_penalty_ledger;
  double composite = 0;
  bool passes_score_gate = false;
  FactorThresholds thresholds;
  FactorNormalization normalization;
  FactorAuthority authority;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FactorScore;
    return json::describe("FactorScore", json::field("version", &R::version),
                          json::field("components", &R::components),
                          json::field("subfactors", &R::subfactors, SubfactorCodec{}),
                          json::field("gross", &R::gross), json::field("risk_penalty", &R::risk_penalty),
                          json::field("risk_penalty_ledger", &R::risk_penalty_ledger),
                          json::field("composite", &R::composite),
                          json::field("passes_score_gate", &R::passes_score_gate),
                          json::field("thresholds", &R::thresholds), json::field("normalization", &R::normalization),
                          json::field("authority", &R::authority));
  }
  friend bool operator==(const FactorScore&, const FactorScore&) = default;
};

// A security of the scored universe and its score. `security` points into the
// universe that was scored and is valid as long as that universe is.
struct ScoredFactorSecurity {
  const FactorSecurityInput* security = nullptr;
  FactorScore score;
};

// "mega" (>= 5e11), "large" (>= 1e11), "mid" (>= 2e10) or "small"; NaN is small.
std::string_view size_bucket(double float_market_cap_cny);

double direction_multiplier(bool lower_is_better);

// Linear interpolation between the neighbouring order statistics of an
// ascending array; the first element when there are fewer than two (NaN for
// an empty array).
double percentile(std::span<const double> sorted, double fraction);

// Clamps the values to their 5th and 95th percentile and scales them to 0..1
// by the clamped minimum and maximum, in input order; every output is 0.5 when
// the clamped values are all equal.
std::vector<double> winsor_minmax(std::span<const double> values);

using PeerKey = std::string_view (*)(const FactorSecurityInput&);
std::string_view industry_key(const FactorSecurityInput& security);
std::string_view size_key(const FactorSecurityInput& security);

// The winsorised min-max value of one metric of every security within the peer
// context its key names, in input order (lower-is-better values negated).
std::vector<double> context_normalization(std::span<const FactorSecurityInput> securities, PeerKey key,
                                          MetricAccessor metric, bool lower_is_better);

// The blended subfactor value of one metric, ((industry + size) * 0.5) * 0.7 +
// 0.3, unrounded, in input order.
std::vector<double> normalized_context(std::span<const FactorSecurityInput> securities, MetricAccessor metric,
                                       bool lower_is_better);

// The penalty the score subtracts: the ledger's sum capped at 30, and 30 when
// the sum is NaN.
double capped_risk_penalty(double penalty_sum);
// The composite before rounding: gross minus the capped penalty, at least 0,
// and 0 when the difference is NaN.
double composite_points(double gross, double capped_penalty);

// One score per security, in input order.
std::vector<ScoredFactorSecurity> score_factor_universe(std::span<const FactorSecurityInput> securities);

// ---- Ranking, regime and watchlist -----------------------------------------

struct IndexedFactorScore {
  std::size_t index = 0;  // position in the input universe
  const ScoredFactorSecurity* scored = nullptr;
};

// Negative, 0 or positive as `a` ranks before, with or after `b`: composite
// descending, then symbol in text order, then input position.
int compare_indexed_factor_score(const IndexedFactorScore& a, const IndexedFactorScore& b);

struct RankedFactorSecurity {
  FactorSecurityInput security;
  FactorScore score;
  int rank = 0;  // from 1

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RankedFactorSecurity;
    return json::describe("RankedFactorSecurity", json::field("security", &R::security),
                          json::field("score", &R::score), json::field("rank", &R::rank));
  }
  friend bool operator==(const RankedFactorSecurity&, const RankedFactorSecurity&) = default;
};

// Scores the universe and returns every security in rank order.
std::vector<RankedFactorSecurity> rank_factor_securities(std::span<const FactorSecurityInput> securities);

enum class RegimeState : std::uint8_t { RiskOn, Neutral, RiskOff };
std::string_view regime_state_name(RegimeState state);

// A regime state as its name ("RiskOn", "Neutral", "RiskOff").
struct RegimeStateCodec {
  using type = RegimeState;
  tessary::json::Value write(RegimeState state) const;
  tessary::json::Decoded<RegimeState> read(const tessary::json::Value& value, std::string_view path) const;
  RegimeState sample() const { return RegimeState::Neutral; }  // not the default
};

struct RegimeDecision {
  RegimeState state = RegimeState::RiskOff;
  double new_position_capacity = 0;
  bool benchmark_above_60d = false;
  bool breadth_at_least_half = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RegimeDecision;
    return json::describe("RegimeDecision", json::field("state", &R::state, RegimeStateCodec{}),
                          json::field("new_position_capacity", &R::new_position_capacity),
                          json::field("benchmark_above_60d", &R::benchmark_above_60d),
                          json::field("breadth_at_least_half", &R::breadth_at_least_half));
  }
  friend bool operator==(const RegimeDecision&, const RegimeDecision&) = default;
};

RegimeDecision decide_regime(double benchmark_close, double benchmark_average_60d, double breadth_ratio);

struct WatchlistCandidate {
  std::string symbol;
  std::string sector;
  int rank = 0;
  bool passes_score_gate = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WatchlistCandidate;
    return json::describe("WatchlistCandidate", json::field("symbol", &R::symbol), json::field("sector", &R::sector),
                          json::field("rank", &R::rank), json::field("passes_score_gate", &R::passes_score_gate));
  }
  friend bool operator==(const WatchlistCandidate&, const WatchlistCandidate&) = default;
};

inline constexpr std::size_t watchlist_size_cap = 5;
inline constexpr int watchlist_sector_cap = 2;

int selected_sector_count(std::span<const WatchlistCandidate> selected, std::string_view sector);

// At most five gate-passing candidates, at most two per sector (exact text),
// in rank order; empty when the regime allows no new positions.
std::vector<WatchlistCandidate> select_watchlist(std::span<const WatchlistCandidate> candidates,
                                                 const RegimeDecision& regime);

}  // namespace ashare::systematic
