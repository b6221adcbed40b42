/*
 * Checks the client from its settings up to a whole symbol fetch. The first tests need no network:
 * they cover the pause derived from the rate, the hosts, the content type and the page paths. The
 * fixture tests run real requests against a local fake upstream, which must be started with its
 * routes before a request is made and which logs what arrives. Those tests pin down which failure
 * wins when several could apply, and its exact message. The last test feeds ready-made coroutines
 * to acquisition_result, so it needs no upstream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/async.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_actions_provider;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Kind = SinaActionsError::Kind;

// A retrieval time in Unix milliseconds; fetch_symbol refuses zero, so the tests that should get
// past that check need a positive value.
constexpr std::uint64_t at = 1718000000123;

// ---- Client record ---------------------------------------------------------------

TEST(SinaActionsClientTest, PacingAndHosts) {
  struct Case {
    int rpm;
    int delay_ms;
  };
  // 30 and 1 divide 60000 evenly, while 7 and 29 show the rounding up: 60000 / 7 is about 8571.4
  // and gives 8572, and 60000 / 29 is about 2068.97 and gives 2069.
  for (const Case& c : {Case{30, 2000}, Case{7, 8572}, Case{1, 60000}, Case{29, 2069}}) {
    auto client = SinaActionsClient::create(c.rpm);
    ASSERT_TRUE(client) << c.rpm;
    EXPECT_EQ(client->requests_per_minute, c.rpm);
    EXPECT_EQ(client->delay_ms, c.delay_ms) << c.rpm;
  }
  auto own = SinaActionsClient::create(30);
  EXPECT_EQ(own->factor_script_base, "https://finance.sina.com.cn");
  EXPECT_EQ(own->corporate_page_base, "https://vip.stock.finance.sina.com.cn");
  // Compared with the default above, only the corporate host may differ; the factor scripts keep
  // theirs.
  auto import = SinaActionsClient::create(30, SinaActionsHosts::EnrichmentImport);
  EXPECT_EQ(import->factor_script_base, "https://finance.sina.com.cn");
  EXPECT_EQ(import->corporate_page_base, "https://money.finance.sina.com.cn");
  // 30 s for the head, then 30 s for the body: never one bound for both.
  EXPECT_EQ(own->request_head_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(own->request_body_timeout, std::chrono::milliseconds(30000));
}

TEST(SinaActionsClientTest, RefusesRatesOutsideOneToThirty) {
  // 0 and 31 are the nearest values outside the range. The largest int would overflow the rounding
  // sum, and 0 would divide by zero, if the delay were computed before the check.
  for (int rpm : {0, 31, -1, 600, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    auto client = SinaActionsClient::create(rpm);
    ASSERT_FALSE(client) << rpm;
    EXPECT_EQ(client.error().kind, Kind::InvalidConfiguration);
    EXPECT_EQ(client.error().message(), "Sina actions requests_per_minute must be between 1 and 30");
  }
}

TEST(ResponseContentTypeTest, TwoExactSpellingsThenTheDefault) {
  auto with = [](std::vector<tessary::http::Header> headers) {
    tessary::http::Response response;
    response.headers = std::move(headers);
    return response_content_type(response);
  };
  // The lower-case header is listed second and still wins, so the choice goes by spelling and not
  // by position.
  EXPECT_EQ(with({{"Content-Type", "text/html"}, {"content-type", "text/plain; charset=gbk"}}),
            "text/plain; charset=gbk");
  EXPECT_EQ(with({{"Content-Type", "text/html; charset=GB2312"}}), "text/html; charset=GB2312");
  // A third spelling counts as missing, since names are compared exactly and not without regard to
  // case.
  EXPECT_EQ(with({{"CONTENT-TYPE", "text/html"}}), "application/octet-stream");
  EXPECT_EQ(with({}), "application/octet-stream");
  // An empty value was still found, so it is returned as it is and does not fall back to the
  // default.
  EXPECT_EQ(with({{"content-type", ""}}), "");
  // A value that is not UTF-8 would make the bundle's JSON invalid.
  EXPECT_EQ(with({{"content-type", "text/html; x=\xB5"}}), "text/html; x=\xEF\xBF\xBD");
}

// The prefixed symbol belongs in the factor scripts and the unlocks query, the bare code in the
// other two; swapping them would still build a path, so the exact strings are compared.
TEST(RequestPathsTest, SymbolOrSixDigitCode) {
  EXPECT_EQ(qfq_path("sh600000"), "/realstock/company/sh600000/qfq.js");
  EXPECT_EQ(hfq_path("bj830799"), "/realstock/company/bj830799/hfq.js");
  EXPECT_EQ(share_bonus_path("000001"), "/corp/go.php/vISSUE_ShareBonus/stockid/000001.phtml");
  EXPECT_EQ(share_structure_path("300750"), "/corp/go.php/vCI_StockStructure/stockid/300750.phtml");
  EXPECT_EQ(unlocks_path("sz300750"), "/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sz300750");
}

// ---- Requests against the fake upstream ---------------------------------------------

class SinaActionsRequestTest : public ::testing::Test {
 protected:
  // Starts the upstream and points the requests at it through the environment variable. The client
  // keeps its real host names; they reach the upstream as the first segment of the path.
  void start(json::Array routes) {
    auto started = tests::fake_upstream::start_routes(std::move(routes));
    ASSERT_TRUE(started) << started.error().message();
    upstream_.emplace(std::move(*started));
    ::setenv("KESTRANE_UPSTREAM", upstream_->base_url().c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed after each test; otherwise a later
  // test would be sent to an upstream that has ended.
  void TearDown() override { ::unsetenv("KESTRANE_UPSTREAM"); }

  // Reads the log of the running upstream, so start has to come first.
  std::vector<RecordedRequest> requests() { return tests::fake_upstream::logged(*upstream_); }

  // A client that does not pause, so that the tests take no real seconds.
  static SinaActionsClient quick_client(SinaActionsHosts hosts = SinaActionsHosts::Program) {
    // 30 lies within the accepted range, so the result is dereferenced without a check. Only the
    // pause is cleared afterwards: requests_per_minute stays 30 and is what a bundle records.
    SinaActionsClient client = *SinaActionsClient::create(30, hosts);
    client.delay_ms = 0;
    return client;
  }

  // Runs one request to its end and passes base + path as the source address, which is why the
  // expected messages below contain the full address.
  SinaActionsResult<FetchedPage> get(const std::string& path) {
    const std::string base = "https://vip.stock.finance.sina.com.cn";
    return run(quick_client().get_raw(base, path, base + path));
  }

  // Optional because the upstream can start only once a test has given its routes, and because one
  // test ends it early to get a refused connection.
  std::optional<FakeUpstream> upstream_;
};

// A route of the market-centre host whose one response is given as JSON text.
json::Value route(const std::string& path, std::string_view response) {
  // The host goes in front of the path, as in the targets the upstream logs. The response text is
  // dereferenced right after parsing, so it has to be valid JSON.
  return tests::fake_upstream::get_route("/vip.stock.finance.sina.com.cn" + path, json::Array{*json::parse(response)});
}

std::string base64_of_size(std::size_t size) {
  // "eHh4" is "xxx"; sizes here are multiples of three, plus a remainder.
  std::string out;
  // Each group of four characters stands for three bytes. The cap of 2097152 is 3 * 699050 + 2, so
  // it ends in "eHg=" for the last two bytes, while cap + 1 divides evenly and needs no padding.
  for (std::size_t i = 0; i < size / 3; ++i) out += "eHh4";
  if (size % 3 == 1) out += "eA==";
  if (size % 3 == 2) out += "eHg=";
  return out;
}

// A body of exactly the cap passes and one byte more fails, which fixes the limit as inclusive.
TEST_F(SinaActionsRequestTest, BodyCapAtTwoMebibytes) {
  const std::size_t cap = 2'097'152;
  start({
      route("/exact", R"({"body_base64":")" + base64_of_size(cap) + R"("})"),
      route("/over", R"({"body_base64":")" + base64_of_size(cap + 1) + R"("})"),
      route("/over-chunked", R"({"chunked":true,"body_base64":")" + base64_of_size(cap + 1) + R"("})"),
      route("/empty", R"({"headers":[["Content-Type","text/html"]]})"),
  });
  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), cap);
  // The route sends no content type, so the page carries the default.
  EXPECT_EQ(exact->media_type, "application/octet-stream");
  EXPECT_EQ(exact->source_uri, "https://vip.stock.finance.sina.com.cn/exact");
  // The chunked answer announces no total length, so its size shows only while it is being read;
  // it must fail with the same kind and message as the plain one.
  for (std::string path : {"/over", "/over-chunked"}) {
    auto over = get(path);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, Kind::InvalidResponse);
    EXPECT_EQ(over.error().message(), "Sina response exceeds 2 MiB for https://vip.stock.finance.sina.com.cn" + path);
  }
  // The status is accepted and a content type is present, yet a page without a body is refused as
  // an invalid response.
  auto empty = get("/empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::InvalidResponse);
  EXPECT_EQ(empty.error().message(), "Sina returned an empty response for https://vip.stock.finance.sina.com.cn/empty");
}

TEST_F(SinaActionsRequestTest, StatusesOutside2xxFailWithoutFollowingOrRetrying) {
  const std::size_t cap = 2'097'152;
  start({
      route("/missing", R"({"status":404,"body":"not here"})"),
      route("/moved", R"({"status":302,"headers":[["Location","https://vip.stock.finance.sina.com.cn/ok"]]})"),
      // A refused body longer than the cap is drained to the cap only; its
      // status is what fails the page.
      route("/busy", R"({"status":503,"body_base64":")" + base64_of_size(cap + 3) + R"("})"),
      route("/ok", R"({"body":"fine"})"),
  });
  const std::string base = "https://vip.stock.finance.sina.com.cn";
  // All three are failed requests, not invalid responses. "/busy" is the telling case: its body is
  // over the cap, but the status is judged first, so the message names 503 and not the size.
  for (auto [path, status] : {std::pair<std::string, int>{"/missing", 404}, {"/moved", 302}, {"/busy", 503}}) {
    auto page = get(path);
    ASSERT_FALSE(page) << path;
    EXPECT_EQ(page.error().kind, Kind::RequestFailed);
    EXPECT_EQ(page.error().message(), "Sina returned HTTP " + std::to_string(status) + " for " + base + path);
  }
  // The log proves what the messages cannot: "/ok" was not asked for, so the redirect was not
  // followed, and "/busy" appears once, so it was not retried.
  EXPECT_EQ(tests::fake_upstream::logged_targets(*upstream_), (std::vector<std::string>{"/vip.stock.finance.sina.com.cn/missing",
                                               "/vip.stock.finance.sina.com.cn/moved",
                                               "/vip.stock.finance.sina.com.cn/busy"}));
}

TEST_F(SinaActionsRequestTest, TransportFailuresNameTheirStage) {
  start({
      // The head promises ten bytes, two arrive, then the connection closes.
      route("/cut", R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"})"),
      route("/dropped", R"({"close":true})"),
  });
  // The head arrived with status 200, so the loss counts as a failed read; that text names no
  // address.
  auto cut = get("/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::RequestFailed);
  EXPECT_TRUE(cut.error().message().starts_with("failed to read Sina response: ")) << cut.error().message();
  // Here the connection closes before any head, so the failure belongs to the request and its text
  // does name the address.
  auto dropped = get("/dropped");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message().starts_with(
      "Sina request failed for https://vip.stock.finance.sina.com.cn/dropped: "))
      << dropped.error().message();

  // The address is copied before the upstream is destroyed. Nothing listens there afterwards, so
  // the connection itself fails, which is reported as the client not being created.
  std::string base = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  auto refused = get("/cut");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to create Sina HTTP client: "))
      << refused.error().message();
}

TEST_F(SinaActionsRequestTest, TheHeadAndThenTheBodyEachHaveTheirBound) {
  // Bounds of 600 ms stand for the 30 s of each: a head later than its bound
  // fails the request, though both bounds together would cover it, and a
  // body later than its own fails the read.
  start({
      route("/late-head", R"({"delay_ms":1000,"body":"late"})"),
      route("/late-body", R"({"body_delay_ms":1000,"body":"late"})"),
      route("/both-in-time", R"({"delay_ms":200,"body_delay_ms":200,"body":"fine"})"),
      route("/refused-late-body", R"({"status":404,"body_delay_ms":1000,"body":"x"})"),
  });
  // The bounds are fields of the client, so the test shortens them on its own copy. A delay of
  // 1000 ms exceeds one bound of 600 ms but not the two together, 1200 ms.
  SinaActionsClient client = quick_client();
  client.request_head_timeout = std::chrono::milliseconds(600);
  client.request_body_timeout = std::chrono::milliseconds(600);
  const std::string base = "https://vip.stock.finance.sina.com.cn";
  auto page = [&](const std::string& path) { return run(client.get_raw(base, path, base + path)); };
  // "/late-body" times out after its head has come and so takes the read text in place of the
  // request text. "/refused-late-body" would time out too, but its 404 is already known and is
  // reported instead.
  const std::pair<std::string, std::string> cases[] = {
      {"/late-head", "Sina request failed for " + base + "/late-head: TimeoutError"},
      {"/late-body", "failed to read Sina response: TimeoutError"},
      {"/refused-late-body", "Sina returned HTTP 404 for " + base + "/refused-late-body"},
  };
  for (const auto& [path, message] : cases) {
    auto failed = page(path);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().kind, Kind::RequestFailed) << path;
    EXPECT_EQ(failed.error().message(), message);
  }
  // Delays of 200 ms before the head and 200 ms before the body each stay within their own bound.
  auto fine = page("/both-in-time");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->body, "fine");
}

TEST_F(SinaActionsRequestTest, FetchSendsTheFivePagesOfTheImportConfiguration) {
  // Every page answers 404, so each category records its own failure and the
  // next page is still fetched.
  start({tests::fake_upstream::get_route("/", json::Array{*json::parse(R"({"status":404,"body":"x"})")}, true)});
  SinaActionsClient client = quick_client(SinaActionsHosts::EnrichmentImport);
  // Brings back a short pause, so that the spacing of the requests can be measured without waiting
  // the 2000 ms that 30 a minute would give.
  client.delay_ms = 150;
  // The fetch as a whole succeeds although each of its pages failed: the failures are recorded
  // inside the bundle.
  auto bundle = run(client.fetch_symbol("sz000001", at));
  ASSERT_TRUE(bundle) << bundle.error().message();
  const std::vector<RecordedRequest> sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  // The order matters as well as the addresses: both factor scripts first, then the three
  // corporate pages on the import host.
  const std::vector<std::string> expected = {
      "/finance.sina.com.cn/realstock/company/sz000001/qfq.js",
      "/finance.sina.com.cn/realstock/company/sz000001/hfq.js",
      "/money.finance.sina.com.cn/corp/go.php/vISSUE_ShareBonus/stockid/000001.phtml",
      "/money.finance.sina.com.cn/corp/go.php/vCI_StockStructure/stockid/000001.phtml",
      "/money.finance.sina.com.cn/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sz000001",
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].target, expected[i]);
    if (i > 0) {
      // The gap is taken from the arrival times logged by the upstream. The first request has no
      // predecessor, so the comparison begins with the second.
      EXPECT_GE(sent[i].time_unix_ms - sent[i - 1].time_unix_ms, 150) << i;
    }
  }
  std::vector<std::string> details;
  for (const SinaEvidenceCoverage& c : bundle->coverage) details.push_back(c.detail);
  EXPECT_EQ(details[0], "Sina returned HTTP 404 for https://finance.sina.com.cn/realstock/company/sz000001/qfq.js");
  // Coverage does not follow the order of fetching: entry 1 holds the share-bonus page, which was
  // sent third, after both factor scripts.
  EXPECT_EQ(details[1],
            "Sina returned HTTP 404 for https://money.finance.sina.com.cn/corp/go.php/vISSUE_ShareBonus/stockid/"
            "000001.phtml");
  EXPECT_EQ(details[4],
            "Sina returned HTTP 404 for "
            "https://money.finance.sina.com.cn/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sz000001");
  // The bundle reports the configured rate, not the 150 ms pause set by hand above.
  EXPECT_EQ(bundle->retrieval.requests_per_minute, 30);
  // Five pages were fetched but six categories are unavailable, so this count is not the number of
  // failed requests.
  EXPECT_EQ(bundle->unavailable_categories.size(), 6u);
}

TEST_F(SinaActionsRequestTest, BadInputFailsBeforeAnyRequest) {
  // No routes are needed: the upstream runs only so that its log can show that nothing was sent.
  start({});
  struct Case {
    std::string symbol;
    std::uint64_t time;
    std::string message;
  };
  const std::string symbol = "Sina symbol must use sh, sz, or bj plus six digits";
  // Covers a prefix in capitals, a digit too few, a letter among the digits and a digit too many.
  // "sh6000000" also has a zero time and must still report the symbol, which is checked first;
  // only a valid symbol gets as far as the time.
  for (const Case& c : {Case{"SH600000", at, symbol}, Case{"sh60000", at, symbol}, Case{"sh60000x", at, symbol},
                        Case{"sh6000000", 0, symbol}, Case{"sh600000", 0, "Sina retrieval time must be positive"}}) {
    auto bundle = run(quick_client().fetch_symbol(c.symbol, c.time));
    ASSERT_FALSE(bundle) << c.symbol;
    EXPECT_EQ(bundle.error().kind, Kind::InvalidRequest);
    EXPECT_EQ(bundle.error().message(), c.message);
  }
  EXPECT_TRUE(requests().empty());
}

// ---- One category's acquisition -------------------------------------------------------

boost::asio::awaitable<SinaActionsResult<FetchedPage>> fetch_of(SinaActionsResult<FetchedPage> result) {
  co_return result;
}

boost::asio::awaitable<SinaActionsResult<FetchedPage>> throwing_fetch() {
  // The co_return below is not reached, but it makes this function a coroutine. Without it the
  // exception would leave at the call, before acquisition_result has begun; with it, the exception
  // appears when the fetch is awaited inside the try.
  throw std::runtime_error("out of luck");
  co_return FetchedPage{};
}

// One list is shared by the three calls: a page adds nothing, while a provider error and a thrown
// exception add one entry each, in the order of the calls.
TEST(AcquisitionResultTest, PageOrOneFailureEntry) {
  FailureList failures;
  const FetchedPage page{"u", "t", "b"};
  EXPECT_EQ(run(acquisition_result("adjustment-qfq", fetch_of(page), failures)), std::optional<FetchedPage>(page));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(run(acquisition_result("adjustment-hfq",
                                   fetch_of(std::unexpected(SinaActionsError::request_failed("no luck"))), failures)),
            std::nullopt);
  EXPECT_EQ(run(acquisition_result("share-structure", throwing_fetch(), failures)), std::nullopt);
  // Each entry pairs the category given by the caller with the bare message, with nothing to tell
  // a returned error from a thrown one.
  EXPECT_EQ(failures, (FailureList{{"adjustment-hfq", "no luck"}, {"share-structure", "out of luck"}}));
}

}  // namespace
