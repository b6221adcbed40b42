/*
 * Turns argument text into integers, or passes it through once it is proved to be UTF-8 or a date.
 * All number syntax except the sign lives in parse_magnitude, and the signed and unsigned readers
 * differ in the limit they hand it. The parse functions report bad text as an empty optional,
 * while the argument functions end the program through refuse_argument, which is why they can use
 * the value right after the test.
 */
#include "tessary/cli/cli.hpp"

#include <limits>
#include <string>

#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace tessary::cli {
namespace {

// 99 is above every base in use, so the single test "d >= base" refuses both non-digits and digits
// too large: "f" is 15, fine in base 16 and refused in base 10.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The magnitude written in `text` (no sign): decimal digits, or a base prefix
// and digits of that base with single underscores between digits; nothing
// when it is malformed or exceeds `limit`.
std::optional<std::uint64_t> parse_magnitude(std::string_view text, std::uint64_t limit) noexcept {
  std::size_t i = 0;
  int base = 10;
  bool prefixed = false;
  // Only a letter changes the base, so "010" is decimal ten.
  if (text.size() >= 2 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      prefixed = true;
      i = 2;
    }
  }
  // Catches empty text, a lone sign already stripped by parse_integer, and a bare "0x".
  if (i >= text.size()) return std::nullopt;

  std::uint64_t magnitude = 0;
  bool previous_was_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // "0xF_F" reads as 255, while "0x_F", "0xF_" and "0xF__F" are refused. Without a prefix the
    // underscore falls through to digit_value and is refused there.
    if (c == '_' && prefixed) {
      // Only between two digits.
      if (!previous_was_digit || i + 1 >= text.size() || digit_value(text[i + 1]) >= base) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so the accumulation cannot wrap. With limit 9223372036854775807
    // and 922337203685477580 read so far, a final 7 passes, but an 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    previous_was_digit = true;
  }
  return magnitude;
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  constexpr std::uint64_t limit_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto magnitude = parse_magnitude(text, negative ? limit_positive + 1 : limit_positive);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // This magnitude, 2^63, has no positive int64 counterpart to negate, so the minimum is
    // returned directly.
    if (*magnitude == limit_positive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_uint64(std::string_view text) noexcept {
  return parse_magnitude(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int32_t> parse_int32(std::string_view text) noexcept {
  auto value = parse_integer(text);
  // The range is tested at 64 bits, before narrowing, so 2147483648 is refused instead of changing
  // value in the cast.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

namespace {

[[noreturn]] void refuse_argument(std::string_view name, std::string_view rule) {
  std::string line(name);
  line += rule;
  tessary::program::fatal(line);
}

}  // namespace

std::int32_t int32_argument(std::string_view text, std::string_view name) {
  auto value = parse_int32(text);
  if (!value) refuse_argument(name, " must be an integer");
  return *value;
}

std::uint64_t uint64_argument(std::string_view text, std::string_view name) {
  auto value = parse_uint64(text);
  if (!value) refuse_argument(name, " must be an unsigned integer");
  return *value;
}

std::string_view utf8_argument(std::string_view text, std::string_view name) {
  if (!tessary::text::valid_utf8(text)) refuse_argument(name, " must be valid UTF-8");
  return text;
}

// The UTF-8 test runs first, so malformed bytes get that failure line and not the date one. The
// result views the caller's bytes, which must outlive it.
std::string_view date_argument(std::string_view text, std::string_view name) {
  if (!tessary::text::valid_calendar_date(utf8_argument(text, name))) {
    refuse_argument(name, " must be a YYYY-MM-DD date");
  }
  return text;
}

}  // namespace tessary::cli
