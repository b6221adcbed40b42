// The steps that the two learning descriptions state alike, each written once
// for both naive engines.
#pragma once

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

}  // namespace tests::learning_reference
