// kestrane_cninfo against the fake upstream: each command's one compact
// record, the order of its checks around the requests, and its failure lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/cninfo/scenario.hpp"

namespace tests::cninfo {
namespace {

namespace json = tessary::json;
using json::Value;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::logged;
using tests::fake_upstream::post_route;
using tests::support::keys_of;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;

// The header's web constant is defined earlier in this translation unit, so it is initialized
// before these strings are built from it.
const std::string identity_target = web + "/data20/companyOverview/getCompanyInfo?scode=600000";
const std::string sheets_target = web + "/data20/financialData/getBalanceSheets?scode=600000&sign=1";
const std::string pdf_target = documents + "/finalpage/2024-04-30/1219876543.PDF";

// Pass null for a run that must fail before its first request; a test that expects traffic passes
// its own fake.
ProgramResult cninfo(const FakeUpstream* upstream, const std::vector<std::string>& args) {
  return run_against(upstream, "kestrane_cninfo", args);
}

TEST(KestraneCninfo, UsageAndArgumentLinesBeforeAnyRequest) {
  const std::string search_usage =
      "Usage: kestrane_cninfo search <SYMBOL> <ORG_ID> <START_YYYY-MM-DD> <END_YYYY-MM-DD> [PAGE] [PAGE_SIZE] "
      "[REQUESTS_PER_MINUTE] [CATEGORY[,CATEGORY...]]";
  // The same line serves both ends of the range: the cases try 0 with resolve and 61 with facts.
  const std::string rate = "Kestrane CNInfo configuration failed: CNInfo requests_per_minute must be between 1 and 60";
  const std::string query = "Kestrane CNInfo query is invalid: ";
  // The cases fix the order of the checks as well as their wording. The reversed dates come with a
  // rate of 0, and the date line must win. An empty item between two commas is kept as a category,
  // so its failure line ends right after the colon and space. "3.0" is refused as an integer, and
  // commands are case-sensitive, as "Resolve" shows.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "Usage: kestrane_cninfo <resolve|search|facts|document> ..."},
      {{"status"}, "Usage: kestrane_cninfo <resolve|search|facts|document> ..."},
      {{"Resolve", "600000"}, "Usage: kestrane_cninfo <resolve|search|facts|document> ..."},
      {{"resolve"}, "Usage: kestrane_cninfo resolve <SYMBOL> [REQUESTS_PER_MINUTE]"},
      {{"resolve", "600000", "6", "x"}, "Usage: kestrane_cninfo resolve <SYMBOL> [REQUESTS_PER_MINUTE]"},
      {{"search", "600000", "gssh0600000", "2024-01-01"}, search_usage},
      {{"facts", "600000"}, "Usage: kestrane_cninfo facts <SYMBOL> <DATASET> [REQUESTS_PER_MINUTE]"},
      {{"document", "finalpage/a.PDF"},
       "Usage: kestrane_cninfo document <ADJUNCT_URL> <ANNOUNCEMENT_TIME_UNIX_MS> [REQUESTS_PER_MINUTE]"},
      {{"resolve", "600000", "abc"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{"resolve", "600000", "0"}, rate},
      {{"facts", "600000", "lift_ban", "61"}, rate},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "x"}, "PAGE must be an integer"},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "1", "3.0"}, "PAGE_SIZE must be an integer"},
      // The query is checked before the rate.
      {{"search", "600000", "gssh0600000", "2024-02-01", "2024-01-01", "1", "30", "0"},
       query + "CNInfo end session precedes start session"},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "101"},
       query + "CNInfo page must be between 1 and 100"},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "1", "31"},
       query + "CNInfo page_size must be between 1 and 30"},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "1", "30", "6",
        "category_ndbg_szsh,,category_jj_szsh"},
       query + "CNInfo category is not allowlisted: "},
      {{"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "1", "30", "6",
        "category_jj_szsh,category_jj_szsh"},
       query + "duplicate CNInfo category: category_jj_szsh"},
      {{"facts", "60000a", "lift_ban"},
       "Kestrane CNInfo company identity failed: CNInfo symbol must contain six digits"},
      {{"document", "finalpage/2024-04-30/1219876543.doc", "1"},
       "Kestrane CNInfo document query failed: CNInfo adjunct_url must be a bounded finalpage PDF path"},
  };
  // Nothing listens where these runs would send a request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // If a check moved behind its request, the run would fail with a connection error instead of
    // the expected line, so this comparison also proves that nothing was sent first.
    expect_abort_with(cninfo(nullptr, c.args), c.line);
  }
}

TEST(KestraneCninfo, ResolvePrintsTheSecurityResolution) {
  FakeUpstream upstream = start({get_route(directory_target, {file_response(directory_fixture)})});
  const ProgramResult r = cninfo(&upstream, {"resolve", "600000", "60"});
  const Value record = one_document(r);
  // The keys are compared as a sequence, so a reordered field fails just like a missing or an
  // added one.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"contract", "provider_id", "source_class", "symbol", "org_id", "security_name",
                                      "security_category", "source_uri", "retrieved_at_unix_ms", "raw_payload",
                                      "source_digest", "raw_record", "unknown_policy_fields", "investment_ready",
                                      "readiness_blockers"}));
  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.cninfo-official-security-resolution.v1");
  EXPECT_EQ(record.find("org_id")->as_string(), "gssh0600000");
  EXPECT_EQ(record.find("security_name")->as_string(), "浦发银行");
  const std::string body = read_file(directory_fixture);
  // The payload must be the reply byte for byte, without reformatting. That lets a reader
  // recompute source_digest from the record alone, as the next check does from the fixture.
  EXPECT_EQ(record.find("raw_payload")->as_string(), body);
  EXPECT_EQ(record.find("source_digest")->as_string(), ashare::digest::sha256_digest(body));
  // The retrieval time changes with every run, so only its type is checked. It is a string here,
  // not a JSON number.
  EXPECT_TRUE(record.find("retrieved_at_unix_ms")->is_string());
  EXPECT_EQ(logged(upstream).size(), 1u);
}

TEST(KestraneCninfo, ResolveChecksTheSymbolAfterTheDirectory) {
  FakeUpstream upstream = start({get_route(directory_target, {file_response(directory_fixture)})});
  // The same bad symbol is refused by facts without any request. Here resolve fetches the
  // directory first and only then judges the symbol, so the count below has to be one and not
  // zero.
  expect_abort_with(cninfo(&upstream, {"resolve", "60000a", "60"}),
                    "Kestrane CNInfo security evidence failed: CNInfo symbol must contain six digits");
  EXPECT_EQ(logged(upstream).size(), 1u);
}

TEST(KestraneCninfo, SearchSendsTheQueryAndPrintsThePage) {
  FakeUpstream upstream = start({post_route(search_target, {file_response(page_fixture)})});
  // Page 2 and size 10 are chosen arguments; the fake answers with its page fixture whatever the
  // body asks for. The request is therefore checked separately through the log.
  const ProgramResult r = cninfo(&upstream, {"search", "600000", "gssh0600000", "2024-01-01", "2024-12-31", "2", "10",
                                             "60", "category_ndbg_szsh,category_rcjy_szsh"});
  const Value record = one_document(r);
  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.cninfo-official-disclosure-search.v1");
  // Page and page_size come back as numbers, and the comma-separated argument becomes an array in
  // the order given.
  EXPECT_EQ(json::write_compact(*record.find("query")),
            R"({"symbol":"600000","org_id":"gssh0600000","start_session":"2024-01-01","end_session":"2024-12-31",)"
            R"("page":2,"page_size":10,"categories":["category_ndbg_szsh","category_rcjy_szsh"]})");
  EXPECT_EQ(record.find("total_announcements")->as_double(), 2.0);
  EXPECT_EQ(record.find("announcements")->as_array().size(), 2u);
  EXPECT_EQ(record.find("source_digest")->as_string(), ashare::digest::sha256_digest(read_file(page_fixture)));
  const auto sent = logged(upstream);
  // This has to be an ASSERT because the next line indexes the log, which would be out of bounds
  // if nothing had been sent.
  ASSERT_EQ(sent.size(), 1u);
  // The stock value joins symbol and org id with a comma, encoded as %2C. The categories arrive
  // separated by commas but are sent with semicolons, encoded as %3B. The tilde between the dates
  // stays unencoded, and fields without a value are still sent.
  EXPECT_EQ(sent[0].body,
            "pageNum=2&pageSize=10&column=szse&tabName=fulltext&plate=&stock=600000%2Cgssh0600000&searchkey=&secid=&"
            "category=category_ndbg_szsh%3Bcategory_rcjy_szsh&trade=&seDate=2024-01-01~2024-12-31&sortName=time&"
            "sortType=desc&isHLtitle=true");
}

TEST(KestraneCninfo, SearchFailureLines) {
  FakeUpstream upstream = start(
      {post_route(search_target, {bytes_response(503, "busy"), bytes_response(200, R"({"totalAnnouncement":1})")})});
  // Eight arguments stop at the rate and leave out the category, which is what brings the default
  // list into the request body.
  const std::vector<std::string> args = {"search",     "600000", "gssh0600000", "2024-01-01",
                                         "2024-12-31", "1",      "30",          "60"};
  // The two runs show where the wording changes. A status of 503 is a failed query, while a 200
  // reply that lacks fields is failed evidence.
  expect_abort_with(cninfo(&upstream, args),
                    "Kestrane CNInfo disclosure query failed: CNInfo disclosure response returned HTTP 503");
  expect_abort_with(cninfo(&upstream, args),
                    "Kestrane CNInfo disclosure evidence failed: CNInfo disclosure response is incomplete");
  // The whole default category list was sent.
  const auto sent = logged(upstream);
  ASSERT_EQ(sent.size(), 2u);
  // Only the first two categories and the last one are fixed; those between can change without
  // failing the test. In the next check the last one is recognized by the trade field that follows
  // it directly.
  EXPECT_NE(sent[0].body.find("category=category_ndbg_szsh%3Bcategory_bndbg_szsh%3B"), std::string::npos);
  EXPECT_NE(sent[0].body.find("%3Bcategory_tszlq_szsh&trade="), std::string::npos);
}

TEST(KestraneCninfo, FactsRequestsIdentityThenDataset) {
  FakeUpstream upstream = start({get_route(identity_target, {file_response(identity_fixture)}),
                                 get_route(sheets_target, {file_response(sheets_fixture)})});
  const Value record = one_document(cninfo(&upstream, {"facts", "600000", "balance_sheet", "60"}));
  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.cninfo-official-reported-facts.v1");
  // The record names the public address although the request went to the fake, so the upstream
  // override must not leak into the evidence.
  EXPECT_EQ(record.find("source_uri")->as_string(),
            "https://www.cninfo.com.cn/data20/financialData/getBalanceSheets?scode=600000&sign=1");
  EXPECT_EQ(record.find("latest_source_effective_session")->as_string(), "2024-04-30");
  // The record also carries the digest of the identity reply, which ties the facts to the lookup
  // made before them.
  EXPECT_EQ(record.find("identity_source_digest")->as_string(),
            ashare::digest::sha256_digest(read_file(identity_fixture)));
  const auto sent = logged(upstream);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, identity_target);
  EXPECT_EQ(sent[1].target, sheets_target);
  // At 60 requests a minute the spacing is 60000 / 60 = 1000 ms, measured at the fake. It is a
  // lower bound only, since a slow machine may take longer.
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 1000);
}

TEST(KestraneCninfo, FactsChecksTheDatasetAfterTheIdentity) {
  FakeUpstream upstream = start({get_route(identity_target, {file_response(identity_fixture)})});
  // Dataset names are case-sensitive, so the capital B is enough to be refused. The check runs
  // after the identity request, which is why one request is logged and only the identity needs a
  // route.
  expect_abort_with(
      cninfo(&upstream, {"facts", "600000", "Balance_sheet", "60"}),
      "Kestrane CNInfo reported facts query failed: CNInfo dataset must be main_indicators, "
      "income_statement, cash_flow_statement, balance_sheet, stock_structure, lift_ban, or equity_pledge");
  EXPECT_EQ(logged(upstream).size(), 1u);
}

TEST(KestraneCninfo, DocumentPrintsThePdfAsBase64) {
  FakeUpstream upstream = start({get_route(pdf_target, {file_response(pdf_fixture)})});
  const Value record =
      one_document(cninfo(&upstream, {"document", "finalpage/2024-04-30/1219876543.PDF", "1714406400000", "60"}));
  const std::string bytes = read_file(pdf_fixture);
  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.cninfo-official-document.v1");
  EXPECT_EQ(record.find("source_uri")->as_string(), "https://static.cninfo.com.cn/finalpage/2024-04-30/1219876543.PDF");
  EXPECT_EQ(record.find("announcement_effective_at_unix_ms")->as_string(), "1714406400000");
  EXPECT_EQ(record.find("media_type")->as_string(), "application/pdf");
  // The size counts the PDF's own bytes, not the longer base64 text: 3 bytes become 4 characters
  // there.
  EXPECT_EQ(record.find("payload_size_bytes")->as_double(), static_cast<double>(bytes.size()));
  EXPECT_EQ(tessary::text::base64_decode(record.find("raw_payload_base64")->as_string()), bytes);
  // The digest is also taken over the decoded bytes, so check it after decoding
  // raw_payload_base64.
  EXPECT_EQ(record.find("source_digest")->as_string(), ashare::digest::sha256_digest_bytes(bytes));
}

TEST(KestraneCninfo, DocumentTimeIsReadAfterTheDownload) {
  // The PDF route lists one response but is asked twice below, by the runs with "abc" and "0". The
  // second route has a valid PDF path with an HTML body, so it passes the path check and can be
  // refused only after the download.
  FakeUpstream upstream =
      start({get_route(pdf_target, {file_response(pdf_fixture)}),
             get_route(documents + "/finalpage/2024-04-30/html.PDF",
                       {bytes_response(200, "<html>maintenance</html>", {{"Content-Type", "text/html"}})})});
  expect_abort_with(cninfo(&upstream, {"document", "finalpage/2024-04-30/1219876543.PDF", "abc", "60"}),
                    "ANNOUNCEMENT_TIME_UNIX_MS must be an unsigned integer");
  // Zero is a valid unsigned integer, so it passes the parsing that stopped "abc" and is refused
  // later, when the evidence is built.
  expect_abort_with(
      cninfo(&upstream, {"document", "finalpage/2024-04-30/1219876543.PDF", "0", "60"}),
      "Kestrane CNInfo document evidence failed: CNInfo announcement and retrieval times must be positive");
  expect_abort_with(cninfo(&upstream, {"document", "finalpage/2024-04-30/html.PDF", "1", "60"}),
                    "Kestrane CNInfo document evidence failed: CNInfo document must be a PDF no larger than 32 MiB");
  // Each of the three runs sent its request before it failed. A time check moved ahead of the
  // download would lower this count.
  EXPECT_EQ(logged(upstream).size(), 3u);
}

}  // namespace
}  // namespace tests::cninfo
