// The client record, the shared lease, one market-centre GET with its pacing
// and retries, and the paging of one node.
#include <algorithm>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/program/program.hpp"

namespace ashare::sina_regime_provider {

namespace asio = boost::asio;
namespace json = tessary::json;
using std::chrono::milliseconds;

// Sends rate-limited GETs to the market centre and gathers the pages of one node. Paging builds a
// path per page and hands it to the retrying GET, which for each attempt waits for the shared
// lease, then pauses, then sends one request. The lease applies only when the client was created
// with a store path and has not been closed. Failures at every level come back as a value with a
// kind and a text, built by the small factories here.
SinaRegimeError SinaRegimeError::request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
SinaRegimeError SinaRegimeError::invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text)}; }
SinaRegimeError SinaRegimeError::invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
SinaRegimeError SinaRegimeError::invalid_configuration(std::string text) {
  return {Kind::InvalidConfiguration, std::move(text)};
}

// ---- Construction ----------------------------------------------------------------

RegimeResult<SinaRegimeClient> SinaRegimeClient::create(int requests_per_minute,
                                                        std::optional<std::string> market_store_path) {
  // This check must precede the delay calculation, which divides by the rate, and the opening of
  // the store, so that a bad rate leaves no database file behind.
  if (requests_per_minute < minimum_requests_per_minute || requests_per_minute > maximum_requests_per_minute) {
    return std::unexpected(SinaRegimeError::invalid_configuration("requests_per_minute must be between 1 and 30"));
  }
  // Within 1..30 the market-data client accepts the rate and its delay equals ours.
  auto sina_client =
      sina_provider::SinaClient::create(sina_provider::market_centre_endpoint, requests_per_minute, kline_endpoint);
  if (!sina_client) return std::unexpected(SinaRegimeError::invalid_configuration(sina_client.error().message()));

  SinaRegimeClient client;
  client.sina_client = std::move(*sina_client);
  client.requests_per_minute = requests_per_minute;
  // Rounds 60000 / rate up to whole milliseconds, so the pace never exceeds the rate: 7 a minute
  // gives 60006 / 7 = 8572, where rounding down would give 8571. At 30 it is exactly 2000.
  client.delay_ms = (requests_per_minute + 59999) / requests_per_minute;
  if (market_store_path) {
    auto store = market_store::MarketStore::open(*market_store_path);
    if (!store) {
      return std::unexpected(SinaRegimeError::invalid_configuration("failed to open shared provider rate store: " +
                                                                    store.error().message()));
    }
    client.market_store.emplace(std::move(*store));
  }
  return client;
}

void SinaRegimeClient::close() noexcept {
  if (market_store) market_store->close();
  // Emptying the optional makes a second close do nothing, and later requests then run without a
  // lease.
  market_store.reset();
}

// ---- The shared lease --------------------------------------------------------------

asio::awaitable<RegimeResult<void>> SinaRegimeClient::wait_for_provider_lease(std::string lease_owner) {
  // Without a store there is no budget to share, and the fixed pause in get_market_center is the
  // only pacing.
  if (!market_store) co_return RegimeResult<void>{};
  auto waited = co_await market_store::wait_for_provider_lease(
      *market_store, std::string(lease_provider), requests_per_minute, std::move(lease_owner), longest_lease_sleep);
  if (!waited) {
    co_return std::unexpected(
        SinaRegimeError::request_failed("shared Sina rate limiter failed: " + waited.error().message()));
  }
  co_return RegimeResult<void>{};
}

// ---- One market-centre request -------------------------------------------------------

namespace {

// A failure of the connection set-up opens no client; everything after it,
// the body's UTF-8 check included, is a failed or timed-out request.
const sina_provider::SinaRequestTexts market_center_texts = {
    "failed to create Sina HTTP client: ",
    "Sina Market Center request timed out or failed: ",
    "Sina Market Center request timed out or failed: ",
    "Sina Market Center returned HTTP ",
    "",
};

}  // namespace

// Makes exactly one attempt, without lease, pause or retry; those belong to get_market_center. The
// transport error is turned into text here, using the prefixes above.
asio::awaitable<RegimeResult<std::string>> request_market_center(std::string path, milliseconds timeout) {
  sina_provider::SinaRequest request;
  request.base = std::string(market_center_endpoint);
  request.path = std::move(path);
  request.headers =
      sina_provider::sina_headers("application/json", std::string(market_center_endpoint) + "/mkt/", user_agent);
  request.timeout = timeout;
  // The body is read and decoded before the status is looked at.
  request.order = sina_provider::SinaStatusOrder::BodyFirst;
  // With the body-first order, a 500 whose body is not UTF-8 is reported as a decoding failure,
  // not as HTTP 500.
  request.content_check = sina_provider::utf8_body;
  auto response = co_await sina_provider::sina_request(std::move(request));
  if (!response) {
    co_return std::unexpected(SinaRegimeError::request_failed(response.error().message(market_center_texts)));
  }
  co_return std::move(response->body);
}

// Returns the first body obtained, or the text of the last failure; earlier failure texts are
// overwritten. The label only names the lease owner and does not affect the request.
asio::awaitable<RegimeResult<std::string>> SinaRegimeClient::get_market_center(std::string path, std::string label) {
  std::string last_failure;
  for (int attempt = 1; attempt <= market_center_attempts; ++attempt) {
    // A lease failure is the store's, not the request's: it is not retried.
    auto lease = co_await wait_for_provider_lease(label + "-attempt-" + std::to_string(attempt));
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    // The pause comes before the first attempt too, so consecutive calls stay spaced without the
    // client remembering when it last sent.
    co_await tessary::program::sleep_for(milliseconds(delay_ms));
    // The path is copied, not moved, because a later attempt needs it again.
    auto body = co_await request_market_center(path, request_timeout);
    if (body) co_return std::move(*body);
    last_failure = std::move(body.error().text);
    // The wait grows with the attempt: one retry_pause after the first failure, two after the
    // second, none after the last. The regular delay of the next attempt is added to it.
    if (attempt < market_center_attempts) co_await tessary::program::sleep_for(attempt * retry_pause);
  }
  // The count in the text is a literal and has to change together with market_center_attempts.
  co_return std::unexpected(
      SinaRegimeError::request_failed("Sina Market Center request failed after 3 attempts: " + last_failure));
}

// ---- Node pages ----------------------------------------------------------------------

RegimeResult<std::string> market_center_page_path(std::string_view node, int page) {
  // The node goes into the query string unescaped, so this check is what keeps other characters
  // out of the URL.
  if (node != "hs_a" && !valid_industry_node(node)) {
    return std::unexpected(SinaRegimeError::invalid_input("market node must be hs_a or sw1_ plus six digits"));
  }
  if (page < 1 || page > last_node_page) {
    return std::unexpected(SinaRegimeError::invalid_input("industry page must be between 1 and 100"));
  }
  // The num=100 here and node_page_size must agree: the paging loop takes a page with fewer rows
  // than node_page_size as the last one.
  return "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=" + std::to_string(page) +
         "&num=100&sort=symbol&asc=1&node=" + std::string(node) + "&symbol=&_s_r_a=page";
}

asio::awaitable<RegimeResult<SinaMarketCenterPages>> SinaRegimeClient::fetch_market_center_pages(std::string node,
                                                                                                 int max_pages) {
  if (max_pages < 1 || max_pages > last_node_page) {
    co_return std::unexpected(SinaRegimeError::invalid_input("max_pages must be between 1 and 100"));
  }
  SinaMarketCenterPages pages;
  for (int page = 1; page <= max_pages; ++page) {
    auto path = market_center_page_path(node, page);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto text = co_await get_market_center(std::move(*path), "sina-regime-" + node + "-page-" + std::to_string(page));
    // An error on a later page discards the pages already gathered; the caller gets no partial
    // result.
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The digest is of the text as received, taken before it is decoded.
    pages.page_digests.push_back(digest::sha256_digest(*text));
    auto rows = sina_provider::decode_sina_quote_page(*text);
    if (!rows) {
      co_return std::unexpected(
          SinaRegimeError::invalid_response("industry page decoding failed: " + rows.error().message()));
    }
    pages.pages_observed += 1;
    const std::size_t count = rows->size();
    pages.rows.insert(pages.rows.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    // Only a short page proves the end. A node of 103 rows ends at page 2 with 3 rows; one of
    // exactly 100 needs a second, empty page. If max_pages runs out on a full page, the result is
    // still returned, with pagination_complete left unset.
    if (count < static_cast<std::size_t>(node_page_size)) {
      pages.pagination_complete = true;
      break;
    }
  }
  co_return pages;
}

}  // namespace ashare::sina_regime_provider
