// The Sina Finance source as the system declares it: the provider id that its
// documents and the store's rows carry, its terms of use, the six readiness
// blockers of its market data, and the capability declaration the service's
// catalog lists. Apart from the client, so that packages that only name the
// source need no HTTP transport.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_capability {

inline constexpr std::string_view provider_id = "sina-finance-permissioned";
inline constexpr std::string_view source_class = "permissioned-external";
inline constexpr std::string_view attribution = "Data source: Sina Finance public web page";
inline constexpr std::string_view permission_status = "operator-attested";
// The market-centre endpoint: the one value a client accepts as its endpoint.
inline constexpr std::string_view market_centre_endpoint = "https://vip.stock.finance.sina.com.cn";
inline constexpr int minimum_delay_minutes = 15;
inline constexpr int default_requests_per_minute = 30;

// The six readiness blockers every Sina market-data document carries, in order.
const std::vector<std::string>& readiness_blockers();

// What the source can and cannot deliver; printed by the service's catalog.
// Fifteen members, never omitted, no contract.
struct SinaPermissionedCapability {
  std::string provider_id;
  std::string source_class;
  std::string endpoint;
  bool token_required = false;
  std::string attribution;
  int minimum_delay_minutes = 0;
  int default_requests_per_minute = 0;
  bool a_share_spot_snapshot = false;
  bool unadjusted_daily_history = false;
  bool adjusted_history = false;
  bool audited_fundamentals = false;
  bool announcements = false;
  std::string permission_status;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaPermissionedCapability;
    return json::describe("SinaPermissionedCapability", json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class), json::field("endpoint", &R::endpoint),
                          json::field("token_required", &R::token_required),
                          json::field("attribution", &R::attribution),
                          json::field("minimum_delay_minutes", &R::minimum_delay_minutes),
                          json::field("default_requests_per_minute", &R::default_requests_per_minute),
                          json::field("a_share_spot_snapshot", &R::a_share_spot_snapshot),
                          json::field("unadjusted_daily_history", &R::unadjusted_daily_history),
                          json::field("adjusted_history", &R::adjusted_history),
                          json::field("audited_fundamentals", &R::audited_fundamentals),
                          json::field("announcements", &R::announcements),
                          json::field("permission_status", &R::permission_status), json::include(&R::readiness));
  }
  friend bool operator==(const SinaPermissionedCapability&, const SinaPermissionedCapability&) = default;
};

SinaPermissionedCapability permissioned_capability();

}  // namespace ashare::sina_capability
