#include "ashare/evidence/evidence.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "tessary/text/text.hpp"

namespace ashare::evidence {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a well-formed decimal text (sign, digits, point, digits, exponent, as
// read_decimal rebuilds it) that std::from_chars found out of range lies beyond
// the largest double rather than below the smallest. Out of range means the
// magnitude is near 1e308 or near 1e-324, so the decimal exponent of the first
// significant digit settles it.
bool beyond_largest_double(std::string_view decimal) noexcept {
  constexpr std::int64_t saturation = std::int64_t{1} << 40;
  std::size_t i = (!decimal.empty() && decimal[0] == '-') ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t first_significant = -1;  // index among the integer digits
  for (; i < decimal.size() && is_ascii_digit(decimal[i]); ++i) {
    if (first_significant < 0 && decimal[i] != '0') first_significant = integer_digits;
    if (integer_digits < saturation) ++integer_digits;
  }
  std::int64_t magnitude = 0;
  if (first_significant >= 0) {
    magnitude = integer_digits - 1 - first_significant;
  } else {
    magnitude = -1;
    if (i < decimal.size() && decimal[i] == '.') {
      ++i;
      std::int64_t position = 0;
      for (; i < decimal.size() && is_ascii_digit(decimal[i]); ++i) {
        if (decimal[i] != '0') break;
        if (position < saturation) ++position;
      }
      magnitude = -(position + 1);
    }
  }
  while (i < decimal.size() && decimal[i] != 'e') ++i;
  std::int64_t exponent = 0;
  if (i < decimal.size()) {
    ++i;
    bool negative = false;
    if (i < decimal.size() && (decimal[i] == '+' || decimal[i] == '-')) negative = decimal[i++] == '-';
    for (; i < decimal.size() && is_ascii_digit(decimal[i]); ++i)
      exponent = std::min(saturation, exponent * 10 + (decimal[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// ---- A-share forms --------------------------------------------------------------

bool all_ascii_digits(std::string_view text) noexcept { return std::all_of(text.begin(), text.end(), is_ascii_digit); }

bool valid_security_code(std::string_view text) noexcept { return text.size() == 6 && all_ascii_digits(text); }

bool valid_symbol(std::string_view symbol) noexcept {
  // Every accepted character is ASCII, so eight bytes are eight characters.
  if (symbol.size() != 8) return false;
  std::string_view prefix = symbol.substr(0, 2);
  if (prefix != "sh" && prefix != "sz" && prefix != "bj") return false;
  return valid_security_code(symbol.substr(2));
}

std::optional<std::string_view> symbol_board(std::string_view symbol) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> boards[] = {
      {"sh68", "star"}, {"sh60", "main"}, {"sz00", "main"}, {"sz30", "chinext"}, {"bj", "bse"},
  };
  for (const auto& [prefix, board] : boards) {
    if (symbol.starts_with(prefix)) return board;
  }
  return std::nullopt;
}

bool session_date_form(std::string_view text) noexcept {
  // Every accepted character is ASCII, so ten bytes are ten characters.
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return false;
  }
  return true;
}

bool session_shaped(std::string_view text) {
  // Lengths count UTF-16 code units; an ASCII text has one per byte, and only
  // a text holding non-ASCII characters can have ten in another number of
  // bytes (at most four bytes each).
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
    return text.size() == 10 && text[4] == '-' && text[7] == '-';
  if (text.size() > 40) return false;
  std::u16string units = tessary::text::to_utf16(text);
  return units.size() == 10 && units[4] == u'-' && units[7] == u'-';
}

bool compact_date_form(std::string_view text) noexcept { return text.size() == 8 && all_ascii_digits(text); }

std::optional<std::string> session_from_compact(std::string_view text) {
  if (!compact_date_form(text)) return std::nullopt;
  std::string out;
  out.reserve(10);
  out.append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
  return out;
}

// ---- Decimal text ---------------------------------------------------------------

std::optional<double> read_decimal(std::string_view text, DecimalForm form) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_ascii_case(rest, "nan")) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // The text is checked here and copied without its digit separators;
  // std::from_chars then rounds to nearest. It takes no "+" and knows no "_".
  std::string decimal;
  decimal.reserve(rest.size() + 1);
  if (negative) decimal.push_back('-');
  std::size_t i = 0;
  auto take_digits = [&] {
    std::size_t count = 0;
    while (i < rest.size()) {
      const char c = rest[i];
      if (is_ascii_digit(c)) {
        decimal.push_back(c);
        ++count;
        ++i;
      } else if (form.digit_separators && c == '_' && i > 0 && is_ascii_digit(rest[i - 1]) && i + 1 < rest.size() &&
                 is_ascii_digit(rest[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return count;
  };
  std::size_t mantissa_digits = take_digits();
  if (i < rest.size() && rest[i] == '.') {
    decimal.push_back('.');
    ++i;
    mantissa_digits += take_digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    decimal.push_back('e');
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) decimal.push_back(rest[i++]);
    if (take_digits() == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;

  double value = 0;
  const char* first = decimal.data();
  const char* last = decimal.data() + decimal.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (!form.saturates) return std::nullopt;
    const double magnitude = beyond_largest_double(decimal) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<double> finite_decimal(std::string_view text, DecimalForm form) {
  std::optional<double> value = read_decimal(tessary::text::trim_blank(text), form);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace ashare::evidence
