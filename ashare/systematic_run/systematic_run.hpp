// The systematic research run: the caller's binding to the installed trading
// policy, the run input, its validation, the readiness blockers and the result.
// A run never qualifies anything for investment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/systematic/systematic.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::systematic_run {

// ---- The installed research trading policy ---------------------------------

inline constexpr std::string_view required_trading_policy_id = "kestrane-a-share-trading-policy";
// The binding is matched exactly, so a neighbouring version such as 2.0.1 is refused just like a
// different policy id.
inline constexpr std::string_view required_trading_policy_version = "2.0.0";
inline constexpr std::string_view required_objective_id = "quarterly-extreme-upside";
// SHA-256 of the bytes of tolvane/policies/trading-policy-v2.json.
inline constexpr std::string_view installed_policy_sha256 =
    "cb33fd2b895c3387e3469a7c10c8add8a4a3222de197769d0fdb360736f2fe10";
// An alias rather than a second literal: the digest checked against the policy document and the
// digest demanded of a caller can't drift apart.
inline constexpr std::string_view required_trading_policy_sha256 = installed_policy_sha256;
// SHA-256 of the bytes of tolvane/policies/trading-policy-v2.md, its narrative.
inline constexpr std::string_view installed_policy_narrative_sha256 =
    "5c71bacf92910761e21d010dfcd70039b9506b43dea59f5517ab86795ab09c63";
// A caller's multiple has to equal this exactly; 10.5, NaN and infinity are refused.
inline constexpr double required_target_multiple = 10.0;
inline constexpr std::int32_t required_target_period_quarters = 1;
// The two horizon bounds are matched as fixed values, not used as a range for the caller's own: a
// minimum of 41 or a maximum of 64 is refused although both lie inside 40 to 65.
inline constexpr std::int32_t required_minimum_horizon_sessions = 40;
inline constexpr std::int32_t required_maximum_horizon_sessions = 65;
inline constexpr bool required_guaranteed = false;
inline constexpr bool required_research_only = true;

// ---- Records ---------------------------------------------------------------

// The caller's statement of the policy it runs under.
struct TradingPolicyBinding {
  // The zero, false and empty defaults don't match the installed policy, so a binding that was
  // never filled in can't pass validation.
  std::string id;
  std::string version;
  // Compared as text, so the hex digits have to be lower case; the same digest in upper case is
  // refused.
  std::string sha256;
  std::string objective_id;
  double target_multiple = 0;
  std::int32_t target_period_quarters = 0;
  std::int32_t minimum_horizon_sessions = 0;
  std::int32_t maximum_horizon_sessions = 0;
  bool guaranteed = false;
  bool research_only = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TradingPolicyBinding;
    // GreatestKey settles which absent key is reported when several are: the one whose name sorts
    // last. With id, guaranteed and maximum_horizon_sessions all gone, the error names
    // maximum_horizon_sessions. The order of the fields here is the order in which they are
    // written out.
    return json::describe("TradingPolicyBinding", json::MissingKeyOrder::GreatestKey, json::field("id", &R::id),
                          json::field("version", &R::version), json::field("sha256", &R::sha256),
                          json::field("objective_id", &R::objective_id),
                          json::field("target_multiple", &R::target_multiple),
                          json::field("target_period_quarters", &R::target_period_quarters),
                          json::field("minimum_horizon_sessions", &R::minimum_horizon_sessions),
                          json::field("maximum_horizon_sessions", &R::maximum_horizon_sessions),
                          json::field("guaranteed", &R::guaranteed), json::field("research_only", &R::research_only));
  }
  // Memberwise and exact, doubles included, so a binding whose target_multiple is NaN doesn't even
  // equal itself.
  friend bool operator==(const TradingPolicyBinding&, const TradingPolicyBinding&) = default;
};

// The binding of the installed policy itself.
TradingPolicyBinding installed_policy_binding();

// Everything a run depends on, read from one JSON document. Reading checks only presence and type;
// the rules on values belong to validate_run_input, so a decoded input may still be refused.
struct SystematicRunInput {
  // Validation measures this in UTF-16 code units and wants ten. "2026-07-" plus one emoji counts
  // as ten though it takes twelve UTF-8 bytes, while "2026-07-" plus an accented letter has ten
  // bytes but only nine units.
  std::string target_session;
  std::string evidence_mode;
  // This flag and the next don't stop a run when false; each adds a readiness blocker to the
  // result.
  bool point_in_time_evidence_complete = false;
  bool named_review_complete = false;
  TradingPolicyBinding policy;
  double benchmark_close = 0;
  double benchmark_average_60d = 0;
  // Both 0 and 1 are accepted, and so is NaN, which the regime then treats as breadth below one
  // half.
  double breadth_ratio = 0;
  std::vector<systematic::FactorSecurityInput> securities;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SystematicRunInput;
    return json::describe("SystematicRunInput", json::MissingKeyOrder::GreatestKey,
                          json::field("target_session", &R::target_session),
                          json::field("evidence_mode", &R::evidence_mode),
                          json::field("point_in_time_evidence_complete", &R::point_in_time_evidence_complete),
                          json::field("named_review_complete", &R::named_review_complete),
                          json::field("policy", &R::policy), json::field("benchmark_close", &R::benchmark_close),
                          json::field("benchmark_average_60d", &R::benchmark_average_60d),
                          json::field("breadth_ratio", &R::breadth_ratio), json::field("securities", &R::securities));
  }
  friend bool operator==(const SystematicRunInput&, const SystematicRunInput&) = default;
};

// One kind covers each refusal, so callers tell the failed rules apart by the message.
enum class SystematicRunPolicyErrorKind { InvalidSystematicRun };
using SystematicRunPolicyError = evidence::Error<SystematicRunPolicyErrorKind>;

inline constexpr std::string_view systematic_run_contract = "kestrane.systematic-run-result.v4";

// The defaults describe a run that qualified nothing, so a field left untouched errs towards "not
// eligible". Several of them, such as authority and follows_policy, reach the output with just
// these values.
struct SystematicRunResult {
  std::string contract = std::string(systematic_run_contract);
  std::string score_policy_version = std::string(systematic::factor_version);
  TradingPolicyBinding trading_policy;
  std::string target_session;
  std::string evidence_mode;
  systematic::RegimeDecision regime;
  std::vector<systematic::RankedFactorSecurity> ranked;
  std::vector<systematic::WatchlistCandidate> watchlist;
  // Left out of the JSON altogether when empty, not written as null, so readers have to allow for
  // the missing key.
  std::optional<systematic::WatchlistCandidate> focus_candidate;
  bool no_qualified_idea = true;
  evidence::Readiness readiness;
  std::string decision_class;
  bool follows_policy = false;
  std::string policy_evaluation = "partial";
  std::vector<std::string> policy_rules_applied = {
      "exact-policy-binding",      "deterministic-100-point-score", "minimum-final-score-70",
      "minimum-catalyst-score-12", "market-regime-capacity",        "watchlist-size-and-sector-caps"};
  std::vector<std::string> policy_rules_missing;
  std::string unknown_metric_handling = "unknown-or-unverified-inputs-block-qualification";
  bool recommendation_eligible = false;
  std::string authority = "advisory-only";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SystematicRunResult;
    // Fields are written in this order, which is part of the output's contract. The include puts
    // the readiness members, investment_ready and readiness_blockers, directly into this object
    // instead of nesting them.
    return json::describe("SystematicRunResult", json::field("contract", &R::contract),
                          json::field("score_policy_version", &R::score_policy_version),
                          json::field("trading_policy", &R::trading_policy),
                          json::field("target_session", &R::target_session),
                          json::field("evidence_mode", &R::evidence_mode), json::field("regime", &R::regime),
                          json::field("ranked", &R::ranked), json::field("watchlist", &R::watchlist),
                          json::field("focus_candidate", &R::focus_candidate),
                          json::field("no_qualified_idea", &R::no_qualified_idea), json::include(&R::readiness),
                          json::field("decision_class", &R::decision_class),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("policy_rules_applied", &R::policy_rules_applied),
                          json::field("policy_rules_missing", &R::policy_rules_missing),
                          json::field("unknown_metric_handling", &R::unknown_metric_handling),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("authority", &R::authority));
  }
  friend bool operator==(const SystematicRunResult&, const SystematicRunResult&) = default;
};

// ---- Operations ------------------------------------------------------------

[[nodiscard]] std::expected<void, SystematicRunPolicyError> validate_policy_binding(
    const TradingPolicyBinding& binding);
// Stops at the first broken rule, in the order policy binding, session, evidence mode, breadth,
// non-empty universe. An input with a wrong version and the session "today" thus reports only the
// binding.
[[nodiscard]] std::expected<void, SystematicRunPolicyError> validate_run_input(const SystematicRunInput& input);

// Blockers come in a fixed order, with the missing candidate last. The one for owner risk
// parameters appears even when both evidence flags are true and a focus candidate exists.
std::vector<std::string> readiness_blockers(const SystematicRunInput& input, bool has_focus_candidate);
// Translates blockers into the policy rules they leave unmet, keeping their order:
// named-review-incomplete becomes named-independent-review.
std::vector<std::string> policy_rules_missing(const std::vector<std::string>& blockers);

// Validates first and passes a refusal on with its message unchanged. Finding no candidate is not
// an error: the result then carries an empty watchlist and the decision class no-qualified-idea.
[[nodiscard]] std::expected<SystematicRunResult, SystematicRunPolicyError> run_systematic_research(
    const SystematicRunInput& input);

}  // namespace ashare::systematic_run
