// Quote rows from raw text, as the breadth and industry normalisers take them
// (a page or a snapshot's rows: a JSON array of any values), and the number
// reader on the same bytes. Oracles: the counts add up; every share and mean
// is finite and within its bounds; a number read is what strtod reads of the
// trimmed text, finite, and spelled in decimal digits only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace srp = ashare::sina_regime_provider;
namespace json = tessary::json;

namespace {

// Text that parse_number refuses is not judged further; only an accepted number is held against
// strtod.
void check_number(std::string_view text) {
  const auto number = srp::parse_number(text);
  if (!number) return;
  const std::string trimmed(tessary::text::trim_blank(text));
  // This test comes before strtod because strtod also takes "inf", "nan" and hexadecimal such as
  // "0x10", so comparing values alone would let those spellings through. It also rules out an
  // embedded NUL, at which c_str() would end early.
  if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos) __builtin_trap();
  char* end = nullptr;
  const double expected = std::strtod(trimmed.c_str(), &end);
  // strtod must use up the whole text: for "1.5-" it stops after "1.5", so a reader that accepted
  // that text traps here.
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(*number) || expected != *number) __builtin_trap();
  const auto positive = srp::parse_positive(text);
  // Zero and negative numbers are read by parse_number but must be refused by parse_positive.
  if (positive.has_value() != (*number > 0)) __builtin_trap();
}

bool share(const std::optional<double>& v) { return !v || (std::isfinite(*v) && *v >= 0 && *v <= 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Longer inputs still reach the number reader through the row strings below.
  if (size <= 64) check_number(text);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return 0;
  const json::Array& rows = parsed->as_array();
  // Rows that are not objects are skipped only here; both normalisers get the array whole and must
  // cope with them.
  for (const json::Value& row : rows) {
    if (!row.is_object()) continue;
    for (const char* key : {"trade", "settlement", "changepercent"}) {
      if (const json::Value* v = row.find(key); v && v->is_string()) check_number(v->as_string());
    }
  }

  // An empty array is the one input that must fail; rows that are all unusable still have to give
  // a result.
  auto breadth = srp::normalize_breadth("2024-12-20", 1, 30, rows, {true, {}, true});
  if (rows.empty() != !breadth.has_value()) __builtin_trap();
  if (breadth) {
    const auto& b = *breadth;
    if (b.advancing + b.declining + b.unchanged != b.priced_rows) __builtin_trap();
    if (b.priced_rows > b.valid_identity_rows || b.valid_identity_rows > b.rows_observed) __builtin_trap();
    if (b.missing_or_unpriced != b.rows_observed - b.priced_rows) __builtin_trap();
    if (b.rows_observed != static_cast<int>(rows.size())) __builtin_trap();
    if (!share(b.advancing_share_of_directional) || !share(b.advancing_share_of_priced)) __builtin_trap();
    // Unchanged rows do not count as directional, so a page of only unchanged rows has priced rows
    // but must have no directional share.
    if (b.advancing_share_of_directional.has_value() != (b.advancing + b.declining > 0)) __builtin_trap();
    if (b.completeness.component_complete != b.completeness.missing_components.empty()) __builtin_trap();
  }

  // Unlike breadth, this must give a result for an empty array too.
  auto industry = srp::normalize_industry_rows(srp::industry_definition("sw1_480000", "银行"), "2024-12-20", 1, 30, 1,
                                               true, {}, rows);
  if (!industry) __builtin_trap();
  const auto& i = *industry;
  if (i.advancing + i.declining + i.unchanged != i.priced_rows) __builtin_trap();
  if (i.priced_rows > static_cast<int>(i.mappings.size()) || i.mappings.size() > rows.size()) __builtin_trap();
  // With these arguments the industry result must report itself incomplete whatever the rows hold.
  if (i.completeness.component_complete) __builtin_trap();
  if (!share(i.advancing_share_of_directional)) __builtin_trap();
  if (i.equal_weight_change_percent && !std::isfinite(*i.equal_weight_change_percent)) __builtin_trap();
  for (const auto& mapping : i.mappings) {
    if (!ashare::evidence::valid_symbol(mapping.symbol)) __builtin_trap();
    if (mapping.observed_change_percent && !std::isfinite(*mapping.observed_change_percent)) __builtin_trap();
  }
  return 0;
}
