/*
 * Checks the factor scoring with GoogleTest, from decimal rounding up to the watchlist, against
 * numbers worked out by hand and often bit for bit. The tests follow the path of the calculation:
 * rounding, risk penalties, peer normalisation, the composite with its gate, ranking, market
 * regime, sector caps and finally the JSON reader for the inputs. The scoring tests start from
 * plain_security, which costs no penalty, change a few fields and read the effect on the ledger,
 * score or rank. Tests share constants and helper functions but no mutable state, so each one can
 * run alone and in any order.
 */
#include "ashare/systematic/systematic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"

namespace ashare::systematic {
namespace {

namespace json = tessary::json;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Compares representations instead of values, so -0.0 differs from 0.0 and a result one unit in
// the last place off fails. EXPECT_EQ would accept a zero of the wrong sign. NaN results are
// checked with std::isnan instead, because their bit patterns may differ.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// A security with every metric at 1, no risk observation that costs points, and
// a catalyst score of 60.
FactorSecurityInput plain_security(std::string symbol, std::string sector, double cap = 50e9) {
  FactorSecurityInput s;
  s.symbol = std::move(symbol);
  s.sector = std::move(sector);
  // The default of 50e9 falls in the "mid" bucket, which runs from 2e10 up to but not including
  // 1e11. Tests that need another size group pass their own cap.
  s.float_market_cap_cny = cap;
  // Walking metric_table through its member pointers fills each metric the table lists, so a
  // metric added there gets a value here without an edit. The spread also becomes 1, far below the
  // 80 bps at which the accessibility penalty starts.
  for (const MetricSpec& spec : metric_table) s.metrics.*spec.field = 1.0;
  s.catalyst_score = 60;
  // The continuous observations stay below the points where they begin to cost: pledging 0.1
  // against 20%, volatility 0.2 against 30%, opening gap 0.01 against 5%. Raising one of these
  // defaults past its threshold would add points to each test that expects a ledger of zeros.
  s.risk.governance_uncertainty = false;
  s.risk.pledged_share_ratio = 0.1;
  s.risk.realized_volatility_60d = 0.2;
  s.risk.unresolved_accounting = false;
  s.risk.opening_gap_20d_max = 0.01;
  s.risk.evidence_conflict_count = 0;
  s.risk.next_session_accessible = true;
  // The references are listed in the order of the ledger entries, 0 to 6, which lets tests match
  // them by index.
  s.risk_evidence_refs = {"gov-ref", "pledge-ref", "vol-ref", "acct-ref", "gap-ref", "conflict-ref", "access-ref"};
  return s;
}

// Sets every higher-is-better metric to `higher` and every lower-is-better one
// to `lower`.
void set_metrics(FactorSecurityInput& s, double higher, double lower) {
  // A `lower` value above 80 would also set the spread over its limit and add 3 penalty points.
  // The callers here use 40 at most, so changing metrics does not disturb the expected penalties.
  for (const MetricSpec& spec : metric_table) s.metrics.*spec.field = spec.lower_is_better ? lower : higher;
}

// ---- Rounding --------------------------------------------------------------

TEST(RoundHalfEven, PublishedCases) {
  // A tie is judged on the stored double, not on the decimal literal. 0.125 is exactly halfway and
  // goes to the even 0.12; 0.375 is halfway too and goes to 0.38. 0.135 is stored slightly above
  // its decimal and gives 0.14, while 0.015 is stored slightly below and gives 0.01.
  struct Case {
    double value;
    double two;
  };
  // The two products repeat the catalyst formula, score x 20 / 100: 59.98 gives 11.996 and rounds
  // to 12.0, whereas 59.975 gives about 11.995 and rounds to 11.99. The score gate test relies on
  // the same pair around its limit of 12.
  const Case cases[] = {
      {0.125, 0.12},  {0.375, 0.38},  {-0.125, -0.12}, {1.005, 1.0},    {2.675, 2.67},  {0.135, 0.14},
      {12.345, 12.35}, {69.995, 70.0}, {0.005, 0.01},   {0.015, 0.01},   {0.025, 0.03},  {0.075, 0.07},
      {1.125, 1.12},  {59.98 * 20.0 / 100.0, 12.0},     {59.975 * 20.0 / 100.0, 11.99}, {0.5, 0.5},
      {100.0, 100.0},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_bits(round_two(c.value), c.two)) << c.value << " -> " << round_two(c.value);

  // Here the field `two` holds the expected result at six decimals. 0.0078125 x 1000000 is exactly
  // 7812.5 and goes to the even 7812; 0.0234375 gives 23437.5 and goes up to 23438.
  const Case six[] = {
      {0.0078125, 0.007812},
      {0.0234375, 0.023438},
      {0.65, 0.65},
      {0.6499999999999999, 0.65},
      {5e-7, 0.0},     // its double lies just below the midpoint 0.0000005
      {1.5e-6, 2e-6},  // just above
      {2.5e-6, 3e-6},  // just above, although 2.5 itself would go to even
      {-0.0000015, -0.000002},
  };
  for (const Case& c : six) EXPECT_TRUE(same_bits(round_six(c.value), c.two)) << c.value << " -> " << round_six(c.value);
}

TEST(RoundHalfEven, SignsNonFiniteAndSaturatedParity) {
  // A negative value that rounds to nothing keeps its sign, but an input of -0.0 comes back as
  // +0.0. This fits a sign chosen by `value < 0`, which is false for -0.0; reference_round below
  // does the same.
  EXPECT_TRUE(same_bits(round_two(-0.001), -0.0));
  EXPECT_TRUE(same_bits(round_two(-0.0), 0.0));
  EXPECT_TRUE(std::isnan(round_two(nan_value)));
  EXPECT_TRUE(same_bits(round_two(inf_value), inf_value));
  EXPECT_TRUE(same_bits(round_two(-inf_value), -inf_value));
  // 1e307 x 100 exceeds the largest double, about 1.8e308, so the result is infinity even though
  // the input itself has no digits to round.
  EXPECT_TRUE(same_bits(round_two(1e307), inf_value));  // the scaled value overflows
  EXPECT_TRUE(same_bits(round_two(-1e307), -inf_value));
  // An exact tie whose scaled floor (26843545612) is even but beyond the 32-bit
  // range counts as odd and moves away from zero.
  EXPECT_TRUE(same_bits(round_two(268435456.125), 268435456.13));
  // The scaled value is 26843545612.5 in magnitude. Plain half-to-even would keep .12; the
  // saturated parity gives .13, and the negative input mirrors it because rounding works on the
  // magnitude.
  EXPECT_TRUE(same_bits(round_two(-268435456.125), -268435456.13));
  // Below that range the same kind of tie goes to even.
  EXPECT_TRUE(same_bits(round_two(2097152.125), 2097152.12));
}

// Exact reference: the double is M * 2^k with an integer M; M * scale * 2^k is
// compared with its floor and the midpoint in 128-bit integers.
double reference_round(double value, std::uint64_t scale) {
  // Works on the magnitude and puts the sign back at the end. Traced for 0.375 at scale 100: frexp
  // gives 0.75 and exponent -1, so the mantissa is 0.75 x 2^53 and k is -54. The product n is 75 x
  // 2^53; shifting by 54 leaves f = 37 and a rest of 2^53, exactly half. 37 is odd, so f becomes
  // 38 and the result is 0.38.
  const double a = std::fabs(value);
  int exponent = 0;
  const double fraction = std::frexp(a, &exponent);
  // A double has 53 significant bits, so scaling the fraction by 2^53 gives an integer without
  // loss. Everything up to the final division is then integer arithmetic and cannot round by
  // itself.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int k = exponent - 53;
  // The mantissa is below 2^53 and the larger scale below 2^20, so the product stays under 2^73
  // and needs more than 64 bits but fits in 128.
  const unsigned __int128 n = static_cast<unsigned __int128>(mantissa) * scale;
  unsigned __int128 f = 0;
  if (k >= 0) {
    f = n << k;
  } else {
    // The shift must stay below 128. The caller guarantees this by skipping magnitudes under
    // 1e-15, for which the exponent would fall further; at 1e-15 the shift is 102. Since k is
    // negative here, the shift is at least 1 and `shift - 1` is valid.
    const int shift = -k;
    f = n >> shift;
    const unsigned __int128 rest = n & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half) {
      f += 1;
    } else if (rest == half) {
      // From 2147483647 upwards the floor counts as odd whatever its last bit, which reproduces
      // the saturated parity tested above. A plain `f & 1` would disagree with round_two on large
      // exact ties.
      const bool odd = f >= 2147483647 || (f & 1) != 0;
      if (odd) f += 1;
    }
  }
  // For the values the test admits, f is at most about 1e9 x 1000000 = 1e15, below 2^53, so the
  // conversion to double is exact. The division that follows is the only operation that rounds.
  const double magnitude = static_cast<double>(static_cast<std::uint64_t>(f));
  const double r = value < 0 ? -magnitude : magnitude;
  return r / static_cast<double>(scale);
}

TEST(RoundHalfEven, AgreesWithExactArithmetic) {
  // The fixed seed makes the sequence the same on each run, so a failing value can be reproduced.
  std::mt19937_64 random(20260724);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // The exponent runs from -6 to 8.9 in steps of 0.1, which spreads the samples over the decades
    // instead of crowding them near the top. Shifting by 11 leaves 53 random bits, and dividing by
    // 2^53 maps them exactly into [0, 1).
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 150) / 10.0 - 6.0);
    const double unit = static_cast<double>(random() >> 11) / 9007199254740992.0;
    values.push_back((random() & 1 ? -1.0 : 1.0) * magnitude * unit);
  }
  // Each scale contributes two kinds of hard input. Decimal midpoints show whether the error of
  // the scaling is taken into account. The binary fractions hit true ties: an odd number over 8,
  // times 100, is an odd multiple of 12.5, and an odd number over 128, times 1000000, is an odd
  // multiple of 7812.5, so both end in .5.
  for (const std::uint64_t scale : {100ULL, 1000000ULL}) {
    for (int i = 0; i < 5000; ++i) {
      // Decimal midpoints and their neighbours a few units in the last place away.
      const double q = static_cast<double>(random() % 100000000);
      double mid = (q + 0.5) / static_cast<double>(scale);
      // Steps back three doubles first, so that the seven values stored next run from three below
      // the computed midpoint to three above it, with the midpoint itself in the middle.
      for (int step = 0; step < 3; ++step) mid = std::nextafter(mid, 0.0);
      for (int step = 0; step < 7; ++step) {
        values.push_back(mid);
        mid = std::nextafter(mid, inf_value);
      }
      // Binary fractions that are exact decimal ties at this scale.
      values.push_back(static_cast<double>(2 * (random() % 50000000) + 1) / (scale == 100 ? 8.0 : 128.0));
    }
  }
  for (const double v : values) {
    // These bounds are the preconditions of reference_round: the lower one keeps its shift within
    // 128 bits, the upper one keeps the scaled integer exactly representable as a double. Widening
    // them would make the reference itself wrong.
    if (v == 0 || std::fabs(v) < 1e-15 || std::fabs(v) >= 1e9) continue;
    // Each value is tried at both scales, whichever one it was generated for. Hexfloat prints the
    // exact double, which a shortened decimal would hide near a midpoint.
    ASSERT_TRUE(same_bits(round_two(v), reference_round(v, 100))) << std::hexfloat << v;
    ASSERT_TRUE(same_bits(round_six(v), reference_round(v, 1000000))) << std::hexfloat << v;
  }
}

TEST(RoundHalfEven, ExactProductHelpers) {
  // 0.015 * 100 rounds to exactly 1.5; the error says the exact product is below.
  const double p = 0.015 * 100.0;
  ASSERT_EQ(p, 1.5);
  // The error is the exact product minus the rounded one, so p + e stands for the true product.
  // Rounding from p alone would see a tie at 1.5, although the true product is smaller.
  const double e = multiplication_error(0.015, 100.0, p);
  EXPECT_LT(e, 0);
  EXPECT_EQ(exact_product_midpoint_order(p, e, 1.5), -1);
  EXPECT_EQ(exact_product_midpoint_order(1.5, 0.0, 1.5), 0);
  // 1.5 + 1e-20 is 1.5 again in double arithmetic, yet the order must be 1. The two parts
  // therefore have to be compared with the midpoint separately, not added first.
  EXPECT_EQ(exact_product_midpoint_order(1.5, 1e-20, 1.5), 1);
  EXPECT_EQ(exact_product_midpoint_order(1.0, 0.25, 1.5), -1);
  EXPECT_EQ(exact_product_midpoint_order(1.0, 0.5, 1.5), 0);
  EXPECT_EQ(exact_product_midpoint_order(1.0, 0.75, 1.5), 1);
  // With a NaN error the product part decides alone; it equals the midpoint, so the answer is a
  // tie.
  EXPECT_EQ(exact_product_midpoint_order(1.5, nan_value, 1.5), 0);
}

// ---- Penalty ledger --------------------------------------------------------

TEST(PenaltyLedger, EachPenaltyAtItsThresholdsCapsAndFloors) {
  // Each case edits a fresh plain security through `apply` and names the ledger index that should
  // react, with its points. The remaining entries must stay at +0.0, so the table also proves that
  // one observation does not leak into another penalty.
  struct Case {
    const char* what;
    void (*apply)(FactorSecurityInput&);
    std::size_t entry;
    double points;
  };
  // Points are the excess times 30, then capped: pledging 0.3 gives 0.1 x 30 = 3, and 0.5 gives 9,
  // cut to 6. In plain doubles (0.3 - 0.2) x 30 lands just under 3, so the bitwise match needs
  // rounded points. A NaN costs nothing for pledging, volatility, gap and spread, but the full 3
  // for the conflict count. That count also has no lower limit, so -1 gives -1. The gap is taken
  // by absolute value.
  const Case cases[] = {
      {"governance", [](FactorSecurityInput& s) { s.risk.governance_uncertainty = true; }, 0, 6.0},
      {"pledge at 20%", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = 0.2; }, 1, 0.0},
      {"pledge 30%", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = 0.3; }, 1, 3.0},
      {"pledge 50%", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = 0.5; }, 1, 6.0},
      {"pledge 90%", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = 0.9; }, 1, 6.0},
      {"pledge NaN", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = nan_value; }, 1, 0.0},
      {"pledge +inf", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = inf_value; }, 1, 6.0},
      {"pledge -inf", [](FactorSecurityInput& s) { s.risk.pledged_share_ratio = -inf_value; }, 1, 0.0},
      {"volatility 35%", [](FactorSecurityInput& s) { s.risk.realized_volatility_60d = 0.35; }, 2, 1.5},
      {"volatility 20%", [](FactorSecurityInput& s) { s.risk.realized_volatility_60d = 0.2; }, 2, 0.0},
      {"volatility NaN", [](FactorSecurityInput& s) { s.risk.realized_volatility_60d = nan_value; }, 2, 0.0},
      {"accounting", [](FactorSecurityInput& s) { s.risk.unresolved_accounting = true; }, 3, 6.0},
      {"gap -10%", [](FactorSecurityInput& s) { s.risk.opening_gap_20d_max = -0.1; }, 4, 1.5},
      {"gap 20%", [](FactorSecurityInput& s) { s.risk.opening_gap_20d_max = 0.2; }, 4, 3.0},
      {"gap -20%", [](FactorSecurityInput& s) { s.risk.opening_gap_20d_max = -0.2; }, 4, 3.0},
      {"gap -inf", [](FactorSecurityInput& s) { s.risk.opening_gap_20d_max = -inf_value; }, 4, 3.0},
      {"gap NaN", [](FactorSecurityInput& s) { s.risk.opening_gap_20d_max = nan_value; }, 4, 0.0},
      {"conflicts 2", [](FactorSecurityInput& s) { s.risk.evidence_conflict_count = 2; }, 5, 2.0},
      {"conflicts 5", [](FactorSecurityInput& s) { s.risk.evidence_conflict_count = 5; }, 5, 3.0},
      {"conflicts NaN", [](FactorSecurityInput& s) { s.risk.evidence_conflict_count = nan_value; }, 5, 3.0},
      {"conflicts -1", [](FactorSecurityInput& s) { s.risk.evidence_conflict_count = -1; }, 5, -1.0},
      {"conflicts -inf", [](FactorSecurityInput& s) { s.risk.evidence_conflict_count = -inf_value; }, 5, -inf_value},
      {"spread exactly 80", [](FactorSecurityInput& s) { s.metrics.spread_proxy_bps = 80; }, 6, 0.0},
      {"spread 80.5", [](FactorSecurityInput& s) { s.metrics.spread_proxy_bps = 80.5; }, 6, 3.0},
      {"spread NaN", [](FactorSecurityInput& s) { s.metrics.spread_proxy_bps = nan_value; }, 6, 0.0},
      {"inaccessible, NaN spread",
       [](FactorSecurityInput& s) {
         // Either condition is enough for the 3 points. The comparison with a NaN spread is false,
         // and it must not cancel the penalty for an inaccessible session.
         s.risk.next_session_accessible = false;
         s.metrics.spread_proxy_bps = nan_value;
       },
       6, 3.0},
  };
  for (const Case& c : cases) {
    FactorSecurityInput s = plain_security("sh600000", "Tech");
    c.apply(s);
    const std::vector<RiskPenaltyEntry> ledger = penalty_ledger(s);
    // A wrong size stops the test here, before the loop could pass over missing entries in
    // silence.
    ASSERT_EQ(ledger.size(), penalty_count);
    for (std::size_t k = 0; k < ledger.size(); ++k) {
      const double expected = k == c.entry ? c.points : 0.0;
      EXPECT_TRUE(same_bits(ledger[k].points, expected)) << c.what << ": entry " << k << " = " << ledger[k].points;
    }
  }
}

TEST(PenaltyLedger, EntriesCarryIdsRulesObservationsAndOneReference) {
  FactorSecurityInput s = plain_security("sh600000", "Tech");
  s.risk_evidence_refs.crowded_gap = "";
  // The spread lives in the metrics and not in the risk block, yet the ledger reports it among the
  // observations. An unusual value such as 42.5 shows that it was carried over.
  s.metrics.spread_proxy_bps = 42.5;
  const std::vector<RiskPenaltyEntry> ledger = penalty_ledger(s);
  // The three arrays are parallel and follow the ledger index. Consumers that pick entries by
  // position, as the tests here do with [1] and [5], depend on this order.
  const char* ids[] = {"governance_uncertainty", "excessive_pledging", "abnormal_volatility", "unresolved_accounting",
                       "crowded_gap", "evidence_conflict", "accessibility_risk"};
  const char* rules[] = {"boolean governance uncertainty",
                         "max(0, pledged_share_ratio-20%) \u00d7 30; cap 6",
                         "max(0, realized_volatility_60d-30%) \u00d7 30; cap 6",
                         "boolean unresolved accounting issue",
                         "max(0, abs(opening_gap_20d_max)-5%) \u00d7 30; cap 3",
                         "one point per unresolved conflict; cap 3",
                         "3 if next session inaccessible or spread proxy exceeds 80 bps"};
  const char* refs[] = {"gov-ref", "pledge-ref", "vol-ref", "acct-ref", "", "conflict-ref", "access-ref"};
  for (std::size_t k = 0; k < penalty_count; ++k) {
    EXPECT_EQ(ledger[k].penalty_id, ids[k]);
    EXPECT_EQ(ledger[k].rule, rules[k]);
    // An entry cites exactly one reference, the text stored for its own risk. The full set of
    // observations, by contrast, is repeated in each entry, as the next check shows.
    EXPECT_EQ(ledger[k].evidence_refs, std::vector<std::string>{refs[k]});
    EXPECT_EQ(ledger[k].observed.spread_proxy_bps, 42.5);
  }
  // Comparing the whole text fixes the key order and the number format as well: zero points are
  // written as 0, not 0.0.
  EXPECT_EQ(json::write_compact(json::to_json(ledger[6])),
            "{\"penalty_id\":\"accessibility_risk\",\"points\":0,\"rule\":\"3 if next session inaccessible or spread "
            "proxy exceeds 80 bps\",\"observed\":{\"governance_uncertainty\":false,\"pledged_share_ratio\":0.1,"
            "\"realized_volatility_60d\":0.2,\"unresolved_accounting\":false,\"opening_gap_20d_max\":0.01,"
            "\"evidence_conflict_count\":0,\"next_session_accessible\":true,\"spread_proxy_bps\":42.5},"
            "\"evidence_refs\":[\"access-ref\"]}");
}

TEST(PenaltyCap, CapAndFloorOfTheComposite) {
  struct Case {
    double conflicts;
    bool everything;  // both Booleans true and every continuous penalty at its cap
    double penalty;
    double composite;
  };
  // A lone security with catalyst 100 has a gross of 72.
  const Case cases[] = {
      {3, true, 30.0, 42.0},                       // 33 points, capped at 30
      {-1, true, 29.0, 43.0},                      // a negative count lowers the sum
      {-inf_value, false, -inf_value, inf_value},  // the sum carries -infinity
  };
  for (const Case& c : cases) {
    FactorSecurityInput s = plain_security("sh600000", "Tech");
    // Catalyst 100 is worth 20 points and the other components of a lone security sum to 52, which
    // gives the gross of 72 used in the table.
    s.catalyst_score = 100;
    if (c.everything) {
      s.risk.governance_uncertainty = true;
      s.risk.unresolved_accounting = true;
      // These three values exceed their caps by far: 0.8 x 30 = 24 and 0.7 x 30 = 21 are both cut
      // to 6, and 0.95 x 30 = 28.5 is cut to 3. With 12 from the Booleans and 3 for access they
      // make 30 before any conflict is counted.
      s.risk.pledged_share_ratio = 1;
      s.risk.realized_volatility_60d = 1;
      s.risk.opening_gap_20d_max = 1;
      s.risk.next_session_accessible = false;
    }
    s.risk.evidence_conflict_count = c.conflicts;
    // The `security` pointer of a result refers to an element of the input, here a temporary that
    // is gone after this statement. Only `score` may be read from such results.
    const std::vector<ScoredFactorSecurity> scored = score_factor_universe(std::vector{s});
    EXPECT_TRUE(same_bits(scored[0].score.risk_penalty, c.penalty)) << scored[0].score.risk_penalty;
    EXPECT_TRUE(same_bits(scored[0].score.composite, c.composite)) << scored[0].score.composite;
  }
  // Gross below the capped penalty gives 0, never a negative composite.
  FactorSecurityInput low = plain_security("sh600000", "Tech");
  // The catalyst score is not clamped to 0..100: -200 x 20 / 100 gives -40 points. The penalties
  // below add up to 6 + 6 + 3 = 15, more than the gross of 12, so the difference of -3 becomes 0.
  low.catalyst_score = -200;  // gross 52 - 40 = 12
  low.risk.governance_uncertainty = true;
  low.risk.unresolved_accounting = true;
  low.risk.evidence_conflict_count = 3;
  const std::vector<ScoredFactorSecurity> scored = score_factor_universe(std::vector{low});
  EXPECT_EQ(scored[0].score.gross, 12.0);
  EXPECT_EQ(scored[0].score.risk_penalty, 15.0);
  EXPECT_TRUE(same_bits(scored[0].score.composite, 0.0));

  // The two helpers treat NaN on the cautious side: an unknown penalty counts as the full 30, an
  // unknown gross as 0. An infinite gross still passes through, since only the lower end of the
  // composite is limited.
  EXPECT_EQ(capped_risk_penalty(nan_value), 30.0);
  EXPECT_EQ(capped_risk_penalty(30.01), 30.0);
  EXPECT_EQ(capped_risk_penalty(29.99), 29.99);
  EXPECT_EQ(composite_points(nan_value, 3), 0.0);
  EXPECT_EQ(composite_points(-inf_value, 3), 0.0);
  EXPECT_EQ(composite_points(inf_value, 30), inf_value);
  EXPECT_EQ(composite_points(10, 12), 0.0);
}

// ---- Peer normalisation ----------------------------------------------------

TEST(SizeBucket, Boundaries) {
  struct Case {
    double cap;
    std::string_view bucket;
  };
  // The lower bound of a bucket belongs to it: 5e11 is "mega" and one unit less is "large". NaN
  // fails each comparison and so ends in the last bucket, "small".
  const Case cases[] = {{5e11, "mega"},       {inf_value, "mega"},      {499999999999.0, "large"}, {1e11, "large"},
                        {2e10, "mid"},        {19999999999.0, "small"}, {0, "small"},             {nan_value, "small"},
                        {-inf_value, "small"}};
  for (const Case& c : cases) EXPECT_EQ(size_bucket(c.cap), c.bucket) << c.cap;
}

TEST(Percentile, InterpolatesBetweenOrderStatistics) {
  // A single value is returned for any fraction, because there is no second value to interpolate
  // with.
  const std::vector<double> one{7};
  EXPECT_EQ(percentile(one, 0.95), 7);
  const std::vector<double> two{10, 30};
  // The position is fraction x (n - 1). For two values and 0.05 it is 0.05, so the result is 10 x
  // 0.95 + 30 x 0.05 = 11.
  EXPECT_EQ(percentile(two, 0.05), 30 * 0.05 + 10 * 0.95);
  std::vector<double> many;
  for (int i = 1; i <= 21; ++i) many.push_back(i * 10.0);
  // With 21 values the position is 0.05 x 20 = 1, exactly the second value, and for 0.95 it is 19,
  // the second largest. The lists passed here are in ascending order.
  EXPECT_EQ(percentile(many, 0.05), 20);
  EXPECT_EQ(percentile(many, 0.95), 200);
  EXPECT_TRUE(std::isnan(percentile(std::vector<double>{}, 0.5)));
}

TEST(WinsorMinmax, ClampsToTheFifthAndNinetyFifthPercentileInAnyOrder) {
  // lo = 11 and hi = 38: 10 and 40 are clamped onto them.
  const std::vector<std::vector<double>> orders = {{10, 20, 40}, {40, 10, 20}, {20, 40, 10}};
  // The positions for three values are 0.1 and 1.9, so lo = 10 x 0.9 + 20 x 0.1 = 11 and hi = 20 x
  // 0.1 + 40 x 0.9 = 38. The value 20 maps to 9 / 27 = 1/3. Outputs stand at the index of their
  // input, although the percentiles need sorted values.
  for (const std::vector<double>& values : orders) {
    const std::vector<double> out = winsor_minmax(values);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const double expected = values[i] == 10 ? 0.0 : values[i] == 40 ? 1.0 : 1.0 / 3.0;
      EXPECT_NEAR(out[i], expected, 1e-15) << values[i];
      if (values[i] == 20) {
        // The last bit of 1/3 may vary, which the tolerance above allows, but the published six
        // decimals must not: 1/3 x 0.7 + 0.3 gives 0.533333.
        EXPECT_EQ(round_six(out[i] * 0.7 + 0.3), 0.533333);
      }
    }
  }
  // Without any spread the division by hi - lo would be 0 / 0, so a group of equal values, or of
  // one, takes the middle value 0.5. Two distinct values give 0 and 1, since lo = 1.05 and hi =
  // 1.95 clamp both.
  EXPECT_EQ(winsor_minmax(std::vector<double>{5, 5, 5}), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(winsor_minmax(std::vector<double>{3}), (std::vector<double>{0.5}));
  EXPECT_EQ(winsor_minmax(std::vector<double>{1, 2}), (std::vector<double>{0, 1}));
  EXPECT_TRUE(winsor_minmax(std::vector<double>{}).empty());
}

TEST(WinsorMinmax, NonFiniteMembers) {
  // The middle value 0.5 for a single member holds for finite values only; a lone NaN or infinity
  // gives NaN.
  EXPECT_TRUE(std::isnan(winsor_minmax(std::vector<double>{nan_value})[0]));
  EXPECT_TRUE(std::isnan(winsor_minmax(std::vector<double>{inf_value})[0]));

  // A NaN first member makes the minimum and maximum NaN: every output is NaN.
  for (const double v : winsor_minmax(std::vector<double>{nan_value, 1, 2, 3})) EXPECT_TRUE(std::isnan(v));

  // Elsewhere it is skipped by the scan and is NaN only for itself.
  std::vector<double> values(21);
  for (int i = 0; i < 21; ++i) values[i] = i;
  // The NaN sits in the middle on purpose, because as first member it would spoil the whole group.
  // For the others the test asks only that they are not NaN, apart from the smallest, which must
  // give 0.
  values[10] = nan_value;
  const std::vector<double> out = winsor_minmax(values);
  EXPECT_TRUE(std::isnan(out[10]));
  EXPECT_EQ(out[0], 0.0);
  for (int i = 0; i < 21; ++i) {
    if (i != 10) {
      EXPECT_FALSE(std::isnan(out[i])) << i;
    }
  }

  // A finite minimum and an infinite maximum: the finite members give 0 and
  // the infinite one NaN.
  const std::vector<double> with_inf = winsor_minmax(std::vector<double>{1, 2, inf_value});
  EXPECT_EQ(with_inf[0], 0.0);
  EXPECT_EQ(with_inf[1], 0.0);
  EXPECT_TRUE(std::isnan(with_inf[2]));

  // With 21 members the 95th percentile sits exactly on the second largest,
  // but the interpolation still weighs the largest by 0: infinity x 0 makes hi
  // NaN, so nothing is clamped from above and the infinite member stays.
  std::vector<double> top(21);
  for (int i = 0; i < 20; ++i) top[i] = i;
  top[20] = inf_value;
  EXPECT_TRUE(std::isnan(percentile(top, 0.95)));
  const std::vector<double> unclamped = winsor_minmax(top);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(same_bits(unclamped[i], 0.0)) << i;
  EXPECT_TRUE(std::isnan(unclamped[20]));
}

TEST(ContextNormalization, PeerContextsAreExactTexts) {
  // "Tech", "tech" and "Tech " are three sectors; the first two share the mid bucket.
  std::vector<FactorSecurityInput> u = {plain_security("a", "Tech", 30e9), plain_security("b", "Tech", 200e9),
                                        plain_security("c", "tech", 30e9), plain_security("d", "Tech ", 30e9)};
  // The values grow with the index, so the expected ranks follow from the groups alone. By cap, a,
  // c and d (30e9) form the mid bucket with 1, 3 and 4, and b (200e9) is alone in the large one.
  u[0].metrics.roe_ttm = 1;
  u[1].metrics.roe_ttm = 2;
  u[2].metrics.roe_ttm = 3;
  u[3].metrics.roe_ttm = 4;
  // The key function chooses the grouping and the member pointer the metric. By sector, a and b
  // form one group and give 0 and 1; c and d differ from them in case or by a trailing space and
  // stand alone at 0.5.
  const std::vector<double> industry = context_normalization(u, industry_key, &FactorMetrics::roe_ttm, false);
  EXPECT_EQ(industry, (std::vector<double>{0, 1, 0.5, 0.5}));
  const std::vector<double> size = context_normalization(u, size_key, &FactorMetrics::roe_ttm, false);
  EXPECT_NEAR(size[0], 0.0, 1e-15);
  EXPECT_EQ(size[1], 0.5);  // alone in "large"
  // For a lower-is-better metric the order turns around within the group of two, while single
  // members keep 0.5.
  const std::vector<double> lower = context_normalization(u, industry_key, &FactorMetrics::roe_ttm, true);
  EXPECT_EQ(lower, (std::vector<double>{1, 0, 0.5, 0.5}));
  const std::vector<double> blended = normalized_context(u, &FactorMetrics::roe_ttm, false);
  // b has 1 in its sector and 0.5 in its size bucket, so the mean is 0.75 and the blend 0.825. The
  // comparison is exact and uses the unrounded expression.
  EXPECT_EQ(blended[1], ((1.0 + 0.5) * 0.5) * 0.7 + 0.3);
}

// ---- Score -----------------------------------------------------------------

TEST(FactorScore, LoneSecurity) {
  struct Case {
    double catalyst, subfactor, points, gross;
    bool passes;
  };
  // 60 reaches the 12 catalyst points but not the composite of 70.
  for (const Case& c : {Case{100, 1.0, 20, 72, true}, Case{60, 0.6, 12, 64, false}}) {
    FactorSecurityInput s = plain_security("sh600000", "Tech");
    s.catalyst_score = c.catalyst;
    const std::vector<ScoredFactorSecurity> scored = score_factor_universe(std::vector{s});
    ASSERT_EQ(scored.size(), 1u);
    const FactorScore& score = scored[0].score;
    for (std::size_t k = 0; k < score.subfactors.values.size(); ++k) {
      if (k != NormalizedFactorValues::catalyst_position) {
        EXPECT_EQ(score.subfactors.values[k], 0.65) << k;
      }
    }
    EXPECT_EQ(score.subfactors.values[NormalizedFactorValues::catalyst_position], c.subfactor);
    EXPECT_EQ(score.components.fundamental_quality, 13.0);
    EXPECT_EQ(score.components.operating_acceleration, 9.75);
    EXPECT_EQ(score.components.price_volume_momentum, 13.0);
    EXPECT_EQ(score.components.verified_catalyst, c.points);
    EXPECT_EQ(score.components.industry_relative_strength, 6.5);
    EXPECT_EQ(score.components.valuation_risk_reward, 6.5);
    EXPECT_EQ(score.components.liquidity_accessibility, 3.25);
    EXPECT_EQ(score.gross, c.gross);
    EXPECT_EQ(score.composite, c.gross);
    EXPECT_EQ(score.risk_penalty, 0.0);
    EXPECT_EQ(score.passes_score_gate, c.passes);
  }
  EXPECT_TRUE(score_factor_universe(std::vector<FactorSecurityInput>{}).empty());
}

// Three "Tech" securities of the mid bucket, whose industry and size contexts
// are therefore the same group, and one "Bank" security alone in the mega
// bucket. In Tech every higher-is-better metric is 40, 20, 10 and every
// lower-is-better one 10, 20, 40 (T1 is best throughout):
//   higher:  lo 11, hi 38 -> peer values 1, 9/27, 0 -> subfactors 1.0, 0.533333, 0.3
//   lower:   negated -10, -20, -40; lo -38, hi -11 -> 1, 18/27, 0
//            -> subfactors 1.0, 0.766667, 0.3 (winsorising is not symmetric)
// T1: every component at full points, 20+15+20+10+10+5 = 80, catalyst 60 -> 12,
//     gross 92; pledging 30% costs 3 and two conflicts 2: composite 87, passes.
// T2: fundamental (4 x 0.53333 + 0.76667) x 20 / 5 = 11.6
//     operating   4 x 0.53333 x 15 / 4 = 8.0
//     momentum    5 x 0.53333 x 20 / 5 = 10.6667
//     industry    4 x 0.53333 x 10 / 4 = 5.3333
//     valuation   (2 x 0.76667 + 0.53333) x 10 / 3 = 6.8889
//     liquidity   (3 x 0.53333 + 0.76667) x 5 / 4 = 2.9583
//     catalyst 80 -> 16; gross 61.4472, published 61.45; fails.
// T3: every subfactor 0.3: 6+4.5+6+3+3+1.5 = 24, catalyst 100 -> 20, gross 44.
// B1: alone in both contexts, every subfactor 0.65: 52 + catalyst 100 -> 72;
//     a governance uncertainty costs 6: composite 66, fails.
std::vector<FactorSecurityInput> small_universe() {
  // The caps matter for the numbers above: 30e9 puts the Tech securities in one size bucket, and
  // 600e9 keeps the bank out of it. A bank in the mid bucket would join their size context and
  // change each hand-worked value.
  std::vector<FactorSecurityInput> u = {plain_security("sh600001", "Tech", 30e9),
                                        plain_security("sh600002", "Tech", 30e9),
                                        plain_security("sz000003", "Tech", 30e9),
                                        plain_security("sh601398", "Bank", 600e9)};
  set_metrics(u[0], 40, 10);
  set_metrics(u[1], 20, 20);
  set_metrics(u[2], 10, 40);
  // Any finite values would do here, because a group of one yields 0.5 regardless.
  set_metrics(u[3], 5, 5);
  u[0].catalyst_score = 60;
  u[0].risk.pledged_share_ratio = 0.3;
  u[0].risk.evidence_conflict_count = 2;
  u[1].catalyst_score = 80;
  u[2].catalyst_score = 100;
  u[3].catalyst_score = 100;
  u[3].risk.governance_uncertainty = true;
  return u;
}

TEST(FactorScore, SmallUniverseWorkedByHand) {
  const std::vector<FactorSecurityInput> u = small_universe();
  const std::vector<ScoredFactorSecurity> scored = score_factor_universe(u);
  ASSERT_EQ(scored.size(), 4u);
  // Results keep the input order and point at the caller's elements instead of copying them, so
  // `u` has to outlive `scored` and must not be resized in between.
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(scored[j].security, &u[j]);

  const FactorScore& t1 = scored[0].score;
  for (std::size_t k = 0; k < t1.subfactors.values.size(); ++k) {
    const double expected = k == NormalizedFactorValues::catalyst_position ? 0.6 : 1.0;
    EXPECT_EQ(t1.subfactors.values[k], expected) << k;
  }
  EXPECT_EQ(t1.components.fundamental_quality, 20.0);
  EXPECT_EQ(t1.components.operating_acceleration, 15.0);
  EXPECT_EQ(t1.components.liquidity_accessibility, 5.0);
  EXPECT_EQ(t1.components.verified_catalyst, 12.0);
  EXPECT_EQ(t1.gross, 92.0);
  // The ledger is indexed by penalty: 1 is pledging with (0.3 - 0.2) x 30 = 3, and 5 is the
  // conflict count with 2. Together they reduce 92 to 87.
  EXPECT_EQ(t1.risk_penalty, 5.0);
  EXPECT_EQ(t1.risk_penalty_ledger[1].points, 3.0);
  EXPECT_EQ(t1.risk_penalty_ledger[5].points, 2.0);
  EXPECT_EQ(t1.composite, 87.0);
  EXPECT_TRUE(t1.passes_score_gate);

  const FactorScore& t2 = scored[1].score;
  // The indices follow the order of the subfactor keys in the JSON document, which
  // DocumentKeysInOrder spells out. Moving a subfactor changes both tests.
  EXPECT_EQ(t2.subfactors.values[0], 0.533333);   // roe, higher is better
  EXPECT_EQ(t2.subfactors.values[4], 0.766667);   // low_leverage, lower is better
  EXPECT_EQ(t2.subfactors.values[14], 0.8);       // dated_verified_catalyst
  EXPECT_EQ(t2.subfactors.values[19], 0.766667);  // industry_valuation
  EXPECT_EQ(t2.subfactors.values[23], 0.766667);  // spread
  EXPECT_EQ(t2.components.fundamental_quality, 11.6);
  EXPECT_EQ(t2.components.operating_acceleration, 8.0);
  EXPECT_EQ(t2.components.price_volume_momentum, 10.67);
  EXPECT_EQ(t2.components.verified_catalyst, 16.0);
  EXPECT_EQ(t2.components.industry_relative_strength, 5.33);
  EXPECT_EQ(t2.components.valuation_risk_reward, 6.89);
  EXPECT_EQ(t2.components.liquidity_accessibility, 2.96);
  // The rounded components add up to 61.45, and so does the exact sum 61.4472 after rounding. This
  // value therefore does not show which of the two sums is used.
  EXPECT_EQ(t2.gross, 61.45);
  EXPECT_EQ(t2.composite, 61.45);
  EXPECT_FALSE(t2.passes_score_gate);

  const FactorScore& t3 = scored[2].score;
  EXPECT_EQ(t3.subfactors.values[0], 0.3);
  EXPECT_EQ(t3.subfactors.values[4], 0.3);
  EXPECT_EQ(t3.gross, 44.0);
  EXPECT_EQ(t3.composite, 44.0);

  const FactorScore& b1 = scored[3].score;
  EXPECT_EQ(b1.subfactors.values[0], 0.65);
  EXPECT_EQ(b1.gross, 72.0);
  // The penalty of 6 takes the composite from 72, which would reach the limit of 70, down to 66.
  // The gate therefore looks at the score after the penalty.
  EXPECT_EQ(b1.risk_penalty, 6.0);
  EXPECT_EQ(b1.composite, 66.0);
  EXPECT_FALSE(b1.passes_score_gate);
  EXPECT_EQ(b1.normalization.industry_bucket, "Bank");
  EXPECT_EQ(b1.normalization.size_bucket, "mega");
  EXPECT_EQ(scored[0].score.normalization.size_bucket, "mid");
}

TEST(FactorScore, GateComparesRoundedValues) {
  struct Case {
    double catalyst;
    double points;
    bool passes;
  };
  // A lone security scores 52 + catalyst / 5: below 70 for these catalysts
  // except 90, whose composite of exactly 70 passes.
  const Case cases[] = {{59.98, 12.0, false}, {59.975, 11.99, false}, {59.9, 11.98, false}, {90.0, 18.0, true}};
  for (const Case& c : cases) {
    FactorSecurityInput s = plain_security("sh600000", "Tech");
    s.catalyst_score = c.catalyst;
    // Copies the score out of the returned vector, which is destroyed at the end of this
    // statement.
    const FactorScore score = score_factor_universe(std::vector{s})[0].score;
    EXPECT_EQ(score.components.verified_catalyst, c.points) << c.catalyst;
    EXPECT_EQ(score.passes_score_gate, c.passes) << c.catalyst;
  }
  // 59.98 meets the catalyst part with 12.0 points: it passes once the
  // composite reaches 70. Best of two peers on every metric: 80 + 11.996.
  std::vector<FactorSecurityInput> u = {plain_security("a", "Tech"), plain_security("b", "Tech")};
  u[0].catalyst_score = 59.98;
  // The first security is better on both kinds of metric, 2 against 1 and 0 against 1, so its peer
  // values are 1 and its ranked components reach their full 80. The composite is 91.996, published
  // as 92. The raw catalyst value of 11.996 is below 12, so passing proves that the gate reads the
  // rounded points.
  set_metrics(u[0], 2, 0);
  set_metrics(u[1], 1, 1);
  const std::vector<ScoredFactorSecurity> scored = score_factor_universe(u);
  EXPECT_EQ(scored[0].score.composite, 92.0);
  EXPECT_TRUE(scored[0].score.passes_score_gate);
  EXPECT_EQ(scored[0].score.components.verified_catalyst, 12.0);
}

TEST(FactorScore, NaNMetricInTheFirstSecurityOfASector) {
  std::vector<FactorSecurityInput> u = {plain_security("a", "Tech"), plain_security("b", "Tech"),
                                        plain_security("c", "Bank")};
  for (FactorSecurityInput& s : u) s.catalyst_score = 100;
  // The first security is also the first of its sector and of the mid bucket. There a NaN starts
  // the scan for minimum and maximum and spreads to the whole group, which is why the second
  // security is affected too.
  u[0].metrics.roe_ttm = nan_value;
  const std::vector<ScoredFactorSecurity> scored = score_factor_universe(u);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(std::isnan(scored[j].score.subfactors.values[0])) << j;
    EXPECT_TRUE(std::isnan(scored[j].score.gross)) << j;
    // A NaN gross becomes a composite of 0, so such a security ranks by an ordinary number and
    // fails the gate.
    EXPECT_TRUE(same_bits(scored[j].score.composite, 0.0)) << j;
    EXPECT_FALSE(scored[j].score.passes_score_gate) << j;
  }
  // The Bank security shares only the size context, where the NaN (first of
  // the bucket) makes its size value NaN as well.
  EXPECT_TRUE(std::isnan(scored[2].score.subfactors.values[0]));
  const std::string text = json::write_compact(json::to_json(scored[0].score));
  // JSON numbers cannot express NaN, so it is written as the string "NaN". The comma in the next
  // search makes sure that the composite is exactly 0 and not a longer number that begins with 0.
  EXPECT_NE(text.find("\"gross\":\"NaN\""), std::string::npos);
  EXPECT_NE(text.find("\"composite\":0,"), std::string::npos);

  // A NaN catalyst: NaN catalyst points and subfactor, a false gate.
  FactorSecurityInput s = plain_security("a", "Tech");
  s.catalyst_score = nan_value;
  const FactorScore score = score_factor_universe(std::vector{s})[0].score;
  EXPECT_TRUE(std::isnan(score.components.verified_catalyst));
  EXPECT_TRUE(std::isnan(score.subfactors.values[NormalizedFactorValues::catalyst_position]));
  EXPECT_FALSE(score.passes_score_gate);
}

TEST(FactorScore, DocumentKeysInOrder) {
  const FactorScore score = score_factor_universe(std::vector{plain_security("a", "Tech")})[0].score;
  const json::Value doc = json::to_json(score);
  std::vector<std::string> keys;
  // Reads the members in stored order, so the test fixes the sequence of the keys and not just
  // their presence.
  for (const json::Member& m : doc.as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "components", "subfactors", "gross", "risk_penalty",
                                            "risk_penalty_ledger", "composite", "passes_score_gate", "thresholds",
                                            "normalization", "authority"}));
  std::vector<std::string> subfactor_keys;
  for (const json::Member& m : doc.find("subfactors")->as_object()) subfactor_keys.emplace_back(m.name);
  EXPECT_EQ(subfactor_keys,
            (std::vector<std::string>{"roe", "roic", "cash_conversion", "earnings_stability", "low_leverage",
                                      "revenue_acceleration", "profit_acceleration", "margin_acceleration", "guidance",
                                      "residual_momentum_20d", "residual_momentum_60d", "trend_20_60",
                                      "security_breadth", "volume_confirmation", "dated_verified_catalyst",
                                      "industry_return_20d", "industry_return_60d", "industry_breadth_20d",
                                      "industry_breadth_60d", "industry_valuation", "own_history_valuation",
                                      "expected_upside", "amount", "spread", "gap_access", "limit_access"}));
  EXPECT_EQ(json::write_compact(*doc.find("version")), "\"kestrane-systematic-v1@2.1.0\"");
  EXPECT_EQ(json::write_compact(*doc.find("components")),
            "{\"fundamental_quality\":13,\"operating_acceleration\":9.75,\"price_volume_momentum\":13,"
            "\"verified_catalyst\":12,\"industry_relative_strength\":6.5,\"valuation_risk_reward\":6.5,"
            "\"liquidity_accessibility\":3.25}");
  // These are the limits the other tests work against: 70 for the composite, 12 for the catalyst
  // points and 30 for the penalty cap. They are part of the document, so changing one changes the
  // output too.
  EXPECT_EQ(json::write_compact(*doc.find("thresholds")),
            "{\"minimum_final_score\":70,\"minimum_catalyst_points\":12,\"maximum_risk_penalty\":30}");
  EXPECT_EQ(json::write_compact(*doc.find("normalization")),
            "{\"winsorization\":\"5th/95th percentile within each peer context\",\"normalization_method\":"
            "\"0.30+0.70*mean(industry_rank,size_bucket_rank)\",\"industry_bucket\":\"Tech\",\"size_bucket\":\"mid\","
            "\"single_member_context_value\":0.5,\"market_wide_fallback\":false}");
  EXPECT_EQ(json::write_compact(*doc.find("authority")),
            "{\"numeric_author\":\"deterministic_code\",\"language_model_may_change_weights\":false,"
            "\"language_model_may_change_penalties\":false}");
}

// ---- Ranking, regime, watchlist --------------------------------------------

TEST(Ranking, OrderAndTieBreaks) {
  std::vector<FactorSecurityInput> u = small_universe();
  const std::vector<RankedFactorSecurity> ranked = rank_factor_securities(u);
  ASSERT_EQ(ranked.size(), 4u);
  // Expected from the composites 87, 66, 61.45 and 44. The bank comes second although it fails the
  // gate: ranking keeps all securities, and the gate matters only for the watchlist.
  const char* symbols[] = {"sh600001", "sh601398", "sh600002", "sz000003"};
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(ranked[r].security.symbol, symbols[r]);
    EXPECT_EQ(ranked[r].rank, static_cast<int>(r + 1));
  }

  // Equal composites: the shorter symbol first, equal lengths by UTF-16 code
  // units (U+1F600 is D83D DE00 and sorts before U+FF21, although its UTF-8
  // bytes sort after), equal symbols by input position.
  std::vector<FactorSecurityInput> ties = {
      plain_security("sh600002", "Tech"), plain_security("sh600001", "Tech"), plain_security("\uFF21\uFF21", "Tech"),
      plain_security("\U0001F600", "Tech"), plain_security("ZZ", "Tech"),     plain_security("sh600001", "Tech")};
  // The two securities with equal symbols would be indistinguishable after sorting, so a reference
  // text marks which one came first in the input.
  ties[1].risk_evidence_refs.crowded_gap = "first";
  ties[5].risk_evidence_refs.crowded_gap = "second";
  const std::vector<RankedFactorSecurity> tied = rank_factor_securities(ties);
  std::vector<std::string> order;
  // All six have the same metrics and thus the same composite. "ZZ" precedes the emoji because the
  // latter counts as two UTF-16 units; counted as one code point it would be shorter and come
  // first.
  for (const RankedFactorSecurity& r : tied) order.push_back(r.security.symbol + "/" + r.security.risk_evidence_refs.crowded_gap);
  EXPECT_EQ(order, (std::vector<std::string>{"ZZ/gap-ref", "\U0001F600/gap-ref", "\uFF21\uFF21/gap-ref",
                                             "sh600001/first", "sh600001/second", "sh600002/gap-ref"}));
}

TEST(Ranking, CompareIndexedScores) {
  ScoredFactorSecurity high{nullptr, {}};
  ScoredFactorSecurity low{nullptr, {}};
  FactorSecurityInput long_symbol = plain_security("sh600000", "Tech");
  FactorSecurityInput short_symbol = plain_security("A", "Tech");
  // The comparison reads the symbol through `security` once the composites are equal, so both
  // pointers must be set before it is called.
  high.security = &long_symbol;
  low.security = &short_symbol;
  high.score.composite = 80.5;
  low.score.composite = 80.49;
  // A negative result means that the first argument ranks ahead. The higher composite wins here
  // against both a shorter symbol and a smaller index.
  EXPECT_LT(compare_indexed_factor_score({1, &high}, {0, &low}), 0);
  EXPECT_GT(compare_indexed_factor_score({0, &low}, {1, &high}), 0);
  high.score.composite = inf_value;
  low.score.composite = inf_value;
  // Two infinite composites must count as equal. Subtracting them would give NaN, so the order has
  // to come from comparisons, after which the symbol length decides.
  EXPECT_GT(compare_indexed_factor_score({0, &high}, {1, &low}), 0);  // equal: the shorter symbol first
  EXPECT_EQ(compare_indexed_factor_score({3, &high}, {3, &high}), 0);
}

TEST(Regime, ThresholdsAtEqualityAndNaN) {
  struct Case {
    double close, average, breadth;
    RegimeState state;
    double capacity;
    bool above, half;
  };
  // Two conditions are counted, close at or above the average and breadth at or above 0.5: both
  // give RiskOn with capacity 0.6, one gives Neutral with 0.3, none gives RiskOff with 0. A NaN
  // makes its comparison false, so missing data can lower the regime but not raise it.
  const Case cases[] = {
      {100, 100, 0.5, RegimeState::RiskOn, 0.6, true, true},
      {99.99, 100, 0.5, RegimeState::Neutral, 0.3, false, true},
      {100, 100, 0.49, RegimeState::Neutral, 0.3, true, false},
      {99.99, 100, 0.49, RegimeState::RiskOff, 0.0, false, false},
      {100, 100, nan_value, RegimeState::Neutral, 0.3, true, false},
      {nan_value, 100, 0.9, RegimeState::Neutral, 0.3, false, true},
      {100, nan_value, 0.9, RegimeState::Neutral, 0.3, false, true},
      {nan_value, nan_value, nan_value, RegimeState::RiskOff, 0.0, false, false},
  };
  for (const Case& c : cases) {
    const RegimeDecision d = decide_regime(c.close, c.average, c.breadth);
    EXPECT_EQ(d.state, c.state) << c.close << " " << c.average << " " << c.breadth;
    EXPECT_EQ(d.new_position_capacity, c.capacity);
    EXPECT_EQ(d.benchmark_above_60d, c.above);
    EXPECT_EQ(d.breadth_at_least_half, c.half);
  }
  EXPECT_EQ(json::write_compact(json::to_json(decide_regime(1, 2, 0.7))),
            "{\"state\":\"Neutral\",\"new_position_capacity\":0.3,\"benchmark_above_60d\":false,"
            "\"breadth_at_least_half\":true}");
}

// Builds candidates ranked 1, 2, 3 and so on in the order given, with symbols s1, s2, s3. The rank
// thus identifies a candidate in the expected lists.
std::vector<WatchlistCandidate> candidates(std::initializer_list<std::pair<const char*, bool>> sectors) {
  std::vector<WatchlistCandidate> out;
  int rank = 1;
  for (const auto& [sector, passes] : sectors) {
    out.push_back(WatchlistCandidate{"s" + std::to_string(rank), sector, rank, passes});
    ++rank;
  }
  return out;
}

std::vector<int> ranks_of(const std::vector<WatchlistCandidate>& list) {
  std::vector<int> out;
  for (const WatchlistCandidate& c : list) out.push_back(c.rank);
  return out;
}

TEST(Watchlist, SizeAndSectorCaps) {
  // The arguments are chosen to meet both, one and neither of the regime conditions, which gives
  // RiskOn, Neutral and RiskOff.
  const RegimeDecision on = decide_regime(2, 1, 0.9);
  const RegimeDecision neutral = decide_regime(1, 2, 0.9);
  const RegimeDecision off = decide_regime(1, 2, 0.1);
  struct Case {
    const char* what;
    std::vector<WatchlistCandidate> candidates;
    RegimeDecision regime;
    std::vector<int> ranks;
  };
  // The list stops at five under RiskOn and takes at most two per sector. A third "A" is skipped
  // without ending the selection, so rank 4 still gets in, and ranks are kept as they were, not
  // renumbered. Sectors are compared as exact text, so "Tech", "tech" and "TECH" each have their
  // own allowance.
  const Case cases[] = {
      {"six sectors", candidates({{"A", true}, {"B", true}, {"C", true}, {"D", true}, {"E", true}, {"F", true}}), on,
       {1, 2, 3, 4, 5}},
      {"three of one sector", candidates({{"A", true}, {"A", true}, {"A", true}, {"B", true}}), neutral, {1, 2, 4}},
      {"letter case differs", candidates({{"Tech", true}, {"Tech", true}, {"tech", true}, {"TECH", true}}), on,
       {1, 2, 3, 4}},
      {"failing gate", candidates({{"A", false}, {"B", true}, {"C", false}}), on, {2}},
      {"risk off", candidates({{"A", true}, {"B", true}}), off, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranks_of(select_watchlist(c.candidates, c.regime)), c.ranks) << c.what;
  EXPECT_EQ(selected_sector_count(candidates({{"A", true}, {"a", true}, {"A", true}}), "A"), 2);
}

// ---- Input model -----------------------------------------------------------

json::Value security_json() { return json::to_json(plain_security("sh600000", "Tech")); }

// Erases the members with this name from a JSON object in place; the value passed in must be an
// object.
void remove(json::Value& object, std::string_view key) {
  object.as_object().erase_if([&](const json::Member& m) { return m.name == key; });
}

TEST(FactorSecurityInputReader, FailuresInPrecedenceOrder) {
  struct Case {
    const char* what;
    void (*edit)(json::Value&);
    const char* path;
    const char* message;
  };
  // The table fixes which failure is reported when there are several. Fields that are present are
  // decoded first, and the first bad one wins, with its own path. Only then are missing keys
  // looked at; the message names the alphabetically last of them, and the path is that of the
  // enclosing object.
  const Case cases[] = {
      {"not an object", [](json::Value& v) { v = json::Value(json::Array{}); }, "/securities/0",
       "Expected object to deserialize FactorSecurityInput"},
      {"empty object", [](json::Value& v) { v = json::Value(json::Object{}); }, "/securities/0",
       "Missing field symbol"},
      {"metrics and catalyst absent",
       [](json::Value& v) {
         remove(v, "metrics");
         remove(v, "catalyst_score");
       },
       "/securities/0", "Missing field metrics"},
      {"wrong type before missing key",
       [](json::Value& v) {
         // The absent symbol alone would be reported at the object itself, but the wrong type of
         // the sector comes first.
         remove(v, "symbol");
         *v.find("sector") = json::Value(5);
       },
       "/securities/0/sector", "String::from_json: expected string"},
      {"metrics fails before risk",
       [](json::Value& v) {
         *v.find("metrics")->find("margin_acceleration") = json::Value(true);
         *v.find("risk")->find("pledged_share_ratio") = json::Value("x");
       },
       "/securities/0/metrics/margin_acceleration", "Double::from_json: expected number"},
      {"nested failure before outer missing key",
       [](json::Value& v) {
         // A missing key inside metrics counts as a failure of decoding that field, so it is
         // reported before the symbol missing one level up.
         remove(v, "symbol");
         *v.find("metrics") = json::Value(json::Object{});
       },
       "/securities/0/metrics", "Missing field volume_confirmation"},
      {"greatest missing metric",
       [](json::Value& v) {
         remove(*v.find("metrics"), "roe_ttm");
         remove(*v.find("metrics"), "volume_confirmation");
       },
       "/securities/0/metrics", "Missing field volume_confirmation"},
      {"null metric", [](json::Value& v) { *v.find("metrics")->find("roe_ttm") = json::Value(); },
       "/securities/0/metrics/roe_ttm", "Double::from_json: expected number"},
      {"nan in other case", [](json::Value& v) { *v.find("metrics")->find("roe_ttm") = json::Value("nan"); },
       "/securities/0/metrics/roe_ttm", "Double::from_json: expected number"},
      {"flag as 1", [](json::Value& v) { *v.find("risk")->find("unresolved_accounting") = json::Value(1); },
       "/securities/0/risk/unresolved_accounting", "Bool::from_json: expected boolean"},
      {"risk keys absent",
       [](json::Value& v) {
         // Of the three absent keys "unresolved_accounting" sorts last, so it is the one named,
         // whatever the order of removal.
         remove(*v.find("risk"), "governance_uncertainty");
         remove(*v.find("risk"), "unresolved_accounting");
         remove(*v.find("risk"), "evidence_conflict_count");
       },
       "/securities/0/risk", "Missing field unresolved_accounting"},
      {"refs keys absent",
       [](json::Value& v) {
         remove(*v.find("risk_evidence_refs"), "abnormal_volatility");
         remove(*v.find("risk_evidence_refs"), "governance_uncertainty");
       },
       "/securities/0/risk_evidence_refs", "Missing field governance_uncertainty"},
      {"refs not an object", [](json::Value& v) { *v.find("risk_evidence_refs") = json::Value("x"); },
       "/securities/0/risk_evidence_refs", "Expected object to deserialize RiskEvidenceRefs"},
  };
  for (const Case& c : cases) {
    // Each case edits its own newly built document, so no change carries over to the next one.
    json::Value v = security_json();
    c.edit(v);
    const auto read = json::from_json<FactorSecurityInput>(v, "/securities/0");
    ASSERT_FALSE(read.has_value()) << c.what;
    // Path and message are compared together. The path starts with the prefix given to from_json,
    // which is how a caller can tell which security in a list is at fault.
    EXPECT_EQ(read.error(), (json::DecodeError{c.path, c.message})) << c.what;
  }
}

TEST(FactorSecurityInputReader, RoundTripKeepsNonFiniteValuesAndDropsUnknownKeys) {
  // Goes through text and the parser instead of using the built value, so that the whole route
  // from written document to input is covered.
  auto parsed = json::parse(json::write_compact(security_json()));
  ASSERT_TRUE(parsed.has_value());
  json::Value v = *parsed;
  *v.find("metrics")->find("roe_ttm") = json::Value("NaN");
  *v.find("metrics")->find("roic_ttm") = json::Value("-Infinity");
  *v.find("float_market_cap_cny") = json::Value(5);
  // Unknown keys are accepted on reading but have no place in the struct, so they vanish when it
  // is written again.
  v.set("extra", json::Value(1));
  const auto read = json::from_json<FactorSecurityInput>(v, "");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(std::isnan(read->metrics.roe_ttm));
  EXPECT_EQ(read->metrics.roic_ttm, -inf_value);
  EXPECT_EQ(read->float_market_cap_cny, 5.0);
  const std::string written = json::write_compact(json::to_json(*read));
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("{\"roe_ttm\":\"NaN\",\"roic_ttm\":\"-Infinity\","), std::string::npos);
  const auto again = json::from_json<FactorSecurityInput>(*json::parse(written), "");
  ASSERT_TRUE(again.has_value());
  // After one pass the text is stable: reading and writing it again changes nothing, non-finite
  // values included.
  EXPECT_EQ(json::write_compact(json::to_json(*again)), written);

  // The parser accepts 1e999, which is too large for a double, and the refusal comes later from
  // the field decoder. An infinite value can be given only as a string, as with "-Infinity" above,
  // and does not arise from an overflowing number.
  const auto too_large = json::parse("{\"a\":1e999}");
  ASSERT_TRUE(too_large.has_value());
  v = security_json();
  *v.find("catalyst_score") = *too_large->find("a");
  const auto refused = json::from_json<FactorSecurityInput>(v, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (json::DecodeError{"/catalyst_score", "Double::from_json: expected number"}));
}

}  // namespace
}  // namespace ashare::systematic
