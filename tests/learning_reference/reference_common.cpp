/*
 * Checks bar lists, lines them up with a timeline and settles session order, score order, rounding
 * and split positions. The functions keep no state between calls, and the order of sessions is
 * decided by text_compare throughout. valid_bar_list establishes the strictly ascending order that
 * align_bars relies on, so a list is validated before it is aligned.
 */
#include "tests/learning_reference/reference_common.hpp"

#include <cmath>

#include "tessary/text/text.hpp"

namespace tests::learning_reference {

using ashare::cohort_learning::CohortBar;

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

int text_compare(std::string_view a, std::string_view b) { return tessary::text::compare_text(a, b); }

bool valid_bar_list(std::span<const CohortBar> bars) {
  if (bars.size() < 2) return false;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const CohortBar& b = bars[i];
    if (tessary::text::utf16_length(b.session) != 10) return false;
    if (b.open <= 0 || b.high < b.open || b.high < b.close || b.close <= 0 || b.low > b.close || b.low <= 0 ||
        b.low > b.open || b.volume < 0)
      return false;
    if (i >= 1 && !(text_compare(bars[i - 1].session, b.session) < 0)) return false;
  }
  return true;
}

int compare_score_descending(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return 0;
  if (std::isnan(a)) return 1;
  if (std::isnan(b)) return -1;
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

bool crosses_adjustment_event(std::span<const std::string> adjustment_sessions, std::string_view entry_session,
                              std::string_view exit_session) {
  for (const std::string& s : adjustment_sessions) {
    if (s == "1900-01-01") continue;
    if (text_compare(s, entry_session) >= 0 && text_compare(s, exit_session) <= 0) return true;
  }
  return false;
}

// Rounds halves away from zero: y = 2.5 gives floor(3.0) = 3, and y = -2.5 gives ceil(-3.0) = -3.
// NaN becomes 0 and values beyond int are clamped, both before the cast, which would be undefined
// for them.
int reference_round_bps(double fraction) {
  const double y = fraction * 10000;
  double r;
  if (y >= 0) {
    r = std::floor(y + 0.5);
  } else {
    r = std::ceil(y - 0.5);
  }
  if (std::isnan(r)) return 0;
  if (r >= 2147483647) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}

// The cursor only moves forward, so bars and timeline must both ascend. The result has one entry
// per timeline session; a bar whose session is not in the timeline is passed over.
std::vector<std::optional<CohortBar>> align_bars(std::span<const CohortBar> bars,
                                                 std::span<const std::string> timeline) {
  std::vector<std::optional<CohortBar>> out;
  std::size_t cursor = 0;
  for (const std::string& session : timeline) {
    while (cursor < bars.size() && text_compare(bars[cursor].session, session) < 0) ++cursor;
    if (cursor < bars.size() && text_compare(bars[cursor].session, session) == 0) {
      out.push_back(bars[cursor]);
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

// Needs more than 120 sessions, with v and h at least 66 and below n. For n = 240, v = 120 and h =
// 180 the positions are 120, 54, 120, 114, 180 and 239.
ashare::cohort_learning::SplitSessions reference_split_sessions(std::span<const std::string> timeline, long long v,
                                                                long long h) {
  auto at = [&](long long i) { return timeline[static_cast<std::size_t>(i)]; };
  const long long n = static_cast<long long>(timeline.size());
  return {at(120), at(v - 66), at(v), at(h - 66), at(h), at(n - 1)};
}

}  // namespace tests::learning_reference
