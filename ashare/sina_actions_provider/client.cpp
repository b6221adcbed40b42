// The client: its two configurations, the one request routine every page goes
// through, and the fetch of one symbol's five pages.
#include <algorithm>
#include <exception>
#include <string>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_actions_provider {

namespace asio = boost::asio;
namespace http = tessary::http;
namespace sina = ashare::sina_provider;

SinaActionsResult<SinaActionsClient> SinaActionsClient::create(int requests_per_minute, SinaActionsHosts hosts) {
  // The range check has to come before the delay is worked out: it keeps zero from becoming a
  // divisor and a huge rate from overflowing the sum.
  if (requests_per_minute < 1 || requests_per_minute > maximum_requests_per_minute) {
    return std::unexpected(
        SinaActionsError::invalid_configuration("Sina actions requests_per_minute must be between 1 and 30"));
  }
  SinaActionsClient client;
  client.requests_per_minute = requests_per_minute;
  // Rounds 60000 / rate up, so that a full minute of requests never goes faster than the rate. For
  // 7 a minute: 60006 / 7 = 8572, and 7 * 8572 = 60004 ms; rounding down to 8571 would give 59997
  // ms.
  client.delay_ms = (requests_per_minute + 59999) / requests_per_minute;
  client.factor_script_base = std::string(finance_site_endpoint);
  // Only the corporate pages follow the host choice; the factor scripts come from the same host in
  // both configurations.
  client.corporate_page_base = std::string(hosts == SinaActionsHosts::Program ? sina::market_centre_endpoint
                                                                               : sina::finance_data_endpoint);
  return client;
}

std::string qfq_path(std::string_view symbol) { return "/realstock/company/" + std::string(symbol) + "/qfq.js"; }
std::string hfq_path(std::string_view symbol) { return "/realstock/company/" + std::string(symbol) + "/hfq.js"; }
// The share-bonus and share-structure pages take the bare six digits, without the market prefix
// that the factor scripts and the unlocks page need.
std::string share_bonus_path(std::string_view code) {
  return "/corp/go.php/vISSUE_ShareBonus/stockid/" + std::string(code) + ".phtml";
}
std::string share_structure_path(std::string_view code) {
  return "/corp/go.php/vCI_StockStructure/stockid/" + std::string(code) + ".phtml";
}
std::string unlocks_path(std::string_view symbol) {
  return "/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=" + std::string(symbol);
}

std::string response_content_type(const http::Response& response) {
  // Exact spellings: the transport keeps the server's.
  auto exactly = [&response](std::string_view name) -> const std::string* {
    for (const http::Header& header : response.headers)
      if (header.name == name) return &header.value;
    return nullptr;
  };
  // The lower-case spelling wins wherever it stands in the list. A header that is present but
  // empty is returned as an empty string; the default is for a missing header only.
  const std::string* value = exactly("content-type");
  if (value == nullptr) value = exactly("Content-Type");
  if (value == nullptr) return "application/octet-stream";
  if (tessary::text::valid_utf8(*value)) return *value;
  // The round trip through UTF-16 puts U+FFFD in place of bytes that are not UTF-8, so the result
  // can be written into JSON.
  return tessary::text::to_utf8(tessary::text::to_utf16(*value));
}

namespace {

// Every parameter is taken by value, because the coroutine may be resumed after the caller's own
// variables are gone; the frame then owns all it uses.
asio::awaitable<SinaActionsResult<FetchedPage>> get_raw_request(SinaActionsClient client, std::string base,
                                                               std::string path, std::string source_uri) {
  using Stage = sina::SinaRequestFailure::Stage;
  sina::SinaRequest request;
  request.base = std::move(base);
  request.path = std::move(path);
  request.headers = sina::sina_headers(accept_header, sina::finance_home_page, user_agent);
  // delay_ms can be set directly on the client, past the check in create, so a negative value is
  // raised to no pause at all.
  request.pause = std::chrono::milliseconds(std::max(client.delay_ms, 0));
  request.head_timeout = client.request_head_timeout;
  request.body_timeout = client.request_body_timeout;
  // A body is read at most to the cap; a refused status is judged before its
  // body, so a long error page drained to the cap still reports its status.
  request.max_body_bytes = max_body_bytes;
  request.order = sina::SinaStatusOrder::StatusFirst;
  auto response = co_await sina::sina_request(std::move(request));
  if (!response) {
    const sina::SinaRequestFailure& failure = response.error();
    // An oversized body is reported as an invalid response, not as a failed request, so it is
    // taken out before the shared message texts are built.
    if (failure.stage == Stage::TooLarge) {
      co_return std::unexpected(SinaActionsError::invalid_response("Sina response exceeds 2 MiB for " + source_uri));
    }
    sina::SinaRequestTexts texts = {
        "failed to create Sina HTTP client: ",
        "Sina request failed for " + source_uri + ": ",
        "failed to read Sina response: ",
        "Sina returned HTTP ",
        " for " + source_uri,
    };
    // A time-out once the head had arrived is the body's: a failed read.
    if (failure.stage == Stage::Request && failure.status != 0) texts.request = texts.read;
    co_return std::unexpected(SinaActionsError::request_failed(failure.message(texts)));
  }
  // Refused statuses have already returned above, so this concerns accepted answers only: a 302
  // without a body still reports its status.
  if (response->body.empty()) {
    co_return std::unexpected(SinaActionsError::invalid_response("Sina returned an empty response for " + source_uri));
  }
  FetchedPage page;
  page.source_uri = std::move(source_uri);
  page.media_type = response_content_type(*response);
  page.body = std::move(response->body);
  co_return page;
}

asio::awaitable<SinaActionsResult<SinaActionsEvidenceBundle>> fetch_symbol_request(SinaActionsClient client,
                                                                                  std::string symbol,
                                                                                  std::uint64_t retrieved_at_unix_ms) {
  if (!evidence::valid_symbol(symbol)) {
    co_return std::unexpected(SinaActionsError::invalid_request("Sina symbol must use sh, sz, or bj plus six digits"));
  }
  if (retrieved_at_unix_ms == 0) {
    co_return std::unexpected(SinaActionsError::invalid_request("Sina retrieval time must be positive"));
  }
  // The symbol check above guarantees two letters and six digits, so cutting off the prefix leaves
  // the code: "sz000001" becomes "000001".
  const std::string code = symbol.substr(2);
  FailureList failures;
  SinaActionsPages pages;
  // Strictly one after another: at most one request of this client is ever in
  // flight, and each page waits its pause.
  auto fetch = [&](std::string_view category, const std::string& base, std::string path) {
    // The full address is built before path is moved into the request; it becomes the page's
    // source_uri and the address named in failure messages.
    std::string uri = base + path;
    return acquisition_result(std::string(category), client.get_raw(base, std::move(path), std::move(uri)), failures);
  };
  // A failed page leaves an empty optional here and an entry in failures, so the remaining pages
  // are still fetched. The list lives in this coroutine's frame and so outlasts each fetch that
  // refers to it.
  pages.qfq = co_await fetch(category_qfq, client.factor_script_base, qfq_path(symbol));
  pages.hfq = co_await fetch(category_hfq, client.factor_script_base, hfq_path(symbol));
  pages.share_bonus = co_await fetch(category_corporate_actions, client.corporate_page_base, share_bonus_path(code));
  pages.share_structure =
      co_await fetch(category_share_structure, client.corporate_page_base, share_structure_path(code));
  pages.unlocks = co_await fetch(category_unlocks, client.corporate_page_base, unlocks_path(symbol));
  co_return build_sina_actions_bundle(symbol, retrieved_at_unix_ms, client.requests_per_minute, pages, failures);
}

}  // namespace

// Turns one fetch into either its page or one entry in failures. The provider's own errors and
// standard exceptions end the same way, so a caller has to look only at the optional.
asio::awaitable<std::optional<FetchedPage>> acquisition_result(std::string category,
                                                               asio::awaitable<SinaActionsResult<FetchedPage>> fetch,
                                                               FailureList& failures) {
  std::string text;
  try {
    // The awaitable is moved because it can be awaited only once. Awaiting it inside the try is
    // what brings exceptions from the fetch to the handler below.
    auto page = co_await std::move(fetch);
    if (page) co_return std::move(*page);
    text = page.error().message();
  } catch (const std::exception& error) {
    // A failure that is not the provider's own (memory, the runtime) still
    // costs only its category.
    text = error.what();
  }
  failures.push_back(AcquisitionFailure{std::move(category), std::move(text)});
  co_return std::nullopt;
}

// The operations copy the client, so a temporary client is safe to await.
asio::awaitable<SinaActionsResult<FetchedPage>> SinaActionsClient::get_raw(std::string base, std::string path,
                                                                         std::string source_uri) const {
  // This is a plain function that hands a copy of the client to the coroutine. Were it a coroutine
  // itself, its frame would hold only the this pointer, which dangles once a temporary client is
  // destroyed.
  return get_raw_request(*this, std::move(base), std::move(path), std::move(source_uri));
}

asio::awaitable<SinaActionsResult<SinaActionsEvidenceBundle>> SinaActionsClient::fetch_symbol(
    std::string symbol, std::uint64_t retrieved_at_unix_ms) const {
  return fetch_symbol_request(*this, std::move(symbol), retrieved_at_unix_ms);
}

}  // namespace ashare::sina_actions_provider
