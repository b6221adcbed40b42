#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/learning_reference/learning_reference.hpp"

namespace tests::learning_reference {
namespace {

using ashare::cohort_learning::CohortBar;

// SplitMix64: a fixed sequence for a seed on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
std::string civil(long long days) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", y, m, d);
  return text;
}

// 2019-12-30, a Monday, as days since 1970-01-01.
constexpr long long first_monday = 18260;

double cents(double price) { return std::max(0.01, std::round(price * 100.0) / 100.0); }

// One regime per session, shared by the whole cohort so that breakouts
// cluster and baskets fill; each series still draws its own moves.
std::vector<int> market_regimes(Random& random, int sessions) {
  std::vector<int> out;
  int regime = 0;
  int left = 0;
  for (int i = 0; i < sessions; ++i) {
    if (left == 0) {
      regime = random.below(9);
      left = 5 + random.below(40);
    }
    --left;
    out.push_back(regime);
  }
  return out;
}

std::vector<CohortBar> price_path(Random& random, std::span<const int> regimes) {
  std::vector<CohortBar> bars;
  bars.reserve(regimes.size());
  double close = random.between(5, 60);
  double base_volume = random.between(2e5, 5e6);
  for (std::size_t i = 0; i < regimes.size(); ++i) {
    // Now and then a series goes its own way.
    const int regime = random.chance(0.15) ? random.below(9) : regimes[i];
    double gap = random.between(-0.004, 0.004);
    double move = 0;
    double volume_factor = random.between(0.6, 1.4);
    switch (regime) {
      case 0:  // rising
      case 5:
      case 6:
      case 7:
      case 8:
        move = random.between(-0.004, 0.03);
        if (random.chance(0.15)) {
          move += 0.04;
          volume_factor *= random.between(1.5, 4.0);
        }
        break;
      case 1:  // quiet
        move = random.between(-0.006, 0.006);
        break;
      case 2:  // falling, sometimes through a gap
        move = random.between(-0.025, 0.008);
        if (random.chance(0.1)) gap = -random.between(0.04, 0.09);
        break;
      case 3:  // flat: whole bars at one price
        gap = 0;
        move = 0;
        break;
      default:  // volatile breakouts
        move = random.between(-0.03, 0.035);
        if (random.chance(0.3)) {
          move += 0.05;
          volume_factor *= random.between(2.0, 5.0);
        }
        break;
    }
    // Rising days trade more, so that breakouts come on heavy volume.
    volume_factor *= random.between(0.5, 1.0) + 25 * std::max(0.0, move);
    const double open = cents(close * (1 + gap));
    const double next_close = cents(open * (1 + move));
    double high = std::max(open, next_close);
    double low = std::min(open, next_close);
    if (regime != 3) {
      high = cents(high * (1 + random.between(0, 0.006)));
      low = std::max(0.01, cents(low * (1 - random.between(0, 0.02))));
    }
    close = next_close;
    base_volume = std::max(1e4, base_volume * random.between(0.97, 1.03));
    const double volume = regime == 3 ? base_volume : std::round(base_volume * volume_factor);
    bars.push_back({"", open, high, low, close, volume});
  }
  return bars;
}

}  // namespace

std::string weekday_session(int index) { return civil(first_monday + 7LL * (index / 5) + index % 5); }

int weekday_index(std::string_view session) {
  int y = 0, m = 0, d = 0;
  if (session.size() != 10 || std::sscanf(std::string(session).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return -1;
  // Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468 - first_monday;
  if (days < 0 || days % 7 >= 5) return -1;
  const int index = static_cast<int>((days / 7) * 5 + days % 7);
  return weekday_session(index) == session ? index : -1;
}

std::vector<RandomSeries> random_cohort(const CohortShape& shape, std::string_view last_session) {
  Random random(shape.seed * 0x2545F4914F6CDD1DULL + 17);
  const int first = last_session.empty() ? 0 : std::max(0, weekday_index(last_session) - shape.sessions + 1);
  const std::vector<int> regimes = market_regimes(random, shape.sessions);
  std::vector<RandomSeries> out;
  for (int s = 0; s < shape.series; ++s) {
    RandomSeries series;
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "%s%06d", s % 2 == 0 ? "sh" : "sz", 600000 + (s * 7919) % 100000);
    series.symbol = symbol;
    series.name = "Series " + std::to_string(s);
    // The first series is the longest and gives the timeline; the others may
    // start later and miss sessions.
    const int start = (s == 0 || !shape.short_series) ? 0 : random.below(80);
    std::vector<CohortBar> path = price_path(random, std::span(regimes).subspan(static_cast<std::size_t>(start)));
    for (int i = 0; i < static_cast<int>(path.size()); ++i) {
      if (s != 0 && random.chance(shape.missing_bar_chance)) continue;
      CohortBar bar = path[static_cast<std::size_t>(i)];
      bar.session = weekday_session(first + start + i);
      series.bars.push_back(bar);
    }
    // A bar on a Saturday in place of the Monday after it: a session that no
    // timeline holds and alignment must drop, without making this series
    // longer than the first.
    if (s != 0 && series.bars.size() > 10) {
      CohortBar extra = series.bars[5];
      extra.session = civil(first_monday + 7LL * ((first + start + 5) / 5) + 5);
      auto at = std::lower_bound(series.bars.begin(), series.bars.end(), extra.session,
                                 [](const CohortBar& b, const std::string& t) { return b.session < t; });
      if (at != series.bars.end() && at->session != extra.session) *at = extra;
    }
    for (int a = 0; a < shape.adjustments_per_series; ++a) {
      const int pick = first + random.below(shape.sessions);
      series.adjustment_sessions.push_back(weekday_session(pick));
      if (random.chance(0.3)) series.adjustment_sessions.push_back(civil(first_monday + 7LL * (pick / 5) + 5));
    }
    if (shape.adjustments_per_series > 0) series.adjustment_sessions.push_back("1900-01-01");
    out.push_back(std::move(series));
  }
  return out;
}

std::vector<candidate::CohortLearningSeries> candidate_series(std::span<const RandomSeries> cohort) {
  std::vector<candidate::CohortLearningSeries> out;
  for (const RandomSeries& s : cohort) out.push_back({s.symbol, s.bars, s.adjustment_sessions});
  return out;
}

}  // namespace tests::learning_reference
