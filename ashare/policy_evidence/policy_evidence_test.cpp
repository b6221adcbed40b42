/*
 * Checks the category list and its lookup from two sides. One test compares the whole list, in
 * order, with a second written copy; the other gives the lookup each listed text and a set of near
 * misses.
 */
#include "ashare/policy_evidence/policy_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ashare::policy_evidence::is_required_category;
using ashare::policy_evidence::required_categories;

// Written out in full: the acceptance test below walks the list itself, so a
// misspelt entry would only show here.
TEST(PolicyEvidence, CategoriesInTheirFixedOrder) {
  const std::vector<std::string> expected = {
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
  // The views become owned strings so both sides have one type; a missing, extra or reordered
  // entry fails.
  EXPECT_EQ(std::vector<std::string>(required_categories.begin(), required_categories.end()), expected);
}

TEST(PolicyEvidence, AcceptsEveryCategoryAndOnlyExactTexts) {
  for (std::string_view category : required_categories) EXPECT_TRUE(is_required_category(category)) << category;
  // Covers a wrong separator, changed case, outer blanks, a cut-off text, the empty text and a
  // lone leading word.
  for (const char* near_miss : {"security_master", "Security-Master", "SECURITY-MASTER", " security-master",
                                "security-master ", "security-maste", "", "industry"}) {
    EXPECT_FALSE(is_required_category(near_miss)) << '"' << near_miss << '"';
  }
}

}  // namespace
