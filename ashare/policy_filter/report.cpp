// The filter report: one record per candidate in up to two of five lists,
// the counts by outcome, the policy binding and the regime observation.
#include "ashare/policy_filter/policy_filter.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;

json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value array_of(const json::Array& items) { return json::Value(items); }

}  // namespace

std::string_view decision_class(const GatheredCandidate& candidate) noexcept {
  if (!candidate.hard_failures.empty()) return "rejected-by-observed-policy-gate";
  if (!candidate.facts.recent_risk_alerts.empty()) return "awaiting-complete-policy-evidence-with-risk-alert";
  return "awaiting-complete-policy-evidence";
}

json::Value candidate_record(const GatheredCandidate& candidate, const CandidatePolicyRuleEvaluation& evaluation) {
  const bool passes = evaluation.summary.status == TriStatePolicyStatus::Pass;
  json::Value out{json::Object{}};
  out.set("symbol", json::Value(candidate.facts.symbol));
  out.set("name", json::Value(candidate.name));
  out.set("amount_bearing_sessions", json::Value(candidate.amount_bearing_sessions));
  out.set("median_amount_20d_cny", optional_number(candidate.facts.median_amount_20d));
  out.set("current_session_amount_cny", optional_number(candidate.current_session_amount));
  out.set("recent_announcement_risk_alerts", array_of(candidate.titles.risk_alerts));
  out.set("recent_catalyst_title_candidates", array_of(candidate.titles.catalyst_candidates));
  out.set("pledge_document_title_candidates", array_of(candidate.titles.pledge_document_candidates));
  out.set("audit_report_title_candidates", array_of(candidate.titles.audit_report_candidates));
  out.set("observed_passes", json::string_array(candidate.observed_passes));
  out.set("hard_failures", json::string_array(candidate.hard_failures));
  out.set("blocking_unknowns", json::string_array(candidate.blocking_unknowns));
  out.set("float_market_cap_cny", optional_number(candidate.facts.float_market_cap));
  out.set("policy_rule_evaluation", evaluation.to_json());
  out.set("policy_compliance_status", json::Value(as_string(evaluation.summary.status)));
  out.set("decision_class", json::Value(decision_class(candidate)));
  out.set("follows_policy", json::Value(passes));
  out.set("recommendation_eligible", json::Value(passes));
  out.set("investment_score", json::Value(false));
  out.set("investment_score_status", json::Value("not-evaluated"));
  return out;
}

void PolicyFilterTally::add(const GatheredCandidate& candidate, const CandidatePolicyRuleEvaluation& evaluation) {
  const PolicyRuleSummary& summary = evaluation.summary;
  if (summary.unknown_count >= 1) ++with_unknown_rules;
  statuses.add(summary.status);
  json::Value record = candidate_record(candidate, evaluation);
  if (summary.status == TriStatePolicyStatus::Pass) {
    fully_policy_qualified.push_back(std::move(record));
  } else if (!candidate.hard_failures.empty()) {
    deterministically_rejected.push_back(std::move(record));
  } else {
    // An unresolved candidate is listed twice, with the same record.
    unresolved_candidates.push_back(record);
    if (!candidate.facts.recent_risk_alerts.empty())
      risk_alert_candidates.push_back(std::move(record));
    else
      unresolved_without_recent_alert.push_back(std::move(record));
  }
}

std::string_view full_policy_evaluation(std::int32_t fail_count, std::int32_t unknown_count,
                                        std::int32_t with_unknown_rules) noexcept {
  if (fail_count > 0)
    return with_unknown_rules > 0 ? "completed-tri-state-with-blocking-failures-and-unknowns"
                                  : "completed-tri-state-with-blocking-failures";
  if (unknown_count > 0 || with_unknown_rules > 0) return "completed-tri-state-with-blocking-unknowns";
  return "completed-tri-state-policy-pass";
}

json::Value policy_block() {
  json::Value out{json::Object{}};
  out.set("id", json::Value(policy_id));
  out.set("version", json::Value(policy_version));
  out.set("sha256", json::Value(policy_sha256));
  out.set("contract_path", json::Value(policy_contract_path));
  out.set("contract_sha256", json::Value(policy_sha256));
  out.set("narrative_path", json::Value(policy_narrative_path));
  out.set("narrative_sha256", json::Value(policy_narrative_sha256));
  return out;
}

json::Value filter_report(const PolicyFilterTally& tally, const ReportInputs& inputs) {
  const std::size_t qualified = tally.fully_policy_qualified.size();
  json::Value out{json::Object{}};
  out.set("contract", json::Value(report_contract));
  out.set("policy", policy_block());
  out.set("effective_session", json::Value(inputs.completed_through));
  out.set("input_count", json::Value(inputs.input_count));
  out.set("deterministically_rejected_count", json::Value(tally.deterministically_rejected.size()));
  out.set("unresolved_count", json::Value(tally.unresolved_candidates.size()));
  out.set("risk_alert_candidate_count", json::Value(tally.risk_alert_candidates.size()));
  out.set("unresolved_without_recent_alert_count", json::Value(tally.unresolved_without_recent_alert.size()));
  out.set("fully_policy_qualified_count", json::Value(qualified));
  json::Value& counts = out.set("policy_compliance_counts", json::Value(json::Object{}));
  counts.set("pass", json::Value(tally.statuses.pass));
  counts.set("fail", json::Value(tally.statuses.fail));
  counts.set("unknown", json::Value(tally.statuses.unknown));
  counts.set("not_applicable", json::Value(tally.statuses.not_applicable));
  out.set("deterministically_rejected", array_of(tally.deterministically_rejected));
  out.set("unresolved_candidates", array_of(tally.unresolved_candidates));
  out.set("risk_alert_candidates", array_of(tally.risk_alert_candidates));
  out.set("unresolved_without_recent_alert", array_of(tally.unresolved_without_recent_alert));
  out.set("fully_policy_qualified", array_of(tally.fully_policy_qualified));
  out.set("announcement_alert_start", json::Value(inputs.announcement_start));
  out.set("regime_observation", inputs.regime_observation);
  out.set("full_policy_rule_catalog_evaluated", json::Value(true));
  out.set("full_policy_rule_count", json::Value(trading_policy_rule_catalog().size()));
  out.set("full_policy_evaluation",
          json::Value(full_policy_evaluation(tally.statuses.fail, tally.statuses.unknown, tally.with_unknown_rules)));
  out.set("follows_policy", json::Value(qualified == inputs.input_count));
  out.set("any_policy_qualified", json::Value(qualified >= 1));
  out.set("policy_evaluation", json::Value("full-rule-catalog-evaluated-on-partial-observed-evidence"));
  out.set("recommendation_eligible", json::Value(qualified >= 1));
  out.set("investment_score", json::Value(false));
  out.set("investment_score_status", json::Value("not-evaluated"));
  out.set("unknown_metric_handling", json::Value("every-unknown-blocks-full-policy-qualification"));
  return out;
}

}  // namespace ashare::policy_filter
