/*
 * Checks the provider's parsing, validation and assembly on byte strings built here, without
 * sending a request. Small builders make an announcement page or a news response, the decode
 * functions turn it into evidence, and the tests compare fields, exact error texts and whole
 * compact JSON documents. Most argument tests pass several wrong values at once, so the message
 * that comes back also fixes the order of the checks. The bundle tests reuse the same builders and
 * decoders to get their pages. The tests share constants and no changing state, so they can run in
 * any order.
 */
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_disclosure_provider;
using Kind = SinaDisclosureError::Kind;

// Digests recomputed over the bytes the test expects, not over what the
// provider produced.
std::string digest_of(std::string_view bytes) { return ashare::digest::sha256_digest_bytes(bytes); }

// Compares kind and whole message, so a changed word in an error text fails the test. The ASSERT
// leaves this helper when a value came back, because error() may not be read then. It does not end
// the calling test, which goes on with its next check.
template <class T>
void expect_error(const DisclosureResult<T>& result, Kind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message(), message);
}

// Several entry points run the same checks: validate_window, decode_announcement_page and
// SinaNewsQuery::create all answer with these texts, so one constant per message keeps their
// expectations equal.
const std::string window_days = "Sina disclosure date window must not exceed 366 days";
const std::string bad_dates = "Sina disclosure dates must use valid YYYY-MM-DD values";
const std::string bad_symbol = "Sina disclosure symbol must contain six digits";
const std::string bad_order = "Sina disclosure end date precedes start date";
const std::string bad_rate = "Sina disclosure requests_per_minute must be between 1 and 30";

// ---- Client record ----------------------------------------------------------

TEST(DisclosureClient, PacingIsTheCeilingOfAMinuteOverTheRate) {
  // The delay is rounded up, since rounding down would exceed the rate: 60000 / 7 is 8571.4, and
  // seven waits of 8571 ms take 59997 ms, just under a minute, while 8572 ms gives 60004. Likewise
  // 60000 / 29 is 2068.97 and becomes 2069.
  for (auto [rpm, delay] : {std::pair{30, 2000}, {7, 8572}, {1, 60000}, {29, 2069}}) {
    auto client = SinaDisclosureClient::for_caller(DisclosureCaller::Program, rpm);
    ASSERT_TRUE(client.has_value()) << rpm;
    EXPECT_EQ(client->delay_ms, delay) << rpm;
    EXPECT_EQ(client->requests_per_minute, rpm);
  }
  // Zero and the integer extremes must be refused before the delay is worked out: zero cannot
  // divide, and a ceiling formed as 60000 + rate - 1 would overflow at the largest int.
  for (int rpm : {0, 31, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    expect_error(SinaDisclosureClient::for_caller(DisclosureCaller::EnrichmentImport, rpm),
                 Kind::InvalidConfiguration, bad_rate);
  }
}

TEST(DisclosureClient, TheTwoConfigurationsDifferInBaseTimeOutAndNewsFailures) {
  auto program = SinaDisclosureClient::for_caller(DisclosureCaller::Program, 30);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->announcement_endpoint, "https://vip.stock.finance.sina.com.cn");
  EXPECT_EQ(program->search_endpoint, "https://search.sina.com.cn");
  // An absent value means no time-out at all, which differs from a time-out of zero.
  EXPECT_EQ(program->request_timeout_ms, std::nullopt);
  EXPECT_FALSE(program->continue_after_news_failure);

  auto enrichment = SinaDisclosureClient::for_caller(DisclosureCaller::EnrichmentImport, 12);
  ASSERT_TRUE(enrichment.has_value());
  EXPECT_EQ(enrichment->announcement_endpoint, "https://money.finance.sina.com.cn");
  EXPECT_EQ(enrichment->search_endpoint, "https://search.sina.com.cn");
  EXPECT_EQ(enrichment->request_timeout_ms, std::optional<int>(30000));
  EXPECT_TRUE(enrichment->continue_after_news_failure);
  // 60000 / 12 divides evenly, so rounding up adds nothing here.
  EXPECT_EQ(enrichment->delay_ms, 5000);
}

TEST(DisclosureClient, ChecksTheAnnouncementBaseThenTheSearchBaseThenTheRate) {
  const std::string announcement = "Sina announcement endpoint must be https://vip.stock.finance.sina.com.cn";
  const std::string search = "Sina search endpoint must be https://search.sina.com.cn";
  using C = DisclosureCaller;
  // All three arguments are wrong here (the other caller's base, "x" and rate 0), and the
  // announcement message shows which check runs first.
  expect_error(SinaDisclosureClient::create(C::Program, "https://money.finance.sina.com.cn", "x", 0),
               Kind::InvalidConfiguration, announcement);
  // The base is compared as exact text, so a trailing slash is enough to refuse it. The request
  // paths begin with a slash themselves and are appended directly to the base.
  expect_error(SinaDisclosureClient::create(C::Program, "https://vip.stock.finance.sina.com.cn/", "", 30),
               Kind::InvalidConfiguration, announcement);
  // The rate of 0 is wrong too, yet the search base is reported, so the rate is checked last.
  expect_error(SinaDisclosureClient::create(C::Program, "https://vip.stock.finance.sina.com.cn",
                                            "https://search.sina.com.cn/", 0),
               Kind::InvalidConfiguration, search);
  // Each caller accepts its own announcement base alone: the one that suits Program is refused
  // here, and the message names the base this caller needs.
  expect_error(SinaDisclosureClient::create(C::EnrichmentImport, "https://vip.stock.finance.sina.com.cn",
                                            "https://search.sina.com.cn", 30),
               Kind::InvalidConfiguration,
               "Sina announcement endpoint must be https://money.finance.sina.com.cn");
  expect_error(SinaDisclosureClient::create(C::Program, "https://vip.stock.finance.sina.com.cn",
                                            "https://search.sina.com.cn", 31),
               Kind::InvalidConfiguration, bad_rate);
}

// ---- Symbols, dates and windows -----------------------------------------------

TEST(DisclosureDates, CalendarValidity) {
  // The first and last accepted years are covered here. 2000-02-29 exists because 2000 is
  // divisible by 400, while 2100-02-29 in the next list does not.
  for (const char* date : {"2024-02-29", "2000-02-29", "1970-01-01", "2200-12-31", "2023-04-30", "2023-12-31"}) {
    EXPECT_TRUE(valid_date(date)) << date;
  }
  // Texts such as "2024-+1-05" and "+024-01-05" have the right length and hyphens in the right
  // places, so only the digits-only rule of each field refuses them; a number reader that takes a
  // sign would let them through. Blanks are not trimmed, and a text of eleven characters is not
  // cut to ten.
  for (const char* date : {"2023-02-29", "2100-02-29", "1969-12-31", "2201-01-01", "2024-1-05", "2024/01/05",
                           "2024-04-31", "2024-00-10", "2024-13-01", "2024-01-00", "2024-+1-05", "2024-01-+5",
                           "+024-01-05", "2024-01-05 ", " 2024-01-0", "", "2024-01-0a", "2024-01-050"}) {
    EXPECT_FALSE(valid_date(date)) << date;
  }
}

TEST(DisclosureDates, EpochSecondsAreUtcCalendarDays) {
  EXPECT_EQ(date_to_epoch_seconds("1970-01-01", false), 0);
  // The end of a day is its last second, 86400 - 1, so a range that includes both its ends does
  // not reach into the next day.
  EXPECT_EQ(date_to_epoch_seconds("1970-01-01", true), 86399);
  EXPECT_EQ(date_to_epoch_seconds("2024-01-01", false), 1704067200);
  // From 2024-01-01 the window runs 31 + 29 + 31 = 91 days, and 1704067200 + 91 * 86400 - 1 gives
  // 1711929599. The news paths and window checks further down use this same pair of seconds.
  EXPECT_EQ(date_to_epoch_seconds("2024-03-31", true), 1711929599);
  // The day after a leap day in a century year: 10957 days up to 2000-01-01 plus 31 and 29 makes
  // 11017 days of 86400 seconds.
  EXPECT_EQ(date_to_epoch_seconds("2000-03-01", false), 951868800);
  // The last accepted second is above 2^32, so the result and the steps leading to it need 64
  // bits.
  EXPECT_EQ(date_to_epoch_seconds("2200-12-31", true), 7289654399);
  expect_error(date_to_epoch_seconds("2023-02-29", false), Kind::InvalidRequest, "date must use valid YYYY-MM-DD");
}

TEST(DisclosureDates, SymbolsAreSixDigitsWithoutPrefix) {
  EXPECT_TRUE(ashare::evidence::valid_security_code("600000"));
  EXPECT_TRUE(ashare::evidence::valid_security_code("000001"));
  // The last entry starts with a full-width six, which takes three bytes in UTF-8. It looks like a
  // digit to a reader but is not an ASCII one.
  for (const char* symbol : {"60000", "6000000", "sh600000", "60000a", "", " 60000", "６00000"}) {
    EXPECT_FALSE(ashare::evidence::valid_security_code(symbol)) << symbol;
  }
}

TEST(DisclosureDates, WindowChecksInOrderAndAllowsAtMost366Days) {
  struct Case {
    const char* symbol;
    const char* start;
    const char* end;
    std::optional<std::string> error;
  };
  // The span counts both of its ends. From 2023-01-01 to 2024-01-01 the difference is 365 days,
  // which counts as 366 and passes; one day more on either side of a leap year makes 367 and
  // fails. A single-day window, with equal dates, is valid and counts as one day.
  const std::vector<Case> cases = {
      {"600000", "2024-01-01", "2024-12-31", std::nullopt},  // 366 calendar days
      {"600000", "2023-03-01", "2024-02-29", std::nullopt},
      {"600000", "2023-01-01", "2023-12-31", std::nullopt},
      {"600000", "2024-05-05", "2024-05-05", std::nullopt},
      {"600000", "2024-01-01", "2025-01-01", window_days},
      {"600000", "2023-01-01", "2024-01-01", std::nullopt},  // 366 days in a common year
      {"600000", "2023-01-01", "2024-01-02", window_days},
      {"600000", "2024-05-05", "2024-05-04", bad_order},
      {"600000", "2024-02-30", "2024-05-04", bad_dates},
      {"600000", "2024-01-01", "2024/05/04", bad_dates},
      // The symbol first, the dates before their order.
      {"sh600000", "2024-05-05", "2024-05-04", bad_symbol},
      {"60000", "bad", "bad", bad_symbol},
      {"600000", "2024-05-05", "2024-02-30", bad_dates},
  };
  for (const Case& c : cases) {
    auto result = validate_window(c.symbol, c.start, c.end);
    if (c.error) {
      expect_error(result, Kind::InvalidRequest, *c.error);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is read only
      // when the result holds an error. The same holds for the other checks that stream an error
      // message.
      EXPECT_TRUE(result.has_value()) << c.start << " " << c.end << ": " << result.error().message();
    }
  }
}

// ---- Announcement index pages ------------------------------------------------

const std::string base = "https://vip.stock.finance.sina.com.cn";
// The GBK bytes are written as escapes because this source is UTF-8: typing the characters would
// put other bytes into the page, and both the Base64 text and the digest would differ.
const std::string annual_report_gbk = "\xC4\xEA\xB6\xC8\xB1\xA8\xB8\xE6";  // 年度报告
const std::string clarification_gbk = "\xB3\xCE\xC7\xE5\xB9\xAB\xB8\xE6";  // 澄清公告

// One row as the index lays it out: the date, a non-breaking space and the anchor.
std::string row(const std::string& date, const std::string& id, const std::string& title,
                const std::string& symbol = "600000") {
  // The text between the date and the link is 31 bytes long (6 for the entity, 25 for the opening
  // of the anchor), so the date starts 41 bytes before the link, well inside the 10 to 96 bytes
  // that are searched. The id is followed directly by a quote and a closing bracket, which end it.
  return date + "&nbsp;<a target='_blank' href='/corp/view/vCB_AllBulletinDetail.php?stockid=" + symbol +
         "&id=" + id + "'>" + title + "</a><br>\n";
}

// The tail stands behind the list, so a test can add paging links without touching a record. The
// frame itself holds no date and no page link, which keeps it from affecting either search.
std::string page_of(const std::string& rows, const std::string& tail = "") {
  return "<html><head><meta charset=gb2312></head><body><div class=\"datelist\"><ul>\n" + rows + "</ul></div>" +
         tail + "</body></html>\n";
}

// The defaults give the window of the first quarter of 2024. The base, symbol, retrieval time and
// rate are fixed to valid values, so a failure comes from the bytes, the page number or the dates.
DisclosureResult<SinaAnnouncementPageEvidence> decode(const std::string& bytes, int page = 1,
                                                      const std::string& start = "2024-01-01",
                                                      const std::string& end = "2024-03-31") {
  return decode_announcement_page(bytes, base, "600000", start, end, page, 1718000000123, 30);
}

TEST(AnnouncementPage, RecordsInsideTheWindowKeepTheirRawTitleBytes) {
  // The first row lies after the window and is dropped, the third lies exactly on its first day
  // and stays. The last row has an empty title, which is allowed. The kept records follow the page
  // and are not sorted: the one of 1 January comes before the one of 1 February.
  const std::string bytes = page_of(row("2024-04-02", "9000003", "after") + row("2024-03-29", "9000002", annual_report_gbk) +
                                    row("2024-01-01", "9000001", clarification_gbk) + row("2024-02-01", "1", ""));
  auto evidence = decode(bytes);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  ASSERT_EQ(evidence->records.size(), 3u);
  const SinaAnnouncementRecord& first = evidence->records[0];
  EXPECT_EQ(first.announcement_id, "9000002");
  EXPECT_EQ(first.publication_date, "2024-03-29");
  EXPECT_EQ(first.detail_uri,
            "https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=9000002");
  // Four GBK characters: eight bytes, twelve Base64 characters.
  EXPECT_EQ(first.raw_title_base64, "xOq2yLGouOY=");
  // The digest is taken over the eight title bytes as received, not over their Base64 text, so it
  // can be checked again after decoding the Base64.
  EXPECT_EQ(first.raw_title_digest, digest_of(annual_report_gbk));
  EXPECT_EQ(evidence->records[1].publication_date, "2024-01-01");
  EXPECT_EQ(evidence->records[2].raw_title_base64, "");
  EXPECT_EQ(evidence->records[2].raw_title_digest, digest_of(""));
  EXPECT_EQ(evidence->page_records_in_requested_window, 3);
  // The page digest covers the whole page, including the row that the window dropped.
  EXPECT_EQ(evidence->source_digest, digest_of(bytes));
  EXPECT_EQ(evidence->source_uri,
            "https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1&stockid=600000&ftype=0");

  // The category stays "unknown" although the title says annual report, because a title is carried
  // along and not interpreted.
  EXPECT_EQ(json::write_compact(json::to_json(first)),
            R"({"symbol":"600000","announcement_id":"9000002","publication_date":"2024-03-29",)"
            R"("detail_uri":"https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=9000002",)"
            R"("title_encoding":"gbk","raw_title_base64":"xOq2yLGouOY=","raw_title_digest":")" +
                digest_of(annual_report_gbk) + R"(","category":"unknown","category_status":"not-classified"})");
}

TEST(AnnouncementPage, PageJsonHasEveryKeyInOrderAndOmitsAnAbsentNextPage) {
  const std::string bytes = page_of("");
  // A page with no records and no link to page 4 counts as complete in both senses: nothing
  // follows it, so no older record can remain unseen.
  auto evidence = decode(bytes, 3);
  ASSERT_TRUE(evidence.has_value());
  // The retrieval time is written as a string, which keeps a 64-bit number exact for readers that
  // hold JSON numbers as doubles. The encoding name contains a closing bracket followed by a
  // quote, which would end an ordinary raw string too early, so that piece uses its own delimiter.
  EXPECT_EQ(json::write_compact(json::to_json(*evidence)),
            R"({"contract":"kestrane.sina-announcement-page-evidence.v1","provider_id":"sina-finance-permissioned",)"
            R"("source_class":"permissioned-secondary-web-evidence","symbol":"600000",)"
            R"("requested_start_date":"2024-01-01","requested_end_date":"2024-03-31","page":3,)"
            R"("source_uri":"https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=3&stockid=600000&ftype=0",)"
            R"("retrieved_at_unix_ms":"1718000000123","requests_per_minute":30,"payload_media_type":"text/html",)"
            R"j("payload_encoding":"base64(gbk)","raw_payload_base64":")j" +
                tessary::text::base64_encode(bytes) + R"(","source_digest":")" + digest_of(bytes) +
                R"(","records":[],"has_next_page":false,"page_records_in_requested_window":0,)"
                R"("date_window_complete_through_start":true,"pagination_complete":true,)"
                R"("unknown_categories":["material-event-status","audit-status","governance-status",)"
                R"("enforcement-status","catalyst-status","contradiction-status","announcement-effective-time"],)"
                R"("investment_ready":false,"readiness_blockers":["secondary-source-not-official-filing-system",)"
                R"("announcement-title-not-decoded","announcement-document-not-acquired",)"
                R"("announcement-category-not-classified","announcement-effective-time-unknown"]})");
}

TEST(AnnouncementPage, NextPageLinkAndWindowCompleteness) {
  struct Case {
    std::string name;
    std::string bytes;
    int page;
    bool has_next;
    bool complete_through_start;
  };
  const std::string inside = row("2024-03-01", "11", "a");
  const std::string older = row("2023-12-31", "10", "b");
  // A next page exists when the bytes hold "Page=" followed by the number after the current one,
  // wherever that stands, with or without an anchor around it. The window is complete through its
  // start when an older record was seen or when there is no next page. A record later than the
  // window proves nothing about its start, so the last case stays open.
  const std::vector<Case> cases = {
      {"no link", page_of(inside), 1, false, true},
      {"link to the next page", page_of(inside, "<a href='?Page=2&stockid=600000'>next</a>"), 1, true, false},
      // The next page's digits as the prefix of a longer number count too.
      {"link to page 20 only", page_of(inside, "<a href='?Page=20&stockid=600000'>20</a>"), 1, true, false},
      {"link anywhere, even in a title", page_of(row("2024-03-01", "11", "Page=3")), 2, true, false},
      {"link back only", page_of(inside, "<a href='?Page=1'>prev</a>"), 2, false, true},
      {"older record with a next page", page_of(inside + older, "Page=2"), 1, true, true},
      {"later record sets nothing", page_of(row("2024-04-01", "12", "c"), "Page=2"), 1, true, false},
  };
  for (const Case& c : cases) {
    auto evidence = decode(c.bytes, c.page);
    ASSERT_TRUE(evidence.has_value()) << c.name << ": " << evidence.error().message();
    EXPECT_EQ(evidence->has_next_page, c.has_next) << c.name;
    // Pagination follows from the link alone: a page with an older record closes the window, but
    // pagination still counts as open while a next page is linked.
    EXPECT_EQ(evidence->pagination_complete, !c.has_next) << c.name;
    const std::optional<int> next = c.has_next ? std::optional<int>(c.page + 1) : std::nullopt;
    // The next page is the current page plus one and not the number read from the link: on page 1
    // a link to page 20 still gives 2.
    EXPECT_EQ(evidence->next_page, next) << c.name;
    EXPECT_EQ(evidence->date_window_complete_through_start, c.complete_through_start) << c.name;
    EXPECT_EQ(json::to_json(*evidence).find("next_page") != nullptr, c.has_next) << c.name;
  }
}

TEST(AnnouncementPage, TheNearestDateTenTo96BytesBeforeTheLinkWins) {
  // The anchor starts at the link path itself, so the length of the text put before it is exactly
  // the distance that the date search measures.
  const std::string anchor = "/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=5'>t</a>";
  auto dated = [&](const std::string& before) { return decode(before + anchor); };
  // Folds the three possible outcomes into one string, so each case below is a single comparison:
  // the date of the record, "outside" when the date was found but the window dropped the record,
  // or the error text.
  auto date_of = [&](const std::string& before) -> std::string {
    auto evidence = dated(before);
    if (!evidence) return "error: " + evidence.error().message();
    return evidence->records.empty() ? "outside" : evidence->records[0].publication_date;
  };
  // Last byte of the date right before the link.
  EXPECT_EQ(date_of("2024-02-02"), "2024-02-02");
  // First byte 96 bytes before the link is found, 97 is not.
  EXPECT_EQ(date_of("2024-02-03" + std::string(86, 'x')), "2024-02-03");
  // Here the date starts 10 + 87 = 97 bytes before the link, one byte too far, and a missing date
  // fails the page instead of skipping the record.
  EXPECT_EQ(date_of("2024-02-03" + std::string(87, 'x')),
            "error: Sina announcement record has no adjacent publication date");
  // Two dates in reach: the nearer one wins even when it lies outside the
  // window and the farther one inside.
  EXPECT_EQ(date_of("2024-02-04 .. 2024-04-05 "), "outside");
  // The older date is farther away and is ignored, so the record counts as inside the window.
  EXPECT_EQ(date_of("2023-05-05 .. 2024-02-06 "), "2024-02-06");
  // A date overlapping the link, or nine bytes from it, is not adjacent.
  EXPECT_EQ(date_of("2024-02-0"), "error: Sina announcement record has no adjacent publication date");
  // With a single byte before the link there is no room for a date of ten bytes, and the search
  // must not step back past the start of the page.
  EXPECT_EQ(date_of("x"), "error: Sina announcement record has no adjacent publication date");
  // The calendar is not checked, only the form.
  EXPECT_EQ(date_of("2024-02-31 "), "2024-02-31");

  // The position may equal the length of the text: the date then ends exactly where the link would
  // begin. At 9 there is no room left for ten bytes.
  EXPECT_EQ(date_before("2024-01-01", 10), std::optional<std::string>("2024-01-01"));
  EXPECT_EQ(date_before("2024-01-01", 9), std::nullopt);
  // From offset 1 only nine bytes remain. From 11 the position lies beyond the end and must still
  // give nothing, where a plain substr would throw.
  EXPECT_EQ(ascii_date_at("2024-01-01", 1), std::nullopt);
  EXPECT_EQ(ascii_date_at("2024-01-01", 11), std::nullopt);
  EXPECT_EQ(find_bytes("abcabc", "c", 3), std::optional<std::size_t>(5));
  // A negative start is refused and not moved up to zero, so a caller that counts backwards past
  // the beginning gets no match instead of one from the front.
  EXPECT_EQ(find_bytes("abc", "c", -1), std::nullopt);
  EXPECT_EQ(find_bytes("abc", "c", 3), std::nullopt);
  // An empty needle would otherwise match at every position, and a loop that advances by the
  // needle's length would not move on.
  EXPECT_EQ(find_bytes("abc", "", 0), std::nullopt);
  EXPECT_TRUE(matches_at("abc", "bc", 1));
  EXPECT_FALSE(matches_at("abc", "bcd", 1));
  EXPECT_FALSE(matches_at("abc", "c", 4));
}

TEST(AnnouncementPage, AMalformedAnchorFailsTheWholePage) {
  // The valid row stands in front of each broken one, so these cases also show that records
  // already found are given up when a later anchor is malformed.
  const std::string good = row("2024-03-01", "11", "a");
  const std::string marker = "2024-03-02&nbsp;<a href='/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=";
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::string digits_only = "Sina announcement id must contain only ASCII digits";
  // The id runs up to the first quote that is directly followed by a closing bracket. In the case
  // with "onclick" the id is therefore the whole text 12'onclick='x, not just 12, and it fails the
  // digit rule. A lone byte B9 is not valid UTF-8 and is reported before the digits are looked at.
  // An empty id fails the digit rule as well. The last case has a valid id and title, but no date
  // within reach.
  const std::vector<Case> cases = {
      {good + marker + "12", "Sina announcement anchor is unterminated"},
      {good + marker + "12'>title", "Sina announcement title is unterminated"},
      {good + marker + "12\xB9'>t</a>", "Sina response contains invalid ASCII metadata"},
      {good + marker + "12'onclick='x'>t</a>", digits_only},
      {good + marker + "../../x'>t</a>", digits_only},
      {good + marker + "12&stockid=000001'>t</a>", digits_only},
      {good + marker + "'>t</a>", digits_only},
      {good + marker + " 12'>t</a>", digits_only},
      {"<a href='/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=1'>t</a>",
       "Sina announcement record has no adjacent publication date"},
  };
  for (const Case& c : cases) {
    expect_error(decode(page_of(c.bytes)), Kind::InvalidResponse, c.message);
  }
}

TEST(AnnouncementPage, OtherSymbolsAndOtherLinkFormsAreNotRecords) {
  // An anchor counts only when its path, the full symbol and the id parameter follow each other
  // exactly. The first two symbols differ from 600000 in one digit or in length, and the third
  // link uses another path form. Such links are passed over without an error.
  const std::string bytes =
      page_of(row("2024-03-01", "11", "a", "600001") + row("2024-03-01", "12", "b", "60000") +
              "2024-03-01 <a href='/corp/go.php/vCB_AllBulletinDetail/stockid/600000/id/13.phtml'>c</a>" +
              // A row of another symbol is never scanned, so its bad id does not matter.
              row("2024-03-01", "x'y", "d", "000001"));
  auto evidence = decode(bytes);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  EXPECT_TRUE(evidence->records.empty());
  EXPECT_EQ(evidence->page_records_in_requested_window, 0);
}

TEST(AnnouncementPage, ArgumentsAreCheckedBeforeThePage) {
  // The anchor on this page has no end, so its error can appear only once all the arguments have
  // passed.
  const std::string broken = page_of("<a href='/corp/view/vCB_AllBulletinDetail.php?stockid=600000&id=1");
  auto with = [&](const char* symbol, const char* end, int page, std::uint64_t retrieved, int rpm) {
    return decode_announcement_page(broken, base, symbol, "2024-01-01", end, page, retrieved, rpm);
  };
  // Everything after the symbol is still wrong here, and each following call puts right the
  // argument just reported. This fixes the order: symbol, dates, rate, page, retrieval time and
  // then the bytes.
  expect_error(with("sh600000", "2024-03-31", 0, 0, 0), Kind::InvalidRequest, bad_symbol);
  expect_error(with("600000", "2025-03-31", 0, 0, 0), Kind::InvalidRequest, window_days);
  // A bad rate is a configuration error although it arrives with the request, since it belongs to
  // the client's settings.
  expect_error(with("600000", "2024-03-31", 0, 0, 0), Kind::InvalidConfiguration, bad_rate);
  expect_error(with("600000", "2024-03-31", 0, 0, 30), Kind::InvalidRequest,
               "Sina announcement page must be between 1 and 100");
  expect_error(with("600000", "2024-03-31", 101, 0, 30), Kind::InvalidRequest,
               "Sina announcement page must be between 1 and 100");
  // Page 100 is the last one accepted, so this call moves on to the retrieval time, where 0 is
  // refused.
  expect_error(with("600000", "2024-03-31", 100, 0, 30), Kind::InvalidRequest, "Sina retrieval time must be positive");
  expect_error(with("600000", "2024-03-31", 100, 1, 30), Kind::InvalidResponse,
               "Sina announcement anchor is unterminated");
}

TEST(AnnouncementPage, PathAndUri) {
  EXPECT_EQ(announcement_path("000001", 12), "/corp/view/vCB_AllBulletin.php?Page=12&stockid=000001&ftype=0");
  EXPECT_EQ(announcement_uri("https://money.finance.sina.com.cn", "000001", 1),
            "https://money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1&stockid=000001&ftype=0");
  // The detail links follow the base the page came from.
  auto scan = parse_announcement_records(page_of(row("2024-03-01", "7", "t", "000001")),
                                         "https://money.finance.sina.com.cn", "000001", "2024-01-01", "2024-03-31");
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->records.size(), 1u);
  // The link on the page has no host. Its absolute form takes the base that was passed in, so the
  // same page read for the other caller gives other detail addresses.
  EXPECT_EQ(scan->records[0].detail_uri,
            "https://money.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?stockid=000001&id=7");
  EXPECT_FALSE(scan->older_record_seen);
}

// ---- News search ----------------------------------------------------------------

TEST(NewsQuery, TheSevenProbesAndTheirExactPaths) {
  // The dates reach the search as seconds: the first second of the start day and the last second
  // of the end day, so hits from late on 31 March are still asked for.
  const std::string tail = "&tp=news&sort=0&page=1&size=10&from=advanced_search&stime=1704067200&etime=1711929599";
  // The probe "company-news" has no term, so its query is the code alone, without a trailing %20.
  // The others add an encoded space and the UTF-8 bytes of their term; two characters become six
  // escapes.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"company-news", "600000"},
      {"material-event-candidate", "600000%20%E9%87%8D%E5%A4%A7%E4%BA%8B%E9%A1%B9"},
      {"audit-candidate", "600000%20%E5%AE%A1%E8%AE%A1"},
      {"governance-candidate", "600000%20%E5%85%AC%E5%8F%B8%E6%B2%BB%E7%90%86"},
      {"enforcement-candidate", "600000%20%E8%A1%8C%E6%94%BF%E5%A4%84%E7%BD%9A"},
      {"catalyst-candidate", "600000%20%E4%B8%AD%E6%A0%87"},
      {"contradiction-candidate", "600000%20%E6%BE%84%E6%B8%85"},
  };
  std::vector<std::string> names;
  for (const auto& [probe, q] : expected) names.push_back(probe);
  // Compares names and order together, so moving a probe fails here as well as adding one.
  EXPECT_EQ(supported_news_category_probes(), names);
  for (const auto& [probe, q] : expected) {
    auto query = SinaNewsQuery::create("600000", probe, "2024-01-01", "2024-03-31", 1, 10);
    ASSERT_TRUE(query.has_value()) << probe;
    EXPECT_EQ(news_path(*query), "/api/news?q=" + q + tail) << probe;
  }
  auto audit = SinaNewsQuery::create("600000", "audit-candidate", "2024-01-01", "2024-03-31", 2, 20);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->search_terms, "600000 审计");
  EXPECT_EQ(news_uri("https://search.sina.com.cn", *audit),
            "https://search.sina.com.cn/api/news?q=600000%20%E5%AE%A1%E8%AE%A1&tp=news&sort=0&page=2&size=20"
            "&from=advanced_search&stime=1704067200&etime=1711929599");
  // The query's record keeps the search terms as plain UTF-8. Percent-encoding belongs to the path
  // alone.
  EXPECT_EQ(json::write_compact(json::to_json(*audit)),
            R"({"symbol":"600000","category_probe":"audit-candidate","search_terms":"600000 审计",)"
            R"("start_date":"2024-01-01","end_date":"2024-03-31","page":2,"page_size":20})");
}

TEST(NewsQuery, UrlEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  // A space becomes %20 and a plus sign %2B, so the two cannot be confused by a server that reads
  // a plus as a space.
  EXPECT_EQ(url_encode(" +/&=%?#'\"\x7f"), "%20%2B%2F%26%3D%25%3F%23%27%22%7F");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The byte FF shows that bytes above 7F are encoded as unsigned values.
  EXPECT_EQ(url_encode(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(url_encode("审"), "%E5%AE%A1");
}

TEST(NewsQuery, ChecksWindowThenPageThenPageSizeThenProbe) {
  const std::string unsupported =
      "unsupported Sina category probe; use company-news,material-event-candidate,audit-candidate,"
      "governance-candidate,enforcement-candidate,catalyst-candidate,contradiction-candidate";
  struct Case {
    const char* symbol;
    const char* probe;
    const char* end;
    int page;
    int size;
    std::string message;
  };
  // Each row puts right the value that the row before it was refused for and leaves the later ones
  // wrong, so the messages show the order. Page 100 and size 20 are the largest accepted values.
  // Probe names must match exactly: other upper or lower case, a trailing space and an empty name
  // are all refused.
  const std::vector<Case> cases = {
      {"60000", "audit", "2024-03-31", 0, 0, bad_symbol},
      {"600000", "audit", "2025-03-31", 0, 0, window_days},
      {"600000", "audit", "2024-03-31", 0, 0, "Sina news page must be between 1 and 100"},
      {"600000", "audit", "2024-03-31", 101, 0, "Sina news page must be between 1 and 100"},
      {"600000", "audit", "2024-03-31", 100, 0, "Sina news page_size must be between 1 and 20"},
      {"600000", "audit", "2024-03-31", 1, 21, "Sina news page_size must be between 1 and 20"},
      {"600000", "audit", "2024-03-31", 1, 20, unsupported},
      {"600000", "Audit-Candidate", "2024-03-31", 1, 1, unsupported},
      {"600000", "audit-candidate ", "2024-03-31", 1, 1, unsupported},
      {"600000", "", "2024-03-31", 1, 1, unsupported},
  };
  for (const Case& c : cases) {
    expect_error(SinaNewsQuery::create(c.symbol, c.probe, "2024-01-01", c.end, c.page, c.size), Kind::InvalidRequest,
                 c.message);
  }
}

SinaNewsQuery audit_query(int page = 1, int page_size = 10) {
  // The result is read without a check, so the page must stay within 1 to 100 and the size within
  // 1 to 20.
  return *SinaNewsQuery::create("600000", "audit-candidate", "2024-01-01", "2024-03-31", page, page_size);
}

// Without an argument the audit query for page 1 with ten hits is used. That default lives until
// the end of the calling expression.
DisclosureResult<SinaNewsPageEvidence> decode_news(const std::string& text, const SinaNewsQuery& query = audit_query()) {
  return decode_news_page(text, query, "https://search.sina.com.cn", 1718000000123, 30);
}

// Both values go in as raw JSON text, so a test can pass a negative total, a fraction or several
// objects separated by commas.
std::string response(const std::string& list, const std::string& total = "1") {
  return R"({"code":0,"msg":"ok","data":{"total":)" + total + R"(,"list":[)" + list + "]}}";
}

TEST(NewsPage, HitsAreKeptLiterallyAndDigestedOverTheirCompactText) {
  // Raw non-ASCII, white space the compact form drops, a number written
  // longer than its shortest form, an integer beyond 2^53 and a repeated key.
  const std::string hit =
      "{ \"title\" : \"浦发银行 600000 审计报告\", \"score\": 1.50, \"id\": 123456789012345678901,"
      " \"ctime\": \"1704067200\", \"dataTime\": \"2024-01-01 08:00\", \"url\": \"https://finance.sina.com.cn/a.shtml\","
      " \"tag\": \"a\\\"b\\u0001/\", \"neg\": -0.0, \"e\": 1E2 }";
  // The compact form drops white space and writes numbers in their shortest form: 1.50 becomes
  // 1.5, -0.0 becomes 0 and 1E2 becomes 100. The long id keeps every digit, since a double could
  // not hold it. The order of the fields is kept.
  const std::string compact =
      R"({"title":"浦发银行 600000 审计报告","score":1.5,"id":123456789012345678901,"ctime":"1704067200",)"
      R"("dataTime":"2024-01-01 08:00","url":"https://finance.sina.com.cn/a.shtml","tag":"a\"b\u0001/","neg":0,"e":100})";
  const std::string text = response(hit);
  auto evidence = decode_news(text);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  ASSERT_EQ(evidence->records.size(), 1u);
  const SinaNewsRecord& record = evidence->records[0];
  EXPECT_EQ(json::write_compact(record.raw_record), compact);
  // The digest covers the compact text, so two responses that differ only in spacing give the same
  // record digest. The digest of the payload below covers the text exactly as received.
  EXPECT_EQ(record.normalized_record_digest, digest_of(compact));
  // The time arrives as a string and is read as an integer. It is also the first second of the
  // window, which counts as inside.
  EXPECT_EQ(record.publication_at_unix_seconds, std::optional<std::int64_t>(1704067200));
  EXPECT_EQ(record.publication_at_text, std::optional<std::string>("2024-01-01 08:00"));
  EXPECT_EQ(record.source_uri, std::optional<std::string>("https://finance.sina.com.cn/a.shtml"));
  EXPECT_TRUE(record.literal_query_terms_present);
  EXPECT_EQ(record.category_status, "literal-terms-present-not-classified");
  EXPECT_EQ(evidence->payload.raw_payload, text);
  EXPECT_EQ(evidence->payload.source_digest, digest_of(text));
  EXPECT_EQ(evidence->literal_match_count, 1);
  EXPECT_TRUE(evidence->date_window_records_verified);

  // In the output the time is a string again, while the hit is embedded as an object and not as
  // quoted text.
  EXPECT_EQ(json::write_compact(json::to_json(record)),
            R"({"publication_at_unix_seconds":"1704067200","publication_at_text":"2024-01-01 08:00",)"
            R"("source_uri":"https://finance.sina.com.cn/a.shtml","normalized_record_digest":")" +
                digest_of(compact) + R"(","raw_record":)" + compact +
                R"(,"category_probe":"audit-candidate","literal_query_terms_present":true,)"
                R"("category_status":"literal-terms-present-not-classified"})");
}

TEST(NewsPage, PageJsonHasEveryKeyInOrder) {
  const std::string text = response("", "0");
  auto evidence = decode_news(text);
  ASSERT_TRUE(evidence.has_value());
  // Wrapping the text in a JSON value lets the writer add the quotes and escapes, so the expected
  // payload is the whole response as one JSON string.
  json::Value expected_payload(text);
  // With no records the page is complete, yet its dates count as not verified, because there was
  // nothing to check them on.
  EXPECT_EQ(json::write_compact(json::to_json(*evidence)),
            R"({"contract":"kestrane.sina-news-page-evidence.v1","provider_id":"sina-search-permissioned",)"
            R"("source_class":"permissioned-secondary-news-search","query":{"symbol":"600000",)"
            R"("category_probe":"audit-candidate","search_terms":"600000 审计","start_date":"2024-01-01",)"
            R"("end_date":"2024-03-31","page":1,"page_size":10},)"
            R"("source_uri":"https://search.sina.com.cn/api/news?q=600000%20%E5%AE%A1%E8%AE%A1&tp=news&sort=0)"
            R"(&page=1&size=10&from=advanced_search&stime=1704067200&etime=1711929599",)"
            R"("retrieved_at_unix_ms":"1718000000123","requests_per_minute":30,)"
            R"("payload_media_type":"application/json","payload_encoding":"utf-8","raw_payload":)" +
                json::write_compact(expected_payload) + R"(,"source_digest":")" + digest_of(text) +
                R"(","provider_total":0,"records":[],"literal_match_count":0,"pagination_complete":true,)"
                R"("date_window_records_verified":false,"query_conjunction_verified":false,)"
                R"("unknown_categories":["event-materiality","audit-conclusion","governance-conclusion",)"
                R"("enforcement-conclusion","catalyst-verification","contradiction-resolution",)"
                R"("claim-effective-time","provider-query-conjunction-semantics"],"investment_ready":false,)"
                R"("readiness_blockers":["secondary-news-search","provider-search-does-not-guarantee-all-query-terms",)"
                R"("literal-term-presence-is-not-a-record-classification",)"
                R"("news-claims-not-verified-against-primary-disclosure","claim-effective-time-unknown",)"
                R"("policy-interpretation-not-performed"]})");
}

TEST(NewsPage, LiteralTermsArePiecesOfTheSearchTerms) {
  // The terms are the code and the audit word, and each hit's whole compact text is searched for
  // both. The third hit matches because field names belong to that text, and the fourth because a
  // term may be part of a longer number. In the last one, spaces break up both terms, so neither
  // is found. Two of five match.
  const std::string text = response(
      R"({"title":"审计"},{"title":"600000"},{"600000":"审计"},{"t":"6000001审计x"},{"t":"600 000 审 计"})", "5");
  auto evidence = decode_news(text);
  ASSERT_TRUE(evidence.has_value());
  std::vector<bool> flags;
  for (const auto& r : evidence->records) flags.push_back(r.literal_query_terms_present);
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(evidence->literal_match_count, 2);
  EXPECT_EQ(evidence->records[0].category_status, "provider-search-hit-without-all-literal-terms");

  auto company = SinaNewsQuery::create("600000", "company-news", "2024-01-01", "2024-03-31", 1, 10);
  ASSERT_TRUE(company.has_value());
  // For the plain company query the code is the only term, so its presence in an address is
  // enough.
  EXPECT_TRUE(literal_query_terms_present(*json::parse(R"({"url":"https://x/600000.html"})"), *company));
  EXPECT_FALSE(literal_query_terms_present(*json::parse(R"({"url":"https://x/60000.html"})"), *company));
}

TEST(NewsPage, PaginationAndWindowVerification) {
  struct Case {
    std::string name;
    std::string list;
    std::string total;
    int page;
    bool complete;
    bool verified;
  };
  // A page is the last when page times page size reaches the total: 3 * 10 covers 25, but 2 * 10
  // does not. The number of hits received plays no part, as page 3 holds just one here. A total of
  // 10.9 is cut to 10, which one page covers. Dates are verified when there is at least one hit
  // and each has a readable time inside the window; a single hit without one makes the whole page
  // unverified.
  const std::vector<Case> cases = {
      {"total 25, page 3 of 10", R"({"ctime":1704067200})", "25", 3, true, true},
      {"total 25, page 2 of 10", R"({"ctime":1704067200})", "25", 2, false, true},
      {"total 0", "", "0", 1, true, false},
      {"total negative", "", "-4", 1, true, false},
      {"fraction truncated", "", "10.9", 1, true, false},
      {"end-of-day second is inside", R"({"ctime":1711929599})", "1", 1, true, true},
      {"one second later is outside", R"({"ctime":1711929600})", "1", 1, true, false},
      {"one second early is outside", R"({"ctime":1704067199})", "1", 1, true, false},
      {"no ctime", R"({"ctime":1704067200},{"title":"x"})", "2", 1, true, false},
      {"ctime not an integer text", R"({"ctime":"soon"})", "1", 1, true, false},
      {"ctime null", R"({"ctime":null})", "1", 1, true, false},
      {"ctime fraction truncated", R"({"ctime":1711929599.9})", "1", 1, true, true},
  };
  for (const Case& c : cases) {
    auto evidence = decode_news(response(c.list, c.total), audit_query(c.page, 10));
    ASSERT_TRUE(evidence.has_value()) << c.name << ": " << evidence.error().message();
    EXPECT_EQ(evidence->pagination_complete, c.complete) << c.name;
    EXPECT_EQ(evidence->date_window_records_verified, c.verified) << c.name;
    // Stays false for each of these pages, whatever the hits contain, because the provider does
    // not promise that a hit holds all the terms.
    EXPECT_FALSE(evidence->query_conjunction_verified);
    EXPECT_FALSE(evidence->readiness.investment_ready);
  }
}

TEST(NewsPage, PublicationTextAndSourceUriTakeOnlyStrings) {
  // A field of the wrong type counts as absent and does not fail the page. In the first hit the
  // number under "dataTime" is passed over, and "time" takes its place. When both are strings,
  // "dataTime" wins.
  auto evidence = decode_news(response(
      R"({"dataTime":17,"time":"2024-02-01 10:00","url":5},{"time":"t"},{"dataTime":"d","time":"t"},{"ctime":"-5"})",
      "4"));
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->records[0].publication_at_text, std::optional<std::string>("2024-02-01 10:00"));
  EXPECT_EQ(evidence->records[0].source_uri, std::nullopt);
  EXPECT_EQ(evidence->records[1].publication_at_text, std::optional<std::string>("t"));
  EXPECT_EQ(evidence->records[2].publication_at_text, std::optional<std::string>("d"));
  // A negative time keeps its sign in the string form; absent fields are omitted.
  EXPECT_EQ(json::write_compact(json::to_json(evidence->records[3])).rfind(
                R"({"publication_at_unix_seconds":"-5","normalized_record_digest":)", 0),
            0u);
  // None of the records gets a field for an effective time, even when a publication time was
  // received.
  for (const auto& record : evidence->records) EXPECT_EQ(json::to_json(record).find("effective_at"), nullptr);
}

TEST(NewsPage, ResponseFailuresInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string shape = "Sina news response is missing code, data.list, or data.total";
  // The checks run from the outside in: valid JSON, the shape, the code, the total and then the
  // single hits. The code 0.5 is cut to 0 and passes, so that case goes on to the total, which is
  // reported before the bad hit 7. The deeply nested brackets are balanced, but are refused just
  // as broken JSON is. One entry that is not an object fails the whole page.
  const std::vector<Case> cases = {
      {"", "Sina news response is not valid JSON"},
      {"{\"code\":0,", "Sina news response is not valid JSON"},
      {std::string(1025, '[') + std::string(1025, ']'), "Sina news response is not valid JSON"},
      {"[]", shape},
      {R"({"data":{"list":[],"total":1}})", shape},
      {R"({"code":0,"data":[]})", shape},
      {R"({"code":0,"data":{"list":{},"total":1}})", shape},
      {R"({"code":0,"data":{"list":[]}})", shape},
      {R"({"code":"0","data":{"list":[],"total":1}})", "Sina response code is not numeric"},
      {R"({"code":null,"data":{"list":[],"total":1}})", "Sina response code is not numeric"},
      {R"({"code":1,"data":{"list":[],"total":1}})", "Sina news response code is not zero"},
      {R"({"code":0.5,"data":{"list":[7],"total":"1"}})", "Sina provider total is not numeric"},
      {R"({"code":9007199254740993,"data":{"list":[],"total":1}})", "Sina response code is not an integer"},
      {R"({"code":0,"data":{"list":[],"total":1e400}})", "Sina provider total is not an integer"},
      {R"({"code":0,"data":{"list":[{},"x"],"total":1}})", "Sina news list contains a non-object record"},
  };
  for (const Case& c : cases) expect_error(decode_news(c.text), Kind::InvalidResponse, c.message);
}

TEST(NewsPage, ArgumentsAreCheckedBeforeTheText) {
  // A copy that can be changed, so that the last case can spoil a field after creation. The empty
  // text would fail as JSON, which shows that the arguments are checked first.
  SinaNewsQuery query = audit_query();
  expect_error(decode_news_page("", query, "https://search.sina.com.cn", 1, 31), Kind::InvalidConfiguration, bad_rate);
  expect_error(decode_news_page("", query, "https://search.sina.com.cn", 0, 30), Kind::InvalidRequest,
               "Sina retrieval time must be positive");
  // A query put together by hand is checked again.
  query.page_size = 0;
  // Retrieval time and rate are wrong here as well, but the query is checked before both of them.
  expect_error(decode_news_page("", query, "https://search.sina.com.cn", 0, 0), Kind::InvalidRequest,
               "Sina news page_size must be between 1 and 20");
}

TEST(NewsPage, ValueReaders) {
  auto number = [](const char* text) { return *json::parse(text); };
  EXPECT_EQ(json_int(number("3.99"), "x"), 3);
  EXPECT_EQ(json_int(number("-3.99"), "x"), -3);
  // A number written with an exponent is clamped, while a plain integer literal beyond 2^53 - 1 is
  // refused, so two similar values take different paths. 9007199254740991 is exactly that limit:
  // it passes and is then clamped to 32 bits.
  EXPECT_EQ(json_int(number("1e20"), "x"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(json_int(number("-1e20"), "x"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(json_int(number("9007199254740991"), "x"), std::numeric_limits<std::int32_t>::max());
  expect_error(json_int(number("9007199254740992"), "x"), Kind::InvalidResponse, "Sina x is not an integer");
  expect_error(json_int(number("-9007199254740993"), "x"), Kind::InvalidResponse, "Sina x is not an integer");
  expect_error(json_int(number("true"), "x"), Kind::InvalidResponse, "Sina x is not numeric");

  // The reader takes a pointer, so the parsed value gets a name that lives until the reader has
  // returned.
  auto int64 = [&](const char* text) {
    const json::Value value = number(text);
    return json_int64_option(&value);
  };
  EXPECT_EQ(int64("\"1704067200\""), 1704067200);
  EXPECT_EQ(int64("\"-17\""), -17);
  // The whole string must be a number: a trailing blank is not dropped, and an empty string does
  // not count as zero.
  EXPECT_EQ(int64("\"17 \""), std::nullopt);
  EXPECT_EQ(int64("\"\""), std::nullopt);
  // 2^63 is one more than the type can hold. As a string or as an integer literal it gives
  // nothing, while 1e300, which is written with an exponent, is clamped to the largest value.
  EXPECT_EQ(int64("\"9223372036854775808\""), std::nullopt);
  EXPECT_EQ(int64("1.9"), 1);
  EXPECT_EQ(int64("-1.9"), -1);
  EXPECT_EQ(int64("1e300"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(int64("-1e300"), std::numeric_limits<std::int64_t>::min());
  // 2^53 + 1 cannot be held by a double, so this result shows that integer literals are read
  // without passing through one.
  EXPECT_EQ(int64("9007199254740993"), 9007199254740993);
  EXPECT_EQ(int64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(int64("9223372036854775808"), std::nullopt);
  // Too large even for a double, so there is no value that could be clamped.
  EXPECT_EQ(int64("1e400"), std::nullopt);
  EXPECT_EQ(int64("[]"), std::nullopt);
  EXPECT_EQ(json_int64_option(nullptr), std::nullopt);
}

// ---- Bundle and capability ------------------------------------------------------

SinaAnnouncementPageEvidence announcement(int page, bool complete_through_start) {
  SinaAnnouncementPageEvidence evidence = *decode(page_of(""), page);
  evidence.date_window_complete_through_start = complete_through_start;
  return evidence;
}

SinaNewsPageEvidence news(bool complete) {
  // The query asks for ten hits on page 1. A total of 11 is the smallest that leaves one hit for a
  // second page, and 0 leaves none.
  return *decode_news(response("", complete ? "0" : "11"));
}

TEST(DisclosureBundle, CompletenessFromTheLastAnnouncementPageAndEveryNewsPage) {
  struct Case {
    std::string name;
    std::vector<bool> announcements;
    std::vector<bool> news;
    int failed;
    bool date_window_complete;
    bool pagination_complete;
  };
  // The window follows the last announcement page alone, since each page reaches further back than
  // the one before. Pagination needs more: a complete window, every news page complete and no
  // failed probe. An open news page therefore leaves the window complete but pagination open.
  const std::vector<Case> cases = {
      {"all complete", {true}, {true, true}, 0, true, true},
      {"last page decides the window", {false, true}, {true}, 0, true, true},
      {"window open", {true, false}, {true}, 0, false, false},
      {"a news page open", {true}, {true, false}, 0, true, false},
      {"a failed probe leaves pagination open", {true}, {true, true}, 1, true, false},
  };
  for (const Case& c : cases) {
    std::vector<SinaAnnouncementPageEvidence> pages;
    for (std::size_t i = 0; i < c.announcements.size(); ++i) {
      // Page numbers start at 1 and the index at 0.
      pages.push_back(announcement(static_cast<int>(i) + 1, c.announcements[i]));
    }
    std::vector<SinaNewsPageEvidence> news_pages;
    for (bool complete : c.news) news_pages.push_back(news(complete));
    SinaDisclosureBundle bundle = assemble_bundle("600000", "2024-01-01", "2024-03-31", 1718000000123, 30,
                                                  pages, news_pages, c.failed);
    EXPECT_EQ(bundle.date_window_complete, c.date_window_complete) << c.name;
    EXPECT_EQ(bundle.pagination_complete, c.pagination_complete) << c.name;
    EXPECT_EQ(bundle.announcement_pages.size(), c.announcements.size());
    // Six blockers are fixed. A failed probe adds a seventh at the end, so the order of the others
    // does not change.
    EXPECT_EQ(bundle.readiness.readiness_blockers.size(), c.failed > 0 ? 7u : 6u) << c.name;
    if (c.failed > 0) {
      EXPECT_EQ(bundle.readiness.readiness_blockers.back(), "one-or-more-news-search-requests-failed");
    }
  }
}

TEST(DisclosureBundle, JsonHasTheSixteenKeysInOrder) {
  SinaDisclosureBundle bundle = assemble_bundle("600000", "2024-01-01", "2024-03-31", 1718000000123, 30,
                                                {announcement(1, true)}, {news(true)}, 0);
  json::Value value = json::to_json(bundle);
  std::vector<std::string> keys;
  for (const json::Member& member : value.as_object()) keys.emplace_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "provider_id", "symbol", "requested_start_date",
                                            "requested_end_date", "retrieved_at_unix_ms", "requests_per_minute",
                                            "announcement_pages", "news_pages", "requested_categories",
                                            "complete_categories", "unknown_categories", "pagination_complete",
                                            "date_window_complete", "investment_ready", "readiness_blockers"}));
  // The pages inside the bundle have exactly the form that a single page has on its own.
  EXPECT_EQ(*value.find("announcement_pages"), json::Value(json::Array{json::to_json(bundle.announcement_pages[0])}));
  EXPECT_EQ(*value.find("news_pages"), json::Value(json::Array{json::to_json(bundle.news_pages[0])}));
  // Removes the entries at positions 7 and 8, the two page lists, which were just compared on
  // their own. The end position 9 is not included. This relies on the order of keys checked above.
  value.as_object().erase(value.as_object().begin() + 7, value.as_object().begin() + 9);
  // No category is listed as complete and the bundle is not marked ready, even though window and
  // pagination are both complete: having read all the pages does not confirm what they claim.
  EXPECT_EQ(json::write_compact(value),
            R"({"contract":"kestrane.sina-disclosure-news-bundle.v1","provider_id":"sina-finance-permissioned",)"
            R"("symbol":"600000","requested_start_date":"2024-01-01","requested_end_date":"2024-03-31",)"
            R"("retrieved_at_unix_ms":"1718000000123","requests_per_minute":30,)"
            R"("requested_categories":["company-announcements","company-news","material-events","audit",)"
            R"("governance","enforcement","catalysts","contradictions"],"complete_categories":[],)"
            R"("unknown_categories":["material-event-status","audit-status","governance-status",)"
            R"("enforcement-status","catalyst-verification","contradiction-resolution","effective-times"],)"
            R"("pagination_complete":true,"date_window_complete":true,"investment_ready":false,)"
            R"("readiness_blockers":["no-category-is-complete-with-primary-verified-claims",)"
            R"("announcement-index-is-secondary-and-gbk","announcement-documents-not-acquired",)"
            R"("news-search-results-are-unverified-candidates","effective-times-unknown",)"
            R"("policy-interpretation-not-performed"]})");
}

}  // namespace
