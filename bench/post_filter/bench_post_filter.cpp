// The post-filter learning engine's whole grid of 5,832 actions over seeded
// random cohorts of 100 series x 1,023 bars (the program's largest input) and
// of 2 series x 700 bars (its smallest), against the naive reference engine in
// the same run, with their ratios. Both engines must print the same report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "bench/support/mean_time_reporter.hpp"
#include "tests/learning_reference/learning_reference.hpp"

namespace {

namespace post = ashare::post_filter_rl;
namespace ref = tests::learning_reference;

// Holds the data that input() hands to an engine. The criteria come from the member initializer,
// but a new Cohort has no series yet, and cohort() takes that emptiness as the sign that they
// still have to be generated.
struct Cohort {
  std::vector<post::PostFilterSeries> series;
  std::vector<std::string> criteria = ref::criterion_catalog(80);
  // Called inside the timed loop of both engines, so the cost of building the input is part of
  // both figures.
  post::PostFilterRlInput input() const {
    return {series,
            "kestrane.post-basic-filter-candidate-cohort.v1",
            "sha256:selection",
            "sha256:catalog",
            criteria,
            "2026-07-28",
            ref::starting_action()};
  }
};

const Cohort& cohort(int series, int bars) {
  static std::map<std::pair<int, int>, Cohort> cohorts;
  // The first request for a shape inserts an empty entry, and later ones find it filled, so both
  // engines train on the same data and generation stays outside their timed loops. References into
  // a std::map survive later insertions, so the one returned stays valid.
  Cohort& c = cohorts[{series, bars}];
  if (c.series.empty()) c.series = ref::post_filter_series(ref::random_cohort({series, bars, 2026, 0.002, 1, true}));
  return c;
}

// The last report of each engine per cohort, compared once the runs are done.
std::map<std::pair<int, int>, post::RlResult<post::PostFilterRlResult>> production_reports, reference_reports;

void BM_Production(benchmark::State& state, int series, int bars) {
  const Cohort& c = cohort(series, bars);
  for (auto _ : state) {
    auto result = post::train_full_policy_post_filter(c.input());
    benchmark::DoNotOptimize(result);
    // Overwrites the report of the previous iteration, so one report per shape is left for main to
    // compare after the runs.
    production_reports.insert_or_assign({series, bars}, std::move(result));
  }
}

void BM_Reference(benchmark::State& state, int series, int bars) {
  const Cohort& c = cohort(series, bars);
  for (auto _ : state) {
    auto result = ref::reference_train_post_filter(c.input());
    benchmark::DoNotOptimize(result);
    reference_reports.insert_or_assign({series, bars}, std::move(result));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::pair<int, int> shapes[] = {{100, 1023}, {2, 700}};

  for (const auto& [series, bars] : shapes) {
    const std::string shape = std::to_string(series) + "x" + std::to_string(bars);
    // The benchmark runs after this loop has ended, so the lambdas capture plain copies by value
    // instead of referring to the loop's bindings.
    const int s = series;
    const int b = bars;
    benchmark::RegisterBenchmark(("post_filter/" + shape + "/production").c_str(), [s, b](benchmark::State& state) {
      BM_Production(state, s, b);
    })->Unit(benchmark::kMillisecond);
    auto* slow =
        benchmark::RegisterBenchmark(("post_filter/" + shape + "/reference").c_str(), [s, b](benchmark::State& state) {
          BM_Reference(state, s, b);
        })->Unit(benchmark::kMillisecond);
    // The reference takes many seconds on the large cohort: one run suffices.
    if (series > 10) slow->Iterations(1);
  }
  bench_support::MeanTimeReporter reporter;
  // The names looked up below must be spelled exactly as they were registered above, since they
  // are the key to each measured time.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-12s %14s %14s %8s\n", "cohort", "production ms", "reference ms", "ratio");
  for (const auto& [series, bars] : shapes) {
    const std::string shape = std::to_string(series) + "x" + std::to_string(bars);
    const double p = reporter.time_of("post_filter/" + shape + "/production");
    const double r = reporter.time_of("post_filter/" + shape + "/reference");
    // A benchmark filter on the command line can leave out either engine. Such a row is dropped,
    // which also keeps the division below away from zero. With 800 ms against 20,000 ms the ratio
    // prints as 25.0x.
    if (p <= 0 || r <= 0) continue;
    std::printf("%-12s %14.1f %14.1f %7.1fx\n", shape.c_str(), p, r, r / p);
  }
  std::printf("(targets: the whole grid over 100 x 1023 under 1000 ms on one core, at least 20x the reference)\n");
  for (const auto& shape : shapes) {
    const auto p = production_reports.find(shape);
    const auto r = reference_reports.find(shape);
    if (p == production_reports.end() || r == reference_reports.end()) continue;
    // Both results must hold a report before they are dereferenced. If either engine returned an
    // error, the line says NO, even when both failed.
    const bool same = p->second && r->second && *p->second == *r->second;
    std::printf("cohort %d x %d: production report equals the reference report: %s\n", shape.first, shape.second,
                same ? "yes" : "NO");
  }
  benchmark::Shutdown();
  return 0;
}
