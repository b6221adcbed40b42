// Half-to-even decimal rounding on the exact value of a double, and the risk
// penalty ledger whose points it rounds.
#include <cmath>
#include <cstdint>
#include <limits>

#include "ashare/systematic/systematic.hpp"

namespace ashare::systematic {

namespace {

constexpr double dekker_splitter = 134217729.0;  // 2^27 + 1

// Parity of a scaled floor as its 32-bit saturated integer has it: at or above
// INT32_MAX it counts as odd, at or below INT32_MIN as even. Guarding the range
// first keeps the conversion defined for every double.
bool saturated_floor_is_odd(double f) {
  if (f >= 2147483647.0) return true;
  if (f <= -2147483648.0) return false;
  return (static_cast<std::int32_t>(f) & 1) != 0;
}

}  // namespace

double multiplication_error(double a, double b, double p) {
  const double t = a * dekker_splitter;
  const double a_hi = t - (t - a);
  const double a_lo = a - a_hi;
  const double u = b * dekker_splitter;
  const double b_hi = u - (u - b);
  const double b_lo = b - b_hi;
  return a_lo * b_lo - (((p - a_hi * b_hi) - a_lo * b_hi) - a_hi * b_lo);
}

int exact_product_midpoint_order(double p, double e, double m) {
  const double d = p - m;
  if (d == 0 || std::isnan(d)) {
    if (e > 0) return 1;
    if (e < 0) return -1;
    return 0;  // zero or NaN error
  }
  if (e > -d) return 1;
  if (e == -d) return 0;
  return -1;
}

double round_half_even(double value, double scale) {
  const double a = std::fabs(value);
  const double p = a * scale;
  const double e = multiplication_error(a, scale, p);
  double f = std::floor(p);
  // p itself may have been rounded up onto an integer the exact product lies
  // just below.
  if (e < 0 && p == f) f = f - 1;
  const int order = exact_product_midpoint_order(p, e, f + 0.5);
  if (order == 1) {
    f = f + 1;
  } else if (order == 0 && !std::isnan(f) && saturated_floor_is_odd(f)) {
    f = f + 1;
  }
  const double r = value < 0 ? -f : f;
  return r / scale;
}

double round_two(double value) { return round_half_even(value, 100.0); }
double round_six(double value) { return round_half_even(value, 1000000.0); }

// ---- Ledger ----------------------------------------------------------------

namespace {

// The larger of x and 0, NaN counting as 0; then the smaller of that and cap.
double clamp_points(double x, double cap) {
  const double floored = x > 0 ? x : 0.0;
  return floored < cap ? floored : cap;
}

}  // namespace

RiskPenaltyEntry penalty_entry(std::string_view penalty_id, std::string_view rule, const RiskObservations& observed,
                               std::string_view evidence_ref, double raw_points) {
  RiskPenaltyEntry entry;
  entry.penalty_id = std::string(penalty_id);
  entry.points = round_two(raw_points);
  entry.rule = std::string(rule);
  entry.observed = observed;
  entry.evidence_refs.emplace_back(evidence_ref);
  return entry;
}

std::vector<RiskPenaltyEntry> penalty_ledger(const FactorSecurityInput& security) {
  const FactorRiskInput& risk = security.risk;
  const RiskEvidenceRefs& refs = security.risk_evidence_refs;
  RiskObservations observed;
  observed.governance_uncertainty = risk.governance_uncertainty;
  observed.pledged_share_ratio = risk.pledged_share_ratio;
  observed.realized_volatility_60d = risk.realized_volatility_60d;
  observed.unresolved_accounting = risk.unresolved_accounting;
  observed.opening_gap_20d_max = risk.opening_gap_20d_max;
  observed.evidence_conflict_count = risk.evidence_conflict_count;
  observed.next_session_accessible = risk.next_session_accessible;
  observed.spread_proxy_bps = security.metrics.spread_proxy_bps;

  const double governance = risk.governance_uncertainty ? 6.0 : 0.0;
  const double pledging = clamp_points((risk.pledged_share_ratio - 0.2) * 30.0, 6.0);
  const double volatility = clamp_points((risk.realized_volatility_60d - 0.3) * 30.0, 6.0);
  const double accounting = risk.unresolved_accounting ? 6.0 : 0.0;
  const double gap = clamp_points((std::fabs(risk.opening_gap_20d_max) - 0.05) * 30.0, 3.0);
  // No lower bound: a negative count lowers the penalty sum.
  const double count = risk.evidence_conflict_count;
  const double conflict = std::isnan(count) ? 3.0 : (count < 3.0 ? count : 3.0);
  const double accessibility =
      !risk.next_session_accessible ? 3.0 : (security.metrics.spread_proxy_bps > 80.0 ? 3.0 : 0.0);

  std::vector<RiskPenaltyEntry> ledger;
  ledger.reserve(penalty_count);
  ledger.push_back(penalty_entry("governance_uncertainty", "boolean governance uncertainty", observed,
                                 refs.governance_uncertainty, governance));
  ledger.push_back(penalty_entry("excessive_pledging", "max(0, pledged_share_ratio-20%) \u00d7 30; cap 6", observed,
                                 refs.excessive_pledging, pledging));
  ledger.push_back(penalty_entry("abnormal_volatility", "max(0, realized_volatility_60d-30%) \u00d7 30; cap 6",
                                 observed, refs.abnormal_volatility, volatility));
  ledger.push_back(penalty_entry("unresolved_accounting", "boolean unresolved accounting issue", observed,
                                 refs.unresolved_accounting, accounting));
  ledger.push_back(penalty_entry("crowded_gap", "max(0, abs(opening_gap_20d_max)-5%) \u00d7 30; cap 3", observed,
                                 refs.crowded_gap, gap));
  ledger.push_back(penalty_entry("evidence_conflict", "one point per unresolved conflict; cap 3", observed,
                                 refs.evidence_conflict, conflict));
  ledger.push_back(penalty_entry("accessibility_risk", "3 if next session inaccessible or spread proxy exceeds 80 bps",
                                 observed, refs.accessibility_risk, accessibility));
  return ledger;
}

double sum_penalties(std::span<const RiskPenaltyEntry> entries) {
  double sum = 0.0;
  for (const RiskPenaltyEntry& entry : entries) sum = sum + entry.points;
  return sum;
}

}  // namespace ashare::systematic
