// kestrane_sina_fundamentals against the fake upstream: the argument checks in
// their order (none sends a request), one dataset record, the valuation record
// with the exact response bytes, the five requests of a bundle and the bundle
// that its first failed request ends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Array;
using json::Value;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::expect_aborted_with;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string valuation_fixture = fixtures + "/hq.sinajs.cn/valuation-sh600000.gbk";

std::string report_fixture(std::string_view code) {
  return fixtures + "/quotes.sina.cn/finance-report-sh600000-" + std::string(code) + ".json";
}

// The first path segment is the real host, which the fake server takes as part of the path.
// `limit` becomes the `num` parameter, and 20 is what the program sends when REPORT_LIMIT is left
// out.
std::string report_target(std::string_view code, int limit = 20) {
  return "/quotes.sina.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=sh600000&source=" +
         std::string(code) + "&page=1&num=" + std::to_string(limit);
}

const std::string valuation_target = "/hq.sinajs.cn/list=sh600000,sh600000_i";

// A route answered from one fixture file.
Value file_route(const std::string& target, const std::string& file, int status = 200) {
  return get_route(target, Array{file_response(file, status)});
}

// The helper returns a value, so it cannot use an ASSERT; it throws instead, and GoogleTest
// reports the exception as a failure of the running test.
FakeUpstream start(Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

// Every dataset and the valuation answered from the fixtures of sh600000.
Array bundle_routes() {
  // The order matters to one test, which replaces entry 2, the balance sheet `fzb`, by position;
  // changing the list of codes changes which request fails there.
  Array routes;
  for (std::string_view code : {"gjzb", "lrb", "fzb", "llb"}) {
    routes.push_back(file_route(report_target(code), report_fixture(code)));
  }
  routes.push_back(file_route(valuation_target, valuation_fixture));
  return routes;
}

// KESTRANE_UPSTREAM points the program at the given fake server for this one run, so each test can
// use a server with its own routes and log.
ProgramResult run(const FakeUpstream& upstream, const std::vector<std::string>& args) {
  return run_program("kestrane_sina_fundamentals", args, {}, {{"KESTRANE_UPSTREAM", upstream.base_url()}});
}

// Keeps only these three headers and compares them in the order they were recorded, so a repeated
// or reordered one fails too, while others such as Host are ignored. `accept` is a parameter
// because reports ask for application/json and the valuation for any type.
void expect_sina_headers(const RecordedRequest& request, const std::string& accept) {
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : request.headers) {
    if (name == "Accept" || name == "Referer" || name == "User-Agent") sent.emplace_back(name, value);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"Accept", accept},
                      {"Referer", "https://finance.sina.com.cn/"},
                      {"User-Agent", "kestrane/0.16 permissioned-fundamentals-research"}}));
}

// These texts are without the final line feed; the argument test adds it when it compares.
const std::string general_usage = "Usage: kestrane_sina_fundamentals <report|valuation|all> [arguments]";
const std::string report_usage =
    "Usage: kestrane_sina_fundamentals report <SYMBOL> <DATASET> [REPORT_LIMIT] [REQUESTS_PER_MINUTE]";
const std::string valuation_usage = "Usage: kestrane_sina_fundamentals valuation <SYMBOL> [REQUESTS_PER_MINUTE]";
const std::string all_usage = "Usage: kestrane_sina_fundamentals all <SYMBOL> [REPORT_LIMIT] [REQUESTS_PER_MINUTE]";
const std::string rate_failure = "Kestrane Sina fundamentals configuration failed: "
                                 "Sina fundamentals requests_per_minute must be between 1 and 30";

TEST(KestraneSinaFundamentals, ArgumentFailuresInCheckOrderSendNoRequest) {
  // All five routes are in place although none should be used: a request sent by mistake would be
  // answered and logged, and the check after the loop would find it.
  FakeUpstream upstream = start(bundle_routes());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // A row with several faults shows which check wins. `report BAD Summary 25 0` has a bad symbol,
  // dataset, limit and rate and must report the rate; with the rate left out, `SH600000 Summary
  // 25` must report the symbol. Commands, symbols and dataset names are case-sensitive, and a
  // number with a leading space is refused.
  const std::vector<Case> cases = {
      {{}, general_usage},
      {{"Report", "sh600000", "summary"}, "unknown kestrane_sina_fundamentals command: Report"},
      {{"report", "sh600000"}, report_usage},
      {{"report", "sh600000", "summary", "20", "30", "x"}, report_usage},
      {{"valuation"}, valuation_usage},
      {{"valuation", "sh600000", "30", "x"}, valuation_usage},
      {{"all"}, all_usage},
      {{"all", "sh600000", "20", "30", "x"}, all_usage},
      // REPORT_LIMIT is read before REQUESTS_PER_MINUTE.
      {{"all", "sh600000", "abc"}, "REPORT_LIMIT must be an integer"},
      {{"all", "sh600000", "abc", "xyz"}, "REPORT_LIMIT must be an integer"},
      {{"all", "sh600000", "2147483648"}, "REPORT_LIMIT must be an integer"},
      {{"report", "sh600000", "summary", "20", "1.5"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"valuation", "sh600000", " 30"}, "REQUESTS_PER_MINUTE must be an integer"},
      // The rate is checked before the symbol, the dataset and the limit.
      {{"valuation", "sh600000", "31"}, rate_failure},
      {{"all", "sh600000", "20", "0"}, rate_failure},
      {{"report", "BAD", "Summary", "25", "0"}, rate_failure},
      // The provider's own checks come before its first pause.
      {{"all", "sh600000", "25"},
       "Kestrane Sina fundamentals bundle failed: Sina report limit must be between 1 and 20"},
      {{"report", "sh600000", "Summary"},
       "Kestrane Sina financial report failed: "
       "Sina dataset must be summary, income_statement, balance_sheet, or cash_flow_statement"},
      {{"report", "SH600000", "Summary", "25"},
       "Kestrane Sina financial report failed: Sina fundamentals symbol must use sh, sz, or bj plus six digits"},
      {{"valuation", "sz00001"},
       "Kestrane Sina valuation failed: Sina fundamentals symbol must use sh, sz, or bj plus six digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expect_aborted_with(run(upstream, c.args), c.line + "\n");
  }
  // One server is shared by all rows, so this single check covers each of them.
  EXPECT_TRUE(logged(upstream).empty());
}

TEST(KestraneSinaFundamentals, ReportPrintsOneDatasetRecordAfterItsPause) {
  FakeUpstream upstream = start({file_route(report_target("fzb", 5), report_fixture("fzb"))});
  // Taken before the program starts, so the time measured up to the request includes the start-up;
  // the test can only demand a lower bound.
  const std::int64_t started = tessary::program::now_unix_ms();
  Value record = one_document(run(upstream, {"report", "sh600000", "balance_sheet", "5", "30"}));
  const std::string body = read_file(report_fixture("fzb"));

  EXPECT_EQ(*record.find("contract"), Value("kestrane.sina-financial-dataset-evidence.v1"));
  EXPECT_EQ(*record.find("dataset"), Value("balance_sheet"));
  EXPECT_EQ(*record.find("provider_source_code"), Value("fzb"));
  // The record names the real host, not the mirror.
  EXPECT_EQ(*record.find("source_uri"), Value("https://quotes.sina.cn" + report_target("fzb", 5).substr(15)));
  EXPECT_EQ(*record.find("raw_payload"), Value(body));
  // The digest is over the response bytes as they came, so it can be recomputed from raw_payload
  // alone.
  EXPECT_EQ(*record.find("source_digest"), Value(ashare::digest::sha256_digest_bytes(body)));
  EXPECT_EQ(json::write_compact(*record.find("source_effective_dates")), R"(["20221231","20230930","20231231"])");
  EXPECT_EQ(*record.find("requested_report_limit"), Value(5));
  EXPECT_EQ(*record.find("requests_per_minute"), Value(30));
  EXPECT_EQ(*record.find("response"), *json::parse(body));

  std::vector<RecordedRequest> requests = logged(upstream);
  ASSERT_EQ(requests.size(), 1u);
  expect_sina_headers(requests[0], "application/json");
  // The pause comes before the first request as well: 2000 ms at 30 a minute.
  EXPECT_GE(requests[0].time_unix_ms - started, 2000);
  // The time is stored as a decimal string, so it is parsed before comparing; it may not lie
  // before the moment the request was recorded.
  EXPECT_GE(std::stoll(std::string(record.find("retrieved_at_unix_ms")->as_string())), requests[0].time_unix_ms);
}

TEST(KestraneSinaFundamentals, ValuationKeepsTheExactResponseBytes) {
  FakeUpstream upstream = start({file_route(valuation_target, valuation_fixture)});
  Value record = one_document(run(upstream, {"valuation", "sh600000"}));
  const std::string payload = read_file(valuation_fixture);

  EXPECT_EQ(*record.find("contract"), Value("kestrane.sina-valuation-evidence.v1"));
  EXPECT_EQ(*record.find("source_uri"), Value("https://hq.sinajs.cn/list=sh600000,sh600000_i"));
  EXPECT_EQ(*record.find("source_digest"), Value(ashare::digest::sha256_digest_bytes(payload)));
  EXPECT_EQ(*record.find("digest_scope"), Value("exact-response-bytes"));
  // The record keeps two separate dates: the quote's own time, on 2024-03-29, and the report's
  // date, 20240331, which lies two days later.
  EXPECT_EQ(*record.find("quote_effective_at"), Value("2024-03-29T15:00:00+08:00"));
  EXPECT_EQ(*record.find("report_effective_date"), Value("20240331"));
  // The share count is scaled by 10000: 2935208.035 * 10000 is 29352080350 shares, and at a price
  // of 8.3 the market value is 243622266905. The doubles are compared exactly, so the order of the
  // operations counts: a program that multiplied in another order could differ in the last bit.
  EXPECT_EQ(record.find("inputs")->find("total_shares")->as_double(), 2935208.035 * 10000);
  EXPECT_EQ(record.find("circulating_market_cap")->as_double(), 2935208.035 * 10000 * 8.3);
  EXPECT_EQ(record.find("price_book")->as_double(), 8.3 / 22.13);

  std::vector<RecordedRequest> requests = logged(upstream);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, valuation_target);
  expect_sina_headers(requests[0], "*/*");
}

TEST(KestraneSinaFundamentals, AllSendsFiveRequestsInOrderAndPrintsTheBundle) {
  FakeUpstream upstream = start(bundle_routes());
  Value bundle = one_document(run(upstream, {"all", "sh600000"}));

  // The valuation comes last, after the four reports, and each report target has the default limit
  // of 20.
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{report_target("gjzb"), report_target("lrb"),
                                                          report_target("fzb"), report_target("llb"),
                                                          valuation_target}));
  EXPECT_EQ(*bundle.find("contract"), Value("kestrane.sina-fundamentals-bundle.v1"));
  EXPECT_EQ(json::write_compact(*bundle.find("acquired_datasets")),
            R"(["summary","income_statement","balance_sheet","cash_flow_statement"])");
  EXPECT_EQ(json::write_compact(*bundle.find("missing_components")),
            R"(["historical-point-in-time-valuation","provider-revision-history",)"
            R"("independent-source-reconciliation","complete-policy-interpretation"])");
  // Stops the test when the count is wrong, since entry 3 is read next; reports keep the request
  // order, so that entry is the cash flow statement, `llb`.
  ASSERT_EQ(bundle.find("reports")->as_array().size(), 4u);
  EXPECT_EQ(*bundle.find("reports")->as_array()[3].find("provider_source_code"), Value("llb"));
  EXPECT_EQ(*bundle.find("valuation")->find("symbol"), Value("sh600000"));
  // No rate was given, so 30 is the default.
  EXPECT_EQ(*bundle.find("requests_per_minute"), Value(30));
}

TEST(KestraneSinaFundamentals, TheFirstFailedRequestEndsTheBundle) {
  Array routes = bundle_routes();
  // The body stays the usual fixture and only the status changes to 502, so the status alone must
  // make the program give up.
  routes[2] = file_route(report_target("fzb"), report_fixture("fzb"), 502);
  FakeUpstream upstream = start(std::move(routes));
  expect_aborted_with(run(upstream, {"all", "sh600000"}),
                      "Kestrane Sina fundamentals bundle failed: Sina financial report endpoint returned HTTP 502\n");
  // No valuation request and no fourth dataset.
  EXPECT_EQ(logged_targets(upstream),
            (std::vector<std::string>{report_target("gjzb"), report_target("lrb"), report_target("fzb")}));
}

}  // namespace
