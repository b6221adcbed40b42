/*
 * These tests run the page decoders and their byte rules on small HTML and script strings built in
 * memory. Helpers wrap cell texts into rows and tables, page_of turns the result into a fetched
 * page, and each test compares the decoded value or the exact error message. Chinese text is
 * written as escaped GBK bytes, so the high-byte handling is exercised whatever the encoding of
 * the source. The tests share only constants and build their own input, so they do not depend on
 * the order in which they run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tessary/text/text.hpp"

namespace {

using namespace ashare::sina_actions_provider;
using Kind = SinaActionsError::Kind;

// Ends in a non-zero millisecond part, so a conversion to whole seconds on the way would show up
// in the comparisons.
constexpr std::uint64_t at = 1718000000123;

// The media type names GBK for every page, including the factor scripts. The decoders do not act
// on it; raw_evidence only copies it.
FetchedPage page_of(std::string body, std::string uri = "https://example.test/page") {
  return FetchedPage{std::move(uri), "text/html; charset=gbk", std::move(body)};
}

// GBK bytes of a few words the real pages carry.
const std::string gbk_implemented = "\xCA\xB5\xCA\xA9";                           // 实施
// Every byte here is 0x80 or above, so ascii_text leaves nothing of it. A cell with this text is
// therefore no date and no number.
const std::string gbk_no_data = "\xD4\xDD\xCA\xB1\xC3\xBB\xD3\xD0\xCA\xFD\xBE\xDD";  // 暂时没有数据
const std::string gbk_view = "\xB2\xE9\xBF\xB4";                                 // 查看

// Values are inserted without escaping, so a test can pass markup such as a link or a span as the
// content of a cell.
std::string cells(const std::vector<std::string>& values) {
  std::string out = "<tr>";
  for (const std::string& v : values) out += "<td>" + v + "</td>";
  return out + "</tr>";
}

// ---- Text rules -----------------------------------------------------------------

TEST(TextRulesTest, ValidDateChecksTheShapeOnly) {
  // The last two have impossible months or days and still pass, which is why decoders may return
  // dates that no calendar has.
  for (std::string_view ok : {"2024-07-11", "1900-01-01", "2024-13-45", "0000-00-00"}) {
    EXPECT_TRUE(ashare::evidence::session_date_form(ok)) << ok;
  }
  // Covers a missing digit, wrong separators, spaces on either side and, at the end, a full-width
  // digit that takes several bytes.
  for (std::string_view bad : {"", "2024-7-11", "2024/07/11", "20240711", "2024-07-11 ", " 2024-07-11", "2024-07-1a",
                               "2024--07-11", "２024-07-11"}) {
    EXPECT_FALSE(ashare::evidence::session_date_form(bad)) << bad;
  }
  EXPECT_EQ(optional_date("2024-07-11"), std::optional<std::string>("2024-07-11"));
  // The pages write "--" for a date that is not known, and this becomes an absent value.
  EXPECT_EQ(optional_date("--"), std::nullopt);
}

TEST(TextRulesTest, NormalizedNumberKeepsTheCleanedText) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The accepted spellings come first, then the refused ones. "12 34" fails because only the ends
  // are trimmed, so parsing stops at the inner space; "0x10" stops after its first digit in the
  // same way.
  const std::vector<Case> cases = {
      {"4.10", "4.10"},
      {"0", "0"},
      {"0.00", "0.00"},
      {"1,234,567.891", "1234567.891"},
      {" \t12.5\r\n", "12.5"},
      {",1,0,", "10"},
      {"1e3", "1e3"},
      {".5", ".5"},
      {"7.", "7."},
      {"--", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {",", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12 34", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},  // beyond the double range: never infinity
      {"0x10", std::nullopt},
      {"5%", std::nullopt},
  };
  // The brackets make blank or empty inputs visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(normalized_number(c.in), c.out) << "[" << c.in << "]";
  EXPECT_EQ(share_number("2,935,208.04"), std::optional<std::string>("2935208.04"));
}

TEST(TextRulesTest, AsciiTextDropsTagsAndHighBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first input has digits inside its link address, which must vanish with the tag and leave
  // only the code. The entity case shows that "&nbsp;" stays as written and is not trimmed as a
  // space.
  const std::vector<Case> cases = {
      {"<a href=\"x?a=1&b=2\">600000</a>", "600000"},
      {"<div align=\"center\"><span>4.10</span></div>", "4.10"},
      {"2,935,208.04 \xCD\xF2\xB9\xC9", "2,935,208.04"},  // "万股" after the figure
      {gbk_implemented, ""},
      {"  &nbsp;12&amp;3 ", "&nbsp;12&amp;3"},
      {"a>b", "ab"},  // a stray ">" closes no tag but is not kept either
      {"a<b", "a"},   // an unclosed tag swallows the rest
      {"\r\n\t x \t", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_text(c.in, 0, c.in.size()), c.out) << c.in;
  const std::string body = "xx<b>1</b>yy";
  // Bytes 2 to 9 are "<b>1</b>". The end is exclusive, so the "y" at byte 10 is left out.
  EXPECT_EQ(ascii_text(body, 2, 10), "1");
  EXPECT_EQ(ascii_text(body, 2, 500), "1yy");  // the end is clamped to the body
}

TEST(ByteScanTest, FindAndMatch) {
  // The offsets used below: "<tr>" begins at 2, "</tr>" begins at 8, and the body is 13 bytes
  // long.
  const std::string body = "ab<tr>cd</tr>";
  EXPECT_EQ(find_bytes_from(body, "<tr", 0), 2u);
  // The search starts past the opening tag, and "</tr>" does not match because of its slash.
  EXPECT_EQ(find_bytes_from(body, "<tr", 3), std::string_view::npos);
  EXPECT_EQ(find_bytes_from(body, "</tr>", 0, 9), 8u);  // begins before the limit, ends after it
  // The limit is exclusive, so a match at byte 8 needs a limit of at least 9.
  EXPECT_EQ(find_bytes_from(body, "</tr>", 0, 8), std::string_view::npos);
  EXPECT_EQ(find_bytes_from(body, "ab", 99), std::string_view::npos);
  EXPECT_TRUE(bytes_match_at(body, "</tr>", 8));
  // Only four bytes are left from position 9, too few for the five-byte needle.
  EXPECT_FALSE(bytes_match_at(body, "</tr>", 9));
  // A position far past the end must give false, where an unchecked subtraction of unsigned sizes
  // would wrap.
  EXPECT_FALSE(bytes_match_at(body, "x", 99));
}

TEST(ByteScanTest, TableRegionRunsFromTheMarkerToTheNextTableEnd) {
  const std::string body = "<p><table id=\"a\"><tr></tr></table><table id=\"a\">";
  auto region = table_region(body, "<table id=\"a\"");
  ASSERT_TRUE(region);
  // The region starts at the marker itself, after the three bytes of "<p>".
  EXPECT_EQ(region->begin, 3u);
  EXPECT_EQ(body.substr(region->begin, region->end - region->begin), "<table id=\"a\"><tr></tr></table>");
  EXPECT_FALSE(table_region(body, "<table id=\"a\"", region->end));  // no "</table>" after the second
  EXPECT_FALSE(table_region(body, "<TABLE id=\"a\""));                // markers are case-sensitive
}

TEST(ByteScanTest, HtmlRowsKeepRowsWithDataCells) {
  // The heading row has no data cells and is dropped, so three of the five rows remain. The
  // adjacent literals join into one string, and the unclosed cells sit right before a "</tr>".
  const std::string body =
      "<table><tr><th>h1</th><th>h2</th></tr>"
      "<tr class=\"x\"><td>a</td><td align=\"c\"><b>b</b></td></tr>"
      "<tr><td>only-open"
      "</tr><tr><td>c</td><td>d</tr>"
      "<tr><td></td></tr></table>";
  std::vector<HtmlRow> rows = html_rows(body, 0, body.size());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (HtmlRow{"a", "b"}));
  // A cell without its "</td>" before the row's "</tr>" ends the row: the
  // "only-open" row has no cell left and is dropped, the next keeps "c".
  EXPECT_EQ(rows[1], (HtmlRow{"c"}));
  // An empty cell is still a cell, so this row is kept with one empty text.
  EXPECT_EQ(rows[2], (HtmlRow{""}));
  // The row has two cells, a label and one value, so asking for one value succeeds and asking for
  // two does not.
  EXPECT_EQ(row_values(rows[0], 1), std::optional<std::vector<std::string>>({"b"}));
  EXPECT_EQ(row_values(rows[0], 2), std::nullopt);
}

TEST(ByteScanTest, HtmlRowsStopAtTheEndPosition) {
  // Each row is 19 bytes long and its "</tr>" begins 14 bytes in, which gives the end positions
  // tried below.
  const std::string body = "<tr><td>a</td></tr><tr><td>b</td></tr>";
  EXPECT_EQ(html_rows(body, 0, 19).size(), 1u);   // the second "<tr" begins at the end
  EXPECT_EQ(html_rows(body, 0, 14).size(), 1u);   // "</tr>" may begin at the end position
  EXPECT_EQ(html_rows(body, 0, 13).size(), 0u);   // but not after it
  // Starting at byte 1 misses the first "<tr", so only the row that begins at byte 19 is found.
  EXPECT_EQ(html_rows(body, 1, 38).size(), 1u);
}

// ---- Raw evidence -------------------------------------------------------------------

TEST(RawEvidenceTest, BindsTheExactBytes) {
  // Built from a C string, so the copy stops at the embedded zero byte and body holds seven bytes.
  const std::string body = "\xC6\xD6\xB7\xA2<b>\x00</b>";
  // Taking one byte more than size() includes the string's own terminating zero. The page body is
  // therefore eight bytes and ends in a zero byte, which shows that size, encoding and digest do
  // not stop at one.
  FetchedPage page{"https://vip.stock.finance.sina.com.cn/p", "text/html", std::string(body.data(), body.size() + 1)};
  SinaRawEvidence raw = raw_evidence(page, std::string("2024-01-02"), at);
  EXPECT_EQ(raw.source_uri, page.source_uri);
  EXPECT_EQ(raw.media_type, "text/html");
  EXPECT_EQ(raw.source_effective_at, std::optional<std::string>("2024-01-02"));
  EXPECT_EQ(raw.retrieved_at_unix_ms, at);
  EXPECT_EQ(raw.payload.payload_encoding, "base64");
  EXPECT_EQ(raw.payload.payload_size_bytes, static_cast<std::int64_t>(page.body.size()));
  EXPECT_EQ(raw.payload.raw_payload_base64, tessary::text::base64_encode(page.body));
  EXPECT_EQ(raw.payload.source_digest, ashare::digest::sha256_digest_bytes(page.body));
  // Fixes the written form: an absent effective date is left out, the time is a string while the
  // size is a number, and the payload fields sit at the top level. The digest is the well-known
  // SHA-256 value of "abc".
  EXPECT_EQ(tessary::json::write_compact(tessary::json::to_json(raw_evidence(page_of("abc", "u"), std::nullopt, 7))),
            R"({"source_uri":"u","media_type":"text/html; charset=gbk","retrieved_at_unix_ms":"7",)"
            R"("payload_encoding":"base64","payload_size_bytes":3,"raw_payload_base64":"YWJj",)"
            R"("source_digest":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

// ---- Factor scripts ------------------------------------------------------------------

TEST(FactorScriptTest, DecodesRowsNewestFirst) {
  // A complete script as the decoder expects it: an assignment, the object, a ";" and a trailing
  // comment that is never parsed.
  auto decoded = parse_factor_response(
      page_of("var sh600000qfq={\"total\":3,\"data\":[{\"d\":\"2024-07-11\",\"f\":\"1.0000\"},"
              "{\"d\":\"2023-07-20\",\"f\":\"1,047.6\"},{\"d\":\"1900-01-01\",\"f\":\"0.5\"}]};\n/* c */\n"),
      "qfq", at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->adjustment_state, "qfq");
  ASSERT_EQ(decoded->rows.size(), 3u);
  EXPECT_EQ(decoded->rows[0], (SinaAdjustmentFactorRow{"2024-07-11", "1.0000"}));
  EXPECT_EQ(decoded->rows[1].factor, "1047.6");  // the thousands comma goes
  EXPECT_EQ(decoded->rows[2].effective_session, "1900-01-01");  // the placeholder is kept
  // The date of the source is that of the first row, which is the newest one.
  EXPECT_EQ(decoded->source.source_effective_at, std::optional<std::string>("2024-07-11"));
  EXPECT_EQ(decoded->source.retrieved_at_unix_ms, at);
}

TEST(FactorScriptTest, ObjectEndRules) {
  const std::string object = R"({"total":1,"data":[{"d":"2024-01-02","f":"1"}]})";
  // First ";" after "{", else the line feed, else "/*", else the end.
  for (const std::string& body : {"var a=" + object + "; /* x; */", "var a=" + object + "\n/* x */ garbage",
                                  "var a=" + object + "/* no close",
                                  "  " + object + " \t", "var a=" + object + "\n;"}) {
    // In the last body the ";" wins over the line feed before it, so the line feed stays in the
    // slice and is stripped before parsing.
    EXPECT_TRUE(parse_factor_response(page_of(body), "hfq", at)) << body;
  }
  // A ";" inside a string cuts the object short: the Part's end rule is byte
  // based, not JSON aware.
  auto cut = parse_factor_response(page_of(R"({"total":1,"data":[{"d":"2024-01-02","f":"1;"}]})"), "hfq", at);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Sina hfq factors are invalid JSON");
  // A "/*" before the line feed does not end it when a line feed follows.
  auto comment_first = parse_factor_response(page_of("var a=" + object + "/* c */\n"), "hfq", at);
  // The line feed is chosen as the end, which leaves the comment inside the slice, and a comment
  // is not valid JSON.
  ASSERT_FALSE(comment_first);
  EXPECT_EQ(comment_first.error().message(), "Sina hfq factors are invalid JSON");
}

TEST(FactorScriptTest, TotalIsTruncatedAndClamped) {
  // Builds a script with any total and a chosen number of valid rows. The dates run down from
  // 2030-01-01, 2029-01-01 and so on, so the order check cannot fail and the total alone decides.
  auto with_total = [](std::string total, int rows) {
    std::string data;
    for (int i = 0; i < rows; ++i) {
      if (i) data += ",";
      data += "{\"d\":\"20" + std::to_string(30 - i) + "-01-01\",\"f\":\"1\"}";
    }
    return page_of("{\"total\":" + total + ",\"data\":[" + data + "]}");
  };
  // Truncation turns 3.7 into 3, which matches the three rows.
  EXPECT_TRUE(parse_factor_response(with_total("3.7", 3), "qfq", at));
  EXPECT_TRUE(parse_factor_response(with_total("3e0", 3), "qfq", at));
  // The message shows how far this input gets: it passes the sign test, its count of 0 matches the
  // empty array, and only the check for an empty stream stops it.
  auto zero = parse_factor_response(with_total("-0", 0), "qfq", at);  // -0 is not negative
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Sina qfq factor stream is empty");
  // With no rows, -0.5 would match if it were truncated before its sign is tested. 2.999 becomes 2
  // and misses the three rows, while 1e400 is beyond the double range and ends at the 32-bit
  // ceiling.
  for (auto [total, rows] : {std::pair<std::string, int>{"-1", 0}, {"-0.5", 0}, {"4", 3}, {"2.999", 3},
                             {"2147483648", 3}, {"1e400", 3}}) {
    auto decoded = parse_factor_response(with_total(total, rows), "qfq", at);
    ASSERT_FALSE(decoded) << total;
    EXPECT_EQ(decoded.error().kind, Kind::InvalidResponse);
    EXPECT_EQ(decoded.error().message(), "Sina qfq factor count is inconsistent") << total;
  }
}

TEST(FactorScriptTest, FailuresInCheckingOrder) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Several bodies break more than one rule, and the expected message names the check that runs
  // first. The first one also declares one row and has none, but the UTF-8 check comes before the
  // count.
  const std::vector<Case> cases = {
      {"{\"total\":1,\"data\":[]} /* \xC7\xB0\xB8\xB4\xC8\xA8 */", "Sina hfq factors are not UTF-8"},
      {"\xEF\xBB\xBF{\"total\":0,\"data\":[]}", "Sina hfq factor stream is empty"},  // a BOM before "{" is harmless
      {"var a = [];", "Sina hfq factor object is missing"},
      {"", "Sina hfq factor object is missing"},
      {"{\"total\":1,", "Sina hfq factors are invalid JSON"},
      {"{total:1}", "Sina hfq factors are invalid JSON"},
      {"{\"total\":\"1\",\"data\":[]}", "Sina hfq factor envelope is incomplete"},
      {"{\"total\":1,\"data\":{}}", "Sina hfq factor envelope is incomplete"},
      {"{\"data\":[]}", "Sina hfq factor envelope is incomplete"},
      {"{\"total\":1,\"data\":[1]}", "Sina hfq factor row is incomplete"},
      {"{\"total\":1,\"data\":[{\"d\":\"2024-01-02\",\"f\":1}]}", "Sina hfq factor row is incomplete"},
      {"{\"total\":1,\"data\":[{\"f\":\"1\"}]}", "Sina hfq factor row is incomplete"},
      {"{\"total\":1,\"data\":[{\"d\":\"2024/01/02\",\"f\":\"1\"}]}", "Sina hfq factor row is invalid"},
      {"{\"total\":1,\"data\":[{\"d\":\"2024-01-02\",\"f\":\"--\"}]}", "Sina hfq factor row is invalid"},
      {"{\"total\":1,\"data\":[{\"d\":\"2024-01-02\",\"f\":\"-1\"}]}", "Sina hfq factor row is invalid"},
      {"{\"total\":1,\"data\":[{\"d\":\"2024-01-02\",\"f\":\"0.000\"}]}", "Sina hfq factor must be positive"},
      {"{\"total\":0,\"data\":[]}", "Sina hfq factor stream is empty"},
      {"{\"total\":2,\"data\":[{\"d\":\"2024-01-02\",\"f\":\"1\"},{\"d\":\"2024-01-02\",\"f\":\"2\"}]}",
       "Sina hfq factors are not newest-first"},
      {"{\"total\":2,\"data\":[{\"d\":\"2023-01-02\",\"f\":\"1\"},{\"d\":\"2024-01-02\",\"f\":\"2\"}]}",
       "Sina hfq factors are not newest-first"},
      // Every row is checked before the order: a bad later row outranks it.
      {"{\"total\":2,\"data\":[{\"d\":\"2023-01-02\",\"f\":\"1\"},{\"d\":\"2024-01-02\",\"f\":\"0\"}]}",
       "Sina hfq factor must be positive"},
  };
  for (const Case& c : cases) {
    auto decoded = parse_factor_response(page_of(c.body), "hfq", at);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().kind, Kind::InvalidResponse);
    EXPECT_EQ(decoded.error().message(), c.message) << c.body;
  }
}

// ---- Share-bonus page -------------------------------------------------------------------

std::string dividend_table(const std::vector<std::string>& rows) {
  // The heading uses "<th", so it never becomes a row. The class attribute after the id checks
  // that the table is found although its tag goes on.
  std::string out = "<table id=\"sharebonus_1\" class=\"t\"><thead><tr><th>a</th></tr></thead><tbody>";
  for (const std::string& row : rows) out += row;
  return out + "</tbody></table>";
}

std::string rights_table(const std::vector<std::string>& rows) {
  std::string out = "<table id=\"sharebonus_2\"><tbody>";
  for (const std::string& row : rows) out += row;
  return out + "</tbody></table>";
}

// Gives a page the second table it must have without adding a rights issue, because one spanning
// cell is not eleven. It is built from gbk_no_data when the program starts, so it has to stay
// below that definition.
const std::string no_rights = rights_table({"<tr><td colspan=\"11\">" + gbk_no_data + "</td></tr>"});

TEST(ShareBonusTest, DividendRows) {
  const std::string body =
      dividend_table({cells({"2024-07-04", "0", "3", "4.10", gbk_implemented, "2024-07-11", "2024-07-10", "--",
                             "<a href=\"/d\">" + gbk_view + "</a>"}),
                      cells({"2025-04-30", "1,0", "0", "4.14", "  ", "--", "", "2025-05-09", "x"}),
                      // Skipped silently: no date first, or a cell count other than nine.
                      cells({gbk_no_data, "0", "0", "1", "s", "", "", "", ""}),
                      cells({"2020-01-01", "0", "0", "1", "s", "", "", ""})}) +
      no_rights;
  // Of the four rows, the first two pass the filter. The third starts with Chinese text instead of
  // a date, and the fourth has only eight cells.
  auto decoded = parse_corporate_actions(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->dividends.size(), 2u);
  EXPECT_TRUE(decoded->rights_issues.empty());
  const SinaDividendAction& first = decoded->dividends[0];
  // The GBK status leaves no ASCII and is replaced by the fixed text, while the "--" listing date
  // is absent. The ninth cell, a link, is not part of the result.
  EXPECT_EQ(first, (SinaDividendAction{"2024-07-04", "0", "3", "4.10", "source-text-gbk-retained", "2024-07-11",
                                       "2024-07-10", std::nullopt}));
  // A status of two spaces counts as empty after trimming and gets the same fixed text. "1,0"
  // becomes "10", and both "--" and an empty cell give absent dates.
  EXPECT_EQ(decoded->dividends[1], (SinaDividendAction{"2025-04-30", "10", "0", "4.14", "source-text-gbk-retained",
                                                       std::nullopt, std::nullopt, "2025-05-09"}));
  // The date comes from the first row although the second is later, so the order on the page
  // decides.
  EXPECT_EQ(decoded->source.source_effective_at, std::optional<std::string>("2024-07-04"));
}

TEST(ShareBonusTest, AsciiStatusIsKeptAndRightsIssuesRead) {
  const std::string body =
      dividend_table({cells({"2010-05-01", "0", "0", "1", "<span>Implemented</span>", "", "", "", ""})}) +
      rights_table({cells({"2010-10-29", "3", "10.20", "10,000.00", "2010-11-05", "2010-11-04", "--", "2010-11-11",
                           "2010-11-22", "3,000,000,000", "v"}),
                    cells({"not-a-date", "3", "x", "x", "", "", "", "", "", "", ""})});
  // The second rights row has "x" in its number cells but is skipped for its date before they are
  // read, so the page still decodes.
  auto decoded = parse_corporate_actions(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->dividends[0].implementation_status, "Implemented");
  ASSERT_EQ(decoded->rights_issues.size(), 1u);
  // Commas are gone from the base shares and the proceeds, the "--" payment start is absent, and
  // the eleventh cell is ignored.
  EXPECT_EQ(decoded->rights_issues[0],
            (SinaRightsIssueAction{"2010-10-29", "3", "10.20", "10000.00", "2010-11-05", "2010-11-04", std::nullopt,
                                   "2010-11-11", "2010-11-22", "3000000000"}));
}

TEST(ShareBonusTest, EffectiveDateFromTheFirstRightsIssueWithoutDividends) {
  // The dividend table is empty but still there, since leaving it out would be an error of its
  // own.
  const std::string body =
      dividend_table({}) + rights_table({cells({"2010-10-29", "3", "10.2", "1", "", "", "", "", "", "0", ""})});
  auto decoded = parse_corporate_actions(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->source.source_effective_at, std::optional<std::string>("2010-10-29"));
}

TEST(ShareBonusTest, PageFailures) {
  // The least a dividend row needs: a date and three numbers. The blank status and dates are
  // accepted.
  const std::string good_dividend = cells({"2024-07-04", "0", "0", "4.10", "", "", "", "", ""});
  struct Case {
    std::string body;
    std::string message;
  };
  // Dividends are decoded before the rights table is looked for. That is why the row with an empty
  // bonus cell reports its numbers even though its page has no rights table at all.
  const std::vector<Case> cases = {
      {no_rights, "Sina dividend table is missing"},
      {"<TABLE id=\"sharebonus_1\"></table>" + no_rights, "Sina dividend table is missing"},
      {"<table id=\"sharebonus_1\">" + good_dividend, "Sina dividend table is missing"},  // never closed
      {dividend_table({good_dividend}), "Sina rights-issue table is missing"},
      {dividend_table({cells({"2024-07-04", "0", "--", "4.10", "", "", "", "", ""})}) + no_rights,
       "Sina dividend row contains invalid numeric fields"},
      {dividend_table({cells({"2024-07-04", "", "0", "4.10", "", "", "", "", ""})}), "Sina dividend row contains "
                                                                                     "invalid numeric fields"},
      {dividend_table({good_dividend}) +
           rights_table({cells({"2010-10-29", "3", "10.2", "1", "", "", "", "", "", "--", ""})}),
       "Sina rights-issue row contains invalid numeric fields"},
      {dividend_table({}) + no_rights, "Sina corporate-action tables contain no observations"},
  };
  for (const Case& c : cases) {
    auto decoded = parse_corporate_actions(page_of(c.body), at);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().kind, Kind::InvalidResponse);
    EXPECT_EQ(decoded.error().message(), c.message) << c.body;
  }
}

TEST(ShareBonusTest, RightsTableIsSearchedFromTheStartOfThePage) {
  const std::string body = rights_table({cells({"2010-10-29", "3", "10.2", "1", "", "", "", "", "", "0", ""})}) +
                           dividend_table({cells({"2024-07-04", "0", "0", "4.10", "", "", "", "", ""})});
  // The rights table stands first here, so a search that went on from the end of the dividend
  // table would miss it.
  auto decoded = parse_corporate_actions(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->dividends.size(), 1u);
  EXPECT_EQ(decoded->rights_issues.size(), 1u);
}

// ---- Share-structure page ------------------------------------------------------------------

// A table of `rows` rows whose first holds the dates and whose rows 2, 5, 7
// and 9 hold announcement dates and share counts; row `short_row` (from 1)
// loses its last cell.
std::string structure_table(const std::vector<std::string>& dates, std::size_t rows = 9, std::string id = "0",
                            std::string announcement = "20240830", std::string number = "2,935,208.04 ",
                            std::size_t short_row = 0) {
  // The id is added to the end of the marker text, so tables with different ids are all matched by
  // the decoder's open-ended marker.
  std::string out = "<table id=\"StockStructureNewTable" + id + "\"><tbody>";
  for (std::size_t r = 0; r < rows; ++r) {
    // Every row starts with a label cell, which is why the decoder reads dates and counts from
    // column 1.
    std::vector<std::string> row = {"<strong>label</strong>"};
    for (const std::string& date : dates) {
      if (r == 0) row.push_back("<div>" + date + "</div>");
      else if (r == 1) row.push_back(announcement);
      else if (r == 4 || r == 6 || r == 8) row.push_back(number + "\xCD\xF2\xB9\xC9");
      else row.push_back("\xB6\xA8\xC6\xDA");
    }
    // Rows are counted from 1 here, so the default of 0 matches no row and leaves the table even.
    if (r + 1 == short_row) row.pop_back();
    out += cells(row);
  }
  return out + "</tbody></table>";
}

TEST(ShareStructureTest, ColumnsOfEveryTableInPageOrder) {
  // The second table has 15 rows, which shows that rows after the ninth are allowed and have no
  // effect.
  const std::string body = structure_table({"20240630", "20231231"}) + "<p>between</p>" +
                           structure_table({"20221231"}, 15, "1", "--", "--");
  auto decoded = parse_share_structure(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Two date columns from the first table and one from the second, in the order of the page.
  ASSERT_EQ(decoded->changes.size(), 3u);
  // The three counts are equal because the helper writes the same number into each of the count
  // rows. The comma, the space and the unit bytes are gone.
  EXPECT_EQ(decoded->changes[0], (SinaShareChange{"2024-06-30", "2024-08-30", "source-text-gbk-retained",
                                                  "2935208.04", "2935208.04", "2935208.04"}));
  EXPECT_EQ(decoded->changes[1].effective_date, "2023-12-31");
  // "--" cells leave the announcement date and the counts absent.
  EXPECT_EQ(decoded->changes[2], (SinaShareChange{"2022-12-31", std::nullopt, "source-text-gbk-retained",
                                                  std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(decoded->reason_encoding, "gbk-raw-only");
  EXPECT_EQ(decoded->source.source_effective_at, std::optional<std::string>("2024-06-30"));
}

TEST(ShareStructureTest, ShortTablesAreSkipped) {
  // The table with too few rows comes first, so the decoder must move on to the next one instead
  // of stopping.
  const std::string body = structure_table({"20240630"}, 8) + structure_table({"20231231"}, 9, "1");
  auto decoded = parse_share_structure(page_of(body), at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->changes.size(), 1u);
  EXPECT_EQ(decoded->changes[0].effective_date, "2023-12-31");
}

TEST(ShareStructureTest, PageFailures) {
  // Two dates make rows of three cells, so the chosen row has two and no longer matches the date
  // row.
  auto ragged = [](std::size_t row) {
    return structure_table({"20240630", "20231231"}, 9, "0", "20240830", "1 ", row);
  };
  struct Case {
    std::string body;
    std::string message;
  };
  // One bad date refuses the page even when the column before it is good, as with "2024063". The
  // table with the shorter id does not contain the whole marker and is not seen, so that page
  // counts as having no observations.
  const std::vector<Case> cases = {
      {ragged(2), "Sina share-structure table shape is inconsistent"},
      {ragged(5), "Sina share-structure table shape is inconsistent"},
      {ragged(7), "Sina share-structure table shape is inconsistent"},
      {ragged(9), "Sina share-structure table shape is inconsistent"},
      {structure_table({"2024-06-30"}), "Sina share-change effective date is invalid"},  // hyphenated dates refused
      {structure_table({"20240630", "2024063"}), "Sina share-change effective date is invalid"},
      {structure_table({"20240630"}, 8), "Sina share-structure history contains no observations"},
      {structure_table({}), "Sina share-structure history contains no observations"},  // a label column only
      {"<table id=\"StockStructure\"></table>", "Sina share-structure history contains no observations"},
      {"", "Sina share-structure history contains no observations"},
  };
  for (const Case& c : cases) {
    auto decoded = parse_share_structure(page_of(c.body), at);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().message(), c.message) << c.body;
  }
  // Only rows 2, 5, 7 and 9 must match the dates.
  for (std::size_t row : {3u, 4u, 6u, 8u}) EXPECT_TRUE(parse_share_structure(page_of(ragged(row)), at)) << row;
}

// ---- Unlock page ---------------------------------------------------------------------------

TEST(UnlockTest, RowsOfTheSymbolsCode) {
  // The first code is wrapped in a link and must match after its tag is removed. Rows with "x" as
  // a number belong to an undated entry or to another code, so they would fail the page if the
  // filter did not run before the numbers are read.
  const std::string body =
      "<table><tr><th>code</th></tr>" +
      cells({"<a href=\"/x\">600000</a>", "\xC6\xD6", "2022-11-14", "124,831.56", "88.2556", "1", "2019-11-14"}) +
      cells({"600000", "n", "--", "x", "x", "2", "--"}) +              // undated: skipped, numbers unread
      cells({"600016", "n", "2022-11-14", "x", "x", "1", "2019-11-14"}) +  // another code
      cells({"600000", "n", "2023-01-01", "1", "2"}) +                  // too few cells
      cells({"600000", "n", "2021-05-06", "0", "0.0", "\xCA\xD7\xB7\xA2", "--", "extra"}) + "</table>";
  auto decoded = parse_unlocks(page_of(body), "sh600000", at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Two of the five data rows remain. The last of them has eight cells, since a row may have more
  // than the seven that are needed.
  ASSERT_EQ(decoded->rows.size(), 2u);
  EXPECT_EQ(decoded->rows[0], (SinaRestrictedUnlock{"2022-11-14", "124831.56", "88.2556", "1", "2019-11-14"}));
  // Zero is a valid amount here, unlike for a factor. The batch was written in Chinese and is kept
  // as an empty text, without a replacement.
  EXPECT_EQ(decoded->rows[1], (SinaRestrictedUnlock{"2021-05-06", "0", "0.0", "", std::nullopt}));
  EXPECT_EQ(decoded->source.source_effective_at, std::optional<std::string>("2022-11-14"));
}

TEST(UnlockTest, NoRowIsASuccessWithoutEffectiveDate) {
  auto decoded = parse_unlocks(page_of("<html>" + gbk_no_data + "</html>"), "sz000001", at);
  // A page without a single table row is accepted, because a share may have nothing to unlock.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->rows.empty());
  EXPECT_EQ(decoded->source.source_effective_at, std::nullopt);
}

TEST(UnlockTest, ANonNumericCountRejectsThePage) {
  // Both rows carry the right code and a valid date, so they get past the filter. The first fails
  // on the share count, the second on a negative value. There is no table tag, as the whole page
  // is scanned for rows.
  for (const std::string& row : {cells({"000001", "n", "2022-11-14", "--", "1", "1", ""}),
                                 cells({"000001", "n", "2022-11-14", "1", "-2", "1", ""})}) {
    auto decoded = parse_unlocks(page_of(row), "sz000001", at);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "Sina unlock row contains invalid numeric fields");
  }
}

// ---- Optional wrappers -------------------------------------------------------------------------

TEST(OptionalWrappersTest, AbsentPagesRecordNothingAndFailuresOneEntry) {
  // Starts with an entry from an earlier step, so the checks below also show that the wrappers
  // append and leave what is already there.
  FailureList failures = {{"adjustment-qfq", "earlier"}};
  EXPECT_FALSE(parse_factor_optional(std::nullopt, "qfq", at, failures));
  EXPECT_FALSE(parse_actions_optional(std::nullopt, at, failures));
  EXPECT_FALSE(parse_structure_optional(std::nullopt, at, failures));
  EXPECT_FALSE(parse_unlocks_optional(std::nullopt, "sh600000", at, failures));
  // A page that was not fetched gives no value but is no decoding failure, so the list has not
  // grown.
  EXPECT_EQ(failures.size(), 1u);

  EXPECT_FALSE(parse_factor_optional(page_of("x"), "hfq", at, failures));
  EXPECT_FALSE(parse_actions_optional(page_of("x"), at, failures));
  EXPECT_FALSE(parse_structure_optional(page_of("x"), at, failures));
  // The same body that fails the other three succeeds here with an empty list, which is why no
  // entry for unlocks appears below.
  EXPECT_TRUE(parse_unlocks_optional(page_of("x"), "sh600000", at, failures));
  // Entries follow the order of the calls, each with its category and the decoder's own message.
  // The factor category is made from the kind.
  EXPECT_EQ(failures, (FailureList{{"adjustment-qfq", "earlier"},
                                   {"adjustment-hfq", "Sina hfq factor object is missing"},
                                   {"corporate-actions", "Sina dividend table is missing"},
                                   {"share-structure", "Sina share-structure history contains no observations"}}));
}

}  // namespace
