// A console reporter (everything on standard output) that also keeps each
// benchmark's mean wall time per iteration, in the benchmark's own unit, so
// that a bench program can print ratios between two engines after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class MeanTimeReporter : public benchmark::ConsoleReporter {
 public:
  MeanTimeReporter() : ConsoleReporter(OO_Tabular) {
    SetOutputStream(&std::cout);
    SetErrorStream(&std::cout);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  // The time of a benchmark by name, or a negative number when it did not run.
  double time_of(const std::string& name) const {
    const auto it = times.find(name);
    return it == times.end() ? -1 : it->second;
  }

  std::map<std::string, double> times;
};

}  // namespace bench_support
