// The provider's requests and walks against the fake upstream: what is sent,
// how each failure is worded in both configurations, the size limit, and where
// the announcement and news walks stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_disclosure_provider;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Kind = SinaDisclosureError::Kind;

// A reply that the fake upstream holds back for the given time before it sends an empty object.
json::Value stalled(int delay_ms) {
  json::Value out;
  out.set("delay_ms", delay_ms);
  out.set("body", "{}");
  return out;
}

// The total of 1 matches the single row, so this page is complete. Its ctime is 2024-01-01 00:00
// UTC, the first second of the test window.
const std::string news_ok = R"({"code":0,"data":{"total":1,"list":[{"title":"600000","ctime":1704067200}]}})";
// A total of 99 with no rows means that more pages remain, so pagination stays open.
const std::string news_open = R"({"code":0,"data":{"total":99,"list":[]}})";

// The date before the link places the row inside or outside the window, and the id ends up in the
// record's detail link. The title bytes are not valid UTF-8, so these pages work only through the
// binary request.
std::string bulletin_row(const std::string& date, const std::string& id) {
  return date + "&nbsp;<a target='_blank' href='/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=" + id +
         "'>\xB9\xAB\xB8\xE6</a><br>\n";
}

// Announcement page bodies for the window 2024-01-01..2024-03-31.
const std::string page_with_next = "<ul>" + bulletin_row("2024-03-01", "3") + "</ul><a href='?Page=2'>";
// Both this page and the next hold a date inside the window and a link onward, so neither gives
// the walk a reason to stop.
const std::string page_with_next_3 = "<ul>" + bulletin_row("2024-02-01", "2") + "</ul><a href='?Page=3'>";
const std::string page_with_next_4 = "<ul>" + bulletin_row("2024-01-15", "1") + "</ul><a href='?Page=4'>";
// With no link to a further page the walk is complete, although its only row is still inside the
// window.
const std::string page_last = "<ul>" + bulletin_row("2024-02-01", "2") + "</ul>";
// The row of 2023-12-01 lies before the window's start and ends the walk even though a link to
// page 2 follows.
const std::string page_older =
    "<ul>" + bulletin_row("2024-03-01", "3") + bulletin_row("2023-12-01", "0") + "</ul><a href='?Page=2'>";

// The fake sees the real host as the first segment of the path. The order of the query fields
// matters, since the tests compare whole targets.
std::string announcement_target(const std::string& host, int page) {
  return "/" + host + "/corp/view/vCB_AllBulletin.php?Page=" + std::to_string(page) + "&stockid=600000&ftype=0";
}

// The exact paths are the query tests' business; here they only name the probes.
std::string news_target(int probe) {
  // Probes are numbered 0 to 6 in the order in which the bundle asks for them.
  const std::string name = supported_news_category_probes()[static_cast<std::size_t>(probe)];
  const auto query = SinaNewsQuery::create("600000", name, "2024-01-01", "2024-03-31", 1, 10);
  return "/search.sina.com.cn" + news_path(query.value()).value();
}

class DisclosureFetchTest : public tests::fake_upstream::UpstreamTest {
 protected:
  // A client of the caller's configuration that does not pause, so the walks
  // run at once; the pause itself is tested on its own.
  static SinaDisclosureClient client(DisclosureCaller caller = DisclosureCaller::Program) {
    // At 30 requests a minute the pause would be 2000 ms, so a bundle of one announcement page and
    // seven probes would take at least 16 seconds.
    SinaDisclosureClient out = SinaDisclosureClient::for_caller(caller, 30).value();
    out.delay_ms = 0;
    return out;
  }

  // The size limit is not set here or in binary_request, so the limit test also pins the default
  // of DisclosureRequest.
  static DisclosureRequest text_request(std::string path, std::optional<int> timeout_ms = std::nullopt) {
    DisclosureRequest request;
    request.base = std::string(news_search_endpoint);
    request.path = std::move(path);
    request.referer = "https://search.sina.com.cn/search";
    request.label = "news search";
    request.timeout_ms = timeout_ms;
    return request;
  }

  static DisclosureRequest binary_request(std::string path, std::optional<int> timeout_ms = std::nullopt) {
    DisclosureRequest request;
    request.base = std::string(market_centre_endpoint);
    request.path = std::move(path);
    request.referer = std::string(finance_home_page);
    request.label = "announcement index";
    request.timeout_ms = timeout_ms;
    return request;
  }
};

template <class T>
void expect_error(const DisclosureResult<T>& result, Kind kind, const std::string& message) {
  // A fatal assertion leaves only this helper, so the calling test goes on to its next check. It
  // is needed because error() may not be read from a result that holds a value.
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message(), message);
}

// ---- Requests -------------------------------------------------------------------

TEST_F(DisclosureFetchTest, EachKindSendsItsHeadersAndKeepsTheBody) {
  // The bytes are not valid UTF-8, which shows that the binary request passes its body on
  // undecoded.
  const std::string gbk = "\xB9\xAB\xB8\xE6 <a>";
  start({get_route("/vip.stock.finance.sina.com.cn/bin", {bytes_response(200, gbk)}),
         get_route("/search.sina.com.cn/text", {bytes_response(200, "\xEF\xBB\xBF{}")})});
  // Comparing a result with a plain string also fails when the result holds an error, so no
  // separate has_value check is needed.
  EXPECT_EQ(run(request_binary(binary_request("/bin"))), gbk);
  // A byte-order mark is kept as a character.
  EXPECT_EQ(run(request_text(text_request("/text"))), "\xEF\xBB\xBF{}");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/vip.stock.finance.sina.com.cn/bin");
  EXPECT_EQ(*seen[0].header("User-Agent"), "kestrane/0.16 permissioned-sina-disclosure-evidence");
  EXPECT_EQ(*seen[0].header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(*seen[0].header("Referer"), "https://finance.sina.com.cn/");
  EXPECT_EQ(*seen[1].header("User-Agent"), "kestrane/0.16 permissioned-sina-disclosure-evidence");
  EXPECT_EQ(*seen[1].header("Accept"), "application/json");
  EXPECT_EQ(*seen[1].header("Referer"), "https://search.sina.com.cn/search");
  // Every request has its own connection.
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(DisclosureFetchTest, StatusesAndTextDecodingInBothConfigurations) {
  // 299 is the last status accepted and 300 the first refused. The bodies of /s302 and /bad are
  // not valid UTF-8, which reveals whether the status or the text is judged first. No route exists
  // for /x, so the fake answers it with 404.
  start({get_route("/search.sina.com.cn/s299", {bytes_response(299, "ok")}),
         get_route("/search.sina.com.cn/s300", {bytes_response(300, "ok")}),
         get_route("/search.sina.com.cn/s302", {bytes_response(302, "\xB9")}),
         get_route("/search.sina.com.cn/s500", {bytes_response(500, "busy")}),
         get_route("/search.sina.com.cn/bad", {bytes_response(200, "{\"t\":\"\xB9\xAB\"}")})});
  EXPECT_EQ(run(request_text(text_request("/s299"))), "ok");
  // Runs the same request without a time-out, as the program does, and with one. For a readable
  // body the status message must be the same in both.
  for (std::optional<int> timeout : {std::optional<int>(), std::optional<int>(30000)}) {
    expect_error(run(request_text(text_request("/s300", timeout))), Kind::RequestFailed,
                 "Sina news search returned HTTP 300");
    expect_error(run(request_text(text_request("/s500", timeout))), Kind::RequestFailed,
                 "Sina news search returned HTTP 500");
  }
  // Without a time-out a refused status is reported before the body is
  // judged; with one the body is read and decoded first.
  expect_error(run(request_text(text_request("/s302"))), Kind::RequestFailed, "Sina news search returned HTTP 302");
  expect_error(run(request_text(text_request("/s302", 30000))), Kind::RequestFailed,
               "Sina news search request timed out or failed: response body is not valid UTF-8");
  // The status is fine here, so only the decoding can fail, and the wording differs with and
  // without a time-out.
  expect_error(run(request_text(text_request("/bad"))), Kind::RequestFailed,
               "failed to read Sina news search: response body is not valid UTF-8");
  expect_error(run(request_text(text_request("/bad", 30000))), Kind::RequestFailed,
               "Sina news search request timed out or failed: response body is not valid UTF-8");
  // Bytes are bytes.
  EXPECT_EQ(run(request_binary(binary_request("/x"))).error().message(), "Sina announcement index returned HTTP 404");
}

TEST_F(DisclosureFetchTest, TheBodyIsLimitedToTwoMebibytes) {
  // One body of exactly the limit and one a single byte longer pin the comparison: the first must
  // pass and the second must fail.
  const std::string at_limit(payload_limit, 'a');
  const std::string over_limit(payload_limit + 1, 'a');
  // A chunked reply announces no length in advance, so the limit has to be enforced while the body
  // arrives and not from a header.
  json::Value chunked = bytes_response(200, std::string(payload_limit + 4096, 'b'));
  chunked.set("chunked", true);
  start({get_route("/vip.stock.finance.sina.com.cn/at", {bytes_response(200, at_limit)}),
         get_route("/vip.stock.finance.sina.com.cn/over", {bytes_response(200, over_limit)}),
         get_route("/vip.stock.finance.sina.com.cn/chunked", {chunked}),
         get_route("/vip.stock.finance.sina.com.cn/refused", {bytes_response(503, over_limit)}),
         get_route("/search.sina.com.cn/empty", {bytes_response(200, "")}),
         get_route("/search.sina.com.cn/over", {bytes_response(200, over_limit)})});
  EXPECT_EQ(run(request_binary(binary_request("/at"))).value().size(), payload_limit);
  // An empty body is a valid result, not an error.
  EXPECT_EQ(run(request_text(text_request("/empty"))), "");
  for (std::optional<int> timeout : {std::optional<int>(), std::optional<int>(30000)}) {
    // Too large a body counts as a bad response, not as a failed request, with or without a
    // time-out.
    expect_error(run(request_binary(binary_request("/over", timeout))), Kind::InvalidResponse,
                 "Sina announcement index exceeds payload limit");
    expect_error(run(request_binary(binary_request("/chunked", timeout))), Kind::InvalidResponse,
                 "Sina announcement index exceeds payload limit");
    expect_error(run(request_text(text_request("/over", timeout))), Kind::InvalidResponse,
                 "Sina news search exceeds payload limit");
    // A refused status outranks the size.
    expect_error(run(request_binary(binary_request("/refused", timeout))), Kind::RequestFailed,
                 "Sina announcement index returned HTTP 503");
  }
}

TEST_F(DisclosureFetchTest, TheTimeOutEndsAStalledRequestWithItsOwnMessage) {
  // The reply is held back for 5 seconds against a time-out of 300 ms, so the error can come only
  // from the time-out.
  start({get_route("/search.sina.com.cn/stall", {stalled(5000)})});
  const auto begun = std::chrono::steady_clock::now();
  expect_error(run(request_text(text_request("/stall", 300))), Kind::RequestFailed,
               "Sina news search request timed out or failed: TimeoutError");
  // The bound lies below the 5 second stall, so passing it proves that the request was cut short,
  // and far above 300 ms, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
}

TEST_F(DisclosureFetchTest, AConnectionThatCannotBeMadeFailsAsTheClient) {
  // A port on which nothing listens: the fake is stopped before the request.
  start({});
  // The address is copied first because the next line destroys the fake that owns it.
  const std::string base = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  for (std::optional<int> timeout : {std::optional<int>(), std::optional<int>(30000)}) {
    auto result = run(request_binary(binary_request("/x", timeout)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::RequestFailed);
    // rfind with position 0 tests for a prefix. The rest of the message describes the connection
    // failure and is left open.
    EXPECT_EQ(result.error().message().rfind("failed to create Sina announcement index client: ", 0), 0u)
        << result.error().message();
  }
}

TEST_F(DisclosureFetchTest, ThePauseComesBeforeTheFirstRequest) {
  start({get_route("/search.sina.com.cn/p", {bytes_response(200, "{}")})});
  DisclosureRequest request = text_request("/p");
  request.delay_ms = 400;
  // The clock starts before the only request is sent, so the 400 ms can come only from a pause
  // that applies even when no request went before it.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(request_text(std::move(request))).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(400));
}

// ---- Fetches and walks -----------------------------------------------------------

TEST_F(DisclosureFetchTest, BadArgumentsSendNothing) {
  // This route matches every path by prefix, so a request sent by mistake would be answered and
  // recorded, and the check for an empty list at the end would catch it.
  start({get_route("/", {bytes_response(200, news_ok)}, true)});
  const SinaDisclosureClient c = client();
  expect_error(run(c.fetch_announcement_page("sh600000", "2024-01-01", "2024-03-31", 1, 1)), Kind::InvalidRequest,
               "Sina disclosure symbol must contain six digits");
  // 0 and 101 are the nearest values outside the accepted range, as 0 and 11 are for the bundle's
  // page count below.
  for (int page : {0, 101}) {
    expect_error(run(c.fetch_announcement_page("600000", "2024-01-01", "2024-03-31", page, 1)), Kind::InvalidRequest,
                 "Sina announcement page must be between 1 and 100");
  }
  for (int pages : {0, 11}) {
    expect_error(run(c.fetch_bundle("600000", "2024-01-01", "2024-03-31", pages, 10, 1)), Kind::InvalidRequest,
                 "announcement_pages must be between 1 and 10");
  }
  // 2024 is a leap year, so these dates are 366 days apart. The last end accepted for this start
  // is 2024-12-31.
  expect_error(run(c.fetch_bundle("600000", "2024-01-01", "2025-01-01", 1, 10, 1)), Kind::InvalidRequest,
               "Sina disclosure date window must not exceed 366 days");
  SinaNewsQuery query = *SinaNewsQuery::create("600000", "audit-candidate", "2024-01-01", "2024-03-31", 1, 10);
  // Changing a field after create gets round the constructor's check, so this covers the second
  // check that the news fetch makes before it sends anything.
  query.category_probe = "audit";
  EXPECT_FALSE(run(c.fetch_news_page(query, 1)).has_value());
  EXPECT_TRUE(requests().empty());
}

TEST_F(DisclosureFetchTest, ARetrievalTimeOfZeroIsFoundAfterTheFetch) {
  start({get_route("/", {bytes_response(200, news_ok)}, true)});
  expect_error(run(client().fetch_announcement_page("600000", "2024-01-01", "2024-03-31", 1, 0)), Kind::InvalidRequest,
               "Sina retrieval time must be positive");
  // The single recorded request shows that the time is judged when the page is decoded, not before
  // it is fetched.
  EXPECT_EQ(requests().size(), 1u);
}

// Each case fixes how many announcement pages are fetched before the walk stops, while the seven
// news probes follow in every case.
TEST_F(DisclosureFetchTest, TheBundleWalksAnnouncementPagesThenEveryProbe) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // bodies of pages 1, 2, 3
    std::size_t fetched;
    bool window_complete;
  };
  // The first case has a link to page 2, so only the old row can stop it. In the last case all
  // three pages link onward and stay inside the window, so the cap of 3 ends the walk and the
  // window remains open.
  const std::vector<Case> cases = {
      {"an older record on page 1 ends the walk", {page_older, page_with_next_3, page_last}, 1, true},
      {"no next page on page 2 ends the walk", {page_with_next, page_last, page_last}, 2, true},
      {"the third page still reaches neither", {page_with_next, page_with_next_3, page_with_next_4}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Array routes;
    // All three pages get a route in every case, so a walk that goes too far shows up as an extra
    // target and not as a failed fetch.
    for (int page = 1; page <= 3; ++page) {
      routes.push_back(get_route(announcement_target("vip.stock.finance.sina.com.cn", page),
                                 {bytes_response(200, c.pages[static_cast<std::size_t>(page) - 1])}));
    }
    // One prefix route serves all probes, whose targets differ only in their query.
    routes.push_back(get_route("/search.sina.com.cn/api/news", {bytes_response(200, news_ok)}, true));
    start(std::move(routes));
    auto bundle = run(client().fetch_bundle("600000", "2024-01-01", "2024-03-31", 3, 10, 1718000000123));
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    EXPECT_EQ(bundle->announcement_pages.size(), c.fetched);
    EXPECT_EQ(bundle->date_window_complete, c.window_complete);
    // Every news page is complete and none failed, so pagination depends on the announcement
    // window alone.
    EXPECT_EQ(bundle->pagination_complete, c.window_complete);
    ASSERT_EQ(bundle->news_pages.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(bundle->news_pages[i].query.category_probe, supported_news_category_probes()[i]);
      // The time passed to fetch_bundle reaches each page unchanged.
      EXPECT_EQ(bundle->news_pages[i].retrieval.retrieved_at_unix_ms, 1718000000123u);
    }
    // The whole sequence is compared, which fixes both the count and the order: announcement pages
    // by number, then probes by index.
    std::vector<std::string> expected;
    for (std::size_t page = 1; page <= c.fetched; ++page) {
      expected.push_back(announcement_target("vip.stock.finance.sina.com.cn", static_cast<int>(page)));
    }
    for (int probe = 0; probe < 7; ++probe) expected.push_back(news_target(probe));
    EXPECT_EQ(targets(), expected);
  }
}

TEST_F(DisclosureFetchTest, ABadNewsPageSizeEndsTheBundleAfterTheAnnouncementPages) {
  // Both callers are tried because the import's tolerance for failed news pages must not hide a
  // bad argument.
  for (DisclosureCaller caller : {DisclosureCaller::Program, DisclosureCaller::EnrichmentImport}) {
    for (int size : {0, 21}) {
      // Each round starts a fresh fake, so targets() holds the requests of that round only.
      // page_last has no next page, so one request is sent although two pages are allowed.
      start({get_route("/", {bytes_response(200, page_last)}, true)});
      expect_error(run(client(caller).fetch_bundle("600000", "2024-01-01", "2024-03-31", 2, size, 1)),
                   Kind::InvalidRequest, "Sina news page_size must be between 1 and 20");
      EXPECT_EQ(targets().size(), 1u);
      // The single request did not go to the search host, so the bad size was found before any
      // news request was sent.
      EXPECT_EQ(targets()[0].rfind("/search.sina.com.cn/", 0), std::string::npos);
    }
  }
}

TEST_F(DisclosureFetchTest, TheProgramsBundleFailsOnItsFirstFailedNewsPage) {
  json::Array routes;
  routes.push_back(
      get_route(announcement_target("vip.stock.finance.sina.com.cn", 1), {bytes_response(200, page_last)}));
  // The exact route answers probe 3 with an error, and the prefix route below serves the other
  // probes.
  routes.push_back(get_route(news_target(3), {bytes_response(500, "busy")}));
  routes.push_back(get_route("/search.sina.com.cn/api/news", {bytes_response(200, news_ok)}, true));
  start(std::move(routes));
  expect_error(run(client().fetch_bundle("600000", "2024-01-01", "2024-03-31", 1, 10, 1)), Kind::RequestFailed,
               "Sina news search returned HTTP 500");
  // One announcement page and probes 0 to 3 make five requests; probes 4 to 6 are never sent.
  EXPECT_EQ(targets().size(), 5u);
}

TEST_F(DisclosureFetchTest, TheEnrichmentBundleCountsAndSkipsFailedNewsPages) {
  json::Array routes;
  // The import's client reads announcements from another host than the program's, so its route
  // differs.
  routes.push_back(get_route(announcement_target("money.finance.sina.com.cn", 1), {bytes_response(200, page_last)}));
  // The two failures are of different kinds: probe 3 gets a refused status, while probe 5 gets a
  // 200 whose JSON has no data.
  routes.push_back(get_route(news_target(3), {bytes_response(500, "busy")}));
  routes.push_back(get_route(news_target(5), {bytes_response(200, "{\"code\":0}")}));
  routes.push_back(get_route("/search.sina.com.cn/api/news", {bytes_response(200, news_ok)}, true));
  start(std::move(routes));
  auto bundle =
      run(client(DisclosureCaller::EnrichmentImport).fetch_bundle("600000", "2024-01-01", "2024-03-31", 3, 10, 1));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  // One announcement page and all seven probes make eight requests, so neither failure stops the
  // walk or causes a retry.
  EXPECT_EQ(targets().size(), 8u);
  ASSERT_EQ(bundle->news_pages.size(), 5u);
  std::vector<std::string> probes;
  for (const auto& page : bundle->news_pages) probes.push_back(page.query.category_probe);
  // The remaining five keep their probe order, with the gaps at indexes 3 and 5.
  EXPECT_EQ(probes, (std::vector<std::string>{"company-news", "material-event-candidate", "audit-candidate",
                                              "enforcement-candidate", "contradiction-candidate"}));
  // A bundle without failed news pages has six blockers, as the last test shows; failed pages add
  // one more at the end, however many there are.
  ASSERT_EQ(bundle->readiness.readiness_blockers.size(), 7u);
  EXPECT_EQ(bundle->readiness.readiness_blockers.back(), "one-or-more-news-search-requests-failed");
  // Every page present is complete, but two probes were never seen.
  EXPECT_TRUE(bundle->date_window_complete);
  // This is why the failure count is handed to the bundle: the pages that are present would not
  // show the gap.
  EXPECT_FALSE(bundle->pagination_complete);
  // The records link to the host the pages came from.
  EXPECT_EQ(bundle->announcement_pages[0].records[0].detail_uri,
            "https://money.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=2");
}

TEST_F(DisclosureFetchTest, AFailedAnnouncementPageEndsEitherBundle) {
  for (DisclosureCaller caller : {DisclosureCaller::Program, DisclosureCaller::EnrichmentImport}) {
    // The link has a title that never closes, so the page arrives with status 200 and fails only
    // in decoding.
    start({get_route("/", {bytes_response(200, "<a href='/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=1'>")},
                     true)});
    expect_error(run(client(caller).fetch_bundle("600000", "2024-01-01", "2024-03-31", 3, 10, 1)),
                 Kind::InvalidResponse, "Sina announcement title is unterminated");
    // One request in either configuration: there is no second try, no further page and no news
    // probe.
    EXPECT_EQ(targets().size(), 1u);
  }
}

TEST_F(DisclosureFetchTest, AnOpenNewsPageLeavesTheBundlePaginationOpen) {
  json::Array routes;
  routes.push_back(
      get_route(announcement_target("vip.stock.finance.sina.com.cn", 1), {bytes_response(200, page_last)}));
  // Only the last probe gets the open page, so a single incomplete news page is enough to leave
  // the whole bundle's pagination open.
  routes.push_back(get_route(news_target(6), {bytes_response(200, news_open)}));
  routes.push_back(get_route("/search.sina.com.cn/api/news", {bytes_response(200, news_ok)}, true));
  start(std::move(routes));
  auto bundle = run(client().fetch_bundle("600000", "2024-01-01", "2024-03-31", 1, 10, 1));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_TRUE(bundle->date_window_complete);
  EXPECT_FALSE(bundle->pagination_complete);
  // An open page is not a failed one, so the blocker for failed news requests is absent and six
  // remain.
  EXPECT_EQ(bundle->readiness.readiness_blockers.size(), 6u);
}

}  // namespace
