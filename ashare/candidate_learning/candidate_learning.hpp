// Candidate cohort learning: replays a cohort's stored, unadjusted daily bars
// under a fixed grid of 648 candidate parameter sets on non-overlapping basket
// episodes with stop-only trades, ranks the sets by a robust objective over a
// train and a validation window, and evaluates the best set on the holdout
// window with normal and stressed costs.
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
#include "tessary/json/record.hpp"

namespace ashare::candidate_learning {

inline constexpr std::string_view report_contract = "kestrane.candidate-cohort-learning-report.v1";
inline constexpr std::string_view experiment_class = "post-basic-filter-current-cohort-grid-search-pilot";
inline constexpr std::string_view proposal_accepted_status =
    "exploratory-parameter-proposal-requires-historical-cohort-replay-paper-acceptance-and-named-review";
inline constexpr std::string_view proposal_rejected_status = "rejected-current-cohort-pilot-no-validated-parameter";
inline constexpr std::string_view selection_bias_sentence =
    "The 45 names were selected on 2026-07-27. Results cannot be generalized to historical filtered cohorts or "
    "used as an investment recommendation.";
inline constexpr std::array<std::string_view, 6> learned_parameter_scope = {
    "breakout-lookback-and-buffer",
    "volume-confirmation",
    "holding-horizon",
    "stop-distance",
    "maximum-security-weight-below-policy-cap",
    "maximum-selected-names-below-watchlist-cap"};
inline constexpr std::array<std::string_view, 9> immutable_policy_scope = {"basic-filter-and-eligibility",
                                                                           "research-only-authority",
                                                                           "no-leverage",
                                                                           "no-broker-or-cash-movement",
                                                                           "evidence-completeness",
                                                                           "strategy-mode-binding",
                                                                           "fixed-systematic-score",
                                                                           "quarterly-10x-is-bull-scenario-only",
                                                                           "named-review-and-owner-approval"};
inline constexpr std::array<std::string_view, 10> data_limitations = {
    "current-cohort-selection-is-not-a-historical-point-in-time-prefilter",
    "survivorship-and-selection-bias",
    "unadjusted-historical-ohlcv",
    "trades-crossing-observed-adjustment-events-are-excluded",
    "historical-transaction-amount-unavailable",
    "historical-intraday-and-spread-unavailable",
    "point-in-time-fundamentals-governance-and-catalysts-unavailable",
    "historical-industry-and-csi-all-share-regime-unavailable",
    "limit-lock-suspension-and-partial-fill-replay-incomplete",
    "non-overlapping-basket-episodes-are-not-a-full-portfolio-simulator"};

inline constexpr std::int32_t default_cost_bps = 60;
inline constexpr std::int32_t default_stressed_cost_bps = 120;
inline constexpr std::int32_t minimum_reference_sessions = 600;
// The robust objective of a set whose windows hold too few trades to judge.
inline constexpr std::int32_t robust_floor_bps = -1000000000;
inline constexpr std::size_t top_trial_count = 10;

// ---- Inputs ---------------------------------------------------------------------

using CohortLearningBar = cohort_learning::CohortBar;

struct CohortLearningSeries {
  std::string symbol;
  std::vector<CohortLearningBar> bars;           // ascending sessions
  std::vector<std::string> adjustment_sessions;  // any order
  friend bool operator==(const CohortLearningSeries&, const CohortLearningSeries&) = default;
};

// ---- Records --------------------------------------------------------------------

struct CandidateLearningParameters {
  std::int32_t lookback_sessions = 0;            // L
  std::int32_t holding_sessions = 0;             // K
  std::int32_t breakout_buffer_bps = 0;          // B
  std::int32_t minimum_volume_ratio_bps = 0;     // R
  std::int32_t maximum_security_weight_bps = 0;  // W
  std::int32_t stop_loss_bps = 0;                // S
  std::int32_t maximum_selected_names = 0;       // N

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CandidateLearningParameters;
    return json::describe("CandidateLearningParameters", json::field("lookback_sessions", &R::lookback_sessions),
                          json::field("holding_sessions", &R::holding_sessions),
                          json::field("breakout_buffer_bps", &R::breakout_buffer_bps),
                          json::field("minimum_volume_ratio_bps", &R::minimum_volume_ratio_bps),
                          json::field("maximum_security_weight_bps", &R::maximum_security_weight_bps),
                          json::field("stop_loss_bps", &R::stop_loss_bps),
                          json::field("maximum_selected_names", &R::maximum_selected_names));
  }
  friend bool operator==(const CandidateLearningParameters&, const CandidateLearningParameters&) = default;
};

struct CandidateLearningMetrics {
  std::int32_t episodes = 0;
  std::int32_t trades = 0;
  std::int32_t winning_trades = 0;
  std::int32_t total_return_bps = 0;
  std::int32_t maximum_drawdown_bps = 0;
  std::int32_t turnover_bps = 0;
  std::int32_t objective_bps = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CandidateLearningMetrics;
    return json::describe("CandidateLearningMetrics", json::field("episodes", &R::episodes),
                          json::field("trades", &R::trades), json::field("winning_trades", &R::winning_trades),
                          json::field("total_return_bps", &R::total_return_bps),
                          json::field("maximum_drawdown_bps", &R::maximum_drawdown_bps),
                          json::field("turnover_bps", &R::turnover_bps),
                          json::field("objective_bps", &R::objective_bps));
  }
  friend bool operator==(const CandidateLearningMetrics&, const CandidateLearningMetrics&) = default;
};

struct CandidateLearningTrial {
  CandidateLearningParameters parameters;
  CandidateLearningMetrics train;
  CandidateLearningMetrics validation;
  std::int32_t robust_objective_bps = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CandidateLearningTrial;
    return json::describe("CandidateLearningTrial", json::field("parameters", &R::parameters),
                          json::field("train", &R::train), json::field("validation", &R::validation),
                          json::field("robust_objective_bps", &R::robust_objective_bps));
  }
  friend bool operator==(const CandidateLearningTrial&, const CandidateLearningTrial&) = default;
};

struct CandidateLearningSplit : cohort_learning::SplitSessions {
  std::int32_t purge_sessions = static_cast<std::int32_t>(cohort_learning::purge_sessions);

  static constexpr auto json_description() {
    return cohort_learning::split_description(
        "CandidateLearningSplit", tessary::json::field("purge_sessions", &CandidateLearningSplit::purge_sessions));
  }
  friend bool operator==(const CandidateLearningSplit&, const CandidateLearningSplit&) = default;
};

// The report. The members with initializers are the same in every report.
struct CandidateLearningResult {
  std::string contract{report_contract};
  std::string experiment_class{candidate_learning::experiment_class};
  std::string source_selection_contract;
  std::int32_t cohort_count = 0;
  std::int32_t timeline_session_count = 0;
  std::string earliest_session;
  std::string latest_session;
  // Value-initialized: g++ 12 takes the split's base for uninitialized when
  // the split is brace-initialized inside the report.
  CandidateLearningSplit split = CandidateLearningSplit();
  std::int32_t configurations_evaluated = 0;
  CandidateLearningParameters selected_challenger_parameters;
  CandidateLearningMetrics train_metrics;
  CandidateLearningMetrics validation_metrics;
  CandidateLearningMetrics holdout_metrics;
  CandidateLearningMetrics stressed_holdout_metrics;
  std::vector<CandidateLearningTrial> top_trials;
  std::vector<std::string> learned_parameter_scope =
      cohort_learning::texts_of(candidate_learning::learned_parameter_scope);
  std::vector<std::string> immutable_policy_scope =
      cohort_learning::texts_of(candidate_learning::immutable_policy_scope);
  std::vector<std::string> data_limitations = cohort_learning::texts_of(candidate_learning::data_limitations);
  std::string selection_bias{selection_bias_sentence};
  std::string proposal_status;
  evidence::PolicyEligibility eligibility;  // never follows the policy, never eligible
  bool automatic_application = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CandidateLearningResult;
    return json::describe(
        "CandidateLearningResult", json::field("contract", &R::contract),
        json::field("experiment_class", &R::experiment_class),
        json::field("source_selection_contract", &R::source_selection_contract),
        json::field("cohort_count", &R::cohort_count),
        json::field("timeline_session_count", &R::timeline_session_count),
        json::field("earliest_session", &R::earliest_session), json::field("latest_session", &R::latest_session),
        json::field("split", &R::split), json::field("configurations_evaluated", &R::configurations_evaluated),
        json::field("selected_challenger_parameters", &R::selected_challenger_parameters),
        json::field("train_metrics", &R::train_metrics), json::field("validation_metrics", &R::validation_metrics),
        json::field("holdout_metrics", &R::holdout_metrics),
        json::field("stressed_holdout_metrics", &R::stressed_holdout_metrics),
        json::field("top_trials", &R::top_trials), json::field("learned_parameter_scope", &R::learned_parameter_scope),
        json::field("immutable_policy_scope", &R::immutable_policy_scope),
        json::field("data_limitations", &R::data_limitations), json::field("selection_bias", &R::selection_bias),
        json::field("proposal_status", &R::proposal_status), json::include(&R::eligibility),
        json::field("automatic_application", &R::automatic_application));
  }
  friend bool operator==(const CandidateLearningResult&, const CandidateLearningResult&) = default;
};

enum class CandidateLearningErrorKind {
  InvalidInput,    // cohort size, contract, costs or a series
  TooFewSessions,  // the reference series is shorter than 600 sessions
  SplitTooShort,   // the purged windows do not fit
};
using CandidateLearningError = evidence::Error<CandidateLearningErrorKind>;

template <class T>
using LearningResult = std::expected<T, CandidateLearningError>;

// ---- Operations -----------------------------------------------------------------

// The 648 parameter sets in grid order (nested loops, lookback outermost,
// maximum selected names innermost).
const std::vector<CandidateLearningParameters>& parameter_grid();

// Learns the candidate parameters of a cohort: at least 2 series, a contract
// that is not blank, 0 <= cost_bps <= stressed_cost_bps, every series valid,
// at least 600 sessions in the reference series.
[[nodiscard]] LearningResult<CandidateLearningResult> learn_candidate_cohort_parameters(
    std::span<const CohortLearningSeries> series, std::string_view source_selection_contract,
    std::int32_t cost_bps = default_cost_bps, std::int32_t stressed_cost_bps = default_stressed_cost_bps);

// The proposal status of a selected trial and its two holdout evaluations.
std::string_view proposal_status(std::int32_t robust_objective_bps, const CandidateLearningMetrics& holdout,
                                 const CandidateLearningMetrics& stressed_holdout) noexcept;

// ---- For tests and benchmarks ---------------------------------------------------

namespace detail {

// The unrounded state of one window's evaluation, from which its metrics are
// rounded. Tests compare these bit for bit against an independent engine.
struct WindowTotals {
  std::int32_t episodes = 0;
  std::int32_t trades = 0;
  std::int32_t winning_trades = 0;
  cohort_learning::EquityPath path;
  double turnover = 0;
  friend bool operator==(const WindowTotals&, const WindowTotals&) = default;
};

CandidateLearningMetrics metrics_of(const WindowTotals& totals) noexcept;

// The whole grid over the train and the validation window with `cost_bps`,
// each in grid order, after the same input checks as the learning call.
struct GridTotals {
  std::vector<WindowTotals> train;
  std::vector<WindowTotals> validation;
};
[[nodiscard]] LearningResult<GridTotals> grid_totals(std::span<const CohortLearningSeries> series,
                                                     std::int32_t cost_bps = default_cost_bps);

// Every series' candidate at decision t under `parameters`, unrounded, in
// cohort order (absent candidates have `present` false and zeros).
struct RawCandidate {
  bool present = false;
  double score = 0;
  double trade_return = 0;
};
[[nodiscard]] LearningResult<std::vector<RawCandidate>> candidates_at(std::span<const CohortLearningSeries> series,
                                                                      const CandidateLearningParameters& parameters,
                                                                      std::int64_t t,
                                                                      std::int32_t cost_bps = default_cost_bps);

}  // namespace detail

}  // namespace ashare::candidate_learning
