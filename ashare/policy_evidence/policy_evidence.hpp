// The policy-evidence categories that the evidence-artifact ledger files
// artifacts under. The list is fixed at compile time, so no program can see it
// half-built or changed.
#pragma once

#include <array>
#include <string_view>

namespace ashare::policy_evidence {

// In this order; ledger validation compares against these texts exactly.
inline constexpr std::array<std::string_view, 12> required_categories = {
    "security-master",
    "adjusted-daily-history",
    "intraday-price-volume",
    "halt-and-limit-accessibility",
    "liquidity-and-float-cap",
    "reported-fundamentals",
    "audit-governance-enforcement",
    "pledging-and-corporate-actions",
    "dated-catalysts-and-contradictions",
    "industry-strength",
    "market-regime-and-breadth",
    "valuation-and-risk-reward",
};

// True when `category` equals one of `required_categories` byte for byte
// (case, hyphens and surrounding blanks all count).
bool is_required_category(std::string_view category) noexcept;

}  // namespace ashare::policy_evidence
