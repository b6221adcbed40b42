/*
 * Fills in the fixed descriptor of the free tier from constants, with no input and no failure
 * path.
 */
#include "ashare/tushare_provider/tushare_provider.hpp"

namespace ashare::tushare_provider {

TushareFreeCapability free_tier_capability() {
  TushareFreeCapability c;
  c.provider_id = "tushare-community-free";
  c.source_class = "community-research";
  // Reported only; never contacted.
  c.endpoint = "https://api.tushare.pro";
  c.token_environment_variable = "TUSHARE_TOKEN";
  c.attribution = "Data source: Tushare data";
  // The other five data flags keep their false defaults from the struct, and the blockers below
  // name what is lacking in words.
  c.unadjusted_daily_bars = true;
  c.readiness.readiness_blockers = {
      "community-data-not-licensed-for-release", "adjusted-price-history-unavailable",
      "fundamentals-unavailable",                "valuation-and-float-cap-unavailable",
      "announcements-unavailable",               "intraday-and-realtime-unavailable",
  };
  return c;
}

}  // namespace ashare::tushare_provider
