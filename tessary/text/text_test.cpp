#include "tessary/text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::text {
namespace {

// U+1F600 (four bytes in UTF-8, a surrogate pair in UTF-16) and U+FF21 (three
// bytes, one code unit): UTF-8 byte order puts U+FF21 first, code-unit order
// puts the pair (0xD83D ...) first.
const std::string astral = "\xF0\x9F\x98\x80";
const std::string fullwidth_a = "\xEF\xBC\xA1";
const std::string lone_high = "\xED\xA0\xBD";  // U+D83D as the JSON reader keeps it
const std::string lone_low = "\xED\xB8\x80";   // U+DE00
const std::string replacement = "\xEF\xBF\xBD";

TEST(Split, KeepsEveryPieceUntrimmed) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(split(" a ,b,", ','), (std::vector<std::string>{" a ", "b", ""}));
}

TEST(Blank, OnlySpaceTabCrLfCount) {
  struct Case {
    std::string text;
    bool blank;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {" \t\r\n", true, ""},
      {"  a b\t", false, "a b"},
      {"\n600000\r\n", false, "600000"},
      {"\v", false, "\v"},          // vertical tab is not blank
      {"\f x", false, "\f x"},      // nor form feed
      {"\xC2\xA0", false, "\xC2\xA0"},  // nor a no-break space
      {"\xE3\x80\x80", false, "\xE3\x80\x80"},  // nor the ideographic space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
    EXPECT_EQ(trim_blank(c.text), c.trimmed) << c.text;
  }
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xE6\xB5\xA6\xE5\x8F\x91"), 2u);  // 浦发
  EXPECT_EQ(utf16_length(astral), 2u);
  EXPECT_EQ(utf16_length(lone_high), 1u);
  EXPECT_EQ(utf16_length("a\xFF\xFE" "b"), 4u);  // each bad byte one unit
  EXPECT_EQ(utf16_length("\xE6\xB5"), 2u);       // cut-off sequence: byte by byte
}

TEST(CompareText, ShorterFirstThenCodeUnits) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "a", -1},
      {"b", "aa", -1},        // length before content
      {"abc", "abd", -1},
      {"2024-01-02", "2024-01-10", -1},
      {"z", "\xE4\xB8\x80", -1},  // 'z' < U+4E00, same length
      {astral, fullwidth_a + "a", -1},  // pair counts two units: equal length, 0xD83D < 0xFF21
      {fullwidth_a, astral, -1},        // one unit against two
      {"600000", "600000", 0},
  };
  for (const Case& c : cases) {
    const int forward = compare_text(c.a, c.b);
    const int backward = compare_text(c.b, c.a);
    EXPECT_EQ((forward > 0) - (forward < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ((backward > 0) - (backward < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(CompareCodeUnits, DiffersFromUtf8ByteOrderAboveBmp) {
  // Bytes: EF.. < F0.. ; code units: 0xFF21 > 0xD83D.
  ASSERT_LT(fullwidth_a.compare(astral), 0);
  EXPECT_GT(compare_code_units(fullwidth_a, astral), 0);
  EXPECT_LT(compare_code_units(astral, fullwidth_a), 0);
  // U+E000 (private use) sits above every surrogate as a code unit.
  EXPECT_GT(compare_code_units("\xEE\x80\x80", astral), 0);

  EXPECT_LT(compare_code_units("ab", "abc"), 0);  // prefix first
  EXPECT_GT(compare_code_units("b", "abc"), 0);   // no length rule here
  EXPECT_EQ(compare_code_units("abc", "abc"), 0);

  // A kept lone surrogate compares as its code unit.
  EXPECT_LT(compare_code_units(lone_high, fullwidth_a), 0);
  EXPECT_GT(compare_code_units(lone_high, "\xED\x9F\xBF"), 0);  // U+D7FF
}

TEST(CompareCodeUnits, SortsLikeUtf16) {
  std::vector<std::string> texts = {fullwidth_a, astral, "a", "\xE4\xB8\x80", lone_low, "ab", ""};
  std::vector<std::string> by_units = texts;
  std::sort(by_units.begin(), by_units.end(),
            [](const std::string& x, const std::string& y) { return compare_code_units(x, y) < 0; });
  std::sort(texts.begin(), texts.end(),
            [](const std::string& x, const std::string& y) { return to_utf16(x) < to_utf16(y); });
  EXPECT_EQ(by_units, texts);
}

TEST(CompareCodeUnits, DistinctInvalidTextsStayDistinct) {
  // Both read as U+FFFD, yet a sorted set must not merge them.
  EXPECT_NE(compare_code_units("\xFE", "\xFF"), 0);
  EXPECT_EQ(compare_code_units("\xFE", "\xFE"), 0);
  EXPECT_NE(compare_text("\xFE", "\xFF"), 0);
}

TEST(ValidUtf8, StrictOnly) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", true, "empty"},
      {"plain ascii", true, "ascii"},
      {"\xE6\xB5\xA6\xE5\x8F\x91", true, "CJK"},
      {astral, true, "four bytes"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\xED\x9F\xBF", true, "U+D7FF"},
      {"\xEE\x80\x80", true, "U+E000"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "lead F5"},
      {"\xED\xA0\x80", false, "high surrogate D800"},
      {"\xED\xBF\xBF", false, "low surrogate DFFF"},
      {lone_high + lone_low, false, "surrogate pair spelled as two sequences"},
      {"\xC0\xAF", false, "overlong two bytes"},
      {"\xC1\xBF", false, "overlong C1"},
      {"\xE0\x80\xAF", false, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
      {"\x80", false, "stray continuation"},
      {"\xE6\xB5", false, "cut off"},
      {"a\xFF" "b", false, "FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(well_formed(c.bytes), c.valid) << c.what;
  }
}

TEST(Utf16, RoundTripsWellFormedText) {
  const std::vector<std::string> texts = {"", "abc", "\xE6\xB5\xA6\xE5\x8F\x91\xE9\x93\xB6\xE8\xA1\x8C",
                                          astral + "x" + fullwidth_a, "\xF4\x8F\xBF\xBF", "\xC2\xA9"};
  for (const std::string& t : texts) {
    EXPECT_EQ(to_utf8(to_utf16(t)), t);
    EXPECT_EQ(to_utf16(t).size(), utf16_length(t));
  }
  EXPECT_EQ(to_utf16(astral), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf16, KeptSurrogatesBecomeCodeUnits) {
  EXPECT_EQ(to_utf16("a" + lone_high + "b"), (std::u16string{u'a', 0xD83D, u'b'}));
  EXPECT_EQ(to_utf16(lone_low), (std::u16string{0xDE00}));
  EXPECT_EQ(to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
}

TEST(Utf16, LoneSurrogatesBecomeReplacementInUtf8) {
  EXPECT_EQ(to_utf8(std::u16string{u'a', 0xD83D}), "a" + replacement);
  EXPECT_EQ(to_utf8(std::u16string{0xDE00, u'b'}), replacement + "b");
  EXPECT_EQ(to_utf8(std::u16string{0xDE00, 0xD83D}), replacement + replacement);  // wrong order
  EXPECT_EQ(to_utf8(std::u16string{0xD83D, 0xDE00}), astral);
}

TEST(ReplaceLoneSurrogates, Cases) {
  struct Case {
    std::string in;
    std::string out;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", "", "empty"},
      {"abc" + astral, "abc" + astral, "well-formed unchanged"},
      {"x" + lone_high + "y", "x" + replacement + "y", "lone high"},
      {lone_low, replacement, "lone low"},
      {lone_high + lone_high, replacement + replacement, "two highs"},
      {lone_low + lone_high, replacement + replacement, "low then high"},
      {lone_high + lone_low, astral, "joined pair is one code point"},
      {lone_high + lone_low + lone_low, astral + replacement, "pair then lone low"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF", "U+D7FF is not a surrogate"},
      {"\xFF" + lone_high, "\xFF" + replacement, "bad byte kept, surrogate replaced"},
      {"\xED\xA0", "\xED\xA0", "cut-off surrogate form is no surrogate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_lone_surrogates(c.in), c.out) << c.what;
    EXPECT_EQ(holds_surrogate(c.in), c.in != c.out) << c.what;
  }
  EXPECT_TRUE(valid_utf8(replace_lone_surrogates("a" + lone_high + lone_high + lone_low + "b")));
}

// The escapes themselves are tested through the program shell's failure
// writer; here the text rules around them.
TEST(OneLine, KeepsUtf8AndReplacesWhatIsNot) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ASCII ~", "plain ASCII ~"},
      {"\xe6\xb5\xa6\xe5\x8f\x91 \xf0\x9f\x98\x80", "\xe6\xb5\xa6\xe5\x8f\x91 \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf"},  // just above the C1 controls
      // A high and a low surrogate joined from two texts are one code point.
      {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},
      {"\xed\xb8\x80\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Every byte that is not UTF-8 is one U+FFFD and swallows nothing after it.
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc3\n", "\xef\xbf\xbd\\n"},
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},      // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xd5\xe3\n", "\xef\xbf\xbd\xef\xbf\xbd\\n"},  // GBK bytes
  };
  for (const Case& c : cases) {
    const std::string line = one_line(c.in);
    EXPECT_EQ(line, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(valid_utf8(line));
  }
}

TEST(Gbk, DecodesToUtf8) {
  // "浦发银行" in GBK.
  EXPECT_EQ(gbk_to_utf8("\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0"),
            std::optional<std::string>("\xE6\xB5\xA6\xE5\x8F\x91\xE9\x93\xB6\xE8\xA1\x8C"));
  EXPECT_EQ(gbk_to_utf8("var hq_str_sh600000=\"\xC6\xD6\";"),
            std::optional<std::string>("var hq_str_sh600000=\"\xE6\xB5\xA6\";"));
  EXPECT_EQ(gbk_to_utf8(""), std::optional<std::string>(""));
}

TEST(Gbk, LongMixedInput) {
  std::string gbk;
  std::string utf8;
  for (int i = 0; i < 20000; ++i) {
    gbk += "\xD2\xF8" "a";
    utf8 += "\xE9\x93\xB6" "a";
  }
  EXPECT_EQ(gbk_to_utf8(gbk), std::optional<std::string>(utf8));
}

TEST(Gbk, RefusesBytesThatAreNotGbk) {
  EXPECT_EQ(gbk_to_utf8("ab\xC6"), std::nullopt);      // cut off mid-character
  EXPECT_EQ(gbk_to_utf8("\xFF\xFF"), std::nullopt);    // no such lead byte
  EXPECT_EQ(gbk_to_utf8("\xC6\x7F"), std::nullopt);    // 0x7F is no trail byte
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), std::optional<std::string>(bytes)) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), std::optional<std::string>(all.substr(0, n)));
}

TEST(Base64, RefusesTextsThatAreNotCanonicalPaddedBase64) {
  for (std::string_view text : {
           "Zg",        // no padding
           "Zg=",       // short padding
           "Zm9",       // length not a multiple of four
           "Zh==",      // bits left after the last byte
           "Zm9=",      // likewise with one "="
           "Zg==Zg==",  // padding in the middle
           "Z===", "====", "=Zg=",
           "Zm 9v", " Zm9v", "Zm9v\n",  // whitespace is not skipped
           "Zm9-", "Zm9_",              // the URL-safe alphabet is another
           "Zm9\xC3\xA9",
       })
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(CalendarDate, OnlyRealDaysInTheExactForm) {
  for (std::string_view good : {"2024-12-23", "2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2023-04-30"})
    EXPECT_TRUE(valid_calendar_date(good)) << good;
  for (std::string_view bad : {"", "2024-1-23", "2024/12/23", "20241223", "2024-12-23 ", " 2024-12-23",
                               "2023-02-29", "1900-02-29", "2024-04-31", "2024-13-01", "2024-00-10",
                               "2024-12-00", "0000-01-01", "2024-12-3a", "\xEF\xBC\x92" "024-12-2", "+024-12-23"})
    EXPECT_FALSE(valid_calendar_date(bad)) << bad;
}

TEST(MarkupText, TagsGoEntitiesAreDecodedEverythingElseStays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // The SZSE listing report's name cell.
      {"<a href='/certificate/individual/index.html?code=000005' target='_blank'><u>ST星源</u></a>", "ST星源"},
      {"<a href=\"/x?a=1>2\" target=_blank>*ST美谷</a>", "*ST美谷"},
      {"平安银行", "平安银行"},
      {" <u> 平安银行 </u> ", "  平安银行  "},
      {"<U>TCL&amp;科技</U>", "TCL&科技"},
      {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
      {"&#26143;&#x6E90;&#X6e90;", "星源源"},
      {"&#0;|&#xD800;|&#x110000;|&#99999999999999999999;", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      // Nothing that is not a known reference or a tag is touched.
      {"A&B &amp &nbsp; &#; &#x; &#12", "A&B &amp &nbsp; &#; &#x; &#12"},
      {"1 < 2 <3 <", "1 < 2 <3 <"},
      {"x <a href='never closed", "x <a href='never closed"},
      {"<!-- note --><br/>a<?x?>b</p>", "ab"},
      {"&amp;lt;", "&lt;"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(markup_text(html), text) << html;
}

}  // namespace
}  // namespace tessary::text
