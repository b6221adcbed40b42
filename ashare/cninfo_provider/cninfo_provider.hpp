// The CNInfo official-disclosure client: the paced HTTPS client of the CNInfo
// web endpoint (security directory, company identity, seven reported-facts
// datasets, announcement search) and of its document host (announcement PDFs),
// the validators every response passes, the evidence records built from the
// responses, the policy-tagged disclosure index merged from search pages, and
// the readers of stored pages and indexes.
//
// The client only transports: each operation pauses its interval, opens a
// fresh HTTP client for that one request, reads the body under the request's
// cap and closes the client again, on every way out. It returns the raw text
// (or bytes) and judges only status, encoding and size; the builders below
// judge the content. Nothing here writes files, reads the clock or opens a
// store; each record is built whole by one validating function or not at all.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::cninfo_provider {

// ---- Settings ---------------------------------------------------------------

// The two origins the client accepts, exactly as written (no trailing "/").
inline constexpr std::string_view cninfo_web_endpoint = "https://www.cninfo.com.cn";
inline constexpr std::string_view cninfo_document_endpoint = "https://static.cninfo.com.cn";
inline constexpr std::string_view user_agent = "kestrane/0.16 official-disclosure-research";

inline constexpr std::string_view provider_id = "cninfo-official-public-web";
inline constexpr std::string_view source_class = "official-public-web";
inline constexpr std::string_view attribution = "Data source: CNInfo (巨潮资讯网)";
inline constexpr int default_requests_per_minute = 6;

inline constexpr std::string_view security_directory_path = "/new/data/szse_stock.json";
inline constexpr std::string_view company_identity_path = "/data20/companyOverview/getCompanyInfo?scode=";
inline constexpr std::string_view disclosure_query_path = "/new/hisAnnouncement/query";

// Body caps in bytes; a body of exactly the cap passes.
inline constexpr std::size_t security_directory_cap = 8u << 20;
inline constexpr std::size_t company_identity_cap = 16u << 20;
inline constexpr std::size_t reported_facts_cap = 16u << 20;
inline constexpr std::size_t disclosure_response_cap = 4u << 20;
inline constexpr std::size_t document_cap = 32u << 20;

// The labels that name each request in its failure messages.
inline constexpr std::string_view security_directory_label = "security directory";
inline constexpr std::string_view company_identity_label = "company identity response";
inline constexpr std::string_view reported_facts_label = "reported facts response";
inline constexpr std::string_view disclosure_response_label = "disclosure response";

inline constexpr std::string_view security_resolution_contract = "kestrane.cninfo-official-security-resolution.v1";
inline constexpr std::string_view reported_facts_contract = "kestrane.cninfo-official-reported-facts.v1";
inline constexpr std::string_view disclosure_search_contract = "kestrane.cninfo-official-disclosure-search.v1";
inline constexpr std::string_view document_contract = "kestrane.cninfo-official-document.v1";
inline constexpr std::string_view disclosure_index_contract = "kestrane.cninfo-disclosure-index.v1";

// ---- Errors -----------------------------------------------------------------

enum class CninfoProviderErrorKind {
  InvalidProviderConfiguration,  // a client setting or a recorded request rate out of range
  InvalidProviderRequest,        // an argument refused before anything is sent
  ProviderRequestFailed,         // not made or not completed: connection, sending, reading, status
  InvalidProviderResponse,       // received but unacceptable: too large, malformed, inconsistent
};
struct CninfoProviderError : evidence::Error<CninfoProviderErrorKind> {
  static CninfoProviderError invalid_configuration(std::string text);
  static CninfoProviderError invalid_request(std::string text);
  static CninfoProviderError request_failed(std::string text);
  static CninfoProviderError invalid_response(std::string text);
};

template <class T>
using CninfoResult = std::expected<T, CninfoProviderError>;

// ---- JSON forms ---------------------------------------------------------------
//
// Every record below is written and read through its description. A
// response's records and announcements are kept as received: an array whose
// elements are values of any kind.
// ---- Validators, digests and the source description ---------------------------

// "sha256:" + 64 lowercase hex digits of the raw bytes, and of a text's UTF-8.
std::string payload_digest(std::string_view bytes);
std::string text_digest(std::string_view text);

// Parses a response text (nesting limit 1024); any failure is
// InvalidProviderResponse "CNInfo <label> is not valid JSON".
[[nodiscard]] CninfoResult<tessary::json::Value> parse_json_payload(std::string_view text, std::string_view label);

// 5 to 32 ASCII letters and digits.
bool valid_org_id(std::string_view text) noexcept;
// 1 to 64 ASCII letters, digits, "_" and "-"; safe as a file name.
bool valid_announcement_id(std::string_view text) noexcept;
// "finalpage/...", no "..", at most 160 characters, one of the allowed
// suffixes (the 18 document and image kinds and the web-page kinds .html and
// .htm, each all upper or all lower case), only ASCII letters, digits, "-",
// ".", "/" and "_".
bool valid_attachment_url(std::string_view text) noexcept;
// valid_attachment_url ending ".PDF" or ".pdf".
bool valid_pdf_adjunct_url(std::string_view text) noexcept;

// The day number of a session of the years 1990 to 2200; consecutive days
// differ by 1. InvalidProviderRequest "session must use YYYY-MM-DD", "session is
// outside the supported date range" or "session contains an invalid calendar
// date".
[[nodiscard]] CninfoResult<std::int64_t> date_ordinal(std::string_view session);

// The 19 CNInfo announcement category codes, in their fixed order.
std::vector<std::string> allowed_categories();
// The categories a policy-evidence search asks for: all 19.
std::vector<std::string> policy_evidence_categories();
// 1 to 19 allowlisted codes, none repeated; order is kept and not judged.
[[nodiscard]] CninfoResult<void> validate_categories(const std::vector<std::string>& categories);

// Appends to `sessions` every distinct session-shaped text found under a key
// containing "DATE", walking `value` from `depth`; each is checked by
// date_ordinal. Fails beyond depth 16 or 4096 sessions.
[[nodiscard]] CninfoResult<void> collect_effective_sessions(const tessary::json::Value& value,
                                                            std::vector<std::string>& sessions, int depth);
// The greatest session, or nothing for an empty list.
std::optional<std::string> latest_session(const std::vector<std::string>& sessions);

std::vector<std::string> common_readiness_blockers();
std::vector<std::string> common_unknown_policy_fields();

// The fixed description of the source; every record takes its provider_id and
// source_class from here.
struct CninfoOfficialCapability {
  std::string provider_id;
  std::string source_class;
  std::string endpoint;
  std::string document_endpoint;
  std::string attribution;
  int default_requests_per_minute = 0;
  std::vector<std::string> datasets;
  std::string terms_status;
  bool investment_ready = false;
  std::vector<std::string> readiness_blockers;
};
CninfoOfficialCapability official_capability();

// ---- Reported-facts datasets ----------------------------------------------------

struct CninfoDatasetEndpoint {
  std::string_view path;
  bool takes_sign = false;
};

// The seven dataset names, in their fixed order.
const std::vector<std::string>& facts_datasets();
// InvalidProviderRequest "CNInfo dataset must be main_indicators, ..." for any
// other name (the comparison is exact).
[[nodiscard]] CninfoResult<CninfoDatasetEndpoint> dataset_endpoint(std::string_view dataset);
// InvalidProviderConfiguration unless 1 to 60.
[[nodiscard]] CninfoResult<void> validate_requests_per_minute(int requests_per_minute);

// ---- Disclosure query -----------------------------------------------------------

struct CninfoDisclosureQuery {
  std::string symbol;
  std::string org_id;
  std::string start_session;
  std::string end_session;
  std::int32_t page = 0;
  std::int32_t page_size = 0;
  std::vector<std::string> categories;

  // Every field checked, in field order; the first refusal wins.
  [[nodiscard]] static CninfoResult<CninfoDisclosureQuery> create(std::string symbol, std::string org_id,
                                                                  std::string start_session, std::string end_session,
                                                                  std::int32_t page, std::int32_t page_size,
                                                                  std::vector<std::string> categories);
  // The same checks of a query already held (one read back from a file).
  [[nodiscard]] CninfoResult<void> validate() const;

  // Read for shape and kinds only: a stored query reads back exactly as
  // stored, and validate() judges it.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoDisclosureQuery;
    return json::describe("CninfoDisclosureQuery", json::field("symbol", &R::symbol), json::field("org_id", &R::org_id),
                          json::field("start_session", &R::start_session),
                          json::field("end_session", &R::end_session), json::field("page", &R::page),
                          json::field("page_size", &R::page_size), json::field("categories", &R::categories));
  }

  // All seven fields equal, the categories element by element in order.
  friend bool operator==(const CninfoDisclosureQuery&, const CninfoDisclosureQuery&) = default;
};

// The search form: fourteen pairs in a fixed order; only the stock, category
// and date-range values are percent-encoded.
std::string disclosure_form(const CninfoDisclosureQuery& query);
// Percent-encoding by the RFC 3986 unreserved set, over the UTF-8 bytes.
std::string url_encode(std::string_view text);

// ---- Client -------------------------------------------------------------------

// One fetched announcement attachment.
struct CninfoRawDocument {
  std::string bytes;       // the whole body, at most document_cap bytes
  std::string media_type;  // Content-Type as received, or "application/pdf"
};

// A plain value; it holds no connection between requests. Every request
// operation checks its arguments, then sleeps interval_ms, then sends.
struct CninfoClient {
  std::string endpoint;
  std::string document_endpoint;
  std::int32_t requests_per_minute = 0;
  std::int32_t interval_ms = 0;  // ceil(60000 / requests_per_minute)

  // The endpoint, then the document endpoint (each must be the fixed origin),
  // then the rate; nothing is sent.
  [[nodiscard]] static CninfoResult<CninfoClient> create(std::string_view endpoint, std::string_view document_endpoint,
                                                         int requests_per_minute);

  // One paced GET of `path` on the web endpoint with the JSON request headers;
  // the body as text, strict UTF-8, status 200..299, at most max_bytes.
  [[nodiscard]] boost::asio::awaitable<CninfoResult<std::string>> get_text(std::string path, std::size_t max_bytes,
                                                                           std::string label) const;
  [[nodiscard]] boost::asio::awaitable<CninfoResult<std::string>> query_security_directory() const;
  [[nodiscard]] boost::asio::awaitable<CninfoResult<std::string>> query_company_identity(std::string symbol) const;
  [[nodiscard]] boost::asio::awaitable<CninfoResult<std::string>> query_reported_facts(std::string symbol,
                                                                                       std::int32_t sign,
                                                                                       std::string dataset) const;
  // The announcement search: one form POST of one page.
  [[nodiscard]] boost::asio::awaitable<CninfoResult<std::string>> query_disclosures(CninfoDisclosureQuery query) const;
  // One announcement attachment from the document endpoint.
  [[nodiscard]] boost::asio::awaitable<CninfoResult<CninfoRawDocument>> fetch_document(std::string adjunct_url) const;
};

// ---- Evidence records -------------------------------------------------------------

struct CninfoSecurityResolutionEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string org_id;
  std::string security_name;
  std::string security_category;
  std::string source_uri;
  std::uint64_t retrieved_at_unix_ms = 0;
  evidence::RawPayload payload;  // the whole directory text
  tessary::json::Value raw_record;
  std::vector<std::string> unknown_policy_fields;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoSecurityResolutionEvidence;
    return json::describe("CninfoSecurityResolutionEvidence", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("symbol", &R::symbol), json::field("org_id", &R::org_id),
                          json::field("security_name", &R::security_name),
                          json::field("security_category", &R::security_category),
                          json::field("source_uri", &R::source_uri),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::include(&R::payload), json::field("raw_record", &R::raw_record),
                          json::field("unknown_policy_fields", &R::unknown_policy_fields),
                          json::include(&R::readiness));
  }
};

// A security-directory record of the expected shape: an object whose "code",
// "orgId", "zwjc" and "category" are texts.
bool well_formed_directory_record(const tessary::json::Value& record);

// Finds the one directory record of `symbol` and records it; every record of
// the directory must be well formed.
[[nodiscard]] CninfoResult<CninfoSecurityResolutionEvidence> security_resolution_evidence(
    std::string_view symbol, std::uint64_t retrieved_at_unix_ms, std::string_view directory_text);

struct CninfoCompanyIdentity {
  std::string symbol;
  std::optional<std::string> org_id;  // "ORGID" when it is a valid org id
  std::int32_t sign = 0;              // "F002N", 0 or more
  tessary::json::Value record;
};

[[nodiscard]] CninfoResult<CninfoCompanyIdentity> company_identity(std::string_view symbol,
                                                                   std::string_view identity_text);

struct CninfoReportedFactsEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::optional<std::string> org_id;
  std::string dataset;
  std::string identity_source_uri;
  std::string source_uri;
  std::vector<std::string> source_effective_sessions;
  std::optional<std::string> latest_source_effective_session;
  evidence::Retrieval retrieval;
  std::string identity_raw_payload;
  std::string identity_source_digest;
  evidence::RawPayload payload;  // the facts response text
  tessary::json::Value identity_response;
  tessary::json::Value response;
  tessary::json::Array records;
  std::string field_semantics;
  std::vector<std::string> unknown_policy_fields;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoReportedFactsEvidence;
    return json::describe(
        "CninfoReportedFactsEvidence", json::field("contract", &R::contract),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("symbol", &R::symbol), json::field("org_id", &R::org_id), json::field("dataset", &R::dataset),
        json::field("identity_source_uri", &R::identity_source_uri), json::field("source_uri", &R::source_uri),
        json::field("source_effective_sessions", &R::source_effective_sessions),
        json::field("latest_source_effective_session", &R::latest_source_effective_session),
        json::include(&R::retrieval), json::field("identity_raw_payload", &R::identity_raw_payload),
        json::field("identity_source_digest", &R::identity_source_digest), json::include(&R::payload),
        json::field("identity_response", &R::identity_response), json::field("response", &R::response),
        json::field("records", &R::records, json::value_array), json::field("field_semantics", &R::field_semantics),
        json::field("unknown_policy_fields", &R::unknown_policy_fields), json::include(&R::readiness));
  }
};

// Binds one dataset response to the identity response its request was made
// with.
[[nodiscard]] CninfoResult<CninfoReportedFactsEvidence> reported_facts_evidence(
    std::string_view symbol, std::string_view dataset, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    std::string_view identity_text, std::string_view facts_text);

struct CninfoDisclosureSearchEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  CninfoDisclosureQuery query;
  std::string source_uri;
  std::string source_effective_from;
  std::string source_effective_through;
  evidence::Retrieval retrieval;
  evidence::RawPayload payload;  // the response text
  tessary::json::Value response;
  std::int32_t total_announcements = 0;
  std::int32_t total_pages = 0;
  tessary::json::Array announcements;
  std::vector<std::string> unknown_policy_fields;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoDisclosureSearchEvidence;
    return json::describe(
        "CninfoDisclosureSearchEvidence", json::field("contract", &R::contract),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("query", &R::query), json::field("source_uri", &R::source_uri),
        json::field("source_effective_from", &R::source_effective_from),
        json::field("source_effective_through", &R::source_effective_through), json::include(&R::retrieval),
        json::include(&R::payload), json::field("response", &R::response),
        json::field("total_announcements", &R::total_announcements), json::field("total_pages", &R::total_pages),
        json::field("announcements", &R::announcements, json::value_array),
        json::field("unknown_policy_fields", &R::unknown_policy_fields), json::include(&R::readiness));
  }

  friend bool operator==(const CninfoDisclosureSearchEvidence&, const CninfoDisclosureSearchEvidence&) = default;
};

// One element of a response's "announcements": the six evidence members of
// their kinds and values, "secCode" equal to `symbol`.
[[nodiscard]] CninfoResult<void> validate_announcement(const tessary::json::Value& announcement,
                                                       std::string_view symbol);

// One search page checked against its query.
[[nodiscard]] CninfoResult<CninfoDisclosureSearchEvidence> disclosure_search_evidence(
    const CninfoDisclosureQuery& query, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    std::string_view response_text);

struct CninfoDocumentEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string source_uri;
  std::string adjunct_url;
  std::uint64_t announcement_effective_at_unix_ms = 0;
  evidence::Retrieval retrieval;
  std::string media_type;
  evidence::EncodedPayload payload;  // the PDF bytes as Base64
  std::vector<std::string> unknown_policy_fields;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoDocumentEvidence;
    return json::describe("CninfoDocumentEvidence", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("source_uri", &R::source_uri), json::field("adjunct_url", &R::adjunct_url),
                          json::field("announcement_effective_at_unix_ms", &R::announcement_effective_at_unix_ms,
                                      json::decimal_text),
                          json::include(&R::retrieval), json::field("media_type", &R::media_type),
                          json::include(&R::payload), json::field("unknown_policy_fields", &R::unknown_policy_fields),
                          json::include(&R::readiness));
  }
};

// A fetched attachment that is a PDF of at most 32 MiB.
[[nodiscard]] CninfoResult<CninfoDocumentEvidence> document_evidence(std::string_view adjunct_url,
                                                                     std::uint64_t announcement_effective_at_unix_ms,
                                                                     std::uint64_t retrieved_at_unix_ms,
                                                                     int requests_per_minute,
                                                                     const CninfoRawDocument& document);

// ---- Disclosure index ---------------------------------------------------------------

// The policy tags, in their fixed order; the last stands alone for a title
// that matches no keyword group.
const std::vector<std::string>& policy_tag_vocabulary();
inline constexpr std::string_view unclassified_policy_tag = "unclassified-policy-disclosure";

struct CninfoAnnouncementIndexEntry {
  std::string symbol;
  std::string org_id;
  std::string announcement_id;
  std::string title;
  std::uint64_t announcement_effective_at_unix_ms = 0;
  std::string adjunct_url;
  std::string media_type;
  std::vector<std::string> policy_tags;
  bool requires_document = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoAnnouncementIndexEntry;
    return json::describe("CninfoAnnouncementIndexEntry", json::field("symbol", &R::symbol),
                          json::field("org_id", &R::org_id), json::field("announcement_id", &R::announcement_id),
                          json::field("title", &R::title),
                          json::field("announcement_effective_at_unix_ms", &R::announcement_effective_at_unix_ms,
                                      json::decimal_text),
                          json::field("adjunct_url", &R::adjunct_url), json::field("media_type", &R::media_type),
                          json::field("policy_tags", &R::policy_tags),
                          json::field("requires_document", &R::requires_document));
  }

  friend bool operator==(const CninfoAnnouncementIndexEntry&, const CninfoAnnouncementIndexEntry&) = default;
};

struct CninfoPolicyTagCount {
  std::string tag;
  std::int32_t count = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoPolicyTagCount;
    return json::describe("CninfoPolicyTagCount", json::field("tag", &R::tag), json::field("count", &R::count));
  }

  friend bool operator==(const CninfoPolicyTagCount&, const CninfoPolicyTagCount&) = default;
};

struct CninfoDisclosureIndex {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string org_id;
  std::string source_effective_from;
  std::string source_effective_through;
  evidence::Retrieval retrieval;  // of the last page, at the first page's rate
  std::int32_t pages_fetched = 0;
  std::int32_t total_pages = 0;
  std::int32_t total_announcements = 0;
  bool complete = false;
  std::optional<std::int32_t> raw_entries_seen;
  std::optional<std::int32_t> duplicate_entries_dropped;
  std::vector<CninfoAnnouncementIndexEntry> entries;
  std::vector<CninfoPolicyTagCount> policy_tag_counts;
  std::vector<std::string> page_source_digests;
  std::string source_digest;
  std::vector<std::string> unknown_policy_fields;
  evidence::PolicyEligibility eligibility;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CninfoDisclosureIndex;
    return json::describe(
        "CninfoDisclosureIndex", json::field("contract", &R::contract), json::field("provider_id", &R::provider_id),
        json::field("source_class", &R::source_class), json::field("symbol", &R::symbol),
        json::field("org_id", &R::org_id), json::field("source_effective_from", &R::source_effective_from),
        json::field("source_effective_through", &R::source_effective_through), json::include(&R::retrieval),
        json::field("pages_fetched", &R::pages_fetched), json::field("total_pages", &R::total_pages),
        json::field("total_announcements", &R::total_announcements), json::field("complete", &R::complete),
        json::field("raw_entries_seen", &R::raw_entries_seen),
        json::field("duplicate_entries_dropped", &R::duplicate_entries_dropped), json::field("entries", &R::entries),
        json::field("policy_tag_counts", &R::policy_tag_counts),
        json::field("page_source_digests", &R::page_source_digests), json::field("source_digest", &R::source_digest),
        json::field("unknown_policy_fields", &R::unknown_policy_fields), json::include(&R::eligibility));
  }

  friend bool operator==(const CninfoDisclosureIndex&, const CninfoDisclosureIndex&) = default;
};

// Merges the pages 1..n of one query (page 1 first). Complete when every page
// was fetched and the pages hold at least the announcements the search
// reported.
[[nodiscard]] CninfoResult<CninfoDisclosureIndex> build_disclosure_index(
    const std::vector<CninfoDisclosureSearchEvidence>& pages);

// One raw announcement of a page whose query names `symbol`, normalised.
[[nodiscard]] CninfoResult<CninfoAnnouncementIndexEntry> announcement_index_entry(
    const tessary::json::Value& announcement, std::string_view symbol);

// The tags of a title, in vocabulary order; never empty.
std::vector<std::string> policy_tags(std::string_view title);
// True when one of the keywords occurs in the text (case-sensitive).
bool contains_any(std::string_view text, const std::vector<std::string_view>& keywords);
// The eight tag counts in vocabulary order, zeros kept.
std::vector<CninfoPolicyTagCount> tag_counts(const std::vector<CninfoAnnouncementIndexEntry>& entries);
// The media type an attachment's suffix names.
std::string attachment_media_type(std::string_view adjunct_url);
// Index order: later announcement first, then the shorter id, then the id's
// code units. Negative, zero or positive.
int compare_announcement(const CninfoAnnouncementIndexEntry& a, const CninfoAnnouncementIndexEntry& b);

}  // namespace ashare::cninfo_provider
