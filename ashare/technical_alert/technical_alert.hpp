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
#include "tessary/json/record.hpp"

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

  // Every metric may be left out: an absent one is unknown.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TechnicalAlertInput;
    return json::describe("TechnicalAlertInput", json::MissingKeyOrder::GreatestKey, json::field("symbol", &R::symbol),
                          json::field("main_board", &R::main_board), json::field("non_st", &R::non_st),
                          json::field("trade_price_cny", &R::trade_price_cny),
                          json::field("float_market_cap_cny", &R::float_market_cap_cny),
                          json::field("daily_amount_cny", &R::daily_amount_cny),
                          json::field("turnover_pct", &R::turnover_pct),
                          json::field("daily_change_pct", &R::daily_change_pct), json::field("pe", &R::pe),
                          json::field("pb", &R::pb), json::field("return_5d_pct", &R::return_5d_pct),
                          json::field("return_20d_pct", &R::return_20d_pct),
                          json::field("return_60d_pct", &R::return_60d_pct),
                          json::field("distance_from_20d_high_pct", &R::distance_from_20d_high_pct),
                          json::field("volume_ratio_20d", &R::volume_ratio_20d));
  }
  friend bool operator==(const TechnicalAlertInput&, const TechnicalAlertInput&) = default;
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
  std::string contract = std::string(technical_alert_contract);
  std::string version = std::string(technical_alert_version);
  std::string symbol;
  std::string decision_class;
  std::string alert_direction = "higher-means-stronger-momentum-and-chase-risk-attention";
  std::optional<double> stage_one_score;  // left out when absent, as is the alert score
  std::optional<double> alert_score;
  bool passed_alert_filters = false;
  std::vector<std::string> failed_filters;
  std::vector<std::string> unknown_metrics;
  std::vector<std::string> formulas = {
      "stage_one=daily_change_pct*0.40+turnover_pct*0.30+min(daily_amount_cny/100000000,10)*0.15+((150-pe)/150)*1.50",
      "alert=return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_pct*0.10+(volume_ratio_"
      "20d-1)*0.25"};
  std::string metric_authority = "declared-technical-alert-v1; no inferred inputs";
  bool follows_policy = false;
  std::string policy_evaluation = "partial-prescreen-only";
  std::vector<std::string> policy_rules_reused;
  std::vector<std::string> policy_gaps;
  bool recommendation_eligible = false;
  bool investment_score = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TechnicalAlertResult;
    return json::describe("TechnicalAlertResult", json::field("contract", &R::contract),
                          json::field("version", &R::version), json::field("symbol", &R::symbol),
                          json::field("decision_class", &R::decision_class),
                          json::field("alert_direction", &R::alert_direction),
                          json::field("stage_one_score", &R::stage_one_score),
                          json::field("alert_score", &R::alert_score),
                          json::field("passed_alert_filters", &R::passed_alert_filters),
                          json::field("failed_filters", &R::failed_filters),
                          json::field("unknown_metrics", &R::unknown_metrics), json::field("formulas", &R::formulas),
                          json::field("metric_authority", &R::metric_authority),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("policy_rules_reused", &R::policy_rules_reused),
                          json::field("policy_gaps", &R::policy_gaps),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("investment_score", &R::investment_score));
  }
  friend bool operator==(const TechnicalAlertResult&, const TechnicalAlertResult&) = default;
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
