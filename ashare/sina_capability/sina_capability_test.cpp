/*
 * Pins the compact JSON of the capability declaration byte for byte, from member names and order
 * to the readiness members written flat at the end. A change to a constant, a flag or the order of
 * the blockers has to be matched in the expected text.
 */
#include "ashare/sina_capability/sina_capability.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ashare::sina_capability {
namespace {

namespace json = tessary::json;

TEST(CapabilityTest, FixedDeclaration) {
  const std::string expected =
      "{\"provider_id\":\"sina-finance-permissioned\",\"source_class\":\"permissioned-external\","
      "\"endpoint\":\"https://vip.stock.finance.sina.com.cn\",\"token_required\":false,"
      "\"attribution\":\"Data source: Sina Finance public web page\",\"minimum_delay_minutes\":15,"
      "\"default_requests_per_minute\":30,\"a_share_spot_snapshot\":true,\"unadjusted_daily_history\":true,"
      "\"adjusted_history\":false,\"audited_fundamentals\":false,\"announcements\":false,"
      "\"permission_status\":\"operator-attested\",\"investment_ready\":false,"
      "\"readiness_blockers\":[\"undocumented-web-endpoint\",\"delayed-spot-snapshot\","
      "\"adjusted-price-history-unavailable\",\"audited-fundamentals-unavailable\",\"announcements-unavailable\","
      "\"accessibility-and-corporate-actions-unavailable\"]}";
  EXPECT_EQ(json::write_compact(json::to_json(permissioned_capability())), expected);
  // The second call must give the same text, which would show a call that altered the shared
  // blocker list.
  EXPECT_EQ(json::write_compact(json::to_json(permissioned_capability())), expected);
}

}  // namespace
}  // namespace ashare::sina_capability
