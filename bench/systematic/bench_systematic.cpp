// Scoring and ranking a whole-market universe of 5,500 synthetic securities
// spread over 31 sectors: the score alone, score plus ranking, and ranking plus
// writing every ranked entry as compact JSON. Times in milliseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ashare/systematic/systematic.hpp"
#include "tessary/json/json.hpp"

namespace {

namespace sys = ashare::systematic;

// Deterministic pseudo-random numbers, so every run measures the same universe.
class Lcg {
 public:
  // Advances the state one step, then keeps its top 53 bits and divides by 2^53. A double holds
  // each such integer exactly, so the result lies in [0, 1) and never reaches 1.
  double unit() {
    // Unsigned overflow is intended here: the product wraps modulo 2^64.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }

 private:
  std::uint64_t state_ = 0x5EED5EEDULL;
};

// Builds the universe on the first call and hands out the same vector afterwards. The benchmarks
// call it before their timed loop, so generation is not measured.
const std::vector<sys::FactorSecurityInput>& universe() {
  static const std::vector<sys::FactorSecurityInput> securities = [] {
    constexpr int count = 5500;
    constexpr int sectors = 31;
    Lcg random;
    std::vector<sys::FactorSecurityInput> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
      sys::FactorSecurityInput s;
      // The running number keeps symbols distinct: i = 0 gives sh610000 and i = 1 gives sz010001.
      s.symbol = (i % 2 == 0 ? "sh6" : "sz0") + std::to_string(10000 + i);
      // 5500 = 31 * 177 + 13, so sectors 0 to 12 hold 178 securities and the rest 177.
      s.sector = "sector-" + std::to_string(i % sectors);
      // All draws share one generator, so adding, removing or reordering one changes every value
      // after it.
      s.float_market_cap_cny = random.between(2e9, 9e11);
      for (const sys::MetricSpec& spec : sys::metric_table) s.metrics.*spec.field = random.between(-1, 1);
      // Set after the table loop, so this range holds even if the table also names this field.
      s.metrics.spread_proxy_bps = random.between(2, 120);
      s.catalyst_score = random.between(0, 100);
      s.risk.governance_uncertainty = random.unit() < 0.05;
      s.risk.pledged_share_ratio = random.between(0, 0.5);
      s.risk.realized_volatility_60d = random.between(0.1, 0.8);
      s.risk.unresolved_accounting = random.unit() < 0.03;
      s.risk.opening_gap_20d_max = random.between(-0.1, 0.1);
      // The cast truncates, giving a whole count from 0 to 3; a draw of 3.7 becomes 3.
      s.risk.evidence_conflict_count = static_cast<double>(static_cast<int>(random.between(0, 4)));
      s.risk.next_session_accessible = random.unit() > 0.02;
      s.risk_evidence_refs = {"ref-g", "ref-p", "ref-v", "ref-a", "ref-c", "ref-e", "ref-x"};
      out.push_back(std::move(s));
    }
    return out;
  }();
  return securities;
}

void BM_ScoreUniverse(benchmark::State& state) {
  const auto& securities = universe();
  for (auto _ : state) {
    auto scored = sys::score_factor_universe(securities);
    benchmark::DoNotOptimize(scored.data());
  }
}

void BM_ScoreAndRankUniverse(benchmark::State& state) {
  const auto& securities = universe();
  for (auto _ : state) {
    auto ranked = sys::rank_factor_securities(securities);
    benchmark::DoNotOptimize(ranked.data());
  }
}

void BM_RankAndWriteJson(benchmark::State& state) {
  const auto& securities = universe();
  for (auto _ : state) {
    // A fresh array per iteration keeps the output from growing between iterations.
    tessary::json::Value ranked{tessary::json::Array{}};
    for (const sys::RankedFactorSecurity& entry : sys::rank_factor_securities(securities)) {
      ranked.push_back(tessary::json::to_json(entry));
    }
    std::string text = tessary::json::write_compact(ranked);
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(BM_ScoreUniverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreAndRankUniverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankAndWriteJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
