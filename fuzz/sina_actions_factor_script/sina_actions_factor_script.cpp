// The adjustment-factor script decoder on arbitrary bytes. A decoded stream
// must hold what the decoder promises: at least one row, shape-checked dates
// strictly falling, factors that are cleaned positive numbers, and raw
// evidence bound to exactly the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"

namespace sap = ashare::sina_actions_provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sap::FetchedPage page{"https://finance.sina.com.cn/realstock/company/sh600000/qfq.js", "application/javascript",
                        std::string(reinterpret_cast<const char*>(data), size)};
  auto decoded = sap::parse_factor_response(page, "qfq", 1);
  if (!decoded) {
    if (decoded.error().kind != sap::SinaActionsError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  if (decoded->rows.empty() || decoded->adjustment_state != "qfq") __builtin_trap();
  for (std::size_t i = 0; i < decoded->rows.size(); ++i) {
    const sap::SinaAdjustmentFactorRow& row = decoded->rows[i];
    if (!ashare::evidence::session_date_form(row.effective_session)) __builtin_trap();
    if (sap::normalized_number(row.factor) != row.factor) __builtin_trap();
    if (i > 0 && !(row.effective_session < decoded->rows[i - 1].effective_session)) __builtin_trap();
  }
  if (decoded->source.payload.source_digest != ashare::digest::sha256_digest_bytes(page.body)) __builtin_trap();
  if (decoded->source.payload.payload_size_bytes != static_cast<std::int64_t>(size)) __builtin_trap();
  if (decoded->source.source_effective_at != decoded->rows.front().effective_session) __builtin_trap();
  return 0;
}
