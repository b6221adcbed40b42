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
#include "tessary/json/json.hpp"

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
  friend bool operator==(const PostFilterRlMetrics&, const PostFilterRlMetrics&) = default;
};

struct PostFilterRlTrial {
  PolicyTuningAction action;
  PostFilterRlMetrics train;
  PostFilterRlMetrics validation;
  std::int32_t robust_value_bps = 0;
  friend bool operator==(const PostFilterRlTrial&, const PostFilterRlTrial&) = default;
};

struct PostFilterRlSplit : cohort_learning::SplitSessions {
  std::int32_t purge_sessions = static_cast<std::int32_t>(cohort_learning::purge_sessions);
  std::int32_t episode_step_sessions = post_filter_rl::episode_step_sessions;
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
  friend bool operator==(const PostFilterCandidateRank&, const PostFilterCandidateRank&) = default;
};

struct PostFilterRlResult {
  std::string source_selection_contract;
  std::string source_selection_digest;
  std::string source_policy_catalog_sha256;
  std::int32_t cohort_count = 0;
  std::int32_t timeline_session_count = 0;
  std::string earliest_session;
  std::string latest_session;
  std::string next_session;
  PostFilterRlSplit split;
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
  std::vector<std::string> criterion_ids;  // total, evaluable and unavailable criteria come from these
  std::string proposal_status;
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

// JSON forms: keys in the report's order, every number an integer.
tessary::json::Value to_json(const PolicyTuningAction& action);
tessary::json::Value to_json(const PostFilterRlMetrics& metrics);
tessary::json::Value to_json(const PostFilterRlTrial& trial);
tessary::json::Value to_json(const PostFilterRlSplit& split);
tessary::json::Value to_json(const PostFilterCandidateRank& rank);
tessary::json::Value to_json(const PostFilterRlResult& result);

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
