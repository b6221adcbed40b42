// What the learning programs' end-to-end tests share: a seeded store of
// random cohort history with the actions files of its symbols, selection
// documents over it, and the report the naive reference engine expects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/learning_reference/learning_reference.hpp"
#include "tests/support/support.hpp"

namespace tests::learning_programs {

inline const std::filesystem::path fixtures_dir = KESTRANE_FIXTURES_DIR;

// A store at <dir>/market.sqlite holding `cohort`, and an actions root at
// <dir>/actions with one bundle per symbol that has adjustment sessions.
struct SeededCohort {
  support::TempDir dir;
  std::vector<learning_reference::RandomSeries> cohort;
  std::string db() const { return (dir / "market.sqlite").string(); }
  std::string actions() const { return (dir / "actions").string(); }

  explicit SeededCohort(const learning_reference::CohortShape& shape,
                        const std::function<void(std::vector<learning_reference::RandomSeries>&)>& edit = {})
      : cohort(learning_reference::random_cohort(shape)) {
    // An edit (a symbol of another form, other adjustments) comes before the store sees the cohort.
    if (edit) edit(cohort);
    learning_reference::seed_store(db(), cohort);
    for (const auto& s : cohort) {
      if (!s.adjustment_sessions.empty())
        support::write_file(dir / "actions" / (s.symbol + ".json"), learning_reference::actions_bundle(s));
    }
  }

  // A selection document of the given contract listing every symbol (the
  // first one twice), written to <dir>/<name>.
  std::string selection(const std::string& name,
                        const std::string& contract = "kestrane.post-basic-filter-candidate-cohort.v1",
                        const std::string& array = "candidates") const {
    std::string text = "{\"contract\":\"" + contract + "\",\"" + array + "\":[";
    for (std::size_t i = 0; i < cohort.size(); ++i) text += "{\"symbol\":\"" + cohort[i].symbol + "\"},";
    text += "{\"symbol\":\"" + cohort[0].symbol + "\"}]}";
    const std::string path = (dir / name).string();
    support::write_file(path, text);
    return path;
  }

  // The cohort as the programs load it: the adjustment sessions of the
  // actions files, repeats and undated ones dropped.
  std::vector<learning_reference::RandomSeries> as_loaded() const {
    auto out = cohort;
    for (auto& s : out) {
      std::vector<std::string> kept;
      for (const std::string& session : s.adjustment_sessions) {
        if (session != "1900-01-01" && std::find(kept.begin(), kept.end(), session) == kept.end())
          kept.push_back(session);
      }
      s.adjustment_sessions = kept;
    }
    return out;
  }
};

// A run ended by a failure line: exactly that line, then the abort.
inline void expect_failure_line(const support::ProgramResult& r, const std::string& line) {
  support::expect_aborted_with(r, line + "\n");
}

}  // namespace tests::learning_programs
