// What every record of the package shares: the provenance object and the
// small parsers of sessions, numbers and nodes.
#include <cmath>
#include <optional>
#include <string>

#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_regime_provider {

namespace json = tessary::json;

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

std::optional<double> parse_number(std::string_view text) {
  // The plain form: no digit separators, and a literal beyond the double range
  // either way ("1e999", "1e-999") is no number.
  return evidence::finite_decimal(text, evidence::plain_decimal);
}

std::optional<double> parse_positive(std::string_view text) {
  auto value = parse_number(text);
  if (!value || !(*value > 0)) return std::nullopt;
  return value;
}

bool valid_industry_node(std::string_view text) noexcept {
  return text.size() == 10 && text.substr(0, 4) == "sw1_" && evidence::all_ascii_digits(text.substr(4));
}

namespace detail {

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
