// kestrane_sina against the fake upstream: the spot pages with their stop
// rules and retries, the trade-date check after the fetch, aggregate quotes,
// daily history, and every argument check before any request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Array;
using json::Value;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::get_route;
using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;
using tests::fake_upstream::RecordedRequest;
using tests::support::keys_of;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

// The directory comes from a macro set by the build. Below it, fixtures are grouped by the
// upstream host whose answers they stand for.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string three_row_page = fixtures + "/vip.stock.finance.sina.com.cn/hs_a-page-three-rows.json";
const std::string html_page = fixtures + "/vip.stock.finance.sina.com.cn/hs_a-maintenance-page.html";
const std::string aggregate_body = fixtures + "/hq.sinajs.cn/list-sh600000-sz000001-bj830799.gbk";
const std::string kline_body = fixtures + "/quotes.sina.cn/kline-sh600000-3-bars.json";

// Adjacent literals join into one compact JSON array. It is compared as text, so the order of the
// blockers counts, and the snapshot and history documents must both carry it.
const char* const blockers_json =
    R"(["undocumented-web-endpoint","delayed-spot-snapshot","adjusted-price-history-unavailable",)"
    R"("audited-fundamentals-unavailable","announcements-unavailable","accessibility-and-corporate-actions-unavailable"])";

// The fake upstream serves several hosts, so the host name is the first path segment. The num=100
// in the query is the page size that decides whether a page is full or short.
std::string page_target(int page) {
  return "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=" +
         std::to_string(page) + "&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page";
}

// A page of 100 valid rows whose symbols continue from the pages before it.
std::string full_page(int page) {
  // Exactly 100 rows, the requested page size, make the program ask for the next page. Codes run
  // on without gaps: page 2 starts at 600100 and page 100 ends at 609999.
  Array rows;
  for (int i = 0; i < 100; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", 600000 + (page - 1) * 100 + i);
    Value row;
    row.set("symbol", std::string("sh") + code);
    row.set("code", std::string(code));
    row.set("name", "Row " + std::to_string(page) + "-" + std::to_string(i));
    // The price is a string because the program refuses a row whose trade is a number. Volume is
    // left a number, so the rows also show that mixed member types pass through unchanged.
    row.set("trade", "10.010");
    row.set("settlement", "9.990");
    row.set("volume", 1000 + i);
    row.set("ticktime", "15:00:00");
    rows.push_back(std::move(row));
  }
  return json::write_compact(Value(std::move(rows)));
}

// Builds one scripted response with its body inline. Headers are a list of name and value pairs,
// and a status other than 200 plays a failing upstream.
Value body(std::string text, int status = 200) {
  Value response;
  response.set("status", status);
  response.set("headers", Array{Value(Array{"Content-Type", "application/json; charset=utf-8"})});
  response.set("body", std::move(text));
  return response;
}

// Names a file instead of carrying the text, so a fixture such as the GBK-encoded quotes need not
// be turned into a JSON string first. No headers are set here.
Value body_file(const std::string& path, int status = 200) {
  Value response;
  response.set("status", status);
  response.set("body_file", path);
  return response;
}

// A server that does not start throws and so ends the test with its message. The caller keeps the
// returned object, because the request log is read from it after the run.
FakeUpstream start(Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

// The environment variable points the program at the fake server, so a run sends its requests
// there and not to the public service.
ProgramResult run_sina(const FakeUpstream& upstream, const std::vector<std::string>& args) {
  return run_program("kestrane_sina", args, {}, {{"KESTRANE_UPSTREAM", upstream.base_url()}});
}


// One failure line, given without its line feed.
void expect_abort_with(const ProgramResult& r, const std::string& line) {
  tests::support::expect_aborted_with(r, line + "\n");
}

Array parsed_rows(const std::string& text) {
  auto parsed = json::parse(text);
  // A broken fixture is reported here and gives an empty list, so the caller's comparison fails in
  // the ordinary way instead of reading a value that is not there.
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "fixture is no JSON array";
    return {};
  }
  return parsed->as_array();
}

// The retrieval time differs on each run, so only its form is checked: a JSON string of one or
// more digits. A JSON number or an empty string fails.
bool digits_only(const Value& v) {
  return v.is_string() && !v.as_string().empty() &&
         v.as_string().find_first_not_of("0123456789") == std::string::npos;
}

TEST(KestraneSinaSnapshot, FullPagesThenAShortPageMakeOneDocument) {
  // Two full pages force a further request each time, and the three rows of page 3 end the fetch.
  // No route for page 4 is needed.
  auto upstream = start({get_route(page_target(1), {body(full_page(1))}), get_route(page_target(2), {body(full_page(2))}),
                         get_route(page_target(3), {body_file(three_row_page)})});
  auto r = run_sina(upstream, {"20240614", "600"});
  Value doc = one_document(r);

  // The order of the keys is compared as well, so moving a member in the output fails this check
  // even if its value is right.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"contract", "provider_id", "source_class",
                                                    "source_effective_session", "retrieved_at_unix_ms",
                                                    "attribution", "minimum_delay_minutes", "requests_per_minute",
                                                    "rows", "investment_ready", "readiness_blockers"}));
  EXPECT_EQ(*doc.find("contract"), Value("kestrane.sina-permissioned-snapshot.v1"));
  EXPECT_EQ(*doc.find("provider_id"), Value("sina-finance-permissioned"));
  EXPECT_EQ(*doc.find("source_class"), Value("permissioned-external"));
  EXPECT_EQ(*doc.find("source_effective_session"), Value("20240614"));
  EXPECT_TRUE(digits_only(*doc.find("retrieved_at_unix_ms")));
  EXPECT_EQ(*doc.find("attribution"), Value("Data source: Sina Finance public web page"));
  EXPECT_EQ(*doc.find("minimum_delay_minutes"), Value(15));
  EXPECT_EQ(*doc.find("requests_per_minute"), Value(600));
  EXPECT_EQ(*doc.find("investment_ready"), Value(false));
  EXPECT_EQ(json::write_compact(*doc.find("readiness_blockers")), blockers_json);

  // The rows exactly as served, members and their order kept, page by page.
  Array expected = parsed_rows(full_page(1));
  // The temporary array lives until the loop ends, so its rows can be moved out instead of copied.
  for (Value& row : parsed_rows(full_page(2))) expected.push_back(std::move(row));
  for (Value& row : parsed_rows(read_file(three_row_page))) expected.push_back(std::move(row));
  EXPECT_EQ(*doc.find("rows"), Value(expected));
  // 100 + 100 + 3 rows.
  EXPECT_EQ(doc.find("rows")->as_array().size(), 203u);

  const auto requests = logged(upstream);
  // The count is asserted first because the loops below index the log.
  ASSERT_EQ(requests.size(), 3u);
  for (int page = 1; page <= 3; ++page) EXPECT_EQ(requests[page - 1].target, page_target(page));
  // 600 requests a minute: a pause of 100 ms before each request.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Only the lower bound is checked: 60000 ms / 600 = 100 ms. A slow machine may stretch the
    // gaps, so an upper bound would make the test unreliable.
    EXPECT_GE(requests[i].time_unix_ms - requests[i - 1].time_unix_ms, 100) << i;
  }
}

TEST(KestraneSinaSnapshot, AShortFirstPageIsTheWholeFetchAndTheDateIsKeptAsGiven) {
  auto upstream = start({get_route(page_target(1), {body_file(three_row_page)})});
  // Eight digits are all the check asks for: no calendar.
  Value doc = one_document(run_sina(upstream, {"20241399", "600"}));
  // Month 13 and day 99 come back unchanged, so the program neither validates nor reformats the
  // date beyond its eight digits.
  EXPECT_EQ(*doc.find("source_effective_session"), Value("20241399"));
  EXPECT_EQ(*doc.find("rows"), Value(parsed_rows(read_file(three_row_page))));
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{page_target(1)}));
}

TEST(KestraneSinaSnapshot, ANullPagePastTheLastEndsTheFetch) {
  // The market centre answers the page after the last one with the body null;
  // with 100 rows in all, the day's snapshot is those rows, as after a page [].
  for (const char* end : {"null", "[]"}) {
    // A full first page does not tell whether more rows follow, so page 2 has to be requested. An
    // empty answer there is a normal end, while the same two bodies on page 1 are a failure, as a
    // later test shows.
    auto upstream = start({get_route(page_target(1), {body(full_page(1))}), get_route(page_target(2), {body(end)})});
    Value doc = one_document(run_sina(upstream, {"20240614", "600"}));
    EXPECT_EQ(*doc.find("rows"), Value(parsed_rows(full_page(1)))) << end;
    EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{page_target(1), page_target(2)})) << end;
  }
}

TEST(KestraneSinaSnapshot, HundredFullPagesAndNoRequestForPage101) {
  // Pages 1 to 100 get exact routes. The extra route is page_target(1) cut right after "page=",
  // whose length is the 5 added to its position, and the final true makes it match by prefix.
  Array routes;
  for (int page = 1; page <= 100; ++page) routes.push_back(get_route(page_target(page), {body(full_page(page))}));
  // Would answer a page 101 with a full page, so only the log can tell.
  routes.push_back(get_route(page_target(1).substr(0, page_target(1).find("page=") + 5), {body(full_page(101))}, true));
  auto upstream = start(std::move(routes));

  // At 100 ms of pacing for each of 100 pages, this run takes about ten seconds at least.
  Value doc = one_document(run_sina(upstream, {"20240614", "600"}));
  const Value* rows = doc.find("rows");
  ASSERT_TRUE(rows && rows->is_array());
  // 100 pages of 100 rows. The first and last symbols checked next show that the pages were joined
  // in order.
  ASSERT_EQ(rows->as_array().size(), 10000u);
  EXPECT_EQ(*rows->as_array().front().find("symbol"), Value("sh600000"));
  EXPECT_EQ(*rows->as_array().back().find("symbol"), Value("sh609999"));

  const auto seen = logged_targets(upstream);
  // A request for page 101 would be the 101st entry, so the exact count is what proves the page
  // limit.
  ASSERT_EQ(seen.size(), 100u);
  for (int page = 1; page <= 100; ++page) EXPECT_EQ(seen[page - 1], page_target(page));
}

TEST(KestraneSinaSnapshot, FetchFailuresEndTheRunWithTheAcquisitionLine) {
  // page1 is the list of responses for the first page, and line is the complete failure line
  // expected from the run.
  struct Case {
    const char* name;
    Array page1;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"empty first page", {body("[]")}, "Kestrane Sina acquisition failed: Sina returned no A-share quotes"},
      {"null first page", {body("null")}, "Kestrane Sina acquisition failed: Sina returned no A-share quotes"},
      // A page that arrives but cannot be decoded is not fetched again.
      {"HTML with status 200", {body_file(html_page)},
       "Kestrane Sina acquisition failed: Sina response is not valid JSON"},
      {"JSON that is no array", {body(R"({"rows":[]})")},
       "Kestrane Sina acquisition failed: Sina response is not a quote array"},
      {"row with a numeric trade",
       {body(R"([{"symbol":"sh600000","code":"600000","name":"x","trade":12.3,"ticktime":"15:00:00"}])")},
       "Kestrane Sina acquisition failed: Sina quote row is missing required fields"},
      {"row with a blank ticktime",
       {body(R"([{"symbol":"sh600000","code":"600000","name":"x","trade":"","ticktime":" "}])")},
       "Kestrane Sina acquisition failed: Sina quote row contains a blank identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = start({get_route(page_target(1), c.page1)});
    expect_abort_with(run_sina(upstream, {"20240614", "600"}), c.line);
    // One logged request per case: the page did arrive, and fetching it again would not change
    // what is in it.
    EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{page_target(1)}));
  }
}

TEST(KestraneSinaSnapshot, APageFailingThreeTimesEndsTheFetch) {
  // Page 2 has a single scripted response, which answers all three attempts. Page 3 has a route as
  // well, so a program that skipped the failed page would show up in the log.
  auto upstream = start({get_route(page_target(1), {body(full_page(1))}),
                         get_route(page_target(2), {body("busy", 503)}),
                         get_route(page_target(3), {body_file(three_row_page)})});
  expect_abort_with(run_sina(upstream, {"20240614", "600"}),
                    "Kestrane Sina acquisition failed: Sina quote page 2 failed after 3 attempts: "
                    "Sina returned HTTP 503");
  const auto requests = logged(upstream);
  // One request for page 1 and three for page 2. The rows of page 1 are dropped with the failure:
  // no partial snapshot is printed.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, page_target(1));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].target, page_target(2));
  // Retry pauses of 1000 and 2000 ms, each followed by the 100 ms pacing pause.
  EXPECT_GE(requests[2].time_unix_ms - requests[1].time_unix_ms, 1100);
  EXPECT_GE(requests[3].time_unix_ms - requests[2].time_unix_ms, 2100);
}

TEST(KestraneSinaSnapshot, APageRecoveringOnItsThirdAttemptIsUsed) {
  // The responses of a route are served in turn, so attempts one and two meet the errors and the
  // third gets the page. Two failures are the most a page can recover from.
  auto upstream = start({get_route(page_target(1), {body("down", 500), body("busy", 503), body_file(three_row_page)})});
  Value doc = one_document(run_sina(upstream, {"20240614", "600"}));
  EXPECT_EQ(*doc.find("rows"), Value(parsed_rows(read_file(three_row_page))));
  EXPECT_EQ(logged_targets(upstream), std::vector<std::string>(3, page_target(1)));
}

TEST(KestraneSinaSnapshot, TheTradeDateIsCheckedOnlyAfterEveryPageIsFetched) {
  // The dates are wrong by separators, by one digit too few, by one too many and by a letter in
  // place of a digit. The last case shows that command words are matched with their exact case.
  const std::vector<std::vector<std::string>> cases = {
      {"2024-06-14", "600"},
      {"2024061", "600"},
      {"202406145", "600"},
      {"2024061a", "600"},
      // A command word in another letter case is a trade date.
      {"History"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto upstream = start({get_route(page_target(1), {body_file(three_row_page)})});
    expect_abort_with(run_sina(upstream, args), "Kestrane Sina snapshot failed: trade_date must use YYYYMMDD");
    // The logged request shows that the page was fetched before the date was refused, so a bad
    // date costs a complete fetch.
    EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{page_target(1)}));
  }
}

TEST(KestraneSinaArguments, BadArgumentsFailBeforeAnyRequest) {
  const std::string usage_snapshot = "Usage: kestrane_sina <YYYYMMDD> [REQUESTS_PER_MINUTE]";
  const std::string usage_aggregate = "Usage: kestrane_sina aggregate <SYMBOL[,SYMBOL...]> [REQUESTS_PER_MINUTE]";
  const std::string usage_history = "Usage: kestrane_sina history <SYMBOL> [SESSIONS] [REQUESTS_PER_MINUTE]";
  const std::string config = "Kestrane Sina configuration failed: Sina requests_per_minute must be between 1 and 600";
  const std::string aggregate_failed = "Kestrane Sina aggregate acquisition failed: ";
  const std::string daily_failed = "Kestrane Sina daily acquisition failed: ";
  const std::string bad_symbol = "Sina symbol must use sh, sz, or bj plus six digits";

  // One symbol more than a batch accepts, sh600000 to sh600300, all valid and distinct, so only
  // the size check can refuse the list. The comma goes before each symbol but the first.
  std::string three_hundred_one;
  for (int i = 0; i < 301; ++i) {
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "%ssh%06d", i == 0 ? "" : ",", 600000 + i);
    three_hundred_one += symbol;
  }

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The cases also fix the order of the checks: argument count, then integer syntax, then the rate
  // range, then symbols and sessions. Thus -0x1 is read as -1 and gets the range line, not the
  // integer one. An empty list counts as one empty symbol, and the space after a comma is not
  // trimmed. Session counts 1 and 1024 lie just outside the range.
  const std::vector<Case> cases = {
      {{}, usage_snapshot},
      {{"20240614", "600", "extra"}, usage_snapshot},
      {{"History", "a", "b"}, usage_snapshot},
      {{"History", "sh600000"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"20240614", "abc"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"20240614", ""}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"20240614", "2147483648"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"20240614", "0"}, config},
      {{"20240614", "601"}, config},
      {{"20240614", "-0x1"}, config},
      {{"history"}, usage_history},
      {{"history", "sh600000", "120", "30", "extra"}, usage_history},
      {{"history", "sh600000", "12x"}, "SESSIONS must be an integer"},
      {{"history", "sh600000", "120", "many"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"history", "sh600000", "120", "0"}, config},
      {{"history", "sh600000", "1"}, daily_failed + "Sina daily history sessions must be between 2 and 1023"},
      {{"history", "sh600000", "1024"}, daily_failed + "Sina daily history sessions must be between 2 and 1023"},
      {{"history", "SH600000"}, daily_failed + bad_symbol},
      {{"aggregate"}, usage_aggregate},
      {{"aggregate", "sh600000", "30", "extra"}, usage_aggregate},
      {{"aggregate", "sh600000", "3o"}, "REQUESTS_PER_MINUTE must be an integer"},
      // The range is tested after the list is split, but before it is judged.
      {{"aggregate", "bad,", "0"}, config},
      {{"aggregate", "sh600000", "601"}, config},
      {{"aggregate", "sh600000,"}, aggregate_failed + bad_symbol},
      {{"aggregate", "sh600000, sz000001"}, aggregate_failed + bad_symbol},
      {{"aggregate", ""}, aggregate_failed + bad_symbol},
      {{"aggregate", "sh600000,sz000001,sh600000"}, aggregate_failed + "duplicate Sina symbol sh600000"},
      {{"aggregate", three_hundred_one}, aggregate_failed + "query_aggregate_quote_batch accepts at most 300 symbols"},
  };
  // One server without routes is shared by all cases, and its log is read once after the loop, so
  // it covers them together.
  auto upstream = start({});
  for (const Case& c : cases) {
    // The second argument is cut to 40 characters because the list of 301 symbols is 2708
    // characters long.
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[0] + " " +
                                                                       (c.args.size() > 1 ? c.args[1].substr(0, 40) : ""));
    expect_abort_with(run_sina(upstream, c.args), c.line);
  }
  EXPECT_TRUE(logged(upstream).empty());
}

TEST(KestraneSinaAggregate, PrintsTheQuotesInResponseOrder) {
  const std::string target = "/hq.sinajs.cn/list=sh600000,sz000001,bj830799";
  auto upstream = start({get_route(target, {body_file(aggregate_body)})});
  // The rate is given in hexadecimal: 0x258 is 2 * 256 + 5 * 16 + 8 = 600, and the document prints
  // it in decimal.
  auto r = run_sina(upstream, {"aggregate", "sh600000,sz000001,bj830799", "0x258"});
  Value doc = one_document(r);
  // The retrieval time is pasted into the expected text below, so it has to exist and be plain
  // digits before it is used.
  ASSERT_TRUE(doc.find("retrieved_at_unix_ms") && digits_only(*doc.find("retrieved_at_unix_ms")));
  const std::string expected =
      R"({"contract":"kestrane.sina-aggregate-quotes.v1","provider_id":"sina-finance-permissioned",)"
      R"("retrieved_at_unix_ms":")" + std::string(doc.find("retrieved_at_unix_ms")->as_string()) +
      R"(","requests_per_minute":600,"quotes":[)"
      R"({"symbol":"sh600000","session":"2024-06-14","quote_time":"15:00:03","open":"10.120",)"
      R"("previous_close":"10.080","close":"10.250","high":"10.300","low":"10.050","volume":"35123400",)"
      R"("amount":"359876543.210"},)"
      R"({"symbol":"sz000001","session":"2024-06-14","quote_time":"15:00:00","open":"11.500",)"
      R"("previous_close":"11.470","close":"11.390","high":"11.560","low":"11.320","volume":"98765400",)"
      R"("amount":"1123456789.000"}],"investment_ready":false})"
      "\n";
  // Everything but the retrieval time is fixed. Three symbols were requested, but the document has
  // two quotes: bj830799 gets no entry and does not fail the run. Prices keep their trailing zeros
  // because they are strings.
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{target}));
}

TEST(KestraneSinaAggregate, ThreeHundredSymbolsGoInOneRequest) {
  std::string list;
  // sz000001 to sz000300 is exactly the largest accepted batch. The list of 301 in the argument
  // test is its counterpart.
  for (int i = 0; i < 300; ++i) {
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "%ssz%06d", i == 0 ? "" : ",", i + 1);
    list += symbol;
  }
  // The prefix route answers any list with the same three-symbol body. That is enough here, as the
  // test looks at the request and not at the quotes.
  auto upstream = start({get_route("/hq.sinajs.cn/list=", {body_file(aggregate_body)}, true)});
  one_document(run_sina(upstream, {"aggregate", list, "600"}));
  // A single target holding the complete list in its given order rules out both splitting into
  // batches and sorting.
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{"/hq.sinajs.cn/list=" + list}));
}

TEST(KestraneSinaAggregate, AnHttpFailureIsTheAcquisitionLine) {
  auto upstream = start({get_route("/hq.sinajs.cn/list=sh600000", {body("busy", 503)})});
  expect_abort_with(run_sina(upstream, {"aggregate", "sh600000", "600"}),
                    "Kestrane Sina aggregate acquisition failed: Sina aggregate endpoint returned HTTP 503");
  // An aggregate request is sent once only, whereas a snapshot page that answers 503 is tried
  // three times.
  EXPECT_EQ(logged(upstream).size(), 1u);
}

TEST(KestraneSinaHistory, PrintsTheDailyHistoryDocument) {
  const std::string target =
      "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sh600000"
      "&scale=240&ma=no&datalen=3";
  // The route matches the exact query, so the run succeeds only if the SESSIONS argument of 3 is
  // passed on as datalen=3.
  auto upstream = start({get_route(target, {body_file(kline_body)})});
  auto r = run_sina(upstream, {"history", "sh600000", "3", "600"});
  Value doc = one_document(r);
  ASSERT_TRUE(doc.find("retrieved_at_unix_ms") && digits_only(*doc.find("retrieved_at_unix_ms")));
  // The start and end sessions are the days of the first and last bar. The bars keep the
  // upstream's order, oldest first, and their prices and volumes remain strings.
  const std::string expected =
      R"({"contract":"kestrane.sina-daily-history.v1","provider_id":"sina-finance-permissioned",)"
      R"("source_class":"permissioned-external","symbol":"sh600000","start_session":"2024-06-12",)"
      R"("end_session":"2024-06-14","retrieved_at_unix_ms":")" +
      std::string(doc.find("retrieved_at_unix_ms")->as_string()) +
      R"(","attribution":"Data source: Sina Finance public web page","requests_per_minute":600,"adjusted":false,)"
      R"("bars":[)"
      R"({"day":"2024-06-12","open":"10.010","high":"10.150","low":"9.980","close":"10.100","volume":"30125600"},)"
      R"({"day":"2024-06-13","open":"10.100","high":"10.120","low":"10.000","close":"10.080","volume":"28765400"},)"
      R"({"day":"2024-06-14","open":"10.120","high":"10.300","low":"10.050","close":"10.250","volume":"35123400"}],)"
      R"("investment_ready":false,"readiness_blockers":)" + std::string(blockers_json) + "}\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{target}));
}

TEST(KestraneSinaHistory, DefaultsToOneHundredTwentySessions) {
  const std::string prefix = "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?";
  // The prefix route leaves the session count open, so a wrong default shows up in the logged
  // target below rather than as an unanswered request.
  auto upstream = start({get_route(prefix, {body_file(kline_body)}, true)});
  Value doc = one_document(run_sina(upstream, {"history", "sz000001"}));
  // The symbol in the document comes from the argument, since the bars served here carry none.
  // Three bars are accepted although 120 were asked for.
  EXPECT_EQ(*doc.find("symbol"), Value("sz000001"));
  // The default rate, used when REQUESTS_PER_MINUTE is left out. At 30 a minute the pacing is
  // 60000 / 30 = 2000 ms.
  EXPECT_EQ(*doc.find("requests_per_minute"), Value(30));
  EXPECT_EQ(logged_targets(upstream),
            (std::vector<std::string>{prefix + "symbol=sz000001&scale=240&ma=no&datalen=120"}));
}

TEST(KestraneSinaHistory, NoBarsIsTheAcquisitionLine) {
  const std::string prefix = "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?";
  auto upstream = start({get_route(prefix, {body("[]")}, true)});
  // Two is the smallest session count accepted, so the arguments pass and the empty array alone
  // causes the failure.
  expect_abort_with(run_sina(upstream, {"history", "sh600000", "2", "600"}),
                    "Kestrane Sina daily acquisition failed: Sina returned no daily history");
  // An empty history is taken as a final answer and is not requested again.
  EXPECT_EQ(logged(upstream).size(), 1u);
}

}  // namespace
