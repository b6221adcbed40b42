// The client against the fake upstream: construction, what a market-centre
// GET sends, its pacing, retries and failure texts, node paging, the shared
// lease in a real store file, and the proxy fetches with their time-outs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_regime_provider;
using ashare::digest::sha256_digest;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::get_route;
using tests::support::run;
using Kind = SinaRegimeError::Kind;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

// Drives the client through a fake upstream with scripted answers, then checks both the returned
// value and the requests that arrived. Helpers build the targets and the quote, k-line and
// catalogue bodies, and the fixture supplies a client without pacing and a store file in a
// temporary directory. Tests about timing set their own pauses on that client and compare arrival
// times. Lease tests read or alter the store through a separate SQLite connection. Targets start
// with the real host as a path segment, which is how the fake tells the hosts apart.
const std::string market = "/vip.stock.finance.sina.com.cn";
const std::string catalog_target = market + "/quotes_service/api/json_v2.php/Market_Center.getHQNodes";

// Uses the production path builder, so value() throws for a bad node or page; tests of bad input
// pass it straight to the fetch instead.
std::string page_target(const std::string& node, int page) {
  return market + market_center_page_path(node, page).value();
}

// Written out by hand rather than taken from the client, so a change in the query it sends shows
// up as a mismatch.
std::string kline_target(const std::string& symbol, int sessions) {
  return "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" + symbol +
         "&scale=240&ma=no&datalen=" + std::to_string(sessions);
}

json::Value ok(std::string_view body) { return bytes_response(200, body); }

// An ordinary 200 answer that the fake holds back for the given time, used to outlast a client
// time-out.
json::Value delayed(int delay_ms, std::string_view body) {
  json::Value out = ok(body);
  out.set("delay_ms", delay_ms);
  return out;
}

// A page of `count` quote rows; each passes the quote-page decoder.
std::string quote_page(int count, int first = 0) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // The offset keeps codes distinct across pages: quote_page(3, 100) yields 600100 to 600102,
    // which continues a first page of 600000 to 600099.
    const std::string code = std::to_string(600000 + first + i);
    // A trade of 10.5 against a settlement of 10.0 is a rise of 5%, so all rows count as advancing
    // and an equal-weight mean over them is 5.0. Tests below rely on both.
    out += R"({"symbol":"sh)" + code + R"(","code":")" + code +
           R"(","name":"银行股","trade":"10.5","settlement":"10.0","changepercent":"5.0","ticktime":"15:00:00"})";
  }
  return out + "]";
}

// `count` daily bars ending on 2024-12-20, closes rising by one a bar.
std::string kline_body(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Made-up ascending sessions: months 01..12, days 01..28, then the end day.
    const int n = i - count + 1;  // 0 for the last bar
    // Ten characters of date and the terminating zero.
    char day[11];
    if (n == 0) {
      std::snprintf(day, sizeof day, "2024-12-20");
    } else {
      // Counts back from the last bar in months of 28 days, so the days exist in any month and the
      // dates ascend. One bar back is 2024-11-27, 27 back is 2024-11-01 and 28 back is 2024-10-28.
      // Up to 308 bars fit before the month would drop below 01.
      const int back = -n;
      std::snprintf(day, sizeof day, "2024-%02d-%02d", 11 - back / 28, 28 - back % 28);
    }
    // Open, high, low and close share one value, which keeps the bar consistent: high is not below
    // low, and the close lies between them.
    const std::string close = std::to_string(3000 + i) + ".5";
    out += R"({"day":")" + std::string(day) + R"(","open":")" + close + R"(","high":")" + close + R"(","low":")" +
           close + R"(","close":")" + close + R"(","volume":"100"})";
  }
  return out + "]";
}

// Two industries under one heading, with the node as the third element of each entry. The bank
// comes first, so industries[0] is the one whose page the industry test serves.
const std::string catalog_body = R"([["申万一级",[["银行","","sw1_480000"],["电子","","sw1_270000"]]]])";

class RegimeClientTest : public tests::fake_upstream::UpstreamTest {
 protected:
  // A client that does not pause, so the walks run at once; pacing is tested
  // on its own.
  static SinaRegimeClient quick(std::optional<std::string> store = std::nullopt) {
    // The rate of 30 remains the quota written to the lease row even though the delays are cleared
    // afterwards.
    SinaRegimeClient client = SinaRegimeClient::create(30, std::move(store)).value();
    // The delay is held twice, here and in the inner market-data client, and create fills both.
    // Clearing only one would leave either the market-centre GETs or the proxy fetches paced at
    // two seconds.
    client.delay_ms = 0;
    client.sina_client.delay_ms = 0;
    // Retries still pause, 10 ms and then 20 ms, so a failing request stays quick.
    client.retry_pause = milliseconds(10);
    return client;
  }

  std::string store_path() const { return (dir_ / "market.sqlite").string(); }
  // Reads the file rather than the client's state, so it shows what another process sharing the
  // store would see. Numbers come back as text.
  std::vector<tests::support::Row> lease_rows() {
    return tests::support::sqlite_rows(
        store_path(), "SELECT provider, quota_per_minute, requests_used, lease_owner FROM provider_rate_limit");
  }
  // Works on the file behind the client's back. The client has to be created first, since opening
  // the store is what creates the table these statements touch.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_path().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // SQLite allocates the message itself, so it is released with sqlite3_free, which accepts null
    // when there was no error.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // GoogleTest builds a new fixture object for each test, so no store file or lease row carries
  // over from one test to the next.
  tests::support::TempDir dir_;
};

// Compares the whole message, not a part of it. The first assertion returns from this helper when
// the result holds a value, because reading error() then would be undefined; the calling test
// carries on.
template <class T>
void expect_error(const RegimeResult<T>& result, Kind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message(), message);
}

tests::support::Row row(std::initializer_list<const char*> values) {
  tests::support::Row out;
  for (const char* v : values) out.emplace_back(v);
  return out;
}

// ---- Construction -----------------------------------------------------------------------

TEST_F(RegimeClientTest, TheRateIsCheckedBeforeTheStoreIsOpened) {
  // Both neighbours of the range, and a negative rate. The store path is valid, so the absent file
  // afterwards shows that the rate was rejected first.
  for (int rpm : {0, 31, -1}) {
    expect_error(SinaRegimeClient::create(rpm, store_path()), Kind::InvalidConfiguration,
                 "requests_per_minute must be between 1 and 30");
  }
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  // At 7 a minute the exact spacing is 8571.4 ms, so 8572 pins the rounding up; 1 and 30 divide
  // evenly. The inner client must arrive at the same delay.
  for (auto [rpm, delay] : {std::pair{1, 60000}, {7, 8572}, {30, 2000}}) {
    auto client = SinaRegimeClient::create(rpm, std::nullopt);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->delay_ms, delay);
    EXPECT_EQ(client->sina_client.delay_ms, delay);
    EXPECT_EQ(client->sina_client.requests_per_minute, rpm);
    EXPECT_FALSE(client->market_store.has_value());
  }
  // A path of spaces is refused as blank rather than used as a file name.
  expect_error(SinaRegimeClient::create(30, std::string("  ")), Kind::InvalidConfiguration,
               "failed to open shared provider rate store: market-store path must not be blank");
  // Missing parent directories are not created, so opening the database fails. Only the start of
  // the message is compared, as the path differs from run to run.
  auto unusable = SinaRegimeClient::create(30, (dir_ / "no" / "such" / "dir.sqlite").string());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_TRUE(unusable.error().message().starts_with(
      "failed to open shared provider rate store: failed to open SQLite database at "))
      << unusable.error().message();

  auto shared = SinaRegimeClient::create(30, store_path());
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_TRUE(shared->market_store.has_value());
  // Closing twice must be harmless: the second call finds the optional already empty.
  shared->close();
  shared->close();
  EXPECT_FALSE(shared->market_store.has_value());
}

// ---- One market-centre GET ------------------------------------------------------------------

TEST_F(RegimeClientTest, AGetSendsTheThreeHeadersInOrderOnAFreshConnectionEachTime) {
  // The answers of a route are handed out in order, one per request.
  start({get_route(catalog_target, {ok("one"), ok("two")})});
  SinaRegimeClient client = quick();
  EXPECT_EQ(run(client.get_market_center(std::string(node_catalog_path), "label")).value(), "one");
  EXPECT_EQ(run(client.get_market_center(std::string(node_catalog_path), "label")).value(), "two");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // Different connection numbers show that no connection is kept alive between two GETs.
  EXPECT_NE(sent[0].connection, sent[1].connection);
  std::vector<std::pair<std::string, std::string>> headers;
  // Host is left out of the comparison. The others are compared as a list, so their order counts
  // as well as their values.
  for (const auto& header : sent[0].headers) {
    if (header.first != "Host") headers.push_back(header);
  }
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                              {"Referer", "https://vip.stock.finance.sina.com.cn/mkt/"},
                                                              {"User-Agent", "kestrane/0.16 permissioned-research"}}));
}

TEST_F(RegimeClientTest, FailedAttemptsArePacedThenRetriedTwice) {
  // A single scripted answer is repeated, so all three attempts get the 404.
  start({get_route(catalog_target, {bytes_response(404, "gone")})});
  SinaRegimeClient client = quick();
  // Values large enough to measure, and different, so that the delay and the retry pause can be
  // told apart in the sums below.
  client.delay_ms = 60;
  client.retry_pause = milliseconds(100);
  expect_error(run(client.get_market_center(std::string(node_catalog_path), "label")), Kind::RequestFailed,
               "Sina Market Center request failed after 3 attempts: Sina Market Center returned HTTP 404");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // delay, request, 1 × pause, delay, request, 2 × pause, delay, request.
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 160);
  // 60 ms of delay plus twice the 100 ms pause. The bounds are lower limits only, so a slow
  // machine cannot break them.
  EXPECT_GE(sent[2].time_unix_ms - sent[1].time_unix_ms, 260);
}

TEST_F(RegimeClientTest, ALaterAttemptCanSucceed) {
  // The 503 is retried like any other failure, and its text is dropped once the second attempt
  // succeeds.
  start({get_route(catalog_target, {bytes_response(503, "busy"), ok("fine")})});
  SinaRegimeClient client = quick();
  EXPECT_EQ(run(client.get_market_center(std::string(node_catalog_path), "label")).value(), "fine");
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(RegimeClientTest, TheBodyIsDecodedBeforeTheStatusIsJudged) {
  // The bytes FF FE are not valid UTF-8, and the status is an error too. The expected text names
  // the decoding failure, which shows which of the two is checked first.
  start({get_route(catalog_target, {bytes_response(500, "\xFF\xFE")})});
  SinaRegimeClient client = quick();
  expect_error(run(client.get_market_center(std::string(node_catalog_path), "label")), Kind::RequestFailed,
               "Sina Market Center request failed after 3 attempts: Sina Market Center request timed out or failed: "
               "response body is not valid UTF-8");
}

TEST_F(RegimeClientTest, AnExpiredAttemptIsATimeoutError) {
  start({get_route(catalog_target, {delayed(3000, "late")})});
  SinaRegimeClient client = quick();
  // Far below the 3000 ms of the answer, so each attempt expires on its own; the time-out applies
  // per attempt, not to the three together.
  client.request_timeout = milliseconds(200);
  expect_error(run(client.get_market_center(std::string(node_catalog_path), "label")), Kind::RequestFailed,
               "Sina Market Center request failed after 3 attempts: Sina Market Center request timed out or failed: "
               "TimeoutError");
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(RegimeClientTest, NoConnectionMeansNoClient) {
  // A port that was just free: nothing listens there.
  start({});
  // The address has to be read before the upstream is destroyed, which is what frees the port.
  const std::string closed = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", closed.c_str(), 1);
  SinaRegimeClient client = quick();
  auto result = run(client.get_market_center(std::string(node_catalog_path), "label"));
  ASSERT_FALSE(result.has_value());
  // Connection failures are retried too, and carry a different prefix from time-outs. What follows
  // the prefix comes from the system, so it is not compared.
  EXPECT_TRUE(result.error().message().starts_with(
      "Sina Market Center request failed after 3 attempts: failed to create Sina HTTP client: "))
      << result.error().message();
}

// ---- Node pages -----------------------------------------------------------------------------

TEST_F(RegimeClientTest, BadPageLimitsAndNodesSendNothing) {
  // No routes are needed, because nothing may be sent.
  start({});
  SinaRegimeClient client = quick();
  // The values just outside 1 to 100.
  for (int max_pages : {0, 101}) {
    expect_error(run(client.fetch_market_center_pages("hs_a", max_pages)), Kind::InvalidInput,
                 "max_pages must be between 1 and 100");
  }
  // One digit too few, and the prefix in capitals: the check is case-sensitive.
  for (const char* node : {"sw1_12345", "SW1_480000"}) {
    expect_error(run(client.fetch_market_center_pages(node, 1)), Kind::InvalidInput,
                 "market node must be hs_a or sw1_ plus six digits");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(RegimeClientTest, PagingStopsAfterAShortPageOrAtTheLimit) {
  const std::string full = quote_page(100);
  // Starts at 600100, so a row's code tells which page it came from.
  const std::string second = quote_page(100, 100);
  start({get_route(page_target("hs_a", 1), {ok(full)}), get_route(page_target("hs_a", 2), {ok(second)}),
         get_route(page_target("sw1_480000", 1), {ok("[]")})});
  SinaRegimeClient client = quick();

  auto bounded = run(client.fetch_market_center_pages("hs_a", 2));
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  EXPECT_EQ(bounded->pages_observed, 2);
  // Both pages are full, so 200 rows at a limit of 2 leave it open whether more exist. The call
  // still succeeds, and the flag tells the caller.
  EXPECT_FALSE(bounded->pagination_complete);
  EXPECT_EQ(bounded->rows.size(), 200u);
  EXPECT_EQ(bounded->page_digests, (Strings{sha256_digest(full), sha256_digest(second)}));
  // The first row of page 2 sits right after the 100 rows of page 1, so pages are appended in
  // order.
  EXPECT_EQ(bounded->rows[100].find("symbol")->as_string(), "sh600100");

  // An empty first page is a complete result with no rows, not an error, and paging stops there
  // despite the limit of 10.
  auto empty = run(client.fetch_market_center_pages("sw1_480000", 10));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->pages_observed, 1);
  EXPECT_TRUE(empty->pagination_complete);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->page_digests, Strings{sha256_digest("[]")});
}

TEST_F(RegimeClientTest, ANullPagePastTheLastCompletesThePaging) {
  // The market centre answers a page past the last one with the body null:
  // breadth over exactly 100 rows and an industry node without members.
  const std::string full = quote_page(100);
  // Page 1 is full, so the client has to ask for page 2, where it meets the null.
  start({get_route(page_target("hs_a", 1), {ok(full)}), get_route(page_target("hs_a", 2), {ok("null")}),
         get_route(page_target("sw1_480000", 1), {ok("null")})});
  SinaRegimeClient client = quick();
  auto breadth = run(client.fetch_breadth("2024-12-20"));
  ASSERT_TRUE(breadth.has_value()) << breadth.error().message();
  EXPECT_EQ(breadth->rows_observed, 100);
  EXPECT_EQ(breadth->coverage_scope, "complete Sina hs_a pagination");
  // Paging is complete, yet one component stays missing: the rows carry no session date.
  EXPECT_EQ(breadth->completeness.missing_components, Strings{"source-session-date-not-explicit-in-sina-hs-a-rows"});
  // The null page is observed and digested like any other.
  EXPECT_EQ(breadth->provenance.source_digest, sha256_digest(sha256_digest(full) + "\n" + sha256_digest("null")));

  auto node = run(client.fetch_market_center_pages("sw1_480000", 10));
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->pages_observed, 1);
  EXPECT_TRUE(node->pagination_complete);
  EXPECT_TRUE(node->rows.empty());
  EXPECT_EQ(node->page_digests, Strings{sha256_digest("null")});
  // Two requests for the breadth and one for the node; neither null leads to another page or a
  // retry.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(RegimeClientTest, APageThatDoesNotDecodeEndsThePaging) {
  // The full first page makes the client go on to the second, whose row is valid JSON but lacks
  // fields. The other node answers with an object where an array is expected.
  start({get_route(page_target("hs_a", 1), {ok(quote_page(100))}),
         get_route(page_target("hs_a", 2), {ok(R"([{"symbol":"sh600000","code":"600000","name":"x","trade":"1"}])")}),
         get_route(page_target("sw1_480000", 1), {ok(R"({"rows":[]})")})});
  SinaRegimeClient client = quick();
  // The 100 good rows of page 1 are not returned: a decoding failure ends the whole fetch. Its
  // kind is InvalidResponse, unlike the RequestFailed of transport errors.
  expect_error(run(client.fetch_market_center_pages("hs_a", 5)), Kind::InvalidResponse,
               "industry page decoding failed: Sina quote row is missing required fields");
  expect_error(run(client.fetch_market_center_pages("sw1_480000", 5)), Kind::InvalidResponse,
               "industry page decoding failed: Sina response is not a quote array");
}

TEST_F(RegimeClientTest, LiveBreadthDigestsItsPagesInOrder) {
  const std::string full = quote_page(100);
  const std::string last = quote_page(3, 100);
  start({get_route(page_target("hs_a", 1), {ok(full)}), get_route(page_target("hs_a", 2), {ok(last)})});
  SinaRegimeClient client = quick();
  auto breadth = run(client.fetch_breadth("2024-12-20"));
  ASSERT_TRUE(breadth.has_value()) << breadth.error().message();
  EXPECT_EQ(breadth->rows_observed, 103);
  // 100 and 3 rows, all with a rise of 5%.
  EXPECT_EQ(breadth->advancing, 103);
  EXPECT_EQ(breadth->coverage_scope, "complete Sina hs_a pagination");
  // The digest is taken over the page digests joined by a newline, with none at the end, so
  // swapping two pages would change it.
  EXPECT_EQ(breadth->provenance.source_digest, sha256_digest(sha256_digest(full) + "\n" + sha256_digest(last)));
  EXPECT_EQ(targets(), (Strings{page_target("hs_a", 1), page_target("hs_a", 2)}));

  // An ill-formed session is noticed only once the pages are in.
  expect_error(run(client.fetch_breadth("2024-7-24")), Kind::InvalidInput, "breadth session must use YYYY-MM-DD");
  // Two requests from the first fetch and two from the rejected one.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(RegimeClientTest, IndustryEvidenceKeepsTheNamesAsReceived) {
  // Two rows make a short page, so one request is enough although the fetch allows three pages.
  start({get_route(page_target("sw1_480000", 1), {ok(quote_page(2))}), get_route(catalog_target, {ok(catalog_body)})});
  SinaRegimeClient client = quick();
  auto catalog = run(client.fetch_industry_catalog());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  EXPECT_EQ(catalog->provenance.source_digest, sha256_digest(catalog_body));
  auto bank = run(client.fetch_industry(catalog->industries[0], "2024-12-20", 3));
  ASSERT_TRUE(bank.has_value()) << bank.error().message();
  EXPECT_EQ(bank->definition.industry_name, "银行");
  EXPECT_EQ(bank->mappings.at(1).security_name, "银行股");
  EXPECT_EQ(bank->mappings.at(1).industry_name, "银行");
  // The mean of two rises of 5%.
  EXPECT_EQ(bank->equal_weight_change_percent, 5.0);
  expect_error(run(client.fetch_industry(catalog->industries[0], "20241220", 3)), Kind::InvalidInput,
               "industry session must use YYYY-MM-DD");
  // The catalogue, the industry page, and that page again for the malformed session, which is
  // checked only after fetching.
  EXPECT_EQ(requests().size(), 3u);
}

// ---- The shared lease -------------------------------------------------------------------------

TEST_F(RegimeClientTest, EveryAttemptTakesALeaseUnderItsOwner) {
  // The 502 makes the catalogue take two attempts, so two leases are used and the row ends with
  // attempt 2 as its owner.
  start({get_route(catalog_target, {bytes_response(502, "x"), ok(catalog_body)}),
         get_route(page_target("hs_a", 1), {ok(quote_page(100))}), get_route(page_target("hs_a", 2), {ok("[]")})});
  SinaRegimeClient client = quick(store_path());
  ASSERT_TRUE(run(client.fetch_industry_catalog()).has_value());
  EXPECT_EQ(lease_rows(), (std::vector<tests::support::Row>{row(
                              {"sina-finance-permissioned", "30", "2", "sina-regime-industry-catalog-attempt-2"})}));
  // Two pages add two leases, 2 + 2 = 4. The provider has a single row, which keeps only the
  // latest owner.
  ASSERT_TRUE(run(client.fetch_market_center_pages("hs_a", 10)).has_value());
  EXPECT_EQ(lease_rows(), (std::vector<tests::support::Row>{
                              row({"sina-finance-permissioned", "30", "4", "sina-regime-hs_a-page-2-attempt-1"})}));
  client.close();
}

TEST_F(RegimeClientTest, AUsedUpBudgetIsWaitedOutBeforeTheRequest) {
  start({get_route(catalog_target, {ok(catalog_body)})});
  // Created before the insert below, because opening the store creates the table.
  SinaRegimeClient client = quick(store_path());
  // Another process used the whole minute's budget; its window ends in 400 ms.
  const std::int64_t window = tessary::program::now_unix_ms() - 59600;
  // The window began 59.6 s ago with 30 of 30 requests used, under a different owner: the budget
  // belongs to the provider, not to the owner.
  exec("INSERT INTO provider_rate_limit VALUES ('sina-finance-permissioned', 30, " + std::to_string(window) +
       ", 30, 0, 'sina-sync')");
  ASSERT_TRUE(run(client.fetch_industry_catalog()).has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The window ends 60000 ms after its start, and the request may not arrive before that.
  EXPECT_GE(sent[0].time_unix_ms, window + 60000);
  // The count is 1, not 31: the new window starts afresh under this client's name.
  EXPECT_EQ(lease_rows(), (std::vector<tests::support::Row>{row(
                              {"sina-finance-permissioned", "30", "1", "sina-regime-industry-catalog-attempt-1"})}));
}

TEST_F(RegimeClientTest, ALeaseFailureEndsTheRequestUntried) {
  start({get_route(catalog_target, {ok(catalog_body)})});
  SinaRegimeClient client = quick(store_path());
  // Makes the lease query fail while the store is still open.
  exec("DROP TABLE provider_rate_limit");
  auto result = run(client.fetch_industry_catalog());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::RequestFailed);
  EXPECT_TRUE(result.error().message().starts_with("shared Sina rate limiter failed: ")) << result.error().message();
  // For the proxies too, a lease failure fails the whole call; it is not listed as the failure of
  // one proxy.
  auto broad = run(client.fetch_broad_market("2024-12-20", 80));
  ASSERT_FALSE(broad.has_value());
  EXPECT_TRUE(broad.error().message().starts_with("shared Sina rate limiter failed: "));
  EXPECT_TRUE(requests().empty());
}

// ---- Broad-market proxies ------------------------------------------------------------------------

TEST_F(RegimeClientTest, ProxySessionsOutOfRangeSendNothing) {
  // This one route answers the k-line requests of all three symbols, whatever the number of
  // sessions.
  start({get_route("/quotes.sina.cn/", {ok(kline_body(80))}, true)});
  SinaRegimeClient client = quick();
  // Just outside the range at both ends; the loop further down accepts 61 and 1023 themselves.
  for (int sessions : {60, 1024}) {
    expect_error(run(client.fetch_broad_market("2024-12-20", sessions)), Kind::InvalidInput,
                 "proxy sessions must be between 61 and 1023");
  }
  EXPECT_TRUE(requests().empty());
  for (int sessions : {61, 1023}) EXPECT_TRUE(run(client.fetch_broad_market("2024-12-20", sessions)).has_value());
  // Six requests, three per accepted call, in the fixed order Shanghai, Shenzhen, ChiNext. The two
  // refused calls left nothing here.
  EXPECT_EQ(targets(),
            (Strings{kline_target("sh000001", 61), kline_target("sz399001", 61), kline_target("sz399006", 61),
                     kline_target("sh000001", 1023), kline_target("sz399001", 1023), kline_target("sz399006", 1023)}));
}

TEST_F(RegimeClientTest, AFailingProxyIsRecordedAndTheOthersAreFetched) {
  // Two proxies succeed and the last gets a 500, so the set is partial.
  start({get_route(kline_target("sh000001", 80), {ok(kline_body(80))}),
         get_route(kline_target("sz399001", 80), {ok(kline_body(80))}),
         get_route(kline_target("sz399006", 80), {bytes_response(500, "[]")})});
  SinaRegimeClient client = quick(store_path());
  auto set = run(client.fetch_broad_market("2024-12-20", 80));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->proxies.size(), 2u);
  EXPECT_EQ(set->proxies[0].definition.proxy_id, "sina-shanghai-composite");
  EXPECT_TRUE(set->proxies[0].completeness.component_complete);
  EXPECT_EQ(set->acquisition_failures, Strings{"sina-chinext: Sina daily endpoint returned HTTP 500"});
  // The failure text comes first, followed by the marker that the set is not whole.
  EXPECT_EQ(set->completeness.missing_components,
            (Strings{"sina-chinext: Sina daily endpoint returned HTTP 500", "complete-sina-broad-market-proxy-set"}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(*sent[0].header("Accept"), "application/json");
  EXPECT_EQ(*sent[0].header("Referer"), "https://finance.sina.com.cn/");
  // The proxy fetches send a User-Agent and a Referer of their own, different from those of the
  // market-centre GETs.
  EXPECT_EQ(*sent[0].header("User-Agent"), "kestrane/0.15 permissioned-research");
  // Three leases for three proxies: the 500 was not retried. The owner therefore has no attempt
  // number.
  EXPECT_EQ(
      lease_rows(),
      (std::vector<tests::support::Row>{row({"sina-finance-permissioned", "30", "3", "sina-regime-sina-chinext"})}));

  // An invalid session still costs the three requests.
  auto undated = run(client.fetch_broad_market("2024-12-2", 80));
  // The call succeeds even with no usable proxy; the caller has to look at the failures and the
  // completeness.
  ASSERT_TRUE(undated.has_value());
  EXPECT_TRUE(undated->proxies.empty());
  ASSERT_EQ(undated->acquisition_failures.size(), 3u);
  EXPECT_EQ(undated->acquisition_failures[0], "sina-shanghai-composite: completed-through session must use YYYY-MM-DD");
  EXPECT_EQ(requests().size(), 6u);
}

TEST_F(RegimeClientTest, AnExpiredProxyIsATimeoutErrorAndHoldsUpNoOther) {
  // Only the first symbol is held back, by 8 s; the general route serves the other two at once.
  start({get_route(kline_target("sh000001", 80), {delayed(8000, kline_body(80))}),
         get_route("/quotes.sina.cn/", {ok(kline_body(80))}, true)});
  SinaRegimeClient client = quick();
  // The shortest real pause is 2 s; any pause above the second by which the
  // expired transfer outlives its time-out will do.
  client.sina_client.delay_ms = 1100;
  client.request_timeout = milliseconds(300);
  const auto began = std::chrono::steady_clock::now();
  auto set = run(client.fetch_broad_market("2024-12-20", 80));
  ASSERT_TRUE(set.has_value());
  // Three pauses of 1.1 s and one time-out of 0.3 s come to about 3.6 s. Waiting for the late body
  // would take over 8 s, so the limit of 6 s separates the two.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(6000));
  EXPECT_EQ(set->acquisition_failures, Strings{"sina-shanghai-composite: TimeoutError"});
  // The two proxies after the expired one are complete fetches, so its abandoned transfer did not
  // block them.
  EXPECT_EQ(set->proxies.size(), 2u);
}

TEST_F(RegimeClientTest, TheProxyTimeOutStartsAfterItsPause) {
  // A pause longer than the time-out: were the pause inside it, every proxy
  // would time out.
  start({get_route("/quotes.sina.cn/", {ok(kline_body(80))}, true)});
  SinaRegimeClient client = quick();
  client.delay_ms = 400;
  // This is the pause the proxies observe, and it exceeds the 300 ms time-out by a clear margin.
  client.sina_client.delay_ms = 400;
  client.request_timeout = milliseconds(300);
  auto set = run(client.fetch_broad_market("2024-12-20", 80));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->acquisition_failures.empty());
  EXPECT_EQ(set->proxies.size(), 3u);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // Shows that the pause really took place; without this check the test would also pass if no
  // pause were made.
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 400);
}

}  // namespace
