/*
 * Checks a filter that gathers evidence about a stock candidate, judges it against a catalog of 33
 * trading-policy rules and reports the outcome. The sections follow the path of the data: catalog,
 * rule evaluation, announcement titles, gathering of facts, market regime, report, input selection
 * and file reading. Gathered facts go into the rule evaluation, and candidate plus evaluation go
 * into the tally and the report, so later tests reuse the builders of earlier sections. Those
 * builders return fresh values that a test spoils in one place. Many expected values are exact
 * texts, so rewording an output string breaks tests here.
 */
#include "ashare/policy_filter/policy_filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;
using market_store::DailyBarRecord;
using market_store::SecurityIdentity;
using market_store::SymbolHistoryCursor;
using Status = TriStatePolicyStatus;
using Texts = std::vector<std::string>;

// The session the tests treat as current. Dates in year-month-day form sort as text in calendar
// order, which the start-date and history tests below rely on. Many fixtures and expected texts
// spell the same date out, so it can't be changed here alone.
constexpr std::string_view kSession = "2024-12-23";

// Malformed fixture text marks the test as failed but still yields a default value, so the caller
// runs on. GoogleTest's ASSERT macros can't be used here because they need a function that returns
// void.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// The path is taken relative to a source directory that the build must define as
// KESTRANE_SOURCE_DIR. A file that can't be opened records a failure and reads as an empty string.
// Binary mode keeps the bytes as they are on disk.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(KESTRANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Rule catalog ------------------------------------------------------------------

TEST(Catalog, ThirtyThreeDistinctRulesWithTheirGroupsAndReferenceCounts) {
  // The catalog is an ordered list: the checks below address rules by position, and evaluation
  // results come back in the same order. Inserting or moving a rule therefore shifts the numbers
  // used here and the indexes used in the evaluation tests.
  const std::vector<PolicyRuleDefinition> catalog = trading_policy_rule_catalog();
  ASSERT_EQ(catalog.size(), 33u);
  // A second call must give an equal list, so callers may fetch the catalog again instead of
  // passing it around.
  EXPECT_EQ(catalog, trading_policy_rule_catalog());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const PolicyRuleDefinition& rule = catalog[i];
    // Rules are numbered from 1 in this loop while the fixed checks after it index from 0, so
    // catalog[22] is rule 23.
    const int number = static_cast<int>(i) + 1;
    // The second member of the pair that insert returns is false when the id was already in the
    // set, so a repeated id fails here.
    EXPECT_TRUE(ids.insert(rule.id).second) << rule.id;
    // The part of the id before the first dot decides the group. Two heads are spelled differently
    // from their group: "price-volume.daily-structure" belongs to "price_volume", and the head
    // "quarterly" to "quarterly_extreme_upside". Other heads equal the group name.
    const std::string head = rule.id.substr(0, rule.id.find('.'));
    const std::string group = head == "price-volume" ? "price_volume"
                              : head == "quarterly"  ? "quarterly_extreme_upside"
                                                     : head;
    EXPECT_EQ(rule.group, group) << rule.id;
    // This has to stop the test when it fails, because front() and back() on an empty string are
    // undefined.
    ASSERT_FALSE(rule.requirement.empty());
    // The cast matters because std::isupper is undefined for negative values, which a plain char
    // above 0x7f can have.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(rule.requirement.front()))) << rule.id;
    EXPECT_EQ(rule.requirement.back(), '.') << rule.id;
    // The number of references by rule number: one for rules 15 and 31, three for the six listed
    // rules, two for the rest. Adding a reference to a rule means moving its number between these
    // groups.
    const std::size_t expected_refs = number == 15 || number == 31 ? 1
                                      : (number == 1 || number == 3 || number == 10 || number == 21 ||
                                         number == 27 || number == 29)
                                          ? 3
                                          : 2;
    EXPECT_EQ(rule.policy_refs.size(), expected_refs) << rule.id;
    // Fourteen rules belong to the deterministic screening: 3 to 9, 12, and 16 to 21.
    const bool screening = (number >= 3 && number <= 9) || number == 12 || (number >= 16 && number <= 21);
    // The comparison works in both directions: a screening rule must cite that heading exactly
    // once, and a rule that cites it once must be in the screening set.
    EXPECT_EQ(std::count(rule.policy_refs.begin(), rule.policy_refs.end(),
                         "trading-policy-v2.md#deterministic-screening") == 1,
              screening)
        << rule.id;
  }
  EXPECT_EQ(catalog[0].id, "authority.research-only-and-hard-bans");
  EXPECT_EQ(catalog[22].id, "price-volume.daily-structure");
  EXPECT_EQ(catalog[32].id, "governance.owner-parameters-complete");
  // References are compared as ordered lists, so swapping two of them fails even though both would
  // still resolve.
  EXPECT_EQ(catalog[31].policy_refs,
            (Texts{"trading-policy-v2.md#trapped-position-handling", "trading-policy-v2.md#operating-procedure"}));
  EXPECT_EQ(catalog[11].policy_refs,
            (Texts{"trading-policy-v2.md#evidence-requirements", "trading-policy-v2.md#deterministic-screening"}));
  EXPECT_EQ(catalog[23].requirement,
            "Opening gaps and the 2/15/20/30/60-minute price, volume, VWAP, low, and limit-lock controls are "
            "evaluated.");
  EXPECT_EQ(catalog[26].requirement,
            "Bull, base, and bear after-cost returns have explicit probabilities totaling 10,000 basis points.");
}

// RFC 6901 evaluation of a pointer ("/a/b~1c") against a document.
const json::Value* resolve_pointer(const json::Value& document, std::string_view pointer) {
  const json::Value* at = &document;
  std::size_t pos = 0;
  while (pos < pointer.size()) {
    // Each round must start on a slash. Later rounds do so because the previous token ended at
    // one, so this can reject only the first character.
    if (pointer[pos] != '/') return nullptr;
    // When no further slash exists, find returns npos, and taking the minimum turns that into the
    // end of the pointer.
    const std::size_t end = std::min(pointer.find('/', pos + 1), pointer.size());
    std::string token;
    for (std::size_t i = pos + 1; i < end; ++i) {
      // Both escapes are decoded in one pass from left to right, so the output of one is never
      // read as the start of another. "~01" becomes "~1": the first two characters give "~", then
      // "1" is copied. Replacing "~0" first and "~1" afterwards would wrongly give "/". A tilde
      // followed by something else is kept as it is.
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token.push_back(pointer[++i] == '0' ? '~' : '/');
      } else {
        token.push_back(pointer[i]);
      }
    }
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array() && !token.empty() &&
               std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::size_t index = std::stoul(token);
      at = index < at->as_array().size() ? &at->as_array()[index] : nullptr;
    } else {
      return nullptr;
    }
    // Both the object and the array branch signal a miss with null, and the next round would
    // dereference it.
    if (!at) return nullptr;
    pos = end;
  }
  return at;
}

// The anchors of a Markdown document's headings, as its renderers make them:
// lower case, punctuation other than "-" and "_" dropped, spaces as "-".
std::set<std::string> heading_anchors(const std::string& markdown) {
  // A set is enough because the caller only asks whether an anchor exists, so two equal headings
  // collapse into one entry.
  std::set<std::string> anchors;
  std::size_t pos = 0;
  while (pos < markdown.size()) {
    std::size_t end = markdown.find('\n', pos);
    // The last line may lack a newline. It then ends at the end of the text, and pos moves one
    // past it, which ends the loop.
    if (end == std::string::npos) end = markdown.size();
    std::string_view line(markdown.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() != '#') continue;
    // A line made of "#" alone gives npos, and the minimum clamps that to the line's length, since
    // removing more than the view holds is undefined.
    line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
    line = tessary::text::trim_blank(line);
    std::string anchor;
    // A worked case: "Price & Volume" becomes "price--volume". The ampersand is dropped, while the
    // spaces on either side of it each turn into a hyphen and are not merged.
    for (char c : line) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u))
        anchor.push_back(static_cast<char>(std::tolower(u)));
      else if (c == ' ' || c == '-')
        anchor.push_back('-');
      else if (c == '_')
        anchor.push_back('_');
    }
    anchors.insert(anchor);
  }
  return anchors;
}

// Each reference names either a place in the JSON policy, as a pointer, or a heading of the
// Markdown policy, as an anchor. The prefix decides which, and a reference with neither prefix
// stops the test. Renaming a policy heading or a JSON key without updating the catalog fails here.
TEST(Catalog, EveryReferenceResolvesInTheInstalledPolicyDocuments) {
  const json::Value contract = parse(read_source_file(std::string(policy_contract_path)));
  const std::set<std::string> anchors = heading_anchors(read_source_file(std::string(policy_narrative_path)));
  constexpr std::string_view json_prefix = "trading-policy-v2.json#";
  constexpr std::string_view md_prefix = "trading-policy-v2.md#";
  std::set<std::string> pointers_seen;
  for (const PolicyRuleDefinition& rule : trading_policy_rule_catalog()) {
    for (const std::string& ref : rule.policy_refs) {
      if (ref.starts_with(json_prefix)) {
        const std::string pointer = ref.substr(json_prefix.size());
        // Without this check a reference ending right after "#" would give an empty pointer, which
        // resolves to the whole document and would pass without naming anything.
        ASSERT_TRUE(pointer.starts_with("/")) << ref;
        EXPECT_NE(resolve_pointer(contract, pointer), nullptr) << rule.id << ": " << ref;
        pointers_seen.insert(pointer);
      } else {
        ASSERT_TRUE(ref.starts_with(md_prefix)) << ref;
        EXPECT_TRUE(anchors.contains(ref.substr(md_prefix.size()))) << rule.id << ": " << ref;
      }
    }
  }
  // The resolver itself: a member that is absent, and a pointer below a scalar.
  EXPECT_EQ(resolve_pointer(contract, "/eligibility/no_such_member"), nullptr);
  // The version is a string, so the walk reaches a value that is neither an object nor an array
  // and must stop with null instead of reading on.
  EXPECT_EQ(resolve_pointer(contract, "/version/below"), nullptr);
  // A lower bound on the distinct pointers, so the test can't pass merely because the loop met few
  // or no JSON references.
  EXPECT_GE(pointers_seen.size(), 25u);
}

// The limits exist twice, as constants in the filter and as numbers in the policy document. This
// test ties them together, so a change to one side has to be made on the other too.
TEST(Catalog, ThresholdsOfThePolicyDocumentMatchTheFilter) {
  const json::Value contract = parse(read_source_file(std::string(policy_contract_path)));
  auto number = [&](std::string_view pointer) {
    const json::Value* v = resolve_pointer(contract, pointer);
    // A missing or non-numeric entry becomes -1, which equals none of the limits, so the
    // comparison fails with a readable value instead of dereferencing null.
    return v && v->is_number() ? v->as_double() : -1.0;
  };
  EXPECT_EQ(number("/eligibility/minimum_float_market_cap_cny"), minimum_float_market_cap_cny);
  EXPECT_EQ(number("/eligibility/minimum_median_amount_20d_cny"), minimum_median_amount_20d_cny);
  EXPECT_EQ(number("/eligibility/minimum_listing_days"), minimum_history_sessions);
  EXPECT_EQ(number("/regime_capacity/breadth_threshold"), breadth_policy_threshold);
  EXPECT_EQ(contract.find("id")->as_string(), policy_id);
  EXPECT_EQ(contract.find("version")->as_string(), policy_version);
}

// ---- Rule evaluation ---------------------------------------------------------------

CandidatePolicyFacts plain_facts() {
  CandidatePolicyFacts facts;
  facts.symbol = "sh600000";
  facts.effective_session = std::string(kSession);
  return facts;
}

// Looks a result up by its id. The reference points into the evaluation passed in, so callers keep
// that evaluation in a local variable and don't pass a temporary whose result they use later.
const PolicyRuleResult& rule_of(const CandidatePolicyRuleEvaluation& evaluation, std::string_view id) {
  for (const PolicyRuleResult& rule : evaluation.rules)
    if (rule.id == id) return rule;
  ADD_FAILURE() << "no rule " << id;
  // After a miss the test goes on, so the returned reference needs an object that outlives the
  // call. A static default result provides it.
  static const PolicyRuleResult none;
  return none;
}

// The best case the facts can describe. Two rules, the one on licensed point-in-time evidence and
// the one on owner parameters, fail whatever the candidate looks like, so a candidate's overall
// status here can't be better than fail.
TEST(Evaluation, EveryCandidateFailsTwoRulesAndOnlyFloatCapAndMedianCanPass) {
  CandidatePolicyFacts facts = plain_facts();
  // Exactly the minimum, as is the median amount below, so both passes also prove that the limits
  // are inclusive.
  facts.float_market_cap = 5e9;
  facts.valuation_current = true;
  facts.median_amount_20d = 1e8;
  facts.corporate_action_state = 0;
  const CandidatePolicyRuleEvaluation evaluation = observed_candidate_policy_rules(facts);
  ASSERT_EQ(evaluation.rules.size(), 33u);
  // The counts after the status are total, pass, fail, unknown and not applicable: 2 + 2 + 28 + 1
  // = 33.
  EXPECT_EQ(evaluation.summary, (PolicyRuleSummary{Status::Fail, 33, 2, 2, 28, 1}));
  const std::vector<PolicyRuleDefinition> catalog = trading_policy_rule_catalog();
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(evaluation.rules[i].id, catalog[i].id);
    EXPECT_EQ(evaluation.rules[i].policy_refs, catalog[i].policy_refs);
    const std::string& id = catalog[i].id;
    const Status expected = id == "eligibility.minimum-float-market-cap" || id == "eligibility.minimum-median-amount-20d"
                                ? Status::Pass
                            : id == "evidence.fresh-complete-licensed-point-in-time" ||
                                    id == "governance.owner-parameters-complete"
                                ? Status::Fail
                            : id == "recovery.trapped-position-controls" ? Status::NotApplicable
                                                                           : Status::Unknown;
    EXPECT_EQ(evaluation.rules[i].status, expected) << id;
  }
  // Amounts appear in the details as plain decimal digits without an exponent or a trailing
  // fraction, so 5e9 reads 5000000000.
  EXPECT_EQ(rule_of(evaluation, "eligibility.minimum-float-market-cap").details,
            "current observed circulating market cap CNY 5000000000");
  EXPECT_EQ(rule_of(evaluation, "eligibility.minimum-median-amount-20d").details,
            "exact observed 20-session median amount CNY 100000000");
  EXPECT_EQ(rule_of(evaluation, "regime.market-breadth-and-csi-capacity").evidence_refs,
            Texts{"sina-regime:2024-12-23"});
  EXPECT_EQ(rule_of(evaluation, "authority.research-only-and-hard-bans").evidence_refs,
            Texts{"kestrane-policy-filter"});
  EXPECT_EQ(rule_of(evaluation, "evidence.fresh-complete-licensed-point-in-time").evidence_refs,
            Texts{"sina-enrichment:sh600000"});
  EXPECT_TRUE(rule_of(evaluation, "governance.owner-parameters-complete").evidence_refs.empty());
}

// Each case changes one or two facts and checks one rule: its status, the evidence it cites and
// its exact explanation. References are built from the symbol, which is why sh600000 from
// plain_facts appears in the expected texts.
TEST(Evaluation, FactDrivenRules) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*set)(CandidatePolicyFacts&);
    const char* rule;
    Status status;
    Texts refs;
    const char* details;
  };
  const std::vector<Case> cases = {
      {"st marker", [](CandidatePolicyFacts& f) { f.st_marker = true; }, "eligibility.normal-non-st-and-accessible",
       Status::Fail, {"market-store:security-master:sh600000"}, "the observed security name carries an ST marker"},
      {"quote but incomplete batch", [](CandidatePolicyFacts& f) { f.quote_observed = true; },
       "eligibility.normal-non-st-and-accessible", Status::Unknown,
       {"market-store:security-master:sh600000", "sina-accessibility:sh600000"},
       "authoritative listing status and next-session accessibility are not established"},
      {"quote and complete batch",
       [](CandidatePolicyFacts& f) {
         // Even a quote together with a complete batch leaves this rule unknown. The ST marker can
         // make it fail, but no case here makes it pass; the extra observation only changes the
         // explanation.
         f.quote_observed = true;
         f.accessibility_complete = true;
       },
       "eligibility.normal-non-st-and-accessible", Status::Unknown,
       {"market-store:security-master:sh600000", "sina-accessibility:sh600000"},
       "a current quote and no ST name marker are observed, but authoritative normal, delisting, suspension, "
       "limit-lock, and next-session accessibility are not established"},
      {"history gate passed", [](CandidatePolicyFacts& f) { f.history_gate_passed = true; },
       "eligibility.minimum-listing-age", Status::Unknown, {"market-store:daily-bars:sh600000"},
       "at least 120 completed bars are stored, but listing date plus the exchange calendar is not bound"},
      {"history gate failed", [](CandidatePolicyFacts&) {}, "eligibility.minimum-listing-age", Status::Unknown,
       {"market-store:daily-bars:sh600000"}, "stored price history does not establish the policy-defined listing age"},
      {"cap just below", [](CandidatePolicyFacts& f) { f.float_market_cap = 4999999999.5, f.valuation_current = true; },
       "eligibility.minimum-float-market-cap", Status::Fail, {"sina-fundamentals:sh600000"},
       "current observed circulating market cap CNY 4999999999.5"},
      {"cap not current", [](CandidatePolicyFacts& f) { f.float_market_cap = 9e9; },
       "eligibility.minimum-float-market-cap", Status::Unknown, {"sina-fundamentals:sh600000"},
       "circulating market cap exists but is not current for the requested session"},
      {"cap absent", [](CandidatePolicyFacts& f) { f.valuation_current = true; }, "eligibility.minimum-float-market-cap",
       Status::Unknown, {}, "current circulating market cap is unavailable"},
      {"median below", [](CandidatePolicyFacts& f) { f.median_amount_20d = 99999999.75; },
       "eligibility.minimum-median-amount-20d", Status::Fail, {"market-store:daily-bars:sh600000"},
       "exact observed 20-session median amount CNY 99999999.75"},
      {"median absent", [](CandidatePolicyFacts&) {}, "eligibility.minimum-median-amount-20d", Status::Unknown,
       {"market-store:daily-bars:sh600000"}, "fewer than 20 exact amount-bearing completed sessions are available"},
      {"conflict", [](CandidatePolicyFacts& f) { f.corporate_action_state = 1; },
       "eligibility.corporate-action-and-record-consistency", Status::Fail, {"sina-actions:sh600000"},
       "an observed corporate-action evidence conflict is present"},
      {"no actions", [](CandidatePolicyFacts&) {}, "eligibility.corporate-action-and-record-consistency",
       Status::Unknown, {}, "corporate-action evidence is unavailable or invalid"},
      {"no conflict, pledging unavailable",
       [](CandidatePolicyFacts& f) {
         // A clean record of actions isn't enough for a pass either. Missing pledging data only
         // swaps the explanation, while an observed conflict makes the rule fail.
         f.corporate_action_state = 0;
         f.pledging_unavailable = true;
       },
       "eligibility.corporate-action-and-record-consistency", Status::Unknown, {"sina-actions:sh600000"},
       "no conflict is observed, but structured pledging and independent record reconciliation are incomplete"},
      {"no conflict", [](CandidatePolicyFacts& f) { f.corporate_action_state = 0; },
       "eligibility.corporate-action-and-record-consistency", Status::Unknown, {"sina-actions:sh600000"},
       "no conflict is observed, but independent symbol, adjustment, and corporate-action reconciliation is "
       "incomplete"},
  };
  for (const Case& c : cases) {
    // Fresh facts for each case, so a setter can't leak into the next one.
    CandidatePolicyFacts facts = plain_facts();
    c.set(facts);
    const CandidatePolicyRuleEvaluation evaluation = observed_candidate_policy_rules(facts);
    const PolicyRuleResult& rule = rule_of(evaluation, c.rule);
    EXPECT_EQ(rule.status, c.status) << c.what;
    EXPECT_EQ(rule.evidence_refs, c.refs) << c.what;
    EXPECT_EQ(rule.details, c.details) << c.what;
  }
}

// Calls the evaluator with hand-made observations instead of facts, to show how observations are
// matched to rules by id. None of the failures that the facts path always adds appear here.
TEST(Evaluation, RulesWithoutOrWithSeveralObservationsAreUnknown) {
  const std::vector<PolicyRuleDefinition> catalog = trading_policy_rule_catalog();
  // Rule index 4 gets one observation and index 5 gets two, index 6 is marked as not applicable,
  // and the last id isn't in the catalog. That last one must neither add a result nor count as a
  // failure.
  const std::vector<PolicyRuleObservation> observations = {
      observed_policy_rule(catalog[4].id, true, {"a"}, "x"),
      observed_policy_rule(catalog[5].id, true, {"b"}, "y"),
      observed_policy_rule(catalog[5].id, true, {"c"}, "z"),
      not_applicable_policy_rule(catalog[6].id, {"d"}, "na"),
      observed_policy_rule("no.such-rule", false, {}, "ignored"),
  };
  const CandidatePolicyRuleEvaluation evaluation =
      evaluate_candidate_policy_rules(candidate_policy_rule_input("sz000001", observations, {}));
  EXPECT_EQ(evaluation.rules[4].status, Status::Pass);
  EXPECT_EQ(evaluation.rules[4].evidence_refs, Texts{"a"});
  // Two observations for one rule cancel out even though both say pass. The result is unknown and
  // keeps neither observation's evidence, so the order in which they arrive can't decide.
  EXPECT_EQ(evaluation.rules[5].status, Status::Unknown);
  EXPECT_EQ(evaluation.rules[5].details, "duplicate observations supplied");
  EXPECT_TRUE(evaluation.rules[5].evidence_refs.empty());
  EXPECT_EQ(evaluation.rules[6].status, Status::NotApplicable);
  EXPECT_EQ(evaluation.rules[0].status, Status::Unknown);
  EXPECT_EQ(evaluation.rules[0].details, "no observation supplied");
  // One pass and one not applicable leave 33 - 2 = 31 unknown. The duplicated rule is among them,
  // and the failing observation with the unknown id left the fail count at zero.
  EXPECT_EQ(evaluation.summary, (PolicyRuleSummary{Status::Unknown, 33, 1, 0, 31, 1}));
  // A not-applicable observation stays so whatever its verdict says.
  PolicyRuleObservation odd = observed_policy_rule("x", false, {}, "");
  odd.applicable = false;
  EXPECT_EQ(observation_status(odd), Status::NotApplicable);
}

// One failure outweighs any number of unknowns, and one unknown outweighs any number of passes.
// Rules that don't apply are counted but have no say in the status.
TEST(Evaluation, SummaryPrecedenceFailThenUnknownThenPass) {
  auto summary_of = [](std::vector<Status> statuses) {
    std::vector<PolicyRuleResult> results;
    for (Status s : statuses) {
      PolicyRuleResult r;
      r.status = s;
      results.push_back(r);
    }
    return summarize_policy_rules(results);
  };
  // With nothing to fail and nothing unknown the status is pass, so an empty list passes. A caller
  // that must not accept an empty result has to check the total itself.
  EXPECT_EQ(summary_of({}), (PolicyRuleSummary{Status::Pass, 0, 0, 0, 0, 0}));
  EXPECT_EQ(summary_of({Status::Pass, Status::NotApplicable}), (PolicyRuleSummary{Status::Pass, 2, 1, 0, 0, 1}));
  EXPECT_EQ(summary_of({Status::NotApplicable}).status, Status::Pass);
  EXPECT_EQ(summary_of({Status::Pass, Status::Unknown, Status::NotApplicable}).status, Status::Unknown);
  EXPECT_EQ(summary_of({Status::Unknown, Status::Fail, Status::Pass}), (PolicyRuleSummary{Status::Fail, 3, 1, 1, 1, 0}));
}

// Alerts are carried next to the rule results and are not fed into them, so the summary with
// alerts must equal the summary without.
TEST(Evaluation, RiskTitlesBecomeAlertsThatChangeNoStatus) {
  CandidatePolicyFacts facts = plain_facts();
  // Five entries go in and two alerts come out. The entry without an announcement id, the one
  // whose id is a number and the one that isn't an object are skipped without an error, and the
  // order of the remaining two is kept.
  facts.recent_risk_alerts = parse(R"([
    {"kind": "suspension-title", "announcement_id": "A1", "publication_date": "2024-12-23"},
    {"kind": "risk-warning-title", "publication_date": "2024-12-23"},
    {"kind": "risk-warning-title", "announcement_id": 7, "publication_date": "2024-12-23"},
    "not an object",
    {"kind": "abnormal-volatility-title", "announcement_id": "A2", "publication_date": "2024-12-20"}
  ])").as_array();
  const CandidatePolicyRuleEvaluation evaluation = observed_candidate_policy_rules(facts);
  ASSERT_EQ(evaluation.alerts.size(), 2u);
  EXPECT_EQ(evaluation.alerts[0],
            policy_alert("suspension-title", {"sina-announcement:A1"},
                         "secondary announcement-title alert dated 2024-12-23; policy conclusion is not established"));
  EXPECT_EQ(evaluation.alerts[1].evidence_refs, Texts{"sina-announcement:A2"});
  EXPECT_EQ(evaluation.summary, observed_candidate_policy_rules(plain_facts()).summary);
  EXPECT_EQ(json::write_compact(json::to_json(evaluation.alerts[0])),
            R"({"kind":"suspension-title","evidence_refs":["sina-announcement:A1"],"details":"secondary )"
            R"(announcement-title alert dated 2024-12-23; policy conclusion is not established","policy_failure":false})");
}

// The key order is part of the output format, so keys are compared as a list and whole objects as
// compact text. Adding or moving a field needs a change here.
TEST(Evaluation, JsonFormCarriesThePolicyBindingAndKeyOrder) {
  const json::Value value = json::to_json(observed_candidate_policy_rules(plain_facts()));
  std::vector<std::string> keys;
  for (const json::Member& m : value.as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (Texts{"contract", "symbol", "policy_binding", "rules", "alerts", "summary"}));
  EXPECT_EQ(value.find("contract")->as_string(), "kestrane.tri-state-policy-rule-catalog.v1");
  const json::Value& binding = *value.find("policy_binding");
  EXPECT_EQ(json::write_compact(binding),
            R"({"id":"kestrane-a-share-trading-policy","version":"2.0.0",)"
            R"("contract_path":"tolvane/policies/trading-policy-v2.json","contract_sha256":")" +
                std::string(policy_sha256) +
                R"(","narrative_path":"tolvane/policies/trading-policy-v2.md","narrative_sha256":")" +
                std::string(policy_narrative_sha256) + R"("})");
  // Index 29 is the rule on trapped positions, which is reported as not applicable. Its empty
  // evidence list is written as an empty array and not left out.
  EXPECT_EQ(json::write_compact(value.find("rules")->as_array()[29]),
            R"({"id":"recovery.trapped-position-controls","group":"recovery","requirement":"Any trapped-position )"
            R"(recovery obeys basing, stabilization, fundamentals, staged-lot, stop, resistance, and full-exit )"
            R"(controls.","status":"not_applicable","policy_refs":["trading-policy-v2.json#/price_volume_rules/)"
            R"(recovery_base_minimum_days","trading-policy-v2.md#trapped-position-handling"],"evidence_refs":[],)"
            R"("details":"no existing trapped position is part of this research run"})");
  EXPECT_EQ(json::write_compact(*value.find("summary")),
            R"({"status":"fail","total_count":33,"pass_count":0,"fail_count":2,"unknown_count":30,)"
            R"("not_applicable_count":1})");
  // The digests are checked for form, 64 lower-case hexadecimal digits. Their values are not
  // compared with the policy files here.
  for (std::string_view digest : {policy_sha256, policy_narrative_sha256}) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_TRUE(std::all_of(digest.begin(), digest.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
}

// ---- Announcement titles -------------------------------------------------------------

// GBK bytes of the keywords and of a few plain characters.
const std::string kSevere = "\xd1\xcf\xd6\xd8\xd2\xec\xb3\xa3\xb2\xa8\xb6\xaf";  // 严重异常波动
// These bytes are also the last eight of the longer keyword above, so a title with the severe form
// contains both. The severe keyword must come first in the table, or such a title would get the
// milder kind.
const std::string kAbnormal = "\xd2\xec\xb3\xa3\xb2\xa8\xb6\xaf";                // 异常波动
const std::string kRiskWarning = "\xb7\xe7\xcf\xd5\xcc\xe1\xca\xbe";             // 风险提示
const std::string kSuspension = "\xcd\xa3\xc5\xc6";                              // 停牌
const std::string kWinningBid = "\xd6\xd0\xb1\xea";                              // 中标
const std::string kForecast = "\xd2\xb5\xbc\xa8\xd4\xa4\xb8\xe6";                // 业绩预告
const std::string kPledge = "\xd6\xca\xd1\xba";                                  // 质押
const std::string kAudit = "\xc9\xf3\xbc\xc6\xb1\xa8\xb8\xe6";                   // 审计报告
const std::string kCompany = "\xb9\xab\xcb\xbe";                                 // 公司

// Each table is searched in its own order, and the position inside the title doesn't matter. In
// the third case the suspension keyword stands first in the title, yet the risk warning wins
// because it comes earlier in the table. The catalyst and policy document cases are built the same
// way.
TEST(Titles, FirstKeywordOfEachTableWins) {
  EXPECT_EQ(risk_title_kind(kCompany + kSevere), "severe-abnormal-volatility-title");
  EXPECT_EQ(risk_title_kind(kCompany + kAbnormal), "abnormal-volatility-title");
  EXPECT_EQ(risk_title_kind(kSuspension + kRiskWarning), "risk-warning-title");
  EXPECT_EQ(risk_title_kind(kCompany + kWinningBid), std::nullopt);
  EXPECT_EQ(catalyst_title_kind(kForecast + kWinningBid), "winning-bid-title");
  // The tables are independent: a risk keyword is nothing to the catalyst table, so one title can
  // yield an entry from several tables.
  EXPECT_EQ(catalyst_title_kind(kRiskWarning), std::nullopt);
  EXPECT_EQ(policy_document_title_kind(kAudit + kPledge), "pledge-document-title");
  EXPECT_EQ(policy_document_title_kind(kCompany + kAudit), "audit-report-title");
  EXPECT_EQ(policy_document_title_kind(""), std::nullopt);
}

TEST(Titles, BytesMatchWithoutDecodingEvenAcrossCharacters) {
  // "停牌" is cd a3 c5 c6. The bytes "xx cd" + "a3 c5" + "c6 yy" hold it
  // straddling three two-byte characters that are not 停 or 牌.
  const std::string straddling = "\xb0\xcd\xa3\xc5\xc6\xb0";
  EXPECT_EQ(risk_title_kind(straddling), "suspension-title");
  EXPECT_TRUE(bytes_contain("abc", "c"));
  // An empty needle matches nothing, unlike std::string::find, which reports a match at position
  // 0.
  EXPECT_FALSE(bytes_contain("abc", ""));
  EXPECT_FALSE(bytes_contain("", ""));
  EXPECT_FALSE(bytes_contain("ab", "abc"));
  // The lengths are given explicitly because a string built from a plain literal would stop at the
  // zero byte. The search has to go by length and treat zero as an ordinary byte.
  EXPECT_TRUE(bytes_contain(std::string("a\0b", 3), std::string("\0b", 2)));
}

// Builds one announcement record as JSON text. The title travels as base64 because GBK bytes are
// in general not valid UTF-8 and couldn't stand in a JSON string. The digest and URI contain the
// id, so the output shows which record they came from. Leaving out the URI makes a record the
// reader must skip.
std::string record_json(std::string_view id, std::string_view date, const std::string& title_bytes,
                        bool with_uri = true) {
  std::string out = R"({"announcement_id":")" + std::string(id) + R"(","publication_date":")" + std::string(date) +
                    R"(","raw_title_base64":")" + tessary::text::base64_encode(title_bytes) +
                    R"(","title_encoding":"gbk","raw_title_digest":"sha256:)" + std::string(id) + R"(")";
  if (with_uri) out += R"(,"detail_uri":"https://vip.stock.finance.sina.com.cn/)" + std::string(id) + R"(")";
  return out + "}";
}

TEST(Titles, RecentRiskAndCatalystTitlesAndPolicyDocumentsOfAnyDate) {
  // The bundle mixes good records with entries to skip: A5 lacks a URI, B1 has a title that isn't
  // base64, two records aren't objects, one page is a string and one has an object where the
  // record list belongs. None of these may stop the pages after them from being read.
  const json::Value bundle = parse(
      R"({"announcement_pages":[{"records":[)" + record_json("A1", "2024-12-23", kWinningBid + kRiskWarning) + "," +
      record_json("A2", "2024-12-22", kSuspension + kPledge) + "," +
      record_json("A3", "2024-12-24", kPledge + kForecast) + "," + record_json("A4", "2023-01-05", kAudit) + "," +
      record_json("A5", "2024-12-23", kSuspension, false) + R"(, 5, "x"]}, "not a page", {"records": {}},)" +
      R"({"records":[)" + record_json("A1", "2024-12-23", kWinningBid + kRiskWarning) +
      R"(,{"announcement_id":"B1","publication_date":"2024-12-23","raw_title_base64":"not base64!",)"
      R"("raw_title_digest":"sha256:B1","detail_uri":"u"}]}]})");
  // The session is used as the first day that counts as recent. There is no upper limit: A3, dated
  // a day later, still counts. The date applies to risk and catalyst titles, while pledge and
  // audit documents are taken from any date.
  const AnnouncementTitleAlerts alerts = announcement_alerts(bundle, kSession);
  auto ids = [](const json::Array& list) {
    Texts out;
    for (const json::Value& v : list)
      out.push_back(std::string(v.find("announcement_id")->as_string()) + "/" +
                    std::string(v.find("kind")->as_string()));
    return out;
  };
  // Nothing is deduplicated: A1 is on two pages and listed twice.
  EXPECT_EQ(ids(alerts.risk_alerts), (Texts{"A1/risk-warning-title", "A1/risk-warning-title"}));
  EXPECT_EQ(ids(alerts.catalyst_candidates),
            (Texts{"A1/winning-bid-title", "A3/earnings-forecast-title", "A1/winning-bid-title"}));
  // A2 is a day too old for the risk list, although its title also holds the suspension keyword,
  // but its pledge keyword still puts it here.
  EXPECT_EQ(ids(alerts.pledge_document_candidates),
            (Texts{"A2/pledge-document-title", "A3/pledge-document-title"}));
  EXPECT_EQ(ids(alerts.audit_report_candidates), Texts{"A4/audit-report-title"});
  // An entry carries the digest and the source of the title but not the title itself, and
  // policy_conclusion is false: a title is a lead to follow and settles no rule.
  EXPECT_EQ(json::write_compact(alerts.audit_report_candidates[0]),
            R"({"kind":"audit-report-title","announcement_id":"A4","publication_date":"2023-01-05",)"
            R"("detail_uri":"https://vip.stock.finance.sina.com.cn/A4","title_digest":"sha256:A4",)"
            R"("evidence_class":"secondary-announcement-index-title","policy_conclusion":false})");

  // An earlier start makes A2 recent as well; a later one leaves only A3.
  EXPECT_EQ(ids(announcement_alerts(bundle, "2024-12-22").risk_alerts).size(), 3u);
  EXPECT_EQ(ids(announcement_alerts(bundle, "2024-12-24").catalyst_candidates),
            Texts{"A3/earnings-forecast-title"});
}

TEST(Titles, UndecodableTitlesAndMalformedBundlesGiveNothing) {
  // Two records that fail for different reasons. The 12 title bytes of B1 encode to 16 base64
  // characters, and dropping the first leaves 15, which isn't a multiple of four. The date of B2
  // is a number instead of a string.
  const json::Value bad_title = parse(
      R"({"announcement_pages":[{"records":[{"announcement_id":"B1","publication_date":"2024-12-23",)"
      R"("raw_title_base64":")" +
      tessary::text::base64_encode(kAudit + kSuspension).substr(1) +
      R"(","raw_title_digest":"d","detail_uri":"u"},{"announcement_id":"B2","publication_date":20241223,)"
      R"("raw_title_base64":")" +
      tessary::text::base64_encode(kAudit) + R"(","raw_title_digest":"d","detail_uri":"u"}]}]})");
  // The other bundles have the wrong shape at the top: no page list, an object in its place, an
  // array and null. They have to give the same empty lists as a bundle with nothing to report.
  for (const json::Value& bundle :
       {bad_title, parse(R"({"pages":[]})"), parse(R"({"announcement_pages":{}})"), parse("[]"), parse("null")}) {
    const AnnouncementTitleAlerts alerts = announcement_alerts(bundle, kSession);
    EXPECT_TRUE(alerts.risk_alerts.empty() && alerts.catalyst_candidates.empty() &&
                alerts.pledge_document_candidates.empty() && alerts.audit_report_candidates.empty())
        << json::write_compact(bundle);
  }
  // The one field absent here is the title digest, and that is enough to refuse the entry, because
  // a candidate needs every field it reports.
  EXPECT_EQ(announcement_candidate(parse(R"({"announcement_id":"A","publication_date":"d","detail_uri":"u"})"), "k"),
            std::nullopt);
}

// ---- Gathering ----------------------------------------------------------------------------

std::string session_of(int day) {
  std::string text = "2024-12-00";
  text[8] = static_cast<char>('0' + day / 10);
  text[9] = static_cast<char>('0' + day % 10);
  return text;
}

// `count` bars ending on the day `last_day` of December 2024, with the given
// amounts (all available).
std::vector<DailyBarRecord> bars_with(const std::vector<double>& amounts, int last_day = 23) {
  std::vector<DailyBarRecord> bars;
  const int first = last_day - static_cast<int>(amounts.size()) + 1;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    DailyBarRecord bar;
    bar.session = session_of(first + static_cast<int>(i));
    bar.amount = amounts[i];
    bar.amount_available = true;
    bars.push_back(bar);
  }
  return bars;
}

TEST(Gathering, MedianOfExactlyTwentyAmountBearingBarsEndingAtTheSession) {
  // 1 to 20 out of order: the median averages the tenth and eleventh after sorting.
  const std::vector<double> one_to_twenty = {7, 20, 1, 14, 3, 18, 5, 12, 9, 16, 11, 2, 13, 4, 15, 6, 17, 8, 19, 10};
  // After sorting, the tenth and eleventh values are 10 and 11, so the median is 10.5. The bars
  // are handed over in date order with scrambled amounts, so a median taken without sorting would
  // give a different number.
  MedianAmount median = median_amount_20d(bars_with(one_to_twenty), kSession);
  EXPECT_EQ(median.median, 10.5);
  EXPECT_EQ(median.amount_bearing_count, 20);
  // Amounts whose sum overflows still give their finite mean.
  const double huge = std::numeric_limits<double>::max();
  // Both middle values are the largest double. Adding them before halving would give infinity, so
  // the result shows that the mean is formed in another way.
  EXPECT_EQ(median_amount_20d(bars_with(std::vector<double>(20, huge)), kSession).median, huge);

  // Nineteen bars, a newest bar after the session, a bar without amount, a
  // negative amount: no median, the amount-bearing bars still counted.
  EXPECT_EQ(median_amount_20d(bars_with(std::vector<double>(19, 2e8)), kSession).median, std::nullopt);
  EXPECT_EQ(median_amount_20d(bars_with(std::vector<double>(19, 2e8)), kSession).amount_bearing_count, 19);
  // Twenty good bars ending on the 24th: the newest one is a day after the session, so the window
  // doesn't end where it should.
  EXPECT_EQ(median_amount_20d(bars_with(std::vector<double>(20, 2e8), 24), kSession).median, std::nullopt);
  std::vector<DailyBarRecord> gap = bars_with(std::vector<double>(20, 2e8));
  // Twenty bars remain, but one has no amount. The gap isn't filled from elsewhere, so the count
  // falls to 19 and there is no median.
  gap[3].amount_available = false;
  EXPECT_EQ(median_amount_20d(gap, kSession).median, std::nullopt);
  EXPECT_EQ(median_amount_20d(gap, kSession).amount_bearing_count, 19);
  std::vector<double> negative(20, 2e8);
  negative[0] = -1;
  EXPECT_EQ(median_amount_20d(bars_with(negative), kSession).median, std::nullopt);
  // A negative amount rules out the median but still counts as an amount that was present, so the
  // count and the median can disagree.
  EXPECT_EQ(median_amount_20d(bars_with(negative), kSession).amount_bearing_count, 20);
  EXPECT_EQ(median_amount_20d({}, kSession).amount_bearing_count, 0);
}

TEST(Gathering, AccessibilityBatchReaders) {
  // The evidence for sh600000 is spread over three items with faults on the way: facts given as an
  // object, an amount given as a string, a fact that is a bare number, and 1e999, which is beyond
  // the range of a double. The readers must pass over each of them and go on searching.
  const json::Value batch = parse(R"({"evidence":[
      "junk",
      {"symbol":"sh600000","observed_facts":{}},
      {"symbol":"sh600000","observed_facts":[{"metric":"amount","value":"123"},{"metric":"price","value":1},7]},
      {"symbol":"sz000001","observed_facts":[{"metric":"amount","value":5},{"metric":"aggregate_quote_present"}]},
      {"symbol":"sh600000","observed_facts":[{"metric":"amount","value":1e999},{"metric":"amount","value":456.5},
                                             {"metric":"amount","value":789}]}],
    "acquisition_failures":[]})");
  // The first usable number wins across all items of the symbol, so 456.5 is returned and the
  // later 789 ignored.
  EXPECT_EQ(current_amount_observed(batch, "sh600000"), 456.5);
  EXPECT_EQ(current_amount_observed(batch, "sz000001"), 5.0);
  EXPECT_EQ(current_amount_observed(batch, "sh600519"), std::nullopt);
  EXPECT_FALSE(aggregate_quote_observed(batch, "sh600000"));
  // The metric counts by being present: this fact has no value at all and is still an observed
  // quote.
  EXPECT_TRUE(aggregate_quote_observed(batch, "sz000001"));
  EXPECT_TRUE(accessibility_complete(batch));
  // A batch is complete when it has a list of acquisition failures and that list is empty. A
  // missing list proves nothing about the run and counts as incomplete.
  EXPECT_FALSE(accessibility_complete(parse(R"({"acquisition_failures":["market-centre page 1: timed out"]})")));
  EXPECT_FALSE(accessibility_complete(parse(R"({"evidence":[]})")));
  EXPECT_FALSE(accessibility_complete(parse("[]")));
  EXPECT_EQ(current_amount_observed(parse("[]"), "sh600000"), std::nullopt);
}

// Wraps a gathered candidate so tests can compare its three text lists directly. The accessors
// return copies, which a test may filter without touching the candidate.
struct Gathered {
  GatheredCandidate candidate;
  Texts passes() const { return candidate.observed_passes; }
  Texts failures() const { return candidate.hard_failures; }
  // Every gathered candidate ends its list of unknowns with eleven fixed texts, and cutting them
  // off keeps the expected lists short. The list must hold at least eleven entries, so if the
  // number of fixed texts changes, this 11 and the ones in the first gathering test must change
  // too.
  Texts unknowns() const {
    // Without the eleven fixed texts that close every list.
    return Texts(candidate.blocking_unknowns.begin(), candidate.blocking_unknowns.end() - 11);
  }
};

// A candidate whose every step finds evidence that passes.
CandidateEvidence good_evidence() {
  CandidateEvidence e;
  e.identity = SecurityIdentity{"sina-finance-permissioned", "sh600000", "\xe6\xb5\xa6\xe5\x8f\x91\xe9\x93\xb6\xe8\xa1\x8c",
                                "main", "2024-01-02", "2024-12-23", "sha256:x"};
  SymbolHistoryCursor cursor;
  cursor.status = "complete";
  cursor.last_complete_session = std::string(kSession);
  // The history gate reads this stored count and not the bars themselves, so 120 here goes with
  // only twenty recent bars below.
  cursor.bars_stored = 120;
  e.history_cursor = cursor;
  e.recent_bars = bars_with(std::vector<double>(20, 1e8));
  e.fundamentals = parse(R"({"valuation":{"circulating_market_cap":5000000000,"quote_effective_session":"2024-12-23"}})");
  e.actions = parse(R"({"conflicts":[],"unavailable_categories":[]})");
  e.disclosures = parse(R"({"announcement_pages":[]})");
  return e;
}

// Both dates are the current session, so announcements dated on that day count as recent. The
// batch holds an amount and a quote for sh600000 only; other symbols find no evidence in it.
GatheringContext good_context() {
  return GatheringContext{std::string(kSession), std::string(kSession),
                          parse(R"({"evidence":[{"symbol":"sh600000","observed_facts":[)"
                                R"({"metric":"amount","value":2.5e8},{"metric":"aggregate_quote_present","value":true}]}],)"
                                R"("acquisition_failures":[]})")};
}

Gathered gather(const CandidateEvidence& evidence, const GatheringContext& context = good_context()) {
  return Gathered{gather_candidate("sh600000", context, evidence)};
}

// The texts come out in the order in which the steps run: identity, history, liquidity,
// fundamentals, corporate actions, accessibility. Some later tests rely on that order by looking
// at fixed positions.
TEST(Gathering, EveryStepPassingGivesThePassesInStepOrder) {
  const Gathered g = gather(good_evidence());
  EXPECT_EQ(g.passes(), (Texts{"sse-or-szse-main-board", "no-observed-ST-name-marker",
                               "completed-history-at-least-120-sessions", "current-session-amount-observed",
                               "median-20d-amount-at-least-rmb-100m", "float-market-cap-at-least-rmb-5bn",
                               "no-observed-corporate-action-conflict", "current-aggregate-quote-observed"}));
  EXPECT_TRUE(g.failures().empty());
  // Even with good evidence three unknowns remain, because the quality of the fundamentals, the
  // audit clearance and access in the next session can't be settled from this data.
  EXPECT_EQ(g.unknowns(), (Texts{"reported-fundamental-quality-not-policy-scored",
                                 "audit-enforcement-and-catalyst-clearance-not-established",
                                 "authoritative-next-session-accessibility-not-established"}));
  EXPECT_EQ(Texts(g.candidate.blocking_unknowns.end() - 11, g.candidate.blocking_unknowns.end()),
            (Texts{"strategy-mode-not-bound", "adjusted-price-series-not-selected",
                   "intraday-price-volume-evidence-unavailable", "price-volume-structure-not-qualified",
                   "fixed-100-point-policy-score-not-evaluated", "market-regime-and-industry-cap-not-qualified",
                   "quarterly-10x-feasibility-not-evaluated", "bull-base-bear-probabilities-not-evaluated",
                   "measurable-invalidation-not-recorded", "bull-bear-review-and-named-approval-missing",
                   "policy-owner-risk-parameters-missing"}));
  const CandidatePolicyFacts& f = g.candidate.facts;
  EXPECT_EQ(f.symbol, "sh600000");
  EXPECT_EQ(f.effective_session, kSession);
  EXPECT_FALSE(f.st_marker);
  EXPECT_TRUE(f.history_gate_passed && f.valuation_current && f.quote_observed && f.accessibility_complete);
  EXPECT_EQ(f.float_market_cap, 5e9);
  EXPECT_EQ(f.median_amount_20d, 1e8);
  // 0 means the actions were read and no conflict was found. The other states are 1 for a conflict
  // and -1 for no usable evidence.
  EXPECT_EQ(f.corporate_action_state, 0);
  EXPECT_EQ(g.candidate.current_session_amount, 2.5e8);
  EXPECT_EQ(g.candidate.amount_bearing_sessions, 20);
  EXPECT_EQ(g.candidate.name, "\xe6\xb5\xa6\xe5\x8f\x91\xe9\x93\xb6\xe8\xa1\x8c");
  // The same summary as in the evaluation test with hand-set facts, which shows that gathering and
  // evaluation fit together.
  EXPECT_EQ(observed_candidate_policy_rules(f).summary, (PolicyRuleSummary{Status::Fail, 33, 2, 2, 28, 1}));
}

// Missing evidence is sorted by weight: no identity and no history cursor are hard failures, while
// the other missing pieces only leave unknowns.
TEST(Gathering, NothingFoundGivesTheMissingTexts) {
  GatheringContext context = good_context();
  // No batch at all, which gives its own text. A batch that is present but unusable is reported
  // differently, as the disclosure test shows.
  context.accessibility_batch.reset();
  const Gathered g = gather(CandidateEvidence{}, context);
  EXPECT_TRUE(g.passes().empty());
  EXPECT_EQ(g.failures(), (Texts{"security-identity-missing", "history-cursor-missing"}));
  EXPECT_EQ(g.unknowns(), (Texts{"median-20d-amount-not-evaluated", "fundamentals-artifact-missing",
                                 "corporate-action-artifact-missing", "disclosure-artifact-missing",
                                 "accessibility-artifact-missing"}));
  EXPECT_EQ(g.candidate.name, "");
  EXPECT_EQ(g.candidate.amount_bearing_sessions, 0);
  EXPECT_EQ(g.candidate.facts.corporate_action_state, -1);
  EXPECT_EQ(g.candidate.current_session_amount, std::nullopt);
  EXPECT_EQ(g.candidate.facts.float_market_cap, std::nullopt);
  // Five texts for missing evidence plus the eleven fixed ones.
  EXPECT_EQ(g.candidate.blocking_unknowns.size(), 16u);
}

// The main board needs both a fitting symbol prefix and the exact board text "main": a bj symbol
// fails in spite of its board, and "Main" fails by its capital. The ST marker is sought at the
// start of the name in any letter case, after blanks and a star are skipped. It needs no word end,
// so "Stone Holdings" is marked, while "Big ST Co" and full-width letters are not.
TEST(Gathering, IdentityBoardAndStMarker) {
  struct Case {
    std::string symbol;
    std::string name;
    std::string board;
    Texts passes;
    Texts failures;
  };
  const std::vector<Case> cases = {
      {"bj830799", "Plain", "main", {"no-observed-ST-name-marker"}, {"not-sse-or-szse-main-board"}},
      {"sh688981", "Plain", "star", {"no-observed-ST-name-marker"}, {"not-sse-or-szse-main-board"}},
      {"sz000001", " \t*st Name", "main", {"sse-or-szse-main-board"}, {"observed-ST-name-marker"}},
      {"sz000001", "ST\xe5\xba\xb7\xe7\xbe\x8e", "main", {"sse-or-szse-main-board"}, {"observed-ST-name-marker"}},
      {"sz000001", "Stone Holdings", "main", {"sse-or-szse-main-board"}, {"observed-ST-name-marker"}},
      {"sz000001", "Big ST Co", "main", {"sse-or-szse-main-board", "no-observed-ST-name-marker"}, {}},
      {"sz000001", "\xef\xbc\xb3\xef\xbc\xb4 wide", "main", {"sse-or-szse-main-board", "no-observed-ST-name-marker"}, {}},
      {"sh600000", "x", "Main", {"no-observed-ST-name-marker"}, {"not-sse-or-szse-main-board"}},
  };
  for (const Case& c : cases) {
    CandidateEvidence e;
    e.identity = SecurityIdentity{"p", c.symbol, c.name, c.board, "", "", ""};
    const GatheredCandidate g = gather_candidate(c.symbol, good_context(), e);
    // Takes the first c.passes.size() entries, since the identity texts come first. For sh600000
    // the context also supplies an amount and a quote, which add later passes that this test
    // leaves out.
    EXPECT_EQ(Texts(g.observed_passes.begin(), g.observed_passes.end() - (g.observed_passes.size() - c.passes.size())),
              c.passes)
        << c.name;
    // No history cursor is set, so that failure closes every list here and is cut off before
    // comparing.
    Texts failures(g.hard_failures.begin(), g.hard_failures.end() - 1);  // without history-cursor-missing
    EXPECT_EQ(failures, c.failures) << c.name;
    EXPECT_EQ(g.facts.st_marker, !c.failures.empty() && c.failures.back() == "observed-ST-name-marker") << c.name;
    EXPECT_EQ(g.name, c.name);
  }
}

// The gate needs three things at once: the exact status "complete", a last session not before the
// current one, and at least 120 bars. A later last session passes. Failing any of them gives one
// and the same failure text, and the steps after it still run.
TEST(Gathering, HistoryGateNeedsACompleteCursorThroughTheSessionWith120Bars) {
  struct Case {
    std::string status;
    std::string last;
    std::int32_t bars;
    bool passes;
  };
  // Sessions are compared as text, so a text that is a prefix of another sorts before it. The last
  // two cases pin this down with a date one character short and one a character long.
  const std::vector<Case> cases = {
      {"complete", "2024-12-23", 120, true},  {"complete", "2024-12-23", 119, false},
      {"complete", "2024-12-24", 500, true},  {"complete", "2024-12-20", 500, false},
      {"partial", "2024-12-23", 500, false},  {"Complete", "2024-12-23", 500, false},
      {"complete", "2024-12-2", 500, false},  // shorter text: earlier in session order
      {"complete", "2024-12-230", 500, true},  // longer text: later
  };
  for (const Case& c : cases) {
    CandidateEvidence e = good_evidence();
    e.history_cursor->status = c.status;
    e.history_cursor->last_complete_session = c.last;
    e.history_cursor->bars_stored = c.bars;
    const Gathered g = gather(e);
    EXPECT_EQ(g.candidate.facts.history_gate_passed, c.passes) << c.last << " " << c.bars;
    EXPECT_EQ(g.failures(), c.passes ? Texts{} : Texts{"completed-history-gate-failed"}) << c.last << " " << c.bars;
  }
}

// A low median is a hard failure, while a missing median is only an unknown.
TEST(Gathering, LiquidityThresholdAndAmountBearingSessions) {
  CandidateEvidence e = good_evidence();
  e.recent_bars = bars_with(std::vector<double>(20, 99999999.5));
  EXPECT_EQ(gather(e).failures(), Texts{"median-20d-amount-below-rmb-100m"});

  // No bars but a current amount: one amount-bearing session, no median.
  e.recent_bars.clear();
  Gathered g = gather(e);
  // The current amount counts as one session when there are no bars. It isn't added on top of the
  // bars: with twenty bars and the same current amount the first gathering test expects 20, not
  // 21.
  EXPECT_EQ(g.candidate.amount_bearing_sessions, 1);
  EXPECT_EQ(g.unknowns().front(), "median-20d-amount-not-evaluated");
  EXPECT_EQ(g.passes()[3], "current-session-amount-observed");

  // A string amount is no current amount.
  GatheringContext context = good_context();
  // This batch also lacks a quote and the list of acquisition failures, so the expected unknowns
  // below include a text for each of those as well.
  context.accessibility_batch = parse(R"({"evidence":[{"symbol":"sh600000","observed_facts":[)"
                                      R"({"metric":"amount","value":"250000000"}]}]})");
  g = gather(e, context);
  EXPECT_EQ(g.candidate.current_session_amount, std::nullopt);
  EXPECT_EQ(g.candidate.amount_bearing_sessions, 0);
  EXPECT_EQ(g.unknowns(),
            (Texts{"median-20d-amount-not-evaluated", "reported-fundamental-quality-not-policy-scored",
                   "audit-enforcement-and-catalyst-clearance-not-established", "current-aggregate-quote-not-observed",
                   "accessibility-acquisition-incomplete", "authoritative-next-session-accessibility-not-established"}));
}

// Only a market cap for the current session is compared with the minimum. A figure from an older
// session is kept in the facts but gives neither a pass nor a failure, just an unknown. A string,
// a number out of range or a document of the wrong shape counts as no figure at all.
TEST(Gathering, FundamentalsValuation) {
  struct Case {
    std::string document;
    std::optional<double> cap;
    bool current;
    Texts passes_failures_unknowns;  // the fundamentals step's own texts
  };
  const std::vector<Case> cases = {
      {R"({"valuation":{"circulating_market_cap":4999999999,"quote_effective_session":"2024-12-23"}})", 4999999999,
       true, {"float-market-cap-below-rmb-5bn", "reported-fundamental-quality-not-policy-scored"}},
      {R"({"valuation":{"circulating_market_cap":8e10,"quote_effective_session":"2024-12-20"}})", 8e10, false,
       {"valuation-session-not-current", "reported-fundamental-quality-not-policy-scored"}},
      {R"({"valuation":{"circulating_market_cap":"8e10","quote_effective_session":"2024-12-23"}})", std::nullopt,
       false, {"valuation-and-float-market-cap-unavailable"}},
      {R"({"valuation":{"circulating_market_cap":1e999,"quote_effective_session":"2024-12-23"}})", std::nullopt,
       false, {"valuation-and-float-market-cap-unavailable"}},
      {R"({"valuation":null})", std::nullopt, false, {"valuation-and-float-market-cap-unavailable"}},
      {R"([1,2])", std::nullopt, false, {"valuation-and-float-market-cap-unavailable"}},
  };
  for (const Case& c : cases) {
    CandidateEvidence e = good_evidence();
    e.fundamentals = parse(c.document);
    const Gathered g = gather(e);
    EXPECT_EQ(g.candidate.facts.float_market_cap, c.cap) << c.document;
    EXPECT_EQ(g.candidate.facts.valuation_current, c.current) << c.document;
    Texts step;
    // The step's texts may land in any of the three lists, so they are picked out by key words
    // from all of them. Merging loses their order, hence the sorting of both sides before
    // comparing.
    for (const Texts& list : {g.passes(), g.failures(), g.unknowns()})
      for (const std::string& t : list)
        if (t.find("valuation") != std::string::npos || t.find("float-market-cap") != std::string::npos ||
            t.find("fundamental") != std::string::npos)
          step.push_back(t);
    std::sort(step.begin(), step.end());
    Texts expected = c.passes_failures_unknowns;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(step, expected) << c.document;
  }
  // The unknowns keep their order: the session text before the quality text.
  CandidateEvidence e = good_evidence();
  e.fundamentals = parse(cases[1].document);
  EXPECT_EQ(gather(e).unknowns()[0], "valuation-session-not-current");
  EXPECT_EQ(gather(e).unknowns()[1], "reported-fundamental-quality-not-policy-scored");
}

// Both lists, conflicts and unavailable categories, have to be present as arrays, otherwise the
// evidence is invalid and the state stays -1. Two conflicts give one failure text, not two.
// Missing pledging data is noted beside either state, so a conflict doesn't hide it.
TEST(Gathering, CorporateActions) {
  struct Case {
    std::string document;
    std::int32_t state;
    bool pledging;
    Texts passes;
    Texts failures;
    Texts unknowns;
  };
  const std::vector<Case> cases = {
      {R"({"conflicts":[],"unavailable_categories":["structured-equity-pledging"]})", 0, true,
       {"no-observed-corporate-action-conflict"}, {}, {"structured-equity-pledging-unavailable"}},
      {R"({"conflicts":[{"category":"x"},{"category":"y"}],"unavailable_categories":[]})", 1, false, {},
       {"corporate-action-conflict"}, {}},
      {R"({"conflicts":[1],"unavailable_categories":["structured-equity-pledging"]})", 1, true, {},
       {"corporate-action-conflict"}, {"structured-equity-pledging-unavailable"}},
      {R"({"conflicts":[]})", -1, false, {}, {}, {"corporate-action-evidence-invalid"}},
      {R"({"conflicts":{},"unavailable_categories":[]})", -1, false, {}, {}, {"corporate-action-evidence-invalid"}},
      {R"("text")", -1, false, {}, {}, {"corporate-action-evidence-invalid"}},
  };
  for (const Case& c : cases) {
    CandidateEvidence e = good_evidence();
    e.actions = parse(c.document);
    const Gathered g = gather(e);
    EXPECT_EQ(g.candidate.facts.corporate_action_state, c.state) << c.document;
    EXPECT_EQ(g.candidate.facts.pledging_unavailable, c.pledging) << c.document;
    Texts passes = g.passes();
    // Keeps only the texts of this step, so the expected lists needn't repeat the passes of the
    // others. The unknowns are filtered in the same way, with the pledging text let through as
    // well.
    passes.erase(std::remove_if(passes.begin(), passes.end(),
                                [](const std::string& t) { return t.find("corporate-action") == std::string::npos; }),
                 passes.end());
    EXPECT_EQ(passes, c.passes) << c.document;
    EXPECT_EQ(g.failures(), c.failures) << c.document;
    Texts unknowns = g.unknowns();
    unknowns.erase(std::remove_if(unknowns.begin(), unknowns.end(),
                                  [](const std::string& t) {
                                    return t.find("corporate-action") == std::string::npos &&
                                           t.find("pledging") == std::string::npos;
                                  }),
                   unknowns.end());
    EXPECT_EQ(unknowns, c.unknowns) << c.document;
  }
}

TEST(Gathering, DisclosuresAndAccessibility) {
  CandidateEvidence e = good_evidence();
  // One recent risk title and one recent catalyst title. Each adds an unknown, not a failure,
  // because a title alone proves nothing about the document.
  e.disclosures = parse(R"({"announcement_pages":[{"records":[)" + record_json("A1", "2024-12-23", kSuspension) +
                        "," + record_json("A2", "2024-12-23", kWinningBid) + "]}]}");
  GatheringContext context = good_context();
  context.accessibility_batch = parse(R"({"evidence":[{"symbol":"sh600000","observed_facts":[]}]})");
  const Gathered g = gather(e, context);
  EXPECT_EQ(g.unknowns(),
            (Texts{"reported-fundamental-quality-not-policy-scored",
                   "audit-enforcement-and-catalyst-clearance-not-established", "recent-secondary-announcement-risk-alert",
                   "catalyst-title-requires-document-verification", "current-aggregate-quote-not-observed",
                   "accessibility-acquisition-incomplete", "authoritative-next-session-accessibility-not-established"}));
  ASSERT_EQ(g.candidate.facts.recent_risk_alerts.size(), 1u);
  // The risk alerts are held in two places: with the titles for the report and in the facts for
  // the evaluation. Both must stay equal.
  EXPECT_EQ(g.candidate.facts.recent_risk_alerts, g.candidate.titles.risk_alerts);
  EXPECT_EQ(g.candidate.titles.catalyst_candidates.size(), 1u);
  EXPECT_FALSE(g.candidate.facts.quote_observed);
  EXPECT_FALSE(g.candidate.facts.accessibility_complete);

  // A batch that is JSON of another kind is still a batch.
  context.accessibility_batch = parse("[]");
  EXPECT_EQ(gather(good_evidence(), context).unknowns(),
            (Texts{"reported-fundamental-quality-not-policy-scored",
                   "audit-enforcement-and-catalyst-clearance-not-established", "current-aggregate-quote-not-observed",
                   "accessibility-acquisition-incomplete", "authoritative-next-session-accessibility-not-established"}));
}

// ---- Regime observation ---------------------------------------------------------------------

struct RegimeDocs {
  // The three inputs of the regime observation. An empty optional means that the document wasn't
  // available, and tests reset one to take it away.
  std::optional<json::Value> breadth;
  std::optional<json::Value> broad;
  std::optional<json::Value> benchmark;
};

json::Value observe(const RegimeDocs& docs) { return regime_observation(docs.breadth, docs.broad, docs.benchmark); }

// A set of documents that just raises the alert. Of the five proxies two count, at 10 against 11
// and 9 against 12. The third isn't complete, the fourth has no average and the fifth isn't an
// object. The third stands above its average, so counting it by mistake would cancel the alert.
RegimeDocs risk_off_docs() {
  return RegimeDocs{parse(R"({"advancing_share_of_directional":0.4999,"component_complete":true})"),
                    parse(R"({"proxies":[{"current_close":10,"average_60d":11,"component_complete":true},)"
                          R"({"current_close":9,"average_60d":12,"component_complete":true},)"
                          R"({"current_close":20,"average_60d":12,"component_complete":false},)"
                          R"({"current_close":20,"component_complete":true}, 3]})"),
                    parse(R"({"component_complete":true,"provenance":{"source_effective_session":"2024-12-20"}})")};
}

// Having no regime directory and having one without usable files are different results: the first
// gives a short object with its own alert class, the second the full set of keys with nothing
// complete.
TEST(Regime, NoRootAndEmptyRoot) {
  EXPECT_EQ(json::write_compact(unbound_regime_observation()),
            R"({"policy_regime_complete":false,"alert_class":"regime-artifacts-not-bound"})");
  EXPECT_EQ(json::write_compact(observe({})),
            R"({"policy_regime_complete":false,"csi_all_share_complete":false,"csi_all_share_source_session":"",)"
            R"("breadth_complete":false,"breadth_ratio":null,"breadth_policy_threshold":0.5,"broad_proxy_count":0,)"
            R"("broad_proxies_below_60d":0,"proxy_risk_off_alert":false,)"
            R"("alert_class":"incomplete-or-non-risk-off-proxy-observation",)"
            R"("policy_effect":"blocks-policy-qualification-and-does-not-authorize-capacity"})");
}

// The alert needs a complete breadth ratio strictly below 0.5, at least one counted proxy, and
// every counted proxy strictly below its 60-day average.
TEST(Regime, RiskOffAlertNeedsCompleteBreadthBelowHalfAndEveryCountedProxyBelow) {
  const json::Value alert = observe(risk_off_docs());
  EXPECT_EQ(json::write_compact(alert),
            R"({"policy_regime_complete":true,"csi_all_share_complete":true,)"
            R"("csi_all_share_source_session":"2024-12-20","breadth_complete":true,"breadth_ratio":0.4999,)"
            R"("breadth_policy_threshold":0.5,"broad_proxy_count":2,"broad_proxies_below_60d":2,)"
            R"("proxy_risk_off_alert":true,"alert_class":"risk-off-proxy-alert",)"
            R"("policy_effect":"eligible-for-deterministic-regime-evaluation"})");

  struct Case {
    const char* what;
    void (*change)(RegimeDocs&);
  };
  // Each change breaks one condition of the alert. The case without a counted proxy matters
  // because "every proxy is below" holds trivially for none, so the count has to be checked as
  // well.
  const std::vector<Case> no_alert = {
      {"ratio exactly 0.5",
       [](RegimeDocs& d) { d.breadth = parse(R"({"advancing_share_of_directional":0.5,"component_complete":true})"); }},
      {"breadth not complete",
       [](RegimeDocs& d) { d.breadth = parse(R"({"advancing_share_of_directional":0.2,"component_complete":false})"); }},
      {"a proxy at its average",
       [](RegimeDocs& d) {
         d.broad = parse(R"({"proxies":[{"current_close":10,"average_60d":11,"component_complete":true},)"
                         R"({"current_close":12,"average_60d":12,"component_complete":true}]})");
       }},
      {"no counted proxy",
       [](RegimeDocs& d) { d.broad = parse(R"({"proxies":[{"current_close":1,"average_60d":2}]})"); }},
      {"no broad-market document", [](RegimeDocs& d) { d.broad.reset(); }},
  };
  for (const Case& c : no_alert) {
    // Built again for every case, so one change can't hide the next.
    RegimeDocs docs = risk_off_docs();
    c.change(docs);
    const json::Value v = observe(docs);
    EXPECT_FALSE(v.find("proxy_risk_off_alert")->as_bool()) << c.what;
    EXPECT_EQ(v.find("alert_class")->as_string(), "incomplete-or-non-risk-off-proxy-observation") << c.what;
  }
  // The benchmark does not enter the alert.
  RegimeDocs docs = risk_off_docs();
  docs.benchmark.reset();
  EXPECT_TRUE(observe(docs).find("proxy_risk_off_alert")->as_bool());
}

TEST(Regime, CompletenessAndWhatIsReported) {
  RegimeDocs docs = risk_off_docs();
  docs.breadth = parse(R"({"advancing_share_of_directional":0.7,"component_complete":false})");
  docs.benchmark = parse(R"({"component_complete":false,"provenance":{"source_effective_session":"2024-12-19"}})");
  // Values from an incomplete document are still reported, with the flag next to them set to
  // false. Readers have to look at the flag before they use the ratio or the session.
  json::Value v = observe(docs);
  EXPECT_EQ(*v.find("breadth_ratio"), json::Value(0.7));
  EXPECT_FALSE(v.find("breadth_complete")->as_bool());
  EXPECT_EQ(v.find("csi_all_share_source_session")->as_string(), "2024-12-19");
  EXPECT_FALSE(v.find("csi_all_share_complete")->as_bool());

  // A share without "component_complete" is not reported; a benchmark without
  // one reports no session.
  docs.breadth = parse(R"({"advancing_share_of_directional":0.3})");
  docs.benchmark = parse(R"({"provenance":{"source_effective_session":"2024-12-19"}})");
  v = observe(docs);
  EXPECT_TRUE(v.find("breadth_ratio")->is_null());
  EXPECT_EQ(v.find("csi_all_share_source_session")->as_string(), "");

  // Complete breadth and benchmark make the regime complete whatever the proxies say.
  docs = risk_off_docs();
  docs.breadth = parse(R"({"advancing_share_of_directional":0.9,"component_complete":true})");
  docs.broad = parse("[]");
  v = observe(docs);
  EXPECT_TRUE(v.find("policy_regime_complete")->as_bool());
  EXPECT_EQ(v.find("policy_effect")->as_string(), "eligible-for-deterministic-regime-evaluation");
  EXPECT_EQ(*v.find("broad_proxy_count"), json::Value(0));
}

// ---- Report ------------------------------------------------------------------------------------

Texts keys_of(const json::Value& object) {
  Texts keys;
  for (const json::Member& m : object.as_object()) keys.emplace_back(m.name);
  return keys;
}

TEST(Report, CandidateRecordKeysNullsAndNumbers) {
  GatheringContext context = good_context();
  context.accessibility_batch.reset();
  GatheredCandidate nothing = gather_candidate("sz000001", context, CandidateEvidence{});
  const CandidatePolicyRuleEvaluation evaluation = observed_candidate_policy_rules(nothing.facts);
  const json::Value record = candidate_record(nothing, evaluation);
  EXPECT_EQ(keys_of(record),
            (Texts{"symbol", "name", "amount_bearing_sessions", "median_amount_20d_cny", "current_session_amount_cny",
                   "recent_announcement_risk_alerts", "recent_catalyst_title_candidates",
                   "pledge_document_title_candidates", "audit_report_title_candidates", "observed_passes",
                   "hard_failures", "blocking_unknowns", "float_market_cap_cny", "policy_rule_evaluation",
                   "policy_compliance_status", "decision_class", "follows_policy", "recommendation_eligible",
                   "investment_score", "investment_score_status"}));
  // A figure that wasn't observed is written as null, so a reader can't mistake it for a measured
  // zero. The session count next to it is a real zero.
  for (const char* key : {"median_amount_20d_cny", "current_session_amount_cny", "float_market_cap_cny"})
    EXPECT_TRUE(record.find(key)->is_null()) << key;
  EXPECT_EQ(*record.find("amount_bearing_sessions"), json::Value(0));
  EXPECT_EQ(record.find("name")->as_string(), "");
  EXPECT_EQ(record.find("policy_compliance_status")->as_string(), "fail");
  EXPECT_EQ(record.find("decision_class")->as_string(), "rejected-by-observed-policy-gate");
  EXPECT_FALSE(record.find("follows_policy")->as_bool());
  EXPECT_FALSE(record.find("recommendation_eligible")->as_bool());

  const GatheredCandidate good = gather_candidate("sh600000", good_context(), good_evidence());
  // Large amounts must be written as whole numbers, so 2.5e8 appears as 250000000. The comma in
  // each expected text marks the end of the number and would expose a trailing fraction.
  const std::string text = json::write_indented(candidate_record(good, observed_candidate_policy_rules(good.facts)));
  EXPECT_NE(text.find("\"median_amount_20d_cny\": 100000000,"), std::string::npos);
  EXPECT_NE(text.find("\"current_session_amount_cny\": 250000000,"), std::string::npos);
  EXPECT_NE(text.find("\"float_market_cap_cny\": 5000000000,"), std::string::npos);
  EXPECT_NE(text.find("\"recent_announcement_risk_alerts\": [],"), std::string::npos);
  EXPECT_NE(text.find("current observed circulating market cap CNY 5000000000\""), std::string::npos);
}

TEST(Report, DecisionClassesAndListsFollowTheSummaryFailuresAndRiskAlerts) {
  const json::Value risk = parse(R"({"kind":"suspension-title","announcement_id":"A","publication_date":"d"})");
  // A candidate reduced to what the decision class and the tally look at: the symbol, whether
  // there is a hard failure and whether there is a recent risk alert.
  auto candidate = [&](std::string symbol, bool failure, bool risk_alert) {
    GatheredCandidate c;
    c.facts.symbol = std::move(symbol);
    if (failure) c.hard_failures.push_back("history-cursor-missing");
    if (risk_alert) c.facts.recent_risk_alerts.push_back(risk);
    return c;
  };
  auto evaluation = [](Status status) {
    CandidatePolicyRuleEvaluation e;
    e.summary.status = status;
    e.summary.unknown_count = status == Status::Unknown ? 1 : 0;
    return e;
  };
  // A hard failure comes before a risk alert, and the alert only changes the class of candidates
  // without a failure.
  EXPECT_EQ(decision_class(candidate("a", true, true)), "rejected-by-observed-policy-gate");
  EXPECT_EQ(decision_class(candidate("a", false, true)), "awaiting-complete-policy-evidence-with-risk-alert");
  EXPECT_EQ(decision_class(candidate("a", false, false)), "awaiting-complete-policy-evidence");

  PolicyFilterTally tally;
  // The tally places a candidate by its rule status first and its hard failures second. Status
  // pass means qualified, even for s4 with its failure. Otherwise a hard failure means rejected,
  // and the rest are unresolved. s5 shows the difference: its rules fail, but without a hard
  // failure it stays unresolved.
  tally.add(candidate("s1", true, true), evaluation(Status::Fail));
  tally.add(candidate("s2", false, true), evaluation(Status::Unknown));
  tally.add(candidate("s3", false, false), evaluation(Status::NotApplicable));
  tally.add(candidate("s4", true, false), evaluation(Status::Pass));  // pass wins over failures
  tally.add(candidate("s5", false, false), evaluation(Status::Fail));
  auto symbols = [](const json::Array& list) {
    Texts out;
    for (const json::Value& v : list) out.emplace_back(v.find("symbol")->as_string());
    return out;
  };
  EXPECT_EQ(symbols(tally.deterministically_rejected), Texts{"s1"});
  // The unresolved list is split again by risk alert: s2 has one, s3 and s5 have none. The
  // rejected s1 has an alert too but doesn't appear among the alert candidates.
  EXPECT_EQ(symbols(tally.unresolved_candidates), (Texts{"s2", "s3", "s5"}));
  EXPECT_EQ(symbols(tally.risk_alert_candidates), Texts{"s2"});
  EXPECT_EQ(symbols(tally.unresolved_without_recent_alert), (Texts{"s3", "s5"}));
  EXPECT_EQ(symbols(tally.fully_policy_qualified), Texts{"s4"});
  EXPECT_EQ(tally.unresolved_candidates[0], tally.risk_alert_candidates[0]);
  EXPECT_TRUE(tally.fully_policy_qualified[0].find("follows_policy")->as_bool());
  EXPECT_TRUE(tally.fully_policy_qualified[0].find("recommendation_eligible")->as_bool());
  // The class is worked out from the hard failures alone, so a candidate in the qualified list can
  // still carry the rejected class. The two come from separate sources and shouldn't be derived
  // from each other.
  EXPECT_EQ(tally.fully_policy_qualified[0].find("decision_class")->as_string(), "rejected-by-observed-policy-gate");
  // Five candidates give statuses of 1 + 2 + 1 + 1 = 5. The last number counts candidates with at
  // least one unknown rule, which here is s2.
  EXPECT_EQ((std::vector<std::int32_t>{tally.statuses.pass, tally.statuses.fail, tally.statuses.unknown,
                                       tally.statuses.not_applicable, tally.with_unknown_rules}),
            (std::vector<std::int32_t>{1, 2, 1, 1, 1}));

  const json::Value report = filter_report(tally, ReportInputs{5, "2024-12-23", "2024-12-01", unbound_regime_observation()});
  EXPECT_EQ(keys_of(report),
            (Texts{"contract", "policy", "effective_session", "input_count", "deterministically_rejected_count",
                   "unresolved_count", "risk_alert_candidate_count", "unresolved_without_recent_alert_count",
                   "fully_policy_qualified_count", "policy_compliance_counts", "deterministically_rejected",
                   "unresolved_candidates", "risk_alert_candidates", "unresolved_without_recent_alert",
                   "fully_policy_qualified", "announcement_alert_start", "regime_observation",
                   "full_policy_rule_catalog_evaluated", "full_policy_rule_count", "full_policy_evaluation",
                   "follows_policy", "any_policy_qualified", "policy_evaluation", "recommendation_eligible",
                   "investment_score", "investment_score_status", "unknown_metric_handling"}));
  EXPECT_EQ(json::write_compact(*report.find("policy_compliance_counts")),
            R"({"pass":1,"fail":2,"unknown":1,"not_applicable":1})");
  EXPECT_EQ(*report.find("unresolved_count"), json::Value(3));
  EXPECT_EQ(*report.find("full_policy_rule_count"), json::Value(33));
  EXPECT_EQ(report.find("announcement_alert_start")->as_string(), "2024-12-01");
  EXPECT_EQ(report.find("full_policy_evaluation")->as_string(),
            "completed-tri-state-with-blocking-failures-and-unknowns");
  // One qualified candidate makes the run's any_policy_qualified and recommendation_eligible true,
  // but follows_policy stays false for the run as a whole.
  EXPECT_FALSE(report.find("follows_policy")->as_bool());
  EXPECT_TRUE(report.find("any_policy_qualified")->as_bool());
  EXPECT_TRUE(report.find("recommendation_eligible")->as_bool());
  EXPECT_EQ(json::write_compact(*report.find("policy")),
            R"({"id":"kestrane-a-share-trading-policy","version":"2.0.0","sha256":")" + std::string(policy_sha256) +
                R"(","contract_path":"tolvane/policies/trading-policy-v2.json","contract_sha256":")" +
                std::string(policy_sha256) + R"(","narrative_path":"tolvane/policies/trading-policy-v2.md",)"
                R"("narrative_sha256":")" + std::string(policy_narrative_sha256) + R"("})");
}

// The first argument above zero selects the failure texts, and the third then decides whether
// "and-unknowns" is added. The second matters only without failures, as 3, 5, 0 shows. The
// separate third count is needed because a failing candidate can have unknown rules that its own
// status doesn't show.
TEST(Report, FullPolicyEvaluationFromTheRunCounts) {
  EXPECT_EQ(full_policy_evaluation(0, 0, 0), "completed-tri-state-policy-pass");
  EXPECT_EQ(full_policy_evaluation(0, 0, 2), "completed-tri-state-with-blocking-unknowns");
  EXPECT_EQ(full_policy_evaluation(0, 1, 0), "completed-tri-state-with-blocking-unknowns");
  EXPECT_EQ(full_policy_evaluation(0, 1, 1), "completed-tri-state-with-blocking-unknowns");
  EXPECT_EQ(full_policy_evaluation(3, 0, 0), "completed-tri-state-with-blocking-failures");
  EXPECT_EQ(full_policy_evaluation(3, 5, 0), "completed-tri-state-with-blocking-failures");
  EXPECT_EQ(full_policy_evaluation(1, 0, 1), "completed-tri-state-with-blocking-failures-and-unknowns");
}

TEST(Report, WithTheCatalogNoCandidateQualifies) {
  PolicyFilterTally tally;
  const GatheredCandidate good = gather_candidate("sh600000", good_context(), good_evidence());
  // Two rules fail for every candidate, so even good evidence ends with status fail. There is no
  // hard failure, though, so the candidate is counted as unresolved and not as rejected.
  tally.add(good, observed_candidate_policy_rules(good.facts));
  const json::Value report = filter_report(tally, ReportInputs{1, "2024-12-23", "2024-12-23", observe({})});
  EXPECT_EQ(json::write_compact(*report.find("policy_compliance_counts")),
            R"({"pass":0,"fail":1,"unknown":0,"not_applicable":0})");
  EXPECT_EQ(*report.find("unresolved_count"), json::Value(1));
  EXPECT_EQ(*report.find("unresolved_without_recent_alert_count"), json::Value(1));
  for (const char* flag : {"follows_policy", "any_policy_qualified", "recommendation_eligible", "investment_score"})
    EXPECT_FALSE(report.find(flag)->as_bool()) << flag;
  EXPECT_EQ(report.find("full_policy_evaluation")->as_string(),
            "completed-tri-state-with-blocking-failures-and-unknowns");
  // An empty list must still be written, as a pair of brackets on the same line in the indented
  // form.
  EXPECT_NE(json::write_indented(report).find("\"deterministically_rejected\": [],"), std::string::npos);
}

// ---- Selection ------------------------------------------------------------------------------------

TEST(Selection, SymbolsInOrderAndTheFirstFaultyElementDecides) {
  // The contract text and extra fields such as the rank are ignored, and the order of the file is
  // kept. A bj symbol is accepted here although the identity step later rejects it: selection
  // checks the form of a symbol, not its board.
  EXPECT_EQ(selection_symbols(parse(R"({"contract":"any","candidates":[{"symbol":"sh600000","rank":1},)"
                                    R"({"symbol":"bj830799"},{"symbol":"sz300750"}]})")),
            (Texts{"sh600000", "bj830799", "sz300750"}));
  EXPECT_EQ(selection_symbols(parse(R"({"candidates":[{"symbol":"sh600000"}]})")), Texts{"sh600000"});
  struct Case {
    std::string document;
    std::string line;
  };
  const std::string missing = "Kestrane policy filter candidate is missing symbol";
  // Elements are checked one after another, and the first fault decides the message. With the same
  // kinds of fault in a different order, one case reports the missing symbol and the next the
  // duplicate. A symbol is sh, sz or bj in lower case followed by exactly six digits, and anything
  // else is reported as missing.
  const std::vector<Case> cases = {
      {R"([])", "Kestrane policy filter selection must contain candidates"},
      {R"({"candidates":{}})", "Kestrane policy filter selection must contain candidates"},
      {R"({"Candidates":[]})", "Kestrane policy filter selection must contain candidates"},
      {R"({"candidates":[]})", "Kestrane policy filter selection must not be empty"},
      {R"({"candidates":[{"name":"x"},{"symbol":"sh600000"},{"symbol":"sh600000"}]})", missing},
      {R"({"candidates":[{"symbol":"sh600000"},{"symbol":"sh600000"},{"name":"x"}]})",
       "Kestrane policy filter selection contains duplicate sh600000"},
      {R"({"candidates":["sh600000"]})", missing},
      {R"({"candidates":[{"symbol":600000}]})", missing},
      {R"({"candidates":[{"symbol":""}]})", missing},
      {R"({"candidates":[{"symbol":"../../etc"}]})", missing},
      {R"({"candidates":[{"symbol":"sh60000"}]})", missing},
      {R"({"candidates":[{"symbol":"SH600000"}]})", missing},
      {R"({"candidates":[{"symbol":" sh600000"}]})", missing},
      {R"({"candidates":[{"symbol":"hk600000"}]})", missing},
      {R"({"candidates":[{"symbol":"sh600000/"}]})", missing},
  };
  for (const Case& c : cases) {
    auto symbols = selection_symbols(parse(c.document));
    ASSERT_FALSE(symbols.has_value()) << c.document;
    // Kind and text are compared together, so the wording of the message is fixed as well.
    EXPECT_EQ(symbols.error(), (PolicyFilterError{PolicyFilterError::Kind::InvalidSelection, c.line})) << c.document;
  }
}

// ---- Reading files -----------------------------------------------------------------------------

class ScratchDir {
 public:
  // Makes a directory of its own for each object. The process id keeps test programs running at
  // the same time apart, and the counter separates objects within one process.
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("policy-filter-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code doesn't throw for a failed removal, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Writes the bytes unchanged and returns the full path. The stream is a temporary that is closed
  // at the end of its statement, so the file is complete before the path is handed out.
  std::string file(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path p = path_ / std::string(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Builds a path without creating anything, which gives tests the name of a file that doesn't
  // exist. An empty name gives the directory itself.
  std::string path(std::string_view name) const { return (path_ / std::string(name)).string(); }

 private:
  // Shared by all objects of the process, since a counter in each object would start at zero again
  // and repeat the directory name.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(ReadJson, AnythingButAReadableJsonFileIsNothingAndOnlyTheExistenceTestFails) {
  const ScratchDir dir;
  // The result has two layers: an error when the test for existence itself failed, and otherwise a
  // value that may be empty. This helper expects no error and turns an empty value into the word
  // "nothing".
  auto read_value = [](const std::string& path) {
    auto read = read_json(path);
    EXPECT_TRUE(read.has_value()) << path;
    return read && *read ? json::write_compact(**read) : std::string("nothing");
  };
  EXPECT_EQ(read_value(dir.file("ok.json", R"({"a":[1,2]})")), R"({"a":[1,2]})");
  EXPECT_EQ(read_value(dir.file("scalar.json", " 7 \n")), "7");
  // Nesting to a depth of 1024 is accepted and written back as 2048 brackets. One level more, in
  // the list below, reads as nothing.
  EXPECT_EQ(read_value(dir.file("deep-enough.json", std::string(1024, '[') + std::string(1024, ']'))).size(), 2048u);
  // Absent, empty, truncated, too deep and wrongly encoded files, and a path that is a directory,
  // all count as no document and not as an error. In the latin1 case the single byte 0xe9 isn't
  // valid UTF-8.
  for (const std::string& path :
       {dir.path("absent.json"), dir.path(""), dir.file("empty.json", ""), dir.file("text.json", "not json"),
        dir.file("latin1.json", "{\"a\":\"\xe9\"}"), dir.file("cut.json", "{\"a\":"),
        dir.file("deep.json", std::string(1025, '[') + std::string(1025, ']')), dir.path("absent-dir/x.json")}) {
    auto read = read_json(path);
    ASSERT_TRUE(read.has_value()) << path << ": " << read.error().message();
    EXPECT_EQ(*read, std::nullopt) << path;
  }

  // A name of 300 characters is longer than common file systems allow, so the system can't say
  // whether the file exists. That is reported as an error and not as an absent file.
  auto too_long = read_json(dir.path(std::string(300, 'n')));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, PolicyFilterError::Kind::ExistenceTestFailed);
  EXPECT_NE(too_long.error().message().find("File name too long"), std::string::npos) << too_long.error().message();
  // Here a plain file stands where a directory is needed, which is an error, whereas a directory
  // that doesn't exist counted as an absent file above.
  auto through_file = read_json(dir.file("plain-file", "x") + "/x.json");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind, PolicyFilterError::Kind::ExistenceTestFailed);
  EXPECT_NE(through_file.error().message().find("Not a directory"), std::string::npos)
      << through_file.error().message();

  // For the selection an absent file is an error, because the run has no candidates without it.
  // The optional evidence files may be missing.
  auto selection = read_selection(dir.path("absent.json"));
  ASSERT_FALSE(selection.has_value());
  EXPECT_EQ(selection.error(), (PolicyFilterError{PolicyFilterError::Kind::InvalidSelection,
                                                  "Kestrane policy filter could not read selection"}));
}

TEST(ReadJson, RegimeRootFilesAreReadByTheirNames) {
  const ScratchDir dir;
  // The three file names are fixed and looked up inside the given directory. The values raise the
  // alert: a complete ratio of 0.25 is below 0.5, and the one proxy stands at 1 against an average
  // of 2.
  dir.file("breadth.json", R"({"advancing_share_of_directional":0.25,"component_complete":true})");
  dir.file("broad-market.json", R"({"proxies":[{"current_close":1,"average_60d":2,"component_complete":true}]})");
  dir.file("benchmark.json", R"({"component_complete":true,"provenance":{"source_effective_session":"2024-12-20"}})");
  auto observation = regime_alert(dir.path(""));
  ASSERT_TRUE(observation.has_value());
  EXPECT_TRUE(observation->find("proxy_risk_off_alert")->as_bool());
  EXPECT_TRUE(observation->find("policy_regime_complete")->as_bool());
  // No directory at all is a valid setting and not an error. It gives the short unbound
  // observation.
  auto unbound = regime_alert(std::nullopt);
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(*unbound, unbound_regime_observation());
}

}  // namespace
}  // namespace ashare::policy_filter
