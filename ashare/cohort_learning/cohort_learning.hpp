// What the two cohort learning engines share: the bar checks, the timeline and
// the alignment of every series on it, the chronological split, the
// basis-point rounding, the orders of signals and trials, and the adjustment
// crossing test in a form the engines can ask in constant time.
//
// Everything here is a pure function of its arguments. The arithmetic is the
// one both engines publish and is kept to the last bit: no fused multiply-add
// (the build passes -ffp-contract=off), no reassociation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tessary/json/record.hpp"

namespace ashare::cohort_learning {

// One stored daily bar as the engines read it: the unadjusted prices of one
// session.
struct CohortBar {
  std::string session;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  friend bool operator==(const CohortBar&, const CohortBar&) = default;
};

// An adjustment session with this text stands for "no date" and never removes
// a trade.
inline constexpr std::string_view undated_adjustment_session = "1900-01-01";

// Both engines' windows begin no earlier than this session index, and leave
// this many sessions between one window and the next.
inline constexpr std::int64_t train_start_index = 120;
inline constexpr std::int64_t purge_sessions = 65;

// ---- Input checks -------------------------------------------------------------

// Blank: nothing left once spaces, tabs, CR and LF are trimmed from both ends.
bool is_blank(std::string_view text) noexcept;

// At least two bars, each with a 10-character session, open, close and low
// above 0, high at or above open and close, low at or below open and close,
// volume at or above 0, and every session strictly after the one before it in
// the system's text order. (The comparisons are those of the checks, so a NaN
// passes them; the orders below place NaN deterministically.)
bool valid_bars(std::span<const CohortBar> bars) noexcept;

// ---- Timeline and alignment -------------------------------------------------------

// The position of the series with the most bars, the first in cohort order
// among equals. `Series` has a `bars` member. Precondition: not empty.
template <class Series>
std::size_t reference_series_index(std::span<const Series> series) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < series.size(); ++i) {
    if (series[i].bars.size() > series[best].bars.size()) best = i;
  }
  return best;
}

// The sessions of `bars`, in order.
std::vector<std::string> timeline_sessions(std::span<const CohortBar> bars);

// One series laid out on the timeline, column by column, for the engines'
// inner loops. Index i is timeline session i; `present[i]` is 0 where the
// series has no bar for that session (the prices there are 0 and never read).
struct AlignedColumns {
  std::vector<std::uint8_t> present;
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  // `adjustment_reach[e]`: the largest "first timeline index after the
  // adjustment session" over the dated adjustment sessions at or before
  // session e (0 when there is none). A trade entering at index a and exiting
  // at index e crosses an adjustment exactly when adjustment_reach[e] > a.
  std::vector<std::int64_t> adjustment_reach;

  std::int64_t size() const noexcept { return static_cast<std::int64_t>(present.size()); }
  bool has(std::int64_t i) const noexcept { return present[static_cast<std::size_t>(i)] != 0; }
  // Some dated adjustment session lies at or after the session of `entry` and
  // at or before the session of `exit` (both timeline indices, entry <= exit).
  bool crosses_adjustment(std::int64_t entry, std::int64_t exit) const noexcept {
    return adjustment_reach[static_cast<std::size_t>(exit)] > entry;
  }
};

// Walks the bars and the timeline together with one cursor: each timeline
// session takes the bar with an equal session text, bars on other sessions
// are dropped. The adjustment sessions are compared as texts against the
// timeline; they need not be sessions of it. Preconditions: both `bars` and
// `timeline` strictly ascending in text order.
AlignedColumns align_columns(std::span<const CohortBar> bars, std::span<const std::string> timeline,
                             std::span<const std::string> adjustment_sessions);

// ---- Split ------------------------------------------------------------------------

// A half-open range of timeline indices.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Window&, const Window&) = default;
};

// v = n / 2 and h = 3n / 4 (rounded down); train [120, v - 65), validation
// [v, h - 65), holdout [h, n).
struct SplitIndices {
  std::int64_t n = 0;
  std::int64_t v = 0;
  std::int64_t h = 0;
  Window train() const noexcept { return {train_start_index, v - purge_sessions}; }
  Window validation() const noexcept { return {v, h - purge_sessions}; }
  Window holdout() const noexcept { return {h, n}; }
};

SplitIndices split_indices(std::int64_t timeline_sessions) noexcept;

// Both purges fit: v < h - 65 and n - h > 65.
bool split_has_room(const SplitIndices& split) noexcept;

// The first and last session of each window: timeline[120], timeline[v - 66],
// timeline[v], timeline[h - 66], timeline[h], timeline[n - 1]. Precondition:
// split_has_room and n > 186.
struct SplitSessions {
  std::string train_start;
  std::string train_end;
  std::string validation_start;
  std::string validation_end;
  std::string holdout_start;
  std::string holdout_end;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SplitSessions;
    return json::describe("SplitSessions", json::field("train_start", &R::train_start),
                          json::field("train_end", &R::train_end),
                          json::field("validation_start", &R::validation_start),
                          json::field("validation_end", &R::validation_end),
                          json::field("holdout_start", &R::holdout_start), json::field("holdout_end", &R::holdout_end));
  }
  friend bool operator==(const SplitSessions&, const SplitSessions&) = default;
};
SplitSessions split_sessions(std::span<const std::string> timeline, const SplitIndices& split);

// The description of an engine's split, which extends SplitSessions: the six
// session keys first, then the engine's own fields.
template <class... Items>
constexpr auto split_description(std::string_view name, Items... items) {
  return std::apply([&](auto... sessions) { return tessary::json::describe(name, sessions..., items...); },
                    SplitSessions::json_description().items);
}

// ---- Numbers and orders -----------------------------------------------------------

// A fraction in basis points: x * 10000 rounded half away from zero; NaN gives
// 0; values at or beyond the signed 32-bit range give its ends.
std::int32_t round_bps(double fraction) noexcept;

// The compounded value of a window's episodes, its running peak and its
// largest fall from a peak, all starting from 1, 1 and 0.
struct EquityPath {
  double equity = 1;
  double peak = 1;
  double drawdown = 0;

  // equity x (1 + r), then the peak and the drawdown 1 - equity / peak.
  void add_return(double episode_return) noexcept;
  double total_return() const noexcept { return equity - 1.0; }
  friend bool operator==(const EquityPath&, const EquityPath&) = default;
};

// Both engines' objective: the total return less twice the drawdown and a
// charge of 5 bps per unit of turnover, in basis points.
std::int32_t objective_bps(const EquityPath& path, double turnover) noexcept;

// Signals: the higher score first, every number before NaN, then the symbol in
// the system's text order, then the earlier cohort position, so that no two
// signals of one decision are ever left unordered.
bool signal_before(double score_a, std::string_view symbol_a, std::size_t position_a, double score_b,
                   std::string_view symbol_b, std::size_t position_b) noexcept;

// Trials: the higher robust value first, then the higher validation objective,
// then the earlier grid position, so that every run selects the same trial.
struct TrialKey {
  std::int32_t robust_bps = 0;
  std::int32_t validation_objective_bps = 0;
  std::size_t grid_index = 0;
};
bool trial_before(const TrialKey& a, const TrialKey& b) noexcept;

// ---- Report pieces ------------------------------------------------------------------

// The texts, in order: the fixed lists a report carries.
std::vector<std::string> texts_of(std::span<const std::string_view> texts);

}  // namespace ashare::cohort_learning
