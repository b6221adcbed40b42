// The Tushare community free tier, as the service's catalog describes it. No
// program calls this source or reads its token variable: the descriptor only
// states what the tier would and would not supply.
#pragma once

#include <string>
#include <vector>

#include "tessary/json/json.hpp"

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
  bool investment_ready = false;
  std::vector<std::string> readiness_blockers;

  // Thirteen members in field order, never omitted.
  tessary::json::Value to_json() const;

  friend bool operator==(const TushareFreeCapability&, const TushareFreeCapability&) = default;
};

TushareFreeCapability free_tier_capability();

}  // namespace ashare::tushare_provider
