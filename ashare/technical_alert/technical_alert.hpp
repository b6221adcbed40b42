// The technical-alert pre-screen of one security: nine threshold filters over
// the metrics the caller declared, the metrics it did not declare, a stage-one
// score and a momentum alert score. A research pre-screen only: it never
// follows the trading policy and is no investment score.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/json.hpp"

namespace ashare::technical_alert {

inline constexpr std::string_view technical_alert_version = "kestrane-technical-alert-v1@1.0.0";
inline constexpr std::string_view technical_alert_contract = "kestrane.technical-alert-result.v1";

struct TechnicalAlertInput {
  std::string symbol;
  std::optional<bool> main_board;
  std::optional<bool> non_st;
  std::optional<double> trade_price_cny;
  std::optional<double> float_market_cap_cny;
  std::optional<double> daily_amount_cny;
  std::optional<double> turnover_pct;
  std::optional<double> daily_change_pct;
  std::optional<double> pe;
  std::optional<double> pb;
  std::optional<double> return_5d_pct;
  std::optional<double> return_20d_pct;
  std::optional<double> return_60d_pct;
  std::optional<double> distance_from_20d_high_pct;
  std::optional<double> volume_ratio_20d;

  [[nodiscard]] static tessary::json::Decoded<TechnicalAlertInput> from_json(const tessary::json::Value& value,
                                                                             std::string_view path);
};

// Which trading-policy rules the pre-screen reuses and which checks it leaves
// out. The two programs that publish the pre-screen state these differently;
// everything else of the result is the same in both.
struct TechnicalAlertPolicyNotes {
  std::vector<std::string> rules_reused;
  std::vector<std::string> gaps;
};

// The notes `kestrane_tool` publishes.
const TechnicalAlertPolicyNotes& tool_program_policy_notes();
// The notes `kestrane_service` publishes.
const TechnicalAlertPolicyNotes& service_policy_notes();

struct TechnicalAlertResult {
  std::string symbol;
  std::string decision_class;
  std::optional<double> stage_one_score;
  std::optional<double> alert_score;
  bool passed_alert_filters = false;
  std::vector<std::string> failed_filters;
  std::vector<std::string> unknown_metrics;
  std::vector<std::string> policy_rules_reused;
  std::vector<std::string> policy_gaps;

  tessary::json::Value to_json() const;
};

// Appends `name` to `unknown` when the metric is absent.
template <class T>
void record_unknown(std::vector<std::string>& unknown, std::string_view name, const std::optional<T>& metric) {
  if (!metric) unknown.emplace_back(name);
}

// Absent unless daily change, turnover, daily amount and pe are all present.
std::optional<double> stage_one_score(const TechnicalAlertInput& input);
// Absent unless the three returns, the distance from the 20-session high and
// the volume ratio are all present.
std::optional<double> momentum_alert_score(const TechnicalAlertInput& input);

TechnicalAlertResult score_technical_alert(const TechnicalAlertInput& input, const TechnicalAlertPolicyNotes& notes);

}  // namespace ashare::technical_alert
