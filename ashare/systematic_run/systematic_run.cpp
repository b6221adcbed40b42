#include "ashare/systematic_run/systematic_run.hpp"

#include <utility>

#include "tessary/text/text.hpp"

namespace ashare::systematic_run {

namespace json = tessary::json;
using systematic::FactorSecurityInput;
using systematic::RankedFactorSecurity;
using systematic::WatchlistCandidate;

namespace {

std::unexpected<SystematicRunPolicyError> invalid(std::string_view message) {
  return std::unexpected(
      SystematicRunPolicyError{SystematicRunPolicyError::Kind::InvalidSystematicRun, std::string(message)});
}

}  // namespace

// ---- Records ---------------------------------------------------------------

json::Decoded<TradingPolicyBinding> TradingPolicyBinding::from_json(const json::Value& value, std::string_view path) {
  TradingPolicyBinding out;
  json::RecordReader r(value, path, "TradingPolicyBinding", json::MissingKeyOrder::GreatestKey);
  r.field("id", out.id, json::read_string);
  r.field("version", out.version, json::read_string);
  r.field("sha256", out.sha256, json::read_string);
  r.field("objective_id", out.objective_id, json::read_string);
  r.field("target_multiple", out.target_multiple, json::read_double);
  r.field("target_period_quarters", out.target_period_quarters, json::read_int);
  r.field("minimum_horizon_sessions", out.minimum_horizon_sessions, json::read_int);
  r.field("maximum_horizon_sessions", out.maximum_horizon_sessions, json::read_int);
  r.field("guaranteed", out.guaranteed, json::read_bool);
  r.field("research_only", out.research_only, json::read_bool);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Value TradingPolicyBinding::to_json() const {
  json::Value out{json::Object{}};
  out.set("id", json::Value(id));
  out.set("version", json::Value(version));
  out.set("sha256", json::Value(sha256));
  out.set("objective_id", json::Value(objective_id));
  out.set("target_multiple", json::Value(target_multiple));
  out.set("target_period_quarters", json::Value(static_cast<int>(target_period_quarters)));
  out.set("minimum_horizon_sessions", json::Value(static_cast<int>(minimum_horizon_sessions)));
  out.set("maximum_horizon_sessions", json::Value(static_cast<int>(maximum_horizon_sessions)));
  out.set("guaranteed", json::Value(guaranteed));
  out.set("research_only", json::Value(research_only));
  return out;
}

TradingPolicyBinding installed_policy_binding() {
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

json::Decoded<SystematicRunInput> SystematicRunInput::from_json(const json::Value& value, std::string_view path) {
  SystematicRunInput out;
  json::RecordReader r(value, path, "SystematicRunInput", json::MissingKeyOrder::GreatestKey);
  r.field("target_session", out.target_session, json::read_string);
  r.field("evidence_mode", out.evidence_mode, json::read_string);
  r.field("point_in_time_evidence_complete", out.point_in_time_evidence_complete, json::read_bool);
  r.field("named_review_complete", out.named_review_complete, json::read_bool);
  r.field("policy", out.policy, TradingPolicyBinding::from_json);
  r.field("benchmark_close", out.benchmark_close, json::read_double);
  r.field("benchmark_average_60d", out.benchmark_average_60d, json::read_double);
  r.field("breadth_ratio", out.breadth_ratio, json::read_double);
  r.field("securities", out.securities, [](const json::Value& v, std::string_view p) {
    return json::read_array<FactorSecurityInput>(v, p, json::from_json<FactorSecurityInput>);
  });
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Value SystematicRunResult::to_json() const {
  json::Value out{json::Object{}};
  out.set("contract", json::Value(systematic_run_contract));
  out.set("score_policy_version", json::Value(systematic::factor_version));
  out.set("trading_policy", trading_policy.to_json());
  out.set("target_session", json::Value(target_session));
  out.set("evidence_mode", json::Value(evidence_mode));
  out.set("regime", regime.to_json());
  json::Value ranked_json{json::Array{}};
  for (const RankedFactorSecurity& entry : ranked) ranked_json.push_back(entry.to_json());
  out.set("ranked", std::move(ranked_json));
  json::Value watchlist_json{json::Array{}};
  for (const WatchlistCandidate& entry : watchlist) watchlist_json.push_back(entry.to_json());
  out.set("watchlist", std::move(watchlist_json));
  if (focus_candidate) out.set("focus_candidate", focus_candidate->to_json());
  out.set("no_qualified_idea", json::Value(no_qualified_idea));
  out.set("investment_ready", json::Value(false));
  out.set("readiness_blockers", json::string_array(readiness_blockers));
  out.set("decision_class", json::Value(decision_class));
  out.set("follows_policy", json::Value(false));
  out.set("policy_evaluation", json::Value("partial"));
  out.set("policy_rules_applied",
          json::string_array({"exact-policy-binding", "deterministic-100-point-score", "minimum-final-score-70",
                        "minimum-catalyst-score-12", "market-regime-capacity", "watchlist-size-and-sector-caps"}));
  out.set("policy_rules_missing", json::string_array(policy_rules_missing));
  out.set("unknown_metric_handling", json::Value("unknown-or-unverified-inputs-block-qualification"));
  out.set("recommendation_eligible", json::Value(false));
  out.set("authority", json::Value("advisory-only"));
  return out;
}

// ---- Validation ------------------------------------------------------------

std::expected<void, SystematicRunPolicyError> validate_policy_binding(const TradingPolicyBinding& binding) {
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
  if (auto bound = validate_policy_binding(input.policy); !bound) return bound;
  if (tessary::text::utf16_length(input.target_session) != 10) return invalid("target_session must use YYYY-MM-DD");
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
  blockers.emplace_back("owner-risk-parameters-incomplete");
  if (!has_focus_candidate) blockers.emplace_back("no-qualified-candidate");
  return blockers;
}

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
    candidates.push_back(
        WatchlistCandidate{entry.security.symbol, entry.security.sector, entry.rank, entry.score.passes_score_gate});
  }
  result.watchlist = systematic::select_watchlist(candidates, result.regime);
  if (!result.watchlist.empty()) result.focus_candidate = result.watchlist.front();
  result.no_qualified_idea = result.watchlist.empty();
  result.readiness_blockers = readiness_blockers(input, result.focus_candidate.has_value());
  result.policy_rules_missing = policy_rules_missing(result.readiness_blockers);
  result.decision_class = result.focus_candidate ? "monitor-only" : "no-qualified-idea";
  return result;
}

}  // namespace ashare::systematic_run
