// What every record of the package shares: the provenance object and the
// small parsers of sessions, numbers and nodes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_regime_provider {

namespace json = tessary::json;

namespace {

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The length of the run of ASCII digits starting at `i`.
std::size_t digit_run(std::string_view text, std::size_t i) noexcept {
  std::size_t n = 0;
  while (i + n < text.size() && is_ascii_digit(text[i + n])) ++n;
  return n;
}

// Optional sign, digits with an optional fraction (or a fraction alone), and
// an optional exponent: the whole text and nothing else.
bool decimal_syntax(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t whole = digit_run(text, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digit_run(text, i);
    i += fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = digit_run(text, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

}  // namespace

// ---- Provenance -------------------------------------------------------------------

evidence::Provenance evidence_provenance(std::string source_uri, std::string_view attribution,
                                         std::string source_effective_session, std::uint64_t retrieved_at_unix_ms,
                                         std::string_view digest_scope, std::string source_digest) {
  evidence::Provenance out;
  out.provider_id = std::string(provider_id);
  out.source_class = std::string(source_class);
  out.source_uri = std::move(source_uri);
  out.attribution = std::string(attribution);
  out.permission_status = std::string(permission_status);
  out.source_effective_session = std::move(source_effective_session);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  out.digest_scope = std::string(digest_scope);
  out.source_digest = std::move(source_digest);
  return out;
}

// ---- Small parsers ------------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) noexcept {
  std::string_view number = tessary::text::trim_blank(text);
  if (!decimal_syntax(number)) return std::nullopt;
  // from_chars takes no "+"; the syntax check leaves at most one.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out of range either way ("1e999", "1e-999") is a literal no double holds.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> parse_positive(std::string_view text) noexcept {
  auto value = parse_number(text);
  if (!value || !(*value > 0)) return std::nullopt;
  return value;
}

bool valid_industry_node(std::string_view text) noexcept {
  return text.size() == 10 && text.substr(0, 4) == "sw1_" && std::all_of(text.begin() + 4, text.end(), is_ascii_digit);
}

namespace detail {

void set_optional(json::Value& out, std::string name, const std::optional<double>& value) {
  if (value) out.set(std::move(name), *value);
}

std::optional<double> finite(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

const json::Value* string_member(const json::Value& row, std::string_view name) noexcept {
  const json::Value* member = row.find(name);
  return member != nullptr && member->is_string() ? member : nullptr;
}

}  // namespace detail

}  // namespace ashare::sina_regime_provider
