// The normalisers and the bundle on their own: parsers, catalog decoding,
// industry rows, proxy histories, breadth (live rows and saved snapshots) and
// the bundle's flags, tokens and digests, each digest recomputed here from the
// text it covers.
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_regime_provider;
using ashare::digest::sha256_digest;
using ashare::sina_provider::SinaDailyBar;
using Kind = SinaRegimeError::Kind;
using Strings = std::vector<std::string>;

// A parse failure is recorded without ending the test, and the caller gets a default Value back,
// so later checks may fail as well; the first failure, which prints the text, is the one to read.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

// Returns the array by value because the Value it is taken from is a temporary that dies at the
// end of this statement.
json::Array rows_of(std::string_view text) { return parse(text).as_array(); }

// Checks the kind and the exact message of a failed result. The kind is what code branches on and
// the message is what people read, so a change of wording breaks these tests on purpose.
template <class T>
void expect_error(const RegimeResult<T>& result, Kind kind, const std::string& message) {
  // Stops here when the result holds a value, since error() may not be read then. ASSERT leaves
  // just this helper, and the calling test carries on with its next check.
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message(), message);
}

// ---- Parsers ------------------------------------------------------------------------

TEST(RegimeParsers, SessionsAreTenCharactersOfDigitsAndTwoHyphens) {
  // The form is checked, not the calendar: month 13, day 99 and year 0000 pass. Code that needs a
  // real date has to test for that itself.
  for (const char* good : {"2026-07-24", "2026-13-99", "0000-00-00"}) EXPECT_TRUE(ashare::evidence::session_date_form(good)) << good;
  // The full-width year looks like ten characters but takes eighteen bytes in UTF-8, and its
  // digits are not ASCII, so it has to fail like the wrong lengths and separators. Surrounding
  // space is not trimmed here, unlike in the number parser.
  for (const char* bad : {"2026/07/24", "2026-7-24", "20260724", "2026-07-2", "2026-07-245", "2026-07-2a",
                          " 2026-07-24", "２０２６-07-24", ""}) {
    EXPECT_FALSE(ashare::evidence::session_date_form(bad)) << bad;
  }
}

// The table fixes a grammar narrower than that of strtod, which would take hexadecimal, "inf" and
// "nan". After the outer whitespace is trimmed the whole text must be one decimal, so "1 2" and
// "1,000" give nothing instead of 1.
TEST(RegimeParsers, NumbersAreFiniteDecimalsAfterTrimming) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  // Values out of range count as no number: "1e999" must not become infinity, and "1e-999" must
  // not quietly become zero. The last case is a multi-byte character outside ASCII.
  for (const Case& c : {Case{"10.23", 10.23},
                        Case{" 10.23 ", 10.23},
                        Case{"10.23\n", 10.23},
                        Case{"\t-1\r", -1.0},
                        Case{"+5", 5.0},
                        Case{".5", 0.5},
                        Case{"5.", 5.0},
                        Case{"1e3", 1000.0},
                        Case{"-2.5E-1", -0.25},
                        Case{"10.230", 10.23},
                        Case{"0", 0.0},
                        Case{"", std::nullopt},
                        Case{"   ", std::nullopt},
                        Case{"-", std::nullopt},
                        Case{".", std::nullopt},
                        Case{"1e", std::nullopt},
                        Case{"1,000", std::nullopt},
                        Case{"0x10", std::nullopt},
                        Case{"1 2", std::nullopt},
                        Case{"inf", std::nullopt},
                        Case{"-Infinity", std::nullopt},
                        Case{"nan", std::nullopt},
                        Case{"NaN", std::nullopt},
                        Case{"1e999", std::nullopt},
                        Case{"-1e999", std::nullopt},
                        Case{"1e-999", std::nullopt},
                        Case{"\xEF\xBC\x91", std::nullopt}}) {
    // The comparison is exact, not approximate. It holds for "10.230" because that text and 10.23
    // name the same decimal and so round to the same double.
    EXPECT_EQ(parse_number(c.text), c.number) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse_positive(" 10.23 "), 10.23);
  // Zero is refused along with the negatives, and "-0" too, because negative zero is not greater
  // than zero. The tests further down rely on this when a trade of "0" leaves a stock unpriced.
  for (const char* none : {"-1", "0", "-0", "0.000", "", "abc", "inf"}) {
    EXPECT_EQ(parse_positive(none), std::nullopt) << none;
  }
}

TEST(RegimeParsers, NodePagePathsCheckTheNodeThenThePage) {
  // The page size is fixed at 100 rows and just the page number and node vary, so a change in the
  // order of the query parameters would show up here.
  EXPECT_EQ(market_center_page_path("hs_a", 3).value(),
            "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=3&num=100&sort=symbol&asc=1"
            "&node=hs_a&symbol=&_s_r_a=page");
  EXPECT_EQ(market_center_page_path("sw1_480000", 100).value(),
            "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=100&num=100&sort=symbol&asc=1"
            "&node=sw1_480000&symbol=&_s_r_a=page");
  // The first six digits must be the whole remainder after a lower-case "sw1_", so five digits,
  // seven digits and a trailing letter all fail. The path builder also takes "hs_a", which is why
  // its message names both forms.
  for (const char* node : {"sw1_48000", "SW1_480000", "sw1_4800000", "sw2_480000", "hs_b", "", "sw1_48000a"}) {
    EXPECT_FALSE(valid_industry_node(node)) << node;
    expect_error(market_center_page_path(node, 1), Kind::InvalidInput,
                 "market node must be hs_a or sw1_ plus six digits");
  }
  // The bounds are inclusive: page 100 was accepted above, while 0, 101 and -1 lie just outside or
  // below the range.
  for (int page : {0, 101, -1}) {
    expect_error(market_center_page_path("hs_a", page), Kind::InvalidInput, "industry page must be between 1 and 100");
  }
  // The node is judged first.
  expect_error(market_center_page_path("x", 0), Kind::InvalidInput, "market node must be hs_a or sw1_ plus six digits");
}

// ---- Industry catalog ----------------------------------------------------------------

std::string entries(int count) {
  // Builds `count` catalog entries without the surrounding brackets. Nodes run upward from
  // sw1_110000, so entries(31) ends at sw1_110030; being distinct, they are not reduced by the
  // rule that drops a repeated node.
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += "[\"行业" + std::to_string(i) + "\",\"\",\"sw1_" + std::to_string(110000 + i) + "\"]";
  }
  return out;
}

TEST(IndustryCatalog, TheSectionIsFoundDepthFirstInArraysOnly) {
  // Deep inside nested arrays, after an object that holds a decoy.
  const std::string deep =
      R"([{"x":["申万一级",[["诱饵","","sw1_999999"]]]},[[["other"],[["申万一级",[["银行","","sw1_480000"]]]]]],)"
      R"(["申万一级",[["第二","","sw1_111111"]]]])";
  // The search skips the object and its decoy, goes down through the nested arrays and stops at
  // 银行. The shallower section that holds 第二 comes later in the text, so a breadth-first search
  // would return sw1_111111 and fail here.
  auto catalog = decode_sina_industry_catalog(deep, 7);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  ASSERT_EQ(catalog->industries.size(), 1u);
  EXPECT_EQ(catalog->industries[0], (SinaIndustryDefinition{"Sina-published 申万一级 node", "银行", "sw1_480000"}));

  // The section title has to be an array element; as an object key it does not count.
  expect_error(decode_sina_industry_catalog(R"({"申万一级":[["银行","","sw1_480000"]]})", 7), Kind::InvalidResponse,
               "Sina industry catalog has no 申万一级 section");
  // An object inside an array also ends the descent, even when a well-formed section lies within
  // it.
  expect_error(decode_sina_industry_catalog(R"([{"a":["申万一级",[["银行","","sw1_480000"]]]}])", 7),
               Kind::InvalidResponse, "Sina industry catalog has no 申万一级 section");
  // Here the title is found but no array of entries follows it: nothing, an object or a string.
  // That gets a message of its own, so a changed layout can be told from an absent section. In the
  // third text the outermost array is itself the section.
  for (const char* text : {R"([["申万一级"]])", R"([["申万一级",{"a":1}]])", R"(["申万一级","x"])"}) {
    expect_error(decode_sina_industry_catalog(text, 7), Kind::InvalidResponse,
                 "Sina 申万一级 catalog entries are missing");
  }
  // A trailing comma is refused, so the parser is strict JSON, and an empty body is reported as
  // bad JSON, not as a missing section.
  for (const char* text : {"", "[", "申万一级", "[1,]"}) {
    expect_error(decode_sina_industry_catalog(text, 7), Kind::InvalidResponse,
                 "Sina industry catalog is not valid JSON");
  }
}

TEST(IndustryCatalog, MalformedEntriesAreSkippedAndTheFirstEntryOfANodeWins) {
  const std::string text = R"([["申万一级",[)"
                           R"(["  ","","sw1_110000"],)"    // blank name
                           R"(["短","","sw1_11000"],)"     // five digits
                           R"(["大写","","SW1_110000"],)"  // upper-case prefix
                           R"(["数字","",110000],)"        // node as a number
                           R"(["两个",""],)"               // two elements
                           R"("not an entry",)"
                           R"([" 银行 ",7,"sw1_480000"],)"  // spaces kept; the second element is not read
                           R"(["重复","","sw1_480000"],)"   // the node again
                           R"(["电子","","sw1_270000","extra"])"
                           R"(]]])";
  // The timestamp is larger than 32 bits can hold, so a narrowing anywhere on its way into the
  // provenance would fail the check below.
  auto catalog = decode_sina_industry_catalog(text, 1718000000123);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  // Two of the nine entries survive. 重复 loses to the earlier entry for the same node, and 电子 is
  // kept although it has a fourth element, so three elements are a minimum and not an exact
  // length.
  ASSERT_EQ(catalog->industries.size(), 2u);
  // Whitespace matters for the blank-name test but is not removed from a name that passes it.
  EXPECT_EQ(catalog->industries[0].industry_name, " 银行 ");
  EXPECT_EQ(catalog->industries[0].node, "sw1_480000");
  EXPECT_EQ(catalog->industries[1].node, "sw1_270000");
  // A skipped entry does not fail the catalog. The shortfall shows in the completeness flag
  // instead, because two nodes are fewer than the 31 a full catalog needs.
  EXPECT_FALSE(catalog->completeness.component_complete);
  EXPECT_EQ(catalog->completeness.missing_components, Strings{"complete-sina-sw1-node-catalog"});

  const ashare::evidence::Provenance& p = catalog->provenance;
  EXPECT_EQ(p.source_uri,
            "https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodes");
  EXPECT_EQ(p.attribution, "Industry node catalog: Sina Finance");
  // The catalog is not tied to a trading session, so the field stays empty and is not filled from
  // the retrieval time.
  EXPECT_EQ(p.source_effective_session, "");
  EXPECT_EQ(p.digest_scope, "raw-sina-market-center-node-catalog");
  // The digest covers the response text as received, including the entries that were skipped, so
  // it can be recomputed from a saved response without the decoder.
  EXPECT_EQ(p.source_digest, sha256_digest(text));
  EXPECT_EQ(p.retrieved_at_unix_ms, 1718000000123u);

  // Entries exist but none is usable, and that is an error: a caller that gets a catalog from the
  // decoder can count on at least one industry.
  expect_error(decode_sina_industry_catalog(R"([["申万一级",[["","","sw1_110000"],["x","","sw1_1"]]]])", 7),
               Kind::InvalidResponse, "Sina 申万一级 catalog contains no valid nodes");
}

TEST(IndustryCatalog, ThirtyOneIndustriesMakeTheCatalogComplete) {
  // One entry below the threshold keeps the catalog usable but incomplete; the next call adds a
  // single entry and flips the flag and clears the list.
  auto thirty = decode_sina_industry_catalog("[[\"申万一级\",[" + entries(30) + "]]]", 7);
  ASSERT_TRUE(thirty.has_value());
  EXPECT_FALSE(thirty->completeness.component_complete);
  EXPECT_EQ(thirty->completeness.missing_components, Strings{"complete-sina-sw1-node-catalog"});
  auto all = decode_sina_industry_catalog("[[\"申万一级\",[" + entries(31) + "]]]", 7);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->completeness.component_complete);
  EXPECT_TRUE(all->completeness.missing_components.empty());
  EXPECT_EQ(all->industries.size(), 31u);
}

TEST(IndustryCatalog, TheRecordIsWrittenInItsKeyOrder) {
  auto catalog = decode_sina_industry_catalog(R"([["申万一级",[["银行","","sw1_480000"]]]])", 42);
  ASSERT_TRUE(catalog.has_value());
  // The text is compared byte for byte, so key order and the lack of spaces are part of the
  // contract. The retrieval time is written as a string, "42", and the completeness fields sit at
  // the top level of the record, not in an object of their own.
  EXPECT_EQ(
      json::write_compact(json::to_json(*catalog)),
      R"({"contract":"kestrane.sina-industry-catalog-evidence.v1","classification":"Sina-published 申万一级 node",)"
      R"("industries":[{"classification":"Sina-published 申万一级 node","industry_name":"银行","node":"sw1_480000"}],)"
      R"("provenance":{"provider_id":"sina-finance-permissioned","source_class":"permissioned-external",)"
      R"("source_uri":"https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodes",)"
      R"("attribution":"Industry node catalog: Sina Finance","permission_status":"operator-attested",)"
      R"("source_effective_session":"","retrieved_at_unix_ms":"42","digest_scope":"raw-sina-market-center-node-catalog",)"
      R"("source_digest":")" +
          sha256_digest(R"([["申万一级",[["银行","","sw1_480000"]]]])") +
          R"("},"component_complete":false,"missing_components":["complete-sina-sw1-node-catalog"],)"
          R"("recommendation_eligible":false})");
}

// ---- Industry evidence ---------------------------------------------------------------

const SinaIndustryDefinition banks = industry_definition("sw1_480000", "银行");

// Fixes the arguments that most industry tests do not care about. The default digest is a
// placeholder, so a test that checks source_digest must pass its own list of page digests.
RegimeResult<SinaIndustryEvidence> industry(const json::Array& rows, bool complete = true,
                                            const Strings& digests = {"sha256:a"},
                                            std::string_view session = "2024-12-20") {
  return normalize_industry_rows(banks, session, 99, 30, 1, complete, digests, rows);
}

// One row sends its change as a string and the other two as numbers, and both forms are read. The
// last row has "11.30" against "11.300", which differ as text but are equal as prices.
TEST(IndustryEvidence, OneRisingOneFallingOneUnchanged) {
  const std::string page =
      R"([{"symbol":"sh600000","name":"浦发银行","trade":"8.120","settlement":"8.000","changepercent":"1.5"},)"
      R"({"symbol":"sh601398","name":"工商银行","trade":"6.860","settlement":"7.000","changepercent":-2},)"
      R"({"symbol":"sz000001","name":"平安银行","trade":"11.30","settlement":"11.300","changepercent":0}])";
  const Strings digests = {sha256_digest("page one"), sha256_digest("page two")};
  auto evidence = industry(rows_of(page), true, digests);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  EXPECT_EQ(evidence->rows_observed, 3);
  EXPECT_EQ(evidence->priced_rows, 3);
  EXPECT_EQ(evidence->advancing, 1);
  EXPECT_EQ(evidence->declining, 1);
  EXPECT_EQ(evidence->unchanged, 1);
  // The mean is over the published changes with no weighting: (1.5 - 2 + 0) / 3, about -0.167.
  // Equality is exact, so the sum must be taken in row order and divided once.
  EXPECT_EQ(evidence->equal_weight_change_percent, (1.5 + -2.0 + 0.0) / 3);
  // Unchanged stocks are left out of the denominator: one riser out of one riser plus one faller
  // gives 0.5, not one third.
  EXPECT_EQ(evidence->advancing_share_of_directional, 0.5);
  // Full pagination and priced rows do not make the evidence complete. The rows carry no session
  // date and these inputs give no longer-term returns, so the three entries stay and keep the flag
  // false.
  EXPECT_EQ(evidence->completeness.missing_components,
            (Strings{"source-session-date-not-explicit-in-sina-industry-rows", "industry-return-20d",
                     "industry-return-60d"}));
  EXPECT_FALSE(evidence->completeness.component_complete);
  ASSERT_EQ(evidence->mappings.size(), 3u);
  // Trade and settlement keep the source's text, trailing zeros included, while the change is
  // stored as a number.
  EXPECT_EQ(evidence->mappings[1], (SinaStockIndustryMapping{"sh601398", "工商银行", "Sina-published 申万一级 node",
                                                             "银行", "sw1_480000", "6.860", "7.000", -2.0}));
  const ashare::evidence::Provenance& p = evidence->provenance;
  EXPECT_EQ(p.source_uri,
            "https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/"
            "Market_Center.getHQNodeData?node=sw1_480000");
  EXPECT_EQ(p.attribution, "Industry membership and quotes: Sina Finance Market Center");
  EXPECT_EQ(p.source_effective_session, "2024-12-20");
  EXPECT_EQ(p.digest_scope, "ordered-raw-sina-industry-page-digests");
  // The page digests are hashed in page order, joined by a newline with none at the end. Swapping
  // two pages therefore changes the digest even if the rows are the same.
  EXPECT_EQ(p.source_digest, sha256_digest(digests[0] + "\n" + digests[1]));
}

TEST(IndustryEvidence, RowsThatCannotBeMappedOrPricedLeaveOnlyTheirCounts) {
  const std::string page =
      R"([{"symbol":"sh600000","name":"甲","trade":"8.1","settlement":"8.0","changepercent":"n/a"},)"  // mapped,
                                                                                                       // unpriced
      R"({"symbol":"sh600001","name":"乙","trade":"8.1","settlement":"8.0"},)"                   // no change: unpriced
      R"({"symbol":"sh600002","name":"丙","trade":"8.1","changepercent":1},)"                    // no settlement
      R"({"symbol":"sh600003","name":"丁","trade":"8.1","settlement":8.0,"changepercent":1},)"   // numeric settlement
      R"({"symbol":"sh60000","name":"戊","trade":"8.1","settlement":"8.0","changepercent":1},)"  // seven digits
      R"({"symbol":"sh600005","name":"己","trade":"0","settlement":"8.0","changepercent":1},)"   // suspended
      R"({"symbol":"sh600006","name":"庚","trade":"8.1","settlement":"8.0","changepercent":null},)"
      R"({"symbol":"sh600007","name":"辛","trade":"8.1","settlement":"8.0","changepercent":"inf"},)"
      R"(7,"row"])";
  // Passing false for `complete` is what adds the pagination entry to the missing list checked
  // below.
  auto evidence = industry(rows_of(page), false);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->rows_observed, 10);
  // Five of the ten rows map: 甲, 乙, 己, 庚 and 辛. Mapping needs a well-formed symbol and both prices
  // as strings, but not a readable change, so 丙, 丁, 戊 and the two non-objects drop out.
  ASSERT_EQ(evidence->mappings.size(), 5u);
  // Pricing is stricter than mapping. sh600005 has a readable change of 1 but a trade of zero, and
  // the other four mapped rows have no finite change, so nothing is left to price.
  EXPECT_EQ(evidence->priced_rows, 0);
  EXPECT_FALSE(evidence->mappings[0].observed_change_percent.has_value());
  EXPECT_EQ(evidence->mappings[2].symbol, "sh600005");
  EXPECT_EQ(evidence->mappings[2].observed_change_percent, 1.0);
  EXPECT_FALSE(evidence->mappings[4].observed_change_percent.has_value());
  // With no priced rows there is no denominator, and the figures are absent instead of zero, which
  // would read as a flat market.
  EXPECT_FALSE(evidence->equal_weight_change_percent.has_value());
  EXPECT_FALSE(evidence->advancing_share_of_directional.has_value());
  // The order of this list is fixed and compared as such: entries about the source and paging come
  // first, then the day's performance, then the longer returns.
  EXPECT_EQ(evidence->completeness.missing_components,
            (Strings{"source-session-date-not-explicit-in-sina-industry-rows", "complete-industry-node-pagination",
                     "same-session-industry-performance", "industry-return-20d", "industry-return-60d"}));
  const json::Value written = json::to_json(*evidence);
  // Absent figures are left out of the record altogether. A reader tests for the key and does not
  // meet a null.
  EXPECT_EQ(written.find("equal_weight_change_percent"), nullptr);
  EXPECT_EQ(written.find("advancing_share_of_directional"), nullptr);
  EXPECT_EQ(written.find("mappings")->as_array()[0].find("observed_change_percent"), nullptr);
}

TEST(IndustryEvidence, NoMappingsAreListedAndSessionAndNodeAreChecked) {
  // An empty page list is accepted and described through the missing list, whereas the breadth
  // normaliser treats having no rows as an error.
  auto empty = industry({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->completeness.missing_components,
            (Strings{"source-session-date-not-explicit-in-sina-industry-rows", "explicit-stock-to-industry-mappings",
                     "same-session-industry-performance", "industry-return-20d", "industry-return-60d"}));
  // A bad session or node is the caller's mistake, so it is reported as InvalidInput and fails the
  // call, unlike a bad row, which is merely counted.
  expect_error(industry({}, true, {}, "2024-7-24"), Kind::InvalidInput, "industry session must use YYYY-MM-DD");
  expect_error(normalize_industry_rows(industry_definition("sw1_4800", "银行"), "2024-12-20", 1, 30, 1, true, {}, {}),
               Kind::InvalidInput, "industry node must use sw1_ plus six digits");
}

// ---- Proxies --------------------------------------------------------------------------

const SinaProxyDefinition& shanghai() { return broad_market_proxy_catalog()[0]; }

// `count` ascending made-up sessions (only their order matters here), closes
// 100, 101, ...
std::vector<SinaDailyBar> bars(int count, int first_day = 1) {
  // Months are given 28 days so that the dates stay well formed and ascending: n = 27 gives
  // 2024-01-28 and n = 28 gives 2024-02-01. With the default start, bars(61) runs from 2024-01-02
  // to 2024-03-06.
  std::vector<SinaDailyBar> out;
  for (int i = 0; i < count; ++i) {
    const int n = first_day + i;
    // Ten characters and the terminating zero fit exactly, which holds as long as the month stays
    // at two digits.
    char day[11];
    std::snprintf(day, sizeof day, "2024-%02d-%02d", 1 + n / 28, 1 + n % 28);
    const std::string close = std::to_string(100 + i) + ".0";
    // The four prices of a bar are equal, so a test that breaks one of them knows which field
    // caused the failure.
    out.push_back({day, close, close, close, close, "1000"});
  }
  return out;
}

TEST(ProxyHistory, TheCatalogNamesThreeIndices) {
  const auto& catalog = broad_market_proxy_catalog();
  // The tests below pick proxies by position, so the order of the catalog is checked here as well
  // as its size.
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[0], (SinaProxyDefinition{"sina-shanghai-composite", "Shanghai Composite", "sh000001",
                                             "Shanghai-listed broad-market proxy",
                                             "https://finance.sina.com.cn/realstock/company/sh000001/nc.shtml"}));
  EXPECT_EQ(catalog[1].symbol, "sz399001");
  EXPECT_EQ(catalog[2].proxy_id, "sina-chinext");
  EXPECT_EQ(catalog[2].role, "Growth-board market proxy");
}

TEST(ProxyHistory, AllDerivedFiguresWithSixtyOneBars) {
  // Sixty-one bars is the smallest history that fills in every figure, because a 60-session return
  // needs the close from 60 bars before the newest.
  const auto history = bars(61);
  const std::string last = history.back().day;
  auto evidence = normalize_proxy_history(shanghai(), last, 5, 30, history);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  EXPECT_EQ(evidence->current_close, 160.0);
  // The average takes the newest 60 closes, 101 to 160, and leaves out the oldest, 100: 7830 / 60
  // = 130.5.
  double sum = 0;
  for (int close = 101; close <= 160; ++close) sum += close;
  EXPECT_EQ(evidence->average_60d, sum / 60);
  // The base is the close 20 bars back, 140, which gives about 0.143; the 60-session base is the
  // first bar, 100, which gives 0.6. Both are fractions, not percentages.
  EXPECT_EQ(evidence->return_20d, 160.0 / 140.0 - 1);
  EXPECT_EQ(evidence->return_60d, 160.0 / 100.0 - 1);
  EXPECT_TRUE(evidence->completeness.component_complete);
  EXPECT_TRUE(evidence->completeness.missing_components.empty());
  EXPECT_EQ(evidence->provenance.source_effective_session, last);
  EXPECT_EQ(evidence->provenance.source_uri,
            "https://quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sh000001&scale=240"
            "&ma=no&datalen=61");
}

TEST(ProxyHistory, ABarAfterTheSessionIsDroppedButCountedInTheAddress) {
  // 61 bars asked for, the newest already past the session: 60 kept.
  const auto history = bars(61);
  // The last bar but one is the session, so exactly one bar falls after it and is dropped.
  const std::string session = history[59].day;
  auto evidence = normalize_proxy_history(shanghai(), session, 5, 30, history);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->bars.size(), 60u);
  EXPECT_EQ(evidence->bars.back().session, session);
  // Sixty kept bars are enough for the average but one short of the 60-session return, so just
  // that figure is missing.
  EXPECT_TRUE(evidence->average_60d.has_value());
  EXPECT_FALSE(evidence->return_60d.has_value());
  EXPECT_EQ(evidence->completeness.missing_components, Strings{"proxy-return-60d"});
  // The address repeats how many bars were handed in, 61, not how many were kept, so it still
  // describes the request that was made.
  EXPECT_TRUE(evidence->provenance.source_uri.ends_with("&datalen=61"));
}

TEST(ProxyHistory, ShortOrStaleHistoriesListWhatIsMissingInOrder) {
  const auto twenty = bars(20);
  // The session lies after the newest bar: every bar kept, the history stale.
  auto stale = normalize_proxy_history(shanghai(), "2099-01-01", 5, 30, twenty);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->bars.size(), 20u);
  EXPECT_FALSE(stale->completeness.component_complete);
  // Staleness comes first, then the figures in their usual order. Twenty bars are one short of the
  // 20-session return, which needs 21, so that entry appears too.
  EXPECT_EQ(stale->completeness.missing_components,
            (Strings{"proxy-history-through-completed-session", "proxy-60-session-average", "proxy-return-20d",
                     "proxy-return-60d"}));
  const json::Value written = json::to_json(*stale);
  // A stale history still reports its newest close. The reader has to look at the completeness
  // fields to learn that it is not the close of the session asked for.
  EXPECT_NE(written.find("current_close"), nullptr);
  EXPECT_EQ(written.find("average_60d"), nullptr);
  EXPECT_EQ(written.find("return_20d"), nullptr);
}

TEST(ProxyHistory, InvalidBarsFailTheProxy) {
  auto history = bars(3);
  const std::string session = history.back().day;
  // A bad close fails the whole history, because dropping one bar would shift the bars that the
  // averages and returns count back to. Zero is refused here, although in a quote row it merely
  // marks a stock as unpriced.
  for (const char* close : {"0", "-1", "", "inf", "nan", "1e999", "abc"}) {
    auto broken = history;
    broken[1].close = close;
    expect_error(normalize_proxy_history(shanghai(), session, 5, 30, broken), Kind::InvalidResponse,
                 "Sina proxy history contains an invalid bar");
  }
  auto high = history;
  // The high contains a letter o in place of a zero. It feeds none of the derived figures but is
  // checked all the same.
  high[0].high = "1o.5";
  expect_error(normalize_proxy_history(shanghai(), session, 5, 30, high), Kind::InvalidResponse,
               "Sina proxy history contains an invalid bar");
  auto day = history;
  day[0].day = "2024-1-02";
  expect_error(normalize_proxy_history(shanghai(), session, 5, 30, day), Kind::InvalidResponse,
               "Sina proxy history contains an invalid bar");
  auto repeated = history;
  // Equal neighbours are refused, so sessions must rise strictly; a repeated day would count twice
  // in the average.
  repeated[2].day = repeated[1].day;
  expect_error(normalize_proxy_history(shanghai(), session, 5, 30, repeated), Kind::InvalidResponse,
               "Sina proxy history is not uniquely ascending");
  // Volume is not checked.
  auto volume = history;
  volume[0].volume = "n/a";
  EXPECT_TRUE(normalize_proxy_history(shanghai(), session, 5, 30, volume).has_value());
  // The session lies before the first bar, so trimming leaves nothing. That is an error, since
  // there would be no current close to report.
  expect_error(normalize_proxy_history(shanghai(), "2000-01-01", 5, 30, history), Kind::InvalidResponse,
               "Sina proxy history has no completed-session bar");
  expect_error(normalize_proxy_history(shanghai(), "2024-1-2", 5, 30, history), Kind::InvalidInput,
               "completed-through session must use YYYY-MM-DD");
}

TEST(ProxyHistory, TheDigestCoversTheCompactNormalisedHistory) {
  // The third bar is later than the session used below, so it must be missing from the digested
  // text. That shows the digest is taken after trimming.
  const std::vector<SinaDailyBar> history = {{"2024-12-19", "10", "11", "9", "10.5", "7"},
                                             {"2024-12-20", "10.5", "12", "10", "11.25", "8"},
                                             {"2024-12-23", "11", "11", "11", "11", "9"}};
  auto evidence = normalize_proxy_history(shanghai(), "2024-12-20", 5, 30, history);
  ASSERT_TRUE(evidence.has_value());
  // The digested text holds the definition, the session and the kept bars with their prices as the
  // source wrote them. Changing a key name, the key order or how a number is written changes the
  // digest of the same history.
  const std::string expected =
      R"({"definition":{"proxy_id":"sina-shanghai-composite","display_name":"Shanghai Composite","symbol":"sh000001",)"
      R"("role":"Shanghai-listed broad-market proxy","source_uri":"https://finance.sina.com.cn/realstock/company/sh000001/nc.shtml"},)"
      R"("completed_through_session":"2024-12-20","bars":[)"
      R"({"session":"2024-12-19","open":"10","high":"11","low":"9","close":"10.5","volume":"7"},)"
      R"({"session":"2024-12-20","open":"10.5","high":"12","low":"10","close":"11.25","volume":"8"}]})";
  EXPECT_EQ(evidence->provenance.source_digest, sha256_digest(expected));
  EXPECT_EQ(evidence->provenance.digest_scope, "normalized-sina-index-history");
  EXPECT_EQ(evidence->provenance.attribution, "Index history: Sina Finance");
  // The current close comes from the session's bar, 11.25, and not from the later bar that closed
  // at 11.
  EXPECT_EQ(evidence->current_close, 11.25);
}

TEST(BroadMarket, AFailedProxyIsNamedAndTheSetIsIncomplete) {
  const auto history = bars(61);
  const std::string session = history.back().day;
  const auto& catalog = broad_market_proxy_catalog();
  auto first = normalize_proxy_history(catalog[0], session, 5, 30, history).value();
  // Thirty bars give a 20-session return but neither the 60-session average nor the 60-session
  // return.
  auto second = normalize_proxy_history(catalog[1], session, 5, 30, bars(30)).value();  // incomplete
  const std::string failure = "sina-chinext: Sina daily endpoint returned HTTP 500";
  auto set = broad_market_evidence(session, 30, {first, second}, {failure});
  EXPECT_EQ(set.proxies.size(), 2u);
  EXPECT_EQ(set.acquisition_failures, Strings{failure});
  // The failure is listed word for word first. Then comes the entry for having two proxies where
  // three are expected, and last the one caused by the second proxy's short history.
  EXPECT_EQ(set.completeness.missing_components,
            (Strings{failure, "complete-sina-broad-market-proxy-set", "current-complete-sina-proxy-inputs"}));
  EXPECT_FALSE(set.completeness.component_complete);
  // Proxy digests go in the order given, and a failure adds a line starting with "missing:". A set
  // with a failed proxy therefore has a different digest from one where the failure was not
  // reported.
  EXPECT_EQ(set.bundle_digest, sha256_digest(first.provenance.source_digest + "\n" + second.provenance.source_digest +
                                             "\nmissing:" + failure));

  auto third = normalize_proxy_history(catalog[2], session, 5, 30, history).value();
  auto whole = broad_market_evidence(session, 30, {first, first, third}, {});
  EXPECT_TRUE(whole.completeness.component_complete);
  EXPECT_TRUE(whole.completeness.missing_components.empty());
  // Without failures the digest has no "missing:" line, just one line per proxy.
  EXPECT_EQ(whole.bundle_digest, sha256_digest(first.provenance.source_digest + "\n" + first.provenance.source_digest +
                                               "\n" + third.provenance.source_digest));
  const std::string written = json::write_compact(json::to_json(whole));
  EXPECT_TRUE(
      written.starts_with(R"({"contract":"kestrane.sina-broad-market-evidence.v1","completed_through_session":")"));
  // The bundle digest and the completeness fields follow the proxies. Only the start and end of
  // the record are compared, because the long run of bars lies between them.
  EXPECT_TRUE(written.ends_with(R"(,"acquisition_failures":[],"component_complete":true,"missing_components":[],)"
                                R"("bundle_digest":")" +
                                whole.bundle_digest + R"(","recommendation_eligible":false})"));
}

// ---- Breadth ---------------------------------------------------------------------------

json::Array breadth_rows(std::string_view extra = "") {
  // Gives one riser, one faller and one stock whose "5" and "5.000" are equal as numbers. `extra`
  // is pasted in after the last row, so it has to begin with a comma.
  return rows_of(std::string(R"([{"symbol":"sh600000","trade":"8.1","settlement":"8.0"},)"
                             R"({"symbol":"sz000001","trade":"9.9","settlement":"10.0"},)"
                             R"({"symbol":"bj830799","trade":"5","settlement":"5.000"})") +
                 std::string(extra) + "]");
}

TEST(Breadth, LivePagesAreNeverComplete) {
  const Strings digests = {sha256_digest("A"), sha256_digest("B")};
  // The braces hold whether paging was complete, the page digests, and whether the rows come from
  // a saved snapshot. The last one decides if the session date counts as known.
  auto live = normalize_breadth("2024-12-20", 77, 30, breadth_rows(), {true, digests, false});
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->coverage_scope, "complete Sina hs_a pagination");
  // Even with full paging the live rows do not say which day they belong to, so this entry remains
  // and keeps the flag false.
  EXPECT_EQ(live->completeness.missing_components, Strings{"source-session-date-not-explicit-in-sina-hs-a-rows"});
  EXPECT_FALSE(live->completeness.component_complete);
  EXPECT_EQ(live->provenance.digest_scope, "ordered-raw-sina-hs-a-page-digests");
  EXPECT_EQ(live->provenance.source_digest, sha256_digest(digests[0] + "\n" + digests[1]));
  EXPECT_EQ(live->advancing, 1);
  EXPECT_EQ(live->declining, 1);
  EXPECT_EQ(live->unchanged, 1);
  EXPECT_EQ(live->advancing_share_of_directional, 0.5);
  // The two shares differ in their denominators: one of two movers is 0.5, while one of three
  // priced stocks is a third.
  EXPECT_EQ(live->advancing_share_of_priced, 1.0 / 3);

  auto bounded = normalize_breadth("2024-12-20", 77, 30, breadth_rows(), {false, digests, false});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->coverage_scope, "bounded incomplete Sina hs_a pagination");
  // Incomplete paging adds a second entry and changes the scope text, but it is not an error and
  // the counts are still given.
  EXPECT_EQ(bounded->completeness.missing_components,
            (Strings{"source-session-date-not-explicit-in-sina-hs-a-rows", "complete-sina-hs-a-pagination"}));
}

TEST(Breadth, ASnapshotWithMoversIsCompleteAndDigestsItsRows) {
  const json::Array rows = breadth_rows();
  // No page digests are passed, so the digest has to come from the rows themselves, and its scope
  // says so.
  auto snapshot = normalize_breadth("2024-12-20", 77, 12, rows, {true, {}, true});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->completeness.component_complete);
  EXPECT_TRUE(snapshot->completeness.missing_components.empty());
  EXPECT_EQ(snapshot->requests_per_minute, 12);
  EXPECT_EQ(snapshot->provenance.digest_scope, "normalized-sina-hs-a-rows");
  // The session is part of the digested text, so the same rows on another day get another digest.
  EXPECT_EQ(snapshot->provenance.source_digest,
            sha256_digest(R"({"session":"2024-12-20","rows":[{"symbol":"sh600000","trade":"8.1","settlement":"8.0"},)"
                          R"({"symbol":"sz000001","trade":"9.9","settlement":"10.0"},)"
                          R"({"symbol":"bj830799","trade":"5","settlement":"5.000"}]})"));
  EXPECT_EQ(
      snapshot->provenance.source_uri,
      "https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?node=hs_a");
  EXPECT_EQ(snapshot->provenance.attribution, "A-share quote snapshot: Sina Finance hs_a node");
}

TEST(Breadth, RowsFailingIdentityOrPriceAreCountedNotRaised) {
  auto evidence = normalize_breadth(
      "2024-12-20", 1, 30,
      breadth_rows(R"(,{"symbol":"sh600001","trade":"0.000","settlement":"8.0"},)"  // suspended: valid, unpriced
                   R"({"symbol":"sh600002","trade":"8.1"},)"                        // no settlement
                   R"({"symbol":"sh600003","trade":"8.1","settlement":8.0},)"       // numeric settlement
                   R"({"symbol":"sh60000","trade":"8.1","settlement":"8.0"},)"      // seven characters
                   R"({"symbol":"sh600004","trade":"inf","settlement":"8.0"},)"     // no finite price
                   R"(null)"),
      {true, {sha256_digest("x")}, false});
  ASSERT_TRUE(evidence.has_value());
  // Nine rows are three from the helper and six added here. The three helper rows plus sh600001
  // and sh600004 have a valid identity, which makes five; those two lack a usable trade price, so
  // three are priced.
  EXPECT_EQ(evidence->rows_observed, 9);
  EXPECT_EQ(evidence->valid_identity_rows, 5);
  EXPECT_EQ(evidence->priced_rows, 3);
  // The count is observed minus priced, 9 - 3 = 6, so it takes in rows with no valid identity as
  // well as suspended stocks.
  EXPECT_EQ(evidence->missing_or_unpriced, 6);
  EXPECT_EQ(evidence->advancing + evidence->declining + evidence->unchanged, evidence->priced_rows);
}

TEST(Breadth, AllUnchangedHasNoDirectionalShare) {
  // "8.0" and "8.000" are compared as numbers; a text comparison would wrongly count this stock as
  // a mover.
  auto evidence = normalize_breadth(
      "2024-12-20", 1, 30, rows_of(R"([{"symbol":"sh600000","trade":"8.0","settlement":"8.000"}])"), {true, {}, true});
  ASSERT_TRUE(evidence.has_value());
  EXPECT_FALSE(evidence->advancing_share_of_directional.has_value());
  // No movers means zero divided by zero for the directional share, which is left absent, but zero
  // of one priced stock is a true 0. The missing entry then keeps even a snapshot from being
  // complete.
  EXPECT_EQ(evidence->advancing_share_of_priced, 0.0);
  EXPECT_EQ(evidence->completeness.missing_components, Strings{"directional-a-share-breadth"});
  const json::Value written = json::to_json(*evidence);
  EXPECT_EQ(written.find("advancing_share_of_directional"), nullptr);
  ASSERT_NE(written.find("advancing_share_of_priced"), nullptr);
}

TEST(Breadth, TheSessionIsCheckedFirstThenTheRows) {
  // Both calls also pass no rows, so the message shows which check runs first. The error kind
  // differs too: the date is the caller's input, the empty rows are the source's.
  expect_error(normalize_breadth("2024-7-24", 1, 30, {}, {true, {}, true}), Kind::InvalidInput,
               "breadth session must use YYYY-MM-DD");
  expect_error(normalize_breadth("2024-07-24", 1, 30, {}, {true, {}, true}), Kind::InvalidResponse,
               "Sina breadth snapshot is empty");
}

// ---- Breadth from a saved snapshot -----------------------------------------------------

std::string snapshot(std::string_view day = "20241220",
                     std::string_view rows = R"([{"symbol":"sh600000","trade":"8.1","settlement":"8.0"}])",
                     std::string_view ready = "false", std::string_view retrieved = "1734680000000",
                     std::string_view contract = "kestrane.sina-permissioned-snapshot.v1") {
  // The arguments are pasted in unescaped, so `rows` and `ready` must already be JSON. The day is
  // written without hyphens, unlike the session the reader is called with, and the retrieval time
  // is a quoted number.
  return std::string(R"({"contract":")") + std::string(contract) +
         R"(","provider_id":"sina-finance-permissioned","source_class":"permissioned-external",)"
         R"("source_effective_session":")" +
         std::string(day) + R"(","retrieved_at_unix_ms":")" + std::string(retrieved) +
         R"(","attribution":"Data source: Sina Finance public web page","minimum_delay_minutes":15,)"
         R"("requests_per_minute":12,"rows":)" +
         std::string(rows) + R"(,"investment_ready":)" + std::string(ready) + R"(,"readiness_blockers":[]})";
}

using Stage = SnapshotBreadthFailure::Stage;

// Compares the stage together with the line, because several checks share one line and a check
// that moved to another stage would otherwise go unnoticed.
void expect_snapshot_failure(std::string_view session, const std::string& text, Stage stage, const std::string& line) {
  auto result = breadth_from_snapshot_text(session, text);
  ASSERT_FALSE(result.has_value()) << line;
  EXPECT_EQ(result.error(), (SnapshotBreadthFailure{stage, line}));
}

TEST(SnapshotBreadth, AMatchingSnapshotGivesCompleteBreadth) {
  auto evidence = breadth_from_snapshot_text("2024-12-20", snapshot());
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  // A snapshot states its own session, so the breadth taken from it can be complete, which the
  // live pages cannot reach.
  EXPECT_TRUE(evidence->completeness.component_complete);
  EXPECT_EQ(evidence->requests_per_minute, 12);
  EXPECT_EQ(evidence->provenance.retrieved_at_unix_ms, 1734680000000u);
  EXPECT_EQ(evidence->coverage_scope, "complete Sina hs_a pagination");
  // The file says "20241220", and the evidence gives the day in the hyphenated form it was asked
  // for.
  EXPECT_EQ(evidence->source_effective_session, "2024-12-20");
}

TEST(SnapshotBreadth, EachCheckHasItsLine) {
  const std::string invalid = "Sina breadth snapshot provenance contract is invalid";
  // The compact form is right inside the file but wrong as an argument, so the two are not
  // interchangeable.
  expect_snapshot_failure("20241220", snapshot(), Stage::Session, "breadth snapshot session must use YYYY-MM-DD");
  expect_snapshot_failure("2024-12-2", snapshot(), Stage::Session, "breadth snapshot session must use YYYY-MM-DD");
  expect_snapshot_failure("2024-12-20", "", Stage::Json, "Sina breadth snapshot is not valid JSON");
  expect_snapshot_failure("2024-12-20", "[]", Stage::Contract, "Sina breadth snapshot does not match its contract");
  std::string no_blockers = snapshot();
  // Cuts out exactly the 24 characters of the last member with its leading comma, so the text
  // stays valid JSON and fails at the contract stage, not the parse. If the helper's text changes,
  // find() fails and replace() throws.
  no_blockers.replace(no_blockers.find(R"(,"readiness_blockers":[])"), 24, "");
  expect_snapshot_failure("2024-12-20", no_blockers, Stage::Contract,
                          "Sina breadth snapshot does not match its contract");
  // Empty rows are caught here, before the normaliser could report them with its own message.
  expect_snapshot_failure("2024-12-20", snapshot("20241220", "[]", "false", "17"), Stage::Provenance, invalid);
  // The file is well formed but belongs to the day before, which must fail so that old breadth is
  // not reported under a new session.
  expect_snapshot_failure("2024-12-21", snapshot(), Stage::Provenance, invalid);
  // Each of the next three calls changes one thing from an accepted value: a readiness of true, a
  // retrieval time of zero, and another contract name. The row is a bare 1, which passes the shape
  // check because rows are judged later.
  expect_snapshot_failure("2024-12-20", snapshot("20241220", R"([1])", "true"), Stage::Provenance, invalid);
  expect_snapshot_failure("2024-12-20", snapshot("20241220", R"([1])", "false", "0"), Stage::Provenance, invalid);
  expect_snapshot_failure("2024-12-20", snapshot("20241220", R"([1])", "false", "1", "kestrane.other.v1"),
                          Stage::Provenance, invalid);
  // A non-digit where the normaliser wants one passes the shape check and the
  // date match, and fails in the normaliser.
  expect_snapshot_failure("2024-1a-20", snapshot("20241a20"), Stage::Normalize, "breadth session must use YYYY-MM-DD");
}

TEST(SnapshotBreadth, TheFileIsReadWholeAsStrictUtf8) {
  tests::support::TempDir dir;
  auto missing = breadth_from_snapshot_file("2024-12-20", (dir / "absent.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Stage::Read);
  // Just the prefix is compared, since what follows it describes the read failure and may differ
  // between systems.
  EXPECT_TRUE(missing.error().message().starts_with("Sina breadth snapshot read failed: "))
      << missing.error().message();
  // Writes a lone byte that is not valid UTF-8 inside an otherwise well-formed array. It is
  // expected to fail at the read stage, before the parser sees it.
  tests::support::write_file(dir / "latin1.json", "[\"\xE9\"]");
  auto latin1 = breadth_from_snapshot_file("2024-12-20", (dir / "latin1.json").string());
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, Stage::Read);
  // The session is judged before the file is looked for.
  auto early = breadth_from_snapshot_file("20241220", (dir / "absent.json").string());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, Stage::Session);
  tests::support::write_file(dir / "good.json", snapshot());
  // The same text that passes from memory passes from a file, so reading adds no rules beyond the
  // encoding.
  EXPECT_TRUE(breadth_from_snapshot_file("2024-12-20", (dir / "good.json").string()).has_value());
}

// ---- The bundle -------------------------------------------------------------------------

SinaBroadMarketEvidence broad(bool complete) {
  SinaBroadMarketEvidence out = broad_market_evidence("2024-12-20", 30, {}, {});
  // Overwrites the flag alone and leaves the missing list as computed for a set without proxies.
  // The bundle tests can do this because the bundle goes by the flag and does not copy that list.
  out.completeness.component_complete = complete;
  out.bundle_digest = sha256_digest("broad");
  return out;
}

SinaBreadthEvidence breadth(bool complete) {
  // Starts from a snapshot that is complete and then sets the flag, so breadth(false) has an empty
  // missing list but still counts as incomplete.
  auto out = normalize_breadth("2024-12-20", 1, 30, breadth_rows(), {true, {}, true}).value();
  out.completeness.component_complete = complete;
  return out;
}

SinaIndustryCatalogEvidence catalog(int count) {
  // The catalog counts as complete from 31 entries; smaller ones still decode and serve to test
  // the industry counts.
  return decode_sina_industry_catalog("[[\"申万一级\",[" + entries(count) + "]]]", 7).value();
}

SinaIndustryEvidence one_industry() {
  // Evidence built this way is incomplete even with a priced row, because of the session and
  // return entries. A test that needs a complete industry has to set the flag by hand.
  return industry(rows_of(R"([{"symbol":"sh600000","name":"甲","trade":"8.1","settlement":"8.0","changepercent":1}])"))
      .value();
}

TEST(Bundle, NothingObtained) {
  auto bundle = regime_industry_bundle(5, 30, std::nullopt, std::nullopt, std::nullopt, {}, {});
  // With no catalog and no industries just the catalog itself is listed; the entries about
  // industry counts and policy inputs do not appear.
  EXPECT_EQ(bundle.missing_components,
            (Strings{"sina-broad-market-proxies", "complete-a-share-breadth", "sina-sw1-industry-catalog"}));
  EXPECT_FALSE(bundle.regime_inputs_complete);
  EXPECT_FALSE(bundle.industry_inputs_complete);
  // Each absent part leaves a "missing:" line in its own place, so bundles that lack different
  // parts cannot share a digest by accident. Industries add no line when there are none.
  EXPECT_EQ(bundle.bundle_digest, sha256_digest("missing:broad-market\nmissing:breadth\nmissing:catalog"));
  // Parts that were not obtained have no key, while the lists are written even when empty.
  EXPECT_EQ(
      json::write_compact(json::to_json(bundle)),
      R"({"contract":"kestrane.sina-regime-industry-bundle.v1","retrieved_at_unix_ms":"5","requests_per_minute":30,)"
      R"("industries":[],"acquisition_failures":[],"regime_inputs_complete":false,"industry_inputs_complete":false,)"
      R"("missing_components":["sina-broad-market-proxies","complete-a-share-breadth","sina-sw1-industry-catalog"],)"
      R"("bundle_digest":")" +
          bundle.bundle_digest + R"(","recommendation_eligible":false})");
}

TEST(Bundle, TheProbesBundle) {
  const SinaBroadMarketEvidence market = broad(true);
  const SinaIndustryCatalogEvidence listed = catalog(31);
  const SinaIndustryEvidence bank = one_industry();
  const Strings failures = {"breadth-not-requested-by-bounded-probe"};
  auto bundle = regime_industry_bundle(5, 30, market, std::nullopt, listed, {bank}, failures);
  // Failures come first, then the missing breadth. One industry against 31 in the catalog gives
  // the third entry, and that industry's own incompleteness gives the fourth.
  EXPECT_EQ(bundle.missing_components, (Strings{"breadth-not-requested-by-bounded-probe", "complete-a-share-breadth",
                                                "all-sina-sw1-industries", "complete-sina-industry-policy-inputs"}));
  EXPECT_EQ(bundle.acquisition_failures, failures);
  EXPECT_FALSE(bundle.regime_inputs_complete);
  // The order is market, breadth, catalog, industries. The failure text is not part of the digest;
  // the missing breadth is marked by its own line.
  EXPECT_EQ(bundle.bundle_digest,
            sha256_digest(market.bundle_digest + "\nmissing:breadth\n" + listed.provenance.source_digest + "\n" +
                          bank.provenance.source_digest));
  const json::Value written = json::to_json(bundle);
  EXPECT_EQ(written.find("breadth"), nullptr);
  EXPECT_NE(written.find("broad_market"), nullptr);
  // The same inputs give the same bundle.
  EXPECT_EQ(regime_industry_bundle(5, 30, market, std::nullopt, listed, {bank}, failures), bundle);
}

TEST(Bundle, CatalogAndIndustryCountsDecideTheIndustryFlag) {
  auto no_catalog =
      regime_industry_bundle(5, 30, broad(true), breadth(true), std::nullopt, {one_industry(), one_industry()}, {});
  // Without a catalog there is no expected count for the two industries to match, so the entry for
  // all industries appears as well as the one for the catalog.
  EXPECT_EQ(no_catalog.missing_components,
            (Strings{"sina-sw1-industry-catalog", "all-sina-sw1-industries", "complete-sina-industry-policy-inputs"}));
  // The regime flag rests on the broad market and breadth alone, so gaps on the industry side do
  // not lower it.
  EXPECT_TRUE(no_catalog.regime_inputs_complete);

  SinaIndustryCatalogEvidence empty = catalog(1);
  empty.industries.clear();
  auto empty_catalog = regime_industry_bundle(5, 30, broad(true), breadth(false), empty, {}, {});
  // Zero industries match zero catalog nodes, so nothing is listed, and the incomplete breadth is
  // not listed either because it is present. An empty missing list does not mean that the flags
  // are true.
  EXPECT_TRUE(empty_catalog.missing_components.empty());
  EXPECT_FALSE(empty_catalog.industry_inputs_complete);
  EXPECT_FALSE(empty_catalog.regime_inputs_complete);

  SinaIndustryEvidence complete = one_industry();
  // Set by hand to reach the complete case below.
  complete.completeness.component_complete = true;
  auto whole = regime_industry_bundle(5, 30, broad(true), breadth(true), catalog(1), {complete}, {});
  // The flag needs a catalog with nodes, one industry result for each node and complete results. A
  // catalog of one node is enough here although its own flag is false, as it has fewer than 31
  // nodes.
  EXPECT_TRUE(whole.industry_inputs_complete);
  EXPECT_TRUE(whole.regime_inputs_complete);
  EXPECT_TRUE(whole.missing_components.empty());
}

}  // namespace
