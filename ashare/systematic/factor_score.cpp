// Peer normalisation and the 100-point factor score.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "ashare/systematic/systematic.hpp"

namespace ashare::systematic {

namespace json = tessary::json;

// Bounds are inclusive and tested from the largest down: exactly 20000000000.0 is "mid". A NaN
// fails every comparison and ends as "small". The views point at literals, so they can be kept as
// keys or stored in a score.
std::string_view size_bucket(double float_market_cap_cny) {
  if (float_market_cap_cny >= 500000000000.0) return "mega";
  if (float_market_cap_cny >= 100000000000.0) return "large";
  if (float_market_cap_cny >= 20000000000.0) return "mid";
  return "small";
}

double direction_multiplier(bool lower_is_better) { return lower_is_better ? -1.0 : 1.0; }

// Interpolates linearly between the two nearest ranks; the input must already be sorted ascending.
// For 10, 20, 30, 40, 50 and fraction 0.05, pos is 4 * 0.05 = 0.2, giving 20 * 0.2 + 10 * 0.8 =
// 12.
double percentile(std::span<const double> sorted, double fraction) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::nan("");
  if (n < 2) return sorted[0];
  const double pos = static_cast<double>(n - 1) * fraction;
  // pos lies in [0, n - 1] for the fractions in use; clamping keeps the index
  // conversion defined for any other fraction.
  double floor_pos = std::floor(pos);
  // Written as a negation so that a NaN position is caught together with negative ones.
  if (!(floor_pos >= 0)) floor_pos = 0;
  if (floor_pos > static_cast<double>(n - 1)) floor_pos = static_cast<double>(n - 1);
  const auto e = static_cast<std::size_t>(floor_pos);
  // At the last element there is no upper neighbour, so the element is paired with itself instead
  // of reading past the end.
  const std::size_t upper = e + 1 < n ? e + 1 : e;
  const double frac = pos - static_cast<double>(e);
  return sorted[upper] * frac + sorted[e] * (1.0 - frac);
}

namespace {

// Ascending order that agrees with < on numbers and places every NaN after
// +infinity, so the sort has a strict weak order to work with.
bool ascending_nan_last(double a, double b) {
  // Testing a first makes two NaNs compare as equivalent, which a strict weak order needs.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

// Pulls outliers in to the 5th and 95th percentiles, then scales to 0..1, keeping input order. For
// 0, 10, 20, 30, 40 the bounds are 2 and 38, so the range is 36: 0 becomes 0, 10 becomes 8 / 36 or
// about 0.22, 20 becomes 0.5 and 40 becomes 1.
std::vector<double> winsor_minmax(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<double> out(n);
  if (n == 0) return out;
  // Sorting works on a copy because the results must line up with the input positions.
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return ascending_nan_last(a, b); });
  const double lo = percentile(sorted, 0.05);
  const double hi = percentile(sorted, 0.95);

  // An alias of the output: clamping and scaling share one buffer, so the minimum and maximum must
  // be taken before the last loop overwrites it.
  std::vector<double>& clamped = out;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (v < lo) {
      clamped[i] = lo;
    } else if (v > hi) {
      clamped[i] = hi;
    } else {
      clamped[i] = v;
    }
  }
  double minimum = clamped[0];
  double maximum = clamped[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (clamped[i] < minimum) minimum = clamped[i];
    if (clamped[i] > maximum) maximum = clamped[i];
  }
  const double range = maximum - minimum;
  // A group of one, or of equal finite values, has no spread; 0.5 puts its members in the middle
  // and avoids 0 / 0.
  for (std::size_t i = 0; i < n; ++i) clamped[i] = range == 0 ? 0.5 : (clamped[i] - minimum) / range;
  return out;
}

std::string_view industry_key(const FactorSecurityInput& security) { return security.sector; }
std::string_view size_key(const FactorSecurityInput& security) { return size_bucket(security.float_market_cap_cny); }

namespace {

// The peer groups of one key: each group lists its members' positions in input
// order. Every member of a group sees the same ordered group, so normalising a
// group once gives each member exactly the value its own walk would.
struct PeerGroups {
  std::vector<std::vector<std::size_t>> members;
};

PeerGroups group_by(std::span<const FactorSecurityInput> securities, PeerKey key) {
  PeerGroups groups;
  // The keys are views and must stay valid while the map is in use. The returned groups hold
  // positions only, so they do not depend on them.
  std::unordered_map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < securities.size(); ++i) {
    // The index offered is the next free slot, and a new key appends its group at once, so map and
    // groups stay in step. Sectors A, B, A give the groups {0, 2} and {1}.
    const auto [it, inserted] = index_of.try_emplace(key(securities[i]), groups.members.size());
    if (inserted) groups.members.emplace_back();
    groups.members[it->second].push_back(i);
  }
  return groups;
}

void normalize_groups(std::span<const FactorSecurityInput> securities, const PeerGroups& groups,
                      MetricAccessor metric, bool lower_is_better, std::vector<double>& out) {
  // Resizes and clears whatever the caller passes in, which lets one buffer serve for many
  // metrics.
  out.assign(securities.size(), 0.0);
  std::vector<double> values;
  for (const std::vector<std::size_t>& group : groups.members) {
    values.clear();
    for (std::size_t member : group) {
      const double raw = securities[member].metrics.*metric;
      // Negating reverses the order, so 1 is the best value for every metric: with
      // lower_is_better, raw values 10 and 30 normalise to 1 and 0.
      values.push_back(lower_is_better ? -raw : raw);
    }
    const std::vector<double> normalized = winsor_minmax(values);
    // normalized follows the order of the group, so entry k belongs to the security at position
    // group[k].
    for (std::size_t k = 0; k < group.size(); ++k) out[group[k]] = normalized[k];
  }
}

// Maps the mean of two 0..1 values onto 0.3..1.0. With 1.0 and 0.5 the mean is 0.75 and the result
// 0.825; a security alone in both of its groups gets 0.65.
double blend(double industry, double size) { return ((industry + size) * 0.5) * 0.7 + 0.3; }

}  // namespace

// Groups afresh on each call. score_factor_universe builds its groups once and calls
// normalize_groups directly instead.
std::vector<double> context_normalization(std::span<const FactorSecurityInput> securities, PeerKey key,
                                          MetricAccessor metric, bool lower_is_better) {
  std::vector<double> out;
  normalize_groups(securities, group_by(securities, key), metric, lower_is_better, out);
  return out;
}

std::vector<double> normalized_context(std::span<const FactorSecurityInput> securities, MetricAccessor metric,
                                       bool lower_is_better) {
  const std::vector<double> industry = context_normalization(securities, industry_key, metric, lower_is_better);
  const std::vector<double> size = context_normalization(securities, size_key, metric, lower_is_better);
  std::vector<double> out(securities.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = blend(industry[i], size[i]);
  return out;
}

// ---- Score -----------------------------------------------------------------

namespace {

// Components from the unrounded blended values: the sum left to right in
// metric order, times the points, divided by the number of values.
double component_points(const std::array<double, metric_count>& blended, std::size_t first, std::size_t count,
                        double points) {
  // count must be at least 1, since the first value is read unconditionally and count is the
  // divisor. Five values of 0.65 at 20 points give 13.
  double sum = blended[first];
  for (std::size_t k = first + 1; k < first + count; ++k) sum = sum + blended[k];
  return sum * points / static_cast<double>(count);
}

}  // namespace

double capped_risk_penalty(double penalty_sum) {
  const double cap = FactorThresholds{}.maximum_risk_penalty;
  // An unknown sum is charged the full cap, not zero.
  if (std::isnan(penalty_sum)) return cap;
  return penalty_sum < cap ? penalty_sum : cap;
}

// The composite never drops below 0, and a NaN from either argument also gives 0.
double composite_points(double gross, double capped_penalty) {
  const double d = gross - capped_penalty;
  if (std::isnan(d)) return 0.0;
  return d > 0 ? d : 0.0;
}

// Results keep input order, and each holds a pointer to its input security, so the span's elements
// must outlive them. Scores are relative to the peers passed in: adding or removing one security
// can shift the others.
std::vector<ScoredFactorSecurity> score_factor_universe(std::span<const FactorSecurityInput> securities) {
  std::vector<ScoredFactorSecurity> result;
  const std::size_t n = securities.size();
  if (n == 0) return result;

  // Membership depends only on the key and not on the metric, so both groupings are built once and
  // reused for every metric.
  const PeerGroups industries = group_by(securities, industry_key);
  const PeerGroups sizes = group_by(securities, size_key);

  // blended[j][m]: the unrounded subfactor of metric m for security j.
  std::vector<std::array<double, metric_count>> blended(n);
  std::vector<double> industry_values;
  std::vector<double> size_values;
  for (std::size_t m = 0; m < metric_count; ++m) {
    const MetricSpec& spec = metric_table[m];
    normalize_groups(securities, industries, spec.field, spec.lower_is_better, industry_values);
    normalize_groups(securities, sizes, spec.field, spec.lower_is_better, size_values);
    for (std::size_t j = 0; j < n; ++j) blended[j][m] = blend(industry_values[j], size_values[j]);
  }

  const FactorThresholds thresholds;
  result.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const FactorSecurityInput& security = securities[j];
    const std::array<double, metric_count>& values = blended[j];
    FactorScore score;

    for (std::size_t m = 0; m < NormalizedFactorValues::catalyst_position; ++m) {
      score.subfactors.values[m] = round_six(values[m]);
    }
    // The catalyst is not compared with peers, only scaled from its score: 80 gives a subfactor of
    // 0.8 and, further down, 16 points.
    score.subfactors.values[NormalizedFactorValues::catalyst_position] = round_six(security.catalyst_score / 100.0);
    // The catalyst takes a slot of its own, so metrics from that position on move up by one.
    // NormalizedFactorValues::key undoes the same shift and must change with it.
    for (std::size_t m = NormalizedFactorValues::catalyst_position; m < metric_count; ++m) {
      score.subfactors.values[m + 1] = round_six(values[m]);
    }

    // The slices follow the order of metric_table and cover metrics 0 to 24 without gap or
    // overlap, so reordering the table moves metrics between components. With the catalyst, the
    // maximum points are 20 + 15 + 20 + 20 + 10 + 10 + 5 = 100.
    const double fundamental = component_points(values, 0, 5, 20.0);
    const double operating = component_points(values, 5, 4, 15.0);
    const double momentum = component_points(values, 9, 5, 20.0);
    const double catalyst = security.catalyst_score * 20.0 / 100.0;
    const double industry = component_points(values, 14, 4, 10.0);
    const double valuation = component_points(values, 18, 3, 10.0);
    const double liquidity = component_points(values, 21, 4, 5.0);

    score.components.fundamental_quality = round_two(fundamental);
    score.components.operating_acceleration = round_two(operating);
    score.components.price_volume_momentum = round_two(momentum);
    score.components.verified_catalyst = round_two(catalyst);
    score.components.industry_relative_strength = round_two(industry);
    score.components.valuation_risk_reward = round_two(valuation);
    score.components.liquidity_accessibility = round_two(liquidity);

    // Sums the unrounded components so that seven separate roundings do not add up in the total.
    const double gross = fundamental + operating + momentum + catalyst + industry + valuation + liquidity;

    score.risk_penalty_ledger = penalty_ledger(security);
    const double capped = capped_risk_penalty(sum_penalties(score.risk_penalty_ledger));
    // Also built from unrounded values, so it can differ slightly from the stored gross minus the
    // stored penalty.
    score.composite = round_two(composite_points(gross, capped));
    score.gross = round_two(gross);
    score.risk_penalty = round_two(capped);
    // The gate compares the rounded figures that are stored, so it agrees with what a reader of
    // the score sees. Both minimums are inclusive and both must be met.
    score.passes_score_gate = score.components.verified_catalyst >= thresholds.minimum_catalyst_points &&
                              score.composite >= thresholds.minimum_final_score;

    score.normalization.industry_bucket = security.sector;
    score.normalization.size_bucket = size_bucket(security.float_market_cap_cny);
    result.push_back(ScoredFactorSecurity{&security, std::move(score)});
  }
  return result;
}

// ---- Documents -------------------------------------------------------------

std::string_view NormalizedFactorValues::key(std::size_t position) {
  // Positions after the catalyst's are one ahead of the metric table, hence the position - 1 in
  // the last case.
  if (position < catalyst_position) return metric_table[position].normalized_key;
  if (position == catalyst_position) return "dated_verified_catalyst";
  return metric_table[position - 1].normalized_key;
}

// Writes one member per slot, named by the same key function that read uses, so the two stay
// matched.
json::Value SubfactorCodec::write(const NormalizedFactorValues& subfactors) const {
  json::Value out{json::Object{}};
  for (std::size_t k = 0; k < subfactors.values.size(); ++k)
    out.set(std::string(NormalizedFactorValues::key(k)), json::Value(subfactors.values[k]));
  return out;
}

json::Decoded<NormalizedFactorValues> SubfactorCodec::read(const json::Value& value, std::string_view path) const {
  NormalizedFactorValues out;
  json::RecordReader r(value, path, "NormalizedFactorValues");
  for (std::size_t k = 0; k < out.values.size(); ++k)
    r.field(NormalizedFactorValues::key(k), out.values[k], json::read_double);
  // Results of the single field reads are not checked in the loop; failure is tested once, here.
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

NormalizedFactorValues SubfactorCodec::sample() const {
  NormalizedFactorValues out;
  // Gives every slot a different value, 0.25, 1.25, 2.25 and so on, so swapped slots would show.
  // Quarters are exact in binary, so the values carry no rounding error.
  for (std::size_t k = 0; k < out.values.size(); ++k) out.values[k] = 0.25 + static_cast<double>(k);
  return out;
}

}  // namespace ashare::systematic
