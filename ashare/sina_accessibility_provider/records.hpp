// The described records of the Sina accessibility evidence: the receipts, the
// per-symbol evidence and the batch that the enrichment import stores and the
// policy filter reads, and the provider's capability. They carry no client, so
// a reader of the batch file names its keys through them without the Sina
// transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_accessibility_provider {

// ---- Records ------------------------------------------------------------------
//
// Every key is written, in the documented order; 64-bit times as strings of
// decimal digits, 32-bit counts as numbers.

// The receipt of one response, kept whole.
struct SinaAccessibilityRawPayloadV1 {
  // The key by which facts and per-symbol records point to this response; it also enters the text
  // behind the batch digest.
  std::string receipt_id;
  std::string source_uri;
  std::string media_type;
  // Tells how to read raw_payload: "utf-8" means the text as it stands, "base64" means it must be
  // decoded to get the response bytes.
  std::string payload_encoding;
  std::string raw_payload;
  std::uint64_t retrieved_at_unix_ms = 0;
  // Names what source_digest was computed over. For both kinds of receipt that is the text in
  // raw_payload, so a reader can check it without decoding.
  std::string digest_scope;
  std::string source_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityRawPayloadV1;
    // The key names are literals apart from the C++ members, so renaming a member leaves the file
    // format alone, while editing a literal changes it. decimal_text writes the time as a string
    // because many JSON readers hold numbers as doubles, which are exact only up to
    // 9007199254740992.
    return json::describe("SinaAccessibilityRawPayloadV1", json::field("receipt_id", &R::receipt_id),
                          json::field("source_uri", &R::source_uri), json::field("media_type", &R::media_type),
                          json::field("payload_encoding", &R::payload_encoding),
                          json::field("raw_payload", &R::raw_payload),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("digest_scope", &R::digest_scope),
                          json::field("source_digest", &R::source_digest));
  }
  // The defaulted comparison takes in a new member by itself, but json_description does not: a
  // member added to a record also needs its own line there.
  friend bool operator==(const SinaAccessibilityRawPayloadV1&, const SinaAccessibilityRawPayloadV1&) = default;
};

// One value as a source reported it, with the field it came from and the receipt that proves it.
// Conclusions drawn from such values belong in SinaAccessibilityInferenceV1.
struct SinaAccessibilityObservedFactV1 {
  std::string metric;
  tessary::json::Value value;  // the source value with its JSON kind
  std::string source_field;
  std::string source_unit;
  // The time tied to the source value, kept apart from the session the caller asked for, which the
  // per-symbol record holds as requested_effective_at.
  std::string source_effective_at;
  // Matches the receipt_id of a payload in the batch, so the value can be traced back to the
  // stored response.
  std::string receipt_id;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityObservedFactV1;
    return json::describe("SinaAccessibilityObservedFactV1", json::field("metric", &R::metric),
                          json::field("value", &R::value), json::field("source_field", &R::source_field),
                          json::field("source_unit", &R::source_unit),
                          json::field("source_effective_at", &R::source_effective_at),
                          json::field("receipt_id", &R::receipt_id));
  }
  friend bool operator==(const SinaAccessibilityObservedFactV1&, const SinaAccessibilityObservedFactV1&) = default;
};

// A conclusion that a fixed rule draws from observed values. It carries the rule and its
// limitations along, so that it is not mistaken for a fact from the source.
struct SinaAccessibilityInferenceV1 {
  std::string metric;
  // Text, not a JSON value, because the rules answer with words. For example, a change of 9.97
  // percent against a 10 percent limit lies within the 0.15 tolerance and gives
  // "candidate-upper-limit".
  std::string value;
  std::string rule;
  std::vector<std::string> input_metrics;
  std::vector<std::string> limitations;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityInferenceV1;
    return json::describe("SinaAccessibilityInferenceV1", json::field("metric", &R::metric),
                          json::field("value", &R::value), json::field("rule", &R::rule),
                          json::field("input_metrics", &R::input_metrics),
                          json::field("limitations", &R::limitations));
  }
  friend bool operator==(const SinaAccessibilityInferenceV1&, const SinaAccessibilityInferenceV1&) = default;
};

// Records a gap openly: a metric that could not be established appears with its reason, instead of
// being left out or given a value such as zero.
struct SinaAccessibilityUnknownV1 {
  std::string metric;
  std::string reason;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityUnknownV1;
    return json::describe("SinaAccessibilityUnknownV1", json::field("metric", &R::metric),
                          json::field("reason", &R::reason));
  }
  friend bool operator==(const SinaAccessibilityUnknownV1&, const SinaAccessibilityUnknownV1&) = default;
};

// All that is held about one symbol, split by strength: what was observed, what was inferred and
// what stays unknown. A reader should keep the three lists apart when judging a candidate.
struct SinaSymbolAccessibilityEvidenceV1 {
  std::string contract;
  std::string schema_id;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string requested_effective_at;
  evidence::Retrieval retrieval;
  // Ids only. One market-centre page can serve up to 100 symbols, so the bodies are stored once,
  // in raw_payloads of the batch, and not repeated per symbol.
  std::vector<std::string> raw_receipt_ids;
  std::vector<SinaAccessibilityObservedFactV1> observed_facts;
  std::vector<SinaAccessibilityInferenceV1> inferences;
  std::vector<SinaAccessibilityUnknownV1> explicit_unknowns;
  // Starts false, so a record that nobody has filled in makes no claim to satisfy a policy.
  bool follows_complete_policy = false;
  std::string policy_evaluation;
  evidence::EligibilityReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaSymbolAccessibilityEvidenceV1;
    // retrieval and readiness go through include without a key name here, unlike the other
    // members. A change to either of those types therefore has to be weighed as a change to this
    // record as well.
    return json::describe("SinaSymbolAccessibilityEvidenceV1", json::field("contract", &R::contract),
                          json::field("schema_id", &R::schema_id), json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class), json::field("symbol", &R::symbol),
                          json::field("requested_effective_at", &R::requested_effective_at),
                          json::include(&R::retrieval), json::field("raw_receipt_ids", &R::raw_receipt_ids),
                          json::field("observed_facts", &R::observed_facts),
                          json::field("inferences", &R::inferences),
                          json::field("explicit_unknowns", &R::explicit_unknowns),
                          json::field("follows_complete_policy", &R::follows_complete_policy),
                          json::field("policy_evaluation", &R::policy_evaluation), json::include(&R::readiness));
  }
  // The lists are compared element by element, so two records with the same facts in a different
  // order are unequal.
  friend bool operator==(const SinaSymbolAccessibilityEvidenceV1&, const SinaSymbolAccessibilityEvidenceV1&) = default;
};

// The document other programs read: the enrichment import stores it as
// "accessibility/selected-batch.json" and the policy filter looks candidates up
// in `evidence`. Every key is part of that file format.
struct SinaAccessibilityEvidenceBatchV1 {
  std::string contract;
  std::string schema_id;
  std::string provider_id;
  std::string source_class;
  std::string requested_effective_at;
  ashare::evidence::Retrieval retrieval;  // qualified: the member `evidence` below hides the namespace
  // The symbols asked for, held separately from the evidence so that a reader can compare the two.
  std::vector<std::string> requested_symbols;
  std::vector<SinaSymbolAccessibilityEvidenceV1> evidence;
  // The stored responses that the receipt ids in evidence refer to. A payload may back many
  // symbols, so removing one can break several references.
  std::vector<SinaAccessibilityRawPayloadV1> raw_payloads;
  // One line per failed node or quote batch. A batch with lines here is still a valid result that
  // covers less, so readers should look at this list before taking missing facts as a sign about a
  // symbol.
  std::vector<std::string> acquisition_failures;
  // This flag and the two below start false, so a default-built batch grants nothing.
  bool follows_complete_policy = false;
  bool investment_ready = false;
  bool recommendation_eligible = false;
  // Taken over a text with one "receipt id=source digest" line per payload, followed by one
  // "failure=" line per failure. Two payloads and one failure give three lines. The order of both
  // lists matters, since reordering them changes the text.
  std::string batch_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityEvidenceBatchV1;
    // The literals here are read by other programs, so renaming one breaks files already stored as
    // well as their readers.
    return json::describe("SinaAccessibilityEvidenceBatchV1", json::field("contract", &R::contract),
                          json::field("schema_id", &R::schema_id), json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class),
                          json::field("requested_effective_at", &R::requested_effective_at),
                          json::include(&R::retrieval), json::field("requested_symbols", &R::requested_symbols),
                          json::field("evidence", &R::evidence), json::field("raw_payloads", &R::raw_payloads),
                          json::field("acquisition_failures", &R::acquisition_failures),
                          json::field("follows_complete_policy", &R::follows_complete_policy),
                          json::field("investment_ready", &R::investment_ready),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("batch_digest", &R::batch_digest));
  }
  friend bool operator==(const SinaAccessibilityEvidenceBatchV1&, const SinaAccessibilityEvidenceBatchV1&) = default;
};

// What the provider can and cannot establish.
struct SinaAccessibilityCapabilityV1 {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::vector<std::string> supported_exchanges;
  // The zeros are placeholders until sina_accessibility_capability_v1 fills in the enforced
  // limits, 30 and 300.
  int maximum_requests_per_minute = 0;
  int maximum_symbols_per_batch = 0;
  // From here to total_and_float_market_cap the strings do not hold data. They say how far the
  // provider can establish each topic, such as an observed field or an inference only.
  std::string symbol_name;
  std::string st_and_delisting_risk;
  std::string suspension;
  std::string daily_limit_accessibility;
  std::string liquidity_and_turnover;
  std::string total_and_float_market_cap;
  bool complete_policy_evidence = false;
  bool investment_ready = false;
  // Machine-readable reasons behind the restrictions above, in a fixed order that also counts when
  // two capabilities are compared.
  std::vector<std::string> limitations;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAccessibilityCapabilityV1;
    // The two limits are 32-bit counts, so they go out as plain JSON numbers without decimal_text.
    return json::describe("SinaAccessibilityCapabilityV1", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("supported_exchanges", &R::supported_exchanges),
                          json::field("maximum_requests_per_minute", &R::maximum_requests_per_minute),
                          json::field("maximum_symbols_per_batch", &R::maximum_symbols_per_batch),
                          json::field("symbol_name", &R::symbol_name),
                          json::field("st_and_delisting_risk", &R::st_and_delisting_risk),
                          json::field("suspension", &R::suspension),
                          json::field("daily_limit_accessibility", &R::daily_limit_accessibility),
                          json::field("liquidity_and_turnover", &R::liquidity_and_turnover),
                          json::field("total_and_float_market_cap", &R::total_and_float_market_cap),
                          json::field("complete_policy_evidence", &R::complete_policy_evidence),
                          json::field("investment_ready", &R::investment_ready),
                          json::field("limitations", &R::limitations));
  }
  friend bool operator==(const SinaAccessibilityCapabilityV1&, const SinaAccessibilityCapabilityV1&) = default;
};

}  // namespace ashare::sina_accessibility_provider
