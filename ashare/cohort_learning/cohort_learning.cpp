/*
 * Turns daily bars into the figures and orderings a cohort learning run is built on. Bars that
 * pass valid_bars are strictly ascending, and both the cursor walk and the binary searches of
 * align_columns depend on that order. split_indices is followed by split_has_room before
 * split_sessions, which indexes the timeline without checks. Returns are compounded in an
 * EquityPath, reduced to whole basis points by objective_bps, and such integers are what
 * trial_before ranks. No state is kept between calls.
 */
#include "ashare/cohort_learning/cohort_learning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessary/text/text.hpp"

namespace ashare::cohort_learning {

using tessary::text::compare_text;

bool is_blank(std::string_view text) noexcept { return tessary::text::is_blank(text); }

bool valid_bars(std::span<const CohortBar> bars) noexcept {
  if (bars.size() < 2) return false;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const CohortBar& bar = bars[i];
    // Length is counted in UTF-16 units and is the only test of the text's form; it is not parsed
    // as a date.
    if (tessary::text::utf16_length(bar.session) != 10) return false;
    if (bar.open <= 0 || bar.high < bar.open || bar.high < bar.close || bar.close <= 0 || bar.low > bar.close ||
        bar.low <= 0 || bar.low > bar.open || bar.volume < 0) {
      return false;
    }
    // Using >= rejects a repeated session as well as one out of order.
    if (i > 0 && compare_text(bars[i - 1].session, bar.session) >= 0) return false;
  }
  return true;
}

std::vector<std::string> timeline_sessions(std::span<const CohortBar> bars) {
  std::vector<std::string> out;
  out.reserve(bars.size());
  for (const CohortBar& bar : bars) out.push_back(bar.session);
  return out;
}

namespace {

// First index whose session sorts at or after `text` (strict: after it).
std::int64_t first_index_from(std::span<const std::string> timeline, std::string_view text, bool strict) {
  // For a text on the timeline the two searches differ by one; for an absent text they agree. On
  // sessions A, C: A gives 0, or 1 when strict, and B gives 1 both ways. The comparison must be
  // the one that sorted the timeline.
  const auto it =
      strict ? std::upper_bound(timeline.begin(), timeline.end(), text,
                                [](std::string_view t, const std::string& s) { return compare_text(t, s) < 0; })
             : std::lower_bound(timeline.begin(), timeline.end(), text,
                                [](const std::string& s, std::string_view t) { return compare_text(s, t) < 0; });
  return static_cast<std::int64_t>(it - timeline.begin());
}

}  // namespace

AlignedColumns align_columns(std::span<const CohortBar> bars, std::span<const std::string> timeline,
                             std::span<const std::string> adjustment_sessions) {
  const std::size_t n = timeline.size();
  AlignedColumns out;
  out.present.assign(n, 0);
  out.open.assign(n, 0);
  out.high.assign(n, 0);
  out.low.assign(n, 0);
  out.close.assign(n, 0);
  out.volume.assign(n, 0);
  out.adjustment_reach.assign(n, 0);

  // The cursor never moves back, so the walk is linear in bars plus timeline.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Equal texts are the common case and the cheapest test.
    while (cursor < bars.size() && bars[cursor].session != timeline[i] &&
           compare_text(bars[cursor].session, timeline[i]) < 0)
      ++cursor;
    if (cursor < bars.size() && bars[cursor].session == timeline[i]) {
      const CohortBar& bar = bars[cursor];
      out.present[i] = 1;
      out.open[i] = bar.open;
      out.high[i] = bar.high;
      out.low[i] = bar.low;
      out.close[i] = bar.close;
      out.volume[i] = bar.volume;
    }
  }

  // An adjustment session s lies within [timeline[a], timeline[e]] exactly
  // when a < (first index after s) and (first index at or after s) <= e, so
  // for each exit index the largest such "first index after" over the
  // sessions reachable from it answers every entry at once.
  for (const std::string& session : adjustment_sessions) {
    if (session == undated_adjustment_session) continue;
    const std::int64_t from = first_index_from(timeline, session, false);
    const std::int64_t after = first_index_from(timeline, session, true);
    // A session after the whole timeline has from == n: no exit reaches it, and the index would be
    // out of range. One before the timeline stores 0, which no entry index is below.
    if (from < static_cast<std::int64_t>(n)) {
      auto& reach = out.adjustment_reach[static_cast<std::size_t>(from)];
      reach = std::max(reach, after);
    }
  }
  // A running maximum, taken after all sessions are placed. A session at index 2 stores 3, carried
  // to later exits: entry 2 crosses it (3 > 2), entry 3 does not.
  for (std::size_t i = 1; i < n; ++i) {
    out.adjustment_reach[i] = std::max(out.adjustment_reach[i], out.adjustment_reach[i - 1]);
  }
  return out;
}

SplitIndices split_indices(std::int64_t timeline_sessions) noexcept {
  // Multiplying before dividing matters: n = 702 gives h = 526, whereas 3 * (702 / 4) is 525.
  return {timeline_sessions, timeline_sessions / 2, (3 * timeline_sessions) / 4};
}

bool split_has_room(const SplitIndices& split) noexcept {
  return split.v < split.h - purge_sessions && split.n - split.h > purge_sessions;
}

SplitSessions split_sessions(std::span<const std::string> timeline, const SplitIndices& split) {
  auto at = [&](std::int64_t i) { return timeline[static_cast<std::size_t>(i)]; };
  // Window ends are exclusive, hence the extra -1. For n = 1000 the indices are 120, 434, 500,
  // 684, 750 and 999.
  return {at(train_start_index), at(split.v - purge_sessions - 1),
          at(split.v),           at(split.h - purge_sessions - 1),
          at(split.h),           at(split.n - 1)};
}

std::int32_t round_bps(double fraction) noexcept {
  const double y = fraction * 10000.0;
  const double rounded = y >= 0 ? std::floor(y + 0.5) : std::ceil(y - 0.5);
  // NaN and out-of-range values must be caught before the cast, which is undefined for them.
  if (std::isnan(rounded)) return 0;
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

void EquityPath::add_return(double episode_return) noexcept {
  equity = equity * (1.0 + episode_return);
  // The peak moves first, so a new high has no fall. Returns of +10% and -20% give equity 0.88,
  // peak 1.1 and drawdown 0.2.
  peak = std::max(peak, equity);
  drawdown = std::max(drawdown, 1.0 - equity / peak);
}

std::int32_t objective_bps(const EquityPath& path, double turnover) noexcept {
  // Return 0.10, drawdown 0.03 and turnover 20 give 0.10 - 0.06 - 0.01, or 300 bps.
  return round_bps((path.total_return() - (path.drawdown + path.drawdown)) + turnover * -0.0005);
}

bool signal_before(double score_a, std::string_view symbol_a, std::size_t position_a, double score_b,
                   std::string_view symbol_b, std::size_t position_b) noexcept {
  const bool nan_a = std::isnan(score_a);
  const bool nan_b = std::isnan(score_b);
  // NaN is settled before any score comparison, since it compares false with everything and would
  // break a sort's ordering. Two NaN scores fall through to the symbol.
  if (nan_a != nan_b) return nan_b;
  if (!nan_a) {
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
  }
  if (const int order = compare_text(symbol_a, symbol_b); order != 0) return order < 0;
  return position_a < position_b;
}

bool trial_before(const TrialKey& a, const TrialKey& b) noexcept {
  if (a.robust_bps != b.robust_bps) return a.robust_bps > b.robust_bps;
  if (a.validation_objective_bps != b.validation_objective_bps)
    return a.validation_objective_bps > b.validation_objective_bps;
  return a.grid_index < b.grid_index;
}

std::vector<std::string> texts_of(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace ashare::cohort_learning
