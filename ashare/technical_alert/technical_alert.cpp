/*
 * Screens one security with fixed filters and, if it gets through, gives it a momentum score.
 * Metrics are optional, and score_technical_alert keeps a missing one apart from a failing one:
 * the first goes to unknown_metrics, the second to failed_filters, and either prevents an alert.
 * The two scoring functions return nothing when an input they need is absent. The caller picks one
 * of two sets of policy notes, which are copied into the result and don't influence the decision.
 */
#include "ashare/technical_alert/technical_alert.hpp"

#include <cmath>
#include <utility>

namespace ashare::technical_alert {

namespace {

// A function-local static, so the lists are whole whenever they are first asked for.
const std::vector<std::string>& shared_gaps() {
  static const std::vector<std::string> gaps = {
    "daily-amount-is-not-policy-required-median-20d-amount",
    "adjusted-history-not-established",
    "fundamentals-not-evaluated",
    "governance-audit-enforcement-not-evaluated",
    "dated-catalyst-score-not-evaluated",
    "market-regime-not-evaluated",
    "quarterly-10x-feasibility-not-evaluated",
    "named-review-not-complete",
  };
  return gaps;
}

// Takes head by value, so the caller's list is untouched and a temporary can be extended without a
// copy; tail goes after it in order.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Built on first use and shared afterwards, so the reference stays good until the program shuts
// down. Its own two gaps come before the shared ones.
const TechnicalAlertPolicyNotes& tool_program_policy_notes() {
  static const TechnicalAlertPolicyNotes notes{
      {"minimum-float-market-cap-rmb-5bn"},
      concat({"main-board-scope-is-an-operator-filter-not-a-policy-rule",
              "name-based-st-filter-does-not-establish-official-listing-status"},
             shared_gaps())};
  return notes;
}

// Lists main-board scope and name exclusion as reused rules, where the tool's notes list related
// entries as gaps.
const TechnicalAlertPolicyNotes& service_policy_notes() {
  static const TechnicalAlertPolicyNotes notes{
      {"main-board-scope", "st-abnormal-name-exclusion", "minimum-float-market-cap-rmb-5bn"}, shared_gaps()};
  return notes;
}

// For a change of 5, turnover of 4, an amount of 1.2 billion and pe of 30: 2.0 + 1.2 + 1.5 + 1.2 =
// 5.9. Ranges aren't checked here; score_technical_alert calls it only once no filter has failed.
std::optional<double> stage_one_score(const TechnicalAlertInput& input) {
  if (!input.daily_change_pct || !input.turnover_pct || !input.daily_amount_cny || !input.pe) return std::nullopt;
  const double c = *input.daily_change_pct;
  const double t = *input.turnover_pct;
  const double a = *input.daily_amount_cny;
  const double p = *input.pe;
  // In units of 100 million, capped at 10 below: 500 million adds 0.75, and anything from 1
  // billion up adds 1.5.
  const double quotient = a / 100000000.0;
  // A NaN quotient takes the capped term, as if the cap applied.
  const double liquidity = std::isnan(quotient) ? 1.5 : (quotient < 10.0 ? quotient : 10.0) * 0.15;
  // The last term falls from 1.5 near a pe of 0 to nothing at 150. The brackets fix the order of
  // the additions, on which the last bits of a floating-point sum depend.
  return ((c * 0.40 + t * 0.30) + liquidity) + ((150.0 - p) / 150.0) * 1.50;
}

// Needs all five inputs. Returns of 4, 10 and 20, a distance of -2 and a volume ratio of 1.8 give
// 1 + 3.5 + 5 - 0.2 + 0.2 = 9.5. A volume ratio of 1 is neutral, and a lower one subtracts.
std::optional<double> momentum_alert_score(const TechnicalAlertInput& input) {
  if (!input.return_5d_pct || !input.return_20d_pct || !input.return_60d_pct || !input.distance_from_20d_high_pct ||
      !input.volume_ratio_20d) {
    return std::nullopt;
  }
  const double r5 = *input.return_5d_pct;
  const double r20 = *input.return_20d_pct;
  const double r60 = *input.return_60d_pct;
  const double d = *input.distance_from_20d_high_pct;
  const double v = *input.volume_ratio_20d;
  return (((r5 * 0.25 + r20 * 0.35) + r60 * 0.25) + d * 0.10) + (v - 1.0) * 0.25;
}

TechnicalAlertResult score_technical_alert(const TechnicalAlertInput& input, const TechnicalAlertPolicyNotes& notes) {
  TechnicalAlertResult result;
  result.symbol = input.symbol;

  // A reference into the result, so the names land there directly, in the order of the calls
  // below.
  std::vector<std::string>& unknown = result.unknown_metrics;
  record_unknown(unknown, "main_board", input.main_board);
  record_unknown(unknown, "non_st", input.non_st);
  record_unknown(unknown, "trade_price_cny", input.trade_price_cny);
  record_unknown(unknown, "float_market_cap_cny", input.float_market_cap_cny);
  record_unknown(unknown, "daily_amount_cny", input.daily_amount_cny);
  record_unknown(unknown, "turnover_pct", input.turnover_pct);
  record_unknown(unknown, "daily_change_pct", input.daily_change_pct);
  record_unknown(unknown, "pe", input.pe);
  record_unknown(unknown, "pb", input.pb);
  record_unknown(unknown, "return_5d_pct", input.return_5d_pct);
  record_unknown(unknown, "return_20d_pct", input.return_20d_pct);
  record_unknown(unknown, "return_60d_pct", input.return_60d_pct);
  record_unknown(unknown, "distance_from_20d_high_pct", input.distance_from_20d_high_pct);
  record_unknown(unknown, "volume_ratio_20d", input.volume_ratio_20d);

  // Plain comparisons throughout, so a NaN metric fails no filter.
  std::vector<std::string>& failed = result.failed_filters;
  // Each filter first asks whether the metric is present, so a missing one is never also reported
  // as failed. None returns early, so the result lists each filter that failed.
  if (input.main_board && !*input.main_board) failed.emplace_back("not-main-board");
  if (input.non_st && !*input.non_st) failed.emplace_back("st-or-abnormal-name");
  if (input.trade_price_cny && *input.trade_price_cny <= 0) failed.emplace_back("non-positive-price");
  if (input.float_market_cap_cny && *input.float_market_cap_cny < 5000000000.0) {
    failed.emplace_back("float-market-cap-below-rmb-5bn");
  }
  if (input.daily_amount_cny && *input.daily_amount_cny < 100000000.0) failed.emplace_back("daily-amount-below-rmb-100m");
  // Both ends are allowed: 1.5 and 15 pass.
  if (input.turnover_pct && (*input.turnover_pct < 1.5 || *input.turnover_pct > 15.0)) {
    failed.emplace_back("turnover-outside-1.5-to-15-percent");
  }
  // Here both ends are excluded: an unchanged price fails, and so does a rise of exactly 9.5.
  if (input.daily_change_pct && (*input.daily_change_pct <= 0 || *input.daily_change_pct >= 9.5)) {
    failed.emplace_back("daily-change-outside-0-to-9.5-percent");
  }
  // Zero fails but 150 passes, which keeps the pe term of the stage-one score from going negative.
  if (input.pe && (*input.pe <= 0 || *input.pe > 150.0)) failed.emplace_back("pe-outside-0-to-150");
  if (input.pb && (*input.pb <= 0 || *input.pb > 10.0)) failed.emplace_back("pb-outside-0-to-10");

  // Every optional metric is a blocking one, so any unknown metric blocks.
  const bool blocked = !unknown.empty();
  // Asks only that no filter failed, so a security lacking, say, its 60-day return still gets this
  // score while the alert itself is withheld.
  if (failed.empty()) result.stage_one_score = stage_one_score(input);
  result.passed_alert_filters = failed.empty() && !blocked;
  // With nothing unknown, the five inputs of the momentum score are present, so a passed alert
  // comes with a score.
  if (result.passed_alert_filters) result.alert_score = momentum_alert_score(input);
  result.decision_class =
      result.passed_alert_filters ? "technical-momentum-risk-alert" : "insufficient-or-rejected-alert";
  result.policy_rules_reused = notes.rules_reused;
  result.policy_gaps = notes.gaps;
  return result;
}

}  // namespace ashare::technical_alert
