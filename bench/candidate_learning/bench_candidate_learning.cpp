// The candidate learning engine over a seeded random cohort of 100 series x
// 1,023 bars (the program's largest input), against the naive reference
// engine in the same run, with their ratio. Both must print the same report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ashare/candidate_learning/candidate_learning.hpp"
#include "bench/support/mean_time_reporter.hpp"
#include "tests/learning_reference/learning_reference.hpp"

namespace {

namespace cand = ashare::candidate_learning;
namespace ref = tests::learning_reference;

const std::vector<cand::CohortLearningSeries>& cohort() {
  static const auto series = ref::candidate_series(ref::random_cohort({100, 1023, 2026, 0.002, 1, true}));
  return series;
}

// The last report of each engine, compared once the runs are done.
std::optional<cand::LearningResult<cand::CandidateLearningResult>> production_report, reference_report;

void BM_Production(benchmark::State& state) {
  for (auto _ : state) {
    auto result = cand::learn_candidate_cohort_parameters(cohort(), "kestrane.post-basic-filter-candidate-cohort.v1");
    benchmark::DoNotOptimize(result);
    production_report = std::move(result);
  }
}

void BM_Reference(benchmark::State& state) {
  for (auto _ : state) {
    auto result = ref::reference_learn_candidate(cohort(), "kestrane.post-basic-filter-candidate-cohort.v1");
    benchmark::DoNotOptimize(result);
    reference_report = std::move(result);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  benchmark::RegisterBenchmark("candidate/production", BM_Production)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("candidate/reference", BM_Reference)->Unit(benchmark::kMillisecond)->Iterations(3);
  bench_support::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double p = reporter.time_of("candidate/production");
  const double r = reporter.time_of("candidate/reference");
  if (p > 0 && r > 0) {
    std::printf("\nproduction %.1f ms, reference %.1f ms: the production engine is %.1fx faster (target: 10x)\n", p, r,
                r / p);
  }
  if (production_report && reference_report) {
    const bool same = *production_report && *reference_report && **production_report == **reference_report;
    std::printf("cohort 100 x 1023: production report equals the reference report: %s\n", same ? "yes" : "NO");
  }
  benchmark::Shutdown();
  return 0;
}
