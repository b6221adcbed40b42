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

namespace ashare::systematic_run {

// ---- The installed research trading policy ---------------------------------

inline constexpr std::string_view required_trading_policy_id = "kestrane-a-share-trading-policy";
inline constexpr std::string_view required_trading_policy_version = "2.0.0";
inline constexpr std::string_view required_objective_id = "quarterly-extreme-upside";
// SHA-256 of the bytes of tolvane/policies/trading-policy-v2.json.
inline constexpr std::string_view installed_policy_sha256 =
    "cb33fd2b895c3387e3469a7c10c8add8a4a3222de197769d0fdb360736f2fe10";
inline constexpr std::string_view required_trading_policy_sha256 = installed_policy_sha256;
// SHA-256 of the bytes of tolvane/policies/trading-policy-v2.md, its narrative.
inline constexpr std::string_view installed_policy_narrative_sha256 =
    "5c71bacf92910761e21d010dfcd70039b9506b43dea59f5517ab86795ab09c63";
inline constexpr double required_target_multiple = 10.0;
inline constexpr std::int32_t required_target_period_quarters = 1;
inline constexpr std::int32_t required_minimum_horizon_sessions = 40;
inline constexpr std::int32_t required_maximum_horizon_sessions = 65;
inline constexpr bool required_guaranteed = false;
inline constexpr bool required_research_only = true;

// ---- Records ---------------------------------------------------------------

// The caller's statement of the policy it runs under.
struct TradingPolicyBinding {
  std::string id;
  std::string version;
  std::string sha256;
  std::string objective_id;
  double target_multiple = 0;
  std::int32_t target_period_quarters = 0;
  std::int32_t minimum_horizon_sessions = 0;
  std::int32_t maximum_horizon_sessions = 0;
  bool guaranteed = false;
  bool research_only = false;

  [[nodiscard]] static tessary::json::Decoded<TradingPolicyBinding> from_json(const tessary::json::Value& value,
                                                                              std::string_view path);
  tessary::json::Value to_json() const;
};

// The binding of the installed policy itself.
TradingPolicyBinding installed_policy_binding();

struct SystematicRunInput {
  std::string target_session;
  std::string evidence_mode;
  bool point_in_time_evidence_complete = false;
  bool named_review_complete = false;
  TradingPolicyBinding policy;
  double benchmark_close = 0;
  double benchmark_average_60d = 0;
  double breadth_ratio = 0;
  std::vector<systematic::FactorSecurityInput> securities;

  [[nodiscard]] static tessary::json::Decoded<SystematicRunInput> from_json(const tessary::json::Value& value,
                                                                            std::string_view path);
};

enum class SystematicRunPolicyErrorKind { InvalidSystematicRun };
using SystematicRunPolicyError = evidence::Error<SystematicRunPolicyErrorKind>;

inline constexpr std::string_view systematic_run_contract = "kestrane.systematic-run-result.v4";

struct SystematicRunResult {
  TradingPolicyBinding trading_policy;
  std::string target_session;
  std::string evidence_mode;
  systematic::RegimeDecision regime;
  std::vector<systematic::RankedFactorSecurity> ranked;
  std::vector<systematic::WatchlistCandidate> watchlist;
  std::optional<systematic::WatchlistCandidate> focus_candidate;
  bool no_qualified_idea = true;
  std::vector<std::string> readiness_blockers;
  std::string decision_class;
  std::vector<std::string> policy_rules_missing;

  tessary::json::Value to_json() const;
};

// ---- Operations ------------------------------------------------------------

[[nodiscard]] std::expected<void, SystematicRunPolicyError> validate_policy_binding(
    const TradingPolicyBinding& binding);
[[nodiscard]] std::expected<void, SystematicRunPolicyError> validate_run_input(const SystematicRunInput& input);

std::vector<std::string> readiness_blockers(const SystematicRunInput& input, bool has_focus_candidate);
std::vector<std::string> policy_rules_missing(const std::vector<std::string>& blockers);

[[nodiscard]] std::expected<SystematicRunResult, SystematicRunPolicyError> run_systematic_research(
    const SystematicRunInput& input);

}  // namespace ashare::systematic_run
