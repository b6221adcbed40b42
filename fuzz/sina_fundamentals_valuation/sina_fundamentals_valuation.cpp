// Valuation payloads: any bytes either fail with a response error or give a
// record whose numbers are finite and consistent, whose Base64 is that of the
// exact bytes (checked against OpenSSL's encoder) and whose times are
// well-formed.
#include <openssl/evp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/json/json.hpp"

namespace sf = ashare::sina_fundamentals_provider;

namespace {

// OpenSSL's encoder as the independent oracle of the record's Base64.
std::string openssl_base64(std::string_view bytes) {
  // Base64 takes four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // closing NUL. Four bytes need 4 * 2 + 1 = 9 characters of room; no bytes still need 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so the four-byte case shrinks from 9 to 8 and compares
  // equal to plain Base64 text.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto record = sf::decode_valuation_evidence(sf::program_configuration, "sh600000", 1, 30, payload);
  if (!record) {
    if (record.error().kind != sf::SinaFundamentalsError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  const sf::SinaValuationInputs& in = record->inputs;
  // Market values are included because a product of two finite inputs can still overflow to
  // infinity.
  for (double d : {in.current_price, in.trailing_four_quarter_diluted_eps, in.book_value_per_share, in.total_shares,
                   in.circulating_shares, record->total_market_cap, record->circulating_market_cap}) {
    if (!std::isfinite(d)) __builtin_trap();
  }
  // Total shares need no sign test of their own: they are at least the circulating shares, which
  // are above zero.
  if (!(in.current_price > 0) || !(in.circulating_shares > 0) || in.circulating_shares > in.total_shares) {
    __builtin_trap();
  }
  // Exact equality is intended: the record must hold this very product of its own inputs, so 1000
  // shares at 12.5 give 12500 with no tolerance.
  if (record->total_market_cap != in.total_shares * in.current_price) __builtin_trap();
  // A ratio exists exactly when its divisor is positive; zero or negative earnings must leave it
  // absent, and book value follows the same rule.
  if (record->price_earnings_ttm.has_value() != (in.trailing_four_quarter_diluted_eps > 0)) __builtin_trap();
  if (record->price_book.has_value() != (in.book_value_per_share > 0)) __builtin_trap();
  if (!sf::valid_quote_session(record->quote_effective_session) ||
      !sf::valid_quote_time(record->quote_effective_time)) {
    __builtin_trap();
  }
  // The combined time must be built from the two checked parts with a fixed +08:00 offset.
  if (record->quote_effective_at !=
      record->quote_effective_session + "T" + record->quote_effective_time + "+08:00") {
    __builtin_trap();
  }
  if (record->report_effective_date && !sf::valid_compact_date(*record->report_effective_date)) __builtin_trap();
  if (record->raw_payload_base64 != openssl_base64(payload)) __builtin_trap();
  if (!tessary::json::parse(tessary::json::write_compact(tessary::json::to_json(*record)))) __builtin_trap();
  return 0;
}
