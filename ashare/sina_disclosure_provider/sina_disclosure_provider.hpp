// The Sina disclosure provider: a company's announcement index (GBK pages,
// never decoded: records are cut out of the raw bytes and titles kept as
// Base64) and the Sina news search under seven fixed category probes, joined
// into one disclosure-and-news bundle for one six-digit code and date window.
//
// Nothing here classifies, verifies or dates an event: every record says what
// was found and keeps what was received, and every document carries its fixed
// unknown categories and readiness blockers.
//
// One component serves two callers that differ only in their settings: the
// kestrane_sina_disclosures program (market-centre announcement host, no
// time-out of its own, the first failed news page fails the bundle) and the
// enrichment import (finance-data announcement host, 30 s around each request,
// a failed news page counted and skipped). Nothing here prints or ends the
// process; every failure is returned.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_disclosure_provider {

// ---- Settings -----------------------------------------------------------------

// Announcement bases: the program reads the index from the market-centre host,
// the enrichment import from the finance-data host. Both serve the same pages.
inline constexpr std::string_view market_centre_endpoint = sina_provider::market_centre_endpoint;
inline constexpr std::string_view finance_data_endpoint = sina_provider::finance_data_endpoint;
// The news-search base, the same for both callers.
inline constexpr std::string_view news_search_endpoint = "https://search.sina.com.cn";
// Referer of the announcement requests.
inline constexpr std::string_view finance_home_page = sina_provider::finance_home_page;

inline constexpr std::string_view user_agent = "kestrane/0.16 permissioned-sina-disclosure-evidence";
inline constexpr std::string_view text_accept = "application/json";
inline constexpr std::string_view binary_accept = "text/html,application/xhtml+xml";
// The most either kind of request accepts; a body of exactly this size passes.
inline constexpr std::size_t payload_limit = 2097152;
// Used by the enrichment import around each request, body read and decoding.
inline constexpr int enrichment_request_timeout_ms = 30000;

inline constexpr int default_requests_per_minute = 30;
inline constexpr int maximum_requests_per_minute = 30;

inline constexpr std::string_view provider_id = sina_provider::provider_id;
inline constexpr std::string_view news_provider_id = "sina-search-permissioned";
inline constexpr std::string_view source_class = "permissioned-secondary-web-evidence";
inline constexpr std::string_view news_source_class = "permissioned-secondary-news-search";
inline constexpr std::string_view announcement_page_contract = "kestrane.sina-announcement-page-evidence.v1";
inline constexpr std::string_view news_page_contract = "kestrane.sina-news-page-evidence.v1";
inline constexpr std::string_view bundle_contract = "kestrane.sina-disclosure-news-bundle.v1";

// The extra readiness blocker of a bundle that skipped failed news pages.
inline constexpr std::string_view news_failure_blocker = "one-or-more-news-search-requests-failed";

// ---- Errors -------------------------------------------------------------------

enum class SinaDisclosureErrorKind {
  InvalidConfiguration,  // endpoints, requests per minute
  InvalidRequest,        // symbol, dates, window, page, page size, probe, page count, retrieval time
  RequestFailed,         // client creation, the GET, a non-success status, reading the body, time-out
  InvalidResponse,       // the size limit and every content check
};
struct SinaDisclosureError : evidence::Error<SinaDisclosureErrorKind> {
  static SinaDisclosureError invalid_configuration(std::string text);
  static SinaDisclosureError invalid_request(std::string text);
  static SinaDisclosureError request_failed(std::string text);
  static SinaDisclosureError invalid_response(std::string text);
};

template <class T>
using DisclosureResult = std::expected<T, SinaDisclosureError>;

// ---- Symbols, dates and windows -----------------------------------------------

// "Sina disclosure requests_per_minute must be between 1 and 30" outside 1..30.
[[nodiscard]] DisclosureResult<void> validate_rate(int requests_per_minute);

// One date field (text[begin, end)) as an integer: digits only, no sign.
std::optional<int> parse_date_component(std::string_view text, std::size_t begin, std::size_t end) noexcept;

// "YYYY-MM-DD" naming a real calendar day of the years 1970 to 2200 (the
// Gregorian leap rule: every fourth year, but not centuries unless divisible by 400).
bool valid_date(std::string_view text) noexcept;

// Seconds from 1970-01-01 00:00:00 UTC to the start of the date, or to its last
// second (…23:59:59) with end_of_day. "date must use valid YYYY-MM-DD" when
// valid_date refuses the text.
[[nodiscard]] DisclosureResult<std::int64_t> date_to_epoch_seconds(std::string_view date, bool end_of_day);

// The symbol, then both dates, then their order, then a span of at most 366
// calendar days with both ends included.
[[nodiscard]] DisclosureResult<void> validate_window(std::string_view symbol, std::string_view start_date,
                                                     std::string_view end_date);

// ---- Announcement index pages -------------------------------------------------

// One announcement found on an index page. The title is kept as raw GBK bytes.
struct SinaAnnouncementRecord {
  std::string symbol;
  std::string announcement_id;  // ASCII digits only
  std::string publication_date;
  std::optional<std::string> effective_at;  // never known
  std::string detail_uri;
  std::string title_encoding;
  std::string raw_title_base64;
  std::string raw_title_digest;
  std::string category;
  std::string category_status;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAnnouncementRecord;
    return json::describe("SinaAnnouncementRecord", json::field("symbol", &R::symbol),
                          json::field("announcement_id", &R::announcement_id),
                          json::field("publication_date", &R::publication_date),
                          json::field("effective_at", &R::effective_at), json::field("detail_uri", &R::detail_uri),
                          json::field("title_encoding", &R::title_encoding),
                          json::field("raw_title_base64", &R::raw_title_base64),
                          json::field("raw_title_digest", &R::raw_title_digest),
                          json::field("category", &R::category),
                          json::field("category_status", &R::category_status));
  }

  friend bool operator==(const SinaAnnouncementRecord&, const SinaAnnouncementRecord&) = default;
};

// "kestrane.sina-announcement-page-evidence.v1": one fetched index page.
struct SinaAnnouncementPageEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string requested_start_date;
  std::string requested_end_date;
  int page = 0;
  std::string source_uri;
  evidence::Retrieval retrieval;
  std::string payload_media_type;
  std::string payload_encoding;
  std::string raw_payload_base64;
  std::string source_digest;
  std::vector<SinaAnnouncementRecord> records;
  bool has_next_page = false;
  std::optional<int> next_page;
  int page_records_in_requested_window = 0;
  bool date_window_complete_through_start = false;
  bool pagination_complete = false;
  std::vector<std::string> unknown_categories;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAnnouncementPageEvidence;
    return json::describe(
        "SinaAnnouncementPageEvidence", json::field("contract", &R::contract),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("symbol", &R::symbol), json::field("requested_start_date", &R::requested_start_date),
        json::field("requested_end_date", &R::requested_end_date), json::field("page", &R::page),
        json::field("source_uri", &R::source_uri), json::include(&R::retrieval),
        json::field("payload_media_type", &R::payload_media_type),
        json::field("payload_encoding", &R::payload_encoding),
        json::field("raw_payload_base64", &R::raw_payload_base64), json::field("source_digest", &R::source_digest),
        json::field("records", &R::records), json::field("has_next_page", &R::has_next_page),
        json::field("next_page", &R::next_page),
        json::field("page_records_in_requested_window", &R::page_records_in_requested_window),
        json::field("date_window_complete_through_start", &R::date_window_complete_through_start),
        json::field("pagination_complete", &R::pagination_complete),
        json::field("unknown_categories", &R::unknown_categories), json::include(&R::readiness));
  }

  friend bool operator==(const SinaAnnouncementPageEvidence&, const SinaAnnouncementPageEvidence&) = default;
};

const std::vector<std::string>& announcement_unknown_categories();
const std::vector<std::string>& announcement_readiness_blockers();

// "/corp/view/vCB_AllBulletin.php?Page=" + page + "&stockid=" + symbol + "&ftype=0".
std::string announcement_path(std::string_view symbol, int page);
// The announcement base followed by announcement_path.
std::string announcement_uri(std::string_view announcement_base, std::string_view symbol, int page);

// What a scan of one page found: the records inside the window, in page order,
// and whether a record dated before the window's start was seen.
struct AnnouncementScan {
  std::vector<SinaAnnouncementRecord> records;
  bool older_record_seen = false;
};

// Cuts the symbol's announcement anchors out of the raw page bytes. One
// malformed anchor (unterminated, an id that is not ASCII digits, no adjacent
// date) fails the whole page.
[[nodiscard]] DisclosureResult<AnnouncementScan> parse_announcement_records(std::string_view page_bytes,
                                                                            std::string_view announcement_base,
                                                                            std::string_view symbol,
                                                                            std::string_view start_date,
                                                                            std::string_view end_date);

// The evidence record of fetched page bytes; makes no request.
[[nodiscard]] DisclosureResult<SinaAnnouncementPageEvidence> decode_announcement_page(
    std::string_view page_bytes, std::string_view announcement_base, std::string_view symbol,
    std::string_view start_date, std::string_view end_date, int page, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute);

// Byte scanning over raw pages. Positions are byte offsets.
// The first position at or after `from` where the needle starts; nothing when
// `from` lies outside the haystack, the needle is empty or there is none.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle,
                                      std::ptrdiff_t from) noexcept;
// True when the needle lies wholly inside the haystack at `position`.
bool matches_at(std::string_view haystack, std::string_view needle, std::size_t position) noexcept;
// The bytes as strict UTF-8, else "Sina response contains invalid ASCII metadata".
[[nodiscard]] DisclosureResult<std::string> ascii_string(std::string_view bytes);
// The ten bytes at `position` when they read DDDD-DD-DD (digits unchecked
// against the calendar) and lie wholly inside the bytes.
std::optional<std::string> ascii_date_at(std::string_view bytes, std::size_t position);
// The nearest such date starting at least 10 and at most 96 bytes before
// `position`.
std::optional<std::string> date_before(std::string_view bytes, std::size_t position);

// ---- News search --------------------------------------------------------------

struct CategoryProbe {
  std::string_view name;
  std::string_view term;  // empty: the code alone
};

// The seven probes in their fixed order.
const std::array<CategoryProbe, 7>& supported_category_probes() noexcept;
std::vector<std::string> supported_news_category_probes();

// The code, then a space and the probe's term when it has one; an unknown
// probe fails with the message that lists all seven.
[[nodiscard]] DisclosureResult<std::string> query_terms(std::string_view symbol, std::string_view probe);

// A validated search query.
struct SinaNewsQuery {
  std::string symbol;
  std::string category_probe;
  std::string search_terms;
  std::string start_date;
  std::string end_date;
  int page = 0;
  int page_size = 0;

  // The window, then the page (1..100), then the page size (1..20), then the probe.
  [[nodiscard]] static DisclosureResult<SinaNewsQuery> create(std::string_view symbol, std::string_view probe,
                                                              std::string_view start_date,
                                                              std::string_view end_date, int page, int page_size);

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsQuery;
    return json::describe("SinaNewsQuery", json::field("symbol", &R::symbol),
                          json::field("category_probe", &R::category_probe),
                          json::field("search_terms", &R::search_terms), json::field("start_date", &R::start_date),
                          json::field("end_date", &R::end_date), json::field("page", &R::page),
                          json::field("page_size", &R::page_size));
  }

  friend bool operator==(const SinaNewsQuery&, const SinaNewsQuery&) = default;
};

// Percent-encoding of the UTF-8 bytes: letters, digits and "-._~" stay, every
// other byte is "%XX" in upper-case hex (a space is %20).
std::string url_encode(std::string_view text);

// "/api/news?q=...&tp=news&sort=0&page=N&size=N&from=advanced_search&stime=S&etime=E".
[[nodiscard]] DisclosureResult<std::string> news_path(const SinaNewsQuery& query);
[[nodiscard]] DisclosureResult<std::string> news_uri(std::string_view search_base, const SinaNewsQuery& query);

// One search hit, kept exactly as received.
struct SinaNewsRecord {
  std::optional<std::int64_t> publication_at_unix_seconds;
  std::optional<std::string> publication_at_text;
  std::optional<std::string> effective_at;  // never known
  std::optional<std::string> source_uri;
  std::string normalized_record_digest;
  tessary::json::Value raw_record;
  std::string category_probe;
  bool literal_query_terms_present = false;
  std::string category_status;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsRecord;
    return json::describe(
        "SinaNewsRecord",
        json::field("publication_at_unix_seconds", &R::publication_at_unix_seconds, json::decimal_text),
        json::field("publication_at_text", &R::publication_at_text), json::field("effective_at", &R::effective_at),
        json::field("source_uri", &R::source_uri),
        json::field("normalized_record_digest", &R::normalized_record_digest),
        json::field("raw_record", &R::raw_record), json::field("category_probe", &R::category_probe),
        json::field("literal_query_terms_present", &R::literal_query_terms_present),
        json::field("category_status", &R::category_status));
  }

  friend bool operator==(const SinaNewsRecord&, const SinaNewsRecord&) = default;
};

// "kestrane.sina-news-page-evidence.v1": one search page.
struct SinaNewsPageEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  SinaNewsQuery query;
  std::string source_uri;
  evidence::Retrieval retrieval;
  std::string payload_media_type;
  std::string payload_encoding;
  evidence::RawPayload payload;  // the response text as received and its digest
  std::int32_t provider_total = 0;
  std::vector<SinaNewsRecord> records;
  int literal_match_count = 0;
  bool pagination_complete = false;
  bool date_window_records_verified = false;
  bool query_conjunction_verified = false;
  std::vector<std::string> unknown_categories;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsPageEvidence;
    return json::describe("SinaNewsPageEvidence", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("query", &R::query), json::field("source_uri", &R::source_uri),
                          json::include(&R::retrieval), json::field("payload_media_type", &R::payload_media_type),
                          json::field("payload_encoding", &R::payload_encoding), json::include(&R::payload),
                          json::field("provider_total", &R::provider_total), json::field("records", &R::records),
                          json::field("literal_match_count", &R::literal_match_count),
                          json::field("pagination_complete", &R::pagination_complete),
                          json::field("date_window_records_verified", &R::date_window_records_verified),
                          json::field("query_conjunction_verified", &R::query_conjunction_verified),
                          json::field("unknown_categories", &R::unknown_categories), json::include(&R::readiness));
  }

  friend bool operator==(const SinaNewsPageEvidence&, const SinaNewsPageEvidence&) = default;
};

const std::vector<std::string>& news_unknown_categories();
const std::vector<std::string>& news_readiness_blockers();

// The evidence of one response text; makes no request.
[[nodiscard]] DisclosureResult<SinaNewsPageEvidence> decode_news_page(std::string_view response_text,
                                                                      const SinaNewsQuery& query,
                                                                      std::string_view search_base,
                                                                      std::uint64_t retrieved_at_unix_ms,
                                                                      int requests_per_minute);

// Readers over parsed JSON.
// A number truncated toward zero and clamped to 32 bits: "Sina <label> is not
// numeric" for any other value, "Sina <label> is not an integer" for an integer
// literal beyond 2^53 - 1 or a literal too large for a double.
[[nodiscard]] DisclosureResult<std::int32_t> json_int(const tessary::json::Value& value, std::string_view label);
// A JSON number (truncated, clamped to 64 bits; big integer literals exactly)
// or a string holding a decimal integer; nothing otherwise.
std::optional<std::int64_t> json_int64_option(const tessary::json::Value* value);
std::optional<std::string> json_string_option(const tessary::json::Value* value);
// Every space-separated search term occurs in the hit's compact JSON text.
bool literal_query_terms_present(const tessary::json::Value& hit, const SinaNewsQuery& query);

// ---- Bundle and capability -----------------------------------------------------

// "kestrane.sina-disclosure-news-bundle.v1"; also the file the enrichment
// import stores per symbol.
struct SinaDisclosureBundle {
  std::string contract;
  std::string provider_id;
  std::string symbol;
  std::string requested_start_date;
  std::string requested_end_date;
  evidence::Retrieval retrieval;
  std::vector<SinaAnnouncementPageEvidence> announcement_pages;
  std::vector<SinaNewsPageEvidence> news_pages;
  std::vector<std::string> requested_categories;
  std::vector<std::string> complete_categories;
  std::vector<std::string> unknown_categories;
  bool pagination_complete = false;
  bool date_window_complete = false;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDisclosureBundle;
    return json::describe("SinaDisclosureBundle", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("symbol", &R::symbol),
                          json::field("requested_start_date", &R::requested_start_date),
                          json::field("requested_end_date", &R::requested_end_date), json::include(&R::retrieval),
                          json::field("announcement_pages", &R::announcement_pages),
                          json::field("news_pages", &R::news_pages),
                          json::field("requested_categories", &R::requested_categories),
                          json::field("complete_categories", &R::complete_categories),
                          json::field("unknown_categories", &R::unknown_categories),
                          json::field("pagination_complete", &R::pagination_complete),
                          json::field("date_window_complete", &R::date_window_complete),
                          json::include(&R::readiness));
  }

  friend bool operator==(const SinaDisclosureBundle&, const SinaDisclosureBundle&) = default;
};

const std::vector<std::string>& bundle_requested_categories();
const std::vector<std::string>& bundle_unknown_categories();
const std::vector<std::string>& bundle_readiness_blockers();

// Joins fetched pages into a bundle. `failed_news_pages` counts the probes
// skipped after a failed request; any such failure leaves the bundle's
// pagination incomplete, since those probes' pages were never seen.
SinaDisclosureBundle assemble_bundle(std::string_view symbol, std::string_view start_date,
                                     std::string_view end_date, std::uint64_t retrieved_at_unix_ms,
                                     int requests_per_minute,
                                     std::vector<SinaAnnouncementPageEvidence> announcement_pages,
                                     std::vector<SinaNewsPageEvidence> news_pages, int failed_news_pages);

// What the provider can deliver. No contract key.
struct SinaDisclosureCapability {
  std::string provider_id;
  std::string source_class;
  std::string announcement_index_endpoint;
  std::string news_search_endpoint;
  std::string announcement_payload_encoding;
  int maximum_requests_per_minute = 0;
  bool category_queries_are_classifications = false;
  bool announcement_documents_acquired = false;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDisclosureCapability;
    return json::describe("SinaDisclosureCapability", json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class),
                          json::field("announcement_index_endpoint", &R::announcement_index_endpoint),
                          json::field("news_search_endpoint", &R::news_search_endpoint),
                          json::field("announcement_payload_encoding", &R::announcement_payload_encoding),
                          json::field("maximum_requests_per_minute", &R::maximum_requests_per_minute),
                          json::field("category_queries_are_classifications",
                                      &R::category_queries_are_classifications),
                          json::field("announcement_documents_acquired", &R::announcement_documents_acquired),
                          json::include(&R::readiness));
  }

  friend bool operator==(const SinaDisclosureCapability&, const SinaDisclosureCapability&) = default;
};

SinaDisclosureCapability disclosure_capability();

// ---- Client ---------------------------------------------------------------------

// The two configurations of the component.
enum class DisclosureCaller {
  Program,           // kestrane_sina_disclosures
  EnrichmentImport,  // the Sina enrichment import
};

// A plain immutable record; it holds no connection. Every fetch copies it into
// the operation, so a temporary client is safe to await.
struct SinaDisclosureClient {
  std::string announcement_endpoint;
  std::string search_endpoint;
  int requests_per_minute = 0;
  int delay_ms = 0;  // ceil(60000 / requests_per_minute), slept before every request
  std::optional<int> request_timeout_ms;
  bool continue_after_news_failure = false;

  // Checks the announcement endpoint against the caller's announcement base,
  // then the search endpoint, then the rate; the time-out and news-failure
  // settings follow from the caller.
  [[nodiscard]] static DisclosureResult<SinaDisclosureClient> create(DisclosureCaller caller,
                                                                     std::string_view announcement_endpoint,
                                                                     std::string_view search_endpoint,
                                                                     int requests_per_minute);
  // The client of the caller's configuration with its own bases.
  [[nodiscard]] static DisclosureResult<SinaDisclosureClient> for_caller(DisclosureCaller caller,
                                                                         int requests_per_minute);

  // One announcement index page (1..100) of the symbol, decoded for the window.
  boost::asio::awaitable<DisclosureResult<SinaAnnouncementPageEvidence>> fetch_announcement_page(
      std::string symbol, std::string start_date, std::string end_date, int page,
      std::uint64_t retrieved_at_unix_ms) const;

  // One news-search page of a validated query.
  boost::asio::awaitable<DisclosureResult<SinaNewsPageEvidence>> fetch_news_page(
      SinaNewsQuery query, std::uint64_t retrieved_at_unix_ms) const;

  // Up to `announcement_pages` (1..10) index pages, stopping after the first
  // that completes the window, then page 1 of every probe; the news page size
  // is checked when the first news query is built.
  boost::asio::awaitable<DisclosureResult<SinaDisclosureBundle>> fetch_bundle(
      std::string symbol, std::string start_date, std::string end_date, int announcement_pages,
      int news_page_size, std::uint64_t retrieved_at_unix_ms) const;
};

// The announcement base of a caller's configuration.
std::string_view announcement_base_for(DisclosureCaller caller) noexcept;

// One paced GET. Sleeps delay_ms first, then requests base + path with the
// User-Agent, the Accept of its kind and the referer, under the time-out when
// one is given, and returns the body once its status and size pass (and, for
// text, once it is strict UTF-8).
struct DisclosureRequest {
  std::string base;
  std::string path;
  std::string referer;
  int delay_ms = 0;
  std::size_t limit = payload_limit;
  std::string label;
  std::optional<int> timeout_ms;
};

boost::asio::awaitable<DisclosureResult<std::string>> request_text(DisclosureRequest request);
boost::asio::awaitable<DisclosureResult<std::string>> request_binary(DisclosureRequest request);

}  // namespace ashare::sina_disclosure_provider
