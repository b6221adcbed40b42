// The research trading policy restated as 33 rules. The texts are the
// program's own output and the references point into the installed policy
// documents; both are fixed.
#include <array>

#include "ashare/policy_filter/policy_filter.hpp"

namespace ashare::policy_filter {
namespace {

// One row of the rule table, holding only views. The rows are written with string literals and the
// constants below, which live as long as the program, so a copied row stays valid. Owning strings
// are made only when the catalog is built.
struct RuleText {
  // The key that joins a rule to its observation. The evaluation compares it with an observation's
  // rule_id byte for byte, so a renamed id needs the same change in candidate_observations;
  // otherwise the rule comes out unknown with "no observation supplied".
  std::string_view id;
  // Stored apart from the id because it can't be cut from the text before the dot:
  // price-volume.daily-structure is in group price_volume, and the quarterly.* ids are in
  // quarterly_extreme_upside.
  std::string_view group;
  // Text for the reader, which the evaluation never parses. The RMB 5 billion and RMB 100 million
  // limits are compared through minimum_float_market_cap_cny and minimum_median_amount_20d_cny, so
  // a changed limit has to be changed in the sentence as well as in the constant.
  std::string_view requirement;
  std::array<std::string_view, 3> refs;  // one to three; the unused ones empty
};

// Section references that several rows share, kept as constants so that those rows can't drift
// apart. Each is a complete reference, with the document name before the # and the heading anchor
// after it; the references into the JSON document use a slash-separated path after the # instead.
constexpr std::string_view deterministic_screening = "trading-policy-v2.md#deterministic-screening";
constexpr std::string_view evidence_requirements = "trading-policy-v2.md#evidence-requirements";
constexpr std::string_view price_volume_section = "trading-policy-v2.md#price-volume-and-opening-controls";
constexpr std::string_view quarterly_section = "trading-policy-v2.md#quarterly-extreme-upside-gate";

// Hands out the single table by reference. A function-local static is initialised once, even if
// several threads make the first call together, and it lasts until the program ends, so callers
// may hold on to the reference.
const std::array<RuleText, 33>& rule_texts() {
  // The outer braces belong to std::array and the inner ones to the array inside it. A 34th row
  // would not compile, but with a row removed and the size left at 33 the last entry would hold
  // empty texts and still enter the catalog as a rule, so the size must change together with the
  // rows. Row order matters too: it becomes the order of the catalog and of the results of each
  // evaluation.
  static const std::array<RuleText, 33> rules = {{
      {"authority.research-only-and-hard-bans", "authority",
       "Research output obeys the capital, leverage, broker, order, return-claim, and mode-switch hard bans.",
       {"trading-policy-v2.json#/authority", "trading-policy-v2.json#/hard_bans", "trading-policy-v2.md#hard-controls"}},
      {"objective.quarterly-extreme-upside-bounded", "objective",
       "The quarterly 10x target is only a 40-to-65-session bull scenario with a required base case and calibrated "
       "probability.",
       {"trading-policy-v2.json#/objective", "trading-policy-v2.md#objective"}},
      {"eligibility.normal-non-st-and-accessible", "eligibility",
       "The security has normal non-ST status and is not abnormal, delisting-warning, suspended, limit-locked, or "
       "otherwise inaccessible.",
       {"trading-policy-v2.json#/eligibility/requires_normal_non_st",
        "trading-policy-v2.json#/eligibility/requires_next_session_accessibility", deterministic_screening}},
      {"eligibility.minimum-listing-age", "eligibility", "The security has at least 120 policy-defined listing days.",
       {"trading-policy-v2.json#/eligibility/minimum_listing_days", deterministic_screening}},
      {"eligibility.minimum-float-market-cap", "eligibility",
       "Current float market capitalization is at least RMB 5 billion.",
       {"trading-policy-v2.json#/eligibility/minimum_float_market_cap_cny", deterministic_screening}},
      {"eligibility.minimum-median-amount-20d", "eligibility",
       "Exact median transaction amount over 20 completed sessions is at least RMB 100 million.",
       {"trading-policy-v2.json#/eligibility/minimum_median_amount_20d_cny", deterministic_screening}},
      {"eligibility.unmodified-audit", "eligibility", "The current applicable audit opinion is unmodified.",
       {"trading-policy-v2.json#/eligibility/requires_unmodified_audit", deterministic_screening}},
      {"eligibility.enforcement-clear", "eligibility", "Point-in-time enforcement evidence is clear.",
       {"trading-policy-v2.json#/eligibility/requires_enforcement_clear", deterministic_screening}},
      {"eligibility.corporate-action-and-record-consistency", "eligibility",
       "Corporate actions, symbol identity, and price-adjustment records are complete and mutually consistent.",
       {"trading-policy-v2.json#/eligibility/requires_corporate_action_consistency", deterministic_screening}},
      {"evidence.fresh-complete-licensed-point-in-time", "evidence",
       "Essential evidence is complete, fresh, licensed, point-in-time, and bound to source, effective time, "
       "retrieval time, and digest.",
       {"trading-policy-v2.json#/eligibility/requires_fresh_complete_evidence", "trading-policy-v2.json#/evidence",
        evidence_requirements}},
      {"evidence.verified-dated-catalyst", "evidence",
       "At least one catalyst is dated, document-verified, and bound to a source URI.",
       {"trading-policy-v2.json#/eligibility/requires_dated_verified_catalyst", evidence_requirements}},
      {"evidence.fundamentals-and-governance", "evidence",
       "Reported financials, cash conversion, leverage, growth, margins, business substance, and governance are "
       "qualified.",
       {evidence_requirements, deterministic_screening}},
      {"evidence.contradictory-evidence-addressed", "evidence",
       "Contradictory evidence has been collected, dated, and resolved or retained as a blocker.",
       {"trading-policy-v2.json#/evidence/contradictory_evidence_required", evidence_requirements}},
      {"strategy.exactly-one-mode-bound", "strategy", "Exactly one approved strategy mode is bound before analysis.",
       {"trading-policy-v2.json#/strategy_modes", "trading-policy-v2.md#hard-controls"}},
      {"strategy.bound-mode-rules-satisfied", "strategy",
       "The candidate satisfies every business, trend, leadership, panic, and holding constraint applicable to its "
       "bound mode.",
       {"trading-policy-v2.md#mode-rules"}},
      {"score.systematic-100-point-gate", "score", "The fixed systematic score is at least 70 out of 100.",
       {"trading-policy-v2.json#/score/minimum_final_score", deterministic_screening}},
      {"score.minimum-verified-catalyst-points", "score", "Verified catalyst points are at least 12 out of 20.",
       {"trading-policy-v2.json#/score/minimum_catalyst_points", deterministic_screening}},
      {"score.risk-penalty-cap", "score", "Applied risk penalties are explicit and do not exceed 30 points.",
       {"trading-policy-v2.json#/score/maximum_risk_penalty", deterministic_screening}},
      {"regime.market-breadth-and-csi-capacity", "regime",
       "Current market breadth and CSI All Share evidence produce a policy regime and authorized capacity.",
       {"trading-policy-v2.json#/regime_capacity", deterministic_screening}},
      {"regime.industry-strength", "regime",
       "Industry relative strength and constituent evidence are current and qualified.",
       {evidence_requirements, deterministic_screening}},
      {"selection.watchlist-and-industry-caps", "selection",
       "The final watchlist has at most five names and at most two names per industry.",
       {"trading-policy-v2.json#/score/maximum_watchlist_size", "trading-policy-v2.json#/score/maximum_per_industry",
        deterministic_screening}},
      {"position.mode-budget-and-diversification", "position",
       "The declared mode budget, staging, reserve, part count, and industry diversification constraints are "
       "satisfied.",
       {"trading-policy-v2.json#/position_models", "trading-policy-v2.md#mode-rules"}},
      {"price-volume.daily-structure", "price_volume",
       "Daily trend, volume, turnover, moving averages, support, resistance, breakout, and breakdown rules are "
       "evaluated.",
       {"trading-policy-v2.json#/price_volume_rules", price_volume_section}},
      {"price-volume.opening-and-intraday", "price_volume",
       "Opening gaps and the 2/15/20/30/60-minute price, volume, VWAP, low, and limit-lock controls are evaluated.",
       {"trading-policy-v2.json#/price_volume_rules", price_volume_section}},
      {"price-volume.five-day-and-short-term-exits", "price_volume",
       "Five-day-average recovery, extension, turnover, consecutive-advance, volume-multiple, and short-term exit "
       "controls are evaluated.",
       {"trading-policy-v2.json#/price_volume_rules", price_volume_section}},
      {"quarterly.market-cap-and-catalyst-feasibility", "quarterly_extreme_upside",
       "Starting and implied 10x capitalization plus a dated 40-to-65-session catalyst sequence are feasible.",
       {"trading-policy-v2.json#/quarterly_extreme_upside_gate", quarterly_section}},
      {"quarterly.bull-base-bear-after-cost-probabilities", "quarterly_extreme_upside",
       "Bull, base, and bear after-cost returns have explicit probabilities totaling 10,000 basis points.",
       {"trading-policy-v2.json#/quarterly_extreme_upside_gate/base_and_bear_after_cost_returns_required",
        "trading-policy-v2.json#/quarterly_extreme_upside_gate/explicit_probability_bps_required", quarterly_section}},
      {"quarterly.capacity-liquidity-and-manipulation-risk", "quarterly_extreme_upside",
       "Capacity, order, product, financing, execution, liquidity, dilution, pledge, unlock, shell, and "
       "manipulation risks are cleared.",
       {"trading-policy-v2.json#/quarterly_extreme_upside_gate", quarterly_section}},
      {"quarterly.named-challenge-and-invalidation", "quarterly_extreme_upside",
       "A named independent challenge and measurable invalidation are recorded.",
       {"trading-policy-v2.json#/evidence/named_review_required_for_investment_ready",
        "trading-policy-v2.json#/evidence/measurable_invalidation_required", quarterly_section}},
      {"recovery.trapped-position-controls", "recovery",
       "Any trapped-position recovery obeys basing, stabilization, fundamentals, staged-lot, stop, resistance, and "
       "full-exit controls.",
       {"trading-policy-v2.json#/price_volume_rules/recovery_base_minimum_days",
        "trading-policy-v2.md#trapped-position-handling"}},
      {"operations.session-lifecycle", "operations",
       "Before-market, opening, intraday, before-close, and after-close procedures and evidence freezes are "
       "complete.",
       {"trading-policy-v2.md#operating-procedure"}},
      {"operations.costs-settlement-and-sellability", "operations",
       "Fees, tax, slippage, board lots, settlement, limits, suspension, and sellability are applied.",
       {"trading-policy-v2.md#trapped-position-handling", "trading-policy-v2.md#operating-procedure"}},
      {"governance.owner-parameters-complete", "governance",
       "All policy-owner loss, concentration, drawdown, cooldown, data-error, cost, permission, backtest, and "
       "paper-acceptance parameters are supplied.",
       {"trading-policy-v2.json#/missing_owner_parameters_block_investment_ready",
        "trading-policy-v2.md#missing-owner-parameters"}},
  }};
  return rules;
}

// Turns a row's fixed three slots into a list of just the references in use, in their written
// order. The row for strategy.bound-mode-rules-satisfied fills one slot, so it gives a list of
// one, not one reference and two blanks.
std::vector<std::string> references(const std::array<std::string_view, 3>& refs) {
  std::vector<std::string> out;
  // Empty slots are skipped wherever they stand, not only at the end. emplace_back is used because
  // a std::string can be built from a string_view only explicitly, which push_back would not do.
  for (std::string_view ref : refs)
    if (!ref.empty()) out.emplace_back(ref);
  return out;
}

}  // namespace

// Builds a definition from parts the caller gives up: the arguments are taken by value and moved
// on, so temporaries such as those of the catalog builder are not copied again. The first three
// parameters have the same type, so the compiler can't notice if two of them are swapped.
PolicyRuleDefinition policy_rule_definition(std::string id, std::string group, std::string requirement,
                                            std::vector<std::string> policy_refs) {
  // The values fill the fields by position, so this line depends on the order in which
  // PolicyRuleDefinition declares them.
  return PolicyRuleDefinition{std::move(id), std::move(group), std::move(requirement), std::move(policy_refs)};
}

// Builds the whole catalog anew on each call, with strings of its own, so a caller may change or
// keep its copy without touching the table or another caller's result. The price is 33 rules'
// worth of string building per call; evaluate_candidate_policy_rules pays it once for each
// candidate.
std::vector<PolicyRuleDefinition> trading_policy_rule_catalog() {
  std::vector<PolicyRuleDefinition> catalog;
  // The final size is known, so the vector allocates once and never moves its definitions while it
  // grows.
  catalog.reserve(rule_texts().size());
  // Walks the table from top to bottom and neither filters nor sorts, so the catalog has one
  // definition for each row, at the same position.
  for (const RuleText& rule : rule_texts())
    catalog.push_back(policy_rule_definition(std::string(rule.id), std::string(rule.group),
                                             std::string(rule.requirement),
                                             references(rule.refs)));
  return catalog;
}

}  // namespace ashare::policy_filter
