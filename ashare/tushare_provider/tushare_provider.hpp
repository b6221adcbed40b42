// The Tushare community free tier, as the service's catalog describes it. No
// program calls this source or reads its token variable: the descriptor only
// states what the tier would and would not supply.
#pragma once

#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/record.hpp"

namespace ashare::tushare_provider {

struct TushareFreeCapability {
  std::string provider_id;
  std::string source_class;
  std::string endpoint;
  std::string token_environment_variable;
  std::string attribution;
  bool unadjusted_daily_bars = false;
  bool adjusted_bars = false;
  bool fundamentals = false;
  bool valuation_and_float_cap = false;
  bool announcements = false;
  bool intraday_and_realtime = false;
  evidence::Readiness readiness;

  // Thirteen members in field order, never omitted.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TushareFreeCapability;
    return json::describe("TushareFreeCapability", json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class), json::field("endpoint", &R::endpoint),
                          json::field("token_environment_variable", &R::token_environment_variable),
                          json::field("attribution", &R::attribution),
                          json::field("unadjusted_daily_bars", &R::unadjusted_daily_bars),
                          json::field("adjusted_bars", &R::adjusted_bars),
                          json::field("fundamentals", &R::fundamentals),
                          json::field("valuation_and_float_cap", &R::valuation_and_float_cap),
                          json::field("announcements", &R::announcements),
                          json::field("intraday_and_realtime", &R::intraday_and_realtime),
                          json::include(&R::readiness));
  }

  friend bool operator==(const TushareFreeCapability&, const TushareFreeCapability&) = default;
};

TushareFreeCapability free_tier_capability();

}  // namespace ashare::tushare_provider
