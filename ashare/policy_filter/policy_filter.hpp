// The tri-state policy filter: the 33-rule research trading-policy catalog, the
// facts a candidate's store rows and enrichment files establish, the verdict of
// every rule (pass, fail, unknown or not applicable), the announcement-title
// alerts, the regime observation and the filter report.
//
// Everything but the readers at the end is a pure function of its arguments.
// Nothing here marks a security as investable: two rules of the catalog fail
// for every candidate, so no candidate is ever fully policy qualified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "ashare/sina_capability/sina_capability.hpp"
#include "ashare/systematic_run/systematic_run.hpp"
#include "tessary/json/record.hpp"

namespace ashare::policy_filter {

// ---- Constants -----------------------------------------------------------------

// The provider whose stored identities, cursors and bars the filter reads.
inline constexpr std::string_view provider_id = sina_capability::provider_id;

inline constexpr std::string_view report_contract = "kestrane.tri-state-policy-filter.v2";
inline constexpr std::string_view rule_catalog_contract = "kestrane.tri-state-policy-rule-catalog.v1";

// The installed research trading policy every evaluation is bound to. The
// digests are the installed documents' own (kept in step by their test); no
// program reads the documents.
inline constexpr std::string_view policy_id = systematic_run::required_trading_policy_id;
inline constexpr std::string_view policy_version = systematic_run::required_trading_policy_version;
inline constexpr std::string_view policy_sha256 = systematic_run::installed_policy_sha256;
inline constexpr std::string_view policy_narrative_sha256 = systematic_run::installed_policy_narrative_sha256;
inline constexpr std::string_view policy_contract_path = "tolvane/policies/trading-policy-v2.json";
inline constexpr std::string_view policy_narrative_path = "tolvane/policies/trading-policy-v2.md";

inline constexpr double minimum_float_market_cap_cny = 5e9;
inline constexpr double minimum_median_amount_20d_cny = 1e8;
inline constexpr std::int32_t minimum_history_sessions = 120;
inline constexpr std::int32_t median_amount_sessions = 20;
inline constexpr double breadth_policy_threshold = 0.5;

// ---- Rule catalog ----------------------------------------------------------------

struct PolicyRuleDefinition {
  std::string id;           // group word, ".", kebab-case name; unique
  std::string group;        // the rule's group
  std::string requirement;  // one English sentence
  std::vector<std::string> policy_refs;  // "trading-policy-v2.json#/<pointer>" or "trading-policy-v2.md#<anchor>"
  friend bool operator==(const PolicyRuleDefinition&, const PolicyRuleDefinition&) = default;
};

PolicyRuleDefinition policy_rule_definition(std::string id, std::string group, std::string requirement,
                                            std::vector<std::string> policy_refs);

// The 33 rules in catalog order, a new array on every call. The order of the
// catalog is the order of every rule list the filter writes.
std::vector<PolicyRuleDefinition> trading_policy_rule_catalog();

// ---- Candidate facts -------------------------------------------------------------

// What the rule evaluation knows of one candidate.
struct CandidatePolicyFacts {
  std::string symbol;
  std::string effective_session;  // COMPLETED_THROUGH as given
  bool st_marker = false;
  bool history_gate_passed = false;
  std::optional<double> float_market_cap;  // CNY, whatever the valuation's session
  bool valuation_current = false;
  std::optional<double> median_amount_20d;  // CNY
  // 1: a corporate-action conflict is observed; 0: none is; -1: no usable
  // actions evidence.
  std::int32_t corporate_action_state = -1;
  bool pledging_unavailable = false;
  bool quote_observed = false;
  bool accessibility_complete = false;
  tessary::json::Array recent_risk_alerts;  // the risk title candidates
};

// ---- Rule evaluation -------------------------------------------------------------

enum class TriStatePolicyStatus { Pass, Fail, Unknown, NotApplicable };

// "pass", "fail", "unknown", "not_applicable".
std::string_view as_string(TriStatePolicyStatus status) noexcept;

// A status as its text.
struct StatusText {
  using type = TriStatePolicyStatus;
  tessary::json::Value write(TriStatePolicyStatus status) const { return tessary::json::Value(as_string(status)); }
  tessary::json::Decoded<TriStatePolicyStatus> read(const tessary::json::Value& value, std::string_view path) const;
};
inline constexpr StatusText status_text{};

// Counts by status, as a rule summary and the report keep them.
struct StatusCounts {
  std::int32_t pass = 0;
  std::int32_t fail = 0;
  std::int32_t unknown = 0;
  std::int32_t not_applicable = 0;

  void add(TriStatePolicyStatus status) noexcept;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = StatusCounts;
    return json::describe("StatusCounts", json::field("pass", &R::pass), json::field("fail", &R::fail),
                          json::field("unknown", &R::unknown), json::field("not_applicable", &R::not_applicable));
  }
};

struct PolicyRuleObservation {
  std::string rule_id;
  bool applicable = true;
  std::optional<bool> observed;  // the verdict when the evidence decides the rule
  std::vector<std::string> evidence_refs;
  std::string details;
  friend bool operator==(const PolicyRuleObservation&, const PolicyRuleObservation&) = default;
};

PolicyRuleObservation observed_policy_rule(std::string rule_id, bool verdict, std::vector<std::string> evidence_refs,
                                           std::string details);
PolicyRuleObservation unknown_policy_rule(std::string rule_id, std::vector<std::string> evidence_refs,
                                          std::string details);
PolicyRuleObservation not_applicable_policy_rule(std::string rule_id, std::vector<std::string> evidence_refs,
                                                 std::string details);

struct PolicyRuleResult {
  std::string id;
  std::string group;
  std::string requirement;
  std::vector<std::string> policy_refs;
  TriStatePolicyStatus status = TriStatePolicyStatus::Unknown;
  std::vector<std::string> evidence_refs;
  std::string details;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyRuleResult;
    return json::describe("PolicyRuleResult", json::field("id", &R::id), json::field("group", &R::group),
                          json::field("requirement", &R::requirement), json::field("status", &R::status, status_text),
                          json::field("policy_refs", &R::policy_refs), json::field("evidence_refs", &R::evidence_refs),
                          json::field("details", &R::details));
  }
  friend bool operator==(const PolicyRuleResult&, const PolicyRuleResult&) = default;
};

struct PolicyAlert {
  std::string kind;  // a title kind
  std::vector<std::string> evidence_refs;
  std::string details;
  bool policy_failure = false;  // an alert never fails the policy by itself

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyAlert;
    return json::describe("PolicyAlert", json::field("kind", &R::kind), json::field("evidence_refs", &R::evidence_refs),
                          json::field("details", &R::details), json::field("policy_failure", &R::policy_failure));
  }
  friend bool operator==(const PolicyAlert&, const PolicyAlert&) = default;
};

PolicyAlert policy_alert(std::string kind, std::vector<std::string> evidence_refs, std::string details);

struct PolicyRuleSummary {
  TriStatePolicyStatus status = TriStatePolicyStatus::Pass;
  std::int32_t total_count = 0;
  std::int32_t pass_count = 0;
  std::int32_t fail_count = 0;
  std::int32_t unknown_count = 0;
  std::int32_t not_applicable_count = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyRuleSummary;
    return json::describe("PolicyRuleSummary", json::field("status", &R::status, status_text),
                          json::field("total_count", &R::total_count), json::field("pass_count", &R::pass_count),
                          json::field("fail_count", &R::fail_count), json::field("unknown_count", &R::unknown_count),
                          json::field("not_applicable_count", &R::not_applicable_count));
  }
  friend bool operator==(const PolicyRuleSummary&, const PolicyRuleSummary&) = default;
};

struct CandidatePolicyRuleInput {
  std::string symbol;
  std::vector<PolicyRuleObservation> observations;
  std::vector<PolicyAlert> alerts;
};

CandidatePolicyRuleInput candidate_policy_rule_input(std::string symbol,
                                                     std::vector<PolicyRuleObservation> observations,
                                                     std::vector<PolicyAlert> alerts);

// The installed policy an evaluation is bound to.
struct PolicyBinding {
  std::string id{policy_id};
  std::string version{policy_version};
  std::string contract_path{policy_contract_path};
  std::string contract_sha256{policy_sha256};
  std::string narrative_path{policy_narrative_path};
  std::string narrative_sha256{policy_narrative_sha256};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyBinding;
    return json::describe("PolicyBinding", json::field("id", &R::id), json::field("version", &R::version),
                          json::field("contract_path", &R::contract_path),
                          json::field("contract_sha256", &R::contract_sha256),
                          json::field("narrative_path", &R::narrative_path),
                          json::field("narrative_sha256", &R::narrative_sha256));
  }
  friend bool operator==(const PolicyBinding&, const PolicyBinding&) = default;
};

struct CandidatePolicyRuleEvaluation {
  std::string contract{rule_catalog_contract};
  std::string symbol;
  PolicyBinding policy_binding;
  std::vector<PolicyRuleResult> rules;  // one per catalog rule, catalog order
  std::vector<PolicyAlert> alerts;
  PolicyRuleSummary summary;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CandidatePolicyRuleEvaluation;
    return json::describe("CandidatePolicyRuleEvaluation", json::field("contract", &R::contract),
                          json::field("symbol", &R::symbol), json::field("policy_binding", &R::policy_binding),
                          json::field("rules", &R::rules), json::field("alerts", &R::alerts),
                          json::field("summary", &R::summary));
  }
  friend bool operator==(const CandidatePolicyRuleEvaluation&, const CandidatePolicyRuleEvaluation&) = default;
};

// The 33 observations of the facts in catalog order, the alerts of their
// recent risk titles, evaluated against the catalog.
CandidatePolicyRuleEvaluation observed_candidate_policy_rules(const CandidatePolicyFacts& facts);
CandidatePolicyRuleEvaluation evaluate_candidate_policy_rules(const CandidatePolicyRuleInput& input);
// A rule with no observation of its id, or with several, is unknown.
PolicyRuleResult evaluate_policy_rule(const PolicyRuleDefinition& rule,
                                      std::span<const PolicyRuleObservation> observations);
std::vector<PolicyRuleObservation> matching_observations(std::span<const PolicyRuleObservation> observations,
                                                         std::string_view rule_id);
TriStatePolicyStatus observation_status(const PolicyRuleObservation& observation) noexcept;
// Fail before unknown before pass; not-applicable results never decide, and
// an empty list is a pass.
PolicyRuleSummary summarize_policy_rules(std::span<const PolicyRuleResult> results);

// The fact-driven observations of rules 5, 6 and 9.
PolicyRuleObservation float_market_cap_observation(const CandidatePolicyFacts& facts);
PolicyRuleObservation median_amount_observation(const CandidatePolicyFacts& facts);
PolicyRuleObservation corporate_action_observation(const CandidatePolicyFacts& facts);

// One alert per risk title candidate that carries string "kind",
// "announcement_id" and "publication_date"; other elements are skipped.
std::vector<PolicyAlert> announcement_policy_alerts(const tessary::json::Array& recent_risk_alerts);

// ---- Announcement title alerts -----------------------------------------------------

// Title candidates (JSON objects) in file order.
struct AnnouncementTitleAlerts {
  tessary::json::Array risk_alerts;
  tessary::json::Array catalyst_candidates;
  tessary::json::Array pledge_document_candidates;
  tessary::json::Array audit_report_candidates;
};

// The kind of the first keyword of each table that the raw GBK title bytes
// contain. The bytes are never decoded, so a keyword whose bytes straddle two
// characters of the title matches too.
std::optional<std::string_view> risk_title_kind(std::string_view title_bytes) noexcept;
std::optional<std::string_view> catalyst_title_kind(std::string_view title_bytes) noexcept;
std::optional<std::string_view> policy_document_title_kind(std::string_view title_bytes) noexcept;

// True when `needle` occurs in `haystack`; an empty needle never does.
bool bytes_contain(std::string_view haystack, std::string_view needle) noexcept;

// An announcement title that matched a keyword table.
struct TitleCandidate {
  std::string kind;
  std::string announcement_id;
  std::string publication_date;
  std::string detail_uri;
  std::string title_digest;  // the record's raw title digest
  std::string evidence_class{"secondary-announcement-index-title"};
  bool policy_conclusion = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TitleCandidate;
    return json::describe("TitleCandidate", json::field("kind", &R::kind),
                          json::field("announcement_id", &R::announcement_id),
                          json::field("publication_date", &R::publication_date),
                          json::field("detail_uri", &R::detail_uri), json::field("title_digest", &R::title_digest),
                          json::field("evidence_class", &R::evidence_class),
                          json::field("policy_conclusion", &R::policy_conclusion));
  }
  friend bool operator==(const TitleCandidate&, const TitleCandidate&) = default;
};

// The title candidate of an announcement record, or nothing when the record
// lacks a string "announcement_id", "publication_date", "detail_uri" or
// "raw_title_digest".
std::optional<tessary::json::Value> announcement_candidate(const tessary::json::Value& record,
                                                           std::string_view kind);

// Risk and catalyst titles published on or after `announcement_start`, pledge
// and audit-report titles of any date, from the disclosure bundle's
// announcement pages. A record whose title is not Base64 is in no list.
AnnouncementTitleAlerts announcement_alerts(const tessary::json::Value& bundle, std::string_view announcement_start);

// ---- Readers of the enrichment documents -------------------------------------------

// A number of a document: a JSON number that is finite (a literal too large
// for a double reads as infinity and is no number). Nothing for a null pointer.
std::optional<double> document_number(const tessary::json::Value* value) noexcept;
// True when the value is the JSON value true.
bool document_true(const tessary::json::Value* value) noexcept;

struct MedianAmount {
  std::optional<double> median;  // only over exactly 20 amount-bearing bars ending at the session
  std::int32_t amount_bearing_count = 0;
};

// `bars` oldest first, as the store returns them.
MedianAmount median_amount_20d(std::span<const market_store::DailyBarRecord> bars,
                               std::string_view completed_through);

// The first numeric "amount" fact of the symbol in the accessibility batch.
std::optional<double> current_amount_observed(const tessary::json::Value& batch, std::string_view symbol);
// True when the batch holds an "aggregate_quote_present" fact of the symbol.
bool aggregate_quote_observed(const tessary::json::Value& batch, std::string_view symbol);
// True when the batch's "acquisition_failures" is an empty array.
bool accessibility_complete(const tessary::json::Value& batch);

struct FloatMarketCap {
  double cap = 0;                      // CNY
  std::string quote_effective_session;
};
std::optional<FloatMarketCap> observed_float_market_cap(const tessary::json::Value& fundamentals);

struct ActionsObservation {
  std::size_t conflict_count = 0;
  bool pledging_unavailable = false;
};
std::optional<ActionsObservation> actions_observation(const tessary::json::Value& actions);

// True when some element is the JSON string `text`.
bool string_array_contains(const tessary::json::Array& values, std::string_view text);

// ---- Gathering one candidate -------------------------------------------------------------

// What the market store and the enrichment root hold for one candidate. A
// document is absent when its file is missing or not JSON.
struct CandidateEvidence {
  std::optional<market_store::SecurityIdentity> identity;
  std::optional<market_store::SymbolHistoryCursor> history_cursor;
  std::vector<market_store::DailyBarRecord> recent_bars;  // the newest 20, oldest first
  std::optional<tessary::json::Value> fundamentals;
  std::optional<tessary::json::Value> actions;
  std::optional<tessary::json::Value> disclosures;
};

// The run's arguments that every candidate's gathering uses.
struct GatheringContext {
  std::string completed_through;
  std::string announcement_start;
  std::optional<tessary::json::Value> accessibility_batch;  // read once per run
};

struct GatheredCandidate {
  CandidatePolicyFacts facts;
  std::string name;  // the stored name, untrimmed; empty without an identity row
  std::int32_t amount_bearing_sessions = 0;
  std::optional<double> current_session_amount;
  AnnouncementTitleAlerts titles;
  // Fixed texts in the order of the steps that added them.
  std::vector<std::string> observed_passes;
  std::vector<std::string> hard_failures;
  std::vector<std::string> blocking_unknowns;
};

// The nine gathering steps over one candidate's evidence.
GatheredCandidate gather_candidate(std::string_view symbol, const GatheringContext& context,
                                   const CandidateEvidence& evidence);

// ---- Regime observation ----------------------------------------------------------------

// What the regime documents show. A run given no regime root writes only
// whether the regime is complete and its alert class.
struct RegimeObservation {
  bool policy_regime_complete = false;
  std::optional<bool> csi_all_share_complete;
  std::optional<std::string> csi_all_share_source_session;
  std::optional<bool> breadth_complete;
  std::optional<std::optional<double>> breadth_ratio;  // null when the breadth share is not reported
  std::optional<double> breadth_policy_threshold;
  std::optional<std::int32_t> broad_proxy_count;
  std::optional<std::int32_t> broad_proxies_below_60d;
  std::optional<bool> proxy_risk_off_alert;
  std::string alert_class;
  std::optional<std::string> policy_effect;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RegimeObservation;
    return json::describe(
        "RegimeObservation", json::field("policy_regime_complete", &R::policy_regime_complete),
        json::field("csi_all_share_complete", &R::csi_all_share_complete),
        json::field("csi_all_share_source_session", &R::csi_all_share_source_session),
        json::field("breadth_complete", &R::breadth_complete),
        json::field("breadth_ratio", &R::breadth_ratio, json::nullable(json::number)),
        json::field("breadth_policy_threshold", &R::breadth_policy_threshold),
        json::field("broad_proxy_count", &R::broad_proxy_count),
        json::field("broad_proxies_below_60d", &R::broad_proxies_below_60d),
        json::field("proxy_risk_off_alert", &R::proxy_risk_off_alert), json::field("alert_class", &R::alert_class),
        json::field("policy_effect", &R::policy_effect));
  }
  friend bool operator==(const RegimeObservation&, const RegimeObservation&) = default;
};

// The observation of the three regime documents (each absent when its file is
// missing or not JSON).
tessary::json::Value regime_observation(const std::optional<tessary::json::Value>& breadth,
                                        const std::optional<tessary::json::Value>& broad_market,
                                        const std::optional<tessary::json::Value>& benchmark);
// The observation of a run given no regime root.
tessary::json::Value unbound_regime_observation();

// ---- Report ------------------------------------------------------------------------------

// "rejected-by-observed-policy-gate", "awaiting-complete-policy-evidence-with-risk-alert"
// or "awaiting-complete-policy-evidence".
std::string_view decision_class(const GatheredCandidate& candidate) noexcept;

// A candidate's record in the report's lists.
struct PolicyCandidateRecord {
  std::string symbol;
  std::string name;
  std::int32_t amount_bearing_sessions = 0;
  std::optional<double> median_amount_20d_cny;  // null when unknown
  std::optional<double> current_session_amount_cny;
  tessary::json::Array recent_announcement_risk_alerts;  // title candidates
  tessary::json::Array recent_catalyst_title_candidates;
  tessary::json::Array pledge_document_title_candidates;
  tessary::json::Array audit_report_title_candidates;
  std::vector<std::string> observed_passes;
  std::vector<std::string> hard_failures;
  std::vector<std::string> blocking_unknowns;
  std::optional<double> float_market_cap_cny;
  CandidatePolicyRuleEvaluation policy_rule_evaluation;
  TriStatePolicyStatus policy_compliance_status = TriStatePolicyStatus::Unknown;
  std::string decision_class;
  evidence::PolicyEligibility eligibility;  // both true only for a passing summary
  bool investment_score = false;
  std::string investment_score_status{"not-evaluated"};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyCandidateRecord;
    return json::describe(
        "PolicyCandidateRecord", json::field("symbol", &R::symbol), json::field("name", &R::name),
        json::field("amount_bearing_sessions", &R::amount_bearing_sessions),
        json::field("median_amount_20d_cny", &R::median_amount_20d_cny, json::nullable(json::number)),
        json::field("current_session_amount_cny", &R::current_session_amount_cny, json::nullable(json::number)),
        json::field("recent_announcement_risk_alerts", &R::recent_announcement_risk_alerts, json::value_array),
        json::field("recent_catalyst_title_candidates", &R::recent_catalyst_title_candidates, json::value_array),
        json::field("pledge_document_title_candidates", &R::pledge_document_title_candidates, json::value_array),
        json::field("audit_report_title_candidates", &R::audit_report_title_candidates, json::value_array),
        json::field("observed_passes", &R::observed_passes), json::field("hard_failures", &R::hard_failures),
        json::field("blocking_unknowns", &R::blocking_unknowns),
        json::field("float_market_cap_cny", &R::float_market_cap_cny, json::nullable(json::number)),
        json::field("policy_rule_evaluation", &R::policy_rule_evaluation),
        json::field("policy_compliance_status", &R::policy_compliance_status, status_text),
        json::field("decision_class", &R::decision_class), json::include(&R::eligibility),
        json::field("investment_score", &R::investment_score),
        json::field("investment_score_status", &R::investment_score_status));
  }
  friend bool operator==(const PolicyCandidateRecord&, const PolicyCandidateRecord&) = default;
};

tessary::json::Value candidate_record(const GatheredCandidate& candidate,
                                      const CandidatePolicyRuleEvaluation& evaluation);

// The report's lists and counters, filled candidate by candidate in selection
// order.
class PolicyFilterTally {
 public:
  // Counts the candidate and appends its record to the lists its summary,
  // hard failures and recent risk alerts select.
  void add(const GatheredCandidate& candidate, const CandidatePolicyRuleEvaluation& evaluation);

  tessary::json::Array deterministically_rejected;
  tessary::json::Array unresolved_candidates;
  tessary::json::Array risk_alert_candidates;
  tessary::json::Array unresolved_without_recent_alert;
  tessary::json::Array fully_policy_qualified;
  StatusCounts statuses;                // candidates by summary status
  std::int32_t with_unknown_rules = 0;  // candidates with at least one unknown rule
};

// From the run's counts of failing candidates, unknown candidates and
// candidates with an unknown rule.
std::string_view full_policy_evaluation(std::int32_t fail_count, std::int32_t unknown_count,
                                        std::int32_t with_unknown_rules) noexcept;

// The installed policy the report names.
struct PolicyBlock {
  std::string id{policy_id};
  std::string version{policy_version};
  std::string sha256{policy_sha256};
  std::string contract_path{policy_contract_path};
  std::string contract_sha256{policy_sha256};
  std::string narrative_path{policy_narrative_path};
  std::string narrative_sha256{policy_narrative_sha256};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyBlock;
    return json::describe("PolicyBlock", json::field("id", &R::id), json::field("version", &R::version),
                          json::field("sha256", &R::sha256), json::field("contract_path", &R::contract_path),
                          json::field("contract_sha256", &R::contract_sha256),
                          json::field("narrative_path", &R::narrative_path),
                          json::field("narrative_sha256", &R::narrative_sha256));
  }
  friend bool operator==(const PolicyBlock&, const PolicyBlock&) = default;
};

tessary::json::Value policy_block();

struct ReportInputs {
  std::size_t input_count = 0;
  std::string completed_through;
  std::string announcement_start;
  tessary::json::Value regime_observation;
};

// The filter report. The members with initializers are the same in every report.
struct PolicyFilterReport {
  std::string contract{report_contract};
  PolicyBlock policy;
  std::string effective_session;
  std::size_t input_count = 0;
  std::size_t deterministically_rejected_count = 0;
  std::size_t unresolved_count = 0;
  std::size_t risk_alert_candidate_count = 0;
  std::size_t unresolved_without_recent_alert_count = 0;
  std::size_t fully_policy_qualified_count = 0;
  StatusCounts policy_compliance_counts;
  tessary::json::Array deterministically_rejected;  // candidate records
  tessary::json::Array unresolved_candidates;
  tessary::json::Array risk_alert_candidates;
  tessary::json::Array unresolved_without_recent_alert;
  tessary::json::Array fully_policy_qualified;
  std::string announcement_alert_start;
  tessary::json::Value regime_observation;
  bool full_policy_rule_catalog_evaluated = true;
  std::size_t full_policy_rule_count = 0;
  std::string full_policy_evaluation;
  bool follows_policy = false;
  bool any_policy_qualified = false;
  std::string policy_evaluation{"full-rule-catalog-evaluated-on-partial-observed-evidence"};
  bool recommendation_eligible = false;
  bool investment_score = false;
  std::string investment_score_status{"not-evaluated"};
  std::string unknown_metric_handling{"every-unknown-blocks-full-policy-qualification"};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyFilterReport;
    constexpr auto count = json::integer<std::size_t>;
    return json::describe(
        "PolicyFilterReport", json::field("contract", &R::contract), json::field("policy", &R::policy),
        json::field("effective_session", &R::effective_session), json::field("input_count", &R::input_count, count),
        json::field("deterministically_rejected_count", &R::deterministically_rejected_count, count),
        json::field("unresolved_count", &R::unresolved_count, count),
        json::field("risk_alert_candidate_count", &R::risk_alert_candidate_count, count),
        json::field("unresolved_without_recent_alert_count", &R::unresolved_without_recent_alert_count, count),
        json::field("fully_policy_qualified_count", &R::fully_policy_qualified_count, count),
        json::field("policy_compliance_counts", &R::policy_compliance_counts),
        json::field("deterministically_rejected", &R::deterministically_rejected, json::value_array),
        json::field("unresolved_candidates", &R::unresolved_candidates, json::value_array),
        json::field("risk_alert_candidates", &R::risk_alert_candidates, json::value_array),
        json::field("unresolved_without_recent_alert", &R::unresolved_without_recent_alert, json::value_array),
        json::field("fully_policy_qualified", &R::fully_policy_qualified, json::value_array),
        json::field("announcement_alert_start", &R::announcement_alert_start),
        json::field("regime_observation", &R::regime_observation),
        json::field("full_policy_rule_catalog_evaluated", &R::full_policy_rule_catalog_evaluated),
        json::field("full_policy_rule_count", &R::full_policy_rule_count, count),
        json::field("full_policy_evaluation", &R::full_policy_evaluation),
        json::field("follows_policy", &R::follows_policy),
        json::field("any_policy_qualified", &R::any_policy_qualified),
        json::field("policy_evaluation", &R::policy_evaluation),
        json::field("recommendation_eligible", &R::recommendation_eligible),
        json::field("investment_score", &R::investment_score),
        json::field("investment_score_status", &R::investment_score_status),
        json::field("unknown_metric_handling", &R::unknown_metric_handling));
  }
  friend bool operator==(const PolicyFilterReport&, const PolicyFilterReport&) = default;
};

tessary::json::Value filter_report(const PolicyFilterTally& tally, const ReportInputs& inputs);

// ---- Selection ------------------------------------------------------------------------------

// A failure of the run. `text` is the whole line the program prints, except
// for ExistenceTestFailed, whose text is the platform error that ends the run
// unhandled.
enum class PolicyFilterErrorKind {
  InvalidSelection,     // the selection cannot be read or names no usable candidates
  StoreFailed,          // a market-store operation failed
  ExistenceTestFailed,  // whether a file exists could not be told
};
using PolicyFilterError = evidence::Error<PolicyFilterErrorKind>;

template <class T>
using FilterResult = std::expected<T, PolicyFilterError>;

// The candidate symbols of a selection document in document order. Each
// candidate must carry a Symbol ("sh", "sz" or "bj" and six digits): a symbol
// of any other form becomes part of no path and counts as missing.
[[nodiscard]] FilterResult<std::vector<std::string>> selection_symbols(const tessary::json::Value& document);

// ---- Reading the run's files and store rows ----------------------------------------------

// The one reader of every file of a run. Nothing when the file does not
// exist, cannot be read, is not UTF-8 or is not JSON (nesting limit 1024);
// only a failure of the existence test itself is an error
// (ExistenceTestFailed, carrying the platform's text), a path through a
// regular file among them.
[[nodiscard]] FilterResult<std::optional<tessary::json::Value>> read_json(const std::string& path);

// The selection's symbols; an unreadable file is "Kestrane policy filter
// could not read selection".
[[nodiscard]] FilterResult<std::vector<std::string>> read_selection(const std::string& path);

// ENRICHMENT_ROOT + "/accessibility/selected-batch.json".
[[nodiscard]] FilterResult<std::optional<tessary::json::Value>> read_accessibility_batch(
    std::string_view enrichment_root);

// The candidate's identity, history cursor and newest 20 bars from the store,
// then its three enrichment files. A failed lookup is StoreFailed with the
// program's line for that lookup.
[[nodiscard]] FilterResult<CandidateEvidence> read_candidate_evidence(market_store::MarketStore& store,
                                                                      std::string_view enrichment_root,
                                                                      std::string_view symbol);

// The regime observation of REGIME_ROOT, or the unbound observation without
// one. The three files are read one after another.
[[nodiscard]] FilterResult<tessary::json::Value> regime_alert(const std::optional<std::string>& regime_root);

}  // namespace ashare::policy_filter
