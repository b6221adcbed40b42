// Numeric text from outside: the Sina price and volume texts and the
// programs' integer arguments. Oracles: a price text is read by its grammar
// alone and its value taken from strtod; an integer argument is read by its
// grammar alone into a 128-bit reference.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "tessary/cli/cli.hpp"

using fuzz::check;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// A price text's value by the rule: optional sign; inf, infinity or nan in
// any case; otherwise digits with an optional point (one digit at least) and
// an optional exponent, where a "_" with a digit on each side is dropped.
std::optional<double> reference_number(std::string_view text) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (lower_equals(rest, "inf") || lower_equals(rest, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (lower_equals(rest, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::string plain;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '_' && i > 0 && i + 1 < rest.size() && digit(rest[i - 1]) && digit(rest[i + 1])) continue;
    plain.push_back(rest[i]);
  }
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < plain.size() && digit(plain[i])) ++i, ++mantissa_digits;
  if (i < plain.size() && plain[i] == '.') {
    ++i;
    while (i < plain.size() && digit(plain[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < plain.size() && (plain[i] == 'e' || plain[i] == 'E')) {
    ++i;
    if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < plain.size() && digit(plain[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != plain.size()) return std::nullopt;
  const std::string c_text = (negative ? "-" : "") + plain;
  return std::strtod(c_text.c_str(), nullptr);
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer argument by the rule: optional sign, then decimal digits, or
// 0x, 0o or 0b (either case) and digits of that base in groups joined by
// single underscores.
std::optional<__int128> reference_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = text[1];
    base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 10;
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  __int128 value = 0;
  const __int128 ceiling = static_cast<__int128>(1) << 80;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (base == 10 || previous == '_') return std::nullopt;
    } else {
      if (digit_value(c) >= base) return std::nullopt;
      value = value * base + digit_value(c);
      if (value > ceiling) value = ceiling;
    }
    previous = c;
  }
  return negative ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto price = ashare::sina_store_adapter::parse_numeric_text(text, "close", "sh600000");
  const auto expected = reference_number(text);
  check(price.has_value() == expected.has_value());
  if (price) {
    check(same_double(*price, *expected));
  } else {
    check(price.error().message() == "Sina close is not numeric for sh600000");
  }

  const auto integer = tessary::cli::parse_integer(text);
  const auto reference = reference_integer(text);
  const bool in_range = reference && *reference >= std::numeric_limits<std::int64_t>::min() &&
                        *reference <= std::numeric_limits<std::int64_t>::max();
  check(integer.has_value() == in_range);
  if (integer) check(*integer == static_cast<std::int64_t>(*reference));

  const auto small = tessary::cli::parse_int32(text);
  check(small.has_value() == (in_range && *reference >= std::numeric_limits<std::int32_t>::min() &&
                              *reference <= std::numeric_limits<std::int32_t>::max()));
  if (small) check(*small == *integer);
  return 0;
}
