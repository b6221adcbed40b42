// Helpers shared by the provider's source files; not part of its interface.
#pragma once

#include <string>
#include <vector>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/json/json.hpp"

namespace ashare::sina_disclosure_provider::detail {

// "Sina announcement page must be between 1 and 100" outside 1..100.
[[nodiscard]] DisclosureResult<void> check_announcement_page(int page);

}  // namespace ashare::sina_disclosure_provider::detail
