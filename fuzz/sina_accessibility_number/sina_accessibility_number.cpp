// The number reading of market-centre values (a JSON string trimmed and read as
// a decimal number) against an independent reading: a plain grammar of the
// usual forms (optional sign, digits with an optional point, optional
// exponent) and strtod for the value. Text of the usual forms must give
// strtod's value when that is finite; text holding anything no decimal number
// can hold must give nothing; no reading is ever infinite or NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace sap = ashare::sina_accessibility_provider;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool usual_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!tessary::text::valid_utf8(text)) return 0;  // JSON strings hold UTF-8 only
  const std::optional<double> reading = sap::json_number(tessary::json::Value(text));
  if (reading && !std::isfinite(*reading)) __builtin_trap();

  const std::string trimmed(tessary::text::trim_blank(text));
  if (usual_decimal(trimmed)) {
    const double expected = std::strtod(trimmed.c_str(), nullptr);
    if (std::isfinite(expected) && (!reading || *reading != expected)) __builtin_trap();
    if (!std::isfinite(expected) && reading) __builtin_trap();
  } else if (trimmed.find_first_not_of("0123456789+-.eE_") != std::string::npos && reading) {
    __builtin_trap();
  }

  // A JSON number is its own reading when finite.
  if (auto parsed = tessary::json::parse(text); parsed && parsed->is_number()) {
    const std::optional<double> direct = sap::json_number(*parsed);
    if (std::isfinite(parsed->as_double()) != direct.has_value()) __builtin_trap();
  }
  return 0;
}
