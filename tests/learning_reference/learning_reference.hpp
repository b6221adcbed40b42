// Naive engines for the two cohort learning programs, written step by step
// from their descriptions with nothing cached and nothing shared with the
// production engines but the result records: optional bars on the timeline,
// adjustment sessions compared as texts, every observation and trade
// recomputed where it is needed. The production engines must match them bit
// for bit; the benchmarks time both.
//
// Also: a generator of random cohorts with breakouts, gaps, missing sessions
// and adjustment events, seeded so that every run builds the same cohort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/candidate_learning/candidate_learning.hpp"
#include "ashare/cohort_learning/cohort_learning.hpp"
#include "ashare/post_filter_rl/post_filter_rl.hpp"

namespace tests::learning_reference {

// ---- Candidate learning ---------------------------------------------------------

namespace candidate = ashare::candidate_learning;

// With `totals`, also every set's unrounded train and validation totals.
candidate::LearningResult<candidate::CandidateLearningResult> reference_learn_candidate(
    std::span<const candidate::CohortLearningSeries> series, std::string_view source_selection_contract,
    std::int32_t cost_bps = candidate::default_cost_bps,
    std::int32_t stressed_cost_bps = candidate::default_stressed_cost_bps,
    candidate::detail::GridTotals* totals = nullptr);

candidate::LearningResult<std::vector<candidate::detail::RawCandidate>> reference_candidates_at(
    std::span<const candidate::CohortLearningSeries> series, const candidate::CandidateLearningParameters& parameters,
    long long t, int cost_bps = candidate::default_cost_bps);

// ---- Post-filter learning -------------------------------------------------------

namespace post = ashare::post_filter_rl;

// With `totals`, also every action's unrounded train and validation totals.
post::RlResult<post::PostFilterRlResult> reference_train_post_filter(const post::PostFilterRlInput& input,
                                                                     post::detail::GridTotals* totals = nullptr);

post::RlResult<post::detail::WindowTotals> reference_action_totals(const post::PostFilterRlInput& input,
                                                                   const post::PolicyTuningAction& action,
                                                                   long long start, long long end, int cost_bps);

post::RlResult<std::vector<post::detail::RawObservation>> reference_observations_at(
    const post::PostFilterRlInput& input, const post::PolicyTuningAction& action, long long t);

// "price-volume.breakout-confirmed-entry" and count - 1 other ids.
std::vector<std::string> criterion_catalog(int count = 80);
// A plausible tuning-start action, off the grid.
post::PolicyTuningAction starting_action();

// ---- Random cohorts -------------------------------------------------------------

struct CohortShape {
  int series = 3;
  int sessions = 640;  // of the longest series
  std::uint64_t seed = 1;
  double missing_bar_chance = 0.002;  // per bar, outside the longest series
  int adjustments_per_series = 1;     // random sessions, some off the timeline
  bool short_series = true;           // some series start late
};

struct RandomSeries {
  std::string symbol;
  std::string name;
  std::vector<ashare::cohort_learning::CohortBar> bars;
  std::vector<std::string> adjustment_sessions;
};

// Trending stretches with breakouts on heavy volume, quiet stretches, sharp
// drops that gap through stops, and flat prices that make exact ties. Every
// bar passes the engines' bar checks.
// `last_session`: the weekday of the last session of the longest series;
// empty: the series start on 2019-12-30.
std::vector<RandomSeries> random_cohort(const CohortShape& shape, std::string_view last_session = {});

std::vector<candidate::CohortLearningSeries> candidate_series(std::span<const RandomSeries> cohort);
std::vector<post::PostFilterSeries> post_filter_series(std::span<const RandomSeries> cohort);

// "YYYY-MM-DD" of the i-th weekday counted from Monday 2019-12-30 (index 0).
std::string weekday_session(int index);
// The index of a weekday session ("YYYY-MM-DD"), or -1 for a weekend day or a
// text of another form.
int weekday_index(std::string_view session);

// Writes the cohort's bars into the market store at `db` as per-symbol
// history of the learning programs' provider (securities named as the series,
// board "main"), through the store's own ingest.
void seed_store(const std::string& db, std::span<const RandomSeries> cohort);
// The actions bundle text holding the series' adjustment sessions as its
// qfq_factors rows (with a row of 1900-01-01 and a repeat, as real bundles
// carry).
std::string actions_bundle(const RandomSeries& series);

}  // namespace tests::learning_reference
