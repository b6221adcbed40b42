/*
 * Checks a research request against a fixed set of policy constants, then turns its securities
 * into a ranked list, a watchlist and at most one focus candidate. Validation runs first and ends
 * the run at the first failure, so scoring sees only input that passed. The market regime and the
 * ranking are worked out separately and meet when the watchlist is selected. Whether a focus
 * candidate came out of that then feeds the readiness blockers, which are translated into the
 * missing policy rules. Blockers are reported in the result and do not stop the run.
 */
#include "ashare/systematic_run/systematic_run.hpp"

#include <utility>

#include "tessary/text/text.hpp"

namespace ashare::systematic_run {

using systematic::RankedFactorSecurity;
using systematic::WatchlistCandidate;

namespace {

// Wraps the message in the one error kind used here, so callers can tell failures apart only by
// their text. The view is copied into a string, so the error does not depend on the caller's
// buffer.
std::unexpected<SystematicRunPolicyError> invalid(std::string_view message) {
  return std::unexpected(
      SystematicRunPolicyError{SystematicRunPolicyError::Kind::InvalidSystematicRun, std::string(message)});
}

}  // namespace

// ---- Records ---------------------------------------------------------------

TradingPolicyBinding installed_policy_binding() {
  // Built from the same constants that validate_policy_binding compares with. A field added to the
  // binding has to be handled in both places, or a mismatch in it goes unnoticed.
  TradingPolicyBinding binding;
  binding.id = std::string(required_trading_policy_id);
  binding.version = std::string(required_trading_policy_version);
  binding.sha256 = std::string(installed_policy_sha256);
  binding.objective_id = std::string(required_objective_id);
  binding.target_multiple = required_target_multiple;
  binding.target_period_quarters = required_target_period_quarters;
  binding.minimum_horizon_sessions = required_minimum_horizon_sessions;
  binding.maximum_horizon_sessions = required_maximum_horizon_sessions;
  binding.guaranteed = required_guaranteed;
  binding.research_only = required_research_only;
  return binding;
}

// ---- Validation ------------------------------------------------------------

std::expected<void, SystematicRunPolicyError> validate_policy_binding(const TradingPolicyBinding& binding) {
  // Every field must be equal, with no tolerance and no acceptance of a newer version. One
  // combined result means the error does not say which field differed.
  const bool matches = binding.id == required_trading_policy_id &&
                       binding.version == required_trading_policy_version &&
                       binding.sha256 == installed_policy_sha256 && binding.objective_id == required_objective_id &&
                       binding.target_multiple == required_target_multiple &&
                       binding.target_period_quarters == required_target_period_quarters &&
                       binding.minimum_horizon_sessions == required_minimum_horizon_sessions &&
                       binding.maximum_horizon_sessions == required_maximum_horizon_sessions &&
                       binding.guaranteed == required_guaranteed && binding.research_only == required_research_only;
  if (!matches) return invalid("trading policy binding does not match the installed Kestrane policy");
  return {};
}

std::expected<void, SystematicRunPolicyError> validate_run_input(const SystematicRunInput& input) {
  // The policy comes first, so a request with both a wrong binding and an empty universe reports
  // only the binding. The error is returned unchanged because both functions share a return type.
  if (auto bound = validate_policy_binding(input.policy); !bound) return bound;
  if (tessary::text::utf16_length(input.target_session) != 10) return invalid("target_session must use YYYY-MM-DD");
  // Matching is exact and case-sensitive. Fixture evidence is accepted here but later adds a
  // blocker in readiness_blockers.
  if (input.evidence_mode != "fixture" && input.evidence_mode != "licensed") {
    return invalid("evidence_mode must be fixture or licensed");
  }
  // NaN is neither below 0 nor above 1, so it passes.
  if (input.breadth_ratio < 0.0 || input.breadth_ratio > 1.0) return invalid("breadth_ratio must be between 0 and 1");
  if (input.securities.empty()) return invalid("the screening universe must not be empty");
  return {};
}

// ---- Readiness -------------------------------------------------------------

std::vector<std::string> readiness_blockers(const SystematicRunInput& input, bool has_focus_candidate) {
  std::vector<std::string> blockers;
  if (input.evidence_mode == "fixture") blockers.emplace_back("fixture-evidence");
  if (!input.point_in_time_evidence_complete) blockers.emplace_back("point-in-time-evidence-incomplete");
  if (!input.named_review_complete) blockers.emplace_back("named-review-incomplete");
  // Added without a condition, so the returned list is never empty, even when every input flag is
  // favourable and a focus candidate exists.
  blockers.emplace_back("owner-risk-parameters-incomplete");
  if (!has_focus_candidate) blockers.emplace_back("no-qualified-candidate");
  return blockers;
}

// Maps each known blocker to one rule and keeps the order. For example, fixture-evidence followed
// by owner-risk-parameters-incomplete gives licensed-point-in-time-evidence, then
// owner-risk-parameters. The strings must match those in readiness_blockers exactly, since an
// unknown blocker is dropped silently.
std::vector<std::string> policy_rules_missing(const std::vector<std::string>& blockers) {
  std::vector<std::string> rules;
  rules.reserve(blockers.size());
  for (const std::string& blocker : blockers) {
    if (blocker == "fixture-evidence") {
      rules.emplace_back("licensed-point-in-time-evidence");
    } else if (blocker == "point-in-time-evidence-incomplete") {
      rules.emplace_back("complete-policy-evidence");
    } else if (blocker == "named-review-incomplete") {
      rules.emplace_back("named-independent-review");
    } else if (blocker == "owner-risk-parameters-incomplete") {
      rules.emplace_back("owner-risk-parameters");
    } else if (blocker == "no-qualified-candidate") {
      rules.emplace_back("qualified-candidate-after-all-gates");
    }
  }
  return rules;
}

// ---- The run ---------------------------------------------------------------

std::expected<SystematicRunResult, SystematicRunPolicyError> run_systematic_research(const SystematicRunInput& input) {
  // The error is wrapped again because the two functions return different expected types.
  if (auto valid = validate_run_input(input); !valid) return std::unexpected(std::move(valid.error()));

  SystematicRunResult result;
  result.trading_policy = input.policy;
  result.target_session = input.target_session;
  result.evidence_mode = input.evidence_mode;
  result.regime = systematic::decide_regime(input.benchmark_close, input.benchmark_average_60d, input.breadth_ratio);
  result.ranked = systematic::rank_factor_securities(input.securities);

  std::vector<WatchlistCandidate> candidates;
  candidates.reserve(result.ranked.size());
  for (const RankedFactorSecurity& entry : result.ranked) {
    // Securities that fail the score gate are not filtered out here; they go on to
    // select_watchlist with the flag set to false.
    candidates.push_back(
        WatchlistCandidate{entry.security.symbol, entry.security.sector, entry.rank, entry.score.passes_score_gate});
  }
  result.watchlist = systematic::select_watchlist(candidates, result.regime);
  // The check is needed because front() on an empty vector is undefined. With an empty watchlist
  // the focus candidate stays unset.
  if (!result.watchlist.empty()) result.focus_candidate = result.watchlist.front();
  result.no_qualified_idea = result.watchlist.empty();
  // Must follow the focus candidate assignment, or no-qualified-candidate would be reported on
  // every run.
  result.readiness.readiness_blockers = readiness_blockers(input, result.focus_candidate.has_value());
  result.policy_rules_missing = policy_rules_missing(result.readiness.readiness_blockers);
  // The strongest outcome is monitor-only. An empty watchlist gives no-qualified-idea, in step
  // with the no_qualified_idea flag, and still counts as a successful run.
  result.decision_class = result.focus_candidate ? "monitor-only" : "no-qualified-idea";
  return result;
}

}  // namespace ashare::systematic_run
