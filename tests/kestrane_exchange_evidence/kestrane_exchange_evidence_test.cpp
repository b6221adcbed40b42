// kestrane_exchange_evidence against the fake upstream: the capability, every
// refused command line and request (before any request is sent), an SSE and an
// SZSE record from fixtures with the requests they sent, refused replies that
// still give a record, and failed requests that print only the failure line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Array;
using json::Value;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::expect_aborted_with;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The directory comes from a macro set by the build. Constants in one source file are initialized
// from top to bottom, so this one must stay above the paths made from it.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string sse_listed = fixtures + "/query.sse.com.cn/current-listing-600000.json";
const std::string sse_no_rows = fixtures + "/query.sse.com.cn/listing-no-rows.json";
const std::string sse_measures = fixtures + "/query.sse.com.cn/regulatory-measures-600000-three.json";
const std::string szse_listed = fixtures + "/www.szse.cn/listed-securities-000001.json";
const std::string szse_measures = fixtures + "/www.szse.cn/regulatory-measures-000001-one.json";
const std::string szse_blocked = fixtures + "/www.szse.cn/blocked.html";

// The complete output for a command line of the wrong shape, final newline included.
const std::string usage = "Usage: kestrane_exchange_evidence <sse|szse|capability> [symbol effective_at]\n";
// Only the start of a failure line. Each test appends the reason it expects, so the two together
// make up the whole output.
const std::string sse_failed = "Kestrane SSE official evidence acquisition failed: ";
const std::string szse_failed = "Kestrane SZSE official evidence acquisition failed: ";

// The four SSE and two SZSE requests of one symbol, as the exchanges expect them.
const std::string sse_current =
    "/sseQuery/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000"
    "&COMPANY_STATUS=2%2C4%2C5%2C7%2C8&STOCK_TYPE=1&type=inParams&isPagination=true&pageHelp.pageNo=1"
    "&pageHelp.pageSize=10";
// Asks the same sqlId as the current listing, but under another path and with other parameters.
// The commas stay written as %2C because targets are compared as received, without decoding.
const std::string sse_suspended =
    "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000&STOCK_TYPE=1%2C2&COMPANY_STATUS=5"
    "&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25";
// Differs from the suspended request only in COMPANY_STATUS, 3 in place of 5. Exact matching of
// the full query is what keeps the two routes apart.
const std::string sse_terminated =
    "/commonQuery.do?sqlId=COMMON_SSE_CP_GPJCTPZ_GPLB_GP_L&STOCK_CODE=600000&STOCK_TYPE=1%2C2&COMPANY_STATUS=3"
    "&type=inParams&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25";
// The stock is named by "stockcode" here and not by STOCK_CODE. Decoded, the order parameter reads
// "createTime|desc,stockcode|asc", so the newest entries come first.
const std::string sse_regulatory =
    "/commonSoaQuery.do?sqlId=BS_KCB_GGLL_NEW&siteId=28&channelId=10007%2C10008%2C10009%2C10010&stockcode=600000"
    "&isPagination=true&pageHelp.pageNo=1&pageHelp.pageSize=25&order=createTime%7Cdesc%2Cstockcode%7Casc";
const std::string szse_listing =
    "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1110&TABKEY=tab1&PAGENO=1&txtDM=000001";
// Shares its path with the listing request. CATALOGID and the name of the symbol parameter,
// txtGsdm in place of txtDM, tell them apart.
const std::string szse_regulatory =
    "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1800_jgxxgk&TABKEY=tab1&PAGENO=1&txtGsdm=000001";

// Records name the real address, while the fake sees the host as the first part of the path. A
// request is therefore expected as "/query.sse.com.cn" plus the target, and the matching
// source_uri as this base plus the same target.
const std::string sse_base = "https://query.sse.com.cn";
const std::string szse_base = "https://www.szse.cn";

// Reads the system clock, because the result is compared with Unix times that the program writes
// from its own process.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A key that is absent or not a string gives a marker such as "<missing symbol>", so the
// comparison fails with the key's name in its message and no null pointer is followed.
std::string text(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing " + std::string(key) + ">";
}

// The digest the program should report for a reply served from this file. It is taken over the raw
// bytes, so it also shows that the body was not altered before hashing.
std::string digest_of_file(const std::string& path) { return "sha256:" + ashare::digest::sha256_hex(read_file(path)); }

// Host is left out because it depends on the port the fake is running on. The other headers keep
// their order and spelling, so comparing the result checks both.
Headers without_host(const RecordedRequest& request) {
  Headers out;
  for (const auto& header : request.headers) {
    if (header.first != "Host") out.push_back(header);
  }
  return out;
}

// Everything the program should send besides Host, in this order. Only the referer differs between
// requests.
Headers headers_with_referer(const std::string& referer) {
  return {{"Accept", "application/json,text/plain;q=0.9,*/*;q=0.1"},
          {"Referer", referer},
          {"User-Agent", "kestrane-exchange-evidence/0.1"}};
}

// Every record of a run carries the run's one retrieved time.
void expect_one_retrieved_time(const Value& evidence) {
  // Taken from the top of the record and used as the reference for the facts, receipts and
  // disclosures below it. The comparison is between strings, as the time is written as one.
  const std::string retrieved = text(evidence, "retrieved_at_unix_ms");
  for (const char* metric :
       {"listing_status", "st_status", "delisting_warning_status", "suspension_status", "enforcement_status"}) {
    EXPECT_EQ(text(*evidence.find(metric), "retrieved_at_unix_ms"), retrieved) << metric;
  }
  for (const char* list : {"receipts", "regulatory_disclosures"}) {
    for (const Value& record : evidence.find(list)->as_array()) {
      EXPECT_EQ(text(record, "retrieved_at_unix_ms"), retrieved) << list;
    }
  }
}

// Folds a fact into one line, such as "present listed @sse-current-listing". An empty value leaves
// two spaces in a row, which is why an unresolved fact reads "unknown  @unresolved".
std::string fact_line(const Value& evidence, std::string_view metric) {
  const Value& f = *evidence.find(metric);
  return text(f, "observation") + " " + text(f, "value") + " @" + text(f, "source_scope");
}

// Gives each test its own fake and runs the real program against it as a separate process. A test
// calls start first, since run and requests both use the fake it stores. The log covers the whole
// test, so requests of several runs add up.
class ExchangeProgramTest : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT macros can only be used in such functions. The fake is
  // moved into the fixture so that it outlives this call and serves until the test ends.
  void start(Array routes) {
    auto started = tests::fake_upstream::start_routes(std::move(routes));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    upstream_.emplace(std::move(*started));
  }

  // The address is handed to the program as a variable for that run, so the test process's own
  // environment is not changed.
  ProgramResult run(const std::vector<std::string>& args) {
    return run_program("kestrane_exchange_evidence", args, {}, {{"KESTRANE_UPSTREAM", upstream_->base_url()}});
  }

  std::vector<RecordedRequest> requests() { return tests::fake_upstream::logged(*upstream_); }

  std::optional<FakeUpstream> upstream_;
};

TEST_F(ExchangeProgramTest, CapabilityAndEveryRefusedCommandLineSendNothing) {
  // No routes are needed, but the fake must run: requests without a route are logged as well, so
  // an empty log at the end proves that nothing was sent.
  start({});
  // Compared character by character, so the order of the keys, the lack of spaces and the final
  // newline are all part of what is checked.
  const std::string capability =
      R"({"contract":"kestrane.exchange-official-capability.v1","provider_id":"sse-szse-official-bounded",)"
      R"("source_class":"official-exchange","supported_exchanges":["SSE","SZSE"],"maximum_requests_per_run":4,)"
      R"("listing_status":true,"st_and_delisting_warning":true,"suspension":"exchange-list-observation-only",)"
      R"("enforcement_references":true,"complete_policy_evidence":false,"investment_ready":false,)"
      R"("limitations":["current-trading-halt-state-not-authoritative",)"
      R"("exchange-response-absence-is-not-policy-clearance","szse-report-pages-may-be-blocked-or-page-bounded",)"
      R"("csrc-and-court-enforcement-not-covered","issuer-announcements-not-comprehensively-covered",)"
      R"("audit-governance-pledging-and-corporate-actions-not-covered","no-policy-score-or-investment-decision"]})"
      "\n";
  // Run twice to show that the output is the same each time and holds nothing that changes between
  // runs, such as a time.
  for (int i = 0; i < 2; ++i) {
    const ProgramResult r = run({"capability"});
    EXPECT_EQ(r.out, capability);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.exit_code == 0);
  }

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string scope = "symbol does not belong to the requested SSE/SZSE stock scope\n";
  // The first nine cases have the wrong shape: a wrong number of arguments, or a mode that is not
  // spelled exactly. Three arguments are not enough if the first is "capability". The others have
  // the right shape but a bad value, and fail under the prefix of the chosen exchange. A symbol is
  // not trimmed, so "600000 " is refused, and the byte FF never occurs in valid UTF-8.
  const Case cases[] = {
      {{}, usage},
      {{"capability", "x"}, usage},
      {{"capability", "600000", "2024-12-23"}, usage},
      {{"Capability"}, usage},
      {{"sse"}, usage},
      {{"sse", "600000"}, usage},
      {{"SSE", "600000", "2024-12-23"}, usage},
      {{"probe", "600000", "2024-12-23"}, usage},
      {{"szse", "000001", "2024-12-23", "x"}, usage},
      {{"sse", "000001", "2024-12-23"}, sse_failed + scope},
      {{"sse", "sh600000", "2024-12-23"}, sse_failed + scope},
      {{"sse", "600000 ", "2024-12-23"}, sse_failed + scope},
      {{"szse", "600000", "2024-12-23"}, szse_failed + scope},
      {{"szse", "000001", "   "}, szse_failed + "effective_at must not be blank\n"},
      {{"szse", "000001", ""}, szse_failed + "effective_at must not be blank\n"},
      {{"sse", "600000", "2024-12-23\xFF"}, sse_failed + "effective_at must be valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    // Labels a case by its mode and argument count, for example "sse x3". The empty case needs its
    // own label because it has no first argument to read.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " x" + std::to_string(c.args.size()));
    expect_aborted_with(run(c.args), c.out);
  }
  // Checked once after all runs, as the log holds whatever any of them sent.
  EXPECT_TRUE(requests().empty());
}

// Follows one complete SSE run: the four requests and their headers, the facts drawn from the
// replies, the disclosures, the receipts and the digest over everything.
TEST_F(ExchangeProgramTest, SseRecordFromItsFourRequests) {
  // Each route matches its full query, so a wrong parameter would get the fake's 404 and not the
  // fixture. The suspended and terminated lists both answer with no rows, as for a stock that is
  // still trading.
  start({get_route("/query.sse.com.cn" + sse_current, {file_response(sse_listed)}),
         get_route("/query.sse.com.cn" + sse_suspended, {file_response(sse_no_rows)}),
         get_route("/query.sse.com.cn" + sse_terminated, {file_response(sse_no_rows)}),
         get_route("/query.sse.com.cn" + sse_regulatory, {file_response(sse_measures)})});
  // The clock is read on both sides of the run, which gives a range that the reported time must
  // fall in.
  const std::int64_t before = now_ms();
  const Value evidence = one_document(run({"sse", "600000", " 2024-12-23 "}));
  const std::int64_t after = now_ms();

  const auto sent = requests();
  // Must be fatal, because the loop below reads four entries by index.
  ASSERT_EQ(sent.size(), 4u);
  // Listed in the order the requests are expected to go out. Index i stands for the same request
  // in this array, in the referers and in the receipts further down.
  const std::string targets[] = {sse_current, sse_suspended, sse_terminated, sse_regulatory};
  const std::string referers[] = {"https://www.sse.com.cn/assortment/stock/list/share/",
                                  "https://www.sse.com.cn/assortment/stock/list/delisting/",
                                  "https://www.sse.com.cn/assortment/stock/list/delisting/",
                                  "https://www.sse.com.cn/regulation/supervision/measures/"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].target, "/query.sse.com.cn" + targets[i]);
    EXPECT_EQ(without_host(sent[i]), headers_with_referer(referers[i])) << i;
    // Each request uses a connection of its own: the fake numbers them from 1, so request 0 is on
    // connection 1 and request 3 on connection 4.
    EXPECT_EQ(sent[i].connection, static_cast<int>(i) + 1);
  }

  EXPECT_EQ(text(evidence, "contract"), "kestrane.exchange-official-evidence.v1");
  EXPECT_EQ(text(evidence, "exchange"), "SSE");
  EXPECT_EQ(text(evidence, "symbol"), "600000");
  // The spaces around the date come back unchanged. The blank check refuses a value made only of
  // spaces but does not trim others.
  EXPECT_EQ(text(evidence, "effective_at"), " 2024-12-23 ");
  // The time is a decimal string. Should it be missing, the marker from text() is not a number,
  // stoll throws and the test fails.
  const std::int64_t retrieved = std::stoll(text(evidence, "retrieved_at_unix_ms"));
  EXPECT_GE(retrieved, before);
  EXPECT_LE(retrieved, after);
  expect_one_retrieved_time(evidence);

  EXPECT_EQ(fact_line(evidence, "listing_status"), "present listed @sse-current-listing");
  // A fact that was looked for and not found still carries the name it was judged by, so a reader
  // can see why neither ST status nor a delisting warning was reported.
  EXPECT_EQ(fact_line(evidence, "st_status"), "not_observed 浦发银行 @sse-current-listing");
  EXPECT_EQ(fact_line(evidence, "delisting_warning_status"), "not_observed 浦发银行 @sse-current-listing");
  // Drawn from the empty suspended list. The wording claims only that the stock was not in that
  // reply, not that it is trading.
  EXPECT_EQ(fact_line(evidence, "suspension_status"),
            "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing");
  EXPECT_EQ(fact_line(evidence, "enforcement_status"),
            "present exchange-regulatory-reference-count:3 @sse-regulatory-measures");
  // A fact points back to the one reply it was read from, by address and by digest.
  const Value& listing = *evidence.find("listing_status");
  EXPECT_EQ(text(listing, "source_uri"), sse_base + sse_current);
  EXPECT_EQ(text(listing, "raw_evidence_digest"), digest_of_file(sse_listed));
  EXPECT_EQ(text(listing, "effective_at"), " 2024-12-23 ");

  const Array& references = evidence.find("regulatory_disclosures")->as_array();
  ASSERT_EQ(references.size(), 3u);
  // The second disclosure has no document address of its own in the record and is expected to name
  // the query that returned it.
  const std::string uris[] = {
      "https://www.sse.com.cn/disclosure/credibility/supervision/measures/c/sample-1.pdf",
      sse_base + sse_regulatory,
      "https://www.sse.com.cn/disclosure/credibility/supervision/measures/c/sample-4.pdf",
  };
  // Newest first, which is the order the request asks for.
  const std::string published[] = {"2024-11-08 16:20:00", "2024-03-15 15:30:00", "2023-09-01 09:00:00"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(references[i], "source_uri"), uris[i]) << i;
    EXPECT_EQ(text(references[i], "published_at"), published[i]);
    EXPECT_EQ(text(references[i], "raw_evidence_digest"), digest_of_file(sse_measures));
    EXPECT_EQ(text(references[i], "exchange"), "SSE");
  }
  EXPECT_EQ(text(references[0], "action_type"), "监管警示");
  EXPECT_EQ(text(references[2], "action_type"), "监管工作函");
  EXPECT_EQ(text(references[0], "subject"), "上海浦东发展银行股份有限公司，有关责任人");

  const Array& receipts = evidence.find("receipts")->as_array();
  ASSERT_EQ(receipts.size(), 4u);
  // Two receipts share a file and therefore a digest. Only their scope and address tell them
  // apart.
  const std::string files[] = {sse_listed, sse_no_rows, sse_no_rows, sse_measures};
  const char* scopes[] = {"sse-current-listing", "sse-suspended-listing", "sse-terminated-listing",
                          "sse-regulatory-measures"};
  // Rebuilds the text behind the record's overall digest: for each reply its scope, its address
  // and its body, each on a new line. The separator goes between replies only, so four replies
  // have three of them, and a changed order or address changes the digest.
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(text(receipts[i], "source_scope"), scopes[i]);
    EXPECT_EQ(text(receipts[i], "source_uri"), sse_base + targets[i]);
    EXPECT_EQ(receipts[i].find("http_status")->as_double(), 200);
    EXPECT_EQ(text(receipts[i], "decoder_status"), "decoded");
    EXPECT_EQ(text(receipts[i], "raw_evidence_digest"), digest_of_file(files[i]));
    if (i > 0) joined += "\n---kestrane-official-response---\n";
    joined += std::string(scopes[i]) + "\n" + sse_base + targets[i] + "\n" + read_file(files[i]);
  }
  EXPECT_EQ(text(evidence, "raw_evidence_digest"), "sha256:" + ashare::digest::sha256_hex(joined));

  // Compared as an ordered list. Even a run in which all four replies were decoded names what it
  // could not establish.
  std::vector<std::string> unknowns;
  for (const Value& u : evidence.find("explicit_unknowns")->as_array()) unknowns.emplace_back(u.as_string());
  EXPECT_EQ(unknowns, (std::vector<std::string>{"current_intraday_trading_halt_status",
                                                "sse_enforcement_history_is_page_bounded"}));
  // Both flags stay false although nothing failed, so a full set of replies does not make the
  // record ready for use in a decision.
  EXPECT_FALSE(evidence.find("investment_ready")->as_bool());
  EXPECT_FALSE(evidence.find("recommendation_eligible")->as_bool());
  EXPECT_EQ(evidence.find("readiness_blockers")->as_array().size(), 5u);
}

// The same check for SZSE, which needs two requests and has no suspended list to consult. That is
// why the suspension fact stays unresolved here.
TEST_F(ExchangeProgramTest, SzseRecordFromItsTwoRequests) {
  start({get_route("/www.szse.cn" + szse_listing, {file_response(szse_listed)}),
         get_route("/www.szse.cn" + szse_regulatory, {file_response(szse_measures)})});
  const Value evidence = one_document(run({"szse", "000001", "2024-12-23"}));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/www.szse.cn" + szse_listing);
  EXPECT_EQ(without_host(sent[0]), headers_with_referer("https://www.szse.cn/market/product/stock/list/index.html"));
  EXPECT_EQ(sent[1].target, "/www.szse.cn" + szse_regulatory);
  EXPECT_EQ(without_host(sent[1]),
            headers_with_referer("https://www.szse.cn/disclosure/supervision/measure/measure/index.html"));
  // Compares the two connections with each other, so the test needs no fixed numbers to show that
  // the connection is not reused.
  EXPECT_NE(sent[0].connection, sent[1].connection);

  EXPECT_EQ(text(evidence, "exchange"), "SZSE");
  expect_one_retrieved_time(evidence);
  EXPECT_EQ(fact_line(evidence, "listing_status"), "present listed @szse-listed-securities-report");
  EXPECT_EQ(fact_line(evidence, "st_status"), "not_observed 平安银行 @szse-listed-securities-report");
  EXPECT_EQ(fact_line(evidence, "delisting_warning_status"), "not_observed 平安银行 @szse-listed-securities-report");
  // The two spaces surround an empty value; see fact_line.
  EXPECT_EQ(fact_line(evidence, "suspension_status"), "unknown  @unresolved");
  EXPECT_EQ(fact_line(evidence, "enforcement_status"),
            "present exchange-regulatory-reference-count:1 @szse-regulatory-measures-report");
  const Array& references = evidence.find("regulatory_disclosures")->as_array();
  ASSERT_EQ(references.size(), 1u);
  EXPECT_EQ(text(references[0], "source_uri"), "https://reportdocs.static.szse.cn/UpFiles/jgsy/sample-1.pdf");
  EXPECT_EQ(text(references[0], "action_type"), "监管函");
  EXPECT_EQ(text(references[0], "title"), "关于对平安银行股份有限公司的监管函（测试样例）");
  EXPECT_EQ(text(references[0], "subject"), "平安银行");
  // SZSE gives a date without a time of day, and it is passed on as it stands.
  EXPECT_EQ(text(references[0], "published_at"), "2024-05-20");
  EXPECT_EQ(text(references[0], "raw_evidence_digest"), digest_of_file(szse_measures));

  // Two replies, so one separator. The format is the one used for SSE.
  const std::string joined = "szse-listed-securities-report\n" + szse_base + szse_listing + "\n" +
                             read_file(szse_listed) + "\n---kestrane-official-response---\n" +
                             "szse-regulatory-measures-report\n" + szse_base + szse_regulatory + "\n" +
                             read_file(szse_measures);
  EXPECT_EQ(text(evidence, "raw_evidence_digest"), "sha256:" + ashare::digest::sha256_hex(joined));
  std::vector<std::string> unknowns;
  for (const Value& u : evidence.find("explicit_unknowns")->as_array()) unknowns.emplace_back(u.as_string());
  // Has suspension_status as its first entry, which the SSE list lacks, in keeping with the
  // unresolved fact above.
  EXPECT_EQ(unknowns, (std::vector<std::string>{"suspension_status", "current_intraday_trading_halt_status",
                                                "szse_delisted_security_register", "szse_response_is_page_bounded"}));
}

// Some replies wrap the stock's name in a link. The markup must be removed before the name is
// judged, since the ST marks are read from its text.
TEST_F(ExchangeProgramTest, SzseNamesSentAsLinksAreReadAsTheirText) {
  // The last two fields hold the observation and the value as fact_line joins them. The scope is
  // appended in the loop, being the same for all cases.
  struct Case {
    std::string symbol, fixture, st, delisting;
  };
  // "ST" alone sets only the ST fact, while "*ST" sets the delisting warning too. The last case
  // expects a plain "&" in the name, so entities have to be decoded as well.
  const Case cases[] = {
      {"000005", "listed-securities-000005-st-link.json", "present ST星源", "not_observed ST星源"},
      {"000615", "listed-securities-000615-star-st-link.json", "present *ST美谷", "present *ST美谷"},
      {"000001", "listed-securities-000001-link.json", "not_observed 平安银行", "not_observed 平安银行"},
      {"000100", "listed-securities-000100-entity-link.json", "not_observed TCL&科技", "not_observed TCL&科技"},
  };
  // One fake serves all four symbols. The targets end in the symbol and are matched exactly, so
  // each run finds only its own pair of routes.
  Array routes;
  for (const Case& c : cases) {
    const std::string listing = "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1110&TABKEY=tab1&PAGENO=1&txtDM=";
    const std::string measures =
        "/api/report/ShowReport?SHOWTYPE=JSON&CATALOGID=1800_jgxxgk&TABKEY=tab1&PAGENO=1&txtGsdm=";
    routes.push_back(get_route("/www.szse.cn" + listing + c.symbol, {file_response(fixtures + "/www.szse.cn/" + c.fixture)}));
    // The same measures reply serves all symbols, because this test checks nothing that is read
    // from it.
    routes.push_back(get_route("/www.szse.cn" + measures + c.symbol, {file_response(szse_measures)}));
  }
  start(std::move(routes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Value evidence = one_document(run({"szse", c.symbol, "2024-12-23"}));
    EXPECT_EQ(fact_line(evidence, "listing_status"), "present listed @szse-listed-securities-report");
    EXPECT_EQ(fact_line(evidence, "st_status"), c.st + " @szse-listed-securities-report");
    EXPECT_EQ(fact_line(evidence, "delisting_warning_status"), c.delisting + " @szse-listed-securities-report");
    // The digest is that of the reply as received, link included, and not of the cleaned name.
    EXPECT_EQ(text(*evidence.find("st_status"), "raw_evidence_digest"),
              digest_of_file(fixtures + "/www.szse.cn/" + c.fixture));
  }
}

TEST_F(ExchangeProgramTest, SseReferencesNameTheirSubjectUnderExtGsjc) {
  const std::string current = fixtures + "/query.sse.com.cn/current-listing-600145.json";
  const std::string measures = fixtures + "/query.sse.com.cn/regulatory-measures-600145-extgsjc.json";
  // Takes its argument by value, so the shared constants stay as they are. The symbol occurs once
  // in each target, and both symbols have six characters.
  auto for_symbol = [](std::string target) { return target.replace(target.find("600000"), 6, "600145"); };
  start({get_route("/query.sse.com.cn" + for_symbol(sse_current), {file_response(current)}),
         get_route("/query.sse.com.cn" + for_symbol(sse_suspended), {file_response(sse_no_rows)}),
         get_route("/query.sse.com.cn" + for_symbol(sse_terminated), {file_response(sse_no_rows)}),
         get_route("/query.sse.com.cn" + for_symbol(sse_regulatory), {file_response(measures)})});
  const Value evidence = one_document(run({"sse", "600145", "2021-06-01"}));
  EXPECT_EQ(fact_line(evidence, "st_status"), "present *ST新亿 @sse-current-listing");
  EXPECT_EQ(fact_line(evidence, "enforcement_status"),
            "present exchange-regulatory-reference-count:2 @sse-regulatory-measures");
  const Array& references = evidence.find("regulatory_disclosures")->as_array();
  ASSERT_EQ(references.size(), 2u);
  // Both disclosures must have the subject, whether or not they have a document address of their
  // own.
  for (const Value& reference : references) {
    EXPECT_EQ(text(reference, "subject"), "*ST新亿");
    EXPECT_EQ(text(reference, "action_type"), "问询函");
  }
  EXPECT_EQ(text(references[0], "source_uri"),
            "https://www.sse.com.cn/disclosure/credibility/supervision/inquiries/annual/c/sample-600145-1.pdf");
  // Falls back to the address of the query, which here must contain this run's symbol.
  EXPECT_EQ(text(references[1], "source_uri"), sse_base + for_symbol(sse_regulatory));
  EXPECT_EQ(text(references[1], "published_at"), "2021-01-29 18:10:02");
}

// A refusal by the exchange is itself evidence: the program prints a record and does not abort,
// unlike in the next test, where no usable response arrives at all.
TEST_F(ExchangeProgramTest, RefusedRepliesStillGiveARecord) {
  // The second reply has a body that decodes well in the tests above. Only its status 500 makes it
  // unusable, so the program must look at the status and not just at the content.
  start({get_route("/www.szse.cn" + szse_listing, {file_response(szse_blocked, 403)}),
         get_route("/www.szse.cn" + szse_regulatory, {file_response(szse_measures, 500)})});
  const Value evidence = one_document(run({"szse", "000001", "2024-12-23"}));
  const Array& receipts = evidence.find("receipts")->as_array();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].find("http_status")->as_double(), 403);
  EXPECT_EQ(text(receipts[0], "decoder_status"), "unusable");
  // The digest is kept for an unusable reply too, so that what the exchange sent can still be
  // identified.
  EXPECT_EQ(text(receipts[0], "raw_evidence_digest"), digest_of_file(szse_blocked));
  EXPECT_EQ(receipts[1].find("http_status")->as_double(), 500);
  EXPECT_EQ(text(receipts[1], "decoder_status"), "unusable");
  for (const char* metric :
       {"listing_status", "st_status", "delisting_warning_status", "suspension_status", "enforcement_status"}) {
    EXPECT_EQ(fact_line(evidence, metric), "unknown  @unresolved") << metric;
  }
  // The body behind the 500 does hold a disclosure, and none of it may reach the record.
  EXPECT_TRUE(evidence.find("regulatory_disclosures")->as_array().empty());
  // Twice the four unknowns of the successful SZSE run, since the facts that could not be resolved
  // are now listed too.
  EXPECT_EQ(evidence.find("explicit_unknowns")->as_array().size(), 8u);
}

TEST_F(ExchangeProgramTest, AFailedRequestPrintsOnlyTheFailureLine) {
  json::Value closed;
  // In place of a reply the fake closes the connection, so the client sees a failed request and
  // not an error status.
  closed.set("close", true);
  start(
      {get_route("/query.sse.com.cn" + sse_current, {file_response(sse_listed)}),
       get_route("/query.sse.com.cn" + sse_suspended, {file_response(sse_no_rows)}),
       get_route("/query.sse.com.cn" + sse_terminated, {closed}),
       get_route("/query.sse.com.cn" + sse_regulatory, {file_response(sse_measures)}),
       get_route("/www.szse.cn" + szse_listing, {bytes_response(200, "[{\"data\":[{\"agjc\":\"\xC6\xBD\xB0\"}]}]")})});
  const ProgramResult sse = run({"sse", "600000", "2024-12-23"});
  EXPECT_EQ(sse.err, "");
  // 134 is 128 plus 6, the way a shell reports a process ended by SIGABRT.
  EXPECT_EQ(sse.shell_status(), 134);
  // Only the start is compared, as the rest describes the transport error and may vary. The next
  // check makes sure that this one line is all there is: the first newline is also the last
  // character.
  EXPECT_TRUE(sse.out.starts_with(sse_failed + "sse-terminated-listing request failed: ")) << sse.out;
  EXPECT_EQ(sse.out.find('\n'), sse.out.size() - 1);
  // The third request failed, so the fourth, for which a route was ready, was never sent.
  EXPECT_EQ(requests().size(), 3u);

  expect_aborted_with(
      run({"szse", "000001", "2024-12-23"}),
      szse_failed + "failed to read szse-listed-securities-report response: response body is not valid UTF-8\n");
  // The log spans both runs: three requests from SSE and one from SZSE, whose second request was
  // not sent after the first reply could not be read.
  EXPECT_EQ(requests().size(), 4u);
}

}  // namespace
