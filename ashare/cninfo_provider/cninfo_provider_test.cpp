// Validators, the disclosure query and its form, and the evidence records built
// from response texts.
#include "ashare/cninfo_provider/cninfo_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tessary/text/text.hpp"
#include "tests/support/support.hpp"

namespace ashare::cninfo_provider {
namespace {

namespace json = tessary::json;
using Kind = CninfoProviderError::Kind;
using tests::support::keys_of;

// Runs the CNInfo provider's checks and record builders on literal response texts, with no network
// access, and pins their limits, error kinds, exact messages and JSON layouts. Small builders such
// as query, announcement and page_text produce valid input, and a test changes the one part it is
// about. Failures go through expect_error, which compares the kind and the full message text, so
// rewording a message breaks tests here. Where an input has two faults, the expected message fixes
// which check runs first. The namespace-level strings directory, identity and facts are constants
// shared between tests.
template <class T>
void expect_error(const CninfoResult<T>& result, Kind kind, std::string_view message) {
  // ASSERT leaves only this helper, not the calling test. It has to come first because error() has
  // nothing to return when the result holds a value. The streamed message tells which entry of a
  // loop failed.
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_EQ(result.error().kind, kind) << message;
  EXPECT_EQ(result.error().message(), message);
}

// ---- Identifiers and sessions -------------------------------------------------

TEST(Identifiers, AcceptExactlyTheirForms) {
  EXPECT_TRUE(ashare::evidence::valid_security_code("600000"));
  // The fourth entry starts with a full-width six: it has six characters but eight bytes, so it is
  // refused although it looks like a valid code.
  for (const char* bad : {"60000a", "60000", "6000000", "６00000", ""}) EXPECT_FALSE(ashare::evidence::valid_security_code(bad)) << bad;

  // The accepted length runs from 5 to 32: four characters fail, "gssh0" passes with five, 32 pass
  // and 33 fail.
  EXPECT_FALSE(valid_org_id("abcd"));
  EXPECT_TRUE(valid_org_id("gssh0"));
  EXPECT_TRUE(valid_org_id(std::string(32, 'a')));
  EXPECT_FALSE(valid_org_id(std::string(33, 'a')));
  // Both ids have twelve characters, well inside the length range, so only the hyphen or the
  // underscore can be what refuses them.
  EXPECT_FALSE(valid_org_id("gssh-0600000"));
  EXPECT_FALSE(valid_org_id("gssh_0600000"));

  // Announcement ids hold 1 to 64 characters.
  EXPECT_FALSE(valid_announcement_id(""));
  EXPECT_TRUE(valid_announcement_id(std::string(64, '7')));
  EXPECT_FALSE(valid_announcement_id(std::string(65, '7')));
  // Hyphen, underscore and mixed case pass here, unlike in an org id, so the two validators cannot
  // be swapped.
  EXPECT_TRUE(valid_announcement_id("12_ab-C"));
  // Dots and slashes are refused, so an id cannot carry a file extension or a path step.
  EXPECT_FALSE(valid_announcement_id("12.ab"));
  EXPECT_FALSE(valid_announcement_id("../x"));
}

TEST(Identifiers, AttachmentUrls) {
  EXPECT_TRUE(valid_attachment_url("finalpage/2024-04-30/notice.PDF"));
  EXPECT_TRUE(valid_attachment_url("finalpage/2024-04-30/notice.png"));
  // Announcements of earlier years published as web pages.
  for (const char* page : {"finalpage/2002-10-25/10041201.html", "finalpage/2002-10-25/10041201.HTML",
                           "finalpage/2001-03-02/571.htm", "finalpage/2001-03-02/571.HTM"})
    EXPECT_TRUE(valid_attachment_url(page)) << page;
  // One fault per entry: a mixed-case extension, an extension that merely ends in html, a dot-dot
  // segment, a space, and a missing finalpage/ prefix.
  for (const char* page : {"finalpage/2002-10-25/10041201.Html", "finalpage/2002-10-25/10041201.shtml",
                           "finalpage/../10041201.html", "finalpage/2002-10-25/a b.html", "2002-10-25/1.html"})
    EXPECT_FALSE(valid_attachment_url(page)) << page;
  // A web page is a valid attachment but not a valid PDF adjunct. Code that needs a PDF has to ask
  // the narrower validator.
  EXPECT_FALSE(valid_pdf_adjunct_url("finalpage/2002-10-25/10041201.html"));
  // The prefix has 10 characters and the extension 4, so 10 + 147 + 4 = 161, one over the limit.
  const std::string long_path = "finalpage/" + std::string(147, 'a') + ".PDF";  // 161 characters
  ASSERT_EQ(long_path.size(), 161u);
  // Prefix and extension are matched by case, and a leading slash or a query string is refused.
  // The last entry is otherwise well formed and fails on length alone.
  for (const std::string& bad : {std::string("FINALPAGE/2024-04-30/notice.PDF"), std::string("finalpage/../etc.PDF"),
                                 std::string("finalpage/2024/notice.Pdf"), std::string("finalpage/2024/notice.jpeg"),
                                 std::string("finalpage/2024/no tice.PDF"), std::string("/finalpage/a.PDF"),
                                 std::string("finalpage/a.PDF?x=1"), long_path})
    EXPECT_FALSE(valid_attachment_url(bad)) << bad;
  // 10 + 146 + 4 = 160 characters, the longest path accepted.
  EXPECT_TRUE(valid_attachment_url("finalpage/" + std::string(146, 'a') + ".PDF"));

  // The extension passes in all upper or all lower case, while the mixed "pDF" below does not.
  EXPECT_TRUE(valid_pdf_adjunct_url("finalpage/2024-04-30/1219.PDF"));
  EXPECT_TRUE(valid_pdf_adjunct_url("finalpage/2024-04-30/1219.pdf"));
  for (const char* bad : {"finalpage/2024-04-30/1219.doc", "finalpage/2024-04-30/1219.docx",
                          "finalpage/2024-04-30/1219.pDF", "x/finalpage/1219.PDF"})
    EXPECT_FALSE(valid_pdf_adjunct_url(bad)) << bad;
}

TEST(Sessions, DateOrdinalChecksShapeRangeAndCalendar) {
  // 2000 is a leap year because it divides by 400. The last two entries are the first and last
  // supported days, both included.
  for (const char* good : {"2024-02-29", "2000-02-29", "1990-01-01", "2200-12-31"})
    EXPECT_TRUE(date_ordinal(good).has_value()) << good;
  // 2100 divides by 100 but not by 400, so it has no 29 February. Day 00 counts as a calendar
  // error, whereas month 00 below counts as a range error.
  for (const char* text : {"2023-02-29", "2100-02-29", "2024-01-00", "2024-04-31"})
    expect_error(date_ordinal(text), Kind::InvalidProviderRequest, "session contains an invalid calendar date");
  // A month outside 1 to 12 gives the same message as a year outside 1990 to 2200, not the
  // calendar one.
  for (const char* text : {"1989-12-31", "2201-01-01", "2024-13-01", "2024-00-10"})
    expect_error(date_ordinal(text), Kind::InvalidProviderRequest, "session is outside the supported date range");
  // "2024-+1-05" has ten characters with both hyphens in place, so each remaining position must be
  // checked for a digit; a number parser that takes a sign would let it through. The last entry
  // has ten characters but twelve bytes.
  for (const char* text : {"2024/01/01", "2024-1-01", "24-01-01", "2024-+1-05", "2024-01-01 ", "２024-01-01"})
    expect_error(date_ordinal(text), Kind::InvalidProviderRequest, "session must use YYYY-MM-DD");
  // Ordinals count days, so their difference is a number of days even across a year end.
  EXPECT_EQ(*date_ordinal("2024-01-01") - *date_ordinal("2023-12-31"), 1);
  // 2021, 2022 and 2023 have 365 days each, 1095 together, and one more day reaches 2 January
  // 2024. That is the longest span a disclosure query accepts.
  EXPECT_EQ(*date_ordinal("2024-01-02") - *date_ordinal("2021-01-01"), 1096);
  // The difference is 2 because 29 February 2024 lies between the two dates.
  EXPECT_EQ(*date_ordinal("2024-03-01") - *date_ordinal("2024-02-28"), 2);
}

TEST(Sessions, LatestSession) {
  // An empty list has no latest session and gives no value rather than an error.
  EXPECT_FALSE(latest_session({}).has_value());
  // The newest date stands first, so returning the last element would fail.
  EXPECT_EQ(latest_session({"2024-01-01", "2023-12-31"}), "2024-01-01");
}

TEST(Categories, AllowlistCountAndDuplicates) {
  const std::vector<std::string> all = allowed_categories();
  // The comparison covers order as well as content, so moving an entry in the allowlist breaks it.
  EXPECT_EQ(all, (std::vector<std::string>{
                     "category_ndbg_szsh", "category_bndbg_szsh", "category_yjdbg_szsh", "category_sjdbg_szsh",
                     "category_yjygjxz_szsh", "category_qyfpxzcs_szsh", "category_rcjy_szsh", "category_gszl_szsh",
                     "category_zj_szsh", "category_zf_szsh", "category_gqjl_szsh", "category_jj_szsh",
                     "category_qtrz_szsh", "category_gqbd_szsh", "category_bcgz_szsh", "category_cqdq_szsh",
                     "category_fxts_szsh", "category_tbclts_szsh", "category_tszlq_szsh"}));
  EXPECT_EQ(policy_evidence_categories(), all);
  // The caller gets its own vector: shortening it must leave the next call with all 19 values.
  std::vector<std::string> changed = allowed_categories();
  changed.pop_back();
  EXPECT_EQ(allowed_categories().size(), 19u);

  const std::string count = "CNInfo categories must contain 1 to 19 allowlisted values";
  expect_error(validate_categories({}), Kind::InvalidProviderRequest, count);
  // The twentieth value repeats the first, yet the count message is expected, so the count is
  // checked before duplicates.
  std::vector<std::string> twenty = all;
  twenty.push_back(all[0]);
  expect_error(validate_categories(twenty), Kind::InvalidProviderRequest, count);
  // The value is both unknown and repeated; the allowlist check comes first.
  expect_error(validate_categories({"category_x", "category_x"}), Kind::InvalidProviderRequest,
               "CNInfo category is not allowlisted: category_x");
  // Names are compared by case, with no folding to lower case.
  expect_error(validate_categories({"CATEGORY_NDBG_SZSH"}), Kind::InvalidProviderRequest,
               "CNInfo category is not allowlisted: CATEGORY_NDBG_SZSH");
  expect_error(validate_categories({"category_ndbg_szsh", "category_jj_szsh", "category_ndbg_szsh"}),
               Kind::InvalidProviderRequest, "duplicate CNInfo category: category_ndbg_szsh");
  // Any order of the full list is valid. The order still matters to query equality and to the
  // form.
  std::vector<std::string> reversed(all.rbegin(), all.rend());
  EXPECT_TRUE(validate_categories(reversed).has_value());
}

TEST(EffectiveSessions, CollectsDateKeyedSessionsOnce) {
  // Returns the outcome together with the sessions gathered, so a test can look at either. The
  // final 0 is the depth at which the walk starts.
  auto walk = [](std::string_view text) {
    std::vector<std::string> sessions;
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto walked = collect_effective_sessions(*value, sessions, 0);
    return std::make_pair(walked, sessions);
  };
  // Only string values of session shape under upper-case keys ending in DATE are taken.
  // RECORD_NAME and the lower-case key are passed over, as are the eight-digit string, the value
  // with a time after it and the number, all without an error. ENDDATE repeats the first date and
  // adds nothing.
  auto [ok, sessions] =
      walk(R"({"a":[{"RECORD_DATE":"2024-03-31","RECORD_NAME":"2024-03-30","record_date":"2024-02-01",)"
           R"("ENDDATE":"2024-03-31","F001D_DATE":"20240101","X_DATE":"2024-01-01 00:00","N_DATE":20240101,)"
           R"("PUB_DATE":"2023-12-31"}]})");
  ASSERT_TRUE(ok.has_value());
  // Sessions stay in the order in which they were met, here the later date first. Sorting happens
  // when the facts record is built.
  EXPECT_EQ(sessions, (std::vector<std::string>{"2024-03-31", "2023-12-31"}));

  // A value that looks like a session but names no real day fails the whole walk instead of being
  // skipped.
  expect_error(walk(R"({"RECORD_DATE":"2024-02-30"})").first, Kind::InvalidProviderRequest,
               "session contains an invalid calendar date");
  expect_error(walk(R"({"RECORD_DATE":"1985-06-30"})").first, Kind::InvalidProviderRequest,
               "session is outside the supported date range");
  // Ten characters with the two hyphens, whatever the bytes, are a session to check.
  expect_error(walk(R"({"RECORD_DATE":"2024-01-0é"})").first, Kind::InvalidProviderRequest,
               "session must use YYYY-MM-DD");
  // Nine characters in ten bytes are none: the hyphens stand at bytes 4 and 7
  // but not at characters 4 and 7.
  auto [nine, none] = walk(R"({"RECORD_DATE":"é12-34-567"})");
  EXPECT_TRUE(nine.has_value());
  EXPECT_TRUE(none.empty());

  // The loop wraps the number in sixteen arrays, which puts it at depth 16 when the outermost
  // value is at depth 0. One more array exceeds the limit, and that counts as a bad response, not
  // a bad request.
  std::string deep_ok = "1";
  for (int i = 0; i < 16; ++i) deep_ok = "[" + deep_ok + "]";
  EXPECT_TRUE(walk(deep_ok).first.has_value());
  expect_error(walk("[" + deep_ok + "]").first, Kind::InvalidProviderResponse, "CNInfo facts exceed nesting limit");

  // 4097 distinct valid sessions, 28 days a month from 1990 on.
  json::Array many;
  // 336 is 12 months of 28 days. For the last n, 4096, the year is 1990 + 12, the month 1 + 146 %
  // 12 = 3 and the day 1 + 8, giving 2002-03-09. Staying at 28 days or fewer keeps each date valid
  // in every month.
  for (int n = 0; n < 4097; ++n) {
    // Ten characters of date and the terminating zero.
    char text[11];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", 1990 + n / 336, 1 + n / 28 % 12, 1 + n % 28);
    json::Value record;
    record.set("END_DATE", std::string(text));
    many.push_back(std::move(record));
  }
  std::vector<std::string> collected;
  expect_error(collect_effective_sessions(json::Value(many), collected, 0), Kind::InvalidProviderResponse,
               "CNInfo facts exceed effective-date limit");
  // Dropping one record leaves 4096 distinct sessions, the largest number accepted.
  many.pop_back();
  // The vector is reused, so it has to be emptied for the size checked below to describe this walk
  // alone.
  collected.clear();
  EXPECT_TRUE(collect_effective_sessions(json::Value(many), collected, 0).has_value());
  EXPECT_EQ(collected.size(), 4096u);
}

TEST(Capability, DescribesTheSource) {
  const CninfoOfficialCapability capability = official_capability();
  EXPECT_EQ(capability.provider_id, "cninfo-official-public-web");
  EXPECT_EQ(capability.source_class, "official-public-web");
  EXPECT_EQ(capability.endpoint, cninfo_web_endpoint);
  EXPECT_EQ(capability.document_endpoint, cninfo_document_endpoint);
  EXPECT_EQ(capability.attribution, "Data source: CNInfo (巨潮资讯网)");
  EXPECT_EQ(capability.default_requests_per_minute, 6);
  EXPECT_EQ(capability.datasets,
            (std::vector<std::string>{"main_indicators", "income_statement", "cash_flow_statement", "balance_sheet",
                                      "stock_structure", "lift_ban", "equity_pledge"}));
  EXPECT_EQ(capability.readiness_blockers, common_readiness_blockers());
  EXPECT_EQ(common_readiness_blockers().size(), 5u);
  // Search and document evidence further down expect 13 unknown fields against these 11, and
  // search evidence 6 blockers against the 5 common ones.
  EXPECT_EQ(common_unknown_policy_fields().size(), 11u);
  EXPECT_EQ(common_unknown_policy_fields().back(), "named_independent_review");
}

TEST(Datasets, EndpointTable) {
  auto main = dataset_endpoint("main_indicators");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->path, "/data20/financialData/getMainIndicators");
  // The flag decides whether the company's sign is added to the address: balance_sheet later ends
  // in "&sign=1", while stock_structure carries only scode.
  EXPECT_TRUE(main->takes_sign);
  auto pledge = dataset_endpoint("equity_pledge");
  ASSERT_TRUE(pledge);
  EXPECT_EQ(pledge->path, "/data20/stockholderCapital/getEquityPledge");
  EXPECT_FALSE(pledge->takes_sign);
  // Dataset names are compared by case, and the message lists the accepted ones in full.
  expect_error(dataset_endpoint("MAIN_INDICATORS"), Kind::InvalidProviderRequest,
               "CNInfo dataset must be main_indicators, income_statement, cash_flow_statement, balance_sheet, "
               "stock_structure, lift_ban, or equity_pledge");
}

// ---- Query and form ------------------------------------------------------------------

CninfoResult<CninfoDisclosureQuery> query(std::string start = "2024-01-01", std::string end = "2024-12-31",
                                          std::int32_t page = 1, std::int32_t page_size = 30,
                                          std::vector<std::string> categories = allowed_categories(),
                                          std::string symbol = "600000", std::string org_id = "gssh0600000") {
  // The defaults form a valid query over the year 2024, so a test names only what it changes.
  // Arguments are positional: changing the symbol means spelling out the five before it.
  return CninfoDisclosureQuery::create(std::move(symbol), std::move(org_id), std::move(start), std::move(end), page,
                                       page_size, std::move(categories));
}

TEST(DisclosureQuery, ChecksInFieldOrder) {
  // Start and end may be the same day.
  EXPECT_TRUE(query("2024-01-01", "2024-01-01"));
  // This span is exactly 1096 days and passes; one day more, just below, is refused.
  EXPECT_TRUE(query("2021-01-01", "2024-01-02"));
  const auto r = Kind::InvalidProviderRequest;
  expect_error(query("2021-01-01", "2024-01-03"), r, "CNInfo disclosure query must not exceed 1096 days");
  expect_error(query("2024-01-02", "2024-01-01"), r, "CNInfo end session precedes start session");
  expect_error(query("2024-01-01", "2024-12-31", 0), r, "CNInfo page must be between 1 and 100");
  expect_error(query("2024-01-01", "2024-12-31", 101), r, "CNInfo page must be between 1 and 100");
  expect_error(query("2024-01-01", "2024-12-31", -3), r, "CNInfo page must be between 1 and 100");
  expect_error(query("2024-01-01", "2024-12-31", 1, 0), r, "CNInfo page_size must be between 1 and 30");
  expect_error(query("2024-01-01", "2024-12-31", 1, 31), r, "CNInfo page_size must be between 1 and 30");
  expect_error(query("2024-01-01", "2024-12-31", 1, 30, {"category_ndbg_szsh", ""}), r,
               "CNInfo category is not allowlisted: ");
  // Symbol and org id are both wrong here, and the symbol is reported. The next call has a good
  // symbol, which lets the org id error appear.
  expect_error(query("2024-01-01", "2024-12-31", 1, 30, allowed_categories(), "60000a", "bad"), r,
               "CNInfo symbol must contain six digits");
  expect_error(query("2024-01-01", "2024-12-31", 1, 30, allowed_categories(), "600000", "bad"), r,
               "CNInfo org_id is invalid");
  // Page 0 is wrong too, but the malformed start date is reported, so sessions are checked before
  // the page.
  expect_error(query("2024-1-01", "2024-12-31", 0), r, "session must use YYYY-MM-DD");
  expect_error(query("2024-01-01", "2024-02-30"), r, "session contains an invalid calendar date");
}

TEST(DisclosureQuery, EqualityKeepsCategoryOrder) {
  // The same two categories in another order make a different query, in line with the form, which
  // writes them in the order given.
  auto a = query("2024-01-01", "2024-12-31", 1, 30, {"category_ndbg_szsh", "category_bndbg_szsh"});
  auto b = query("2024-01-01", "2024-12-31", 1, 30, {"category_ndbg_szsh", "category_bndbg_szsh"});
  auto c = query("2024-01-01", "2024-12-31", 1, 30, {"category_bndbg_szsh", "category_ndbg_szsh"});
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(DisclosureForm, FourteenPairsWithThreeEncodedValues) {
  auto q = query("2024-01-01", "2024-12-31", 100, 30, {"category_ndbg_szsh", "category_bndbg_szsh"});
  // Symbol and org id are joined by a comma sent as %2C, categories by a semicolon sent as %3B,
  // and the two sessions by a tilde that stays as it is. Keys without a value, such as plate and
  // trade, are still sent. The comparison fixes the order of the pairs as well.
  EXPECT_EQ(disclosure_form(*q),
            "pageNum=100&pageSize=30&column=szse&tabName=fulltext&plate=&stock=600000%2Cgssh0600000&searchkey=&"
            "secid=&category=category_ndbg_szsh%3Bcategory_bndbg_szsh&trade=&seDate=2024-01-01~2024-12-31&"
            "sortName=time&sortType=desc&isHLtitle=true");
  auto one = query("2024-01-01", "2024-12-31", 1, 30, {"category_jj_szsh"});
  // A single category stands alone, with no separator before or after it.
  EXPECT_NE(disclosure_form(*one).find("&category=category_jj_szsh&"), std::string::npos);
  // A space becomes %20 and not a plus sign, while a real plus becomes %2B, so the two stay
  // distinct. Tilde, hyphen, dot and underscore pass through unchanged.
  EXPECT_EQ(url_encode("a b+c/d~e-f.g_h"), "a%20b%2Bc%2Fd~e-f.g_h");
  // Encoding works on bytes: this character takes three in UTF-8, and each becomes a percent sign
  // with two upper-case hex digits.
  EXPECT_EQ(url_encode("巨"), "%E5%B7%A8");
}

// ---- Security resolution ---------------------------------------------------------------

const std::string directory =
    R"({"stockList":[{"code":"000001","orgId":"gssz0000001","zwjc":"平安银行","category":"A股","pinyin":"payh"},)"
    R"({"code":"600000","orgId":"gssh0600000","zwjc":" 浦发银行 ","category":"A股"}]})";

TEST(SecurityResolution, RecordsTheMatchedDirectoryRecord) {
  // The wanted code is in the second record, so the lookup has to go by code and not by position.
  auto record = security_resolution_evidence("600000", 1718000000123, directory);
  ASSERT_TRUE(record) << record.error().message();
  const json::Value value = json::to_json(*record);
  // The keys are compared in order, since the written JSON depends on it.
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"contract", "provider_id", "source_class", "symbol", "org_id", "security_name",
                                      "security_category", "source_uri", "retrieved_at_unix_ms", "raw_payload",
                                      "source_digest", "raw_record", "unknown_policy_fields", "investment_ready",
                                      "readiness_blockers"}));
  EXPECT_EQ(record->contract, "kestrane.cninfo-official-security-resolution.v1");
  EXPECT_EQ(record->org_id, "gssh0600000");
  // The name is kept exactly as received, spaces included. Only a name made of nothing but spaces
  // is refused, as the next test shows.
  EXPECT_EQ(record->security_name, " 浦发银行 ");
  EXPECT_EQ(record->source_uri, "https://www.cninfo.com.cn/new/data/szse_stock.json");
  // Times are 64-bit values in the struct but are written to JSON as decimal strings.
  EXPECT_EQ(value.find("retrieved_at_unix_ms")->as_string(), "1718000000123");
  // The digest covers the whole directory text, not just the matched record.
  EXPECT_EQ(record->payload.source_digest, ashare::digest::sha256_digest(directory));
  // The matched record is kept with its keys in the order the source gave them.
  EXPECT_EQ(json::write_compact(record->raw_record),
            R"({"code":"600000","orgId":"gssh0600000","zwjc":" 浦发银行 ","category":"A股"})");
  // This record has blockers of its own in place of the common ones.
  EXPECT_EQ(json::write_compact(*value.find("readiness_blockers")),
            R"(["security-directory-has-no-effective-time","listing-and-trading-status-unavailable"])");
  EXPECT_FALSE(value.find("investment_ready")->as_bool());
}

TEST(SecurityResolution, RefusesBadDirectories) {
  const auto r = Kind::InvalidProviderResponse;
  // Pairs a directory text with the message it must produce. In the first two cases the fault
  // comes after a good match, so the search has to go through the whole list and not stop at the
  // first hit.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"stockList":[{"code":"600000","orgId":"gssh0600000","zwjc":"a","category":"A股"},"x"]})",
       "CNInfo security directory contains an invalid record"},
      {R"({"stockList":[{"code":"600000","orgId":"gssh0600000","zwjc":"a","category":"A股"},)"
       R"({"code":"600000","orgId":"gssh0600000","zwjc":"a","category":"A股"}]})",
       "CNInfo security directory contains a duplicate symbol"},
      {R"({"stockList":[{"code":"600000","orgId":"gssh0600000","zwjc":"  ","category":"A股"}]})",
       "CNInfo security identity contains invalid fields"},
      {R"({"stockList":[{"code":"600000","orgId":"gs","zwjc":"a","category":"A股"}]})",
       "CNInfo security identity contains invalid fields"},
      {R"({"stockList":[]})", "CNInfo symbol is absent from stockList"},
      {R"({"stockList":{}})", "CNInfo security directory is missing stockList"},
      {R"([])", "CNInfo security directory is missing stockList"},
      {R"({"stockList":[)", "CNInfo security directory is not valid JSON"},
  };
  for (const Case& c : cases) expect_error(security_resolution_evidence("600000", 1, c.text), r, c.message);
  // Two records of another code do not matter.
  const std::string other =
      R"({"stockList":[{"code":"1","orgId":"x","zwjc":"a","category":"b"},{"code":"1","orgId":"x","zwjc":"a","category":"b"},)"
      R"({"code":"600000","orgId":"gssh0600000","zwjc":"a","category":"A股"}]})";
  // Code "1" and org id "x" would both fail validation, so identity fields are checked only on the
  // record that matches.
  EXPECT_TRUE(security_resolution_evidence("600000", 1, other));
  expect_error(security_resolution_evidence("60000x", 1, directory), Kind::InvalidProviderRequest,
               "CNInfo symbol must contain six digits");
  // The text is not JSON either, but the time is checked before anything is parsed.
  expect_error(security_resolution_evidence("600000", 0, "not json"), Kind::InvalidProviderRequest,
               "CNInfo retrieval time must be positive");
}

TEST(SecurityResolution, MeasuresTheDirectoryInBytes) {
  // Padding after the JSON value keeps it valid; the cap is on the whole text.
  std::string exact = directory + std::string(security_directory_cap - directory.size(), ' ');
  // A text of exactly the cap passes. The padding is computed from size(), which counts bytes, so
  // the Chinese names weigh more than their character count.
  EXPECT_TRUE(security_resolution_evidence("600000", 1, exact));
  expect_error(security_resolution_evidence("600000", 1, exact + " "), Kind::InvalidProviderResponse,
               "CNInfo security directory exceeds 8 MiB");
}

// ---- Company identity and reported facts -------------------------------------------------

std::string identity_text(std::string_view record, std::string_view code = "200") {
  // Both arguments are pasted in as raw JSON. The code can therefore be given as 200.0 or as a
  // quoted string, and the record argument may hold several records separated by commas.
  return R"({"code":)" + std::string(code) + R"(,"data":{"resultMsg":"success","records":[)" + std::string(record) +
         "]}}";
}
// F002N is the sign. Its value 1 is what the balance_sheet address ends with in the facts tests.
const std::string identity = identity_text(R"({"SECCODE":"600000","ORGID":"gssh0600000","F002N":1})");

TEST(CompanyIdentity, ReadsTheOneRecord) {
  auto id =
      company_identity("600000", identity_text(R"({"SECCODE":"600000","ORGID":"gssh0600000","F002N":7})", "200.0"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->sign, 7);
  EXPECT_EQ(id->org_id, "gssh0600000");
  // Forty characters exceed the 32 allowed for an org id. The id is then left out while the
  // identity itself still succeeds, and a sign of 0 is valid.
  auto no_org = company_identity(
      "600000", identity_text(R"({"SECCODE":"600000","ORGID":")" + std::string(40, 'a') + R"(","F002N":0})"));
  ASSERT_TRUE(no_org);
  EXPECT_FALSE(no_org->org_id.has_value());
  EXPECT_EQ(no_org->sign, 0);

  const auto r = Kind::InvalidProviderResponse;
  // A quoted "200" is not the number 200 and counts as a failed response.
  expect_error(company_identity("600000", identity_text(R"({"SECCODE":"600000","F002N":1})", "\"200\"")), r,
               "CNInfo company identity response failed");
  // The status alone is not enough: resultMsg must say success as well.
  expect_error(company_identity("600000", R"({"code":200,"data":{"resultMsg":"fail","records":[]}})"), r,
               "CNInfo company identity response failed");
  // Two records are refused even when they are identical.
  expect_error(
      company_identity("600000", identity_text(R"({"SECCODE":"600000","F002N":1},{"SECCODE":"600000","F002N":1})")), r,
      "CNInfo company identity must contain exactly one record");
  // A sign of the wrong type counts as missing, whereas a number with an unusable value counts as
  // inconsistent.
  expect_error(company_identity("600000", identity_text(R"({"SECCODE":"600000","F002N":"1"})")), r,
               "CNInfo company identity is missing symbol or sign");
  // The last value is 2^31, one above the largest 32-bit signed integer. The others are a fraction
  // and a negative number.
  for (const char* sign : {"1.5", "-1", "2147483648"})
    expect_error(company_identity("600000", identity_text(R"({"SECCODE":"600000","F002N":)" + std::string(sign) + "}")),
                 r, "CNInfo company identity is inconsistent");
  // The record belongs to 600000, so asking for 600001 must not accept its sign.
  expect_error(company_identity("600001", identity), r, "CNInfo company identity is inconsistent");
  expect_error(company_identity("600000", "{"), r, "CNInfo company identity response is not valid JSON");
}

// The newer record comes first and 2024-03-31 appears twice, so the sessions in the evidence show
// both the sorting and the removal of duplicates.
const std::string facts =
    R"({"code":200,"data":{"resultMsg":"success","records":[{"ENDDATE":"2024-03-31","F004N":1.5},)"
    R"({"ENDDATE":"2023-12-31","DECLAREDATE":"2024-03-31"}]}})";

TEST(ReportedFacts, BindsTheDatasetToItsIdentity) {
  auto record = reported_facts_evidence("600000", "balance_sheet", 1718000000000, 6, identity, facts);
  ASSERT_TRUE(record) << record.error().message();
  const json::Value value = json::to_json(*record);
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"contract",
                                                      "provider_id",
                                                      "source_class",
                                                      "symbol",
                                                      "org_id",
                                                      "dataset",
                                                      "identity_source_uri",
                                                      "source_uri",
                                                      "source_effective_sessions",
                                                      "latest_source_effective_session",
                                                      "retrieved_at_unix_ms",
                                                      "requests_per_minute",
                                                      "identity_raw_payload",
                                                      "identity_source_digest",
                                                      "raw_payload",
                                                      "source_digest",
                                                      "identity_response",
                                                      "response",
                                                      "records",
                                                      "field_semantics",
                                                      "unknown_policy_fields",
                                                      "investment_ready",
                                                      "readiness_blockers"}));
  // The sign in the address is not an argument of the call; it is read from the identity response.
  EXPECT_EQ(record->source_uri, "https://www.cninfo.com.cn/data20/financialData/getBalanceSheets?scode=600000&sign=1");
  EXPECT_EQ(record->identity_source_uri,
            "https://www.cninfo.com.cn/data20/companyOverview/getCompanyInfo?scode=600000");
  // Sessions are in ascending order here, although the response lists the newest first.
  EXPECT_EQ(record->source_effective_sessions, (std::vector<std::string>{"2023-12-31", "2024-03-31"}));
  EXPECT_EQ(record->latest_source_effective_session, "2024-03-31");
  // Identity and facts each have a digest over their own text, so a change in either can be told
  // apart.
  EXPECT_EQ(record->identity_source_digest, ashare::digest::sha256_digest(identity));
  EXPECT_EQ(record->payload.source_digest, ashare::digest::sha256_digest(facts));
  EXPECT_EQ(record->records.size(), 2u);
  EXPECT_EQ(value.find("retrieved_at_unix_ms")->as_string(), "1718000000000");
  EXPECT_EQ(record->unknown_policy_fields, common_unknown_policy_fields());
  EXPECT_EQ(record->readiness.readiness_blockers, common_readiness_blockers());

  auto again = reported_facts_evidence("600000", "balance_sheet", 1718000000001, 6, identity, facts);
  ASSERT_TRUE(again);
  // The second record was built one millisecond later. Once the times are made equal, both must
  // give the same JSON, so nothing else in the record may depend on when it was made.
  again->retrieval.retrieved_at_unix_ms = record->retrieval.retrieved_at_unix_ms;
  EXPECT_EQ(json::write_compact(json::to_json(*again)), json::write_compact(value));
}

TEST(ReportedFacts, OptionalKeysAndSignlessDatasets) {
  // Without an ORGID and without fact records there is neither an org id nor a latest session to
  // report.
  const std::string no_org = identity_text(R"({"SECCODE":"600000","F002N":5})");
  const std::string empty = R"({"code":200,"data":{"resultMsg":"success","records":[]}})";
  auto record = reported_facts_evidence("600000", "stock_structure", 1, 1, no_org, empty);
  ASSERT_TRUE(record) << record.error().message();
  // The identity has sign 5, but this dataset does not take one and the address ends after scode.
  EXPECT_EQ(record->source_uri, "https://www.cninfo.com.cn/data20/stockholderCapital/getStockStructure?scode=600000");
  const json::Value value = json::to_json(*record);
  // The full record has 23 keys. org_id and latest_source_effective_session are left out rather
  // than written as null, which leaves 21; the list of sessions stays as an empty array.
  EXPECT_EQ(value.as_object().size(), 21u);
  EXPECT_EQ(value.find("org_id"), nullptr);
  EXPECT_EQ(value.find("latest_source_effective_session"), nullptr);
  EXPECT_EQ(json::write_compact(*value.find("source_effective_sessions")), "[]");
}

TEST(ReportedFacts, ChecksInOrder) {
  // The rate of 0 is wrong too, so the dataset name is checked first.
  expect_error(reported_facts_evidence("600000", "unknown", 1, 0, identity, facts), Kind::InvalidProviderRequest,
               "CNInfo dataset must be main_indicators, income_statement, cash_flow_statement, balance_sheet, "
               "stock_structure, lift_ban, or equity_pledge");
  // 0 and 61 lie just outside the range. A bad rate is a configuration error, unlike a bad
  // argument about the data.
  for (int rate : {0, 61})
    expect_error(reported_facts_evidence("600000", "lift_ban", 1, rate, identity, facts),
                 Kind::InvalidProviderConfiguration, "CNInfo requests_per_minute must be between 1 and 60");
  expect_error(reported_facts_evidence("600000", "lift_ban", 0, 6, identity, facts), Kind::InvalidProviderRequest,
               "CNInfo retrieval time must be positive");
  // The text is only spaces and could not be parsed, yet the size message is expected, so the cap
  // is applied before parsing.
  expect_error(reported_facts_evidence("600000", "lift_ban", 1, 6, identity, std::string(reported_facts_cap + 1, ' ')),
               Kind::InvalidProviderResponse, "CNInfo fact response exceeds 16 MiB");
  expect_error(reported_facts_evidence("600000", "lift_ban", 1, 6, identity, R"({"code":500})"),
               Kind::InvalidProviderResponse, "CNInfo reported facts response failed");
  // A bad date inside the response keeps the kind of the date check, InvalidProviderRequest,
  // although the fault lies in the response.
  expect_error(
      reported_facts_evidence("600000", "lift_ban", 1, 6, identity,
                              R"({"code":200,"data":{"resultMsg":"success","records":[{"ENDDATE":"2024-02-30"}]}})"),
      Kind::InvalidProviderRequest, "session contains an invalid calendar date");
  // "[]" is valid JSON, so this is a failed identity response and not a parse error.
  expect_error(reported_facts_evidence("600000", "lift_ban", 1, 6, "[]", facts), Kind::InvalidProviderResponse,
               "CNInfo company identity response failed");
}

// ---- Search pages --------------------------------------------------------------------------

std::string announcement(std::string_view id, std::string_view title = "2023年年度报告",
                         std::string_view time = "1714406400000", std::string_view code = "600000",
                         std::string_view url = "finalpage/2024-04-30/1219.PDF") {
  // The time is pasted in without quotes, so a test can pass "\"1\"" to make it a string. The
  // default is midnight on 2024-04-30 at UTC+8, the day named in the default path.
  return R"({"secCode":")" + std::string(code) + R"(","orgId":"gssh0600000","announcementId":")" + std::string(id) +
         R"(","announcementTitle":")" + std::string(title) + R"(","announcementTime":)" + std::string(time) +
         R"(,"adjunctUrl":")" + std::string(url) + R"(","columnId":"09020202"})";
}

std::string page_text(std::string_view announcements, std::string_view total = "1", std::string_view pages = "1") {
  // The list and both totals are raw JSON as well, which lets tests pass null, an object or a
  // fraction.
  return R"({"totalAnnouncement":)" + std::string(total) + R"(,"announcements":)" + std::string(announcements) +
         R"(,"totalpages":)" + std::string(pages) + R"(,"hasMore":false})";
}

TEST(SearchEvidence, RecordsOnePage) {
  auto q = query();
  const std::string text = page_text("[" + announcement("1219") + "]");
  auto page = disclosure_search_evidence(*q, 1718000000000, 6, text);
  ASSERT_TRUE(page) << page.error().message();
  const json::Value value = json::to_json(*page);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"contract", "provider_id", "source_class", "query", "source_uri",
                                      "source_effective_from", "source_effective_through", "retrieved_at_unix_ms",
                                      "requests_per_minute", "raw_payload", "source_digest", "response",
                                      "total_announcements", "total_pages", "announcements", "unknown_policy_fields",
                                      "investment_ready", "readiness_blockers"}));
  EXPECT_EQ(keys_of(*value.find("query")), (std::vector<std::string>{"symbol", "org_id", "start_session", "end_session",
                                                                     "page", "page_size", "categories"}));
  EXPECT_EQ(page->source_uri, "https://www.cninfo.com.cn/new/hisAnnouncement/query");
  EXPECT_EQ(page->payload.source_digest, ashare::digest::sha256_digest(text));
  // The effective range is the query's start and end session, not the time of the announcement
  // found.
  EXPECT_EQ(page->source_effective_from, "2024-01-01");
  EXPECT_EQ(page->source_effective_through, "2024-12-31");
  EXPECT_EQ(page->announcements.size(), 1u);
  EXPECT_EQ(page->unknown_policy_fields.size(), 13u);
  EXPECT_EQ(page->unknown_policy_fields.front(), "document_content");
  EXPECT_EQ(page->readiness.readiness_blockers.size(), 6u);
  EXPECT_EQ(page->readiness.readiness_blockers.front(), "announcement-index-is-not-document-content");

  // A null list is an empty page; totals are not compared with it.
  auto empty = disclosure_search_evidence(*q, 1, 6, page_text("null", "40", "2"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->announcements.empty());
  EXPECT_EQ(empty->total_announcements, 40);
  // Another org id on an announcement is not compared with the query's.
  std::string other_org = announcement("1220");
  // 11 is the length of the org id being replaced. The new id is well formed, so the test turns on
  // the difference alone.
  other_org.replace(other_org.find("gssh0600000"), 11, "gssh0600001");
  EXPECT_TRUE(disclosure_search_evidence(*q, 1, 6, page_text("[" + other_org + "]")));
}

TEST(SearchEvidence, RefusesBadPages) {
  // A page size of 2 lets three announcements overrun it.
  auto q = query("2024-01-01", "2024-12-31", 1, 2);
  const auto r = Kind::InvalidProviderResponse;
  const std::string good = announcement("1");
  // A missing total and one of the wrong type are both "incomplete"; a negative total is
  // "invalid"; 12.5 and 2^31 are "not integers". The case with path "x" also has a total of 1.5
  // and expects the announcement message, so announcements are checked before the totals are
  // converted.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"totalAnnouncement":1,"announcements":[]})", "CNInfo disclosure response is incomplete"},
      {R"({"totalAnnouncement":1,"announcements":[],"totalpages":"2"})", "CNInfo disclosure response is incomplete"},
      {R"({"totalAnnouncement":1,"totalpages":1})", "CNInfo disclosure response is incomplete"},
      {page_text("[]", "-1"), "CNInfo disclosure totals are invalid"},
      {page_text("{}"), "CNInfo announcements must be an array or null"},
      {page_text("[" + good + "," + good + "," + good + "]"), "CNInfo disclosure response exceeds requested page size"},
      {page_text("[" + announcement("1", "title", "1", "600001") + "]"),
       "CNInfo announcement contains invalid evidence fields"},
      {page_text("[" + announcement("1", "  ") + "]"), "CNInfo announcement contains invalid evidence fields"},
      {page_text("[" + announcement("1", "t", "0") + "]"), "CNInfo announcement contains invalid evidence fields"},
      {page_text("[" + announcement("1", "t", "1", "600000", "") + "]"),
       "CNInfo announcement contains invalid evidence fields"},
      {page_text("[" + announcement("1", "t", "\"1\"") + "]"),
       "CNInfo announcement is missing required evidence fields"},
      {page_text("[" + announcement("1", "t", "1", "600000", "x") + "]", "1.5"),
       "CNInfo announcement contains invalid evidence fields"},
      {page_text("[" + good + "]", "12.5"), "CNInfo disclosure totals must be integers"},
      {page_text("[" + good + "]", "2147483648"), "CNInfo disclosure totals must be integers"},
      {"[", "CNInfo disclosure response is not valid JSON"},
  };
  for (const Case& c : cases) expect_error(disclosure_search_evidence(*q, 1, 6, c.text), r, c.message);
  expect_error(disclosure_search_evidence(*q, 1, 0, page_text("[]")), Kind::InvalidProviderConfiguration,
               "CNInfo requests_per_minute must be between 1 and 60");
  expect_error(disclosure_search_evidence(*q, 0, 6, page_text("[]")), Kind::InvalidProviderRequest,
               "CNInfo retrieval time must be positive");
  // The fields of a query can be changed after create has approved them, so the evidence builder
  // has to validate the query again before using it.
  CninfoDisclosureQuery stored = *q;
  stored.page = 0;
  expect_error(disclosure_search_evidence(stored, 1, 6, page_text("[]")), Kind::InvalidProviderRequest,
               "CNInfo page must be between 1 and 100");
  expect_error(disclosure_search_evidence(*q, 1, 6, std::string(disclosure_response_cap + 1, ' ')), r,
               "CNInfo disclosure response exceeds 4 MiB");
}

// ---- Documents --------------------------------------------------------------------------------

TEST(DocumentEvidence, CarriesTheBytesAsBase64WithTheirDigest) {
  // Nine bytes for the first line, five for the percent sign and the four high bytes, and two line
  // feeds make 16. The high bytes are not valid UTF-8, so they could not stand in JSON text as
  // they are.
  const std::string bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n\n";
  auto record = document_evidence("finalpage/2024-04-30/1219.PDF", 1714406400000, 1718000000000, 6,
                                  CninfoRawDocument{bytes, "application/pdf; charset=binary"});
  ASSERT_TRUE(record) << record.error().message();
  const json::Value value = json::to_json(*record);
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{
                                "contract", "provider_id", "source_class", "source_uri", "adjunct_url",
                                "announcement_effective_at_unix_ms", "retrieved_at_unix_ms", "requests_per_minute",
                                "media_type", "payload_encoding", "payload_size_bytes", "raw_payload_base64",
                                "source_digest", "unknown_policy_fields", "investment_ready", "readiness_blockers"}));
  EXPECT_EQ(record->source_uri, "https://static.cninfo.com.cn/finalpage/2024-04-30/1219.PDF");
  // The media type is recorded as received, parameters included. Further down even "x" is
  // accepted, because the content is judged by its leading bytes.
  EXPECT_EQ(record->media_type, "application/pdf; charset=binary");
  EXPECT_EQ(record->payload.payload_size_bytes, 16);
  // Decoding must give back the bytes exactly, including both line feeds at the end.
  EXPECT_EQ(tessary::text::base64_decode(record->payload.raw_payload_base64), bytes);
  // 16 bytes leave one over after five groups of three, so the base64 text ends in padding.
  EXPECT_EQ(record->payload.raw_payload_base64.back(), '=');
  // The digest is taken over the raw bytes, not over their base64 form, so it can be checked
  // against the downloaded file.
  EXPECT_EQ(record->payload.source_digest, ashare::digest::sha256_digest_bytes(bytes));
  EXPECT_EQ(value.find("announcement_effective_at_unix_ms")->as_string(), "1714406400000");
  EXPECT_EQ(record->readiness.readiness_blockers.front(), "document-content-not-extracted");
  EXPECT_EQ(record->unknown_policy_fields.size(), 13u);

  std::string changed = bytes;
  // Only the last byte changes and the length stays the same, so the digest has to cover the
  // document to its very end.
  changed.back() = 'x';
  EXPECT_NE(document_evidence("finalpage/a.pdf", 1, 1, 6, CninfoRawDocument{changed, "x"})->payload.source_digest,
            record->payload.source_digest);
}

TEST(DocumentEvidence, ChecksInOrder) {
  // These five bytes are the shortest document accepted.
  const CninfoRawDocument pdf{"%PDF-", "application/pdf"};
  EXPECT_TRUE(document_evidence("finalpage/a.pdf", 1, 1, 6, pdf));
  // Times and rate are all 0 and wrong as well, so the path is checked before them.
  for (const char* url : {"finalpage/a.doc", "finalpage/a.Pdf", "a/finalpage/a.pdf"})
    expect_error(document_evidence(url, 0, 0, 0, pdf), Kind::InvalidProviderRequest,
                 "CNInfo adjunct_url must be a bounded finalpage PDF path");
  expect_error(document_evidence("finalpage/a.pdf", 1, 1, 0, pdf), Kind::InvalidProviderConfiguration,
               "CNInfo requests_per_minute must be between 1 and 60");
  expect_error(document_evidence("finalpage/a.pdf", 0, 1, 6, pdf), Kind::InvalidProviderRequest,
               "CNInfo announcement and retrieval times must be positive");
  const std::string message = "CNInfo document must be a PDF no larger than 32 MiB";
  // The first entry lacks the hyphen at the end and the third has a digit in its place: all five
  // bytes of "%PDF-" must match.
  for (const char* bytes : {"%PDF", "", "%PDF1.4", "<html>"})
    expect_error(document_evidence("finalpage/a.pdf", 1, 1, 6, CninfoRawDocument{bytes, "x"}),
                 Kind::InvalidProviderResponse, message);
  // The five bytes of the prefix count towards the cap, so this document is exactly as large as
  // allowed, and the byte added below goes over.
  std::string full = "%PDF-" + std::string(document_cap - 5, 'x');
  EXPECT_TRUE(document_evidence("finalpage/a.pdf", 1, 1, 6, CninfoRawDocument{full, "x"}));
  full.push_back('x');
  expect_error(document_evidence("finalpage/a.pdf", 1, 1, 6, CninfoRawDocument{full, "x"}),
               Kind::InvalidProviderResponse, message);
}

}  // namespace
}  // namespace ashare::cninfo_provider
