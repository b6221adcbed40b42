// Helpers the package's records share; not part of its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/json.hpp"

namespace ashare::sina_regime_provider::detail {

// The value when it is finite: a figure derived from finite source numbers
// can still overflow, and is then absent rather than written as "Infinity".
std::optional<double> finite(double value) noexcept;

// The lines joined by single line feeds, none after the last.
std::string join_lines(const std::vector<std::string>& lines);

// The member when the row is an object holding it as a JSON string.
const tessary::json::Value* string_member(const tessary::json::Value& row, std::string_view name) noexcept;

}  // namespace ashare::sina_regime_provider::detail
