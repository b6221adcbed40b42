// The regime client against the fake upstream: what each fetch sends, in what
// order, how a failed request or page is worded, and the spot walk cut at its
// page limit. The clients here pause 0 ms; the program's own pauses are
// checked end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ashare/regime_provider/regime_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::regime_provider;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Kind = RegimeEvidenceError::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The upstream host is the first path segment, so one fake server can stand in for several hosts.
// The session count is part of the target, which lets one test script separate answers for 65 and
// 70 sessions.
std::string kline_target(std::string_view symbol, int sessions = 65) {
  return "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" +
         std::string(symbol) + "&scale=240&ma=no&datalen=" + std::to_string(sessions);
}

// num=100 sets the page size, so spot_page(100) is a full page and anything less is a short one.
std::string page_target(int page) {
  return "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=" +
         std::to_string(page) + "&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page";
}

// Bars on 2024-12-16 .. 2024-12-20, closing 10, 11, ...; the last `count`.
std::string kline_body(int count = 5) {
  // A count of 5 runs i from 0 to 4; a count of 2 gives 19 and 20 December, closing 13 and 14. The
  // window ends on the 20th either way.
  json::Array bars;
  for (int i = 5 - count; i < 5; ++i) {
    const std::string close = std::to_string(10 + i);
    json::Value bar;
    bar.set("day", "2024-12-" + std::to_string(16 + i));
    bar.set("open", close);
    bar.set("high", close);
    bar.set("low", close);
    bar.set("close", close);
    bar.set("volume", "1000");
    bars.push_back(std::move(bar));
  }
  return json::write_compact(json::Value(std::move(bars)));
}

// `count` spot rows from sh600000 on, every one a point above its settlement.
std::string spot_page(int count, int first = 0) {
  // first shifts the codes so that a second page does not repeat the first: spot_page(3, 100)
  // holds sh600100 to sh600102.
  json::Array rows;
  for (int i = 0; i < count; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", 600000 + first + i);
    json::Value row;
    row.set("symbol", "sh" + std::string(code));
    row.set("code", std::string(code));
    row.set("name", "Row");
    row.set("trade", "11.00");
    row.set("settlement", "10.00");
    row.set("ticktime", "15:00:00");
    rows.push_back(std::move(row));
  }
  return json::write_compact(json::Value(std::move(rows)));
}

// The remaining headers keep their order, so comparing the result with a list also fails on an
// extra, absent or reordered header.
Headers without_host(const RecordedRequest& request) {
  Headers out;
  for (const auto& header : request.headers) {
    if (header.first != "Host") out.push_back(header);
  }
  return out;
}

class RegimeClientRequestTest : public tests::fake_upstream::UpstreamTest {
 protected:
  // The delay is cleared after create, so requests_per_minute stays 30 and still reaches the
  // records.
  static RegimeEvidenceClient client() {
    RegimeEvidenceClient out = RegimeEvidenceClient::create(30).value();
    out.sina.delay_ms = 0;
    return out;
  }
};

TEST_F(RegimeClientRequestTest, BenchmarkRequestAsSentAndItsFailures) {
  // The lone 65-session answer serves two fetches in this test, the first and the one with the
  // malformed session.
  start({get_route(kline_target("sh000985"), {bytes_response(200, kline_body())}),
         get_route(kline_target("sh000985", 70), {bytes_response(503, "busy")})});
  auto record = run(client().fetch_benchmark("2024-12-20", 65));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->bars.size(), 5u);
  EXPECT_EQ(record->requests_per_minute, 30);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kline_target("sh000985"));
  EXPECT_EQ(without_host(sent[0]), (Headers{{"Accept", "application/json"},
                                            {"Referer", "https://finance.sina.com.cn/"},
                                            {"User-Agent", "kestrane/0.15 permissioned-research"}}));
  EXPECT_GE(record->provenance.retrieved_at_unix_ms, static_cast<std::uint64_t>(sent[0].time_unix_ms));

  auto refused = run(client().fetch_benchmark("2024-12-20", 70));
  EXPECT_EQ(refused.error(),
            (RegimeEvidenceError{Kind::InvalidRegimeResponse,
                                 "benchmark retrieval failed: Sina daily endpoint returned HTTP 503"}));

  // Refused by the Sina client before any request.
  auto one = run(client().fetch_benchmark("2024-12-20", 1));
  EXPECT_EQ(one.error().message(),
            "benchmark retrieval failed: Sina daily history sessions must be between 2 and 1023");
  // Still the first fetch and the 503 one: the one-session call added nothing.
  EXPECT_EQ(requests().size(), 2u);

  // The session's form is judged after the request.
  auto malformed = run(client().fetch_benchmark("2024-12-2", 65));
  EXPECT_EQ(malformed.error(),
            (RegimeEvidenceError{Kind::InvalidRegimeInput, "completed-through session must use YYYY-MM-DD"}));
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(RegimeClientRequestTest, IndustriesInCatalogOrderEachFailureItsOwn) {
  const auto catalog = csi_industry_index_catalog();
  json::Array routes;
  // One route per catalog entry, three spoiled in different ways: an HTTP error, a bar opening at
  // zero and an empty history. Each must become a failure text without stopping the rest.
  for (const auto& row : catalog) {
    std::string body = kline_body();
    int status = 200;
    if (row.official_index_code == "000987") status = 500, body = "down";
    if (row.official_index_code == "000990")
      body = R"([{"day":"2024-12-20","open":"0","high":"1","low":"1",)"
             R"("close":"1","volume":"1"}])";
    if (row.official_index_code == "932076") body = "[]";
    routes.push_back(get_route(kline_target(row.sina_symbol, 30), {bytes_response(status, body)}));
  }
  start(std::move(routes));
  // Just the bars are filled in; they come from the same body as the good industries, so the
  // sessions line up.
  CsiAllShareRegimeEvidence benchmark;
  benchmark.bars =
      normalize_bars(ashare::sina_provider::decode_sina_daily_history(kline_body()).value(), "2024-12-20").value();
  auto fetched = run(client().fetch_industries("2024-12-20", benchmark, 30));

  EXPECT_EQ(fetched.failures,
            (std::vector<std::string>{"industry-000987: Sina daily endpoint returned HTTP 500",
                                      "industry-000990: daily history contains an incomplete or non-positive bar",
                                      "industry-932076: Sina returned no daily history"}));
  // Eleven entries less three failures leave eight records. The order is the catalog's rather than
  // numeric: 932075 stands between 000991 and 000993.
  std::vector<std::string> built;
  for (const auto& record : fetched.records) built.push_back(record.definition.official_index_code);
  EXPECT_EQ(built,
            (std::vector<std::string>{"000986", "000988", "000989", "000991", "932075", "000993", "000994", "000995"}));

  // Every index is asked for, in catalog order; each record's time is taken
  // after its own response.
  auto sent = requests();
  // Eleven requests for eleven entries show that the HTTP 500 was not retried. The assertion also
  // guards the indexing of sent below.
  ASSERT_EQ(sent.size(), 11u);
  for (std::size_t i = 0; i < catalog.size(); ++i) EXPECT_EQ(sent[i].target, kline_target(catalog[i].sina_symbol, 30));
  // Matched by target, not by index, because failures leave gaps: the second record is 000988
  // while the second request was for 000987.
  for (const auto& record : fetched.records) {
    for (const auto& request : sent) {
      if (request.target == kline_target(record.definition.sina_symbol, 30)) {
        EXPECT_GE(record.provenance.retrieved_at_unix_ms, static_cast<std::uint64_t>(request.time_unix_ms));
      }
    }
  }
}

TEST_F(RegimeClientRequestTest, BreadthReadsFullPagesThenAShortOne) {
  // Page 1 is full, so the walk goes on; three rows on page 2 end it. Page 2 answers in order, 200
  // for the first fetch and 502 for the second.
  start({get_route(page_target(1), {bytes_response(200, spot_page(100))}),
         get_route(page_target(2), {bytes_response(200, spot_page(3, 100)), bytes_response(502, "bad gateway")})});
  auto record = run(client().fetch_breadth("2024-12-20"));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->rows_observed, 103);
  EXPECT_EQ(record->advancing, 103);
  EXPECT_TRUE(record->coverage_complete);
  EXPECT_TRUE(record->completeness.component_complete);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, page_target(2));
  EXPECT_EQ(without_host(sent[0]), (Headers{{"Accept", "application/json"},
                                            {"Referer", "https://vip.stock.finance.sina.com.cn/mkt/"},
                                            {"User-Agent", "kestrane/0.15 permissioned-research"}}));
  // Compared with the second request, since the time is to be taken after the last page, not the
  // first.
  EXPECT_GE(record->provenance.retrieved_at_unix_ms, static_cast<std::uint64_t>(sent[1].time_unix_ms));

  // One attempt a page: the second page's failure ends the fetch at once.
  auto failed = run(client().fetch_breadth("2024-12-20"));
  EXPECT_EQ(failed.error(),
            (RegimeEvidenceError{Kind::InvalidRegimeResponse, "breadth retrieval failed: Sina returned HTTP 502"}));
  // Two requests from each fetch; a retry of page 2 would make five.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(RegimeClientRequestTest, BreadthWalkCutAtItsPageLimitIsIncomplete) {
  // This one route answers whatever page is asked for with the same full page, so no short page
  // ever ends the walk.
  start({get_route("/vip.stock.finance.sina.com.cn/", {bytes_response(200, spot_page(100))}, true)});
  // The session's form is judged only after every page.
  auto malformed = run(client().fetch_breadth("20241220"));
  EXPECT_EQ(malformed.error(), (RegimeEvidenceError{Kind::InvalidRegimeInput, "breadth session must use YYYY-MM-DD"}));
  EXPECT_EQ(requests().size(), 100u);

  auto record = run(client().fetch_breadth("2024-12-20"));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // A hundred pages of a hundred rows. The pages repeat the same symbols, and the repeats are
  // counted rather than merged.
  EXPECT_EQ(record->rows_observed, 10000);
  EXPECT_FALSE(record->coverage_complete);
  // The sole missing component: all rows advance, so directional breadth is there.
  EXPECT_EQ(record->completeness.missing_components, std::vector<std::string>{"full-sina-hs-a-pagination"});
  EXPECT_FALSE(record->completeness.component_complete);
}

TEST_F(RegimeClientRequestTest, BreadthWithNoRowsAtAll) {
  start({get_route(page_target(1), {bytes_response(200, "[]"), bytes_response(200, "null")})});
  // The first pass gets "[]" and the second "null"; on page 1 both mean no quotes at all. The text
  // is the walk's own error with the retrieval prefix, so the empty-rows check in
  // normalize_full_market_breadth is not reached.
  for (int i = 0; i < 2; ++i) {
    auto record = run(client().fetch_breadth("2024-12-20"));
    EXPECT_EQ(record.error().message(), "breadth retrieval failed: Sina returned no A-share quotes");
  }
}

TEST_F(RegimeClientRequestTest, BreadthEndsOnTheNullPagePastTheLast) {
  // 100 rows in all: the market centre answers page 2 with the body null.
  start({get_route(page_target(1), {bytes_response(200, spot_page(100))}),
         get_route(page_target(2), {bytes_response(200, "null")})});
  auto record = run(client().fetch_breadth("2024-12-20"));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->rows_observed, 100);
  // A full last page leaves open whether more rows exist; the null page settles it, so coverage is
  // complete here although null on page 1 is an error.
  EXPECT_TRUE(record->coverage_complete);
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
