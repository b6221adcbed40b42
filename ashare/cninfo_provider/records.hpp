// JSON pieces the package's record writers and readers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/json.hpp"

namespace ashare::cninfo_provider {

// An array of strings, in order.
tessary::json::Value string_array(const std::vector<std::string>& items);

// A list of texts; any other kind fails as the list or string reader does.
[[nodiscard]] tessary::json::Decoded<std::vector<std::string>> read_string_list(const tessary::json::Value& value,
                                                                                std::string_view path);

// Any JSON value, kept as it is.
[[nodiscard]] tessary::json::Decoded<tessary::json::Value> read_any(const tessary::json::Value& value,
                                                                    std::string_view path);

}  // namespace ashare::cninfo_provider
