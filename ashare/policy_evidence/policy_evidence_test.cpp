#include "ashare/policy_evidence/policy_evidence.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ashare::policy_evidence::is_required_category;
using ashare::policy_evidence::required_categories;

TEST(PolicyEvidence, CategoriesInTheirFixedOrder) {
  ASSERT_EQ(required_categories.size(), 12u);
  EXPECT_EQ(required_categories.front(), "security-master");
  EXPECT_EQ(required_categories[4], "liquidity-and-float-cap");
  EXPECT_EQ(required_categories[8], "dated-catalysts-and-contradictions");
  EXPECT_EQ(required_categories.back(), "valuation-and-risk-reward");
}

TEST(PolicyEvidence, AcceptsEveryCategoryAndOnlyExactTexts) {
  for (std::string_view category : required_categories) EXPECT_TRUE(is_required_category(category)) << category;
  for (const char* near_miss : {"security_master", "Security-Master", "SECURITY-MASTER", " security-master",
                                "security-master ", "security-maste", "", "industry"}) {
    EXPECT_FALSE(is_required_category(near_miss)) << '"' << near_miss << '"';
  }
}

}  // namespace
