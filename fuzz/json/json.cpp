// The JSON reader over any bytes. Oracles: a second reader (nlohmann-json,
// whose numbers go through strtod) must accept the same texts and find the
// same values, and every value read must come back through both writers as
// the same value and, written again, as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/second_reader.hpp"
#include "tessary/json/json.hpp"

namespace json = tessary::json;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = json::parse(text);
  const fuzz::Second second = fuzz::second_parse(text);

  if (!ours) {
    check(ours.error().offset <= size);
    const bool too_deep = ours.error().message == std::string_view("nesting deeper than the limit");
    check(second.is_discarded() || too_deep);
    return 0;
  }
  check(second.is_discarded() ? fuzz::refused_by_second(text) : fuzz::same_value(*ours, second));

  const std::string compact = json::write_compact(*ours);
  const auto from_compact = json::parse(compact);
  check(from_compact.has_value() && *from_compact == *ours);
  check(json::write_compact(*from_compact) == compact);

  const auto from_indented = json::parse(json::write_indented(*ours, 2));
  check(from_indented.has_value() && json::write_compact(*from_indented) == compact);
  return 0;
}
