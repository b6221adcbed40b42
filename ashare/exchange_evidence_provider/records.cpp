// The five records' JSON forms and the fixed capability. Every member is always
// written, in the record's order; 64-bit times as decimal strings.
#include <string>

#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"

namespace ashare::exchange_evidence_provider {

namespace json = tessary::json;
using json::Value;

ExchangeOfficialProviderError ExchangeOfficialProviderError::invalid_request(std::string text) {
  return {Kind::InvalidExchangeOfficialRequest, std::move(text)};
}

ExchangeOfficialProviderError ExchangeOfficialProviderError::request_failed(std::string text) {
  return {Kind::ExchangeOfficialRequestFailed, std::move(text)};
}

const std::vector<std::string>& readiness_blockers() {
  static const std::vector<std::string> blockers = {
      "official-exchange-evidence-is-only-one-policy-input",
      "unknown-and-not-observed-values-are-not-clearance",
      "current-trading-halt-and-limit-accessibility-require-separate-evidence",
      "csrc-court-audit-governance-pledging-and-corporate-action-evidence-required",
      "complete-point-in-time-policy-evaluation-and-named-review-required",
  };
  return blockers;
}

Value ExchangeOfficialFactV1::to_json() const {
  Value out;
  out.set("contract", fact_contract);
  out.set("metric", metric);
  out.set("observation", observation);
  out.set("value", value);
  out.set("source_scope", source_scope);
  out.set("source_uri", source_uri);
  out.set("effective_at", effective_at);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("raw_evidence_digest", raw_evidence_digest);
  return out;
}

Value ExchangeOfficialReceiptV1::to_json() const {
  Value out;
  out.set("contract", receipt_contract);
  out.set("source_scope", source_scope);
  out.set("source_uri", source_uri);
  out.set("effective_at", effective_at);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("http_status", http_status);
  out.set("content_type", content_type);
  out.set("raw_evidence_digest", raw_evidence_digest);
  out.set("decoder_status", decoder_status);
  return out;
}

Value ExchangeOfficialDisclosureReferenceV1::to_json() const {
  Value out;
  out.set("contract", reference_contract);
  out.set("exchange", exchange);
  out.set("symbol", symbol);
  out.set("category", category);
  out.set("action_type", action_type);
  out.set("title", title);
  out.set("subject", subject);
  out.set("published_at", published_at);
  out.set("source_uri", source_uri);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("raw_evidence_digest", raw_evidence_digest);
  return out;
}

Value ExchangeOfficialEvidenceV1::to_json() const {
  Value out;
  out.set("contract", evidence_contract);
  out.set("provider_id", provider_id);
  out.set("source_class", source_class);
  out.set("exchange", exchange);
  out.set("symbol", symbol);
  out.set("effective_at", effective_at);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("raw_evidence_digest", raw_evidence_digest);
  out.set("listing_status", listing_status.to_json());
  out.set("st_status", st_status.to_json());
  out.set("delisting_warning_status", delisting_warning_status.to_json());
  out.set("suspension_status", suspension_status.to_json());
  out.set("enforcement_status", enforcement_status.to_json());
  out.set("regulatory_disclosures", json::record_array(regulatory_disclosures));
  out.set("receipts", json::record_array(receipts));
  out.set("explicit_unknowns", json::string_array(explicit_unknowns));
  out.set("follows_complete_policy", false);
  out.set("policy_evaluation", "incomplete");
  out.set("investment_ready", false);
  out.set("recommendation_eligible", false);
  out.set("readiness_blockers", json::string_array(readiness_blockers()));
  return out;
}

Value ExchangeOfficialCapabilityV1::to_json() const {
  Value out;
  out.set("contract", capability_contract);
  out.set("provider_id", provider_id);
  out.set("source_class", source_class);
  out.set("supported_exchanges", json::string_array(supported_exchanges));
  out.set("maximum_requests_per_run", maximum_requests_per_run);
  out.set("listing_status", listing_status);
  out.set("st_and_delisting_warning", st_and_delisting_warning);
  out.set("suspension", suspension);
  out.set("enforcement_references", enforcement_references);
  out.set("complete_policy_evidence", complete_policy_evidence);
  out.set("investment_ready", investment_ready);
  out.set("limitations", json::string_array(limitations));
  return out;
}

ExchangeOfficialCapabilityV1 exchange_official_capability_v1() {
  ExchangeOfficialCapabilityV1 out;
  out.supported_exchanges = {"SSE", "SZSE"};
  out.maximum_requests_per_run = maximum_requests_per_run;
  out.listing_status = true;
  out.st_and_delisting_warning = true;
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
