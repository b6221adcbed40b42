// Helpers shared by the provider's source files; not part of its interface.
#pragma once

#include <string>
#include <vector>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/json/json.hpp"

namespace ashare::sina_disclosure_provider::detail {

// A list of texts as a JSON array of strings, in list order.
tessary::json::Value string_array(const std::vector<std::string>& items);

// "Sina announcement page must be between 1 and 100" outside 1..100.
[[nodiscard]] DisclosureResult<void> check_announcement_page(int page);

}  // namespace ashare::sina_disclosure_provider::detail
