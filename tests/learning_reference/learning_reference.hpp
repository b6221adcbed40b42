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

namespace tests::learning_reference {

// ---- Candidate learning ---------------------------------------------------------

namespace candidate = ashare::candidate_learning;

candidate::LearningResult<candidate::CandidateLearningResult> reference_learn_candidate(
    std::span<const candidate::CohortLearningSeries> series, std::string_view source_selection_contract,
    std::int32_t cost_bps = candidate::default_cost_bps,
    std::int32_t stressed_cost_bps = candidate::default_stressed_cost_bps);

candidate::LearningResult<candidate::detail::GridTotals> reference_candidate_grid_totals(
    std::span<const candidate::CohortLearningSeries> series, std::int32_t cost_bps = candidate::default_cost_bps);

// ---- Random cohorts -------------------------------------------------------------

struct CohortShape {
  int series = 3;
  int sessions = 640;               // of the longest series
  std::uint64_t seed = 1;
  double missing_bar_chance = 0.002;  // per bar, outside the longest series
  int adjustments_per_series = 1;    // random sessions, some off the timeline
  bool short_series = true;          // some series start late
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
std::vector<RandomSeries> random_cohort(const CohortShape& shape);

std::vector<candidate::CohortLearningSeries> candidate_series(std::span<const RandomSeries> cohort);

// "YYYY-MM-DD" of the i-th weekday counted from 2020-01-01.
std::string weekday_session(int index);

}  // namespace tests::learning_reference
