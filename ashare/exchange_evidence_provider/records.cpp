// The package's errors, the blockers every evidence record carries and the
// fixed capability.
#include <string>

#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"

namespace ashare::exchange_evidence_provider {

// Takes the text by value and moves it into the result, so a caller passing a temporary pays for
// no copy. The kind is fixed here, which leaves the message as the caller's only choice.
ExchangeOfficialProviderError ExchangeOfficialProviderError::invalid_request(std::string text) {
  return {Kind::InvalidExchangeOfficialRequest, std::move(text)};
}

ExchangeOfficialProviderError ExchangeOfficialProviderError::request_failed(std::string text) {
  return {Kind::ExchangeOfficialRequestFailed, std::move(text)};
}

const std::vector<std::string>& readiness_blockers() {
  // Built once, on the first call, and shared by every later one. The returned reference stays
  // valid until static destruction at program exit, and a caller that needs to add entries must
  // copy the list first.
  static const std::vector<std::string> blockers = {
      "official-exchange-evidence-is-only-one-policy-input",
      "unknown-and-not-observed-values-are-not-clearance",
      "current-trading-halt-and-limit-accessibility-require-separate-evidence",
      "csrc-court-audit-governance-pledging-and-corporate-action-evidence-required",
      "complete-point-in-time-policy-evaluation-and-named-review-required",
  };
  return blockers;
}

ExchangeOfficialCapabilityV1 exchange_official_capability_v1() {
  ExchangeOfficialCapabilityV1 out;
  out.supported_exchanges = {"SSE", "SZSE"};
  // The right-hand name is the package-wide limit, not the member, so the reported figure follows
  // that limit when it changes.
  out.maximum_requests_per_run = maximum_requests_per_run;
  out.listing_status = true;
  out.st_and_delisting_warning = true;
  // Worded text where its neighbours are plain true or false, because support here is qualified:
  // it covers observations from exchange lists only.
  out.suspension = "exchange-list-observation-only";
  out.enforcement_references = true;
  out.complete_policy_evidence = false;
  out.investment_ready = false;
  out.limitations = {
      "current-trading-halt-state-not-authoritative",     "exchange-response-absence-is-not-policy-clearance",
      "szse-report-pages-may-be-blocked-or-page-bounded", "csrc-and-court-enforcement-not-covered",
      "issuer-announcements-not-comprehensively-covered", "audit-governance-pledging-and-corporate-actions-not-covered",
      "no-policy-score-or-investment-decision",
  };
  return out;
}

}  // namespace ashare::exchange_evidence_provider
