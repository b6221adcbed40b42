// The fetches: one announcement page, one news page, and the bundle that walks
// the announcement pages and then the news probes, one request at a time.
#include "ashare/sina_disclosure_provider/detail.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"

namespace ashare::sina_disclosure_provider {

namespace asio = boost::asio;

// ---- Fetches ----------------------------------------------------------------------
//
// Each fetch takes the client by value: the coroutine outlives the call
// expression, and a caller may pass a temporary.

namespace {

// An asio awaitable starts when it is awaited, so even a refused argument is reported only then.
// The strings are taken by value for the same reason as the client.
asio::awaitable<DisclosureResult<SinaAnnouncementPageEvidence>> announcement_page_request(
    SinaDisclosureClient client, std::string symbol, std::string start_date, std::string end_date, int page,
    std::uint64_t retrieved_at_unix_ms) {
  if (auto window = validate_window(symbol, start_date, end_date); !window) {
    co_return std::unexpected(std::move(window.error()));
  }
  if (auto valid_page = detail::check_announcement_page(page); !valid_page) {
    co_return std::unexpected(std::move(valid_page.error()));
  }
  DisclosureRequest request;
  request.base = client.announcement_endpoint;
  request.path = announcement_path(symbol, page);
  request.referer = std::string(finance_home_page);
  // The pause travels with each request, so the bundle's loops need no pacing of their own.
  request.delay_ms = client.delay_ms;
  request.limit = payload_limit;
  request.label = "announcement index";
  request.timeout_ms = client.request_timeout_ms;
  // The body is fetched as bytes because request_text refuses a body that is not valid UTF-8, and
  // announcement pages may hold such titles.
  auto body = co_await request_binary(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A retrieval time of zero is refused in this decoding step, after the request has been spent.
  co_return decode_announcement_page(*body, client.announcement_endpoint, symbol, start_date, end_date, page,
                                     retrieved_at_unix_ms, client.requests_per_minute);
}

asio::awaitable<DisclosureResult<SinaNewsPageEvidence>> news_page_request(SinaDisclosureClient client,
                                                                          SinaNewsQuery query,
                                                                          std::uint64_t retrieved_at_unix_ms) {
  // A query is a plain value that a caller may have put together by hand:
  // nothing is sent for one that its own constructor would refuse.
  auto checked = SinaNewsQuery::create(query.symbol, query.category_probe, query.start_date, query.end_date,
                                       query.page, query.page_size);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto path = news_path(*checked);
  if (!path) co_return std::unexpected(std::move(path.error()));
  DisclosureRequest request;
  request.base = client.search_endpoint;
  request.path = std::move(*path);
  request.referer = client.search_endpoint + "/search";
  request.delay_ms = client.delay_ms;
  request.limit = payload_limit;
  request.label = "news search";
  request.timeout_ms = client.request_timeout_ms;
  auto text = co_await request_text(std::move(request));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_news_page(*text, query, client.search_endpoint, retrieved_at_unix_ms, client.requests_per_minute);
}

// One retrieval time is stamped on all pages of the bundle, however long the paced walk takes.
asio::awaitable<DisclosureResult<SinaDisclosureBundle>> bundle_request(SinaDisclosureClient client,
                                                                       std::string symbol, std::string start_date,
                                                                       std::string end_date, int announcement_pages,
                                                                       int news_page_size,
                                                                       std::uint64_t retrieved_at_unix_ms) {
  // The page request checks the window again, but checking here makes a bad window win over a bad
  // page count.
  if (auto window = validate_window(symbol, start_date, end_date); !window) {
    co_return std::unexpected(std::move(window.error()));
  }
  // This cap is tighter than the 1 to 100 accepted for a single page, since it bounds how many
  // requests one call may send.
  if (announcement_pages < 1 || announcement_pages > 10) {
    co_return std::unexpected(
        SinaDisclosureError::invalid_request("announcement_pages must be between 1 and 10"));
  }

  std::vector<SinaAnnouncementPageEvidence> pages;
  for (int page = 1; page <= announcement_pages; ++page) {
    auto evidence =
        co_await announcement_page_request(client, symbol, start_date, end_date, page, retrieved_at_unix_ms);
    // A failed announcement page ends the bundle whatever the client's configuration, and the
    // pages already collected are dropped.
    if (!evidence) co_return std::unexpected(std::move(evidence.error()));
    // The flag is copied first because the next line moves the evidence away.
    const bool window_complete = evidence->date_window_complete_through_start;
    pages.push_back(std::move(*evidence));
    // The flag is set when a page holds a record older than the start date or has no next page. If
    // the page cap ends the loop instead, the last page stays marked incomplete.
    if (window_complete) break;
  }

  std::vector<SinaNewsPageEvidence> news;
  int failed_news_pages = 0;
  for (const CategoryProbe& probe : supported_category_probes()) {
    // A bad query is the caller's mistake, not the source's: it ends the bundle
    // in both configurations.
    auto query = SinaNewsQuery::create(symbol, probe.name, start_date, end_date, 1, news_page_size);
    // news_page_size is first checked here, so a bad one is reported after the announcement pages
    // have been fetched.
    if (!query) co_return std::unexpected(std::move(query.error()));
    auto evidence = co_await news_page_request(client, std::move(*query), retrieved_at_unix_ms);
    if (!evidence) {
      // The tolerance covers a refused status as well as a reply that cannot be decoded, because
      // both arrive as the error of the same call.
      if (!client.continue_after_news_failure) co_return std::unexpected(std::move(evidence.error()));
      ++failed_news_pages;
      continue;
    }
    news.push_back(std::move(*evidence));
  }

  // The news list may be shorter than the list of probes. The failure count goes along so that the
  // bundle can report the gap and leave its pagination incomplete.
  co_return assemble_bundle(symbol, start_date, end_date, retrieved_at_unix_ms, client.requests_per_minute,
                            std::move(pages), std::move(news), failed_news_pages);
}

}  // namespace

// This is a plain function, not a coroutine: *this is copied into the coroutine's parameter during
// the call, so the client may be gone by the time the awaitable runs. The other two fetches work
// the same way.
asio::awaitable<DisclosureResult<SinaAnnouncementPageEvidence>> SinaDisclosureClient::fetch_announcement_page(
    std::string symbol, std::string start_date, std::string end_date, int page,
    std::uint64_t retrieved_at_unix_ms) const {
  return announcement_page_request(*this, std::move(symbol), std::move(start_date), std::move(end_date), page,
                                   retrieved_at_unix_ms);
}

asio::awaitable<DisclosureResult<SinaNewsPageEvidence>> SinaDisclosureClient::fetch_news_page(
    SinaNewsQuery query, std::uint64_t retrieved_at_unix_ms) const {
  return news_page_request(*this, std::move(query), retrieved_at_unix_ms);
}

asio::awaitable<DisclosureResult<SinaDisclosureBundle>> SinaDisclosureClient::fetch_bundle(
    std::string symbol, std::string start_date, std::string end_date, int announcement_pages, int news_page_size,
    std::uint64_t retrieved_at_unix_ms) const {
  return bundle_request(*this, std::move(symbol), std::move(start_date), std::move(end_date), announcement_pages,
                        news_page_size, retrieved_at_unix_ms);
}

}  // namespace ashare::sina_disclosure_provider
