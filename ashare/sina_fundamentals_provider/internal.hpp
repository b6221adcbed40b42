// Pieces the provider's source files share; not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"

namespace ashare::sina_fundamentals_provider::detail {

inline constexpr std::string_view rpm_message = "Sina fundamentals requests_per_minute must be between 1 and 30";
inline constexpr std::string_view symbol_message = "Sina fundamentals symbol must use sh, sz, or bj plus six digits";

// The capability's five readiness blockers, which every record starts with.
const std::vector<std::string>& capability_blockers();

SinaFundamentalsError invalid_request(std::string_view text);
SinaFundamentalsError invalid_response(std::string_view text);

}  // namespace ashare::sina_fundamentals_provider::detail
