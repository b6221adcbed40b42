/*
 * Answers whether a text is a listed category by an exact linear search of the fixed list.
 */
#include "ashare/policy_evidence/policy_evidence.hpp"

#include <algorithm>

namespace ashare::policy_evidence {

bool is_required_category(std::string_view category) noexcept {
  return std::ranges::find(required_categories, category) != required_categories.end();
}

}  // namespace ashare::policy_evidence
