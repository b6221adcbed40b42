/*
 * Builds the source's fixed declaration from the header's constants and one blocker list, with no
 * input, no I/O and no failure path. permissioned_capability copies what readiness_blockers
 * returns into its own record, so a caller may alter that record without touching the shared list.
 */
#include "ashare/sina_capability/sina_capability.hpp"

namespace ashare::sina_capability {

const std::vector<std::string>& readiness_blockers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the order here is the order in the JSON.
  static const std::vector<std::string> blockers = {
      "undocumented-web-endpoint",
      "delayed-spot-snapshot",
      "adjusted-price-history-unavailable",
      "audited-fundamentals-unavailable",
      "announcements-unavailable",
      "accessibility-and-corporate-actions-unavailable",
  };
  return blockers;
}

SinaPermissionedCapability permissioned_capability() {
  SinaPermissionedCapability capability;
  capability.provider_id = std::string(provider_id);
  capability.source_class = std::string(source_class);
  capability.endpoint = std::string(market_centre_endpoint);
  capability.token_required = false;
  capability.attribution = std::string(attribution);
  capability.minimum_delay_minutes = minimum_delay_minutes;
  capability.default_requests_per_minute = default_requests_per_minute;
  capability.a_share_spot_snapshot = true;
  capability.unadjusted_daily_history = true;
  capability.adjusted_history = false;
  capability.audited_fundamentals = false;
  capability.announcements = false;
  capability.permission_status = std::string(permission_status);
  capability.readiness.investment_ready = false;
  capability.readiness.readiness_blockers = readiness_blockers();
  return capability;
}

}  // namespace ashare::sina_capability
