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
//
// The documents' records are in records.hpp, which needs nothing of the client.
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
#include "ashare/sina_disclosure_provider/records.hpp"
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

// Percent-encoding of the UTF-8 bytes: letters, digits and "-._~" stay, every
// other byte is "%XX" in upper-case hex (a space is %20).
std::string url_encode(std::string_view text);

// "/api/news?q=...&tp=news&sort=0&page=N&size=N&from=advanced_search&stime=S&etime=E".
[[nodiscard]] DisclosureResult<std::string> news_path(const SinaNewsQuery& query);
[[nodiscard]] DisclosureResult<std::string> news_uri(std::string_view search_base, const SinaNewsQuery& query);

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
