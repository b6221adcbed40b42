// The requests: pacing, one fresh HTTP client per request, and the sorting of
// every transport outcome into the package's failures.
#include <chrono>
#include <string>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/http/http.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_provider {

namespace http = tessary::http;
namespace asio = boost::asio;

namespace {

// Appended to the web endpoint to form the Referer of disclosure searches; it is not requested
// itself.
constexpr std::string_view search_page = "/new/commonUrl/pageOfSearch?url=disclosure/list/search";

// Redirects count as failures too: 299 passes, 302 does not.
bool success_status(int status) noexcept { return status >= 200 && status <= 299; }

// The transport reports an address, header or connection it could not set up
// (name, TCP, TLS) apart from a request that failed on an open connection.
bool client_not_opened(const http::HttpError& error) noexcept {
  using Kind = http::HttpError::Kind;
  // Callers test this before looking at the status, so these kinds are worded like a failed
  // Client::create and not like a failed request.
  return error.kind == Kind::InvalidAddress || error.kind == Kind::InvalidRequest || error.kind == Kind::Connect;
}

// The endpoint is expected without a trailing slash, since one is added here.
std::vector<http::Header> json_headers(std::string_view endpoint) {
  return {{"Accept", "application/json"},
          {"Referer", std::string(endpoint) + "/"},
          {"User-Agent", std::string(user_agent)}};
}

std::vector<http::Header> search_headers(std::string_view endpoint) {
  return {{"Accept", "application/json"},          {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
          {"Origin", std::string(endpoint)},       {"Referer", std::string(endpoint) + std::string(search_page)},
          {"User-Agent", std::string(user_agent)}, {"X-Requested-With", "XMLHttpRequest"}};
}

// The caller passes the web endpoint, not the document endpoint, so the Referer names the web site
// although the request goes to the document host.
std::vector<http::Header> document_headers(std::string_view endpoint) {
  return {
      {"Accept", "application/pdf"}, {"Referer", std::string(endpoint) + "/"}, {"User-Agent", std::string(user_agent)}};
}

// Each request has a connection of its own, closed when its HTTP client goes.
http::RequestOptions request_options(std::size_t max_bytes) {
  http::RequestOptions options;
  // The transport's own limit. Callers pass the same cap they later compare the body size with, so
  // the two must be changed together.
  options.max_body_bytes = max_bytes;
  options.fresh_connection = true;
  return options;
}

// A plain wait before each request, with no record of when the last one was sent. The time a
// request takes therefore adds to the spacing, and the rate holds only while calls run one after
// another. An interval of zero or less skips the wait.
asio::awaitable<void> pause(std::int32_t interval_ms) {
  if (interval_ms > 0) co_await tessary::program::sleep_for(std::chrono::milliseconds(interval_ms));
}

// The outcome of a text request, judged as a reader of the whole body would:
// the body first (read, then strict UTF-8), then the status, then the cap. The
// transport stops reading one byte past the cap; such a body is judged by its
// status first, since its encoding can no longer be told.
CninfoResult<std::string> read_text_response(const http::Result& result, std::size_t max_bytes, std::string_view label,
                                             std::string_view send_failure) {
  const std::string name(label);
  if (!result) {
    const http::HttpError& error = result.error();
    // Comes first so that a setup failure is not caught by the status test further down and
    // reported with the send_failure text.
    if (client_not_opened(error))
      return std::unexpected(CninfoProviderError::request_failed("failed to create CNInfo HTTP client: " + error.text));
    if (error.kind == http::HttpError::Kind::BodyTooLarge) {
      // A 404 with an oversized body is reported as HTTP 404, while a 200 is reported as exceeding
      // the limit. Status 0 means no status is known, so that case also falls through to the limit
      // message.
      if (error.status != 0 && !success_status(error.status))
        return std::unexpected(
            CninfoProviderError::request_failed("CNInfo " + name + " returned HTTP " + std::to_string(error.status)));
      return std::unexpected(CninfoProviderError::invalid_response("CNInfo " + name + " exceeds payload limit"));
    }
    // Without a response head the request itself failed; with one, its body.
    if (error.status == 0)
      return std::unexpected(CninfoProviderError::request_failed(std::string(send_failure) + error.text));
    // Reached only with a nonzero status: the head arrived but reading the body failed.
    return std::unexpected(CninfoProviderError::request_failed("failed to read CNInfo " + name + ": " + error.text));
  }
  const http::Response& response = *result;
  // Tested before the status, so a 500 whose body is not UTF-8 is reported as a read failure and
  // not as HTTP 500.
  if (!tessary::text::valid_utf8(response.body))
    return std::unexpected(
        CninfoProviderError::request_failed("failed to read CNInfo " + name + ": response body is not valid UTF-8"));
  if (!success_status(response.status))
    return std::unexpected(
        CninfoProviderError::request_failed("CNInfo " + name + " returned HTTP " + std::to_string(response.status)));
  // A body of exactly max_bytes is accepted; one byte more is refused.
  if (response.body.size() > max_bytes)
    return std::unexpected(CninfoProviderError::invalid_response("CNInfo " + name + " exceeds payload limit"));
  return response.body;
}

}  // namespace

// Both endpoints must equal the built-in constants exactly, so even an added trailing slash is
// refused. The parameters let a caller's configuration be checked, not redirected.
CninfoResult<CninfoClient> CninfoClient::create(std::string_view endpoint, std::string_view document_endpoint,
                                                int requests_per_minute) {
  if (endpoint != cninfo_web_endpoint)
    return std::unexpected(
        CninfoProviderError::invalid_configuration("CNInfo endpoint must be " + std::string(cninfo_web_endpoint)));
  if (document_endpoint != cninfo_document_endpoint)
    return std::unexpected(CninfoProviderError::invalid_configuration("CNInfo document endpoint must be " +
                                                                      std::string(cninfo_document_endpoint)));
  // Has to come before the interval is computed, because that divides by this value.
  if (auto checked = validate_requests_per_minute(requests_per_minute); !checked)
    return std::unexpected(checked.error());
  CninfoClient client;
  client.endpoint = endpoint;
  client.document_endpoint = document_endpoint;
  client.requests_per_minute = requests_per_minute;
  // Milliseconds per request, rounded up so the rate is never exceeded. For 7 per minute, 60006 /
  // 7 gives 8572; rounding down to 8571 would fit seven intervals into 59997 ms, just under a
  // minute. For 60 the result is exactly 1000.
  client.interval_ms = (requests_per_minute + 59999) / requests_per_minute;
  return client;
}

// Shared path of the GET queries that return text. The strings are taken by value so they live in
// the coroutine frame across the suspensions; the client object itself is only referenced and must
// outlive the call.
asio::awaitable<CninfoResult<std::string>> CninfoClient::get_text(std::string path, std::size_t max_bytes,
                                                                  std::string label) const {
  // The wait comes before the HTTP client is made, so no client sits idle during it. Every call
  // pays it, the first included.
  co_await pause(interval_ms);
  auto client = http::Client::create(endpoint, json_headers(endpoint));
  if (!client)
    co_return std::unexpected(
        CninfoProviderError::request_failed("failed to create CNInfo HTTP client: " + client.error().text));
  const http::RequestOptions options = request_options(max_bytes);
  const http::Result result = co_await client->get(std::move(path), options);
  // A named string because read_text_response takes only a view of it.
  const std::string send_failure = "CNInfo " + label + " failed: ";
  co_return read_text_response(result, max_bytes, label, send_failure);
}

asio::awaitable<CninfoResult<std::string>> CninfoClient::query_security_directory() const {
  std::string path(security_directory_path);
  std::string label(security_directory_label);
  co_return co_await get_text(std::move(path), security_directory_cap, std::move(label));
}

asio::awaitable<CninfoResult<std::string>> CninfoClient::query_company_identity(std::string symbol) const {
  // Checked before get_text, so a bad symbol costs neither the wait nor a request. The check also
  // keeps other characters out of the path, to which the symbol is appended without escaping.
  if (!evidence::valid_security_code(symbol))
    co_return std::unexpected(CninfoProviderError::invalid_request("CNInfo symbol must contain six digits"));
  std::string path = std::string(company_identity_path) + symbol;
  std::string label(company_identity_label);
  co_return co_await get_text(std::move(path), company_identity_cap, std::move(label));
}

asio::awaitable<CninfoResult<std::string>> CninfoClient::query_reported_facts(std::string symbol, std::int32_t sign,
                                                                              std::string dataset) const {
  // A negative sign is refused even for a dataset whose endpoint takes none.
  if (!evidence::valid_security_code(symbol) || sign < 0)
    co_return std::unexpected(CninfoProviderError::invalid_request("CNInfo fact identity is invalid"));
  // The dataset name is only looked up and never placed in the URL; a name the lookup refuses ends
  // the call before any wait.
  auto target = dataset_endpoint(dataset);
  if (!target) co_return std::unexpected(target.error());
  std::string path = std::string(target->path) + "?scode=" + symbol;
  // Zero is sent like any other sign: symbol 600000 with sign 0 gives "?scode=600000&sign=0".
  // Where the endpoint takes no sign, the value is dropped without an error.
  if (target->takes_sign) path += "&sign=" + std::to_string(sign);
  std::string label(reported_facts_label);
  co_return co_await get_text(std::move(path), reported_facts_cap, std::move(label));
}

// Does not use get_text because it posts a form with the search headers, but it keeps the same
// order of wait, fresh client, capped request and read_text_response.
asio::awaitable<CninfoResult<std::string>> CninfoClient::query_disclosures(CninfoDisclosureQuery query) const {
  // An invalid query is turned away before the wait, with the validator's own error.
  if (auto checked = query.validate(); !checked) co_return std::unexpected(checked.error());
  co_await pause(interval_ms);
  auto client = http::Client::create(endpoint, search_headers(endpoint));
  if (!client)
    co_return std::unexpected(
        CninfoProviderError::request_failed("failed to create CNInfo HTTP client: " + client.error().text));
  std::string path(disclosure_query_path);
  std::string form = disclosure_form(query);
  const http::RequestOptions options = request_options(disclosure_response_cap);
  const http::Result result = co_await client->post_form_body(std::move(path), std::move(form), options);
  co_return read_text_response(result, disclosure_response_cap, disclosure_response_label,
                               "CNInfo disclosure query failed: ");
}

asio::awaitable<CninfoResult<CninfoRawDocument>> CninfoClient::fetch_document(std::string adjunct_url) const {
  // The path is joined to the document host below, so this check decides what can be fetched at
  // all. It runs before the wait.
  if (!valid_pdf_adjunct_url(adjunct_url))
    co_return std::unexpected(
        CninfoProviderError::invalid_request("CNInfo adjunct_url must be a bounded finalpage PDF path"));
  co_await pause(interval_ms);
  // Shared by the two places where setup can fail, Client::create and the request itself, so both
  // read the same.
  const std::string create_failure = "failed to create CNInfo document HTTP client: ";
  auto client = http::Client::create(document_endpoint, document_headers(endpoint));
  if (!client) co_return std::unexpected(CninfoProviderError::request_failed(create_failure + client.error().text));
  // The leading slash is added here, so the adjunct path is given without one.
  std::string path = "/" + adjunct_url;
  const http::RequestOptions options = request_options(document_cap);
  // Not const, unlike in the text requests, because the body is moved out of it at the end.
  http::Result result = co_await client->get(std::move(path), options);

  // The status is judged before the body: a refused body is only drained (at
  // most to the cap) and never counts as too large.
  auto status_failure = [](int status) {
    return std::unexpected(
        CninfoProviderError::request_failed("CNInfo document returned HTTP " + std::to_string(status)));
  };
  if (!result) {
    const http::HttpError& error = result.error();
    // The same split as for text replies: setup failures first, then size, then whether a response
    // head had arrived.
    if (client_not_opened(error))
      co_return std::unexpected(CninfoProviderError::request_failed(create_failure + error.text));
    if (error.kind == http::HttpError::Kind::BodyTooLarge) {
      // An oversized 404 reports its status, while an oversized 200, or one with no known status,
      // reports the size limit.
      if (error.status != 0 && !success_status(error.status)) co_return status_failure(error.status);
      co_return std::unexpected(CninfoProviderError::invalid_response("CNInfo document exceeds 32 MiB"));
    }
    if (error.status == 0)
      co_return std::unexpected(CninfoProviderError::request_failed("CNInfo document request failed: " + error.text));
    co_return std::unexpected(CninfoProviderError::request_failed("failed to read CNInfo document: " + error.text));
  }
  // No encoding test comes before this one, because the body is handled as raw bytes. A refused
  // status is therefore always reported as such once the response is complete.
  if (!success_status(result->status)) co_return status_failure(result->status);
  if (result->body.size() > document_cap)
    co_return std::unexpected(CninfoProviderError::invalid_response("CNInfo document exceeds 32 MiB"));
  CninfoRawDocument document;
  // Moved, not copied, since a document can be as large as the cap. The headers are still read
  // from the result afterwards.
  document.bytes = std::move(result->body);
  // Points into `result` and is null when the header is absent, in which case the type falls back
  // to application/pdf. A type that was sent is recorded even if it names something else, such as
  // text/html.
  const std::string* content_type = result->header("Content-Type");
  // Kept as received, but a header value that is not UTF-8 would make every
  // record that carries it invalid JSON: its stray bytes become U+FFFD.
  document.media_type = !content_type                               ? std::string("application/pdf")
                        : tessary::text::valid_utf8(*content_type) ? *content_type
                                                                    : tessary::text::to_utf8(
                                                                          tessary::text::to_utf16(*content_type));
  co_return document;
}

}  // namespace ashare::cninfo_provider
