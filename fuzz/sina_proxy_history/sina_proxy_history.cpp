// K-line responses from raw text, decoded by the market-data client and
// normalised as a broad-market proxy through 2024-12-20. Oracles: the kept bars
// ascend strictly and end on or before the session, each with positive prices;
// the derived figures are finite and present exactly when enough bars were
// kept; the missing tokens follow them in their fixed order; the address
// counts every bar received.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"

namespace srp = ashare::sina_regime_provider;

namespace {

bool finite_or_absent(const std::optional<double>& v) { return !v || std::isfinite(*v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bars = ashare::sina_provider::decode_sina_daily_history(text);
  if (!bars) return 0;
  const auto& definition = srp::broad_market_proxy_catalog()[0];
  auto evidence = srp::normalize_proxy_history(definition, "2024-12-20", 1, 30, *bars);
  if (!evidence) {
    if (evidence.error().kind != srp::SinaRegimeError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  const auto& kept = evidence->bars;
  if (kept.empty() || kept.size() > bars->size()) __builtin_trap();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!ashare::evidence::session_date_form(kept[i].session) || kept[i].session > "2024-12-20") __builtin_trap();
    if (i > 0 && !(kept[i - 1].session < kept[i].session)) __builtin_trap();
    if (!srp::parse_positive(kept[i].close) || !srp::parse_positive(kept[i].low)) __builtin_trap();
  }
  if (!evidence->current_close || !finite_or_absent(evidence->average_60d) || !finite_or_absent(evidence->return_20d) ||
      !finite_or_absent(evidence->return_60d)) {
    __builtin_trap();
  }
  if (kept.size() < 21 && evidence->return_20d) __builtin_trap();
  if (kept.size() < 61 && evidence->return_60d) __builtin_trap();
  if (kept.size() < 60 && evidence->average_60d) __builtin_trap();
  std::vector<std::string> expected;
  if (kept.back().session != "2024-12-20") expected.push_back("proxy-history-through-completed-session");
  if (!evidence->average_60d) expected.push_back("proxy-60-session-average");
  if (!evidence->return_20d) expected.push_back("proxy-return-20d");
  if (!evidence->return_60d) expected.push_back("proxy-return-60d");
  if (evidence->completeness.missing_components != expected) __builtin_trap();
  if (evidence->provenance.source_uri != srp::history_uri("sh000001", bars->size())) __builtin_trap();
  return 0;
}
