// The client against the fake upstream: what each request sends, pacing, and
// how every status, body and transport failure comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/within.hpp"
#include "tessary/text/text.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace ashare::cninfo_provider {
namespace {

namespace json = tessary::json;
using Kind = CninfoProviderError::Kind;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::post_route;
using tests::fake_upstream::raw_response;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A response served from a file, sent chunked (without Content-Length).
json::Value chunked_file(const std::string& path, int status = 200) {
  // The status is handed to file_response, so a refusal such as 404 can carry a large body too;
  // only the framing is changed here.
  json::Value response = file_response(path, status);
  response.set("chunked", true);
  return response;
}

// The real host name becomes the first path segment on the fake upstream. The endpoints given to
// the client stay the real ones, and the targets recorded by requests() carry this prefix as well.
const std::string web = "/www.cninfo.com.cn";
const std::string documents = "/static.cninfo.com.cn";

// Shared base of the request tests. A test hands its routes to start, runs the client's operations
// with run, then reads what was sent through requests(). Clients come from client(), so tests that
// need a pause must set interval_ms themselves.
class CninfoClientTest : public tests::fake_upstream::UpstreamTest {
 protected:
  // Drops the Host header and keeps the others in the order received. Because Headers is a vector,
  // a comparison with the result checks order and repeats as well as names and values.
  static Headers without_host(const RecordedRequest& request) {
    Headers out;
    for (const auto& header : request.headers)
      if (header.first != "Host") out.push_back(header);
    return out;
  }

  // No pause: the pacing test sets its own.
  static CninfoClient client() {
    // A rate of 60 is the highest create accepts and gives an interval of 1000 ms. The field is
    // then overwritten with 0, while requests_per_minute stays at 60.
    CninfoClient c = CninfoClient::create(cninfo_web_endpoint, cninfo_document_endpoint, 60).value();
    c.interval_ms = 0;
    return c;
  }
};

// Checks both the error kind and the whole message. The ASSERT keeps error() from being read on a
// result that holds a value, but it returns from this helper alone, so the calling test carries on
// with its next check.
template <class T>
void expect_error(const CninfoResult<T>& result, Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_EQ(result.error().kind, kind) << result.error().message();
  EXPECT_EQ(result.error().message(), message);
}

TEST(CninfoClientCreate, ChecksEndpointsThenRate) {
  // The interval is 60000 ms divided by the rate, rounded up. For 7 the quotient is 8571.4, so
  // 8572 is expected; rounding down would let seven intervals fit into slightly less than a
  // minute.
  struct Case {
    int rate;
    int interval;
  } cases[] = {{1, 60000}, {6, 10000}, {7, 8572}, {60, 1000}};
  for (const Case& c : cases) {
    auto client = CninfoClient::create(cninfo_web_endpoint, cninfo_document_endpoint, c.rate);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->interval_ms, c.interval);
    EXPECT_EQ(client->requests_per_minute, c.rate);
  }
  const auto config = Kind::InvalidProviderConfiguration;
  // The two values just outside the accepted range; 1 and 60 themselves pass in the table above.
  for (int rate : {0, 61})
    expect_error(CninfoClient::create(cninfo_web_endpoint, cninfo_document_endpoint, rate), config,
                 "CNInfo requests_per_minute must be between 1 and 60");
  // The rate of 0 is wrong here as well, yet the endpoint message is expected, which fixes the
  // order of the checks. The endpoint differs from the accepted one by its trailing slash alone:
  // the comparison is exact.
  expect_error(CninfoClient::create("https://www.cninfo.com.cn/", cninfo_document_endpoint, 0), config,
               "CNInfo endpoint must be https://www.cninfo.com.cn");
  expect_error(CninfoClient::create(cninfo_web_endpoint, "https://static.cninfo.com.cn/", 6), config,
               "CNInfo document endpoint must be https://static.cninfo.com.cn");
  // The evidence builders call this check on its own, so its bound and message must agree with
  // those of create.
  EXPECT_TRUE(validate_requests_per_minute(60));
  expect_error(validate_requests_per_minute(61), config, "CNInfo requests_per_minute must be between 1 and 60");
}

TEST_F(CninfoClientTest, GetRequestsAsSent) {
  const std::string identity = web + "/data20/companyOverview/getCompanyInfo?scode=600000";
  // Each route includes its query string, so the parameters and their order are part of what is
  // tested. The bodies differ, which shows that each call returned the answer to its own request.
  start({get_route(web + "/new/data/szse_stock.json", {bytes_response(200, "{\"stockList\":[]}")}),
         get_route(identity, {bytes_response(200, "identity")}),
         get_route(web + "/data20/financialData/getBalanceSheets?scode=600000&sign=0", {bytes_response(200, "sheet")}),
         get_route(web + "/data20/stockholderCapital/getStockStructure?scode=600000",
                   {bytes_response(200, "structure")})});
  const CninfoClient c = client();
  EXPECT_EQ(*run(c.query_security_directory()), "{\"stockList\":[]}");
  EXPECT_EQ(*run(c.query_company_identity("600000")), "identity");
  // A sign of 0 is a real value and must appear in the target as sign=0 rather than being left
  // out.
  EXPECT_EQ(*run(c.query_reported_facts("600000", 0, "balance_sheet")), "sheet");
  // The sign 5 is passed but is absent from the route: the stock_structure request carries the
  // code alone.
  EXPECT_EQ(*run(c.query_reported_facts("600000", 5, "stock_structure")), "structure");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  // One list serves all four requests, so the header set does not depend on which query is made.
  // The order is part of the comparison.
  const Headers expected = {{"Accept", "application/json"},
                            {"Referer", "https://www.cninfo.com.cn/"},
                            {"User-Agent", "kestrane/0.16 official-disclosure-research"}};
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(without_host(request), expected) << request.target;
  }
  EXPECT_EQ(sent[1].target, identity);
  // A fresh connection for every request.
  EXPECT_NE(sent[0].connection, sent[1].connection);
}

TEST_F(CninfoClientTest, SearchPostAsSent) {
  start({post_route(web + "/new/hisAnnouncement/query", {bytes_response(200, "page")})});
  auto query = CninfoDisclosureQuery::create("600000", "gssh0600000", "2024-01-01", "2024-12-31", 2, 30,
                                             {"category_ndbg_szsh", "category_bndbg_szsh"});
  EXPECT_EQ(*run(client().query_disclosures(*query)), "page");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared byte for byte. The comma between code and organisation id is sent as %2C
  // and the semicolon between categories as %3B, while the tilde in the date range stays as it is.
  // Parameters without a value are still sent with an empty one.
  EXPECT_EQ(sent[0].body,
            "pageNum=2&pageSize=30&column=szse&tabName=fulltext&plate=&stock=600000%2Cgssh0600000&searchkey=&"
            "secid=&category=category_ndbg_szsh%3Bcategory_bndbg_szsh&trade=&seDate=2024-01-01~2024-12-31&"
            "sortName=time&sortType=desc&isHLtitle=true");
  // Content-Length is worked out from the recorded body, so this list need not change when the
  // form does. It stands last because the comparison is ordered.
  const Headers expected = {
      {"Accept", "application/json"},
      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
      {"Origin", "https://www.cninfo.com.cn"},
      {"Referer", "https://www.cninfo.com.cn/new/commonUrl/pageOfSearch?url=disclosure/list/search"},
      {"User-Agent", "kestrane/0.16 official-disclosure-research"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"Content-Length", std::to_string(sent[0].body.size())}};
  EXPECT_EQ(without_host(sent[0]), expected);
}

TEST_F(CninfoClientTest, DocumentRequestAsSent) {
  // The two paths differ in the case of their extension, and both must be accepted. Only the first
  // route names a Content-Type.
  start({get_route(documents + "/finalpage/2024-04-30/1219.PDF",
                   {bytes_response(200, "%PDF-1.4", {{"Content-Type", "application/pdf; qs=0.9"}})}),
         get_route(documents + "/finalpage/2024-04-30/1220.pdf", {bytes_response(200, "%PDF-")})});
  const CninfoClient c = client();
  auto typed = run(c.fetch_document("finalpage/2024-04-30/1219.PDF"));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->bytes, "%PDF-1.4");
  // The header value is kept whole, parameters included.
  EXPECT_EQ(typed->media_type, "application/pdf; qs=0.9");
  // With no type named by the route, the result is application/pdf.
  EXPECT_EQ(run(c.fetch_document("finalpage/2024-04-30/1220.pdf"))->media_type, "application/pdf");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(without_host(sent[0]), (Headers{{"Accept", "application/pdf"},
                                            {"Referer", "https://www.cninfo.com.cn/"},
                                            {"User-Agent", "kestrane/0.16 official-disclosure-research"}}));
}

// The media type goes into the document record's JSON, which must stay UTF-8.
TEST_F(CninfoClientTest, ADocumentMediaTypeThatIsNotUtf8HasItsStrayBytesReplaced) {
  // The raw response puts two bytes that are not UTF-8 into the header value. The five-byte body
  // is the shortest one document_evidence accepts, so the same document can be carried on into a
  // record below.
  start({get_route(documents + "/finalpage/gbk.PDF",
                   {raw_response("HTTP/1.1 200 OK\r\nContent-Type: application/pdf; name=\xB1\xA8\r\n"
                                 "Content-Length: 5\r\n\r\n%PDF-")})});
  auto typed = run(client().fetch_document("finalpage/gbk.PDF"));
  ASSERT_TRUE(typed) << typed.error().message();
  // Each stray byte gets its own U+FFFD, written as EF BF BD: two bytes in, two replacement
  // characters out. The text around them is unchanged.
  EXPECT_EQ(typed->media_type, "application/pdf; name=\xEF\xBF\xBD\xEF\xBF\xBD");
  // Both times are 1, the smallest value that is not refused, and 60 is the highest rate accepted.
  auto record = document_evidence("finalpage/gbk.PDF", 1, 1, 60, *typed);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_TRUE(tessary::text::valid_utf8(json::write_compact(json::to_json(*record))));
}

TEST_F(CninfoClientTest, RefusedArgumentsCostNoPauseAndNoRequest) {
  start({});
  CninfoClient slow = client();
  // The pause is six times the ten-second limit below, so a check placed after the pause would
  // show up as a timeout instead of merely making the test slow.
  slow.interval_ms = 60000;
  // Each refusal must come back well before one interval could have passed.
  auto quickly = [](auto operation) {
    // The outer result tells whether the operation finished in time; the inner one is the client's
    // own answer.
    auto result = run(tessary::program::within(std::move(operation), std::chrono::seconds(10)));
    EXPECT_TRUE(result.has_value()) << "the refusal waited for the pause";
    using Outcome = typename decltype(result)::value_type;
    // After a timeout there is no inner result to read. A default one is returned instead so that
    // the test can go on without reading an empty outer result.
    return result ? *result : Outcome{};
  };
  const auto request = Kind::InvalidProviderRequest;
  expect_error(quickly(slow.query_company_identity("60000a")), request, "CNInfo symbol must contain six digits");
  // The first character is a full-width six, three bytes in UTF-8. The text looks like six digits
  // but is eight bytes long, so only ASCII digits count.
  expect_error(quickly(slow.query_company_identity("６00000")), request, "CNInfo symbol must contain six digits");
  expect_error(quickly(slow.query_reported_facts("600000", -1, "lift_ban")), request,
               "CNInfo fact identity is invalid");
  // Dataset names are matched with case: lift_ban is a listed name, Lift_ban is not.
  expect_error(quickly(slow.query_reported_facts("600000", 1, "Lift_ban")), request,
               "CNInfo dataset must be main_indicators, income_statement, cash_flow_statement, balance_sheet, "
               "stock_structure, lift_ban, or equity_pledge");
  // Filled in directly instead of through create, so the reversed dates reach query_disclosures
  // and the refusal has to come from the client's own check of the query.
  CninfoDisclosureQuery backwards{"600000", "gssh0600000", "2024-02-01", "2024-01-01", 1, 30, allowed_categories()};
  expect_error(quickly(slow.query_disclosures(backwards)), request, "CNInfo end session precedes start session");
  // One fault per path: another extension, a leading slash, a parent segment, a space, and a
  // question mark that would start a query string.
  for (const char* url :
       {"finalpage/a.doc", "/finalpage/a.PDF", "finalpage/../a.PDF", "finalpage/a b.PDF", "finalpage/a?.PDF"})
    expect_error(quickly(slow.fetch_document(url)), request, "CNInfo adjunct_url must be a bounded finalpage PDF path");
  EXPECT_TRUE(requests().empty());
}

TEST_F(CninfoClientTest, PausesBeforeEveryRequest) {
  start({get_route(web + "/new/data/szse_stock.json", {bytes_response(200, "{}")})});
  CninfoClient paced = client();
  paced.interval_ms = 1000;
  // The wall clock is used because the upstream records its arrival times as Unix milliseconds. It
  // is read before the first call so that the first pause can be measured too.
  const auto began = std::chrono::system_clock::now();
  ASSERT_TRUE(run(paced.query_security_directory()));
  ASSERT_TRUE(run(paced.query_security_directory()));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count();
  // Even the first request waits a full interval, although nothing came before it. The pause
  // therefore precedes the request and does not depend on an earlier one.
  EXPECT_GE(sent[0].time_unix_ms - start_ms, 1000);
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 1000);
}

TEST_F(CninfoClientTest, TextResponsesAreJudgedBodyStatusThenCap) {
  const std::string bom = "\xEF\xBB\xBF";
  // With the cap of 10 used below, the three-byte mark and seven digits fit exactly, while the
  // eleven digits of the next route are one byte too many. The 500 body is not UTF-8 and the 503
  // body is 64 bytes long, so those two responses each break two rules and show which is reported
  // first.
  start({get_route(web + "/exact", {bytes_response(200, bom + "1234567")}),
         get_route(web + "/over", {bytes_response(200, "12345678901")}),
         get_route(web + "/missing", {bytes_response(404, "not here")}),
         get_route(web + "/broken", {raw_response("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n\xFF\xFE")}),
         get_route(web + "/busy", {bytes_response(503, std::string(64, 'x'))}),
         get_route(web + "/empty", {bytes_response(204, "")}),
         get_route(web + "/moved", {bytes_response(302, "see there", {{"Location", "https://elsewhere.example/"}})}),
         get_route(web + "/cut", {raw_response("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc")})});
  const CninfoClient c = client();
  // The label passed here is what the messages below contain after "CNInfo".
  auto get = [&](const char* path) { return run(c.get_text(path, 10, "probe response")); };
  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  // The byte order mark counts towards the cap and is left in the returned text.
  EXPECT_EQ(*exact, bom + "1234567");
  expect_error(get("/over"), Kind::InvalidProviderResponse, "CNInfo probe response exceeds payload limit");
  expect_error(get("/missing"), Kind::ProviderRequestFailed, "CNInfo probe response returned HTTP 404");
  // The status is 500, but the unreadable body is reported: the text is checked before the status.
  expect_error(get("/broken"), Kind::ProviderRequestFailed,
               "failed to read CNInfo probe response: response body is not valid UTF-8");
  // The body is over the cap, but the status is reported: the status is checked before the cap.
  expect_error(get("/busy"), Kind::ProviderRequestFailed, "CNInfo probe response returned HTTP 503");
  // A 204 counts as success and gives an empty text, not an error.
  EXPECT_EQ(*get("/empty"), "");
  // The redirect is not followed; its status is returned as a failure.
  expect_error(get("/moved"), Kind::ProviderRequestFailed, "CNInfo probe response returned HTTP 302");
  // Nine bytes are promised and three arrive. The rest of the message depends on the transport, so
  // only its beginning is compared.
  auto cut = get("/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::ProviderRequestFailed);
  EXPECT_TRUE(cut.error().message().starts_with("failed to read CNInfo probe response: ")) << cut.error().message();
}

TEST_F(CninfoClientTest, SearchFailuresNameTheQueryOrTheResponse) {
  // This response closes the connection instead of answering. With no status or body to judge, the
  // message must speak of the query, where later faults speak of the response.
  json::Value closed;
  closed.set("close", true);
  start({post_route(web + "/new/hisAnnouncement/query", {closed})});
  auto query =
      CninfoDisclosureQuery::create("600000", "gssh0600000", "2024-01-01", "2024-12-31", 1, 30, allowed_categories());
  auto failed = run(client().query_disclosures(*query));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::ProviderRequestFailed);
  EXPECT_TRUE(failed.error().message().starts_with("CNInfo disclosure query failed: ")) << failed.error().message();
}

TEST_F(CninfoClientTest, SearchRedirectAndCap) {
  // The target is the service's own host, and the redirect is still not followed. A status did
  // arrive, so the message names the response.
  start({post_route(web + "/new/hisAnnouncement/query",
                    {bytes_response(302, "moved", {{"Location", "https://www.cninfo.com.cn/"}})})});
  auto query =
      CninfoDisclosureQuery::create("600000", "gssh0600000", "2024-01-01", "2024-12-31", 1, 30, allowed_categories());
  expect_error(run(client().query_disclosures(*query)), Kind::ProviderRequestFailed,
               "CNInfo disclosure response returned HTTP 302");
}

TEST_F(CninfoClientTest, UnreachableHostFailsAsClientCreation) {
  // A port nothing listens on: the connection cannot be set up.
  ::setenv("KESTRANE_UPSTREAM", "http://127.0.0.1:1", 1);
  // The kind is the same as for other transport failures; the wording tells that no connection was
  // set up.
  auto failed = run(client().query_security_directory());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::ProviderRequestFailed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to create CNInfo HTTP client: "))
      << failed.error().message();
  // Documents go to a separate endpoint, and their message says so.
  auto document = run(client().fetch_document("finalpage/a.PDF"));
  ASSERT_FALSE(document);
  EXPECT_TRUE(document.error().message().starts_with("failed to create CNInfo document HTTP client: "))
      << document.error().message();
}

TEST_F(CninfoClientTest, DocumentCapWithAndWithoutContentLength) {
  tests::support::TempDir dir;
  const std::string exact = (dir / "exact.pdf").string();
  const std::string over = (dir / "over.pdf").string();
  // The signature takes five bytes, so document_cap - 5 fillers bring the file to the cap exactly.
  // One more byte, added after the first file is written, makes the second file the smallest that
  // is too large.
  std::string bytes = "%PDF-" + std::string(document_cap - 5, 'x');
  tests::support::write_file(exact, bytes);
  bytes.push_back('x');
  tests::support::write_file(over, bytes);
  // Each size is served with and without a declared length. Without one the excess shows only
  // while the body is being read, so the cap must hold there as well.
  start({get_route(documents + "/finalpage/exact.PDF", {file_response(exact)}),
         get_route(documents + "/finalpage/over.PDF", {file_response(over)}),
         get_route(documents + "/finalpage/exact-chunked.PDF", {chunked_file(exact)}),
         get_route(documents + "/finalpage/over-chunked.PDF", {chunked_file(over)}),
         get_route(documents + "/finalpage/refused-large.PDF", {chunked_file(over, 404)})});
  const CninfoClient c = client();
  auto at_limit = run(c.fetch_document("finalpage/exact.PDF"));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->bytes.size(), document_cap);
  EXPECT_EQ(run(c.fetch_document("finalpage/exact-chunked.PDF"))->bytes.size(), document_cap);
  expect_error(run(c.fetch_document("finalpage/over.PDF")), Kind::InvalidProviderResponse,
               "CNInfo document exceeds 32 MiB");
  expect_error(run(c.fetch_document("finalpage/over-chunked.PDF")), Kind::InvalidProviderResponse,
               "CNInfo document exceeds 32 MiB");
  // A refused body is drained at most to the cap; the status is what fails.
  expect_error(run(c.fetch_document("finalpage/refused-large.PDF")), Kind::ProviderRequestFailed,
               "CNInfo document returned HTTP 404");
}

TEST_F(CninfoClientTest, DocumentStatusAndReadFailures) {
  // The last two routes promise 100 bytes and send fewer, one under a 200 and one under a 500.
  start({get_route(documents + "/finalpage/missing.PDF", {bytes_response(404, "no such file")}),
         get_route(documents + "/finalpage/moved.PDF", {bytes_response(301, "", {{"Location", "https://x.example/"}})}),
         get_route(documents + "/finalpage/empty.PDF", {bytes_response(200, "")}),
         get_route(documents + "/finalpage/html.PDF",
                   {bytes_response(200, "<html></html>", {{"Content-Type", "text/html"}})}),
         get_route(documents + "/finalpage/cut.PDF",
                   {raw_response("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n%PDF-1.4")}),
         get_route(documents + "/finalpage/refused-cut.PDF",
                   {raw_response("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nerr")})});
  const CninfoClient c = client();
  expect_error(run(c.fetch_document("finalpage/missing.PDF")), Kind::ProviderRequestFailed,
               "CNInfo document returned HTTP 404");
  expect_error(run(c.fetch_document("finalpage/moved.PDF")), Kind::ProviderRequestFailed,
               "CNInfo document returned HTTP 301");
  // An empty body is a successful fetch. It is document_evidence that later refuses anything
  // shorter than the PDF signature.
  EXPECT_TRUE(run(c.fetch_document("finalpage/empty.PDF"))->bytes.empty());
  // The client passes on bytes and type as received and does not look for a PDF; that check also
  // belongs to document_evidence.
  auto html = run(c.fetch_document("finalpage/html.PDF"));
  EXPECT_EQ(html->bytes, "<html></html>");
  EXPECT_EQ(html->media_type, "text/html");
  // Both give the read failure, so an incomplete body is reported ahead of the 500 status. A 404
  // with a complete body, as above, is reported by its status.
  for (const char* url : {"finalpage/cut.PDF", "finalpage/refused-cut.PDF"}) {
    auto cut = run(c.fetch_document(url));
    ASSERT_FALSE(cut) << url;
    EXPECT_EQ(cut.error().kind, Kind::ProviderRequestFailed);
    EXPECT_TRUE(cut.error().message().starts_with("failed to read CNInfo document: ")) << cut.error().message();
  }
}

}  // namespace
}  // namespace ashare::cninfo_provider
