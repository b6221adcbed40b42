// The acquisition half of the provider: the six paths, one GET per request on
// its own client and connection, and the two fetches that send an exchange's
// requests in order and hand the responses to its decoder.
#include <algorithm>
#include <string>

#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::exchange_evidence_provider {

namespace asio = boost::asio;
namespace http = tessary::http;

// The symbol goes into the query exactly as given, without escaping, so this builder relies on its
// caller for a symbol that needs none. "%2C" is an encoded comma: COMPANY_STATUS carries the list
// 2,4,5,7,8. Page 1 with at most 10 rows is requested.
std::string sse_current_listing_path(std::string_view symbol) {
  return "/sseQuery/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=" + std::string(symbol) +
         "&COMPANY_STATUS=2%2C4%2C5%2C7%2C8&STOCK_TYPE=1&type=inParams&isPagination=true&pageHelp.pageNo=1"
         "&pageHelp.pageSize=10";
}

// Shares its sqlId with the current-listing query, but goes to a path without the "/sseQuery"
// prefix and asks for COMPANY_STATUS 5 alone.
std::string sse_suspended_listing_path(std::string_view symbol) {
  return "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=" + std::string(symbol) +
         "&STOCK_TYPE=1%2C2&COMPANY_STATUS=5&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25";
}

// Differs from the suspended query in one value, COMPANY_STATUS=3 in place of 5.
std::string sse_terminated_listing_path(std::string_view symbol) {
  return "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=" + std::string(symbol) +
         "&STOCK_TYPE=1%2C2&COMPANY_STATUS=3&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25";
}

// The encoded order value reads "createTime|desc,stockcode|asc". One page of 25 rows is requested,
// so this order decides which rows a longer result would show.
std::string sse_enforcement_path(std::string_view symbol) {
  return "/commonSoaQuery.do?sqlId=BS_KCB_GGLL_NEW&siteId=28&channelId=10007%2C10008%2C10009%2C10010&stockcode=" +
         std::string(symbol) +
         "&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25&order=createTime%7Cdesc%2Cstockcode%7Casc";
}

// The symbol ends the query, under txtDM; the enforcement report takes it under txtGsdm instead,
// so the two names can't be exchanged.
std::string szse_listing_path(std::string_view symbol) {
  return "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1110&TABKEY=tab1&PAGENO=1&txtDM=" + std::string(symbol);
}

std::string szse_enforcement_path(std::string_view symbol) {
  return "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1800_jgxxgk&TABKEY=tab1&PAGENO=1&txtGsdm=" +
         std::string(symbol);
}

namespace {

// Where a failure happened, in the words the messages use: before anything
// reached the server (the address, the headers or the connection: the client
// could not be created), while sending or waiting, or once the head had
// arrived and the body could not be taken.
std::string failure_text(const http::HttpError& error, std::string_view scope) {
  using Kind = http::HttpError::Kind;
  switch (error.kind) {
    case Kind::InvalidAddress:
    case Kind::InvalidRequest:
    case Kind::Connect:
      return "failed to create " + std::string(scope) + " HTTP client: " + error.text;
    case Kind::BodyTooLarge:
      return "failed to read " + std::string(scope) + " response: " + error.text;
    // A status other than 0 means the head had arrived. A broken transfer with status 200
    // therefore reads "failed to read ... response", and one with status 0 falls through to "...
    // request failed".
    case Kind::Transport:
      if (error.status != 0) return "failed to read " + std::string(scope) + " response: " + error.text;
      break;
    case Kind::Timeout:
      break;
  }
  return std::string(scope) + " request failed: " + error.text;
}

// The path is owned because it is built for one symbol. The scope and the Referer page are views,
// so they must refer to text that outlives the fetch; the fetches pass string literals for the
// page.
struct Request {
  std::string_view scope;
  std::string path;
  std::string_view referer_page;
};

// One request of a fetch, against the exchange's base address and Referer host.
[[nodiscard]] asio::awaitable<ExchangeResult<ExchangeOfficialResponse>> send(std::string_view base,
                                                                             std::string_view referer_site,
                                                                             Request request) {
  // Named arguments: g++ 12 mishandles temporaries inside co_await.
  std::string base_address(base);
  // Built before the call below moves base_address and request.path away, since both are needed
  // whole here.
  std::string source_uri = base_address + request.path;
  std::string scope(request.scope);
  std::string referer = std::string(referer_site) + std::string(request.referer_page);
  co_return co_await official_get(std::move(base_address), std::move(request.path), std::move(scope),
                                  std::move(source_uri), std::move(referer));
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them across its suspensions. Any
// HTTP status counts as a response, 403 and 500 included; an error comes back just for a client
// that can't be created, a failed transfer or a body that isn't UTF-8.
asio::awaitable<ExchangeResult<ExchangeOfficialResponse>> official_get(std::string base_address, std::string path,
                                                                       std::string source_scope, std::string source_uri,
                                                                       std::string referer,
                                                                       std::chrono::milliseconds timeout) {
  std::vector<http::Header> headers = {
      {"Accept", std::string(accept_header)}, {"Referer", std::move(referer)}, {"User-Agent", std::string(user_agent)}};
  // source_scope isn't moved here because the failure messages further down still need it.
  auto client = http::Client::create(std::move(base_address), std::move(headers));
  if (!client)
    co_return std::unexpected(
        ExchangeOfficialProviderError::request_failed(failure_text(client.error(), source_scope)));
  // A fresh connection closed with the request: none outlives it. The time-out
  // and the transport's body cap bound a stalled or oversize reply.
  http::RequestOptions options;
  options.timeout = timeout;
  // Connecting may not take longer than the whole request: a timeout of 300 ms also limits the
  // connection to at most 300 ms.
  options.connect_timeout = std::min(timeout, http::default_connect_timeout);
  options.fresh_connection = true;
  auto response = co_await client->get(std::move(path), options);
  if (!response) {
    co_return std::unexpected(
        ExchangeOfficialProviderError::request_failed(failure_text(response.error(), source_scope)));
  }
  // A byte-order mark is kept as a character of the text.
  if (!tessary::text::valid_utf8(response->body)) {
    co_return std::unexpected(ExchangeOfficialProviderError::request_failed(
        "failed to read " + source_scope + " response: response body is not valid UTF-8"));
  }
  // The scope and address are moved now that no later failure has to name them. content_type is
  // not set, so it keeps the default that its type gives it.
  ExchangeOfficialResponse out;
  out.source_scope = std::move(source_scope);
  out.source_uri = std::move(source_uri);
  out.http_status = response->status;
  out.body = std::move(response->body);
  co_return out;
}

asio::awaitable<ExchangeResult<ExchangeOfficialEvidenceV1>> fetch_sse_official_evidence_v1(
    std::string symbol, std::string effective_at, std::uint64_t retrieved_at_unix_ms) {
  // Checked before a path is built, so a symbol of the wrong exchange or a zero time stamp sends
  // no request.
  if (auto checked = validate_decode_request("SSE", symbol, effective_at, retrieved_at_unix_ms); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The decoder takes the responses by position, so this order must match its parameters: current,
  // suspended, terminated, enforcement.
  std::vector<Request> requests = {
      {sse_current_listing_scope, sse_current_listing_path(symbol), "/assortment/stock/list/share/"},
      {sse_suspended_listing_scope, sse_suspended_listing_path(symbol), "/assortment/stock/list/delisting/"},
      {sse_terminated_listing_scope, sse_terminated_listing_path(symbol), "/assortment/stock/list/delisting/"},
      {sse_regulatory_scope, sse_enforcement_path(symbol), "/regulation/supervision/measures/"},
  };
  std::vector<ExchangeOfficialResponse> responses;
  // One request is awaited before the next is sent. A failure returns at once and drops the
  // responses gathered so far, so the decoder doesn't see a partial set.
  for (Request& request : requests) {
    auto response = co_await send(sse_query_endpoint, sse_public_site, std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    responses.push_back(std::move(*response));
  }
  // The four indices exist here because the loop either added one response per request or
  // returned.
  co_return decode_sse_official_evidence_v1(symbol, effective_at, retrieved_at_unix_ms, responses[0], responses[1],
                                            responses[2], responses[3]);
}

asio::awaitable<ExchangeResult<ExchangeOfficialEvidenceV1>> fetch_szse_official_evidence_v1(
    std::string symbol, std::string effective_at, std::uint64_t retrieved_at_unix_ms) {
  if (auto checked = validate_decode_request("SZSE", symbol, effective_at, retrieved_at_unix_ms); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Listing first, enforcement second, as the decoder expects them below.
  std::vector<Request> requests = {
      {szse_listing_scope, szse_listing_path(symbol), "/market/product/stock/list/index.html"},
      {szse_regulatory_scope, szse_enforcement_path(symbol), "/disclosure/supervision/measure/measure/index.html"},
  };
  std::vector<ExchangeOfficialResponse> responses;
  for (Request& request : requests) {
    // The same site is both the base address and the start of the Referer, whereas the SSE fetch
    // uses two different ones.
    auto response = co_await send(szse_site, szse_site, std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    responses.push_back(std::move(*response));
  }
  co_return decode_szse_official_evidence_v1(symbol, effective_at, retrieved_at_unix_ms, responses[0], responses[1]);
}

}  // namespace ashare::exchange_evidence_provider
