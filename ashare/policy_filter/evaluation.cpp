// One observation per catalog rule from a candidate's facts, the verdict of
// every rule, and the summary whose status decides the candidate's lists.
#include "ashare/policy_filter/policy_filter.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;

using Refs = std::vector<std::string>;

// Makes a list of one reference by putting the key straight after the prefix: "sina-actions:" and
// a symbol S give "sina-actions:S". No separator is added, so the prefix has to bring its own
// colon.
Refs refs_of(std::string prefix, std::string_view key) {
  prefix.append(key);
  return Refs{std::move(prefix)};
}

}  // namespace

// These texts are also what StatusText::read accepts, so changing one changes the JSON that can be
// read back. The views point at literals and never expire.
std::string_view as_string(TriStatePolicyStatus status) noexcept {
  switch (status) {
    case TriStatePolicyStatus::Pass:
      return "pass";
    case TriStatePolicyStatus::Fail:
      return "fail";
    case TriStatePolicyStatus::Unknown:
      return "unknown";
    case TriStatePolicyStatus::NotApplicable:
      return "not_applicable";
  }
  // Reached only by a value outside the four enumerators, such as a bad cast; it is reported as
  // unknown rather than as a pass.
  return "unknown";
}

// The three builders from here on fix the meaning of two fields that observation_status reads.
// Applicable with a verdict gives pass or fail, applicable without one gives unknown, and not
// applicable carries no verdict at all.
PolicyRuleObservation observed_policy_rule(std::string rule_id, bool verdict, std::vector<std::string> evidence_refs,
                                           std::string details) {
  return PolicyRuleObservation{std::move(rule_id), true, verdict, std::move(evidence_refs), std::move(details)};
}

// Leaves the verdict empty instead of false, because false would count as a failure in the summary
// and missing evidence must stay distinct from bad evidence.
PolicyRuleObservation unknown_policy_rule(std::string rule_id, std::vector<std::string> evidence_refs,
                                          std::string details) {
  return PolicyRuleObservation{std::move(rule_id), true, std::nullopt, std::move(evidence_refs), std::move(details)};
}

// The cleared applicable flag is what sets this apart from an unknown rule, since both have an
// empty verdict.
PolicyRuleObservation not_applicable_policy_rule(std::string rule_id, std::vector<std::string> evidence_refs,
                                                 std::string details) {
  return PolicyRuleObservation{std::move(rule_id), false, std::nullopt, std::move(evidence_refs),
                               std::move(details)};
}

PolicyAlert policy_alert(std::string kind, std::vector<std::string> evidence_refs, std::string details) {
  return PolicyAlert{std::move(kind), std::move(evidence_refs), std::move(details)};
}

CandidatePolicyRuleInput candidate_policy_rule_input(std::string symbol,
                                                     std::vector<PolicyRuleObservation> observations,
                                                     std::vector<PolicyAlert> alerts) {
  return CandidatePolicyRuleInput{std::move(symbol), std::move(observations), std::move(alerts)};
}

// ---- Fact-driven observations ---------------------------------------------------

PolicyRuleObservation float_market_cap_observation(const CandidatePolicyFacts& facts) {
  constexpr std::string_view rule = "eligibility.minimum-float-market-cap";
  // A verdict needs both a value and the mark that it is current. The comparison includes the
  // limit, so a market cap exactly equal to the minimum passes.
  if (facts.float_market_cap && facts.valuation_current)
    return observed_policy_rule(std::string(rule), *facts.float_market_cap >= minimum_float_market_cap_cny,
                                refs_of("sina-fundamentals:", facts.symbol),
                                "current observed circulating market cap CNY " +
                                    json::format_double(*facts.float_market_cap));
  // A value that is not current is never compared, however large it is. The reference is kept here
  // because a source was seen; when no value exists at all, the reference list is empty.
  if (facts.float_market_cap)
    return unknown_policy_rule(std::string(rule), refs_of("sina-fundamentals:", facts.symbol),
                               "circulating market cap exists but is not current for the requested session");
  return unknown_policy_rule(std::string(rule), {}, "current circulating market cap is unavailable");
}

PolicyRuleObservation median_amount_observation(const CandidatePolicyFacts& facts) {
  constexpr std::string_view rule = "eligibility.minimum-median-amount-20d";
  // Tests that a median is present, not how large it is. As with the market cap, a median exactly
  // at the limit passes, but there is no check here that it is current.
  if (facts.median_amount_20d)
    return observed_policy_rule(std::string(rule), *facts.median_amount_20d >= minimum_median_amount_20d_cny,
                                refs_of("market-store:daily-bars:", facts.symbol),
                                "exact observed 20-session median amount CNY " +
                                    json::format_double(*facts.median_amount_20d));
  // The bars are still named as evidence, since the rule was looked up there and came up short.
  return unknown_policy_rule(std::string(rule), refs_of("market-store:daily-bars:", facts.symbol),
                             "fewer than 20 exact amount-bearing completed sessions are available");
}

// This rule can fail or stay unknown but never pass, since the absence of a conflict is not taken
// as proof of consistency. State 1 fails it; -1 leaves it unknown without a reference; any other
// value, such as 0, leaves it unknown with a reference.
PolicyRuleObservation corporate_action_observation(const CandidatePolicyFacts& facts) {
  constexpr std::string_view rule = "eligibility.corporate-action-and-record-consistency";
  if (facts.corporate_action_state == 1)
    return observed_policy_rule(std::string(rule), false, refs_of("sina-actions:", facts.symbol),
                                "an observed corporate-action evidence conflict is present");
  if (facts.corporate_action_state == -1)
    return unknown_policy_rule(std::string(rule), {}, "corporate-action evidence is unavailable or invalid");
  // Missing pledging data changes the wording only; the status is unknown either way.
  return unknown_policy_rule(
      std::string(rule), refs_of("sina-actions:", facts.symbol),
      facts.pledging_unavailable
          ? "no conflict is observed, but structured pledging and independent record reconciliation are incomplete"
          : "no conflict is observed, but independent symbol, adjustment, and corporate-action reconciliation is "
            "incomplete");
}

// Turns title entries into alerts in the order given, without merging duplicates. Alerts travel
// beside the rules and are never counted, so a risky title can't fail a candidate by itself.
std::vector<PolicyAlert> announcement_policy_alerts(const json::Array& recent_risk_alerts) {
  std::vector<PolicyAlert> alerts;
  for (const json::Value& title : recent_risk_alerts) {
    const json::Value* kind = title.find(json::key<&TitleCandidate::kind>);
    const json::Value* id = title.find(json::key<&TitleCandidate::announcement_id>);
    const json::Value* date = title.find(json::key<&TitleCandidate::publication_date>);
    // The pointer tests must come first, because find gives null for a missing field and the type
    // tests read through the pointer. An entry with a missing or non-text field is skipped, and
    // the rest are still handled.
    if (!kind || !id || !date || !kind->is_string() || !id->is_string() || !date->is_string()) continue;
    alerts.push_back(policy_alert(std::string(kind->as_string()), refs_of("sina-announcement:", id->as_string()),
                                  "secondary announcement-title alert dated " + std::string(date->as_string()) +
                                      "; policy conclusion is not established"));
  }
  return alerts;
}

// ---- The observations of one candidate -------------------------------------------------

namespace {

// Writes one observation for each of the 33 catalog rules, in catalog order. Only the market-cap
// and median-amount rules can pass here, and two others always fail, so a summary made from this
// list is always a fail. For example, with no ST marker, both amounts sufficient and no
// corporate-action conflict, the counts are 2 pass, 2 fail, 28 unknown and 1 not applicable.
std::vector<PolicyRuleObservation> candidate_observations(const CandidatePolicyFacts& facts) {
  const std::string& symbol = facts.symbol;
  // Takes the references by value, so a shared list such as disclosures is copied at each use and
  // the move inside empties only that copy.
  auto unknown = [](std::string_view rule, Refs refs, std::string_view details) {
    return unknown_policy_rule(std::string(rule), std::move(refs), std::string(details));
  };
  auto fail = [](std::string_view rule, Refs refs, std::string_view details) {
    return observed_policy_rule(std::string(rule), false, std::move(refs), std::string(details));
  };
  const Refs disclosures = refs_of("sina-disclosures:", symbol);
  const Refs daily_bars = refs_of("market-store:daily-bars:", symbol);

  std::vector<PolicyRuleObservation> out;
  // Matches the number of catalog rules. It sets capacity only, so a different number of entries
  // would still work.
  out.reserve(33);
  out.push_back(unknown("authority.research-only-and-hard-bans", {"kestrane-policy-filter"},
                        "the command has research-only authority and no broker effect, but capital source, "
                        "leverage, and mode-switch declarations are not supplied"));
  out.push_back(unknown("objective.quarterly-extreme-upside-bounded", {},
                        "no 40-to-65-session bull, base, bear, or probability-calibrated scenario is available"));
  // A marker is enough to fail the rule, but its absence proves little, so the other branch is
  // unknown rather than a pass.
  if (facts.st_marker) {
    out.push_back(fail("eligibility.normal-non-st-and-accessible", refs_of("market-store:security-master:", symbol),
                       "the observed security name carries an ST marker"));
  } else {
    Refs refs = refs_of("market-store:security-master:", symbol);
    // The second reference is added because this branch also speaks about accessibility, while the
    // failing branch rests on the name alone.
    refs.push_back("sina-accessibility:" + symbol);
    out.push_back(unknown("eligibility.normal-non-st-and-accessible", std::move(refs),
                          facts.quote_observed && facts.accessibility_complete
                              ? "a current quote and no ST name marker are observed, but authoritative normal, "
                                "delisting, suspension, limit-lock, and next-session accessibility are not "
                                "established"
                              : "authoritative listing status and next-session accessibility are not established"));
  }
  // Passing the history gate changes only the explanation. Stored bars show how much history is
  // held, not when the listing began, so the rule stays unknown in both cases.
  out.push_back(unknown("eligibility.minimum-listing-age", daily_bars,
                        facts.history_gate_passed
                            ? "at least 120 completed bars are stored, but listing date plus the exchange calendar "
                              "is not bound"
                            : "stored price history does not establish the policy-defined listing age"));
  // These two calls can yield a pass, as they compare an observed number with a limit.
  out.push_back(float_market_cap_observation(facts));
  out.push_back(median_amount_observation(facts));
  out.push_back(unknown("eligibility.unmodified-audit", disclosures,
                        "audit-report titles may be indexed, but the applicable opinion document is not interpreted"));
  out.push_back(unknown("eligibility.enforcement-clear", disclosures,
                        "authoritative point-in-time enforcement clearance is not established"));
  out.push_back(corporate_action_observation(facts));
  // A fixed failure that depends on no fact except the symbol in its reference. Together with the
  // owner-parameter rule at the end, it keeps the fail count at two or more.
  out.push_back(fail("evidence.fresh-complete-licensed-point-in-time", refs_of("sina-enrichment:", symbol),
                     "permissioned Sina research evidence is not the licensed complete point-in-time bundle "
                     "required for investment-ready output"));
  out.push_back(unknown("evidence.verified-dated-catalyst", disclosures,
                        "announcement titles are secondary candidates; no dated catalyst document and causal "
                        "magnitude are verified"));
  out.push_back(unknown("evidence.fundamentals-and-governance", refs_of("sina-fundamentals:", symbol),
                        "reported fields are captured but cash conversion, leverage, growth, margins, business "
                        "substance, and governance are not policy-qualified"));
  out.push_back(unknown("evidence.contradictory-evidence-addressed", disclosures,
                        "contradictory evidence has not been independently reconciled"));
  // Rules with an empty reference list have no evidence to point to; the sentence alone gives the
  // reason.
  out.push_back(unknown("strategy.exactly-one-mode-bound", {}, "no strategy mode is bound"));
  out.push_back(unknown("strategy.bound-mode-rules-satisfied", {},
                        "mode-specific business, trend, leadership, panic, and holding rules are not evaluated"));
  out.push_back(unknown("score.systematic-100-point-gate", {},
                        "the fixed 100-point policy score is not computed from complete real inputs"));
  out.push_back(unknown("score.minimum-verified-catalyst-points", {}, "verified catalyst points are not computed"));
  out.push_back(unknown("score.risk-penalty-cap", {}, "the seven policy risk penalties are not computed"));
  // A fixed sentence whatever the regime root holds: the regime observation
  // is reported beside the rules and decides none of them.
  out.push_back(unknown("regime.market-breadth-and-csi-capacity", refs_of("sina-regime:", facts.effective_session),
                        "breadth and broad proxies are current, but CSI All Share is stale and policy capacity is "
                        "not established"));
  out.push_back(unknown("regime.industry-strength", {},
                        "current industry returns, constituent breadth, and relative strength are incomplete"));
  out.push_back(unknown("selection.watchlist-and-industry-caps", {},
                        "no policy-qualified ranking exists from which to enforce five-name and two-per-industry "
                        "caps"));
  out.push_back(unknown("position.mode-budget-and-diversification", {},
                        "no approved mode, position budget, staging, reserve, or diversification plan exists"));
  out.push_back(unknown("price-volume.daily-structure", daily_bars,
                        "daily bars exist, but exact policy structure definitions and adjusted-series selection are "
                        "missing"));
  out.push_back(unknown("price-volume.opening-and-intraday", {},
                        "2/15/20/30/60-minute opening, VWAP, gap, and limit evidence is unavailable"));
  out.push_back(unknown("price-volume.five-day-and-short-term-exits", {},
                        "five-day recovery, extension, turnover, volume-multiple, and exit controls are not "
                        "evaluated"));
  out.push_back(unknown("quarterly.market-cap-and-catalyst-feasibility", {},
                        "starting and implied 10x capitalization plus a dated catalyst sequence are not evaluated"));
  out.push_back(unknown("quarterly.bull-base-bear-after-cost-probabilities", {},
                        "after-cost bull, base, and bear returns with probabilities totaling 10,000 bps are absent"));
  out.push_back(unknown("quarterly.capacity-liquidity-and-manipulation-risk", {},
                        "capacity, execution, dilution, pledge, unlock, shell, and manipulation checks are "
                        "incomplete"));
  out.push_back(unknown("quarterly.named-challenge-and-invalidation", {},
                        "named independent challenge and measurable invalidation are absent"));
  // Not applicable rather than unknown, so this rule can't hold the summary back from a pass.
  out.push_back(not_applicable_policy_rule("recovery.trapped-position-controls", {},
                                           "no existing trapped position is part of this research run"));
  out.push_back(unknown("operations.session-lifecycle", {},
                        "the complete before-market through after-close governed procedure is not executed"));
  out.push_back(unknown("operations.costs-settlement-and-sellability", {},
                        "fees, tax, slippage, board lots, settlement, limits, and sellability are not bound to a "
                        "plan"));
  // The second fixed failure, the same for every candidate.
  out.push_back(fail("governance.owner-parameters-complete", {},
                     "the policy-declared owner loss, concentration, drawdown, cooldown, data-error, cost, "
                     "permission, backtest, and paper-acceptance parameters remain missing"));
  return out;
}

}  // namespace

// ---- Evaluation ---------------------------------------------------------------------------

std::vector<PolicyRuleObservation> matching_observations(std::span<const PolicyRuleObservation> observations,
                                                         std::string_view rule_id) {
  // Returns all matches, not just the first, so that the caller can tell none, one and several
  // apart. They are copies, which lets the caller move texts out of them although the input is
  // read-only.
  std::vector<PolicyRuleObservation> out;
  for (const PolicyRuleObservation& observation : observations)
    if (observation.rule_id == rule_id) out.push_back(observation);
  return out;
}

TriStatePolicyStatus observation_status(const PolicyRuleObservation& observation) noexcept {
  // Applicability is tested first, so a verdict set on a rule that does not apply is ignored.
  if (!observation.applicable) return TriStatePolicyStatus::NotApplicable;
  // This asks whether a verdict exists; the next line reads its value, which is valid only after
  // this test.
  if (!observation.observed) return TriStatePolicyStatus::Unknown;
  return *observation.observed ? TriStatePolicyStatus::Pass : TriStatePolicyStatus::Fail;
}

PolicyRuleResult evaluate_policy_rule(const PolicyRuleDefinition& rule,
                                      std::span<const PolicyRuleObservation> observations) {
  // Starts as unknown with no evidence, so the two branches below that find no single match only
  // have to add their reason.
  PolicyRuleResult result{rule.id, rule.group, rule.requirement, rule.policy_refs, TriStatePolicyStatus::Unknown,
                          {},      {}};
  std::vector<PolicyRuleObservation> matches = matching_observations(observations, rule.id);
  if (matches.empty()) {
    result.details = "no observation supplied";
  } else if (matches.size() > 1) {
    // Two observations leave the rule unknown even if they agree: two passes do not make a pass.
    // Neither one's evidence is carried over.
    result.details = "duplicate observations supplied";
  } else {
    // The status is taken before the references and text are moved out of the match.
    result.status = observation_status(matches.front());
    result.evidence_refs = std::move(matches.front().evidence_refs);
    result.details = std::move(matches.front().details);
  }
  return result;
}

// Raises exactly one counter for each of the four statuses, so the counters add up to the number
// of results.
void StatusCounts::add(TriStatePolicyStatus status) noexcept {
  switch (status) {
    case TriStatePolicyStatus::Pass:
      ++pass;
      break;
    case TriStatePolicyStatus::Fail:
      ++fail;
      break;
    case TriStatePolicyStatus::Unknown:
      ++unknown;
      break;
    case TriStatePolicyStatus::NotApplicable:
      ++not_applicable;
      break;
  }
}

PolicyRuleSummary summarize_policy_rules(std::span<const PolicyRuleResult> results) {
  StatusCounts counts;
  for (const PolicyRuleResult& result : results) counts.add(result.status);
  PolicyRuleSummary summary;
  summary.total_count = static_cast<std::int32_t>(results.size());
  summary.pass_count = counts.pass;
  summary.fail_count = counts.fail;
  summary.unknown_count = counts.unknown;
  summary.not_applicable_count = counts.not_applicable;
  // The order of the tests is the rule: one failure outweighs everything, then one unknown
  // prevents a pass. With 2 pass, 2 fail and 28 unknown the status is fail; with the failures gone
  // it would be unknown. Rules that do not apply have no say, so an empty list, or one in which no
  // rule applies, gives a pass.
  summary.status = summary.fail_count > 0      ? TriStatePolicyStatus::Fail
                   : summary.unknown_count > 0 ? TriStatePolicyStatus::Unknown
                                               : TriStatePolicyStatus::Pass;
  return summary;
}

// The catalog drives the loop, not the observations. Each rule therefore gets exactly one result,
// in catalog order, and an observation whose id is not in the catalog leaves no trace.
CandidatePolicyRuleEvaluation evaluate_candidate_policy_rules(const CandidatePolicyRuleInput& input) {
  CandidatePolicyRuleEvaluation evaluation;
  evaluation.symbol = input.symbol;
  for (const PolicyRuleDefinition& rule : trading_policy_rule_catalog())
    evaluation.rules.push_back(evaluate_policy_rule(rule, input.observations));
  evaluation.alerts = input.alerts;
  // Must follow the loop, since the summary counts the finished results.
  evaluation.summary = summarize_policy_rules(evaluation.rules);
  return evaluation;
}

// The path from facts to verdicts: facts become observations and alerts, both are bundled under
// the symbol, and the bundle is evaluated. The facts are only read, so the order in which the
// arguments are built does not matter.
CandidatePolicyRuleEvaluation observed_candidate_policy_rules(const CandidatePolicyFacts& facts) {
  return evaluate_candidate_policy_rules(candidate_policy_rule_input(
      facts.symbol, candidate_observations(facts), announcement_policy_alerts(facts.recent_risk_alerts)));
}

// ---- JSON ------------------------------------------------------------------------------------

json::Decoded<TriStatePolicyStatus> StatusText::read(const json::Value& value, std::string_view path) const {
  auto text = json::read_string(value, path);
  // A value that is not text keeps the error of the string reader instead of being reported as an
  // unknown status.
  if (!text) return std::unexpected(std::move(text.error()));
  // Compares with the texts that as_string writes, so both directions share one spelling and
  // "Pass" is refused while "pass" is read. A new status has to be added to this list as well, or
  // it could be written but not read back.
  for (TriStatePolicyStatus status : {TriStatePolicyStatus::Pass, TriStatePolicyStatus::Fail,
                                      TriStatePolicyStatus::Unknown, TriStatePolicyStatus::NotApplicable}) {
    if (*text == as_string(status)) return status;
  }
  // The path goes into the error so that the caller can tell which field held the bad text.
  return std::unexpected(json::DecodeError{std::string(path), "TriStatePolicyStatus: unknown status"});
}

}  // namespace ashare::policy_filter
