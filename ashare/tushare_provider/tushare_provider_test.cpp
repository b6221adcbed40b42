/*
 * Compares the serialised free-tier descriptor with its full expected text, so a changed constant,
 * flag, blocker or key order fails the test.
 */
#include "ashare/tushare_provider/tushare_provider.hpp"

#include <gtest/gtest.h>

namespace ashare::tushare_provider {
namespace {

TEST(TushareFreeCapability, ExactDocument) {
  // The readiness members appear at the top level, after the eleven plain fields, because the
  // description includes them instead of nesting them under a key of their own.
  EXPECT_EQ(tessary::json::write_compact(tessary::json::to_json(free_tier_capability())),
            "{\"provider_id\":\"tushare-community-free\",\"source_class\":\"community-research\",\"endpoint\":"
            "\"https://api.tushare.pro\",\"token_environment_variable\":\"TUSHARE_TOKEN\",\"attribution\":\"Data "
            "source: Tushare data\",\"unadjusted_daily_bars\":true,\"adjusted_bars\":false,\"fundamentals\":false,"
            "\"valuation_and_float_cap\":false,\"announcements\":false,\"intraday_and_realtime\":false,"
            "\"investment_ready\":false,\"readiness_blockers\":[\"community-data-not-licensed-for-release\","
            "\"adjusted-price-history-unavailable\",\"fundamentals-unavailable\",\"valuation-and-float-cap-"
            "unavailable\",\"announcements-unavailable\",\"intraday-and-realtime-unavailable\"]}");
}

}  // namespace
}  // namespace ashare::tushare_provider
