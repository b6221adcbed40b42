// The filter report: one record per candidate in up to two of five lists,
// the counts by outcome, the policy binding and the regime observation.
#include "ashare/policy_filter/policy_filter.hpp"

namespace ashare::policy_filter {

namespace json = tessary::json;

// The first match wins, so a candidate with both a hard failure and a recent risk alert is classed
// as rejected.
std::string_view decision_class(const GatheredCandidate& candidate) noexcept {
  if (!candidate.hard_failures.empty()) return "rejected-by-observed-policy-gate";
  if (!candidate.facts.recent_risk_alerts.empty()) return "awaiting-complete-policy-evidence-with-risk-alert";
  return "awaiting-complete-policy-evidence";
}

// Combines the gathered evidence with the rule evaluation. Status and eligibility come from the
// evaluation summary, while decision_class looks only at the gathered candidate.
json::Value candidate_record(const GatheredCandidate& candidate, const CandidatePolicyRuleEvaluation& evaluation) {
  const bool passes = evaluation.summary.status == TriStatePolicyStatus::Pass;
  PolicyCandidateRecord record;
  record.symbol = candidate.facts.symbol;
  record.name = candidate.name;
  record.amount_bearing_sessions = candidate.amount_bearing_sessions;
  record.median_amount_20d_cny = candidate.facts.median_amount_20d;
  record.current_session_amount_cny = candidate.current_session_amount;
  record.recent_announcement_risk_alerts = candidate.titles.risk_alerts;
  record.recent_catalyst_title_candidates = candidate.titles.catalyst_candidates;
  record.pledge_document_title_candidates = candidate.titles.pledge_document_candidates;
  record.audit_report_title_candidates = candidate.titles.audit_report_candidates;
  record.observed_passes = candidate.observed_passes;
  record.hard_failures = candidate.hard_failures;
  record.blocking_unknowns = candidate.blocking_unknowns;
  record.float_market_cap_cny = candidate.facts.float_market_cap;
  record.policy_rule_evaluation = evaluation;
  record.policy_compliance_status = evaluation.summary.status;
  record.decision_class = std::string(decision_class(candidate));
  // Both eligibility flags follow the summary status, so Fail and Unknown alike give false for
  // each.
  record.eligibility = {passes, passes};
  return json::to_json(record);
}

// Files the candidate as qualified, rejected or unresolved, exactly one of the three. Pass is
// tested first, and rejection depends on hard_failures rather than on a Fail status.
void PolicyFilterTally::add(const GatheredCandidate& candidate, const CandidatePolicyRuleEvaluation& evaluation) {
  const PolicyRuleSummary& summary = evaluation.summary;
  // Counted whatever the status, so a candidate that fails one rule and has another unknown is
  // included here too. full_policy_evaluation needs this to report unknowns next to failures.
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
    // The record was copied into the list above, so it can be moved now. These two lists split
    // unresolved_candidates between them, and their sizes add up to its size.
    if (!candidate.facts.recent_risk_alerts.empty())
      risk_alert_candidates.push_back(std::move(record));
    else
      unresolved_without_recent_alert.push_back(std::move(record));
  }
}

// Failures outrank unknowns. With fail_count 2, unknown_count 0 and with_unknown_rules 1 the
// result names both failures and unknowns; with with_unknown_rules 0 it names failures only.
std::string_view full_policy_evaluation(std::int32_t fail_count, std::int32_t unknown_count,
                                        std::int32_t with_unknown_rules) noexcept {
  if (fail_count > 0)
    return with_unknown_rules > 0 ? "completed-tri-state-with-blocking-failures-and-unknowns"
                                  : "completed-tri-state-with-blocking-failures";
  if (unknown_count > 0 || with_unknown_rules > 0) return "completed-tri-state-with-blocking-unknowns";
  return "completed-tri-state-policy-pass";
}

// Built from PolicyBlock's defaults alone, so it does not vary with the candidates or inputs.
json::Value policy_block() { return json::to_json(PolicyBlock{}); }

// Call it after the last add, since it reports the tally as it stands. The tally is const, so its
// lists are copied and remain usable afterwards.
json::Value filter_report(const PolicyFilterTally& tally, const ReportInputs& inputs) {
  const std::size_t qualified = tally.fully_policy_qualified.size();
  PolicyFilterReport report;
  report.effective_session = inputs.completed_through;
  report.input_count = inputs.input_count;
  // Counts are taken from the lists themselves and so match them. Rejected, unresolved and
  // qualified add up to the candidates added; the other two are parts of unresolved. For 10
  // candidates that could be 3, 6 and 1, with the 6 split into 2 and 4.
  report.deterministically_rejected_count = tally.deterministically_rejected.size();
  report.unresolved_count = tally.unresolved_candidates.size();
  report.risk_alert_candidate_count = tally.risk_alert_candidates.size();
  report.unresolved_without_recent_alert_count = tally.unresolved_without_recent_alert.size();
  report.fully_policy_qualified_count = qualified;
  report.policy_compliance_counts = tally.statuses;
  report.deterministically_rejected = tally.deterministically_rejected;
  report.unresolved_candidates = tally.unresolved_candidates;
  report.risk_alert_candidates = tally.risk_alert_candidates;
  report.unresolved_without_recent_alert = tally.unresolved_without_recent_alert;
  report.fully_policy_qualified = tally.fully_policy_qualified;
  report.announcement_alert_start = inputs.announcement_start;
  report.regime_observation = inputs.regime_observation;
  report.full_policy_rule_count = trading_policy_rule_catalog().size();
  report.full_policy_evaluation =
      std::string(full_policy_evaluation(tally.statuses.fail, tally.statuses.unknown, tally.with_unknown_rules));
  // Needs every input qualified, while the next two flags need just one: 1 qualified of 3 gives
  // false, true, true. With no inputs and an empty tally, 0 == 0 makes this true and the others
  // false.
  report.follows_policy = qualified == inputs.input_count;
  report.any_policy_qualified = qualified >= 1;
  report.recommendation_eligible = qualified >= 1;
  return json::to_json(report);
}

}  // namespace ashare::policy_filter
