// kestrane_sina_disclosures against the fake upstream: the capability line, the
// usage text, the order of its checks and its failure lines, one announcement
// page, one news page and the bundle with its pacing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Array;
using json::Value;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::RecordedRequest;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::file_response;
using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;
using tests::support::expect_aborted_with;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

// KESTRANE_FIXTURES_DIR has to be defined as a string literal when this is built. Strings at
// namespace scope are initialised from top to bottom, so this one must stay above the paths that
// are built from it.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string page_1 = fixtures + "/vip.stock.finance.sina.com.cn/bulletins-600000-page-1.gbk.html";
const std::string page_2 = fixtures + "/vip.stock.finance.sina.com.cn/bulletins-600000-page-2.gbk.html";
const std::string audit_hits = fixtures + "/search.sina.com.cn/news-600000-audit-two-hits.json";
const std::string no_hits = fixtures + "/search.sina.com.cn/news-empty.json";

// Compared as a whole with what the program prints, so a changed space or line break fails the
// usage test. Adjacent literals are joined: the bundle line is split in two in the source but has
// its line break only after [RPM].
const std::string usage =
    "Usage:\n"
    "  kestrane_sina_disclosures capability\n"
    "  kestrane_sina_disclosures announcements <SYMBOL> <START_DATE> <END_DATE> [PAGE] [RPM]\n"
    "  kestrane_sina_disclosures news <SYMBOL> <START_DATE> <END_DATE> <CATEGORY_PROBE> [PAGE] [PAGE_SIZE] [RPM]\n"
    "  kestrane_sina_disclosures bundle <SYMBOL> <START_DATE> <END_DATE> [ANNOUNCEMENT_PAGES] [NEWS_PAGE_SIZE] "
    "[RPM]\n"
    "\n"
    "CATEGORY_PROBE:\n"
    "  company-news, material-event-candidate, audit-candidate,\n"
    "  governance-candidate, enforcement-candidate, catalyst-candidate,\n"
    "  contradiction-candidate\n";

// Shared by the announcements, news and bundle cases, which refuse a bad rate with the same words.
// Both ends are tried: 0 and 31 give this line.
const std::string rate_line =
    "Sina disclosure configuration failed: Sina disclosure requests_per_minute must be between 1 and 30\n";

// The target as the fake logs it: the real host is the first path segment, followed by the real
// path and query. The parameter order matters, because the tests compare whole strings.
std::string announcement_target(int page) {
  return "/vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=" + std::to_string(page) +
         "&stockid=600000&ftype=0";
}

// Expects q already percent-encoded. The two times are the window 2024-01-01 to 2024-03-31 in UTC,
// with the last day included: 1704067200 plus 91 days of 86400 seconds is 1711929600, and etime is
// one second less. Page 1 and size 10 are what the program sends when those arguments are left
// out, so this target fits only calls that use these dates and defaults.
std::string news_target(const std::string& q) {
  return "/search.sina.com.cn/api/news?q=" + q +
         "&tp=news&sort=0&page=1&size=10&from=advanced_search&stime=1704067200&etime=1711929599";
}

// One query for each category probe, in the order of the usage text: the symbol alone for
// company-news, and for the others the symbol, %20 and a percent-encoded UTF-8 term. The order is
// part of the test data, since the bundle must send the probes in this sequence and the news tests
// pick index 0 for company-news and index 2 for audit-candidate.
const std::vector<std::string> probe_queries = {
    "600000",
    "600000%20%E9%87%8D%E5%A4%A7%E4%BA%8B%E9%A1%B9",
    "600000%20%E5%AE%A1%E8%AE%A1",
    "600000%20%E5%85%AC%E5%8F%B8%E6%B2%BB%E7%90%86",
    "600000%20%E8%A1%8C%E6%94%BF%E5%A4%84%E7%BD%9A",
    "600000%20%E4%B8%AD%E6%A0%87",
    "600000%20%E6%BE%84%E6%B8%85",
};

// Gives a GET route a single response. With prefix set, a target that merely begins with the given
// text matches too, so "/" catches any path.
Value route(const std::string& target, Value response, bool prefix = false) {
  return tests::fake_upstream::get_route(target, Array{std::move(response)}, prefix);
}

// A fake that can't start throws rather than returning, so no test goes on without its upstream
// and the cause shows up in the failure.
FakeUpstream start(Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

// Runs the real program with KESTRANE_UPSTREAM set to the fake's base URL, which is how its
// requests end up in the fake's log. The fake has to outlive the call, so each test holds it in a
// local variable.
ProgramResult disclosures(const FakeUpstream& upstream, const std::vector<std::string>& args) {
  return run_program("kestrane_sina_disclosures", args, {}, {{"KESTRANE_UPSTREAM", upstream.base_url()}});
}

// A fake that answers everything, so that a request sent where none may be is
// seen in its log.
FakeUpstream answering_everything() { return start({route("/", bytes_response(200, "{}"), true)}); }

// The expected text is one JSON line cut into raw string pieces, with the closing line break as an
// ordinary literal because a raw string would print \n as two characters. Member order and spacing
// count, as the output is compared as text and not parsed.
TEST(KestraneSinaDisclosures, CapabilityIsOneFixedLineWithoutARequest) {
  auto upstream = answering_everything();
  ProgramResult r = disclosures(upstream, {"capability"});
  EXPECT_EQ(r.out,
            R"({"provider_id":"sina-finance-permissioned","source_class":"permissioned-secondary-web-evidence",)"
            R"("announcement_index_endpoint":"https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php",)"
            R"("news_search_endpoint":"https://search.sina.com.cn/api/news","announcement_payload_encoding":"gbk",)"
            R"("maximum_requests_per_minute":30,"category_queries_are_classifications":false,)"
            R"("announcement_documents_acquired":false,"investment_ready":false,)"
            R"("readiness_blockers":["secondary-source-not-official-filing-system",)"
            R"("announcement-titles-retained-as-gbk-bytes","announcement-detail-documents-not-acquired",)"
            R"("search-probes-are-not-event-classifications","effective-times-not-provided",)"
            R"("policy-interpretation-not-performed"]})"
            "\n");
  EXPECT_EQ(r.err, "");
  // The exit code is looked at only if the process exited by itself.
  EXPECT_TRUE(r.exited && r.exit_code == 0);
  EXPECT_TRUE(logged(upstream).empty());
}

TEST(KestraneSinaDisclosures, WrongCommandsAndArgumentCountsPrintTheUsage) {
  auto upstream = answering_everything();
  // Command names are case-sensitive and must match in full. For the other commands the counts lie
  // just outside what is accepted, command name included: announcements takes 4 to 6 words, so 3
  // and 7 are tried; news takes 5 to 8, so 4 and 9; bundle takes 4 to 7, so 3 and 8.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Capability"},
      {"capabilities"},
      {"capability", "extra"},
      {"announcements", "600000", "2024-01-01"},
      {"announcements", "600000", "2024-01-01", "2024-03-31", "1", "30", "x"},
      {"news", "600000", "2024-01-01", "2024-03-31"},
      {"news", "600000", "2024-01-01", "2024-03-31", "audit-candidate", "1", "10", "30", "x"},
      {"bundle", "600000", "2024-01-01"},
      {"bundle", "600000", "2024-01-01", "2024-03-31", "1", "10", "30", "x"},
  };
  for (const auto& args : cases) {
    // The number in the trace includes the command name, as in "announcements with 3". The empty
    // case needs its own text because args[0] doesn't exist there.
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args[0] + " with " + std::to_string(args.size()));
    expect_aborted_with(disclosures(upstream, args), usage);
  }
  // One fake serves all the cases, so this single look at its log covers the whole loop.
  EXPECT_TRUE(logged(upstream).empty());
}

// Many cases carry two or more mistakes at once, and the message that comes out shows which check
// ran first. When a check is added or moved, pair it with a later mistake in the same way.
TEST(KestraneSinaDisclosures, ArgumentChecksInTheirOrderSendNothing) {
  auto upstream = answering_everything();
  const std::string symbol_line = "Sina disclosure symbol must contain six digits\n";
  const std::string unsupported =
      "Sina news query failed: unsupported Sina category probe; use company-news,material-event-candidate,"
      "audit-candidate,governance-candidate,enforcement-candidate,catalyst-candidate,contradiction-candidate\n";
  // The field out holds the complete expected failure text, including the prefix of the step that
  // failed and the line break.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The window counts both end days: 2024-01-01 to 2025-01-01 is 366 days apart, as 2024 is a leap
  // year, so it covers 367 and is refused. 2147483648 is one more than a 32-bit int holds and
  // fails as an integer, while -1 is read and fails on range. 0x1f, hexadecimal for 31, also
  // passes the integer reading and gets the rate line. In that case pages and size are 0 as well,
  // which shows that the rate is checked before them.
  const std::vector<Case> cases = {
      // announcements: the integers in order, then the rate, then the symbol and dates.
      {{"announcements", "600000", "2024-01-01", "2024-03-31", "one", "thirty"}, "PAGE must be an integer\n"},
      {{"announcements", "600000", "2024-01-01", "2024-03-31", "1", "thirty"}, "RPM must be an integer\n"},
      {{"announcements", "600000", "2024-01-01", "2024-03-31", "1", "31"}, rate_line},
      {{"announcements", "sh600000", "2024-01-01", "2024-03-31", "1", "0"}, rate_line},
      {{"announcements", "sh600000", "2024-01-01", "2024-03-31"}, "Sina announcement retrieval failed: " + symbol_line},
      {{"announcements", "600000", "2024-01-01", "2025-01-01"},
       "Sina announcement retrieval failed: Sina disclosure date window must not exceed 366 days\n"},
      {{"announcements", "600000", "2023-02-29", "2024-01-01"},
       "Sina announcement retrieval failed: Sina disclosure dates must use valid YYYY-MM-DD values\n"},
      // A negative page passes the integer reading and is refused by the range check.
      {{"announcements", "600000", "2024-01-01", "2024-03-31", "-1"},
       "Sina announcement retrieval failed: Sina announcement page must be between 1 and 100\n"},
      {{"announcements", "600000", "2024-01-01", "2024-03-31", "2147483648"}, "PAGE must be an integer\n"},
      // news: the integers, then the whole query (the probe included), then the rate.
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit", "x", "y", "z"}, "PAGE must be an integer\n"},
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit", "1", "y", "z"}, "PAGE_SIZE must be an integer\n"},
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit", "1", "10", "z"}, "RPM must be an integer\n"},
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit", "1", "10", "31"}, unsupported},
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit-candidate", "1", "21", "31"},
       "Sina news query failed: Sina news page_size must be between 1 and 20\n"},
      {{"news", "sh600000", "2024-01-01", "2024-03-31", "audit-candidate"}, "Sina news query failed: " + symbol_line},
      {{"news", "600000", "2024-01-01", "2024-03-31", "audit-candidate", "1", "10", "31"}, rate_line},
      // bundle: the integers, the rate, then the window and the page count.
      {{"bundle", "600000", "2024-01-01", "2024-03-31", "x"}, "ANNOUNCEMENT_PAGES must be an integer\n"},
      {{"bundle", "600000", "2024-01-01", "2024-03-31", "1", "x"}, "NEWS_PAGE_SIZE must be an integer\n"},
      {{"bundle", "600000", "2024-01-01", "2024-03-31", "0", "0", "0x1f"}, rate_line},
      {{"bundle", "600000", "2024-03-31", "2024-01-01", "0"},
       "Sina disclosure bundle failed: Sina disclosure end date precedes start date\n"},
      {{"bundle", "600000", "2024-01-01", "2024-03-31", "11"},
       "Sina disclosure bundle failed: announcement_pages must be between 1 and 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    expect_aborted_with(disclosures(upstream, c.args), c.out);
  }
  EXPECT_TRUE(logged(upstream).empty());
}

// The page is GBK, which JSON text can't carry as it is, so the document holds it in base64.
// Digests are taken over the raw bytes, and the test computes them from the fixture file itself.
TEST(KestraneSinaDisclosures, AnAnnouncementPageKeepsTheGbkBytes) {
  auto upstream = start({route(announcement_target(2), file_response(page_2))});
  Value doc = one_document(disclosures(upstream, {"announcements", "600000", "2024-01-01", "2024-03-31", "2"}));
  const std::string bytes = read_file(page_2);
  EXPECT_EQ(*doc.find("contract"), Value("kestrane.sina-announcement-page-evidence.v1"));
  EXPECT_EQ(*doc.find("page"), Value(2));
  // The evidence names the public address although the bytes came from the fake, so the upstream
  // override must not leak into source_uri.
  EXPECT_EQ(*doc.find("source_uri"), Value("https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?"
                                           "Page=2&stockid=600000&ftype=0"));
  EXPECT_EQ(*doc.find("raw_payload_base64"), Value(tessary::text::base64_encode(bytes)));
  EXPECT_EQ(*doc.find("source_digest"), Value(ashare::digest::sha256_digest_bytes(bytes)));
  // No RPM was passed, so this is the default, which is also the highest rate allowed.
  EXPECT_EQ(*doc.find("requests_per_minute"), Value(30));
  // The time is a JSON string of decimal digits and not a number. Its value changes from run to
  // run, so only its form is checked.
  const std::string retrieved(doc.find("retrieved_at_unix_ms")->as_string());
  EXPECT_EQ(retrieved.find_first_not_of("0123456789"), std::string::npos);
  // One record inside the window; the older one only completes the window.
  const Array& records = doc.find("records")->as_array();
  // An ASSERT leaves the test at once, which keeps records[0] below from reading an empty array.
  ASSERT_EQ(records.size(), 1u);
  // The title is spelled as GBK bytes because this source is UTF-8: 13 characters of two bytes
  // each, 26 bytes in all.
  const std::string title = "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0\xB9\xD8\xD3\xDA\xB6\xAD\xCA\xC2\xB4\xC7\xD6\xB0"
                            "\xB5\xC4\xB9\xAB\xB8\xE6";  // 浦发银行关于董事辞职的公告
  // Comparing the compact text also fixes the order of the members and rules out extra ones.
  EXPECT_EQ(json::write_compact(records[0]),
            R"({"symbol":"600000","announcement_id":"9000002","publication_date":"2024-01-05",)"
            R"("detail_uri":"https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=9000002",)"
            R"("title_encoding":"gbk","raw_title_base64":")" +
                tessary::text::base64_encode(title) + R"(","raw_title_digest":")" + ashare::digest::sha256_digest_bytes(title) +
                R"(","category":"unknown","category_status":"not-classified"})");
  // Two separate questions are answered here. The site still links to page 3, so pagination is not
  // complete, yet a record older than the start date has been seen, so the date window is.
  EXPECT_EQ(*doc.find("has_next_page"), Value(true));
  EXPECT_EQ(*doc.find("next_page"), Value(3));
  EXPECT_EQ(*doc.find("date_window_complete_through_start"), Value(true));
  EXPECT_EQ(*doc.find("pagination_complete"), Value(false));

  const auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].header("User-Agent"), "kestrane/0.16 permissioned-sina-disclosure-evidence");
  EXPECT_EQ(*requests[0].header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(*requests[0].header("Referer"), "https://finance.sina.com.cn/");
}

TEST(KestraneSinaDisclosures, ANewsPageKeepsEveryHitLiterally) {
  auto upstream = start({route(news_target(probe_queries[2]), file_response(audit_hits))});
  Value doc = one_document(disclosures(upstream, {"news", "600000", "2024-01-01", "2024-03-31", "audit-candidate"}));
  const std::string text = read_file(audit_hits);
  EXPECT_EQ(*doc.find("contract"), Value("kestrane.sina-news-page-evidence.v1"));
  EXPECT_EQ(*doc.find("raw_payload"), Value(text));
  EXPECT_EQ(*doc.find("source_digest"), Value(ashare::digest::sha256_digest_bytes(text)));
  // The provider claims 12 hits but this page holds 2, hence the incomplete pagination.
  EXPECT_EQ(*doc.find("provider_total"), Value(12));
  EXPECT_EQ(*doc.find("pagination_complete"), Value(false));
  EXPECT_EQ(*doc.find("literal_match_count"), Value(1));
  EXPECT_EQ(*doc.find("date_window_records_verified"), Value(true));
  const Array& records = doc.find("records")->as_array();
  ASSERT_EQ(records.size(), 2u);
  // The hit as compact JSON: raw Chinese text, the shortest form of 1.50 and
  // the big integer's literal.
  const std::string first =
      R"({"title":"浦发银行(600000)：2023年度审计报告","url":"https://finance.sina.com.cn/stock/s/2024-03-29/doc-1.shtml",)"
      R"("media":"新浪财经","ctime":"1711702800","dataTime":"2024-03-29 17:00:00","score":1.5,)"
      R"("docid":123456789012345678901})";
  EXPECT_EQ(json::write_compact(*records[0].find("raw_record")), first);
  // This digest covers the compact form, where 1.50 has become 1.5, whereas source_digest above
  // covers the body as received. The two must not be computed from the same text.
  EXPECT_EQ(*records[0].find("normalized_record_digest"), Value(ashare::digest::sha256_digest_bytes(first)));
  // ctime is in Unix seconds while the text beside it is in China time: 1711702800 is 09:00 UTC on
  // 2024-03-29, printed as 17:00. The second hit agrees, with 1706745600 being midnight UTC and
  // 08:00 in the text.
  EXPECT_EQ(*records[0].find("publication_at_unix_seconds"), Value("1711702800"));
  EXPECT_EQ(*records[0].find("literal_query_terms_present"), Value(true));
  EXPECT_EQ(*records[1].find("publication_at_unix_seconds"), Value("1706745600"));
  EXPECT_EQ(*records[1].find("publication_at_text"), Value("2024-02-01 08:00:00"));
  EXPECT_EQ(*records[1].find("literal_query_terms_present"), Value(false));
  // A hit that lacks one of the query terms stays in the records and is marked, not dropped.
  EXPECT_EQ(*records[1].find("category_status"), Value("provider-search-hit-without-all-literal-terms"));
  // The printed line carries the text as it is, not as \u escapes.
  const std::string line = disclosures(upstream, {"news", "600000", "2024-01-01", "2024-03-31", "audit-candidate"}).out;
  EXPECT_NE(line.find(first), std::string::npos);

  const auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].header("Accept"), "application/json");
  EXPECT_EQ(*requests[0].header("Referer"), "https://search.sina.com.cn/search");
}

// 0xB9 can't begin a UTF-8 character, so the body is refused while it is being read, before it is
// treated as JSON. Announcement pages differ: their GBK bytes are accepted and kept.
TEST(KestraneSinaDisclosures, ANewsBodyThatIsNotUtf8FailsAsARead) {
  auto upstream = start({route(news_target(probe_queries[0]), bytes_response(200, "{\"code\":0\xB9\xAB}"))});
  expect_aborted_with(disclosures(upstream, {"news", "600000", "2024-01-01", "2024-03-31", "company-news"}),
                      "Sina news retrieval failed: failed to read Sina news search: response body is not valid "
                      "UTF-8\n");
}

// Three announcement pages are allowed but two suffice, so the expected log is 2 announcement
// requests and then 7 news requests. Audit gets the page with hits through its own route, and the
// prefix route answers the other six probes with an empty result.
TEST(KestraneSinaDisclosures, TheBundleWalksPacedRequestsInOrder) {
  Array routes = {route(announcement_target(1), file_response(page_1)), route(announcement_target(2), file_response(page_2)),
                  route(news_target(probe_queries[2]), file_response(audit_hits))};
  routes.push_back(route("/search.sina.com.cn/api/news", file_response(no_hits), true));
  auto upstream = start(std::move(routes));
  Value doc = one_document(disclosures(upstream, {"bundle", "600000", "2024-01-01", "2024-03-31", "3"}));

  // Page 1 links to page 2; page 2 reaches past the start date and ends the walk.
  std::vector<std::string> expected = {announcement_target(1), announcement_target(2)};
  for (const std::string& q : probe_queries) expected.push_back(news_target(q));
  const auto requests = logged(upstream);
  // Stops the test if the counts differ, since the loop indexes expected by the position in the
  // log.
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, expected[i]) << i;
    if (i > 0) {
      // At the default of 30 requests per minute the gap is 60000 / 30 = 2000 ms, measured between
      // the times the fake recorded. It applies across the change from announcements to news too.
      // Nine requests have eight gaps, so this test takes at least 16 seconds.
      EXPECT_GE(requests[i].time_unix_ms - requests[i - 1].time_unix_ms, 2000) << i;
    }
  }

  std::vector<std::string> keys;
  for (const auto& member : doc.as_object()) keys.emplace_back(member.name);
  // Members are compared in printed order, so moving one fails the test just as removing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "provider_id", "symbol", "requested_start_date",
                                            "requested_end_date", "retrieved_at_unix_ms", "requests_per_minute",
                                            "announcement_pages", "news_pages", "requested_categories",
                                            "complete_categories", "unknown_categories", "pagination_complete",
                                            "date_window_complete", "investment_ready", "readiness_blockers"}));
  EXPECT_EQ(*doc.find("contract"), Value("kestrane.sina-disclosure-news-bundle.v1"));
  EXPECT_EQ(*doc.find("symbol"), Value("600000"));
  const Array& pages = doc.find("announcement_pages")->as_array();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].find("records")->as_array().size(), 3u);
  EXPECT_EQ(pages[1].find("records")->as_array().size(), 1u);
  // One retrieval time for every page of the bundle.
  for (const Value& page : pages) EXPECT_EQ(*page.find("retrieved_at_unix_ms"), *doc.find("retrieved_at_unix_ms"));
  const Array& news = doc.find("news_pages")->as_array();
  // One page for each probe, including those without hits.
  ASSERT_EQ(news.size(), 7u);
  for (const Value& page : news) EXPECT_EQ(*page.find("retrieved_at_unix_ms"), *doc.find("retrieved_at_unix_ms"));
  // True because the walk went past the start date, although it used fewer pages than it was
  // allowed.
  EXPECT_EQ(*doc.find("date_window_complete"), Value(true));
  // The audit probe has 12 hits, of which page 1 shows at most 10.
  EXPECT_EQ(*doc.find("pagination_complete"), Value(false));
  // Even the six probes with an empty result are not reported as complete.
  EXPECT_EQ(*doc.find("complete_categories"), Value(Array{}));
  EXPECT_EQ(*doc.find("investment_ready"), Value(false));
  EXPECT_EQ(doc.find("readiness_blockers")->as_array().size(), 6u);
}

// Unlike the news command, the bundle meets a bad news page size only when it builds its first
// news query. By then the announcement page has been fetched, so the log holds that one request
// and no news request.
TEST(KestraneSinaDisclosures, TheNewsPageSizeIsCheckedAfterTheAnnouncementPages) {
  auto upstream = start({route(announcement_target(1), file_response(page_2))});
  expect_aborted_with(disclosures(upstream, {"bundle", "600000", "2024-01-01", "2024-03-31", "1", "21"}),
                      "Sina disclosure bundle failed: Sina news page_size must be between 1 and 20\n");
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{announcement_target(1)}));
}

// No page count is given, so the fake answers page 1 with the fixture that reaches past the start
// date. That ends the announcement walk after one request whatever the default count is.
TEST(KestraneSinaDisclosures, TheFirstFailedNewsPageFailsTheBundle) {
  auto upstream = start({route(announcement_target(1), file_response(page_2)),
                         route(news_target(probe_queries[0]), bytes_response(503, "busy"))});
  expect_aborted_with(disclosures(upstream, {"bundle", "600000", "2024-01-01", "2024-03-31"}),
                      "Sina disclosure bundle failed: Sina news search returned HTTP 503\n");
  // The list ends at the first probe: the 503 is not tried again, the remaining six probes are not
  // sent, and the announcement page already fetched is not printed as a partial bundle.
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{announcement_target(1), news_target(probe_queries[0])}));
}

}  // namespace
