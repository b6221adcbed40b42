// The Sina Finance market-data client: aggregate quotes from the quote list,
// unadjusted daily K-line history, and the A-share spot snapshot read page by
// page from the market centre, with the documents built from them. The
// source's id, terms and capability declaration are ashare/sina_capability's.
//
// Every request opens its own HTTP connection and closes it before returning;
// pacing is an unconditional pause of `delay_ms` before each request. Nothing
// here retries except the spot page fetch, and nothing prints. Every request,
// here and in the other Sina evidence providers, goes through sina_request.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_capability/sina_capability.hpp"
#include "tessary/http/http.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_provider {

// ---- Settings ---------------------------------------------------------------

// The source's own declaration, under the names the client's callers use.
using sina_capability::attribution;
using sina_capability::default_requests_per_minute;
using sina_capability::market_centre_endpoint;
using sina_capability::minimum_delay_minutes;
using sina_capability::permission_status;
using sina_capability::provider_id;
using sina_capability::readiness_blockers;
using sina_capability::source_class;

// The quote-list endpoint of the aggregate quotes.
inline constexpr std::string_view quote_list_endpoint = "https://hq.sinajs.cn";
// The two K-line settings: kestrane_market_store and kestrane_sina_regime use
// the first, kestrane_sina and kestrane_regime the second. Each must be a base
// that serves the K-line path of query_daily_history
// ("/cn/api/json_v2.php/CN_MarketDataService.getKLineData"). The finance-data
// host keeps its K-line service under another path, where such a request gets
// no history, so both name the one host known to serve that path.
inline constexpr std::string_view kline_endpoint_quotes = "https://quotes.sina.cn";
inline constexpr std::string_view kline_endpoint_money = "https://quotes.sina.cn";
// The Sina finance-data host: where the enrichment import's configurations of
// the evidence providers fetch the pages their own programs take from the
// market-centre host.
inline constexpr std::string_view finance_data_endpoint = "https://money.finance.sina.com.cn";
// Sent as Referer with the quote-list and K-line requests.
inline constexpr std::string_view finance_home_page = "https://finance.sina.com.cn/";
inline constexpr std::string_view user_agent = "kestrane/0.15 permissioned-research";

inline constexpr std::string_view daily_history_contract = "kestrane.sina-daily-history.v1";
inline constexpr std::string_view permissioned_snapshot_contract = "kestrane.sina-permissioned-snapshot.v1";
// The most symbols one quote-list request may name; also the default batch.
inline constexpr int aggregate_batch_limit = 300;
// The daily-history depth a caller asks for when its user names none.
inline constexpr int default_history_sessions = 120;
// The bound of one market-data request: the quote-list and retried spot-page
// requests' own, and the time-out that callers under the shared request lease
// put around theirs.
inline constexpr std::chrono::milliseconds request_timeout{30'000};

// ---- Errors -----------------------------------------------------------------

enum class SinaProviderErrorKind {
  InvalidProviderConfiguration,  // a bad endpoint or requests-per-minute value
  InvalidProviderRequest,        // bad symbols, batch sizes, pages, sessions, dates
  InvalidProviderResponse,       // a response that cannot be decoded
  ProviderRequestFailed,         // connection, transport, time-out, HTTP status
};
struct SinaProviderError : evidence::Error<SinaProviderErrorKind> {
  static SinaProviderError invalid_configuration(std::string text);
  static SinaProviderError invalid_request(std::string text);
  static SinaProviderError invalid_response(std::string text);
  static SinaProviderError request_failed(std::string text);
};

template <class T>
using SinaResult = std::expected<T, SinaProviderError>;

// ---- One request --------------------------------------------------------------
//
// The one request routine of every Sina request path: the pause, a fresh HTTP
// client and connection, one GET under the caller's time-out and body cap, an
// optional check of the body, and the outcome sorted into the stages that
// every path words its failures by. Each path keeps its own texts
// (SinaRequestTexts), its own caps and time-outs and its own error type.

// The words of one request path: each stage's prefix, followed by the
// failure's text (TooLarge and Content failures take the `read` prefix; a Status failure
// is `status` + the status in decimal + `status_tail`).
struct SinaRequestTexts {
  std::string client;   // "failed to create Sina HTTP client: "
  std::string request;  // "Sina daily request failed: "
  std::string read;     // "failed to read Sina daily response: "
  std::string status;   // "Sina daily endpoint returned HTTP "
  std::string status_tail;
};

struct SinaRequestFailure {
  enum class Stage {
    Client,   // nothing reached the server: the address, the headers or the connection (name, TCP, TLS)
    Request,  // the transfer failed or timed out
    Read,     // the response head had arrived, its body could not be read (cut off)
    TooLarge, // the body, or the length its head declared, exceeds the request's cap
    Content,  // the body was read and the request's content check refused it
    Status,   // a status outside 200..299
  };
  Stage stage;
  std::string text;  // the transport's text ("TimeoutError" for a time-out) or the check's; "" for Status
  int status = 0;    // the status of the response head when one had arrived, else 0

  std::string message(const SinaRequestTexts& texts) const;
  friend bool operator==(const SinaRequestFailure&, const SinaRequestFailure&) = default;
};

// When a request's status is judged against its body.
enum class SinaStatusOrder {
  BodyFirst,    // a body that cannot be read or fails the check fails so, whatever the status
  StatusFirst,  // a status outside 200..299 fails as Status, even when its body could not be read
};

// A refusal text for a body, or nothing when the body passes.
using SinaContentCheck = std::function<std::optional<std::string>(std::string_view body)>;

struct SinaRequest {
  std::string base;                            // an endpoint such as quote_list_endpoint
  std::string path;                            // begins with "/", query included
  std::vector<tessary::http::Header> headers;  // sent in this order (see sina_headers)
  std::chrono::milliseconds pause{0};          // slept first, before any connection
  // The whole request's bound (connection included); the transport's default
  // when absent. A caller that puts its own time-out around the request passes
  // the same limit, so that an expired request really ends.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds of the response head and of the body, each by itself, inside the
  // whole one (tessary::http::RequestOptions::head_timeout, body_timeout).
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> body_timeout;
  std::size_t max_body_bytes = tessary::http::default_max_body_bytes;
  SinaStatusOrder order = SinaStatusOrder::BodyFirst;
  SinaContentCheck content_check;  // none: every body passes
};

// The response of a request whose status is in 200..299 and whose body passed
// the check, or where it failed. Never throws; the connection is closed on
// every outcome. Build the request as a named variable and move it in: g++ 12
// destroys a braced temporary inside a co_await expression twice.
[[nodiscard]] boost::asio::awaitable<std::expected<tessary::http::Response, SinaRequestFailure>> sina_request(
    SinaRequest request);

// Accept, Referer and User-Agent, in the order every Sina request sends them.
std::vector<tessary::http::Header> sina_headers(std::string_view accept, std::string_view referer,
                                                std::string_view agent);

// The content check of the text endpoints: "response body is not valid UTF-8"
// unless the body is strict UTF-8.
std::optional<std::string> utf8_body(std::string_view body);

// ---- Records ----------------------------------------------------------------

// One quote-list line; every value is the response text exactly as it stood.
struct SinaAggregatedQuote {
  std::string symbol;
  std::string session;
  std::string quote_time;
  std::string open;
  std::string previous_close;
  std::string close;
  std::string high;
  std::string low;
  std::string volume;
  std::string amount;

  // Ten texts in member order. The session normalisation hashes its compact
  // text, so the order is part of the stored data.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAggregatedQuote;
    return json::describe("SinaAggregatedQuote", json::field("symbol", &R::symbol),
                          json::field("session", &R::session), json::field("quote_time", &R::quote_time),
                          json::field("open", &R::open), json::field("previous_close", &R::previous_close),
                          json::field("close", &R::close), json::field("high", &R::high), json::field("low", &R::low),
                          json::field("volume", &R::volume), json::field("amount", &R::amount));
  }
  friend bool operator==(const SinaAggregatedQuote&, const SinaAggregatedQuote&) = default;
};

// One K-line bar as received, untrimmed and unparsed.
struct SinaDailyBar {
  std::string day;
  std::string open;
  std::string high;
  std::string low;
  std::string close;
  std::string volume;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDailyBar;
    return json::describe("SinaDailyBar", json::field("day", &R::day), json::field("open", &R::open),
                          json::field("high", &R::high), json::field("low", &R::low), json::field("close", &R::close),
                          json::field("volume", &R::volume));
  }
  friend bool operator==(const SinaDailyBar&, const SinaDailyBar&) = default;
};

// The daily-history document "kestrane.sina-daily-history.v1". Its reader
// checks the members' types only; the values are the normaliser's business.
struct SinaDailyHistorySnapshot {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string start_session;
  std::string end_session;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string attribution;
  int requests_per_minute = 0;
  bool adjusted = false;
  std::vector<SinaDailyBar> bars;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDailyHistorySnapshot;
    return json::describe("SinaDailyHistorySnapshot", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("symbol", &R::symbol), json::field("start_session", &R::start_session),
                          json::field("end_session", &R::end_session),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("attribution", &R::attribution),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("adjusted", &R::adjusted), json::field("bars", &R::bars),
                          json::include(&R::readiness));
  }
  friend bool operator==(const SinaDailyHistorySnapshot&, const SinaDailyHistorySnapshot&) = default;
};

// The permissioned snapshot document "kestrane.sina-permissioned-snapshot.v1":
// the spot rows exactly as fetched, the trade date they stand for (YYYYMMDD)
// and the provenance of the fetch. Its reader checks the members' types only;
// the ingest commands check values.
struct SinaPermissionedSnapshot {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string source_effective_session;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string attribution;
  int minimum_delay_minutes = 0;
  int requests_per_minute = 0;
  tessary::json::Array rows;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaPermissionedSnapshot;
    return json::describe("SinaPermissionedSnapshot", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("source_effective_session", &R::source_effective_session),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("attribution", &R::attribution),
                          json::field("minimum_delay_minutes", &R::minimum_delay_minutes),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("rows", &R::rows, json::value_array),
                          json::include(&R::readiness));
  }
  friend bool operator==(const SinaPermissionedSnapshot&, const SinaPermissionedSnapshot&) = default;
};

// ---- Client -----------------------------------------------------------------

// How the spot fetch treats one page. kestrane_regime takes a single attempt
// per page with no time-out of its own and reports request failures with its
// own wording; every other caller retries a page three times under a 30 s
// time-out per attempt.
enum class SpotPageFetch { RetryThreeTimes, SingleAttempt };

// The rows of one spot walk and how it ended. A walk that reached its last
// allowed page and found it full may have left rows unread beyond it.
struct SinaSpotWalk {
  tessary::json::Array rows;
  bool stopped_at_page_limit = false;  // page 100 held quote_page_size rows or more
};

// A plain record, created once per command. It holds no connection.
struct SinaClient {
  std::string endpoint;        // always market_centre_endpoint
  std::string kline_endpoint;  // kline_endpoint_quotes or kline_endpoint_money
  std::string quote_endpoint;  // always quote_list_endpoint
  int requests_per_minute = 0;
  int delay_ms = 0;  // slept before every request; 0 when the caller paces itself

  // A client pausing ceil(60000 / requests_per_minute) ms before each request.
  [[nodiscard]] static SinaResult<SinaClient> create(std::string_view endpoint, int requests_per_minute,
                                                     std::string_view kline_endpoint);
  // Checks the endpoint, then requests_per_minute; delay_ms is kept unchecked.
  [[nodiscard]] static SinaResult<SinaClient> new_with_delay(std::string_view endpoint, int requests_per_minute,
                                                             int delay_ms, std::string_view kline_endpoint);
  // For callers that wait for the store's request lease before every request.
  [[nodiscard]] static SinaResult<SinaClient> new_externally_rate_limited(std::string_view endpoint,
                                                                          int requests_per_minute,
                                                                          std::string_view kline_endpoint);

  // The requests below copy the client into the operation, so a temporary
  // client is safe to await.

  // One quote-list request for 1 to 300 distinct valid symbols; quotes in the
  // order of the response lines, neither matched against nor checked for
  // completeness with the symbols asked for.
  [[nodiscard]] boost::asio::awaitable<SinaResult<std::vector<SinaAggregatedQuote>>> query_aggregate_quote_batch(
      std::vector<std::string> symbols) const;

  // One K-line request for the last `sessions` (2 to 1023) daily bars, oldest
  // first. A caller that puts its own time-out around the query passes the same
  // limit as `request_timeout`, so that an expired request really ends and never
  // holds up the next one; without it the transport's default bound applies.
  [[nodiscard]] boost::asio::awaitable<SinaResult<std::vector<SinaDailyBar>>> query_daily_history(
      std::string symbol, int sessions, std::optional<std::chrono::milliseconds> request_timeout = std::nullopt) const;

  // The body text of one market-centre page of the "hs_a" node.
  [[nodiscard]] boost::asio::awaitable<SinaResult<std::string>> fetch_quote_page_with_retries(
      int page, SpotPageFetch mode = SpotPageFetch::RetryThreeTimes) const;

  // Every spot row of pages 1 to 100, stopping after the first page of fewer
  // than 100 rows. A failed fetch returns no rows at all.
  [[nodiscard]] boost::asio::awaitable<SinaResult<tessary::json::Array>> query_a_share_spot(
      SpotPageFetch mode = SpotPageFetch::RetryThreeTimes) const;

  // The same fetch, telling also whether it stopped at the page limit.
  [[nodiscard]] boost::asio::awaitable<SinaResult<SinaSpotWalk>> walk_a_share_spot(
      SpotPageFetch mode = SpotPageFetch::RetryThreeTimes) const;
};

// "Sina requests_per_minute must be between 1 and 600" outside 1..600.
[[nodiscard]] SinaResult<void> validate_requests_per_minute(int requests_per_minute);

// The symbols in input order, cut into batches of batch_size (the last one
// shorter). Checks the batch size first, then emptiness, then each symbol.
[[nodiscard]] SinaResult<std::vector<std::vector<std::string>>> aggregate_quote_batches(
    const std::vector<std::string>& symbols, int batch_size);

// ---- Quote-list decoding ----------------------------------------------------

// Decodes a quote-list body. The body is never decoded as a whole: only each
// line's key and market fields are, byte range by byte range, so the security
// name may be in any encoding (Sina sends GBK).
[[nodiscard]] SinaResult<std::vector<SinaAggregatedQuote>> decode_sina_aggregate_quotes(std::string_view body);
// One line [start, end) of the body; no quote for an empty assignment.
[[nodiscard]] SinaResult<std::optional<SinaAggregatedQuote>> decode_aggregate_line(std::string_view body,
                                                                                   std::size_t start, std::size_t end);
// The byte range [start, end) as strict UTF-8 text.
[[nodiscard]] SinaResult<std::string> ascii_slice(std::string_view body, std::size_t start, std::size_t end);

// ---- Daily history ----------------------------------------------------------

// "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" + symbol +
// "&scale=240&ma=no&datalen=" + sessions. The symbol is not checked here.
std::string kline_path(std::string_view symbol, int sessions);

[[nodiscard]] SinaResult<std::vector<SinaDailyBar>> decode_sina_daily_history(std::string_view text);

[[nodiscard]] SinaResult<SinaDailyHistorySnapshot> daily_history_snapshot(std::string_view symbol,
                                                                          std::uint64_t retrieved_at_unix_ms,
                                                                          int requests_per_minute,
                                                                          std::vector<SinaDailyBar> bars);

// ---- Spot snapshot ----------------------------------------------------------

inline constexpr int quote_page_size = 100;
inline constexpr int last_quote_page = 100;

// The market-centre path of one page (1 to 100) of the "hs_a" node.
[[nodiscard]] SinaResult<std::string> quote_page_path(int page);

// The page's rows exactly as parsed, every one checked by validate_quote_row.
// A body that is JSON null (the answer for a page past the last) is a page
// without rows; any other value that is no array is refused.
[[nodiscard]] SinaResult<tessary::json::Array> decode_sina_quote_page(std::string_view text);

// An object whose "symbol", "code", "name", "trade" and "ticktime" are strings,
// all but "trade" not blank.
[[nodiscard]] SinaResult<void> validate_quote_row(const tessary::json::Value& row);

// The permissioned snapshot of fetched rows for a trade date.
[[nodiscard]] SinaResult<SinaPermissionedSnapshot> permissioned_snapshot(std::string_view trade_date,
                                                                         std::uint64_t retrieved_at_unix_ms,
                                                                         int requests_per_minute,
                                                                         tessary::json::Array rows);

}  // namespace ashare::sina_provider
