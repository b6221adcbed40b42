// The acquisition half of the provider: node pages and quote-list batches,
// strictly one request after another, each after its pause and under its
// time-out, each response kept as a receipt.
#include <algorithm>
#include <string>

#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/program/program.hpp"
#include "tessary/program/within.hpp"

namespace ashare::sina_accessibility_provider {

namespace asio = boost::asio;
namespace sp = ashare::sina_provider;
using std::chrono::milliseconds;

namespace {

// The time-out's own text; it carries no provider prefix.
constexpr std::string_view timeout_text = "TimeoutError";

// One set of wordings for each endpoint: request_failure passes the caller's set on, so that a
// failure line tells which of the two requests went wrong.
const sp::SinaRequestTexts market_center_texts{
    "failed to create Sina market-center HTTP client: ", "Sina market-center request failed: ",
    "failed to read Sina market-center response: ", "Sina market-center endpoint returned HTTP ", ""};
const sp::SinaRequestTexts aggregate_texts{
    "failed to create Sina aggregate HTTP client: ", "Sina aggregate request failed: ",
    "failed to read Sina aggregate response: ", "Sina aggregate endpoint returned HTTP ", ""};

// Only a Request-stage failure with exactly the time-out's text is reduced to that bare text. Any
// other failure is worded with the endpoint's texts.
SinaAccessibilityError request_failure(const sp::SinaRequestFailure& failure, const sp::SinaRequestTexts& texts) {
  // The transport is given the same limit as the time-out around the request,
  // so its expiry is that time-out, whichever of the two is seen first.
  if (failure.stage == sp::SinaRequestFailure::Stage::Request && failure.text == timeout_text) {
    return SinaAccessibilityError::request_failed(std::string(timeout_text));
  }
  return SinaAccessibilityError::request_failed(failure.message(texts));
}

// A clock set before 1970 gives a negative count, which is raised to 0 before the cast. Without
// that, -5 would turn into 18446744073709551611.
std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, tessary::program::now_unix_ms()));
}

// Takes the client by reference, which holds because both callers await it at once while the
// client lives in their own frame.
asio::awaitable<void> pause(const SinaAccessibilityClient& client) {
  if (client.delay_ms > 0) co_await tessary::program::sleep_for(milliseconds(client.delay_ms));
}

// The request, its body and its decoding, which the time-out covers. It owns
// its arguments: an expired one finishes in the background.
[[nodiscard]] asio::awaitable<AccessibilityResult<SinaAccessibilitySpotPageV1>> market_center_attempt(
    SinaAccessibilityClient client, std::string node, int page) {
  sp::SinaRequest request;
  request.base = client.market_center_base;
  request.path = market_center_path(node, page);
  request.headers = sp::sina_headers("application/json", market_centre_referer, user_agent);
  request.timeout = client.request_timeout;
  // Strict UTF-8 first; the status is judged only once the body has been read
  // and decoded.
  request.content_check = sp::utf8_body;
  // Built before the request is moved away in the next statement, since the receipt needs the
  // address after the response has arrived.
  std::string source_uri = client.market_center_base + request.path;
  auto response = co_await sp::sina_request(std::move(request));
  if (!response) co_return std::unexpected(request_failure(response.error(), market_center_texts));

  // Rows that can't be decoded fail the page as an invalid response, and no receipt is made for
  // it.
  auto rows = sp::decode_sina_quote_page(response->body);
  if (!rows) {
    co_return std::unexpected(
        SinaAccessibilityError::invalid_response("Sina market-center response is invalid: " + rows.error().message()));
  }
  SinaAccessibilitySpotPageV1 out;
  // Copied and not moved, because the receipt's id below is still made from node.
  out.node = node;
  out.page = page;
  out.rows = std::move(*rows);
  out.raw_payload =
      text_payload(market_center_receipt_id(node, page), std::move(source_uri), response->body, wall_clock_ms());
  co_return out;
}

[[nodiscard]] asio::awaitable<AccessibilityResult<SinaAccessibilityAggregateBatchV1>> aggregate_attempt(
    SinaAccessibilityClient client, std::vector<std::string> symbols, int batch_number) {
  std::string path = "/list=";
  // Commas go between symbols only: sh600000 and sz000001 give /list=sh600000,sz000001.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) path += ',';
    path += symbols[i];
  }
  sp::SinaRequest request;
  request.base = client.quote_list_base;
  request.path = path;
  request.headers = sp::sina_headers("*/*", finance_home_page, user_agent);
  request.timeout = client.request_timeout;
  // The body is GBK and kept as bytes: only the decoder reads its market fields.
  std::string source_uri = client.quote_list_base + path;
  auto response = co_await sp::sina_request(std::move(request));
  if (!response) co_return std::unexpected(request_failure(response.error(), aggregate_texts));

  SinaAccessibilityAggregateBatchV1 out;
  auto quotes = sp::decode_sina_aggregate_quotes(response->body);
  // A decoding error fails the batch unless its message contains the searched words. This ties the
  // code to the decoder's wording: if that changed, a batch without quotes would become a failure
  // and lose its receipt.
  if (quotes) {
    out.quotes = std::move(*quotes);
  } else if (quotes.error().message().find("no aggregate quotes") == std::string::npos) {
    co_return std::unexpected(
        SinaAccessibilityError::invalid_response("Sina aggregate response is invalid: " + quotes.error().message()));
  }
  // Otherwise the body held no usable assignment: a batch without quotes, its
  // receipt still kept.
  out.symbols = std::move(symbols);
  // The body goes in as the bytes received, beside the decoded quotes, and the batch number takes
  // part in the receipt's id.
  out.raw_payload =
      binary_payload(aggregate_receipt_id(batch_number), std::move(source_uri), response->body, wall_clock_ms());
  co_return out;
}

[[nodiscard]] asio::awaitable<AccessibilityResult<SinaAccessibilitySpotPageV1>> market_center_page(
    SinaAccessibilityClient client, std::string node, int page) {
  // The pause stands outside the time-out, so a long delay takes nothing from the time the request
  // is allowed.
  co_await pause(client);
  const milliseconds limit = client.request_timeout;
  // Two results are nested here: the outer one is empty when the limit ran out, the inner one is
  // the attempt's own success or failure. Both must be looked at, the outer first.
  auto page_result =
      co_await tessary::program::within(market_center_attempt(std::move(client), std::move(node), page), limit);
  if (!page_result) co_return std::unexpected(SinaAccessibilityError::request_failed(std::string(timeout_text)));
  co_return std::move(*page_result);
}

[[nodiscard]] asio::awaitable<AccessibilityResult<SinaAccessibilityAggregateBatchV1>> aggregate_batch(
    SinaAccessibilityClient client, std::vector<std::string> symbols, int batch_number) {
  co_await pause(client);
  // Taken out before the client is moved into the attempt, so the limit doesn't depend on a
  // moved-from object.
  const milliseconds limit = client.request_timeout;
  auto batch_result =
      co_await tessary::program::within(aggregate_attempt(std::move(client), std::move(symbols), batch_number), limit);
  if (!batch_result) co_return std::unexpected(SinaAccessibilityError::request_failed(std::string(timeout_text)));
  co_return std::move(*batch_result);
}

[[nodiscard]] asio::awaitable<AccessibilityResult<std::vector<SinaAccessibilitySpotPageV1>>> node_pages(
    SinaAccessibilityClient client, std::string node, std::vector<std::string> targets) {
  std::vector<SinaAccessibilitySpotPageV1> pages;
  // Without targets no request is made, and the result is a success with no pages. Past this point
  // there is a greatest symbol to find.
  if (targets.empty()) co_return pages;
  const std::string greatest = maximum_symbol(targets);
  // Pages count from 1, so a maximum of 3 allows pages 1, 2 and 3. Running into the maximum is no
  // failure here: the pages read so far are returned.
  for (int page = 1; page <= client.maximum_pages; ++page) {
    auto fetched = co_await market_center_page(client, node, page);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    pages.push_back(std::move(*fetched));
    // Asked after each page with all pages so far, so that no further request is spent once the
    // targets are settled.
    if (node_pages_complete(targets, greatest, pages)) break;
  }
  co_return pages;
}

[[nodiscard]] asio::awaitable<AccessibilityResult<SinaAccessibilityEvidenceBatchV1>> evidence_batch(
    SinaAccessibilityClient client, std::vector<std::string> symbols, std::string effective_at) {
  // Runs before the first request, so an invalid request costs no traffic. After it, a failed page
  // or batch is only noted in failures, and the work goes on with the next.
  if (auto valid =
          validate_accessibility_request(symbols, effective_at, client.requests_per_minute, client.maximum_pages);
      !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  std::vector<SinaAccessibilitySpotPageV1> pages;
  std::vector<SinaAccessibilityAggregateBatchV1> batches;
  std::vector<std::string> failures;

  for (std::string_view node : nodes) {
    std::vector<std::string> targets = targets_for_node(symbols, node);
    // A node without targets costs neither a pause nor a request.
    if (targets.empty()) continue;
    auto node_result = co_await node_pages(client, std::string(node), std::move(targets));
    if (!node_result) {
      // The node's pages read before the failure are dropped with it.
      failures.push_back(std::string(node) + "-market-center: " + node_result.error().message());
      continue;
    }
    // Reached only when the whole node succeeded, so pages holds complete node results, in the
    // order of nodes and then of page number.
    pages.insert(pages.end(), std::make_move_iterator(node_result->begin()),
                 std::make_move_iterator(node_result->end()));
  }

  auto cut = sp::aggregate_quote_batches(symbols, symbols_per_quote_batch);
  // Unlike a failed request, this ends the whole fetch, and the pages already read are given up
  // with it.
  if (!cut) {
    co_return std::unexpected(SinaAccessibilityError::invalid_request("Sina accessibility aggregate batching failed: " +
                                                                      cut.error().message()));
  }
  for (std::size_t i = 0; i < cut->size(); ++i) {
    // Numbers start at 1 and follow the position in the cut, not the count of successes: if batch
    // 2 fails, the next is still 3.
    const int number = static_cast<int>(i) + 1;
    auto quotes = co_await aggregate_batch(client, std::move((*cut)[i]), number);
    if (!quotes) {
      failures.push_back("aggregate-batch-" + std::to_string(number) + ": " + quotes.error().message());
      continue;
    }
    batches.push_back(std::move(*quotes));
  }

  // The time is read here, after the last request, while each receipt carries its own. Failures
  // are handed over with whatever was fetched, so even a run in which every request failed reaches
  // this call.
  co_return normalize_sina_accessibility_batch_v1(symbols, effective_at, wall_clock_ms(), client.requests_per_minute,
                                                  pages, batches, failures);
}

}  // namespace

AccessibilityResult<SinaAccessibilityClient> SinaAccessibilityClient::create(int requests_per_minute, int maximum_pages,
                                                                             SinaAccessibilityDeliverable deliverable) {
  // A fixed valid probe request, so that only the two settings can fail.
  if (auto valid = validate_accessibility_request({"sh600000"}, "2000-01-01", requests_per_minute, maximum_pages);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  SinaAccessibilityClient client;
  // The deliverable decides only this address; the quote-list address and the pacing are the same
  // for both.
  client.market_center_base = std::string(deliverable == SinaAccessibilityDeliverable::Program ? market_centre_endpoint
                                                                                               : finance_data_endpoint);
  client.quote_list_base = std::string(quote_list_endpoint);
  client.requests_per_minute = requests_per_minute;
  // The minute's 60000 ms divided by the rate and rounded up, so the pauses alone keep to the
  // rate: 60 gives 1000 ms, and 7 gives 8572 where plain division would give 8571. The rate is a
  // divisor, hence the validation above.
  client.delay_ms = (requests_per_minute + 59999) / requests_per_minute;
  client.maximum_pages = maximum_pages;
  return client;
}

// Not a coroutine itself: it copies the client into the one it returns, so the awaitable doesn't
// depend on this object staying alive. The other fetch methods do the same.
asio::awaitable<AccessibilityResult<SinaAccessibilityEvidenceBatchV1>> SinaAccessibilityClient::fetch_batch(
    std::vector<std::string> symbols, std::string effective_at) const {
  return evidence_batch(*this, std::move(symbols), std::move(effective_at));
}

// Goes straight to the pages without the validation fetch_batch performs, and a failed page is
// returned as the error instead of being noted.
asio::awaitable<AccessibilityResult<std::vector<SinaAccessibilitySpotPageV1>>>
SinaAccessibilityClient::fetch_node_pages(std::string node, std::vector<std::string> targets) const {
  return node_pages(*this, std::move(node), std::move(targets));
}

asio::awaitable<AccessibilityResult<SinaAccessibilitySpotPageV1>> SinaAccessibilityClient::fetch_market_center_page(
    std::string node, int page) const {
  return market_center_page(*this, std::move(node), page);
}

// The caller picks the batch number, which only serves the receipt's id and has no part in the
// request.
asio::awaitable<AccessibilityResult<SinaAccessibilityAggregateBatchV1>> SinaAccessibilityClient::fetch_aggregate_batch(
    std::vector<std::string> symbols, int batch_number) const {
  return aggregate_batch(*this, std::move(symbols), batch_number);
}

}  // namespace ashare::sina_accessibility_provider
