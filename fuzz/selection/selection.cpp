// The selection reader over any bytes a selection file may hold. Oracle: the
// two duplicate rules must agree. Dropping yields distinct symbols; refusing
// succeeds exactly when nothing was dropped, with the same symbols; where
// dropping fails, refusing fails too, the same way or on a repeat before it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "ashare/selection/selection.hpp"
#include "tessary/json/json.hpp"

namespace selection = ashare::selection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = tessary::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto dropped = selection::selection_symbols(*document, selection::Duplicates::Drop);
  const auto refused = selection::selection_symbols(*document, selection::Duplicates::Refuse);
  if (!dropped) {
    if (refused.has_value()) __builtin_trap();
    const auto kind = refused.error().kind;
    if (kind != dropped.error().kind && kind != selection::SelectionError::Kind::DuplicateSymbol) __builtin_trap();
    return 0;
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& symbol : *dropped) {
    if (!seen.insert(symbol).second) __builtin_trap();
  }
  const std::size_t candidates = document->find("candidates")->as_array().size();
  if (refused.has_value() != (dropped->size() == candidates)) __builtin_trap();
  if (refused && *refused != *dropped) __builtin_trap();
  if (!refused && refused.error().kind != selection::SelectionError::Kind::DuplicateSymbol) __builtin_trap();
  return 0;
}
