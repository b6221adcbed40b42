/*
 * Checks how market-center pages and aggregate quote lists become per-symbol accessibility
 * evidence, and that the result is reproducible down to the byte. Small builders make pages,
 * quotes and batches with real receipts, so no network is used. The tests follow the data's path:
 * request check, node paging and its stop rules, receipts, number and name rules, then
 * normalize_symbol, and finally the batch record with its digest. Lists are compared whole, so the
 * order of facts, inferences and unknowns is tested along with their content. Expected JSON is
 * written out literally, and a change in key order or value kind fails a test.
 */
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_accessibility_provider;
using ashare::sina_provider::SinaAggregatedQuote;
using Kind = SinaAccessibilityError::Kind;

// A failed parse is recorded with EXPECT because gtest's ASSERT macros can only return from void
// functions. The helper then hands back a default Value, so the test goes on and may report
// follow-up failures; the first message, which quotes the text, is the one to read.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(json::Value());
}

// A page whose payload holds the rows' text, as a fetched page's would.
SinaAccessibilitySpotPageV1 page(std::string node, int number, std::string_view rows_text) {
  // Rows and receipt both come from rows_text, so a page's parsed content agrees with its payload
  // and digest unless a test replaces one of them.
  SinaAccessibilitySpotPageV1 out;
  out.node = node;
  out.page = number;
  out.rows = parse(rows_text).as_array();
  // The receipt id is derived from the node and number: "sh_a" and 1 give
  // "sina-market-center-sh_a-page-1", the id that later tests expect in raw_receipt_ids.
  out.raw_payload = text_payload(market_center_receipt_id(node, number),
                                 "https://vip.stock.finance.sina.com.cn" + market_center_path(node, number), rows_text,
                                 1700000000000);
  return out;
}

// A full page of `count` rows "sh600100".. in order, each with the given tail
// of members.
std::string sorted_rows(int first_code, int count) {
  // Each row holds just a symbol. Codes are appended without zero padding, so first_code needs six
  // digits to give well-formed symbols: 600100 with a count of 100 yields sh600100 to sh600199.
  // Counting upward also provides the ascending order that the paging rules depend on. A count of
  // 0 gives "[]".
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += R"({"symbol":"sh)" + std::to_string(first_code + i) + R"("})";
  }
  return text + "]";
}

// Symbol and session are the parts the tests vary. The figures are decimal texts, and the trailing
// zero in "539380523.010" matters: the full-record test expects it unchanged, which would fail if
// the amount passed through a number.
SinaAggregatedQuote quote(std::string symbol, std::string session) {
  SinaAggregatedQuote q;
  q.symbol = std::move(symbol);
  q.session = std::move(session);
  q.quote_time = "15:00:01";
  q.open = "8.262";
  q.previous_close = "8.196";
  q.close = "8.245";
  q.high = "8.310";
  q.low = "8.243";
  q.volume = "65170123";
  q.amount = "539380523.010";
  return q;
}

// The number feeds nothing but the receipt id. Symbols are those asked for and quotes those
// answered, so a test can ask for two symbols and answer one. The body is not parsed into quotes
// here; it decides the receipt's payload and digest, and tests that don't look at digests keep the
// default.
SinaAccessibilityAggregateBatchV1 batch(int number, std::vector<std::string> symbols,
                                        std::vector<SinaAggregatedQuote> quotes, std::string_view body = "body") {
  SinaAccessibilityAggregateBatchV1 out;
  out.symbols = std::move(symbols);
  out.quotes = std::move(quotes);
  out.raw_payload = binary_payload(aggregate_receipt_id(number), "https://hq.sinajs.cn/list=x", body, 1700000000001);
  return out;
}

// These overloads reduce a list to its metric names in their stored order, so one EXPECT_EQ
// catches a missing, extra or misplaced entry.
std::vector<std::string> metrics_of(const std::vector<SinaAccessibilityUnknownV1>& unknowns) {
  std::vector<std::string> out;
  for (const auto& u : unknowns) out.push_back(u.metric);
  return out;
}
std::vector<std::string> metrics_of(const std::vector<SinaAccessibilityObservedFactV1>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.metric);
  return out;
}
// Inferences also carry their value, as in "st_name_marker=present", because the same metric with
// the opposite value would be a different conclusion.
std::vector<std::string> metrics_of(const std::vector<SinaAccessibilityInferenceV1>& inferences) {
  std::vector<std::string> out;
  for (const auto& i : inferences) out.push_back(i.metric + "=" + i.value);
  return out;
}

// The pointer leads into the record's own vector, so the record must outlive it; don't pass a
// temporary and keep the result. Null means that the metric is not listed as unknown, which some
// tests assert on purpose.
const SinaAccessibilityUnknownV1* find_unknown(const SinaSymbolAccessibilityEvidenceV1& record,
                                               std::string_view metric) {
  for (const auto& u : record.explicit_unknowns) {
    if (u.metric == metric) return &u;
  }
  return nullptr;
}

// These five close the unknowns list even when a full row and quote were observed, since a
// snapshot cannot settle them. Their order is part of the expected output.
const std::vector<std::string> fixed_unknowns = {
    "market_center_source_session_date", "authoritative_suspension_status", "authoritative_st_and_delisting_status",
    "authoritative_market_cap_unit", "historical_liquidity_and_accessibility"};

// The list is taken by value and extended, so callers name just the unknowns specific to their
// case. Ten specific names, for instance, give an expected list of fifteen.
std::vector<std::string> with_fixed(std::vector<std::string> metrics) {
  metrics.insert(metrics.end(), fixed_unknowns.begin(), fixed_unknowns.end());
  return metrics;
}

// One row object without the enclosing brackets, which callers add. Prices are JSON strings while
// volume, amount and the ratios are numbers, so the full-record test can show that each kind
// survives. The members "code" and "pricechange" yield no fact in that record.
constexpr std::string_view full_row =
    R"({"symbol":"sh600000","code":"600000","name":"浦发银行","trade":"8.196","pricechange":0.122,)"
    R"("changepercent":1.511,"settlement":"8.074","open":"8.008","high":"8.200","low":"7.971",)"
    R"("volume":13231486,"amount":106983180.05,"ticktime":"15:00:03","mktcap":1000000.5,"nmc":800000.25,)"
    R"("turnoverratio":0.4})";

// ---- Request check --------------------------------------------------------------

TEST(AccessibilityRequest, ChecksInOrderAndTheFirstFailureWins) {
  // A valid symbol list for the cases where some other argument is under test, so that it cannot
  // cause the refusal itself.
  const std::vector<std::string> one = {"sh600000"};
  std::vector<std::string> too_many;
  // Builds sz300000 to sz300300, which is 301 well-formed, distinct symbols. The count is then the
  // one thing wrong with the list.
  for (int i = 0; i < 301; ++i) too_many.push_back("sz" + std::to_string(300000 + i));
  // Dropping the last entry leaves 300 symbols, the largest batch that is accepted.
  std::vector<std::string> most(too_many.begin(), too_many.end() - 1);
  // An empty kind means that the request must be accepted, and the message is then not looked at.
  struct Case {
    std::vector<std::string> symbols;
    std::string session;
    int rpm;
    int pages;
    std::optional<Kind> kind;
    std::string message;
  };
  const std::string rpm = "Sina accessibility requests_per_minute must be between 1 and 30";
  const std::string pages = "Sina accessibility maximum_pages must be between 1 and 100";
  const std::string count = "Sina accessibility batch must contain between 1 and 300 symbols";
  const std::string session = "Sina accessibility effective_at must use YYYY-MM-DD";
  const std::string form = "Sina accessibility symbol must use sh, sz, or bj plus six digits";
  const Kind config = Kind::InvalidAccessibilityConfiguration;
  const Kind request = Kind::InvalidAccessibilityRequest;
  // Rows with several wrong arguments pin the order of the checks: rate, page limit, symbol count,
  // session, then symbols. With no symbols, session "bad", rate 30 and 40 pages, the count is
  // reported and not the session. Both ends of each range appear, with 1 and 30 accepted for the
  // rate and 0 and 31 refused. A reordering of the checks would change which message a caller
  // sees.
  const Case cases[] = {
      {one, "2025-01-02", 30, 100, std::nullopt, ""},
      {one, "2025-01-02", 1, 1, std::nullopt, ""},
      {most, "2025-01-02", 30, 40, std::nullopt, ""},
      {one, "2025-01-02", 0, 40, config, rpm},
      {one, "2025-01-02", 31, 40, config, rpm},
      {{}, "bad", 31, 0, config, rpm},  // both settings wrong: the rate first
      {one, "2025-01-02", 30, 0, config, pages},
      {one, "2025-01-02", 30, 101, config, pages},
      {{}, "bad", 30, 40, request, count},
      {too_many, "2025-01-02", 30, 40, request, count},
      {{"SH600000"}, "bad", 30, 40, request, session},  // the session before the symbols
      {one, "2024-13-45", 30, 40, std::nullopt, ""},    // shape only, no calendar
      {one, "2024/01/02", 30, 40, request, session},
      {one, "2024-1-02", 30, 40, request, session},
      {one, "2024-01-02 ", 30, 40, request, session},
      {one, "２024-01-0", 30, 40, request, session},  // a full-width digit is no ASCII digit
      {{"SH600000"}, "2025-01-02", 30, 40, request, form},
      {{"sh60000"}, "2025-01-02", 30, 40, request, form},
      {{" sh600000"}, "2025-01-02", 30, 40, request, form},
      {{"sh600000", "sh600000"},
       "2025-01-02",
       30,
       40,
       request,
       "Sina accessibility batch contains duplicate symbol sh600000"},
      // Form before repetition, symbol by symbol: the bad form comes first here.
      {{"sh600000", "sz00001", "sh600000"}, "2025-01-02", 30, 40, request, form},
      {{"sh600000", "sh600000", "sz00001"},
       "2025-01-02",
       30,
       40,
       request,
       "Sina accessibility batch contains duplicate symbol sh600000"},
  };
  for (const Case& c : cases) {
    auto checked = validate_accessibility_request(c.symbols, c.session, c.rpm, c.pages);
    SCOPED_TRACE(c.session + " rpm " + std::to_string(c.rpm) + " pages " + std::to_string(c.pages));
    if (!c.kind) {
      // gtest evaluates the streamed part just when the expectation fails, so error() is not asked
      // of a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      continue;
    }
    // This must be an ASSERT: reading error() below is meaningful only if the check really refused
    // the request, so the test has to stop here otherwise.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, *c.kind);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// ---- Node paging ----------------------------------------------------------------

TEST(NodePaging, NodesPathsAndReceipts) {
  // The prefix picks the node, and a prefix that is neither sh nor sz falls through to bj_a
  // without an error. An unsupported prefix such as "xx" therefore has to be refused earlier, by
  // the symbol form check of the request.
  EXPECT_EQ(node_for_symbol("sh600000"), "sh_a");
  EXPECT_EQ(node_for_symbol("sz000001"), "sz_a");
  EXPECT_EQ(node_for_symbol("bj830799"), "bj_a");
  EXPECT_EQ(node_for_symbol("xx123456"), "bj_a");

  const std::vector<std::string> symbols = {"sz300750", "sh600519", "bj830799", "sh600000", "sz000001"};
  // Filtering keeps the request's order and does not sort: sh600519 stays ahead of sh600000. That
  // is why the greatest target needs a function of its own and cannot be read off the end of the
  // list.
  EXPECT_EQ(targets_for_node(symbols, "sh_a"), (std::vector<std::string>{"sh600519", "sh600000"}));
  EXPECT_EQ(targets_for_node(symbols, "sz_a"), (std::vector<std::string>{"sz300750", "sz000001"}));
  EXPECT_EQ(targets_for_node(symbols, "bj_a"), (std::vector<std::string>{"bj830799"}));
  EXPECT_EQ(maximum_symbol({"sh600519", "sh688981", "sh600000"}), "sh688981");
  // The system's text order puts a shorter text first.
  EXPECT_EQ(maximum_symbol({"sh9", "sh10"}), "sh10");

  // The query asks for ascending symbol order and 100 rows a page. The stop rules rely on both:
  // the order lets the last row speak for everything before it, and 100 is the size that counts as
  // a full page. Changing either parameter here means changing those rules too.
  EXPECT_EQ(market_center_path("sz_a", 3),
            "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=3&num=100&sort=symbol&asc=1"
            "&node=sz_a&symbol=&_s_r_a=page");
  // Page numbers go into the id without padding. These ids link a fact to its raw payload and are
  // also written into the batch digest, so a new format changes stored digests.
  EXPECT_EQ(market_center_receipt_id("bj_a", 12), "sina-market-center-bj_a-page-12");
  EXPECT_EQ(aggregate_receipt_id(3), "sina-aggregate-batch-3");

  // A symbol must be a JSON string inside an object. The number 600000 is not converted, and an
  // array that merely contains the text "symbol" has no such member; both give no symbol instead
  // of an error.
  EXPECT_EQ(row_symbol(parse(R"({"symbol":"sh600000"})")), std::optional<std::string_view>("sh600000"));
  EXPECT_EQ(row_symbol(parse(R"({"symbol":600000})")), std::nullopt);
  EXPECT_EQ(row_symbol(parse(R"(["symbol"])")), std::nullopt);
}

// A page with fewer than 100 rows is the node's last one, so paging ends there whatever was found.
// A full page may have a successor, and paging then ends if all targets were seen or if the last
// row has reached the greatest target.
TEST(NodePaging, StopRulesAreAskedOnlyOfFullPages) {
  // Page 1: sh600100..sh600199, page 2: sh600200..sh600299.
  const auto p1 = page("sh_a", 1, sorted_rows(600100, 100));
  const auto p2 = page("sh_a", 2, sorted_rows(600200, 100));
  // With 99 rows this page is one short of full, the nearest size at which the node must count as
  // exhausted.
  const auto short_page = page("sh_a", 1, sorted_rows(600100, 99));
  const auto empty_page = page("sh_a", 1, "[]");
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    std::vector<SinaAccessibilitySpotPageV1> pages;
    bool complete;
  };
  // Take targets sh600150 and sh600250. Page 1 ends at sh600199, below sh600250, so another page
  // is needed; page 2 reaches sh600299 and finishes the node. With sh600000 and sh600199, page 1
  // ends exactly on the greatest target. sh600000 was not seen, but it would sort before the rows
  // shown, so later pages cannot contain it.
  const Case cases[] = {
      {"a short page ends the node though its target is unseen", {"sh600900"}, {short_page}, true},
      {"an empty page ends the node", {"sh600900"}, {empty_page}, true},
      {"a full page showing every target", {"sh600150", "sh600101"}, {p1}, true},
      {"a full page whose last row is the greatest target", {"sh600000", "sh600199"}, {p1}, true},
      {"a full page whose last row passes the greatest target", {"sh600150", "sh600000"}, {p1}, true},
      {"a full page below the greatest target", {"sh600150", "sh600250"}, {p1}, false},
      {"targets seen across pages", {"sh600150", "sh600250"}, {p1, p2}, true},
      {"no pages yet", {"sh600150"}, {}, false},
  };
  for (const Case& c : cases) {
    // The greatest target is worked out by the caller and passed in, and it must belong to the
    // same target list. Each case has at least one target, so a maximum exists.
    EXPECT_EQ(node_pages_complete(c.targets, maximum_symbol(c.targets), c.pages), c.complete) << c.name;
  }
}

// ---- Receipts -------------------------------------------------------------------

TEST(Receipts, TextPagesDigestTheirTextAndQuoteListsTheirBase64) {
  // The name contains multi-byte UTF-8 characters, so the test would notice if the text were
  // escaped or re-encoded before being stored or hashed.
  const std::string text = R"([{"symbol":"sh600000","name":"浦发银行"}])";
  auto page_receipt = text_payload("sina-market-center-sh_a-page-1", "https://h/p", text, 42);
  EXPECT_EQ(page_receipt.media_type, "application/json");
  EXPECT_EQ(page_receipt.payload_encoding, "utf-8");
  EXPECT_EQ(page_receipt.raw_payload, text);
  EXPECT_EQ(page_receipt.digest_scope, "exact-utf-8-response-text");
  // For text pages the digest can be recomputed directly from the stored raw_payload. The scope
  // string beside it tells a reader which form of the payload was hashed.
  EXPECT_EQ(page_receipt.source_digest, ashare::digest::sha256_digest(text));
  EXPECT_EQ(page_receipt.retrieved_at_unix_ms, 42u);

  // GBK bytes of a quote-list line (an invalid UTF-8 text) kept exactly.
  const std::string bytes = "var hq_str_sh600000=\"\xC6\xD6\";\n";
  // GBK bytes cannot be put into a JSON string as they are, so this receipt stores them as Base64.
  // The line has 26 bytes, which makes nine groups of four characters, 36 in all, the last group
  // ending in one "=". The two GBK bytes and the closing quote mark form the group "xtYi".
  auto list_receipt = binary_payload("sina-aggregate-batch-1", "https://hq.sinajs.cn/list=sh600000", bytes, 43);
  EXPECT_EQ(list_receipt.media_type, "text/plain");
  EXPECT_EQ(list_receipt.payload_encoding, "base64");
  EXPECT_EQ(list_receipt.raw_payload, "dmFyIGhxX3N0cl9zaDYwMDAwMD0ixtYiOwo=");
  EXPECT_EQ(list_receipt.digest_scope, "base64-of-exact-response-bytes");
  EXPECT_EQ(list_receipt.source_digest, ashare::digest::sha256_digest("dmFyIGhxX3N0cl9zaDYwMDAwMD0ixtYiOwo="));
  // The hash covers the Base64 text and not the decoded bytes. Anyone verifying a receipt must
  // hash raw_payload as stored; decoding it first gives a different digest.
  EXPECT_NE(list_receipt.source_digest, ashare::digest::sha256_digest_bytes(bytes));

  // The key order is fixed by comparing the whole text. The retrieval time appears as the string
  // "43" and not as a number, a form that keeps large 64-bit values exact in readers that hold
  // JSON numbers as doubles.
  EXPECT_EQ(
      json::write_compact(json::to_json(list_receipt)),
      R"({"receipt_id":"sina-aggregate-batch-1","source_uri":"https://hq.sinajs.cn/list=sh600000",)"
      R"("media_type":"text/plain","payload_encoding":"base64","raw_payload":"dmFyIGhxX3N0cl9zaDYwMDAwMD0ixtYiOwo=",)"
      R"("retrieved_at_unix_ms":"43","digest_scope":"base64-of-exact-response-bytes","source_digest":")" +
          list_receipt.source_digest + R"("})");
}

// ---- Rules ----------------------------------------------------------------------

TEST(Rules, CandidateLimitStatesAtTheExactThresholds) {
  struct Case {
    std::string symbol;
    bool st;
    double change;
    std::string state;
  };
  // The expected states follow from the board's percentage less a tolerance of 0.15. An ordinary
  // board has 10, so 9.85 is at the limit and 9.84 is not; an ST name there has 5, giving 4.85.
  // The sz300, sz301, sh688 and sh689 codes have 20, giving 19.85, and bj codes have 30, giving
  // 29.85. Thresholds are inclusive and mirrored for falls, and a change beyond the percentage,
  // such as 10.02, still counts as at the limit.
  const Case cases[] = {
      {"sh600000", false, 9.85, "candidate-upper-limit"},
      {"sh600000", false, 9.84, "not-at-candidate-limit"},
      {"sh600000", false, -9.85, "candidate-lower-limit"},
      {"sh600000", false, -9.84, "not-at-candidate-limit"},
      {"sz000001", false, 10.02, "candidate-upper-limit"},
      {"sh600000", true, 4.85, "candidate-upper-limit"},
      {"sh600000", true, 4.84, "not-at-candidate-limit"},
      {"sh600000", true, -4.85, "candidate-lower-limit"},
      {"sz300750", false, 19.85, "candidate-upper-limit"},
      {"sz300750", false, 19.84, "not-at-candidate-limit"},
      {"sz301001", false, -19.85, "candidate-lower-limit"},
      {"sh688981", false, 19.85, "candidate-upper-limit"},
      {"sh689009", false, 19.85, "candidate-upper-limit"},
      {"sz300750", true, 9.85, "not-at-candidate-limit"},  // ST does not lower the 20 % board
      {"bj830799", false, 29.85, "candidate-upper-limit"},
      {"bj830799", false, 29.84, "not-at-candidate-limit"},
      {"bj830799", true, -29.85, "candidate-lower-limit"},
      {"bj830799", true, 9.85, "not-at-candidate-limit"},
      {"sh600000", false, 0, "not-at-candidate-limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_limit_state(c.symbol, c.st, c.change), c.state) << c.symbol << " " << c.st << " " << c.change;
  }
  // The rearranged comparison would miss the first case.
  EXPECT_FALSE(10.0 - 9.85 <= 0.15);

  // A missing change and a NaN must both end as "unknown". Comparisons with NaN are false, so
  // without a check of its own NaN would pass both threshold tests and look like an ordinary
  // "not-at-candidate-limit".
  EXPECT_EQ(candidate_limit_state("sh600000", false, std::nullopt), "unknown");
  EXPECT_EQ(candidate_limit_state("sh600000", false, std::numeric_limits<double>::quiet_NaN()), "unknown");
  // The ST flag lowers the percentage just for codes on the 10 percent boards: sz002594 drops from
  // 10 to 5, while sz300750 stays at 20.
  EXPECT_EQ(candidate_limit_percent("sz300750", true), 20);
  EXPECT_EQ(candidate_limit_percent("sz002594", true), 5);
  EXPECT_EQ(candidate_limit_percent("sz002594", false), 10);
  EXPECT_EQ(candidate_limit_percent("bj430047", false), 30);
}

TEST(Rules, NameMarkers) {
  struct Case {
    std::string name;
    bool st;
    bool delisting;
  };
  // The ST marker must open the name once leading blanks are removed, as "ST" or "*ST" in either
  // letter case. "S*ST前锋" and "Sst股份" fail because another letter comes first, and the full-width
  // asterisk is not the ASCII one. The delisting character may stand anywhere, so "*ST海退" carries
  // both markers.
  const Case cases[] = {
      {"ST浦发", true, false},   {"*ST海润", true, false},       {"*st海润", true, false},
      {"st海润", true, false},   {" \t\r\nST东方", true, false}, {"Sst股份", false, false},
      {"东方ST", false, false},  {"S*ST前锋", false, false},     {"＊ST全角", false, false},
      {"退市海润", false, true}, {"*ST海退", true, true},        {"浦发银行", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_has_st_marker(c.name), c.st) << c.name;
    EXPECT_EQ(name_has_delisting_marker(c.name), c.delisting) << c.name;
  }
  // The delisting test is on the untrimmed name, so surrounding blanks change nothing.
  EXPECT_TRUE(name_has_delisting_marker(" 退 "));
}

TEST(Rules, NumberReadings) {
  struct Case {
    std::string json;
    std::optional<double> reading;
  };
  // Strings are read like numbers after trimming, with a leading plus, an exponent or a bare
  // fraction allowed. The whole text must be used up, so "1.2.3" and "0x10" give nothing rather
  // than 1.2 or 0. Infinities and NaN are refused by name, and 1e400 because it lies beyond a
  // double's range of about 1.8e308. Booleans, null, arrays and objects are not converted.
  const Case cases[] = {
      {"1.511", 1.511},
      {"-3", -3.0},
      {R"("8.196")", 8.196},
      {R"(" \t-9.85\r\n")", -9.85},
      {R"("+2.5")", 2.5},
      {R"("1e2")", 100.0},
      {R"(".5")", 0.5},
      {R"("0.000")", 0.0},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("1.2.3")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("1e400")", std::nullopt},
      {"1e400", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  // parse() also expects success, so the bare 1e400 has to be accepted as JSON first and turned
  // away by json_number.
  for (const Case& c : cases) EXPECT_EQ(json_number(parse(c.json)), c.reading) << c.json;
}

// ---- Per-symbol evidence --------------------------------------------------------

TEST(SymbolEvidence, NothingObservedGivesOnlyUnknownsInTheirOrder) {
  // The arguments are the symbol, the requested session, the retrieval time in milliseconds, the
  // request rate, the pages and the batches. Empty pages and batches are valid input: they produce
  // a complete record that says what is not known.
  auto record = normalize_symbol("sh600000", "2025-01-02", 7, 30, {}, {});
  EXPECT_TRUE(record.raw_receipt_ids.empty());
  EXPECT_TRUE(record.observed_facts.empty());
  EXPECT_TRUE(record.inferences.empty());
  // The missing sources come first, then the conclusions that cannot be drawn without them, then
  // the five fixed entries: fifteen in all.
  EXPECT_EQ(metrics_of(record.explicit_unknowns),
            with_fixed({"market_center_row", "symbol_name", "aggregate_quote", "st_name_marker",
                        "delisting_risk_name_marker", "suspension_status", "trading_presence",
                        "daily_limit_accessibility", "turnover_ratio", "snapshot_liquidity"}));
  EXPECT_EQ(find_unknown(record, "daily_limit_accessibility")->reason, "change-percent-was-not-observed");
  EXPECT_EQ(find_unknown(record, "market_center_row")->reason,
            "symbol-was-not-observed-in-the-bounded-sorted-node-pages");
  // Blockers and the policy statement don't depend on what was observed, so they are present even
  // in a record without facts.
  EXPECT_EQ(record.readiness.readiness_blockers, symbol_readiness_blockers());
  EXPECT_EQ(record.policy_evaluation, "not-evaluated-evidence-acquisition-only");
}

TEST(SymbolEvidence, AFullRowAndQuoteWriteTheWholeRecord) {
  // The page receipt carries time 1700000000000, the batch receipt 1700000000001 and the record
  // 1700000000002. The values differ so that the expected text shows the record using its own
  // time.
  const auto pages = std::vector{page("sh_a", 1, std::string("[") + std::string(full_row) + "]")};
  const auto batches = std::vector{batch(1, {"sh600000"}, {quote("sh600000", "2025-01-02")})};
  auto record = normalize_symbol("sh600000", "2025-01-02", 1700000000002, 30, pages, batches);
  // Golden: the key order, the kinds of the values (strings stay strings,
  // numbers numbers) and the effective times are all part of the file format.
  const std::string page_receipt = "sina-market-center-sh_a-page-1";
  // The shared end of the row's price and size facts. It starts with the quote mark that closes
  // source_unit, so each use must leave that string open. The "requested-session:" prefix marks
  // the date as taken from the request, because the row itself carries a clock time but no date.
  const std::string spot =
      R"(","source_effective_at":"requested-session:2025-01-02","receipt_id":")" + page_receipt + R"("})";
  // Effective times differ by source. Row presence has the bare requested date, the name adds the
  // row's ticktime, and the quote's facts use the quote's own session, with its time on the
  // presence fact alone. Trade, volume and amount are positive, hence
  // "priced-and-active-in-snapshot", and 1.511 is far below 9.85, hence "not-at-candidate-limit".
  // With those conclusions drawn, just the five fixed unknowns remain.
  const std::string expected =
      R"({"contract":"kestrane.sina-symbol-accessibility-evidence.v1",)"
      R"("schema_id":"kestrane.schema.sina-symbol-accessibility-evidence.v1",)"
      R"("provider_id":"sina-finance-permissioned-accessibility","source_class":"permissioned-external",)"
      R"("symbol":"sh600000","requested_effective_at":"2025-01-02","retrieved_at_unix_ms":"1700000000002",)"
      R"("requests_per_minute":30,"raw_receipt_ids":["sina-market-center-sh_a-page-1","sina-aggregate-batch-1"],)"
      R"("observed_facts":[)"
      R"({"metric":"market_center_row_present","value":true,"source_field":"row-presence","source_unit":"boolean",)"
      R"("source_effective_at":"2025-01-02","receipt_id":"sina-market-center-sh_a-page-1"},)"
      R"({"metric":"symbol_name","value":"浦发银行","source_field":"name","source_unit":"source-text",)"
      R"("source_effective_at":"requested-session:2025-01-02T15:00:03","receipt_id":"sina-market-center-sh_a-page-1"},)"
      R"({"metric":"trade_price","value":"8.196","source_field":"trade","source_unit":"CNY-per-share)" +
      spot + "," +
      R"({"metric":"previous_close","value":"8.074","source_field":"settlement","source_unit":"CNY-per-share)" + spot +
      "," + R"({"metric":"open_price","value":"8.008","source_field":"open","source_unit":"CNY-per-share)" + spot +
      "," + R"({"metric":"session_high","value":"8.200","source_field":"high","source_unit":"CNY-per-share)" + spot +
      "," + R"({"metric":"session_low","value":"7.971","source_field":"low","source_unit":"CNY-per-share)" + spot +
      "," + R"({"metric":"volume","value":13231486,"source_field":"volume","source_unit":"shares)" + spot + "," +
      R"({"metric":"amount","value":106983180.05,"source_field":"amount","source_unit":"CNY-source-convention)" + spot +
      "," +
      R"({"metric":"change_percent","value":1.511,"source_field":"changepercent","source_unit":"percent-source-convention)" +
      spot + "," +
      R"({"metric":"turnover_ratio","value":0.4,"source_field":"turnoverratio","source_unit":"percent-source-convention)" +
      spot + "," +
      R"({"metric":"total_market_cap_source_value","value":1000000.5,"source_field":"mktcap","source_unit":"undocumented-sina-source-unit)" +
      spot + "," +
      R"({"metric":"float_market_cap_source_value","value":800000.25,"source_field":"nmc","source_unit":"undocumented-sina-source-unit)" +
      spot + "," +
      R"({"metric":"aggregate_quote_present","value":true,"source_field":"non-empty-aggregate-assignment",)"
      R"("source_unit":"boolean","source_effective_at":"2025-01-02T15:00:01","receipt_id":"sina-aggregate-batch-1"},)"
      R"({"metric":"aggregate_amount","value":"539380523.010","source_field":"amount","source_unit":"CNY-source-convention",)"
      R"("source_effective_at":"2025-01-02","receipt_id":"sina-aggregate-batch-1"},)"
      R"({"metric":"aggregate_volume","value":"65170123","source_field":"volume","source_unit":"shares",)"
      R"("source_effective_at":"2025-01-02","receipt_id":"sina-aggregate-batch-1"}],)"
      R"("inferences":[)"
      R"({"metric":"st_name_marker","value":"not-present","rule":"case-normalized-name-starts-with-ST-or-*ST",)"
      R"("input_metrics":["symbol_name"],"limitations":["name-marker-is-not-an-authoritative-exchange-status",)"
      R"("renaming-or-provider-lag-can-change-the-result"]},)"
      R"({"metric":"delisting_risk_name_marker","value":"not-present",)"
      R"("rule":"source-name-contains-the-Chinese-delisting-character","input_metrics":["symbol_name"],)"
      R"("limitations":["name-marker-is-not-an-authoritative-delisting-determination",)"
      R"("exchange-announcements-and-listing-status-remain-required"]},)"
      R"({"metric":"trading_presence","value":"priced-and-active-in-snapshot",)"
      R"("rule":"positive-trade-price-volume-and-amount-in-market-center-row",)"
      R"("input_metrics":["trade_price","volume","amount"],)"
      R"("limitations":["snapshot-presence-does-not-establish-continuous-tradability",)"
      R"("halt-events-outside-the-snapshot-are-not-observed"]},)"
      R"({"metric":"candidate_daily_limit_state","value":"not-at-candidate-limit",)"
      R"("rule":"compare-source-changepercent-to-board-candidate-with-0.15-percentage-point-tolerance",)"
      R"("input_metrics":["change_percent","symbol_name","symbol"],)"
      R"("limitations":["does-not-cover-IPO-relisting-merger-resumption-or-other-no-limit-sessions",)"
      R"("ST-status-is-only-a-name-marker-inference","price-limit-rounding-is-not-reconstructed-from-official-rules",)"
      R"("candidate-state-is-not-an-order-executability-guarantee"]}],)"
      R"("explicit_unknowns":[)"
      R"({"metric":"market_center_source_session_date",)"
      R"("reason":"market-center-row-provides-ticktime-but-no-session-date-so-requested-effective-at-is-not-source-attested"},)"
      R"({"metric":"authoritative_suspension_status","reason":"Sina-snapshot-presence-is-not-an-official-halt-feed"},)"
      R"({"metric":"authoritative_st_and_delisting_status","reason":"name-markers-require-exchange-and-issuer-confirmation"},)"
      R"({"metric":"authoritative_market_cap_unit",)"
      R"("reason":"mktcap-and-nmc-unit-semantics-are-not-machine-documented-by-the-endpoint"},)"
      R"({"metric":"historical_liquidity_and_accessibility",)"
      R"("reason":"this-lane-preserves-a-current-snapshot-not-a-20-session-liquidity-series"}],)"
      R"("follows_complete_policy":false,"policy_evaluation":"not-evaluated-evidence-acquisition-only",)"
      R"("investment_ready":false,"recommendation_eligible":false,)"
      R"("readiness_blockers":["complete-trading-policy-not-evaluated",)"
      R"("official-listing-halt-and-risk-status-not-established",)"
      R"("adjusted-history-fundamentals-governance-catalysts-and-review-not-covered",)"
      R"("daily-limit-state-is-candidate-inference-only"]})";
  EXPECT_EQ(json::write_compact(json::to_json(record)), expected);
}

TEST(SymbolEvidence, AnIncompleteRowStillShowsItsPresence) {
  // No "settlement": only the presence fact, and the name is unobserved.
  const auto pages = std::vector{page(
      "sh_a", 1,
      R"([{"symbol":"sh600000","name":"浦发银行","trade":"8.1","open":"8","high":"8","low":"8","volume":1,"amount":1,"ticktime":"15:00:00","changepercent":9.9}])")};
  auto record = normalize_symbol("sh600000", "2025-01-02", 7, 30, pages, {});
  EXPECT_EQ(metrics_of(record.observed_facts), std::vector<std::string>{"market_center_row_present"});
  EXPECT_EQ(record.raw_receipt_ids, std::vector<std::string>{"sina-market-center-sh_a-page-1"});
  EXPECT_TRUE(record.inferences.empty());
  // Compared with a record without a row, "market_center_row" and "symbol_name" are gone from the
  // unknowns, since the row was seen. The conclusions that depend on its fields are still listed.
  EXPECT_EQ(metrics_of(record.explicit_unknowns),
            with_fixed({"aggregate_quote", "st_name_marker", "delisting_risk_name_marker", "suspension_status",
                        "trading_presence", "daily_limit_accessibility", "turnover_ratio", "snapshot_liquidity"}));
  EXPECT_EQ(find_unknown(record, "st_name_marker")->reason, "symbol-name-was-not-observed");

  // A name or ticktime of the wrong kind counts as missing too; a member of
  // any kind (null included) counts as present.
  for (
      std::string_view row : {
          R"([{"symbol":"sh600000","name":1,"trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":1,"amount":1,"ticktime":"15:00:00"}])",
          R"([{"symbol":"sh600000","name":"A","trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":1,"amount":1,"ticktime":150000}])",
      }) {
    // Name and ticktime are checked for being strings because both are used as text, one for the
    // markers and the other in the name's effective time.
    auto wrong = normalize_symbol("sh600000", "2025-01-02", 7, 30, {page("sh_a", 1, row)}, {});
    EXPECT_EQ(metrics_of(wrong.observed_facts), std::vector<std::string>{"market_center_row_present"}) << row;
  }
  auto nulls = normalize_symbol(
      "sh600000", "2025-01-02", 7, 30,
      {page(
          "sh_a", 1,
          R"([{"symbol":"sh600000","name":"A","trade":null,"settlement":null,"open":null,"high":null,"low":null,"volume":null,"amount":null,"ticktime":"x"}])")},
      {});
  // Nine facts are row presence, the name, five prices, volume and amount. The optional change,
  // turnover and market cap members are absent from this row and add neither a fact nor a null
  // placeholder. Index 2 is the trade price, stored as the null it was.
  ASSERT_EQ(nulls.observed_facts.size(), 9u);
  EXPECT_TRUE(nulls.observed_facts[2].value.is_null());
}

// Trading presence requires a positive price, volume and amount, and here all three are zero. The
// limit state doesn't depend on it: the string "-9.85" is read as a number and meets the lower
// threshold exactly.
TEST(SymbolEvidence, AZeroTradeLeavesPresenceUnknownButStillGivesTheLimitState) {
  const auto pages = std::vector{page(
      "sh_a", 1,
      R"([{"symbol":"sh600000","name":"浦发银行","trade":"0.000","settlement":"8.074","open":"0","high":"0","low":"0","volume":0,"amount":0,"ticktime":"15:00:00","changepercent":"-9.85"}])")};
  auto record = normalize_symbol("sh600000", "2025-01-02", 7, 30, pages, {});
  EXPECT_EQ(metrics_of(record.inferences),
            (std::vector<std::string>{"st_name_marker=not-present", "delisting_risk_name_marker=not-present",
                                      "candidate_daily_limit_state=candidate-lower-limit"}));
  // A zero trade is reported as unknown suspension and unknown presence, not as a halt. Snapshot
  // liquidity is missing from this list because volume and amount were observed, even though both
  // are zero. Turnover is listed because the row has no turnoverratio.
  EXPECT_EQ(metrics_of(record.explicit_unknowns),
            with_fixed({"aggregate_quote", "suspension_status", "trading_presence", "turnover_ratio"}));
  // The fact keeps the source text; only the rule reads it as a number.
  EXPECT_EQ(record.observed_facts[2].metric, "trade_price");
  // Comparing against the string "0.000" would fail if the fact were stored as the number 0 or its
  // zeros were trimmed.
  EXPECT_EQ(record.observed_facts[2].value, json::Value("0.000"));
}

TEST(SymbolEvidence, NamesDecideMarkersAndTheLimitBoard) {
  // The name is placed between quote marks as it stands, so it must not contain characters that
  // JSON needs escaped. The change is inserted as raw JSON, here a plain number.
  auto row = [](std::string name, std::string change) {
    return page(
        "sh_a", 1,
        R"([{"symbol":"sh600000","name":")" + name +
            R"(","trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":5,"amount":5,"ticktime":"15:00:00","changepercent":)" +
            change + "}]");
  };
  struct Case {
    std::string name;
    std::string change;
    std::vector<std::string> inferences;
  };
  // The first and third cases share a change of 4.85 and differ in the name. "*st海润" uses 5
  // percent, whose threshold of 4.85 is met, while "东方ST" has no leading marker, stays at 10
  // percent and is not at its limit. The last case moves a full 10 percent, but a delisting marker
  // suppresses the limit inference entirely, so its list is one entry shorter.
  const Case cases[] = {
      {"*st海润",
       "4.85",
       {"st_name_marker=present", "delisting_risk_name_marker=not-present",
        "trading_presence=priced-and-active-in-snapshot", "candidate_daily_limit_state=candidate-upper-limit"}},
      {"  ST东方",
       "-4.9",
       {"st_name_marker=present", "delisting_risk_name_marker=not-present",
        "trading_presence=priced-and-active-in-snapshot", "candidate_daily_limit_state=candidate-lower-limit"}},
      {"东方ST",
       "4.85",
       {"st_name_marker=not-present", "delisting_risk_name_marker=not-present",
        "trading_presence=priced-and-active-in-snapshot", "candidate_daily_limit_state=not-at-candidate-limit"}},
      {"退市海润",
       "10",
       {"st_name_marker=not-present", "delisting_risk_name_marker=present",
        "trading_presence=priced-and-active-in-snapshot"}},
  };
  for (const Case& c : cases) {
    auto record = normalize_symbol("sh600000", "2025-01-02", 7, 30, {row(c.name, c.change)}, {});
    EXPECT_EQ(metrics_of(record.inferences), c.inferences) << c.name;
  }
  // The suppressed limit state must also be explained, and with a reason of its own: the change
  // was observed here, so "change-percent-was-not-observed" would be untrue.
  auto delisting = normalize_symbol("sh600000", "2025-01-02", 7, 30, {row("退市海润", "10")}, {});
  EXPECT_EQ(find_unknown(delisting, "daily_limit_accessibility")->reason,
            "delisting-name-marker-prevents-use-of-a-standard-board-limit-candidate");

  // An empty name is no observed name: the markers stay unknown.
  auto empty = normalize_symbol("sh600000", "2025-01-02", 7, 30, {row("", "1")}, {});
  // The empty name is still a string, so the row counts as complete and the symbol_name fact is
  // recorded at index 1. The markers are a separate decision and treat it as unobserved.
  EXPECT_EQ(find_unknown(empty, "st_name_marker")->reason, "symbol-name-was-not-observed");
  EXPECT_EQ(metrics_of(empty.observed_facts)[1], "symbol_name");
}

TEST(SymbolEvidence, AChangePercentThatIsNoNumberLeavesTheLimitUnknown) {
  // Each entry is a piece of JSON, which is why the string values carry their own quote marks.
  // "nan" and "inf" are included because common text-to-number routines accept them.
  for (std::string change : {R"("--")", R"("nan")", R"("inf")", "true", "null", R"("")"}) {
    auto record = normalize_symbol(
        "sh600000", "2025-01-02", 7, 30,
        {page(
            "sh_a", 1,
            R"([{"symbol":"sh600000","name":"A","trade":"1","settlement":"1","open":"1","high":"1","low":"1","volume":5,"amount":5,"ticktime":"15:00:00","changepercent":)" +
                change + "}]")},
        {});
    const SinaAccessibilityUnknownV1* limit = find_unknown(record, "daily_limit_accessibility");
    // An ASSERT, since the next line reads through the pointer. It stops the test with the
    // offending value in the message.
    ASSERT_NE(limit, nullptr) << change;
    EXPECT_EQ(limit->reason, "change-percent-was-not-observed");
    // An unusable change must not leave an inference beside the unknown; the two outcomes exclude
    // each other.
    for (const auto& inference : record.inferences) EXPECT_NE(inference.metric, "candidate_daily_limit_state");
    // The observed value is still recorded as it came.
    EXPECT_EQ(metrics_of(record.observed_facts)[9], "change_percent") << change;
  }
}

TEST(SymbolEvidence, QuotesAndTheirSessions) {
  // A stale quote still yields the three facts, plus the session unknown.
  auto stale = normalize_symbol("sz000001", "2025-01-02", 7, 30, {},
                                {batch(1, {"sz000001"}, {quote("sz000001", "2024-12-31")})});
  // A session mismatch doesn't discard the quote. Its facts are kept and dated with the quote's
  // own session, 2024-12-31, so a reader can see how old they are.
  EXPECT_EQ(metrics_of(stale.observed_facts),
            (std::vector<std::string>{"aggregate_quote_present", "aggregate_amount", "aggregate_volume"}));
  EXPECT_EQ(stale.observed_facts[0].source_effective_at, "2024-12-31T15:00:01");
  EXPECT_EQ(stale.observed_facts[1].source_effective_at, "2024-12-31");
  // Index 2 is where "aggregate_quote" stands when no quote exists. With a stale quote the session
  // mismatch takes that place, after the two unknowns caused by the missing row.
  EXPECT_EQ(metrics_of(stale.explicit_unknowns)[2], "current-session-trading-presence");
  EXPECT_EQ(find_unknown(stale, "current-session-trading-presence")->reason,
            "aggregate-quote-session-does-not-match-requested-effective-session");

  // The first batch holding the symbol wins.
  auto first = normalize_symbol("sz000001", "2025-01-02", 7, 30, {},
                                {batch(1, {"sh600000"}, {quote("sh600000", "2025-01-02")}),
                                 batch(2, {"sz000001"}, {quote("sz000001", "2025-01-02")}),
                                 batch(3, {"sz000001"}, {quote("sz000001", "2024-01-01")})});
  // Batch 1 doesn't hold the symbol and is passed over, and batch 2 supplies the quote. Batch 3
  // has an older session, so if it were used the session unknown would appear and the next check
  // would fail.
  EXPECT_EQ(first.raw_receipt_ids, std::vector<std::string>{"sina-aggregate-batch-2"});
  EXPECT_EQ(find_unknown(first, "current-session-trading-presence"), nullptr);

  // A batch with no quotes shows nothing of the symbol.
  auto none = normalize_symbol("sz000001", "2025-01-02", 7, 30, {}, {batch(1, {"sz000001"}, {})});
  // Being in a batch's list of requested symbols is not evidence. Without a returned quote the
  // batch's receipt is not credited to the symbol.
  EXPECT_TRUE(none.raw_receipt_ids.empty());
  EXPECT_EQ(find_unknown(none, "aggregate_quote")->reason,
            "missing-or-empty-aggregate-assignment-cannot-distinguish-suspension-delisting-or-provider-absence");
}

TEST(SymbolEvidence, ReceiptIdsAreNotRepeated) {
  auto p = page("sh_a", 1, std::string("[") + std::string(full_row) + "]");
  auto b = batch(1, {"sh600000"}, {quote("sh600000", "2025-01-02")});
  // Page and batch ids have different prefixes and don't collide by themselves, so the clash is
  // forced here. Both sources add their receipt, and the second, identical id must be dropped.
  b.raw_payload.receipt_id = p.raw_payload.receipt_id;
  auto record = normalize_symbol("sh600000", "2025-01-02", 7, 30, {p}, {b});
  EXPECT_EQ(record.raw_receipt_ids, std::vector<std::string>{"sina-market-center-sh_a-page-1"});
}

// ---- The batch ------------------------------------------------------------------

TEST(EvidenceBatch, DigestCoversReceiptsAndFailuresInOrder) {
  // The inputs cover three situations: sh600000 has a row and a quote, sz000001 has a row with
  // nothing but its symbol, and bj830799 has nothing at all.
  const auto p1 = page("sh_a", 1, std::string("[") + std::string(full_row) + "]");
  const auto p2 = page("sz_a", 1, R"([{"symbol":"sz000001"}])");
  const auto b1 = batch(1, {"sh600000", "sz000001"}, {quote("sh600000", "2025-01-02")}, "var hq_str_sh600000=\"\";\n");
  const std::vector<std::string> symbols = {"sh600000", "sz000001", "bj830799"};

  // Each requested symbol gets a record in request order, including bj830799, so gaps in the data
  // stay visible. Payloads are listed with the pages first and the quote batches after them.
  auto clean = normalize_sina_accessibility_batch_v1(symbols, "2025-01-02", 99, 30, {p1, p2}, {b1}, {});
  ASSERT_TRUE(clean.has_value());
  // Three lines, joined by line feeds without a final one; the quote list's
  // digest is over its Base64 text.
  const std::string text =
      "sina-market-center-sh_a-page-1=" + ashare::digest::sha256_digest(p1.raw_payload.raw_payload) +
      "\nsina-market-center-sz_a-page-1=" + ashare::digest::sha256_digest(R"([{"symbol":"sz000001"}])") +
      "\nsina-aggregate-batch-1=" + ashare::digest::sha256_digest("dmFyIGhxX3N0cl9zaDYwMDAwMD0iIjsK");
  // Each digest line is a receipt id, "=" and that receipt's source digest, in the same order as
  // raw_payloads. Reordering the payloads, or adding a final line feed, would give another digest
  // for the same data.
  EXPECT_EQ(clean->batch_digest, ashare::digest::sha256_digest(text));
  EXPECT_EQ(clean->raw_payloads.size(), 3u);
  EXPECT_EQ(clean->raw_payloads[2].receipt_id, "sina-aggregate-batch-1");
  ASSERT_EQ(clean->evidence.size(), 3u);
  EXPECT_EQ(clean->evidence[2].symbol, "bj830799");
  // sz000001 was asked for in the aggregate batch but not answered, so its record refers to the
  // market-center page alone.
  EXPECT_EQ(clean->evidence[1].raw_receipt_ids, std::vector<std::string>{"sina-market-center-sz_a-page-1"});
  EXPECT_EQ(clean->requested_symbols, symbols);

  const std::vector<std::string> failures = {"bj_a-market-center: TimeoutError",
                                             "aggregate-batch-2: Sina aggregate endpoint returned HTTP 404"};
  auto failed = normalize_sina_accessibility_batch_v1(symbols, "2025-01-02", 99, 30, {p1, p2}, {b1}, failures);
  ASSERT_TRUE(failed.has_value());
  // Failures follow the receipts as "failure=" lines in the order given. A run that lost a page
  // therefore cannot share a digest with a complete run that holds the same payloads.
  EXPECT_EQ(failed->batch_digest,
            ashare::digest::sha256_digest(text + "\nfailure=" + failures[0] + "\nfailure=" + failures[1]));
  EXPECT_EQ(failed->acquisition_failures, failures);

  // One changed payload byte changes the digest.
  auto changed_page = p2;
  // The receipt is rebuilt through text_payload so that its source digest matches the new text.
  // The parsed rows are left as they were, which shows that the change comes from the receipt. The
  // different retrieval time plays no part, as the digest lines contain no time.
  changed_page.raw_payload =
      text_payload(p2.raw_payload.receipt_id, p2.raw_payload.source_uri, R"([{"symbol":"sz000002"}])", 1);
  auto changed = normalize_sina_accessibility_batch_v1(symbols, "2025-01-02", 99, 30, {p1, changed_page}, {b1}, {});
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->batch_digest, clean->batch_digest);

  // Nothing acquired at all still digests (the empty text).
  auto empty = normalize_sina_accessibility_batch_v1({"sh600000"}, "2025-01-02", 99, 30, {}, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->batch_digest, ashare::digest::sha256_digest(""));
}

// The batch function applies the request check itself, so a caller that skipped it still gets the
// same error kind and message and no partial record.
TEST(EvidenceBatch, RefusesABadRequestAndWritesOneCompactLine) {
  auto bad = normalize_sina_accessibility_batch_v1({"sh600000", "sh600000"}, "2025-01-02", 99, 30, {}, {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Sina accessibility batch contains duplicate symbol sh600000");
  auto rate = normalize_sina_accessibility_batch_v1({"sh600000"}, "2025-01-02", 99, 31, {}, {}, {});
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(rate.error().kind, Kind::InvalidAccessibilityConfiguration);

  // The retrieval time is the largest unsigned 64-bit value. As a JSON number read into a double
  // it would become 18446744073709551616, so writing it as a string is what keeps it exact. The
  // failure text contains a real line feed for the check that follows.
  auto batch_record = normalize_sina_accessibility_batch_v1({"bj830799"}, "2025-01-02", 18446744073709551615u, 1, {},
                                                            {}, {"bj_a-market-center: line\nbreak"});
  ASSERT_TRUE(batch_record.has_value());
  const std::string text = json::write_compact(json::to_json(*batch_record));
  // The writer must escape the line feed inside the failure text, so that the record stays on one
  // line and can be stored one record per line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Head and tail are compared separately because the evidence between them is the per-symbol
  // format, already fixed in full by the single-record test.
  const std::string head =
      R"({"contract":"kestrane.sina-accessibility-evidence-batch.v1",)"
      R"("schema_id":"kestrane.schema.sina-accessibility-evidence-batch.v1",)"
      R"("provider_id":"sina-finance-permissioned-accessibility","source_class":"permissioned-external",)"
      R"("requested_effective_at":"2025-01-02","retrieved_at_unix_ms":"18446744073709551615",)"
      R"("requests_per_minute":1,"requested_symbols":["bj830799"],"evidence":[{"contract":)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // In this raw string the "\n" is a backslash and the letter n, which is how the escaped line
  // feed appears in the output. The digest is taken from the record, as its calculation is tested
  // above.
  const std::string tail =
      R"(],"raw_payloads":[],"acquisition_failures":["bj_a-market-center: line\nbreak"],)"
      R"("follows_complete_policy":false,"investment_ready":false,"recommendation_eligible":false,)"
      R"("batch_digest":")" +
      batch_record->batch_digest + R"("})";
  // Sizes are unsigned: if the text were shorter than the tail, the subtraction below would wrap
  // to a huge position and substr would throw instead of reporting a clear failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // A SHA-256 hash takes 64 characters in hex, so a length of 71 leaves 7 for the prefix in front
  // of it.
  EXPECT_EQ(batch_record->batch_digest.size(), 71u);
}

// The declaration takes no input, so its whole text can be fixed. Its limits of 30 requests per
// minute and 300 symbols are the bounds that the request check enforces, and a change to one must
// be made in the other.
TEST(Capability, IsTheFixedDeclaration) {
  EXPECT_EQ(json::write_compact(json::to_json(sina_accessibility_capability_v1())),
            R"({"contract":"kestrane.sina-accessibility-capability.v1",)"
            R"("provider_id":"sina-finance-permissioned-accessibility","source_class":"permissioned-external",)"
            R"("supported_exchanges":["SSE","SZSE","BSE"],"maximum_requests_per_minute":30,)"
            R"("maximum_symbols_per_batch":300,"symbol_name":"observed-market-center-field",)"
            R"("st_and_delisting_risk":"name-marker-inference-only","suspension":"trading-presence-inference-only",)"
            R"("daily_limit_accessibility":"candidate-board-rule-inference-only",)"
            R"("liquidity_and_turnover":"observed-source-fields",)"
            R"("total_and_float_market_cap":"observed-source-fields-with-undocumented-unit",)"
            R"("complete_policy_evidence":false,"investment_ready":false,"limitations":[)"
            R"("sina-market-center-endpoint-is-undocumented",)"
            R"("symbol-query-parameter-is-ignored-so-sorted-node-pagination-is-required",)"
            R"("source-name-markers-are-not-authoritative-exchange-status",)"
            R"("missing-or-zero-quote-does-not-prove-suspension",)"
            R"("candidate-price-limit-rules-do-not-cover-ipo-relisting-or-no-limit-sessions",)"
            R"("mktcap-nmc-and-turnoverratio-units-are-not-machine-documented-by-the-endpoint",)"
            R"("market-center-snapshot-does-not-provide-historical-liquidity-distributions",)"
            R"("rate-limit-is-process-local-and-requires-suite-level-coordination",)"
            R"("no-policy-score-or-investment-decision"]})");
}

}  // namespace
