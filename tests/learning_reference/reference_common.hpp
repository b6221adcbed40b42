// The steps that the two learning descriptions state alike, each written once
// for both naive engines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/cohort_learning/cohort_learning.hpp"

namespace tests::learning_reference {

bool blank(std::string_view text);
// The system's text order: shorter first, then UTF-16 code units.
int text_compare(std::string_view a, std::string_view b);
// At least 2 bars, each of the bar checks, sessions strictly ascending.
bool valid_bar_list(std::span<const ashare::cohort_learning::CohortBar> bars);
// Negative when a sorts first: the higher score first; a number before NaN.
int compare_score_descending(double a, double b);
bool crosses_adjustment_event(std::span<const std::string> adjustment_sessions, std::string_view entry_session,
                              std::string_view exit_session);
int reference_round_bps(double fraction);
std::vector<std::optional<ashare::cohort_learning::CohortBar>> align_bars(
    std::span<const ashare::cohort_learning::CohortBar> bars, std::span<const std::string> timeline);

// A trial and its position in the grid.
template <class Trial>
struct IndexedTrial {
  Trial trial;
  std::size_t index;
};

// Sorts trials by `robust` (a member pointer) descending, then by the
// validation objective descending, then by grid position.
template <class Trial>
void sort_trials(std::vector<IndexedTrial<Trial>>& trials, std::int32_t Trial::*robust) {
  std::sort(trials.begin(), trials.end(), [robust](const IndexedTrial<Trial>& a, const IndexedTrial<Trial>& b) {
    if (a.trial.*robust != b.trial.*robust) return a.trial.*robust > b.trial.*robust;
    if (a.trial.validation.objective_bps != b.trial.validation.objective_bps)
      return a.trial.validation.objective_bps > b.trial.validation.objective_bps;
    return a.index < b.index;
  });
}

// The six split sessions of a timeline of n sessions with v = n / 2, h = 3n / 4.
ashare::cohort_learning::SplitSessions reference_split_sessions(std::span<const std::string> timeline, long long v,
                                                                long long h);

}  // namespace tests::learning_reference
