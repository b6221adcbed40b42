// The provider's two outside requests and the fetches built on them. Each
// request goes through the Sina request routine: the client's pause, a fresh
// HTTP client and connection, one GET, the body read (and, for a report,
// checked as UTF-8) before the status is judged, then the size limit.
#include <chrono>
#include <string>

#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/program/program.hpp"

namespace ashare::sina_fundamentals_provider {

namespace asio = boost::asio;
namespace sina = ashare::sina_provider;
using std::chrono::milliseconds;

namespace {

// The wording of one request kind; with a time-out configured the send, the
// read and the decoding share one text.
struct RequestWords {
  // These are prefixes for the failure text: the cause or the HTTP code is added after them, which
  // is why they end in a space.
  std::string_view client;
  std::string_view request;
  std::string_view read;
  // Stands in for both request and read when the configuration has a time-out.
  std::string_view timed;
  std::string_view status;
};

// Constants with static storage, so the reference that fundamentals_request takes stays valid
// while the coroutine is suspended.
constexpr RequestWords report_words{
    "failed to create Sina fundamentals HTTP client: ", "Sina financial report request failed: ",
    "failed to read Sina financial report response: ", "Sina financial report request timed out or failed: ",
    "Sina financial report endpoint returned HTTP "};
constexpr RequestWords valuation_words{
    "failed to create Sina valuation HTTP client: ", "Sina valuation request failed: ",
    "failed to read Sina valuation response: ", "Sina valuation request timed out or failed: ",
    "Sina valuation endpoint returned HTTP "};

// The limits are spelled out in the two texts, so they must be changed together with
// maximum_report_bytes and maximum_valuation_bytes.
constexpr std::string_view report_size_message = "Sina financial report payload exceeds 8 MiB";
constexpr std::string_view valuation_size_message = "Sina valuation payload must be 1 byte to 64 KiB";

// Chooses the wording by whether a time-out is configured, not by whether one expired: with it
// set, a body that is not valid UTF-8 also reads "timed out or failed". The client and status
// texts are the same either way.
sina::SinaRequestTexts texts_of(const RequestWords& words, const SinaFundamentalsConfiguration& configuration) {
  bool timed = configuration.request_timeout.has_value();
  sina::SinaRequestTexts texts;
  texts.client = std::string(words.client);
  texts.request = std::string(timed ? words.timed : words.request);
  texts.read = std::string(timed ? words.timed : words.read);
  texts.status = std::string(words.status);
  return texts;
}

bool in_2xx(int status) noexcept { return status >= 200 && status <= 299; }

// One GET of `path` on `base`; the body, or the provider's error. A body over
// `cap` is refused by the transport after cap + 1 bytes and reported with
// `size_message`, unless its status already failed the request.
asio::awaitable<SinaFundamentalsResult<std::string>> fundamentals_request(
    SinaFundamentalsClient client, std::string_view base, std::string path, std::string_view accept,
    std::size_t cap, bool utf8, const RequestWords& words, std::string_view size_message) {
  // The request gets its own copies of the base and path. The views and the words reference are
  // still used after the await, so a caller must keep them alive until this coroutine ends; both
  // callers await it at once.
  sina::SinaRequest request;
  request.base = std::string(base);
  request.path = std::move(path);
  request.headers = sina::sina_headers(accept, finance_home_page, user_agent);
  request.pause = milliseconds(client.delay_ms);
  // The same optional value selects the wording in texts_of, so the limit and the error text
  // cannot disagree.
  request.timeout = client.configuration.request_timeout;
  request.max_body_bytes = cap;
  // With the body first, a 404 whose report body is not valid UTF-8 fails as a read error rather
  // than as HTTP 404.
  request.order = sina::SinaStatusOrder::BodyFirst;
  // Set for reports only; a valuation payload is passed on as raw bytes.
  if (utf8) request.content_check = sina::utf8_body;
  auto response = co_await sina::sina_request(std::move(request));
  if (!response) {
    const sina::SinaRequestFailure& failure = response.error();
    // An oversized body can hide a failed status, so the status is looked at first: 500 with 70000
    // bytes gives the HTTP 500 error, 200 with the same body gives the size message. A status of 0
    // counts as unknown and also falls to the size message.
    if (failure.stage == sina::SinaRequestFailure::Stage::TooLarge) {
      if (failure.status != 0 && !in_2xx(failure.status)) {
        co_return std::unexpected(
            SinaFundamentalsError::request_failed(std::string(words.status) + std::to_string(failure.status)));
      }
      co_return std::unexpected(detail::invalid_response(size_message));
    }
    // The remaining stages share one path; the failure picks its own prefix from the texts it is
    // given.
    co_return std::unexpected(
        SinaFundamentalsError::request_failed(failure.message(texts_of(words, client.configuration))));
  }
  co_return std::move(response->body);
}

// The client and the strings are taken by value, so the coroutine frame owns them across each
// suspension.
asio::awaitable<SinaFundamentalsResult<std::string>> report_request(SinaFundamentalsClient client,
                                                                    std::string symbol, std::string dataset,
                                                                    int report_limit) {
  // A bad input is refused before the pause: no request at all.
  auto path = report_source_path(symbol, dataset, report_limit);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto text = co_await fundamentals_request(client, client.finance_endpoint(), std::move(*path), "application/json",
                                            maximum_report_bytes, true, report_words, report_size_message);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Strict UTF-8 re-encodes to the same bytes, so the byte count is the size.
  if (text->size() > maximum_report_bytes) co_return std::unexpected(detail::invalid_response(report_size_message));
  co_return std::move(*text);
}

// Differs from the report request in three ways: it accepts any content type, skips the UTF-8
// check and sets a lower size bound as well as an upper one.
asio::awaitable<SinaFundamentalsResult<std::string>> valuation_request(SinaFundamentalsClient client,
                                                                       std::string symbol) {
  auto path = valuation_source_path(symbol);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto payload = co_await fundamentals_request(client, client.quote_endpoint(), std::move(*path), "*/*",
                                               maximum_valuation_bytes, false, valuation_words,
                                               valuation_size_message);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // The transport's cap bounds the size from above only, so an empty body with a 2xx status
  // reaches this line and is refused here. A payload of exactly maximum_valuation_bytes passes.
  if (payload->empty() || payload->size() > maximum_valuation_bytes) {
    co_return std::unexpected(detail::invalid_response(valuation_size_message));
  }
  co_return std::move(*payload);
}

// Wall-clock milliseconds. The callers read it after their awaits, so it marks when the data had
// arrived, not when the request was sent.
std::uint64_t retrieval_time() { return static_cast<std::uint64_t>(tessary::program::now_unix_ms()); }

asio::awaitable<SinaFundamentalsResult<SinaFinancialDatasetEvidence>> report_evidence(SinaFundamentalsClient client,
                                                                                      std::string symbol,
                                                                                      std::string dataset,
                                                                                      int report_limit) {
  auto text = co_await report_request(client, symbol, dataset, report_limit);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The decoder gets the same symbol, dataset and limit that built the request path, which ties
  // the evidence to what was asked.
  co_return decode_financial_dataset_evidence(client.configuration, symbol, dataset, report_limit, retrieval_time(),
                                              client.requests_per_minute, *text);
}

asio::awaitable<SinaFundamentalsResult<SinaValuationEvidence>> valuation_evidence(SinaFundamentalsClient client,
                                                                                 std::string symbol) {
  auto payload = co_await valuation_request(client, symbol);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return decode_valuation_evidence(client.configuration, symbol, retrieval_time(), client.requests_per_minute,
                                      *payload);
}

// Fetches the datasets in table order and then the valuation, all or nothing: the first failure
// ends the coroutine and drops what was already fetched. A bad symbol or limit fails on the first
// report, before anything is sent.
asio::awaitable<SinaFundamentalsResult<SinaFundamentalsBundle>> bundle(SinaFundamentalsClient client,
                                                                       std::string symbol, int report_limit) {
  std::vector<SinaFinancialDatasetEvidence> reports;
  reports.reserve(financial_datasets.size());
  for (const FinancialDataset& dataset : financial_datasets) {
    // Awaited inside the loop, so requests of one bundle never overlap and their pauses add up.
    auto report = co_await report_evidence(client, symbol, std::string(dataset.name), report_limit);
    if (!report) co_return std::unexpected(std::move(report.error()));
    reports.push_back(std::move(*report));
  }
  auto valuation = co_await valuation_evidence(client, symbol);
  if (!valuation) co_return std::unexpected(std::move(valuation.error()));
  // The bundle takes a new time after the last request, so it can be later than the times held in
  // its records.
  co_return sina_fundamentals_bundle(symbol, retrieval_time(), client.requests_per_minute, std::move(reports),
                                     std::move(*valuation));
}

}  // namespace

// Not a coroutine itself: it copies the client into the one it returns. An asio awaitable starts
// when it is awaited, and by then this client object may be gone.
asio::awaitable<SinaFundamentalsResult<std::string>> SinaFundamentalsClient::query_financial_report(
    std::string symbol, std::string dataset, int report_limit) const {
  return report_request(*this, std::move(symbol), std::move(dataset), report_limit);
}

asio::awaitable<SinaFundamentalsResult<std::string>> SinaFundamentalsClient::query_valuation_payload(
    std::string symbol) const {
  return valuation_request(*this, std::move(symbol));
}

// Sends the same request as query_financial_report, but returns the decoded evidence instead of
// the raw text.
asio::awaitable<SinaFundamentalsResult<SinaFinancialDatasetEvidence>> SinaFundamentalsClient::fetch_report_evidence(
    std::string symbol, std::string dataset, int report_limit) const {
  return report_evidence(*this, std::move(symbol), std::move(dataset), report_limit);
}

asio::awaitable<SinaFundamentalsResult<SinaValuationEvidence>> SinaFundamentalsClient::fetch_valuation_evidence(
    std::string symbol) const {
  return valuation_evidence(*this, std::move(symbol));
}

asio::awaitable<SinaFundamentalsResult<SinaFundamentalsBundle>> SinaFundamentalsClient::fetch_bundle(
    std::string symbol, int report_limit) const {
  return bundle(*this, std::move(symbol), report_limit);
}

}  // namespace ashare::sina_fundamentals_provider
