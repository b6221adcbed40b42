// The SSE and SZSE official evidence provider: for one six-digit symbol, a
// fixed list of GET requests to the Shanghai exchange's query interface (four)
// or the Shenzhen exchange's report interface (two), one after another, each
// response kept whole, and their decoding into one evidence record: listing,
// ST, delisting-warning, suspension and supervision facts, each resting on the
// response it was read from, the regulatory references, one receipt per
// response and one digest over all of them.
//
// A response that arrives but cannot be decoded (a status outside 200..299, a
// body that is not JSON of an accepted shape) is no failure: its receipt says
// "unusable" and no fact rests on it. Only a bad request, or a request that
// could not be sent or read, fails a fetch. Nothing here prints or ends the
// process.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/http/http.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::exchange_evidence_provider {

// ---- Settings -----------------------------------------------------------------

// The SSE query interface: base of the four SSE requests.
inline constexpr std::string_view sse_query_endpoint = "https://query.sse.com.cn";
// The SSE public site: host of the pages the SSE requests name as Referer.
inline constexpr std::string_view sse_public_site = "https://www.sse.com.cn";
// The SZSE site: base of its report interface and host of its Referer pages.
inline constexpr std::string_view szse_site = "https://www.szse.cn";

inline constexpr std::string_view accept_header = "application/json,text/plain;q=0.9,*/*;q=0.1";
inline constexpr std::string_view user_agent = "kestrane-exchange-evidence/0.1";
// What a response's receipt says of its content type: the client keeps none.
inline constexpr std::string_view unavailable_content_type = "unavailable-from-client";

inline constexpr std::string_view provider_id = "sse-szse-official-bounded";
inline constexpr std::string_view source_class = "official-exchange";
inline constexpr std::string_view evidence_contract = "kestrane.exchange-official-evidence.v1";
inline constexpr std::string_view fact_contract = "kestrane.exchange-official-fact.v1";
inline constexpr std::string_view receipt_contract = "kestrane.exchange-official-receipt.v1";
inline constexpr std::string_view reference_contract = "kestrane.exchange-official-disclosure-reference.v1";
inline constexpr std::string_view capability_contract = "kestrane.exchange-official-capability.v1";
inline constexpr int maximum_requests_per_run = 4;

// Scope names of the six requests, in request order per exchange.
inline constexpr std::string_view sse_current_listing_scope = "sse-current-listing";
inline constexpr std::string_view sse_suspended_listing_scope = "sse-suspended-listing";
inline constexpr std::string_view sse_terminated_listing_scope = "sse-terminated-listing";
inline constexpr std::string_view sse_regulatory_scope = "sse-regulatory-measures";
inline constexpr std::string_view szse_listing_scope = "szse-listed-securities-report";
inline constexpr std::string_view szse_regulatory_scope = "szse-regulatory-measures-report";

// The five readiness blockers of every evidence record, in order.
const std::vector<std::string>& readiness_blockers();

// ---- Errors -------------------------------------------------------------------

enum class ExchangeOfficialProviderErrorKind {
  InvalidExchangeOfficialRequest,  // symbol outside the exchange's scope, blank effective_at, zero time
  ExchangeOfficialRequestFailed,   // a request that could not be created, sent or read
};
struct ExchangeOfficialProviderError : evidence::Error<ExchangeOfficialProviderErrorKind> {
  static ExchangeOfficialProviderError invalid_request(std::string text);
  static ExchangeOfficialProviderError request_failed(std::string text);
};

template <class T>
using ExchangeResult = std::expected<T, ExchangeOfficialProviderError>;

// ---- Records ------------------------------------------------------------------

// One fetched response, kept whole.
struct ExchangeOfficialResponse {
  std::string source_scope;
  std::string source_uri;
  int http_status = 0;
  std::string content_type = std::string(unavailable_content_type);
  std::string body;  // strict UTF-8 when fetched; a saved response may hold anything
};

struct ExchangeOfficialFactV1 {
  std::string contract = std::string(fact_contract);
  std::string metric;
  std::string observation;  // "present", "not_observed" or "unknown"
  std::string value;
  std::string source_scope;
  std::string source_uri;
  std::string effective_at;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string raw_evidence_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ExchangeOfficialFactV1;
    return json::describe("ExchangeOfficialFactV1", json::field("contract", &R::contract),
                          json::field("metric", &R::metric), json::field("observation", &R::observation),
                          json::field("value", &R::value), json::field("source_scope", &R::source_scope),
                          json::field("source_uri", &R::source_uri), json::field("effective_at", &R::effective_at),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("raw_evidence_digest", &R::raw_evidence_digest));
  }
  friend bool operator==(const ExchangeOfficialFactV1&, const ExchangeOfficialFactV1&) = default;
};

struct ExchangeOfficialReceiptV1 {
  std::string contract = std::string(receipt_contract);
  std::string source_scope;
  std::string source_uri;
  std::string effective_at;
  std::uint64_t retrieved_at_unix_ms = 0;
  int http_status = 0;
  std::string content_type;
  std::string raw_evidence_digest;
  std::string decoder_status;  // "decoded" or "unusable"

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ExchangeOfficialReceiptV1;
    return json::describe("ExchangeOfficialReceiptV1", json::field("contract", &R::contract),
                          json::field("source_scope", &R::source_scope), json::field("source_uri", &R::source_uri),
                          json::field("effective_at", &R::effective_at),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("http_status", &R::http_status), json::field("content_type", &R::content_type),
                          json::field("raw_evidence_digest", &R::raw_evidence_digest),
                          json::field("decoder_status", &R::decoder_status));
  }
  friend bool operator==(const ExchangeOfficialReceiptV1&, const ExchangeOfficialReceiptV1&) = default;
};

struct ExchangeOfficialDisclosureReferenceV1 {
  std::string contract = std::string(reference_contract);
  std::string exchange;
  std::string symbol;
  std::string category;
  std::string action_type;
  std::string title;
  std::string subject;
  std::string published_at;
  std::string source_uri;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string raw_evidence_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ExchangeOfficialDisclosureReferenceV1;
    return json::describe("ExchangeOfficialDisclosureReferenceV1", json::field("contract", &R::contract),
                          json::field("exchange", &R::exchange), json::field("symbol", &R::symbol),
                          json::field("category", &R::category), json::field("action_type", &R::action_type),
                          json::field("title", &R::title), json::field("subject", &R::subject),
                          json::field("published_at", &R::published_at), json::field("source_uri", &R::source_uri),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("raw_evidence_digest", &R::raw_evidence_digest));
  }
  friend bool operator==(const ExchangeOfficialDisclosureReferenceV1&,
                         const ExchangeOfficialDisclosureReferenceV1&) = default;
};

// The provider, the policy flags and the blockers are the same in every
// record; they are members so that a reader sees what was written.
struct ExchangeOfficialEvidenceV1 {
  std::string contract = std::string(evidence_contract);
  std::string provider_id = std::string(exchange_evidence_provider::provider_id);
  std::string source_class = std::string(exchange_evidence_provider::source_class);
  std::string exchange;
  std::string symbol;
  std::string effective_at;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string raw_evidence_digest;
  ExchangeOfficialFactV1 listing_status;
  ExchangeOfficialFactV1 st_status;
  ExchangeOfficialFactV1 delisting_warning_status;
  ExchangeOfficialFactV1 suspension_status;
  ExchangeOfficialFactV1 enforcement_status;
  std::vector<ExchangeOfficialDisclosureReferenceV1> regulatory_disclosures;
  std::vector<ExchangeOfficialReceiptV1> receipts;
  std::vector<std::string> explicit_unknowns;
  bool follows_complete_policy = false;
  std::string policy_evaluation = "incomplete";
  evidence::EligibilityReadiness readiness{false, false, readiness_blockers()};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ExchangeOfficialEvidenceV1;
    return json::describe(
        "ExchangeOfficialEvidenceV1", json::field("contract", &R::contract),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("exchange", &R::exchange), json::field("symbol", &R::symbol),
        json::field("effective_at", &R::effective_at),
        json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
        json::field("raw_evidence_digest", &R::raw_evidence_digest), json::field("listing_status", &R::listing_status),
        json::field("st_status", &R::st_status), json::field("delisting_warning_status", &R::delisting_warning_status),
        json::field("suspension_status", &R::suspension_status),
        json::field("enforcement_status", &R::enforcement_status),
        json::field("regulatory_disclosures", &R::regulatory_disclosures), json::field("receipts", &R::receipts),
        json::field("explicit_unknowns", &R::explicit_unknowns),
        json::field("follows_complete_policy", &R::follows_complete_policy),
        json::field("policy_evaluation", &R::policy_evaluation), json::include(&R::readiness));
  }
  friend bool operator==(const ExchangeOfficialEvidenceV1&, const ExchangeOfficialEvidenceV1&) = default;
};

// The provider's fixed declaration of what it can and cannot establish.
struct ExchangeOfficialCapabilityV1 {
  std::string contract = std::string(capability_contract);
  std::string provider_id = std::string(exchange_evidence_provider::provider_id);
  std::string source_class = std::string(exchange_evidence_provider::source_class);
  std::vector<std::string> supported_exchanges;
  int maximum_requests_per_run = 0;
  bool listing_status = false;
  bool st_and_delisting_warning = false;
  std::string suspension;
  bool enforcement_references = false;
  bool complete_policy_evidence = false;
  bool investment_ready = false;
  std::vector<std::string> limitations;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ExchangeOfficialCapabilityV1;
    return json::describe("ExchangeOfficialCapabilityV1", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("supported_exchanges", &R::supported_exchanges),
                          json::field("maximum_requests_per_run", &R::maximum_requests_per_run),
                          json::field("listing_status", &R::listing_status),
                          json::field("st_and_delisting_warning", &R::st_and_delisting_warning),
                          json::field("suspension", &R::suspension),
                          json::field("enforcement_references", &R::enforcement_references),
                          json::field("complete_policy_evidence", &R::complete_policy_evidence),
                          json::field("investment_ready", &R::investment_ready),
                          json::field("limitations", &R::limitations));
  }
  friend bool operator==(const ExchangeOfficialCapabilityV1&, const ExchangeOfficialCapabilityV1&) = default;
};

ExchangeOfficialCapabilityV1 exchange_official_capability_v1();

// ---- Decoding -------------------------------------------------------------------
//
// The decoders depend only on their arguments, so they apply equally to saved
// responses. The only error they raise is the request check.

// The symbol is six ASCII digits and belongs to the exchange ("SSE": begins
// with 6; "SZSE": with 0 or 3); any other exchange text is false.
bool valid_exchange_symbol(std::string_view exchange, std::string_view symbol) noexcept;

// The request check, before the first request and again in each decoder:
// the symbol, a non-blank effective_at of valid UTF-8 (kept untrimmed
// everywhere), a non-zero time.
[[nodiscard]] ExchangeResult<void> validate_decode_request(std::string_view exchange, std::string_view symbol,
                                                           std::string_view effective_at,
                                                           std::uint64_t retrieved_at_unix_ms);

// The rows of a response; nothing when it is unusable: a status outside
// 200..299, a body that is not JSON (nesting limit 1024), a top-level array
// whose objects' "data" arrays hold no element at all, an object with neither
// a "result" nor a "data" array, or any other top-level value.
std::optional<tessary::json::Array> parse_rows(const ExchangeOfficialResponse& response);

// The first of `keys` whose member yields a value: a string member trimmed of
// spaces, tabs, CR and LF when that leaves something, a finite number as its
// shortest decimal text (integral values without point or exponent). Empty
// when none does or the row is no object.
std::string string_alias(const tessary::json::Value& row, const std::vector<std::string_view>& keys);

// string_alias over texts that may be HTML: a string member yields its text
// (tessary::text::markup_text: tags removed, the XML entities and numeric
// references decoded), then trimmed as above. The SZSE report sends names as
// links ("<a href='...'><u>ST星源</u></a>"); a plain text is unchanged.
std::string text_alias(const tessary::json::Value& row, const std::vector<std::string_view>& keys);

// The rows, in response order, whose code (string_alias over `code_keys`)
// equals the symbol; nothing when the response is unusable.
std::optional<tessary::json::Array> matching_rows(const ExchangeOfficialResponse& response, std::string_view symbol,
                                                  const std::vector<std::string_view>& code_keys);

// The key lists the decoders read, in order of preference.
namespace keys {
extern const std::vector<std::string_view> sse_listing_code;
extern const std::vector<std::string_view> sse_listing_name;
extern const std::vector<std::string_view> sse_regulatory_code;
extern const std::vector<std::string_view> szse_listing_code;
extern const std::vector<std::string_view> szse_listing_name;
extern const std::vector<std::string_view> szse_regulatory_code;
extern const std::vector<std::string_view> reference_address;
extern const std::vector<std::string_view> reference_action_type;
extern const std::vector<std::string_view> reference_title;
extern const std::vector<std::string_view> reference_subject;
extern const std::vector<std::string_view> reference_published_at;
}  // namespace keys

ExchangeOfficialFactV1 fact(std::string_view metric, std::string_view observation, std::string value,
                            const ExchangeOfficialResponse& response, std::string_view effective_at,
                            std::uint64_t retrieved_at_unix_ms);
ExchangeOfficialFactV1 unknown_fact(std::string_view metric, std::string_view effective_at,
                                    std::uint64_t retrieved_at_unix_ms);

ExchangeOfficialDisclosureReferenceV1 disclosure_reference(std::string_view exchange, std::string_view symbol,
                                                           const tessary::json::Value& row,
                                                           const ExchangeOfficialResponse& response,
                                                           std::uint64_t retrieved_at_unix_ms);

ExchangeOfficialReceiptV1 receipt(const ExchangeOfficialResponse& response, std::string_view effective_at,
                                  std::uint64_t retrieved_at_unix_ms);

// "sha256:" and the digest of every response's scope, address and body, in
// the given order, joined by a fixed separator line.
std::string aggregate_digest(const std::vector<ExchangeOfficialResponse>& responses);

[[nodiscard]] ExchangeResult<ExchangeOfficialEvidenceV1> decode_sse_official_evidence_v1(
    std::string_view symbol, std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
    const ExchangeOfficialResponse& current_listing, const ExchangeOfficialResponse& suspended_listing,
    const ExchangeOfficialResponse& terminated_listing, const ExchangeOfficialResponse& regulatory_measures);

[[nodiscard]] ExchangeResult<ExchangeOfficialEvidenceV1> decode_szse_official_evidence_v1(
    std::string_view symbol, std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
    const ExchangeOfficialResponse& listed_securities, const ExchangeOfficialResponse& regulatory_measures);

// ---- Requests -------------------------------------------------------------------

// Paths with their queries; the symbol is inserted as it is (a checked one is
// six digits).
std::string sse_current_listing_path(std::string_view symbol);
std::string sse_suspended_listing_path(std::string_view symbol);
std::string sse_terminated_listing_path(std::string_view symbol);
std::string sse_enforcement_path(std::string_view symbol);
std::string szse_listing_path(std::string_view symbol);
std::string szse_enforcement_path(std::string_view symbol);

// One GET on a fresh client and connection, closed before it returns, with
// the Accept, Referer and User-Agent headers in that order. Any status is a
// response; a client, connection, transfer or time-out failure, a body over
// the transport's cap or one that is not strict UTF-8 is a failure naming the
// scope. `timeout` bounds the whole request, connection included.
[[nodiscard]] boost::asio::awaitable<ExchangeResult<ExchangeOfficialResponse>> official_get(
    std::string base_address, std::string path, std::string source_scope, std::string source_uri, std::string referer,
    std::chrono::milliseconds timeout = tessary::http::default_timeout);

// Checks the request, sends the exchange's requests in order (the first
// failure ends the fetch and drops what came before) and decodes them.
[[nodiscard]] boost::asio::awaitable<ExchangeResult<ExchangeOfficialEvidenceV1>> fetch_sse_official_evidence_v1(
    std::string symbol, std::string effective_at, std::uint64_t retrieved_at_unix_ms);
[[nodiscard]] boost::asio::awaitable<ExchangeResult<ExchangeOfficialEvidenceV1>> fetch_szse_official_evidence_v1(
    std::string symbol, std::string effective_at, std::uint64_t retrieved_at_unix_ms);

}  // namespace ashare::exchange_evidence_provider
