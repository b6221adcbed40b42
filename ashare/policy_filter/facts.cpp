// What one candidate's store rows and enrichment documents establish, step by
// step, with the fixed reason texts each step adds.
#include <algorithm>
#include <array>
#include <cmath>

#include "ashare/policy_filter/policy_filter.hpp"
#include "ashare/sina_accessibility_provider/records.hpp"
#include "ashare/sina_actions_provider/records.hpp"
#include "ashare/sina_fundamentals_provider/records.hpp"
#include "tessary/text/text.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;
// The producers' records name the keys read below.
using sina_accessibility_provider::SinaAccessibilityEvidenceBatchV1;
using sina_accessibility_provider::SinaAccessibilityObservedFactV1;
using sina_accessibility_provider::SinaSymbolAccessibilityEvidenceV1;
using sina_actions_provider::SinaActionsEvidenceBundle;
using sina_fundamentals_provider::SinaFundamentalsBundle;
using sina_fundamentals_provider::SinaValuationEvidence;

// A null pointer or a value that is not a string compares unequal, so the result of a failed find
// can be passed in directly.
bool is_string_equal(const json::Value* value, std::string_view text) {
  return value && value->is_string() && value->as_string() == text;
}

// The "observed_facts" arrays of the batch's elements for the symbol, in
// evidence order.
template <class F>
void for_each_symbol_fact(const json::Value& batch, std::string_view symbol, F&& visit) {
  // The visitor returns true to go on and false to stop. A missing or mistyped array is treated as
  // holding no facts, so callers cannot tell a malformed batch from one without the symbol.
  const json::Value* evidence = batch.find(json::key<&SinaAccessibilityEvidenceBatchV1::evidence>);
  if (!evidence || !evidence->is_array()) return;
  for (const json::Value& element : evidence->as_array()) {
    // The walk goes on past a matching element, so facts of a symbol listed in several elements
    // are visited as one sequence.
    if (!is_string_equal(element.find(json::key<&SinaSymbolAccessibilityEvidenceV1::symbol>), symbol)) continue;
    const json::Value* facts = element.find(json::key<&SinaSymbolAccessibilityEvidenceV1::observed_facts>);
    if (!facts || !facts->is_array()) continue;
    // A false from the visitor leaves both loops, not just the facts of this element. Facts that
    // are not objects are skipped, so visitors may call find on what they get.
    for (const json::Value& fact : facts->as_array())
      if (fact.is_object() && !visit(fact)) return;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what the text holds, so a text shorter than the prefix, an empty
  // one included, compares unequal and nothing is read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

// Only the start of the trimmed name counts: "*st12" becomes "*ST12" and matches, "12ST" does not.
// The upper-casing touches only the bytes a to z, so other bytes of the name stay as they are and
// the locale plays no part.
bool has_st_marker(std::string_view name) {
  std::string upper(tessary::text::trim_blank(name));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return starts_with(upper, "ST") || starts_with(upper, "*ST");
}

// These are added to every candidate whatever its evidence, so blocking_unknowns is never empty
// after gathering. Keep the array size equal to the number of texts: a larger size would compile
// and add empty reasons.
constexpr std::array<std::string_view, 11> fixed_unknowns = {
    "strategy-mode-not-bound",
    "adjusted-price-series-not-selected",
    "intraday-price-volume-evidence-unavailable",
    "price-volume-structure-not-qualified",
    "fixed-100-point-policy-score-not-evaluated",
    "market-regime-and-industry-cap-not-qualified",
    "quarterly-10x-feasibility-not-evaluated",
    "bull-base-bear-probabilities-not-evaluated",
    "measurable-invalidation-not-recorded",
    "bull-bear-review-and-named-approval-missing",
    "policy-owner-risk-parameters-missing",
};

}  // namespace

// ---- Readers ----------------------------------------------------------------------

std::optional<double> document_number(const json::Value* value) noexcept {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->as_double();
  // An infinite number would otherwise pass a minimum test, such as the one on float market cap.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool document_true(const json::Value* value) noexcept { return value && value->is_bool() && value->as_bool(); }

MedianAmount median_amount_20d(std::span<const market_store::DailyBarRecord> bars,
                               std::string_view completed_through) {
  // The count is taken before any early return, so it is reported even when no median is: 19 bars
  // with amounts give a count of 19 and an empty median.
  MedianAmount out;
  for (const market_store::DailyBarRecord& bar : bars)
    if (bar.amount_available) ++out.amount_bearing_count;
  // The size test must come first, because back() on an empty span is undefined. The session test
  // refuses a full window of 20 bars that ends on some other session.
  if (bars.size() != static_cast<std::size_t>(median_amount_sessions) || bars.back().session != completed_through)
    return out;
  std::vector<double> amounts;
  amounts.reserve(bars.size());
  for (const market_store::DailyBarRecord& bar : bars) {
    // One missing, non-finite or negative amount voids the whole median instead of shrinking the
    // window. It also keeps NaN out of the sort, whose ordering NaN would break.
    if (!bar.amount_available || !std::isfinite(bar.amount) || bar.amount < 0) return out;
    amounts.push_back(bar.amount);
  }
  // With exactly 20 sorted amounts the middle pair is at indices 9 and 10: 90 million and 120
  // million give 105 million. Those indices are tied to median_amount_sessions and must change
  // with it.
  std::sort(amounts.begin(), amounts.end());
  // Two amounts near the top of the double range overflow their sum; halving
  // each first gives the same mean, finite, and the same bits wherever the sum
  // does not overflow.
  double median = (amounts[9] + amounts[10]) / 2;
  if (!std::isfinite(median)) median = amounts[9] / 2 + amounts[10] / 2;
  out.median = median;
  out.amount_bearing_count = median_amount_sessions;
  return out;
}

std::optional<double> current_amount_observed(const json::Value& batch, std::string_view symbol) {
  std::optional<double> amount;
  for_each_symbol_fact(batch, symbol, [&](const json::Value& fact) {
    if (!is_string_equal(fact.find(json::key<&SinaAccessibilityObservedFactV1::metric>), "amount")) return true;
    amount = document_number(fact.find(json::key<&SinaAccessibilityObservedFactV1::value>));
    // An "amount" fact without a usable number leaves the result empty and the search continues,
    // so a null followed by 5e7 yields 5e7. Zero and negative numbers are accepted as observed.
    return !amount.has_value();
  });
  return amount;
}

bool aggregate_quote_observed(const json::Value& batch, std::string_view symbol) {
  bool found = false;
  for_each_symbol_fact(batch, symbol, [&](const json::Value& fact) {
    // Only the presence of the metric counts; its value is not read. Stopping at the first match
    // keeps a later fact from setting found back to false.
    found = is_string_equal(fact.find(json::key<&SinaAccessibilityObservedFactV1::metric>), "aggregate_quote_present");
    return !found;
  });
  return found;
}

bool accessibility_complete(const json::Value& batch) {
  const json::Value* failures = batch.find(json::key<&SinaAccessibilityEvidenceBatchV1::acquisition_failures>);
  // A missing or mistyped failure list counts as incomplete, so completeness has to be stated by
  // the batch and is not assumed.
  return failures && failures->is_array() && failures->as_array().empty();
}

std::optional<FloatMarketCap> observed_float_market_cap(const json::Value& fundamentals) {
  const json::Value* valuation = fundamentals.find(json::key<&SinaFundamentalsBundle::valuation>);
  if (!valuation || !valuation->is_object()) return std::nullopt;
  const std::optional<double> cap =
      document_number(valuation->find(json::key<&SinaValuationEvidence::circulating_market_cap>));
  const json::Value* session = valuation->find(json::key<&SinaValuationEvidence::quote_effective_session>);
  // The cap is useful only with its session, which the caller compares with the run's, so either
  // one missing discards both.
  if (!cap || !session || !session->is_string()) return std::nullopt;
  return FloatMarketCap{*cap, std::string(session->as_string())};
}

std::optional<ActionsObservation> actions_observation(const json::Value& actions) {
  const json::Value* conflicts = actions.find(json::key<&SinaActionsEvidenceBundle::conflicts>);
  const json::Value* unavailable = actions.find(json::key<&SinaActionsEvidenceBundle::unavailable_categories>);
  // Both lists must be present as arrays. Otherwise a document without "conflicts" would read as
  // one with no conflicts and earn a pass.
  if (!conflicts || !conflicts->is_array() || !unavailable || !unavailable->is_array()) return std::nullopt;
  return ActionsObservation{conflicts->as_array().size(),
                            string_array_contains(unavailable->as_array(), "structured-equity-pledging")};
}

bool string_array_contains(const json::Array& values, std::string_view text) {
  return std::any_of(values.begin(), values.end(),
                     [&](const json::Value& value) { return is_string_equal(&value, text); });
}

// ---- The nine steps ------------------------------------------------------------------

GatheredCandidate gather_candidate(std::string_view symbol, const GatheringContext& context,
                                   const CandidateEvidence& evidence) {
  // A failure does not end the gathering: the later steps still run, so a rejected candidate
  // carries all its reasons. The steps append to three shared lists, and their order is the order
  // of the texts in the result.
  GatheredCandidate out;
  CandidatePolicyFacts& facts = out.facts;
  facts.symbol = std::string(symbol);
  facts.effective_session = context.completed_through;
  auto pass = [&](std::string_view text) { out.observed_passes.emplace_back(text); };
  auto failure = [&](std::string_view text) { out.hard_failures.emplace_back(text); };
  auto unknown = [&](std::string_view text) { out.blocking_unknowns.emplace_back(text); };

  // 1. Identity: board and ST marker.
  if (!evidence.identity) {
    // The marker is not checked on this path, so st_marker keeps its default false; that alone
    // does not show that a name was examined.
    failure("security-identity-missing");
  } else {
    out.name = evidence.identity->name;
    // Both the stored board and the symbol's lower-case prefix must agree, so a "bj" symbol fails
    // even if its board reads "main".
    if (evidence.identity->board == "main" && (starts_with(symbol, "sh") || starts_with(symbol, "sz")))
      pass("sse-or-szse-main-board");
    else
      failure("not-sse-or-szse-main-board");
    if (has_st_marker(out.name)) {
      facts.st_marker = true;
      failure("observed-ST-name-marker");
    } else {
      pass("no-observed-ST-name-marker");
    }
  }

  // 2. Completed-history gate.
  if (!evidence.history_cursor) {
    // A missing cursor is a hard failure, as a missing identity is, while a missing enrichment
    // document only adds an unknown.
    failure("history-cursor-missing");
  } else if (const market_store::SymbolHistoryCursor& cursor = *evidence.history_cursor;
             cursor.status == "complete" &&
             tessary::text::compare_text(cursor.last_complete_session, context.completed_through) >= 0 &&
             cursor.bars_stored >= minimum_history_sessions) {
    // A cursor that reaches beyond the run's session qualifies too, and the minimum is inclusive:
    // 120 stored bars pass, 119 fail.
    facts.history_gate_passed = true;
    pass("completed-history-at-least-120-sessions");
  } else {
    failure("completed-history-gate-failed");
  }

  // 3. Liquidity.
  const MedianAmount median = median_amount_20d(evidence.recent_bars, context.completed_through);
  facts.median_amount_20d = median.median;
  if (context.accessibility_batch)
    out.current_session_amount = current_amount_observed(*context.accessibility_batch, symbol);
  // The current amount counts as one session only when no stored bar has an amount. With 12 such
  // bars the result stays 12, not 13, whether or not the batch has an amount.
  out.amount_bearing_sessions =
      median.amount_bearing_count == 0 && out.current_session_amount ? 1 : median.amount_bearing_count;
  if (out.current_session_amount) pass("current-session-amount-observed");
  // An absent median is unknown, not low, and testing for it first protects the dereferences
  // below. Exactly 1e8 passes.
  if (!median.median)
    unknown("median-20d-amount-not-evaluated");
  else if (*median.median >= minimum_median_amount_20d_cny)
    pass("median-20d-amount-at-least-rmb-100m");
  else
    failure("median-20d-amount-below-rmb-100m");

  // 4. Fundamentals.
  if (!evidence.fundamentals) {
    unknown("fundamentals-artifact-missing");
  } else if (const std::optional<FloatMarketCap> cap = observed_float_market_cap(*evidence.fundamentals); !cap) {
    unknown("valuation-and-float-market-cap-unavailable");
  } else {
    // The cap is recorded before its session is checked, so it may be set while valuation_current
    // is false. Users of the facts must look at both.
    facts.float_market_cap = cap->cap;
    // The sessions must be equal; unlike in the history gate, a later one does not qualify. A cap
    // from another session is neither passed nor failed.
    if (cap->quote_effective_session == context.completed_through) {
      facts.valuation_current = true;
      if (cap->cap < minimum_float_market_cap_cny)
        failure("float-market-cap-below-rmb-5bn");
      else
        pass("float-market-cap-at-least-rmb-5bn");
    } else {
      unknown("valuation-session-not-current");
    }
    // Added for a cap of any session and any size, so even a current cap above the minimum leaves
    // an unknown behind.
    unknown("reported-fundamental-quality-not-policy-scored");
  }

  // 5. Corporate actions.
  if (!evidence.actions) {
    unknown("corporate-action-artifact-missing");
  } else if (const std::optional<ActionsObservation> actions = actions_observation(*evidence.actions); !actions) {
    unknown("corporate-action-evidence-invalid");
  } else {
    // The number of conflicts is reduced to a flag: three conflicts give 1, none gives 0. The two
    // branches above leave the default -1, which keeps "not known" apart from "none observed".
    facts.corporate_action_state = actions->conflict_count > 0 ? 1 : 0;
    facts.pledging_unavailable = actions->pledging_unavailable;
    if (actions->conflict_count == 0)
      pass("no-observed-corporate-action-conflict");
    else
      failure("corporate-action-conflict");
    // Independent of the conflict result, so a candidate can pass on conflicts and still be
    // blocked here.
    if (actions->pledging_unavailable) unknown("structured-equity-pledging-unavailable");
  }

  // 6. Disclosures.
  if (!evidence.disclosures) {
    unknown("disclosure-artifact-missing");
  } else {
    out.titles = announcement_alerts(*evidence.disclosures, context.announcement_start);
    // The risk titles are kept twice because the rule evaluation receives only the facts, not the
    // gathered titles.
    facts.recent_risk_alerts = out.titles.risk_alerts;
    // Added even when no title matched, since a lack of alerts is not taken as clearance. A risk
    // title also adds only an unknown, never a hard failure.
    unknown("audit-enforcement-and-catalyst-clearance-not-established");
    if (!out.titles.risk_alerts.empty()) unknown("recent-secondary-announcement-risk-alert");
    if (!out.titles.catalyst_candidates.empty()) unknown("catalyst-title-requires-document-verification");
  }

  // 7. Accessibility.
  if (!context.accessibility_batch) {
    // This is the only text that reports the missing batch; step 3 just leaves the current amount
    // empty.
    unknown("accessibility-artifact-missing");
  } else {
    const json::Value& batch = *context.accessibility_batch;
    if (aggregate_quote_observed(batch, symbol)) {
      facts.quote_observed = true;
      pass("current-aggregate-quote-observed");
    } else {
      unknown("current-aggregate-quote-not-observed");
    }
    // This is judged for the batch as a whole: a single acquisition failure makes every candidate
    // of the run incomplete, whichever symbol it concerns.
    facts.accessibility_complete = accessibility_complete(batch);
    if (!facts.accessibility_complete) unknown("accessibility-acquisition-incomplete");
    unknown("authoritative-next-session-accessibility-not-established");
  }

  // 8. What no evidence of the filter can establish.
  for (std::string_view text : fixed_unknowns) unknown(text);
  return out;
}

}  // namespace ashare::policy_filter
