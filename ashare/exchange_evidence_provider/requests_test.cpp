// The requests against the fake upstream: the path builders, one connection per
// request, the order and the stop at the first failure, any status kept as a
// response, and the failures a request can end in (client, transfer,
// time-out, oversize and non-UTF-8 bodies), each naming its scope.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"

namespace {

namespace ex = ashare::exchange_evidence_provider;
namespace json = tessary::json;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::raw_response;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Kind = ex::ExchangeOfficialProviderError::Kind;

// Unix milliseconds. It must be above zero, or the request check would refuse the fetches before
// they send anything.
constexpr std::uint64_t retrieved = 1734940800123;

// The fake upstream's targets start with the real host name followed by the path, so one local
// server can answer for both exchanges and still tell them apart.
std::string sse_target(const std::string& path) { return "/query.sse.com.cn" + path; }
std::string szse_target(const std::string& path) { return "/www.szse.cn" + path; }

json::Value text_response(int status, std::string_view body) { return bytes_response(status, body); }

// A reply that closes the connection instead of answering, which the client reports as a failed
// transfer without a status.
json::Value closing_response() {
  json::Value out;
  out.set("close", true);
  return out;
}

// One row whose code matches the requested symbol, so the decoder can report the listing as
// present and take the name from it.
const std::string listed_600000 = R"({"result":[{"A_STOCK_CODE":"600000","SEC_NAME_CN":"浦发银行"}]})";
const std::string empty_result = R"({"result":[]})";

// Runs the coroutines to completion, so a test can treat a fetch as a plain call. The default
// symbols belong to the exchange of their helper; a test passes another one to provoke the scope
// check.
class ExchangeRequestsTest : public tests::fake_upstream::UpstreamTest {
 protected:
  static ex::ExchangeResult<ex::ExchangeOfficialEvidenceV1> sse(std::string symbol = "600000") {
    return run(ex::fetch_sse_official_evidence_v1(std::move(symbol), "2024-12-23", retrieved));
  }
  static ex::ExchangeResult<ex::ExchangeOfficialEvidenceV1> szse(std::string symbol = "000001") {
    return run(ex::fetch_szse_official_evidence_v1(std::move(symbol), "2024-12-23", retrieved));
  }
  // Fixes everything but the time-out, so the single-request tests differ just in the reply that
  // the upstream gives.
  static ex::ExchangeResult<ex::ExchangeOfficialResponse> get(
      std::chrono::milliseconds timeout = tessary::http::default_timeout) {
    return run(ex::official_get("https://query.sse.com.cn", "/p?q=1", "sse-current-listing",
                                "https://query.sse.com.cn/p?q=1", "https://www.sse.com.cn/r/", timeout));
  }
};

// The expected paths are written out in full, so a change in parameter order or in the encoding of
// commas and pipes fails here.
TEST(ExchangePaths, SymbolInsertedAsItIs) {
  EXPECT_EQ(ex::sse_current_listing_path("600000"),
            "/sseQuery/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000"
            "&COMPANY_STATUS=2%2C4%2C5%2C7%2C8&STOCK_TYPE=1&type=inParams&isPagination=true&pageHelp.pageNo=1"
            "&pageHelp.pageSize=10");
  EXPECT_EQ(ex::sse_suspended_listing_path("600000"),
            "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000&STOCK_TYPE=1%2C2"
            "&COMPANY_STATUS=5&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25");
  EXPECT_EQ(ex::sse_terminated_listing_path("600000"),
            "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000&STOCK_TYPE=1%2C2"
            "&COMPANY_STATUS=3&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25");
  EXPECT_EQ(ex::sse_enforcement_path("600000"),
            "/commonSoaQuery.do?sqlId=BS_KCB_GGLL_NEW&siteId=28&channelId=10007%2C10008%2C10009%2C10010"
            "&stockcode=600000&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25"
            "&order=createTime%7Cdesc%2Cstockcode%7Casc");
  EXPECT_EQ(ex::szse_listing_path("000001"),
            "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1110&TABKEY=tab1&PAGENO=1&txtDM=000001");
  EXPECT_EQ(ex::szse_enforcement_path("300750"),
            "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1800_jgxxgk&TABKEY=tab1&PAGENO=1&txtGsdm=300750");
}

TEST_F(ExchangeRequestsTest, SseSendsFourRequestsEachOnItsOwnConnection) {
  start({get_route(sse_target(ex::sse_current_listing_path("600000")), {text_response(200, listed_600000)}),
         get_route(sse_target(ex::sse_suspended_listing_path("600000")), {text_response(200, empty_result)}),
         get_route(sse_target(ex::sse_terminated_listing_path("600000")), {text_response(200, empty_result)}),
         get_route(sse_target(ex::sse_enforcement_path("600000")), {text_response(200, empty_result)})});
  auto evidence = sse();
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  // Connections are numbered from 1 in the order they were opened: the first request must be on
  // connection 1 and the fourth on 4. A reused connection would repeat a number.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].connection, static_cast<int>(i) + 1);
  // Records name the real addresses, not the mirror's.
  ASSERT_EQ(evidence->receipts.size(), 4u);
  EXPECT_EQ(evidence->receipts[0].source_uri, "https://query.sse.com.cn" + ex::sse_current_listing_path("600000"));
  EXPECT_EQ(evidence->receipts[3].source_uri, "https://query.sse.com.cn" + ex::sse_enforcement_path("600000"));
  EXPECT_EQ(evidence->listing_status.observation, "present");
  // The name in the current-listing row is what the decoder hands on as the value of st_status.
  EXPECT_EQ(evidence->st_status.value, "浦发银行");
}

TEST_F(ExchangeRequestsTest, InvalidRequestsSendNothing) {
  // No route is registered, and the test ends by checking that the upstream recorded no request.
  start({});
  auto wrong_exchange = sse("000001");
  ASSERT_FALSE(wrong_exchange.has_value());
  EXPECT_EQ(wrong_exchange.error().kind, Kind::InvalidExchangeOfficialRequest);
  EXPECT_EQ(wrong_exchange.error().message(), "symbol does not belong to the requested SSE/SZSE stock scope");
  auto other = szse("600000");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "symbol does not belong to the requested SSE/SZSE stock scope");
  // The symbol is right for this exchange, so the zero time stamp is what the expected message has
  // to name.
  auto zero = run(ex::fetch_szse_official_evidence_v1("000001", "d", 0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "retrieved_at_unix_ms must be greater than zero");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ExchangeRequestsTest, AFailedRequestEndsTheFetchAndNamesItsScope) {
  // The third reply closes the connection. The fourth route is ready to answer, so a count of
  // three requests shows that the fetch stopped and not that a route was absent.
  start({get_route(sse_target(ex::sse_current_listing_path("600000")), {text_response(200, listed_600000)}),
         get_route(sse_target(ex::sse_suspended_listing_path("600000")), {text_response(200, empty_result)}),
         get_route(sse_target(ex::sse_terminated_listing_path("600000")), {closing_response()}),
         get_route(sse_target(ex::sse_enforcement_path("600000")), {text_response(200, empty_result)})});
  auto evidence = sse();
  ASSERT_FALSE(evidence.has_value());
  EXPECT_EQ(evidence.error().kind, Kind::ExchangeOfficialRequestFailed);
  // Just the start of the message is compared, because the rest is the transport's own text.
  EXPECT_TRUE(evidence.error().message().starts_with("sse-terminated-listing request failed: "))
      << evidence.error().message();
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(ExchangeRequestsTest, RefusedRepliesAreResponsesThatDecodeAsUnusable) {
  const std::string blocked = "<html><body>403 Forbidden</body></html>";
  const std::string failed = R"([{"data":[{"gsdm":"000001"}]}])";
  // The second body is well-formed JSON with a row for the symbol, yet its status is 500. It must
  // still decode as unusable, which shows that the status counts and not the body alone.
  start({get_route(szse_target(ex::szse_listing_path("000001")), {text_response(403, blocked)}),
         get_route(szse_target(ex::szse_enforcement_path("000001")), {text_response(500, failed)})});
  auto evidence = szse();
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  ASSERT_EQ(evidence->receipts.size(), 2u);
  EXPECT_EQ(evidence->receipts[0].http_status, 403);
  // The digest covers the body as received, even when the decoder can't use it.
  EXPECT_EQ(evidence->receipts[0].raw_evidence_digest, "sha256:" + ashare::digest::sha256_hex(blocked));
  EXPECT_EQ(evidence->receipts[0].decoder_status, "unusable");
  EXPECT_EQ(evidence->receipts[1].http_status, 500);
  EXPECT_EQ(evidence->receipts[1].raw_evidence_digest, "sha256:" + ashare::digest::sha256_hex(failed));
  EXPECT_EQ(evidence->receipts[1].decoder_status, "unusable");
  EXPECT_EQ(evidence->enforcement_status.observation, "unknown");
  EXPECT_TRUE(evidence->regulatory_disclosures.empty());
}

TEST_F(ExchangeRequestsTest, ABodyThatIsNotUtf8FailsTheRead) {
  // 0xC6 opens a two-byte UTF-8 sequence, and 0xD6 is not a continuation byte, so the body is
  // invalid although the status is 200. The second route must stay unused.
  start({get_route(szse_target(ex::szse_listing_path("000001")), {text_response(200, "[{\"data\":[\"\xC6\xD6\"]}]")}),
         get_route(szse_target(ex::szse_enforcement_path("000001")), {text_response(200, "[]")})});
  auto evidence = szse();
  ASSERT_FALSE(evidence.has_value());
  EXPECT_EQ(evidence.error().message(),
            "failed to read szse-listed-securities-report response: response body is not valid UTF-8");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ExchangeRequestsTest, OneGetSendsItsThreeHeadersAndKeepsTheBodyWhole) {
  // The first three bytes are the UTF-8 byte-order mark. They are valid UTF-8, so the body passes
  // the check and must come back with them.
  const std::string body = "\xEF\xBB\xBF{\"result\":[]}";
  // Status 201 shows that the code is handed on as received and not turned into 200.
  start({get_route("/query.sse.com.cn/p?q=1", {text_response(201, body)})});
  auto got = get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->source_scope, "sse-current-listing");
  EXPECT_EQ(got->source_uri, "https://query.sse.com.cn/p?q=1");
  EXPECT_EQ(got->http_status, 201);
  EXPECT_EQ(got->content_type, "unavailable-from-client");
  EXPECT_EQ(got->body, body);  // the byte-order mark kept
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::pair<std::string, std::string>> headers;
  // Host depends on where the upstream listens, so it is left out; the other headers must be
  // exactly these three, in this order.
  for (const auto& h : sent[0].headers) {
    if (h.first != "Host") headers.push_back(h);
  }
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json,text/plain;q=0.9,*/*;q=0.1"},
                                                              {"Referer", "https://www.sse.com.cn/r/"},
                                                              {"User-Agent", "kestrane-exchange-evidence/0.1"}}));
}

TEST_F(ExchangeRequestsTest, OversizeStalledAndUnreachableRepliesAreFailedRequests) {
  // The head announces 99999999999 bytes and no body follows, so the limit of 67108864 bytes has
  // to be judged by the announced length.
  const json::Value oversize = raw_response("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
  json::Value stalled;
  stalled.set("delay_ms", 2000);
  stalled.set("body", "{}");
  // One route with two replies, taken in turn: the first get meets the oversize head and the
  // second the delay.
  start({get_route("/query.sse.com.cn/p?q=1", {oversize, stalled})});

  auto too_large = get();
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(),
            "failed to read sse-current-listing response: response body exceeds the limit of 67108864 bytes");

  // The reply is held back for 2000 ms, so a time-out of 300 ms ends the wait well before it.
  auto timed_out = get(std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "sse-current-listing request failed: TimeoutError");

  // Nothing listens on port 1 of the loopback address.
  ::setenv("KESTRANE_UPSTREAM", "http://127.0.0.1:1", 1);
  // A refused connection counts as a client that couldn't be created, hence the different start of
  // this message.
  auto unreachable = get();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("failed to create sse-current-listing HTTP client: "))
      << unreachable.error().message();
}

}  // namespace
