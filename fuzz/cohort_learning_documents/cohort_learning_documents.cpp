// One input from outside taken as both documents the learning programs read
// besides the store: a selection (under each program's rules) and a symbol's
// actions bundle. Oracle: a selection that passes holds distinct symbols, at
// least the program's minimum and no more than its entry bound, and names the
// contracts the program accepts; the adjustment sessions hold no undated
// session and no repeat.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ashare/cohort_history/cohort_history.hpp"
#include "tessary/json/json.hpp"

namespace ch = ashare::cohort_history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto sessions = ch::adjustment_sessions_in(bytes);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i] == "1900-01-01") __builtin_trap();
    if (std::find(sessions.begin() + static_cast<std::ptrdiff_t>(i) + 1, sessions.end(), sessions[i]) != sessions.end())
      __builtin_trap();
  }

  auto document = tessary::json::parse(bytes);
  if (!document) return 0;
  for (const ch::CohortRules* rules : {&ch::post_filter_rules, &ch::candidate_rules}) {
    auto selection = ch::selection_symbols(*document, *rules);
    if (!selection) {
      if (selection.error().kind != ch::CohortHistoryError::Kind::Fatal || selection.error().text.empty())
        __builtin_trap();
      continue;
    }
    const auto& symbols = selection->symbols;
    if (symbols.size() < rules->minimum_symbols || symbols.size() > ch::maximum_cohort_entries) __builtin_trap();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (std::find(symbols.begin() + static_cast<std::ptrdiff_t>(i) + 1, symbols.end(), symbols[i]) != symbols.end())
        __builtin_trap();
    }
    const bool accepted =
        selection->contract == ch::queue_contract || selection->contract == ch::cohort_contract ||
        (rules->accepts_policy_filter_report && selection->contract == ch::policy_filter_report_contract);
    if (!accepted) __builtin_trap();
  }
  return 0;
}
