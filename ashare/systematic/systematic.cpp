// The security input model: readers and writers of FactorSecurityInput and its
// nested records, and the metric table that the score walks.
#include "ashare/systematic/systematic.hpp"

#include <utility>

namespace ashare::systematic {

namespace json = tessary::json;

// Row order carries meaning: it is the key order used when writing metrics and the order of the
// normalized subfactors. The first 14 rows (5 quality, 4 acceleration, 5 momentum) must stay ahead
// of the industry rows, because the catalyst is inserted at position 14. VerifiedCatalyst has no
// row, since its input is FactorSecurityInput::catalyst_score. The two keys may differ:
// net_debt_to_equity is normalized as low_leverage, with the flag set because less debt scores
// better.
const std::array<MetricSpec, metric_count> metric_table = {{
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

// Driven by metric_table, so the accepted keys are exactly the `key` column. A member added to
// FactorMetrics without a row would be neither read nor written and would stay 0.
json::Decoded<FactorMetrics> FactorMetrics::from_json(const json::Value& value, std::string_view path) {
  FactorMetrics out;
  json::RecordReader r(value, path, "FactorMetrics", json::MissingKeyOrder::GreatestKey);
  // `out.*spec.field` picks the member through the row's pointer. One reader serves all rows
  // because MetricAccessor can only point to a double.
  for (const MetricSpec& spec : metric_table) r.field(spec.key, out.*spec.field, json::read_double);
  // The field calls are not checked one by one; finish() gives the verdict for the whole record.
  // Until it succeeds `out` may be only partly filled, so it must not be returned earlier.
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Value FactorMetrics::to_json() const {
  json::Value out{json::Object{}};
  // Uses the same table and key column as from_json, so a renamed key changes both directions
  // together.
  for (const MetricSpec& spec : metric_table) out.set(std::string(spec.key), json::Value(this->*spec.field));
  return out;
}

// Shares and volatility are fractions, not percentages, and no range is enforced here. A
// pledged_share_ratio of 0.35 later costs (0.35 - 0.2) * 30 = 4.5 points, while 35 would simply
// hit the cap of 6.
json::Decoded<FactorRiskInput> FactorRiskInput::from_json(const json::Value& value, std::string_view path) {
  FactorRiskInput out;
  json::RecordReader r(value, path, "FactorRiskInput", json::MissingKeyOrder::GreatestKey);
  r.field("governance_uncertainty", out.governance_uncertainty, json::read_bool);
  r.field("pledged_share_ratio", out.pledged_share_ratio, json::read_double);
  r.field("realized_volatility_60d", out.realized_volatility_60d, json::read_double);
  r.field("unresolved_accounting", out.unresolved_accounting, json::read_bool);
  // The sign is kept as given; penalty_ledger takes the absolute value. A gap of -0.10 costs (0.10
  // - 0.05) * 30 = 1.5 points.
  r.field("opening_gap_20d_max", out.opening_gap_20d_max, json::read_double);
  // Read as a double although it is a count, so fractions are accepted: 2.5 becomes 2.5 penalty
  // points.
  r.field("evidence_conflict_count", out.evidence_conflict_count, json::read_double);
  r.field("next_session_accessible", out.next_session_accessible, json::read_bool);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Keys are repeated by hand here, in from_json and in json_description, so a renamed or added
// field needs the same change in all three.
json::Value FactorRiskInput::to_json() const {
  json::Value out{json::Object{}};
  out.set("governance_uncertainty", json::Value(governance_uncertainty));
  out.set("pledged_share_ratio", json::Value(pledged_share_ratio));
  out.set("realized_volatility_60d", json::Value(realized_volatility_60d));
  out.set("unresolved_accounting", json::Value(unresolved_accounting));
  out.set("opening_gap_20d_max", json::Value(opening_gap_20d_max));
  out.set("evidence_conflict_count", json::Value(evidence_conflict_count));
  out.set("next_session_accessible", json::Value(next_session_accessible));
  return out;
}

// Keys follow the penalty ids rather than the risk inputs: the reference for pledged_share_ratio
// is under excessive_pledging, and the one for opening_gap_20d_max is under crowded_gap. The text
// is not inspected here, and penalty_ledger attaches it to its entry even when the penalty is 0
// points.
json::Decoded<RiskEvidenceRefs> RiskEvidenceRefs::from_json(const json::Value& value, std::string_view path) {
  RiskEvidenceRefs out;
  json::RecordReader r(value, path, "RiskEvidenceRefs", json::MissingKeyOrder::GreatestKey);
  // The same key holds a bool in FactorRiskInput and a string here, as does unresolved_accounting.
  // The two records are therefore not interchangeable.
  r.field("governance_uncertainty", out.governance_uncertainty, json::read_string);
  r.field("excessive_pledging", out.excessive_pledging, json::read_string);
  r.field("abnormal_volatility", out.abnormal_volatility, json::read_string);
  r.field("unresolved_accounting", out.unresolved_accounting, json::read_string);
  r.field("crowded_gap", out.crowded_gap, json::read_string);
  r.field("evidence_conflict", out.evidence_conflict, json::read_string);
  r.field("accessibility_risk", out.accessibility_risk, json::read_string);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Value RiskEvidenceRefs::to_json() const {
  json::Value out{json::Object{}};
  out.set("governance_uncertainty", json::Value(governance_uncertainty));
  out.set("excessive_pledging", json::Value(excessive_pledging));
  out.set("abnormal_volatility", json::Value(abnormal_volatility));
  out.set("unresolved_accounting", json::Value(unresolved_accounting));
  out.set("crowded_gap", json::Value(crowded_gap));
  out.set("evidence_conflict", json::Value(evidence_conflict));
  out.set("accessibility_risk", json::Value(accessibility_risk));
  return out;
}

// Nested records are read by passing their own from_json as the field reader, which works because
// it takes a value and a path just like read_double. A failure inside metrics or risk thus
// surfaces through this record's finish().
json::Decoded<FactorSecurityInput> FactorSecurityInput::from_json(const json::Value& value, std::string_view path) {
  FactorSecurityInput out;
  json::RecordReader r(value, path, "FactorSecurityInput", json::MissingKeyOrder::GreatestKey);
  // Duplicate symbols are not rejected here; ranking separates them by input position.
  r.field("symbol", out.symbol, json::read_string);
  r.field("sector", out.sector, json::read_string);
  // An absolute amount, not millions or billions: size_bucket compares it with limits such as 2e10
  // for mid and 1e11 for large.
  r.field("float_market_cap_cny", out.float_market_cap_cny, json::read_double);
  r.field("metrics", out.metrics, FactorMetrics::from_json);
  // Kept beside the metrics instead of inside them, so loops over metric_table never see it.
  r.field("catalyst_score", out.catalyst_score, json::read_double);
  r.field("risk", out.risk, FactorRiskInput::from_json);
  r.field("risk_evidence_refs", out.risk_evidence_refs, RiskEvidenceRefs::from_json);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Each nested record writes itself, so a change to its keys needs no edit here.
json::Value FactorSecurityInput::to_json() const {
  json::Value out{json::Object{}};
  out.set("symbol", json::Value(symbol));
  out.set("sector", json::Value(sector));
  out.set("float_market_cap_cny", json::Value(float_market_cap_cny));
  out.set("metrics", metrics.to_json());
  out.set("catalyst_score", json::Value(catalyst_score));
  out.set("risk", risk.to_json());
  // Must stay a separate object from risk: both contain governance_uncertainty and
  // unresolved_accounting, and merging them would make those keys collide.
  out.set("risk_evidence_refs", risk_evidence_refs.to_json());
  return out;
}

}  // namespace ashare::systematic
