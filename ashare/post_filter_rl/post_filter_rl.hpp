// Full-policy post-filter learning: replays a cohort's stored, unadjusted
// daily bars under a fixed grid of 5,832 post-filter actions, simulating a
// small basket of breakout trades every 5 sessions; ranks the actions by a
// robust value over a train and a validation window; evaluates the best action
// (the selected challenger) and the tuning form's starting action on the
// holdout window with normal and stressed costs; and ranks the cohort's
// breakout signals at the latest session with the selected action.
//
// Research output only: the report never follows the policy, is never
// eligible for recommendation and is never applied automatically.
//
// A pure computation: nothing is read or written, nothing is kept between
// calls. Results are the same to the last bit on every run and every build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/cohort_learning/cohort_learning.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/systematic_run/systematic_run.hpp"
#include "tessary/json/record.hpp"

namespace ashare::post_filter_rl {

inline constexpr std::string_view report_contract = "kestrane.full-policy-post-filter-rl-report.v1";
inline constexpr std::string_view algorithm = "offline-full-feedback-contextual-bandit-sample-average-v1";
inline constexpr std::string_view experiment_class = "post-basic-filter-full-policy-form-current-cohort-pilot";
inline constexpr std::string_view source_policy_id = "kestrane-a-share-trading-policy";
inline constexpr std::string_view source_policy_version = "2.0.0";
inline constexpr std::string_view policy_tuning_form_id = "kestrane-full-policy-post-filter-tuning-start";
inline constexpr std::string_view policy_tuning_form_version = "1.0.0";
inline constexpr std::string_view evaluable_criterion = "price-volume.breakout-confirmed-entry";
inline constexpr std::string_view ranking_status = "research-priority-only-not-investment-ready";
inline constexpr std::string_view proposal_accepted_status = "statistical-pilot-passed-but-incomplete-policy-evidence";
inline constexpr std::string_view proposal_rejected_status = "rejected-current-cohort-full-policy-form-rl-pilot";
inline constexpr std::array<std::string_view, 9> tuned_parameter_paths = {
    "price_rules.swing_lookback_sessions",
    "price_rules.breakout.close_above_prior_high_bps",
    "price_rules.breakout.minimum_volume_multiple_bps",
    "price_rules.breakout.confirmation_sessions",
    "price_rules.trend_moving_average_sessions",
    "price_rules.generic_stop_bps",
    "price_rules.generic_profit_bps",
    "learning.outcome_horizon_sessions",
    "learning.maximum_selected_names"};
inline constexpr std::array<std::string_view, 4> deferred_hardening = {
    "policy-owner-signature", "independent-reviewer-assignment", "broker-and-order-authority",
    "capital-source-attestation"};
inline constexpr std::array<std::string_view, 7> data_limitations = {
    "today-filtered-cohort-replayed-through-history-causes-selection-and-survivorship-bias",
    "historical-point-in-time-basic-filter-cohorts-unavailable",
    "historical-governance-capital-allocation-and-catalyst-features-unavailable",
    "historical-industry-membership-and-csi-all-share-benchmark-unavailable",
    "unadjusted-history-with-adjustment-crossing-trades-excluded",
    "historical-amount-spread-intraday-limit-lock-and-partial-fill-evidence-unavailable",
    "research-score-is-price-only-and-is-not-the-fixed-policy-investment-score"};
inline constexpr std::array<std::string_view, 2> ranking_blockers = {
    "most-full-policy-criteria-have-no-historical-evidence", "complete-policy-evidence-missing"};

inline constexpr std::int32_t default_weight_bps = 1000;
inline constexpr std::int32_t default_cost_bps = 60;
inline constexpr std::int32_t default_stressed_cost_bps = 120;
inline constexpr std::int32_t minimum_timeline_sessions = 700;
inline constexpr std::int32_t episode_step_sessions = 5;
// The robust value of an action whose windows hold too few trades or active
// episodes to judge.
inline constexpr std::int32_t robust_floor_bps = -1000000000;
inline constexpr std::size_t top_trial_count = 10;
inline constexpr std::size_t ranking_rows = 5;
inline constexpr std::size_t minimum_active_criteria = 75;

// ---- Inputs ---------------------------------------------------------------------

using PostFilterBar = cohort_learning::CohortBar;

struct PostFilterSeries {
  std::string symbol;
  std::string name;                              // the security name, as stored
  std::vector<PostFilterBar> bars;               // ascending sessions
  std::vector<std::string> adjustment_sessions;  // any order
  friend bool operator==(const PostFilterSeries&, const PostFilterSeries&) = default;
};

struct PolicyTuningAction {
  std::int32_t swing_lookback_sessions = 0;         // S
  std::int32_t breakout_buffer_bps = 0;             // B
  std::int32_t minimum_volume_multiple_bps = 0;     // V
  std::int32_t breakout_confirmation_sessions = 0;  // C
  std::int32_t trend_moving_average_sessions = 0;   // G
  std::int32_t stop_loss_bps = 0;                   // L
  std::int32_t take_profit_bps = 0;                 // P
  std::int32_t outcome_horizon_sessions = 0;        // H
  std::int32_t maximum_selected_names = 0;          // N

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyTuningAction;
    return json::describe("PolicyTuningAction", json::field("swing_lookback_sessions", &R::swing_lookback_sessions),
                          json::field("breakout_buffer_bps", &R::breakout_buffer_bps),
                          json::field("minimum_volume_multiple_bps", &R::minimum_volume_multiple_bps),
                          json::field("breakout_confirmation_sessions", &R::breakout_confirmation_sessions),
                          json::field("trend_moving_average_sessions", &R::trend_moving_average_sessions),
                          json::field("stop_loss_bps", &R::stop_loss_bps),
                          json::field("take_profit_bps", &R::take_profit_bps),
                          json::field("outcome_horizon_sessions", &R::outcome_horizon_sessions),
                          json::field("maximum_selected_names", &R::maximum_selected_names));
  }
  friend bool operator==(const PolicyTuningAction&, const PolicyTuningAction&) = default;
};

// ---- Records --------------------------------------------------------------------

struct PostFilterRlMetrics {
  std::int32_t episodes = 0;
  std::int32_t active_episodes = 0;
  std::int32_t trades = 0;
  std::int32_t winning_trades = 0;
  std::int32_t total_return_bps = 0;
  std::int32_t maximum_drawdown_bps = 0;
  std::int32_t turnover_bps = 0;
  std::int32_t mean_episode_reward_bps = 0;
  std::int32_t objective_bps = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PostFilterRlMetrics;
    return json::describe("PostFilterRlMetrics", json::field("episodes", &R::episodes),
                          json::field("active_episodes", &R::active_episodes), json::field("trades", &R::trades),
                          json::field("winning_trades", &R::winning_trades),
                          json::field("total_return_bps", &R::total_return_bps),
                          json::field("maximum_drawdown_bps", &R::maximum_drawdown_bps),
                          json::field("turnover_bps", &R::turnover_bps),
                          json::field("mean_episode_reward_bps", &R::mean_episode_reward_bps),
                          json::field("objective_bps", &R::objective_bps));
  }
  friend bool operator==(const PostFilterRlMetrics&, const PostFilterRlMetrics&) = default;
};

struct PostFilterRlTrial {
  PolicyTuningAction action;
  PostFilterRlMetrics train;
  PostFilterRlMetrics validation;
  std::int32_t robust_value_bps = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PostFilterRlTrial;
    return json::describe("PostFilterRlTrial", json::field("action", &R::action), json::field("train", &R::train),
                          json::field("validation", &R::validation),
                          json::field("robust_value_bps", &R::robust_value_bps));
  }
  friend bool operator==(const PostFilterRlTrial&, const PostFilterRlTrial&) = default;
};

struct PostFilterRlSplit : cohort_learning::SplitSessions {
  std::int32_t purge_sessions = static_cast<std::int32_t>(cohort_learning::purge_sessions);
  std::int32_t episode_step_sessions = post_filter_rl::episode_step_sessions;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PostFilterRlSplit;
    return cohort_learning::split_description("PostFilterRlSplit", json::field("purge_sessions", &R::purge_sessions),
                                              json::field("episode_step_sessions", &R::episode_step_sessions));
  }
  friend bool operator==(const PostFilterRlSplit&, const PostFilterRlSplit&) = default;
};

struct PostFilterCandidateRank {
  std::int32_t rank = 0;
  std::string symbol;
  std::string name;
  bool learned_gate_passed = true;
  std::int32_t research_score_bps = 0;
  std::int32_t breakout_distance_bps = 0;
  std::int32_t volume_multiple_bps = 0;
  std::int32_t return_20_sessions_bps = 0;
  std::int32_t return_60_sessions_bps = 0;
  std::int32_t evaluable_policy_criteria = 1;
  std::int32_t total_policy_criteria = 0;
  std::vector<std::string> blockers = cohort_learning::texts_of(ranking_blockers);
  evidence::PolicyEligibility eligibility;  // never follows the policy, never eligible

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PostFilterCandidateRank;
    return json::describe(
        "PostFilterCandidateRank", json::field("rank", &R::rank), json::field("symbol", &R::symbol),
        json::field("name", &R::name), json::field("learned_gate_passed", &R::learned_gate_passed),
        json::field("research_score_bps", &R::research_score_bps),
        json::field("breakout_distance_bps", &R::breakout_distance_bps),
        json::field("volume_multiple_bps", &R::volume_multiple_bps),
        json::field("return_20_sessions_bps", &R::return_20_sessions_bps),
        json::field("return_60_sessions_bps", &R::return_60_sessions_bps),
        json::field("evaluable_policy_criteria", &R::evaluable_policy_criteria),
        json::field("total_policy_criteria", &R::total_policy_criteria), json::field("blockers", &R::blockers),
        json::include(&R::eligibility));
  }
  friend bool operator==(const PostFilterCandidateRank&, const PostFilterCandidateRank&) = default;
};

// The report. The members with initializers are the same in every report.
struct PostFilterRlResult {
  std::string contract{report_contract};
  std::string algorithm{post_filter_rl::algorithm};
  std::string experiment_class{post_filter_rl::experiment_class};
  std::string source_selection_contract;
  std::string source_selection_digest;
  bool source_selection_immutable = true;
  std::string source_policy_id{post_filter_rl::source_policy_id};
  std::string source_policy_version{post_filter_rl::source_policy_version};
  std::string source_policy_document_sha256 = "sha256:" + std::string(systematic_run::installed_policy_sha256);
  std::string source_policy_summary_sha256 =
      "sha256:" + std::string(systematic_run::installed_policy_narrative_sha256);
  std::string source_policy_catalog_sha256;
  std::string policy_tuning_form_id{post_filter_rl::policy_tuning_form_id};
  std::string policy_tuning_form_version{post_filter_rl::policy_tuning_form_version};
  std::int32_t cohort_count = 0;
  std::int32_t timeline_session_count = 0;
  std::string earliest_session;
  std::string latest_session;
  std::string next_session;
  // Value-initialized: g++ 12 takes the split's base for uninitialized when
  // the split is brace-initialized inside the report.
  PostFilterRlSplit split = PostFilterRlSplit();
  std::int32_t actions_evaluated = 0;
  PolicyTuningAction tuning_starting_action;
  PostFilterRlMetrics starting_train_metrics;
  PostFilterRlMetrics starting_validation_metrics;
  PostFilterRlMetrics starting_holdout_metrics;
  PolicyTuningAction selected_challenger_action;
  PostFilterRlMetrics train_metrics;
  PostFilterRlMetrics validation_metrics;
  PostFilterRlMetrics holdout_metrics;
  PostFilterRlMetrics stressed_holdout_metrics;
  std::vector<PostFilterRlTrial> top_trials;
  std::vector<PostFilterCandidateRank> top_five_research_rank;
  std::int32_t total_policy_criteria = 0;  // the catalog's active criteria
  std::vector<std::string> historically_evaluable_criteria{std::string(evaluable_criterion)};
  std::vector<std::string> historically_unavailable_criteria;  // the other active criteria, catalog order
  std::vector<std::string> tuned_parameter_paths = cohort_learning::texts_of(post_filter_rl::tuned_parameter_paths);
  std::vector<std::string> deferred_hardening = cohort_learning::texts_of(post_filter_rl::deferred_hardening);
  std::vector<std::string> data_limitations = cohort_learning::texts_of(post_filter_rl::data_limitations);
  std::string proposal_status;
  std::string ranking_status{post_filter_rl::ranking_status};
  evidence::PolicyEligibility eligibility;  // never follows the policy, never eligible
  bool automatic_application = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PostFilterRlResult;
    return json::describe(
        "PostFilterRlResult", json::field("contract", &R::contract), json::field("algorithm", &R::algorithm),
        json::field("experiment_class", &R::experiment_class),
        json::field("source_selection_contract", &R::source_selection_contract),
        json::field("source_selection_digest", &R::source_selection_digest),
        json::field("source_selection_immutable", &R::source_selection_immutable),
        json::field("source_policy_id", &R::source_policy_id),
        json::field("source_policy_version", &R::source_policy_version),
        json::field("source_policy_document_sha256", &R::source_policy_document_sha256),
        json::field("source_policy_summary_sha256", &R::source_policy_summary_sha256),
        json::field("source_policy_catalog_sha256", &R::source_policy_catalog_sha256),
        json::field("policy_tuning_form_id", &R::policy_tuning_form_id),
        json::field("policy_tuning_form_version", &R::policy_tuning_form_version),
        json::field("cohort_count", &R::cohort_count),
        json::field("timeline_session_count", &R::timeline_session_count),
        json::field("earliest_session", &R::earliest_session), json::field("latest_session", &R::latest_session),
        json::field("next_session", &R::next_session), json::field("split", &R::split),
        json::field("actions_evaluated", &R::actions_evaluated),
        json::field("tuning_starting_action", &R::tuning_starting_action),
        json::field("starting_train_metrics", &R::starting_train_metrics),
        json::field("starting_validation_metrics", &R::starting_validation_metrics),
        json::field("starting_holdout_metrics", &R::starting_holdout_metrics),
        json::field("selected_challenger_action", &R::selected_challenger_action),
        json::field("train_metrics", &R::train_metrics), json::field("validation_metrics", &R::validation_metrics),
        json::field("holdout_metrics", &R::holdout_metrics),
        json::field("stressed_holdout_metrics", &R::stressed_holdout_metrics),
        json::field("top_trials", &R::top_trials), json::field("top_five_research_rank", &R::top_five_research_rank),
        json::field("total_policy_criteria", &R::total_policy_criteria),
        json::field("historically_evaluable_criteria", &R::historically_evaluable_criteria),
        json::field("historically_unavailable_criteria", &R::historically_unavailable_criteria),
        json::field("tuned_parameter_paths", &R::tuned_parameter_paths),
        json::field("deferred_hardening", &R::deferred_hardening),
        json::field("data_limitations", &R::data_limitations), json::field("proposal_status", &R::proposal_status),
        json::field("ranking_status", &R::ranking_status), json::include(&R::eligibility),
        json::field("automatic_application", &R::automatic_application));
  }
  friend bool operator==(const PostFilterRlResult&, const PostFilterRlResult&) = default;
};

enum class PostFilterRlErrorKind {
  InvalidInput,       // cohort size, provenance, criteria, next session, action, weight, costs or a series
  RepeatedCriterion,  // a criterion id occurs twice
  MissingCriterion,   // the evaluable criterion is not among the ids
  TooFewSessions,     // the timeline is shorter than 700 sessions
  SplitTooShort,      // the purged windows do not fit
};
using PostFilterRlError = evidence::Error<PostFilterRlErrorKind>;

template <class T>
using RlResult = std::expected<T, PostFilterRlError>;

// Everything the engine is handed, in the order of its arguments.
struct PostFilterRlInput {
  std::span<const PostFilterSeries> series;  // cohort order
  std::string_view source_selection_contract;
  std::string_view source_selection_digest;
  std::string_view source_policy_catalog_sha256;
  std::span<const std::string> criterion_ids;  // the catalog's active ids, catalog order
  std::string_view next_session;
  PolicyTuningAction starting_action;
  std::int32_t weight_bps = default_weight_bps;
  std::int32_t cost_bps = default_cost_bps;
  std::int32_t stressed_cost_bps = default_stressed_cost_bps;
};

// ---- Operations -----------------------------------------------------------------

// The 5,832 actions in grid order (nested loops, swing lookback outermost,
// take profit innermost).
const std::vector<PolicyTuningAction>& action_grid();

[[nodiscard]] RlResult<PostFilterRlResult> train_full_policy_post_filter(const PostFilterRlInput& input);

// The proposal status of a selected trial and its two holdout evaluations.
std::string_view proposal_status(std::int32_t robust_value_bps, const PostFilterRlMetrics& holdout,
                                 const PostFilterRlMetrics& stressed_holdout) noexcept;

// ---- The program's own documents --------------------------------------------------
//
// The criteria catalog and the tuning-start form are written outside the
// system; these read the parts the program uses from the parsed documents.

inline constexpr std::string_view criteria_catalog_contract = "kestrane.full-policy-post-filter-criteria.v1";
inline constexpr std::string_view tuning_start_contract = "kestrane.full-policy-post-filter-tuning-start.v1";

// A defect of the catalog or the form: the program's failure line.
struct PostFilterDocumentError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const PostFilterDocumentError&, const PostFilterDocumentError&) = default;
};

template <class T>
using DocumentResult = std::expected<T, PostFilterDocumentError>;

// The ids of the catalog's active criteria, in catalog order (more than 74).
[[nodiscard]] DocumentResult<std::vector<std::string>> policy_criterion_ids(const tessary::json::Value& catalog);

// The starting action of the form: its structure first, then its nine
// parameters in field order (each a whole 32-bit number with a status).
[[nodiscard]] DocumentResult<PolicyTuningAction> validate_tuning_form(const tessary::json::Value& form);

// ---- For tests and benchmarks ---------------------------------------------------

namespace detail {

// The unrounded state of one window's evaluation, from which its metrics are
// rounded. Tests compare these bit for bit against an independent engine.
struct WindowTotals {
  std::int32_t episodes = 0;
  std::int32_t active_episodes = 0;
  std::int32_t trades = 0;
  std::int32_t winning_trades = 0;
  cohort_learning::EquityPath path;
  double turnover = 0;
  double mean_reward = 0;
  friend bool operator==(const WindowTotals&, const WindowTotals&) = default;
};

PostFilterRlMetrics metrics_of(const WindowTotals& totals) noexcept;

// The whole grid over the train and the validation window, each in grid
// order, after the same input checks as the training call.
struct GridTotals {
  std::vector<WindowTotals> train;
  std::vector<WindowTotals> validation;
};
[[nodiscard]] RlResult<GridTotals> grid_totals(const PostFilterRlInput& input);

// One action over one window [start, end) of the input's timeline, computed
// without the grid's caches (as for the starting action).
[[nodiscard]] RlResult<WindowTotals> action_totals(const PostFilterRlInput& input, const PolicyTuningAction& action,
                                                   std::int64_t start, std::int64_t end, std::int32_t cost_bps);

// One series' signal observation at a decision, unrounded (an absent one has
// `present` false and zeros).
struct RawObservation {
  bool present = false;
  bool passed = false;
  double score = 0;
  double breakout_distance = 0;
  double volume_multiple = 0;
  double return_20_sessions = 0;
  double return_60_sessions = 0;
};
// Every series' observation at decision t under `action`, in cohort order.
[[nodiscard]] RlResult<std::vector<RawObservation>> observations_at(const PostFilterRlInput& input,
                                                                    const PolicyTuningAction& action, std::int64_t t);

}  // namespace detail

}  // namespace ashare::post_filter_rl
