// The two requests against the fake upstream: what is sent, the order of the
// body, status and size checks, the caps, the time-out of the enrichment
// import's configuration and the failure texts of each stage. The clients here
// skip their pause (delay_ms 0); the program's tests keep it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/async.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_fundamentals_provider;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::RecordedRequest;
using tests::fake_upstream::get_route;
using tests::support::run;
using Kind = SinaFundamentalsError::Kind;

// The path expected for symbol sh600000, dataset "summary" and limit 20, the arguments that the
// report helper below passes.
const std::string report_path =
    "/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=sh600000&source=gjzb&page=1&num=20";
// The fake upstream sees the real host as the first path segment, so one server can stand for
// several hosts and a test can tell which was addressed.
const std::string report_target = "/quotes.sina.cn" + report_path;
const std::string valuation_target = "/hq.sinajs.cn/list=sh600000,sh600000_i";

// A chunked response does not declare its length up front, so an oversized one is noticed only
// while the body is being read.
json::Value response(int status, std::string_view body, bool chunked = false) {
  json::Value r = tests::fake_upstream::bytes_response(status, body);
  if (chunked) r.set("chunked", true);
  return r;
}

// A fake upstream that the process's requests go to while it lives.
struct Upstream {
  FakeUpstream fake;

  // The server must be running before its address can be exported. The variable belongs to the
  // whole process, so two of these must not overlap: the first to be destroyed would unset it for
  // the other.
  explicit Upstream(json::Array routes) : fake(start(std::move(routes))) {
    setenv("KESTRANE_UPSTREAM", fake.base_url().c_str(), 1);
  }
  // The destructor body runs before the member is destroyed, so the variable is gone before the
  // server stops.
  ~Upstream() { unsetenv("KESTRANE_UPSTREAM"); }

  static FakeUpstream start(json::Array routes) {
    auto started = tests::fake_upstream::start_routes(std::move(routes));
    // Thrown because the fatal gtest assertions cannot be used in a function that returns a value.
    if (!started) throw std::runtime_error(started.error().message());
    return std::move(*started);
  }

  std::vector<RecordedRequest> requests() const { return tests::fake_upstream::logged(fake); }
};

SinaFundamentalsClient unpaced(const SinaFundamentalsConfiguration& configuration = program_configuration) {
  auto client = SinaFundamentalsClient::create(configuration, 30);
  if (!client) throw std::runtime_error(client.error().message());
  // Overwritten after create, on the public field that the request code reads for its pause.
  client->delay_ms = 0;
  return *client;
}

// Runs the coroutine to its end and hands back the result, so the tests read as plain sequential
// calls.
SinaFundamentalsResult<std::string> report(const SinaFundamentalsClient& client) {
  return run(client.query_financial_report("sh600000", "summary", 20));
}

SinaFundamentalsResult<std::string> valuation(const SinaFundamentalsClient& client) {
  return run(client.query_valuation_payload("sh600000"));
}

TEST(SinaFundamentalsClientRequestTest, SendsTheThreeHeadersOnAFreshConnectionEachTime) {
  Upstream upstream(
      {get_route(report_target, {response(200, "{}")}), get_route(valuation_target, {response(200, "x")})});
  SinaFundamentalsClient client = unpaced();
  EXPECT_EQ(report(client), "{}");
  EXPECT_EQ(valuation(client), "x");
  std::vector<RecordedRequest> sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Differing connection ids show that the second request did not reuse the first one's
  // connection.
  EXPECT_NE(sent[0].connection, sent[1].connection);
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : sent[i].headers) {
      // Host is left out, and the rest are compared as a whole list, so an extra, missing or
      // reordered header fails.
      if (header.first != "Host") headers.push_back(header);
    }
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Accept", i == 0 ? "application/json" : "*/*"},
                           {"Referer", "https://finance.sina.com.cn/"},
                           {"User-Agent", "kestrane/0.16 permissioned-fundamentals-research"}}));
    EXPECT_EQ(sent[i].body, "");
  }
}

TEST(SinaFundamentalsClientRequestTest, StatusOutside2xxFailsOnceTheBodyIsRead) {
  // Responses are served in the order listed, one per request, so the calls below must keep step
  // with them. 299 and 300 sit on either side of the accepted range.
  Upstream upstream({get_route(report_target, {response(299, "{}"), response(300, "{}"), response(404, "{}"),
                                           response(404, "\xff\xfe"), response(302, "")}),
                     get_route(valuation_target, {response(404, "x"), response(500, std::string(70000, 'x'))})});
  SinaFundamentalsClient client = unpaced();
  EXPECT_EQ(report(client), "{}");
  EXPECT_EQ(report(client).error(),
            SinaFundamentalsError::request_failed("Sina financial report endpoint returned HTTP 300"));
  EXPECT_EQ(report(client).error(),
            SinaFundamentalsError::request_failed("Sina financial report endpoint returned HTTP 404"));
  // Read and decoded before the status is looked at.
  EXPECT_EQ(report(client).error(), SinaFundamentalsError::request_failed(
                                        "failed to read Sina financial report response: "
                                        "response body is not valid UTF-8"));
  // A redirect is not followed.
  EXPECT_EQ(report(client).error().message(), "Sina financial report endpoint returned HTTP 302");
  // The second valuation body has 70000 bytes, above the 64 KiB (65536) limit, so both the status
  // and the size would fail it.
  EXPECT_EQ(valuation(client).error(),
            SinaFundamentalsError::request_failed("Sina valuation endpoint returned HTTP 404"));
  // The status is judged before the size.
  EXPECT_EQ(valuation(client).error().message(), "Sina valuation endpoint returned HTTP 500");
}

TEST(SinaFundamentalsClientRequestTest, ReportTextUpTo8MiBAndNoMore) {
  // Exactly at the limit, which must pass; one more byte must not.
  const std::string at_cap(maximum_report_bytes, 'a');
  // In order: at the cap, one over with a declared length, one over in chunks, one over with a
  // failed status, and a small body that starts with a byte-order mark.
  Upstream upstream({get_route(report_target, {response(200, at_cap), response(200, at_cap + "a"),
                                           response(200, at_cap + "a", true), response(404, at_cap + "a"),
                                           response(200, "\xEF\xBB\xBF{}")})});
  SinaFundamentalsClient client = unpaced();
  auto whole = report(client);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->size(), maximum_report_bytes);
  const auto too_large = SinaFundamentalsError::invalid_response("Sina financial report payload exceeds 8 MiB");
  EXPECT_EQ(report(client).error(), too_large);  // refused by its declared length
  EXPECT_EQ(report(client).error(), too_large);  // chunked: refused once past the cap
  EXPECT_EQ(report(client).error().message(), "Sina financial report endpoint returned HTTP 404");
  // A byte-order mark is kept as a character.
  EXPECT_EQ(report(client), "\xEF\xBB\xBF{}");
}

TEST(SinaFundamentalsClientRequestTest, ValuationPayloadOf1ByteTo64KiB) {
  const std::string at_cap(maximum_valuation_bytes, '\xc6');  // bytes, never decoded
  // Sizes in order: 0, 1, the cap, and one over the cap, first with a declared length and then in
  // chunks. The two ends of the range pass, and the three outside it share one message.
  Upstream upstream({get_route(valuation_target, {response(200, ""), response(200, "v"), response(200, at_cap),
                                              response(200, at_cap + "x"), response(200, at_cap + "x", true)})});
  SinaFundamentalsClient client = unpaced();
  const auto size = SinaFundamentalsError::invalid_response("Sina valuation payload must be 1 byte to 64 KiB");
  EXPECT_EQ(valuation(client).error(), size);
  EXPECT_EQ(valuation(client), "v");
  EXPECT_EQ(valuation(client), at_cap);
  EXPECT_EQ(valuation(client).error(), size);
  EXPECT_EQ(valuation(client).error(), size);
}

TEST(SinaFundamentalsClientRequestTest, NoConnectionIsAFailureToCreateTheClient) {
  std::string closed;
  {
    // Started just to obtain an address; leaving the block stops the server, so nothing should be
    // listening there afterwards.
    Upstream gone({});
    closed = gone.fake.base_url();
  }
  // Has to come after the block, because the destructor of gone unsets the variable.
  setenv("KESTRANE_UPSTREAM", closed.c_str(), 1);
  SinaFundamentalsClient client = unpaced();
  auto failed_report = report(client);
  auto failed_valuation = valuation(client);
  unsetenv("KESTRANE_UPSTREAM");
  EXPECT_EQ(failed_report.error().kind, Kind::RequestFailed);
  // Only the prefix is compared, since the rest comes from the connection error.
  EXPECT_TRUE(failed_report.error().message().starts_with("failed to create Sina fundamentals HTTP client: "))
      << failed_report.error().message();
  EXPECT_TRUE(failed_valuation.error().message().starts_with("failed to create Sina valuation HTTP client: "))
      << failed_valuation.error().message();
}

TEST(SinaFundamentalsClientRequestTest, ConfiguredTimeOutEndsAStalledRequest) {
  json::Value stalled = response(200, "{}");
  // The server waits 3000 ms against a time-out of 300 ms, a wide margin that keeps a slow machine
  // from changing the outcome.
  stalled.set("delay_ms", 3000);
  Upstream upstream({get_route(report_target, {stalled}), get_route(valuation_target, {stalled})});
  // The enrichment import's settings with a shorter time-out, so the test
  // waits less than the 30 s the import uses.
  SinaFundamentalsConfiguration quick = program_configuration;
  quick.request_timeout = std::chrono::milliseconds(300);
  SinaFundamentalsClient client = unpaced(quick);
  // With a time-out configured, sending and reading share one text, so the expected message does
  // not depend on which of them was cut off.
  EXPECT_EQ(report(client).error(),
            SinaFundamentalsError::request_failed("Sina financial report request timed out or failed: TimeoutError"));
  EXPECT_EQ(valuation(client).error(),
            SinaFundamentalsError::request_failed("Sina valuation request timed out or failed: TimeoutError"));
}

TEST(SinaFundamentalsClientRequestTest, TimedConfigurationWordsReadFailuresAsTimedOutOrFailed) {
  // No time-out happens here. The 404 carries a body that is not valid UTF-8, so the read fails
  // before the status is judged, and the timed wording is used because the configuration has a
  // time-out.
  Upstream upstream({get_route("/quotes.sina.com.cn" + report_path, {response(404, "\xff")})});
  auto failure = report(unpaced(enrichment_import_configuration));
  EXPECT_EQ(failure.error(),
            SinaFundamentalsError::request_failed(
                "Sina financial report request timed out or failed: response body is not valid UTF-8"));
}

TEST(SinaFundamentalsClientRequestTest, BadInputsSendNothing) {
  Upstream upstream({});
  SinaFundamentalsClient client = unpaced();
  // 21 is one above the allowed limit, the symbol in the next call has seven digits, and the
  // bundle's limit of 0 is one below the range.
  EXPECT_EQ(run(client.query_financial_report("sh600000", "summary", 21)).error().kind, Kind::InvalidRequest);
  EXPECT_EQ(run(client.query_valuation_payload("sh6000001")).error().kind, Kind::InvalidRequest);
  EXPECT_EQ(run(client.fetch_bundle("sh600000", 0)).error().message(), "Sina report limit must be between 1 and 20");
  // The fake logs what it receives, so an empty log shows that the inputs were refused before any
  // request went out.
  EXPECT_TRUE(upstream.requests().empty());
}

// ---- Fetches ----------------------------------------------------------------

TEST(SinaFundamentalsFetchTest, EnrichmentConfigurationAsksTheOlderHostAndNamesIt) {
  const std::string body =
      R"({"result":{"status":{"code":0},"data":{"report_count":"1","report_date":[{"date_value":"20231231",)"
      R"("date_description":"d","date_type":4}],"report_list":{"20231231":{"data":[]}}}}})";
  // Only the older host has a route, so a request to the other one would not get this body.
  Upstream upstream({get_route("/quotes.sina.com.cn" + report_path, {response(200, body)})});
  auto record = run(unpaced(enrichment_import_configuration).fetch_report_evidence("sh600000", "summary", 20));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The evidence names the real https address, although the request went to the fake upstream.
  EXPECT_EQ(record->source_uri, "https://quotes.sina.com.cn" + report_path);
  // The raw payload is kept byte for byte beside the decoded fields.
  EXPECT_EQ(record->payload.raw_payload, body);
  EXPECT_EQ(record->retrieval.requests_per_minute, 30);
  EXPECT_GT(record->retrieval.retrieved_at_unix_ms, 0u);
}

TEST(SinaFundamentalsFetchTest, BundleFailsWholeOnItsValuation) {
  const std::string body =
      R"({"result":{"status":{"code":0},"data":{"report_count":"1","report_date":[{"date_value":"20231231",)"
      R"("date_description":"d","date_type":4}],"report_list":{"20231231":{"data":[]}}}}})";
  // A prefix route, because the report paths differ in their query; its single response answers
  // all four.
  json::Value any_report = get_route("/quotes.sina.cn/cn/api/openapi.php/", {response(200, body)});
  any_report.set("match", "prefix");
  // The payload holds sh600000 but not sh600000_i, so the request succeeds and the decoding fails.
  Upstream upstream({any_report, get_route(valuation_target, {response(200, "var hq_str_sh600000=\"1\";")})});
  auto bundle = run(unpaced().fetch_bundle("sh600000", 20));
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error(), SinaFundamentalsError::invalid_response("Sina quote payload is missing sh600000_i"));
  std::vector<std::string> targets;
  for (const RecordedRequest& r : upstream.requests()) targets.push_back(r.target);
  // Four reports and one valuation: the reports were fetched in full, yet the caller receives only
  // the error.
  ASSERT_EQ(targets.size(), 5u);
  // The fourth target is the last dataset of the table, so this checks that the reports went out
  // in table order before the valuation.
  EXPECT_TRUE(targets[3].find("source=llb") != std::string::npos) << targets[3];
  EXPECT_EQ(targets[4], valuation_target);
}

}  // namespace
