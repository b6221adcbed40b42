#include "ashare/tushare_provider/tushare_provider.hpp"

namespace ashare::tushare_provider {

namespace json = tessary::json;

TushareFreeCapability free_tier_capability() {
  TushareFreeCapability c;
  c.provider_id = "tushare-community-free";
  c.source_class = "community-research";
  // Reported only; never contacted.
  c.endpoint = "https://api.tushare.pro";
  c.token_environment_variable = "TUSHARE_TOKEN";
  c.attribution = "Data source: Tushare data";
  c.unadjusted_daily_bars = true;
  c.readiness_blockers = {
      "community-data-not-licensed-for-release", "adjusted-price-history-unavailable",
      "fundamentals-unavailable",                "valuation-and-float-cap-unavailable",
      "announcements-unavailable",               "intraday-and-realtime-unavailable",
  };
  return c;
}

json::Value TushareFreeCapability::to_json() const {
  json::Value out{json::Object{}};
  out.set("provider_id", provider_id);
  out.set("source_class", source_class);
  out.set("endpoint", endpoint);
  out.set("token_environment_variable", token_environment_variable);
  out.set("attribution", attribution);
  out.set("unadjusted_daily_bars", unadjusted_daily_bars);
  out.set("adjusted_bars", adjusted_bars);
  out.set("fundamentals", fundamentals);
  out.set("valuation_and_float_cap", valuation_and_float_cap);
  out.set("announcements", announcements);
  out.set("intraday_and_realtime", intraday_and_realtime);
  out.set("investment_ready", investment_ready);
  json::Array blockers;
  for (const std::string& b : readiness_blockers) blockers.emplace_back(b);
  out.set("readiness_blockers", std::move(blockers));
  return out;
}

}  // namespace ashare::tushare_provider
