// The request check, the rows of a response, string aliases, both decoders'
// fact tables with their fall-backs, the references, the receipts, the
// aggregate digest (recomputed here) and the records' JSON forms.
#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/support.hpp"

namespace {

namespace ex = ashare::exchange_evidence_provider;
namespace json = tessary::json;
using ex::ExchangeOfficialEvidenceV1;
using ex::ExchangeOfficialFactV1;
using ex::ExchangeOfficialResponse;

// Milliseconds, with an odd 123 at the end so that a value cut to whole seconds would show in the
// comparisons. It must stay above zero, because the request check refuses a zero time and both
// decode helpers would then fail.
constexpr std::uint64_t retrieved = 1734940800123;
// Plain text to the decoders: the check below accepts " not a date " as well. The tests compare it
// as the exact text echoed into facts and receipts.
const std::string effective = "2024-12-23";

// Builds a response as a fetch would leave it. The address is derived from the scope, so two calls
// with the same scope and body give the same address and digests; later tests rebuild a response
// this way instead of keeping the one that was decoded. The content type stays at the record's
// default.
ExchangeOfficialResponse response(std::string scope, std::string body, int status = 200) {
  ExchangeOfficialResponse out;
  // Has to come before the move on the next line, after which `scope` can no longer be relied on
  // to hold its text.
  out.source_uri = "https://query.example.cn/" + scope + "?q=1";
  out.source_scope = std::move(scope);
  out.http_status = status;
  out.body = std::move(body);
  return out;
}

// The per-response digest, as facts, references and receipts carry it: over the body alone. The
// aggregate digest differs in that it also covers scope and address.
std::string digest_of(const ExchangeOfficialResponse& r) { return "sha256:" + ashare::digest::sha256_hex(r.body); }

// An SSE listing body with one row per (code, name); an empty name leaves the
// name keys out.
std::string sse_listing(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The code is written as a JSON string, which keeps leading zeros. Cases that need a numeric
  // code write their JSON by hand.
  json::Array result;
  for (const auto& [code, name] : rows) {
    json::Value row;
    row.set("A_STOCK_CODE", code);
    // With the name keys absent the row still proves the listing, but the ST fact has no name to
    // read and comes out unknown.
    if (!name.empty()) row.set("SEC_NAME_CN", name);
    row.set("LIST_DATE", "19991110");
    result.push_back(std::move(row));
  }
  json::Value body;
  body.set("actionErrors", json::Array{});
  body.set("result", std::move(result));
  // Going through the JSON writer escapes whatever a name holds, so a name may contain markup or
  // quotes.
  return json::write_compact(body);
}

// A usable response without rows: "result" is an array, which is enough for parse_rows. A decoder
// may therefore say "not_observed" on the strength of it, whereas an unusable response leaves the
// fact "unknown". The "data" inside "pageHelp" is not read.
const std::string empty_result = R"({"actionErrors":[],"pageHelp":{"data":[],"total":0},"result":[]})";
// Stands for a page served with status 200 in place of JSON. The status passes, the parse does
// not, so the response is unusable.
const std::string html_page = "<!DOCTYPE html><html><body>blocked</body></html>";

// The four SSE bodies in request order, each a usable empty reply until a case replaces it. The
// order of the members matters: table rows fill them by position, as in {other, other, other,
// other}, and C++ wants designated initialisers in declaration order.
struct SseResponses {
  std::string current = empty_result;
  std::string suspended = empty_result;
  std::string terminated = empty_result;
  std::string regulatory = empty_result;
  int terminated_status = 200;
};

// Decodes one set of bodies under the shared date and time. The scopes given here are what the
// facts later show after "@", so they have to match the texts in the tables.
ExchangeOfficialEvidenceV1 decode_sse(const SseResponses& r, const std::string& symbol = "600000") {
  auto evidence =
      ex::decode_sse_official_evidence_v1(symbol, effective, retrieved, response("sse-current-listing", r.current),
                                          response("sse-suspended-listing", r.suspended),
                                          response("sse-terminated-listing", r.terminated, r.terminated_status),
                                          response("sse-regulatory-measures", r.regulatory));
  // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot stand in a
  // function that returns one. The message is streamed on failure alone, so error() is not called
  // on an expected that holds a value.
  EXPECT_TRUE(evidence.has_value()) << evidence.error().message();
  // After a failed decode the caller gets a default record with no receipts and no references. The
  // size assertions in the tests then stop before an element is indexed.
  return evidence.value_or(ExchangeOfficialEvidenceV1{});
}

// The status applies to the listing response; the regulatory one is sent with 200. To make the
// regulatory report unusable, a test passes a body without rows.
ExchangeOfficialEvidenceV1 decode_szse(const std::string& listing, const std::string& regulatory,
                                       int listing_status = 200, const std::string& symbol = "000001") {
  auto evidence = ex::decode_szse_official_evidence_v1(
      symbol, effective, retrieved, response("szse-listed-securities-report", listing, listing_status),
      response("szse-regulatory-measures-report", regulatory));
  EXPECT_TRUE(evidence.has_value()) << evidence.error().message();
  return evidence.value_or(ExchangeOfficialEvidenceV1{});
}

// observation, value and resting scope of a fact in one line, for tables.
std::string brief(const ExchangeOfficialFactV1& f) { return f.observation + " " + f.value + " @" + f.source_scope; }

// Wraps the rows in the Shenzhen shape, a top-level array of objects with a "data" array. Passing
// "[]" gives an unusable response, not an empty one, because this shape needs at least one element
// in some "data" array. That is the opposite of `empty_result`, where an empty "result" is
// accepted.
std::string szse_report(const std::string& rows_json) {
  return R"([{"metadata":{"catalogid":"1110","tabkey":"tab1"},"data":)" + rows_json + R"(,"error":null}])";
}

// Pins which message wins when several arguments are bad: the symbol first, then a blank date,
// then its encoding, then the time.
TEST(ExchangeRequestCheck, SymbolScopeThenEffectiveDateThenTime) {
  struct Case {
    std::string exchange, symbol, effective_at;
    std::uint64_t time;
    std::string error;  // empty: valid
  };
  // One text serves a symbol of the other exchange, a malformed symbol and an exchange name that
  // is not known, such as "BSE" or the lower-case "sse".
  const std::string scope = "symbol does not belong to the requested SSE/SZSE stock scope";
  const std::string blank = "effective_at must not be blank";
  const std::string zero = "retrieved_at_unix_ms must be greater than zero";
  // The date is echoed into every record, so it must be text a JSON document can hold.
  const std::string utf8 = "effective_at must be valid UTF-8";
  // Rows with two faults fix the order: ("SSE", "000001", " ", 0) has a wrong symbol, a blank date
  // and a zero time, and reports the symbol; "2024-12-23\xFF" with time 0 reports the encoding.
  // The byte rows are ill-formed in three ways: \xFF occurs nowhere in UTF-8, \xC0\xAF is an
  // overlong form, and \xED\xA0\x80 encodes a surrogate.
  const Case cases[] = {
      {"SSE", "600000", "2024-12-23", 1, ""}, {"SSE", "688981", " not a date ", 1, ""},
      {"SZSE", "000001", "x", 1, ""},         {"SZSE", "300750", "x", 1, ""},
      {"SSE", "000001", "x", 1, scope},       {"SZSE", "600000", "x", 1, scope},
      {"SZSE", "830799", "x", 1, scope},      {"SSE", "sh600000", "x", 1, scope},
      {"SSE", "60000", "x", 1, scope},        {"SSE", "6000001", "x", 1, scope},
      {"SSE", "60000a", "x", 1, scope},       {"SSE", " 600000", "x", 1, scope},
      {"sse", "600000", "x", 1, scope},       {"BSE", "830799", "x", 1, scope},
      {"SSE", "000001", " ", 0, scope},       {"SZSE", "000001", " \t\r\n", 1, blank},
      {"SZSE", "000001", "", 0, blank},       {"SSE", "600000", "2024-12-23", 0, zero},
      {"SSE", "600000", "二〇二四年", 1, ""},  {"SSE", "600000", "2024-12-23\xFF", 0, utf8},
      {"SZSE", "000001", "\xC0\xAF", 1, utf8}, {"SZSE", "000001", "\xED\xA0\x80", 1, utf8},
  };
  for (const Case& c : cases) {
    auto checked = ex::validate_decode_request(c.exchange, c.symbol, c.effective_at, c.time);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.exchange << " " << c.symbol;
    } else {
      // Must stop the test here on failure, because error() on an expected that holds a value is
      // undefined behaviour.
      ASSERT_FALSE(checked.has_value()) << c.exchange << " " << c.symbol;
      // Compared apart from the message, so that a caller can branch on the kind without reading
      // text.
      EXPECT_EQ(checked.error().kind, ex::ExchangeOfficialProviderError::Kind::InvalidExchangeOfficialRequest);
      EXPECT_EQ(checked.error().message(), c.error) << c.exchange << " " << c.symbol;
    }
  }
}

// Unusable responses are no error to a decoder, so an error returned here can come from the
// request check alone. The records that such responses would otherwise give are covered by the
// fact tables.
TEST(ExchangeRequestCheck, DecodersCheckBeforeReadingAnyResponse) {
  // Bad in both ways that count, status 500 and a body that is not JSON, and shared by all the
  // response arguments below.
  const auto bad = response("x", "not json", 500);
  // "000001" is a well-formed symbol but begins with 0, which belongs to Shenzhen, so the Shanghai
  // decoder refuses it.
  auto sse = ex::decode_sse_official_evidence_v1("000001", effective, retrieved, bad, bad, bad, bad);
  ASSERT_FALSE(sse.has_value());
  EXPECT_EQ(sse.error().message(), "symbol does not belong to the requested SSE/SZSE stock scope");
  // The same symbol is valid here, which lets the check go on to the date of two spaces and report
  // that instead.
  auto szse = ex::decode_szse_official_evidence_v1("000001", "  ", retrieved, bad, bad);
  ASSERT_FALSE(szse.has_value());
  EXPECT_EQ(szse.error().message(), "effective_at must not be blank");
}

// The table separates "[]" from nothing. An empty list means the exchange answered without rows,
// which a decoder may turn into "not_observed"; nothing means that no fact may rest on the
// response.
TEST(ExchangeRows, AcceptedShapesAndUnusableResponses) {
  // One level over the nesting limit of 1024. The closing brackets match in number, so the text is
  // well-formed JSON in everything but its depth.
  std::string deep(1025, '[');
  deep += std::string(1025, ']');
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> rows;  // compact JSON of the rows; none: unusable
  };
  // "result" wins when it is an array; as an object or null it gives way to "data", so
  // {"result":{"a":1},"data":[2]} yields [2]. In a top-level array the "data" arrays are joined in
  // order, and elements without one are passed over: [1,{"b":2}] and [4] give three rows. A byte
  // order mark before the brace makes the body unusable. The statuses 199, 299 and 300 mark both
  // edges of the accepted range.
  const Case cases[] = {
      {200, R"({"result":[{"a":1},2]})", R"([{"a":1},2])"},
      {299, R"({"result":[]})", "[]"},
      {200, R"({"result":[1],"data":[2]})", "[1]"},
      {200, R"({"result":{"a":1},"data":[2]})", "[2]"},
      {200, R"({"result":null,"data":[]})", "[]"},
      {200, R"({"pageHelp":{"data":[1]}})", std::nullopt},
      {200, R"({"result":"none"})", std::nullopt},
      {200, R"([{"data":[1,{"b":2}]},{"metadata":{}},3,{"data":[4]}])", R"([1,{"b":2},4])"},
      {200, R"([{"data":[]},{"data":{}}])", std::nullopt},
      {200, "[]", std::nullopt},
      {200, R"("text")", std::nullopt},
      {200, "null", std::nullopt},
      {200, "", std::nullopt},
      {200, html_page, std::nullopt},
      {200, "\xEF\xBB\xBF{\"result\":[]}", std::nullopt},
      {200, deep, std::nullopt},
      {404, R"({"result":[1]})", std::nullopt},
      {500, R"({"result":[1]})", std::nullopt},
      {199, R"({"result":[1]})", std::nullopt},
      {300, R"({"result":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto rows = ex::parse_rows(response("s", c.body, c.status));
    // Once both sides agree on having a value, the comparison below may dereference both. The body
    // is cut to 60 characters to keep the 2050 brackets of the deep case out of the message.
    ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.status << " " << c.body.substr(0, 60);
    if (rows) {
      EXPECT_EQ(json::write_compact(*rows), *c.rows) << c.body;
    }
  }
}

// Decoders find codes, names, titles and dates through this lookup or its markup-aware sibling, so
// a change in what counts as a value shifts many facts at once.
TEST(ExchangeRows, StringAliasTakesTheFirstKeyThatYieldsAValue) {
  // The order of this list decides, not the order of members in the row: {"b":"x","a":"y"} yields
  // "y".
  const std::vector<std::string_view> ab = {"a", "b"};
  struct Case {
    std::string row;
    std::string alias;
  };
  // Blank strings, null, booleans, arrays and objects yield nothing, and the search goes on to the
  // next key. Numbers are reduced to one spelling, so 600000, 6e5 and 600000.0 all become "600000"
  // and can equal a symbol; -0 becomes "0" and 1e21 is written out in full. 1e400 is beyond the
  // range of a double, so it is not finite and "b" is taken.
  const Case cases[] = {
      {R"({"a":" 600000\t","b":"x"})", "600000"},
      {R"({"a":" \r\n","b":"x"})", "x"},
      {R"({"a":"","b":"x"})", "x"},
      {R"({"a":null,"b":"x"})", "x"},
      {R"({"a":true,"b":"x"})", "x"},
      {R"({"a":["600000"],"b":{"c":1}})", ""},
      {R"({"b":"x","a":"y"})", "y"},
      {R"({"a":600000})", "600000"},
      {R"({"a":6e5})", "600000"},
      {R"({"a":600000.0})", "600000"},
      {R"({"a":1})", "1"},
      {R"({"a":-0})", "0"},
      {R"({"a":1.5})", "1.5"},
      {R"({"a":1e21})", "1000000000000000000000"},
      {R"({"a":1e400,"b":"x"})", "x"},
      {R"({"c":"x"})", ""},
      {R"(["a"])", ""},
      {R"("a")", ""},
  };
  for (const Case& c : cases) {
    // Parsed from text rather than built, so that spellings such as 6e5 and -0 reach the alias
    // through the real parser.
    auto row = json::parse(c.row);
    ASSERT_TRUE(row.has_value()) << c.row;
    EXPECT_EQ(ex::string_alias(*row, ab), c.alias) << c.row;
  }
}

// A match needs equality of the whole code after trimming; "6000000" merely begins with the symbol
// and is left out.
TEST(ExchangeRows, MatchingRowsCompareTheCodeExactly) {
  // Rows 1 to 3 match: a string code, a numeric code, and a blank first key that gives way to "
  // 600000 ", which is trimmed. Row 4 does not, because "600001" under the earlier key already
  // yields a value and the matching "SECURITY_CODE" is not reached. The bare string "600000" is no
  // object and so has no code.
  const std::string body =
      R"({"result":[{"A_STOCK_CODE":"600000","n":1},{"COMPANY_CODE":600000,"n":2},{"A_STOCK_CODE":"","SECURITY_CODE":" 600000 ","n":3},)"
      R"({"A_STOCK_CODE":"600001","SECURITY_CODE":"600000","n":4},{"SEC_NAME_CN":"x"},"600000",{"A_STOCK_CODE":"6000000"}]})";
  auto matched = ex::matching_rows(response("s", body), "600000", ex::keys::sse_listing_code);
  ASSERT_TRUE(matched.has_value());
  // The "n" members label the rows, so this checks both which rows were kept and that they stay in
  // response order.
  std::vector<double> order;
  for (const auto& row : *matched) order.push_back(row.find("n")->as_double());
  EXPECT_EQ(order, (std::vector<double>{1, 2, 3}));

  // The same body with status 503 gives nothing rather than an empty list; callers rely on that
  // difference.
  EXPECT_FALSE(ex::matching_rows(response("s", body, 503), "600000", ex::keys::sse_listing_code).has_value());
  // A code sent as a number loses its leading zeros and never matches.
  auto szse = ex::matching_rows(response("s", szse_report(R"([{"agdm":1},{"zqdm":"000001"}])")), "000001",
                                ex::keys::szse_listing_code);
  ASSERT_TRUE(szse.has_value());
  EXPECT_EQ(json::write_compact(*szse), R"([{"zqdm":"000001"}])");
}

// Covers how the four responses combine. The current listing supplies the listing fact and the
// name. A row in the suspended or terminated list is used for the listing when the current one has
// none. The warning fact looks for a terminated row first and then at the name.
TEST(SseDecoder, FactTable) {
  struct Case {
    const char* name;
    SseResponses responses;
    // Expected facts in the form brief() gives. An unknown fact has an empty value and the scope
    // "unresolved", which is why "unknown  @unresolved" has two spaces; a single one would not
    // compare equal.
    std::string listing, st, delisting, suspension, enforcement;
  };
  // Usable, with a row for the default symbol and a name without a marker: the starting point from
  // which the other cases depart.
  const std::string listed = sse_listing({{"600000", "浦发银行"}});
  // Usable and not empty, yet about another company. It shows that absence is judged by the symbol
  // and not by whether the response has rows.
  const std::string other = sse_listing({{"600001", "别家公司"}});
  // "*ST" makes both the ST and the warning fact present; plain "ST" makes only the first present.
  // Ruling out a warning takes two things, a name without "*ST" and a usable terminated list, so
  // the HTML page in the "terminated unusable" case turns the answer from "not_observed" to
  // "unknown". A name found in the suspended or terminated list is not used for ST. Being in no
  // listing leaves the listing "unknown", not "not_observed".
  const Case cases[] = {
      {"listed, ordinary name",
       {listed},
       "present listed @sse-current-listing",
       "not_observed 浦发银行 @sse-current-listing",
       "not_observed 浦发银行 @sse-current-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"*ST name",
       {sse_listing({{"600000", "*ST浦发"}})},
       "present listed @sse-current-listing",
       "present *ST浦发 @sse-current-listing",
       "present *ST浦发 @sse-current-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"ST name, terminated usable without a row",
       {sse_listing({{"600000", "  ST浦发 "}})},
       "present listed @sse-current-listing",
       "present ST浦发 @sse-current-listing",
       "not_observed ST浦发 @sse-current-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"ST name, terminated unusable",
       {.current = sse_listing({{"600000", "ST浦发"}}), .terminated = html_page},
       "present listed @sse-current-listing",
       "present ST浦发 @sse-current-listing",
       "unknown  @unresolved",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"lower-case st is no marker",
       {sse_listing({{"600000", "st浦发"}})},
       "present listed @sse-current-listing",
       "not_observed st浦发 @sse-current-listing",
       "not_observed st浦发 @sse-current-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"listed without a name",
       {sse_listing({{"600000", ""}})},
       "present listed @sse-current-listing",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"in no listing",
       {other, other, other, other},
       "unknown  @unresolved",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"on the suspended list only",
       {.current = empty_result, .suspended = sse_listing({{"600000", "停牌名"}})},
       "present suspended-list @sse-suspended-listing",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "present exchange-suspended-list @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"on the terminated list only",
       {.current = empty_result, .terminated = sse_listing({{"600000", "退市名"}})},
       "present terminated @sse-terminated-listing",
       "unknown  @unresolved",
       "present terminated @sse-terminated-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"current and terminated: the current listing decides listing, the terminated one the warning",
       {.current = listed, .terminated = sse_listing({{"600000", "x"}})},
       "present listed @sse-current-listing",
       "not_observed 浦发银行 @sse-current-listing",
       "present terminated @sse-terminated-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"every response an HTML page",
       {html_page, html_page, html_page, html_page},
       "unknown  @unresolved",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "unknown  @unresolved"},
      {"current listing HTML, suspended listing has the row",
       {.current = html_page, .suspended = sse_listing({{"600000", "x"}})},
       "present suspended-list @sse-suspended-listing",
       "unknown  @unresolved",
       "unknown  @unresolved",
       "present exchange-suspended-list @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
      {"code as a number",
       {R"({"result":[{"COMPANY_CODE":600000,"COMPANY_ABBR":"浦发银行"}]})"},
       "present listed @sse-current-listing",
       "not_observed 浦发银行 @sse-current-listing",
       "not_observed 浦发银行 @sse-current-listing",
       "not_observed not-in-exchange-suspended-list-response @sse-suspended-listing",
       "not_observed no-reference-in-bounded-exchange-response @sse-regulatory-measures"},
  };
  for (const Case& c : cases) {
    // Set before the decode, so that a failure reported inside decode_sse also names its case.
    SCOPED_TRACE(c.name);
    const ExchangeOfficialEvidenceV1 e = decode_sse(c.responses);
    EXPECT_EQ(brief(e.listing_status), c.listing);
    EXPECT_EQ(brief(e.st_status), c.st);
    EXPECT_EQ(brief(e.delisting_warning_status), c.delisting);
    EXPECT_EQ(brief(e.suspension_status), c.suspension);
    EXPECT_EQ(brief(e.enforcement_status), c.enforcement);
  }
}

// Follows a single record with one unusable response through its unknowns, its facts and its
// receipts.
TEST(SseDecoder, FactsCarryTheirResponseAndUnknownsAreListedInOrder) {
  SseResponses r;
  // Not JSON, so this receipt alone should read "unusable" while the record as a whole still
  // decodes.
  r.terminated = "<html>";
  // Has neither "actionErrors" nor "pageHelp": the "result" array by itself makes the reply
  // usable.
  r.regulatory = R"({"result":[]})";
  const ExchangeOfficialEvidenceV1 e = decode_sse(r);
  // In no listing, terminated unusable: listing, ST and warning unknown.
  EXPECT_EQ(e.explicit_unknowns, (std::vector<std::string>{"listing_status", "st_status", "delisting_warning_status",
                                                           "current_intraday_trading_halt_status",
                                                           "sse_enforcement_history_is_page_bounded"}));
  // An unknown fact names no address and no digest, since it rests on no response. It still
  // carries the date and time of the request, so a reader can tell when the question was asked.
  const ExchangeOfficialFactV1& unknown = e.listing_status;
  EXPECT_EQ(unknown.metric, "listing_status");
  EXPECT_EQ(unknown.value, "");
  EXPECT_EQ(unknown.source_uri, "");
  EXPECT_EQ(unknown.raw_evidence_digest, "");
  EXPECT_EQ(unknown.effective_at, effective);
  EXPECT_EQ(unknown.retrieved_at_unix_ms, retrieved);

  // "not_observed" is a finding about a particular reply, so unlike an unknown fact it keeps that
  // reply's address and digest.
  const ExchangeOfficialFactV1& suspension = e.suspension_status;
  // An equal copy made from the same scope and body as the one inside decode_sse, to take the
  // expected address and digest from.
  const auto suspended = response("sse-suspended-listing", empty_result);
  EXPECT_EQ(suspension.source_uri, suspended.source_uri);
  EXPECT_EQ(suspension.raw_evidence_digest, digest_of(suspended));
  EXPECT_EQ(suspension.retrieved_at_unix_ms, retrieved);

  // Guards the indexing below; a failed decode would leave the list empty.
  ASSERT_EQ(e.receipts.size(), 4u);
  // By request order: the third, the terminated list, is the one replaced by "<html>".
  const char* statuses[] = {"decoded", "decoded", "unusable", "decoded"};
  const char* scopes[] = {"sse-current-listing", "sse-suspended-listing", "sse-terminated-listing",
                          "sse-regulatory-measures"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.receipts[i].source_scope, scopes[i]);
    EXPECT_EQ(e.receipts[i].decoder_status, statuses[i]);
    EXPECT_EQ(e.receipts[i].content_type, "unavailable-from-client");
    EXPECT_EQ(e.receipts[i].effective_at, effective);
    EXPECT_EQ(e.receipts[i].retrieved_at_unix_ms, retrieved);
  }
  // An unusable body is digested like any other, so the receipt still ties the record to what was
  // received.
  EXPECT_EQ(e.receipts[2].raw_evidence_digest, "sha256:" + ashare::digest::sha256_hex("<html>"));
  EXPECT_TRUE(e.regulatory_disclosures.empty());
}

// Also covers how a reference gets its address: from the row when that can be made into an https
// address, otherwise from the response.
TEST(SseDecoder, RegulatoryRowsBecomeReferencesInResponseOrder) {
  SseResponses r;
  r.current = sse_listing({{"600000", "浦发银行"}});
  r.regulatory =
      R"({"result":[)"
      R"({"extSECURITY_CODE":"600000","docURL":"http://www.sse.com.cn/disclosure/a.pdf","extWTFL":"监管警示",)"
      R"("docTitle":" 关于对某公司予以监管警示的决定 ","extTeacher":"某公司","createTime":"2024-06-01 10:00:00"},)"
      R"({"stockcode":"600001","docURL":"https://www.sse.com.cn/other.pdf"},)"
      R"({"stockcode":600000,"docURL":"/disclosure/b.pdf","type":"纪律处分","title":"二"},)"
      R"({"SECURITY_CODE":"600000","docURL":"","url":"www.sse.com.cn/c.pdf","bt":"三","createTime":20240102},)"
      R"({"stockcode":"600000","url":"https://www.sse.com.cn/d.pdf"},)"
      R"({"stockcode":"600000","ck":"ftp://x/e.pdf","publishTime":"2024-01-03"})"
      R"(]})";
  const ExchangeOfficialEvidenceV1 e = decode_sse(r);
  // The count is of matching rows, so it equals the size of the reference list, and the row of the
  // other company does not add to it.
  EXPECT_EQ(brief(e.enforcement_status), "present exchange-regulatory-reference-count:5 @sse-regulatory-measures");
  // Rebuilt for its address, which two of the references fall back to, and for its digest, which
  // the references share.
  const auto regulatory = response("sse-regulatory-measures", r.regulatory);
  // Must hold before the loop, which indexes five elements.
  ASSERT_EQ(e.regulatory_disclosures.size(), 5u);
  const std::string uris[] = {"https://www.sse.com.cn/disclosure/a.pdf", regulatory.source_uri,
                              "https://www.sse.com.cn/c.pdf", "https://www.sse.com.cn/d.pdf", regulatory.source_uri};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& ref = e.regulatory_disclosures[i];
    EXPECT_EQ(ref.source_uri, uris[i]) << i;
    EXPECT_EQ(ref.exchange, "SSE");
    EXPECT_EQ(ref.symbol, "600000");
    EXPECT_EQ(ref.category, "exchange-regulatory");
    EXPECT_EQ(ref.retrieved_at_unix_ms, retrieved);
    EXPECT_EQ(ref.raw_evidence_digest, digest_of(regulatory));
  }
  const auto& first = e.regulatory_disclosures[0];
  EXPECT_EQ(first.action_type, "监管警示");
  // The title in the row has a space at each end; both are trimmed.
  EXPECT_EQ(first.title, "关于对某公司予以监管警示的决定");
  EXPECT_EQ(first.subject, "某公司");
  EXPECT_EQ(first.published_at, "2024-06-01 10:00:00");
  EXPECT_EQ(e.regulatory_disclosures[1].action_type, "纪律处分");
  EXPECT_EQ(e.regulatory_disclosures[1].title, "二");
  // A text that the row lacks becomes an empty string, and the reference is kept all the same.
  EXPECT_EQ(e.regulatory_disclosures[1].subject, "");
  EXPECT_EQ(e.regulatory_disclosures[1].published_at, "");
  // Sent as the number 20240102 and turned into text. Dates are passed on as the exchange wrote
  // them, in whatever form, so they cannot be compared with one another without further work.
  EXPECT_EQ(e.regulatory_disclosures[2].published_at, "20240102");
  EXPECT_EQ(e.regulatory_disclosures[4].published_at, "2024-01-03");
}

// Shenzhen has two responses and no suspended or terminated list. The listing report therefore
// decides the listing, ST and warning facts by itself, and suspension cannot be settled by any
// input.
TEST(SzseDecoder, FactTableAndUnknowns) {
  struct Case {
    const char* name;
    std::string listing;
    int listing_status;
    std::string regulatory;
    std::string listing_fact, st, delisting, enforcement;
  };
  // Holds a row of another company on purpose. With no row at all the report would be unusable,
  // and the enforcement fact would read "unknown" instead of "not_observed".
  const std::string no_measures = szse_report(R"([{"gsdm":"000002","xxbt":"x"}])");
  // In the blocked case the body is of the accepted {"result":[...]} shape and even holds the
  // symbol; the status 403 alone keeps it from being read. Its regulatory report has no rows, so
  // that fact is unknown too. In "two measures" the code appears under two different keys, and the
  // "000002" row between them is not counted.
  const Case cases[] = {
      {"listed", szse_report(R"([{"agdm":"000001","agjc":"平安银行"}])"), 200, no_measures,
       "present listed @szse-listed-securities-report", "not_observed 平安银行 @szse-listed-securities-report",
       "not_observed 平安银行 @szse-listed-securities-report",
       "not_observed no-reference-in-bounded-exchange-response @szse-regulatory-measures-report"},
      {"*ST", szse_report(R"([{"zqdm":"000001","zqjc":"*ST平安"}])"), 200, no_measures,
       "present listed @szse-listed-securities-report", "present *ST平安 @szse-listed-securities-report",
       "present *ST平安 @szse-listed-securities-report",
       "not_observed no-reference-in-bounded-exchange-response @szse-regulatory-measures-report"},
      {"ST", szse_report(R"([{"zqdm":"000001","zqjc":"ST平安"}])"), 200, no_measures,
       "present listed @szse-listed-securities-report", "present ST平安 @szse-listed-securities-report",
       "not_observed ST平安 @szse-listed-securities-report",
       "not_observed no-reference-in-bounded-exchange-response @szse-regulatory-measures-report"},
      {"code as the number 1 never matches", szse_report(R"([{"agdm":1,"agjc":"平安银行"}])"), 200, no_measures,
       "unknown  @unresolved", "unknown  @unresolved", "unknown  @unresolved",
       "not_observed no-reference-in-bounded-exchange-response @szse-regulatory-measures-report"},
      {"listing blocked (403), report without rows", R"({"result":[{"agdm":"000001","agjc":"平安银行"}]})", 403,
       szse_report("[]"), "unknown  @unresolved", "unknown  @unresolved", "unknown  @unresolved",
       "unknown  @unresolved"},
      {"two measures", szse_report(R"([{"agdm":"000001","agjc":"平安银行"}])"), 200,
       szse_report(R"([{"gsdm":"000001","xxbt":"一"},{"gsdm":"000002"},{"zqdm":"000001","hjbt":"二"}])"),
       "present listed @szse-listed-securities-report", "not_observed 平安银行 @szse-listed-securities-report",
       "not_observed 平安银行 @szse-listed-securities-report",
       "present exchange-regulatory-reference-count:2 @szse-regulatory-measures-report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeOfficialEvidenceV1 e = decode_szse(c.listing, c.regulatory, c.listing_status);
    EXPECT_EQ(brief(e.listing_status), c.listing_fact);
    EXPECT_EQ(brief(e.st_status), c.st);
    EXPECT_EQ(brief(e.delisting_warning_status), c.delisting);
    EXPECT_EQ(brief(e.suspension_status), "unknown  @unresolved");
    EXPECT_EQ(brief(e.enforcement_status), c.enforcement);
    // Suspension is always unknown, so always listed, before the three extras.
    const auto& u = e.explicit_unknowns;
    // With fewer than three entries, the end() - 3 below would step outside the vector.
    ASSERT_GE(u.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(u.end() - 3, u.end()),
              (std::vector<std::string>{"current_intraday_trading_halt_status", "szse_delisted_security_register",
                                        "szse_response_is_page_bounded"}));
    // Searches the part before the three fixed entries, so the name has to be listed as an
    // unresolved fact ahead of them.
    EXPECT_NE(std::find(u.begin(), u.end() - 3, "suspension_status"), u.end() - 3);
    ASSERT_EQ(e.receipts.size(), 2u);
    // The receipt keeps the status as received, 403 included, so a reader can see why a response
    // was not used.
    EXPECT_EQ(e.receipts[0].http_status, c.listing_status);
  }
  // The two responses are unusable for different reasons, the first by its status and the second
  // for want of rows, which leaves the five facts unknown. The list then shows the full order: the
  // facts in record order, followed by the three fixed entries.
  const ExchangeOfficialEvidenceV1 blocked = decode_szse(R"({"result":[]})", szse_report("[]"), 403);
  EXPECT_EQ(blocked.explicit_unknowns,
            (std::vector<std::string>{"listing_status", "st_status", "delisting_warning_status", "suspension_status",
                                      "enforcement_status", "current_intraday_trading_halt_status",
                                      "szse_delisted_security_register", "szse_response_is_page_bounded"}));
  EXPECT_EQ(blocked.receipts[0].decoder_status, "unusable");
  EXPECT_EQ(blocked.receipts[1].decoder_status, "unusable");

  // A regulatory row with its fields filled in, read through the Shenzhen names for address,
  // title, subject and date.
  const ExchangeOfficialEvidenceV1 two = decode_szse(
      szse_report(R"([{"agdm":"000001"}])"),
      szse_report(
          R"([{"gsdm":"000001","xxbt":"一","fujian":"http://reportdocs.static.szse.cn/a.pdf","gsjc":"平安银行","xxfbrq":"2024-03-01"}])"));
  ASSERT_EQ(two.regulatory_disclosures.size(), 1u);
  EXPECT_EQ(two.regulatory_disclosures[0].exchange, "SZSE");
  // The raising of http to https applies to this host as well, and host and path stay as they
  // were.
  EXPECT_EQ(two.regulatory_disclosures[0].source_uri, "https://reportdocs.static.szse.cn/a.pdf");
  EXPECT_EQ(two.regulatory_disclosures[0].subject, "平安银行");
  EXPECT_EQ(two.regulatory_disclosures[0].published_at, "2024-03-01");
}

TEST(SzseDecoder, ANameIsTheTextOfItsLink) {
  // The listed-securities report sends the short name as a link to the
  // company's page, with the code under "agdm".
  auto link = [](const std::string& code, const std::string& name) {
    return "<a href='/certificate/individual/index.html?code=" + code + "' target='_blank'><u>" + name + "</u></a>";
  };
  // Gives the row further columns beside code and name, as a fuller report would have. Writing it
  // through the JSON writer escapes the markup, so a link can be passed as it is.
  auto listing = [](const std::string& code, const std::string& name) {
    json::Value row;
    row.set("bk", "主板");
    row.set("agdm", code);
    row.set("agjc", name);
    row.set("agssrq", "1990-12-10");
    row.set("agzgb", "1,058,536,842");
    return szse_report(json::write_compact(json::Array{std::move(row)}));
  };
  struct Case {
    std::string code, agjc;
    std::string st, delisting;
  };
  // The marker is looked for in the text that remains once markup is gone; a name still beginning
  // with "<a" would show no ST at all. For " TCL&amp;科技 " the tags go, "&amp;" becomes "&" and the
  // outer spaces are trimmed, giving "TCL&科技". "&#65;" is the numeric reference for "A".
  const Case cases[] = {
      {"000005", link("000005", "ST星源"), "present ST星源", "not_observed ST星源"},
      {"000615", link("000615", "*ST美谷"), "present *ST美谷", "present *ST美谷"},
      {"000001", link("000001", "平安银行"), "not_observed 平安银行", "not_observed 平安银行"},
      {"000100", link("000100", " TCL&amp;科技 "), "not_observed TCL&科技", "not_observed TCL&科技"},
      {"000002", "万科&#65;", "not_observed 万科A", "not_observed 万科A"},
      // Markup around the marker still shows it.
      {"000004", "<b>*</b>ST<i>国华</i>", "present *ST国华", "present *ST国华"},
      // A link with no text names nothing.
      {"000006", link("000006", " "), "unknown ", "unknown "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agjc);
    // The empty regulatory report is unusable, which affects the enforcement fact but none of
    // those checked here.
    const ExchangeOfficialEvidenceV1 e = decode_szse(listing(c.code, c.agjc), szse_report("[]"), 200, c.code);
    // Holds for the link without text too: the listing rests on the code, and a missing name
    // leaves only the two name facts unknown.
    EXPECT_EQ(brief(e.listing_status), "present listed @szse-listed-securities-report");
    // For an unknown fact the table gives "unknown " with a trailing space, so adding "
    // @unresolved" produces the two spaces of brief().
    const std::string scope = c.st.starts_with("unknown") ? " @unresolved" : " @szse-listed-securities-report";
    EXPECT_EQ(brief(e.st_status), c.st + scope);
    EXPECT_EQ(brief(e.delisting_warning_status), c.delisting + scope);
  }
  // A name key whose text is blank gives way to the next name key.
  const ExchangeOfficialEvidenceV1 next =
      decode_szse(szse_report(R"([{"agdm":"000001","agjc":"<a href='x'></a>","gsjc":"平安银行"}])"), szse_report("[]"));
  // The link under "agjc" has no text, so "gsjc" supplies the name. The emptiness is judged after
  // the tags are removed, not on the raw string.
  EXPECT_EQ(brief(next.st_status), "not_observed 平安银行 @szse-listed-securities-report");
  // The code is compared as sent: a code inside markup matches nothing.
  const ExchangeOfficialEvidenceV1 coded =
      decode_szse(szse_report(R"([{"agdm":"<u>000001</u>","agjc":"平安银行"}])"), szse_report("[]"));
  EXPECT_EQ(brief(coded.listing_status), "unknown  @unresolved");
}

// Markup is removed from the Shanghai name and from the subject, action type and title of a
// reference, so that a reader compares plain text.
TEST(SseDecoder, NamesAndReferenceTextsAreReadAsText) {
  SseResponses r;
  // The symbol differs from the default one, so it is passed to decode_sse below; otherwise no row
  // would match.
  r.current = sse_listing({{"600145", "<span>*ST新亿</span>"}});
  // The regulatory reply names the company in "extGSJC" and leaves
  // "extTeacher" empty or out.
  r.regulatory =
      R"({"actionErrors":[],"pageHelp":{"pageNo":1,"pageSize":25,"total":3},"result":[)"
      R"({"createTime":"2021-05-21 17:03:57","docTitle":"关于*ST新亿2020年年度报告的信息披露监管问询函",)"
      R"("docURL":"http://www.sse.com.cn/disclosure/credibility/supervision/inquiries/a.pdf","extGSJC":"*ST新亿",)"
      R"("extSECURITY_CODE":"600145","extTeacher":"","extWTFL":"问询函","extYEAR":"2021"},)"
      R"({"createTime":"2021-03-02 16:00:00","docTitle":"关于&lt;*ST新亿&gt;的监管工作函","extGSJC":" <b>*ST新亿</b> ",)"
      R"("extSECURITY_CODE":"600145","extTeacher":null,"extWTFL":"<span>监管工作函</span>"},)"
      R"({"extGSJC":"新亿股份","extSECURITY_CODE":"600145","extTeacher":"新疆亿路万源实业控股股份有限公司"}]})";
  const ExchangeOfficialEvidenceV1 e = decode_sse(r, "600145");
  // Without the removal of the span, the name would begin with "<" and the marker would be missed.
  EXPECT_EQ(brief(e.st_status), "present *ST新亿 @sse-current-listing");
  EXPECT_EQ(brief(e.delisting_warning_status), "present *ST新亿 @sse-current-listing");
  std::vector<std::string> read;  // subject | action type | title
  // Joins three texts into one line per reference, so that a single comparison covers content,
  // order and number. An empty text shows as nothing between the bars.
  for (const auto& ref : e.regulatory_disclosures) read.push_back(ref.subject + " | " + ref.action_type + " | " + ref.title);
  // Row one has an empty "extTeacher" and row two a null one, so both take "extGSJC". Row three
  // has both, and "extTeacher" wins. In the second title "&lt;" and "&gt;" become angle brackets
  // that stay in the text, since they are decoded entities and not tags.
  EXPECT_EQ(read, (std::vector<std::string>{
                      "*ST新亿 | 问询函 | 关于*ST新亿2020年年度报告的信息披露监管问询函",
                      "*ST新亿 | 监管工作函 | 关于<*ST新亿>的监管工作函",
                      // The earlier subject keys keep their place before it.
                      "新疆亿路万源实业控股股份有限公司 |  | ",
                  }));
}

// Fixes the exact bytes that are hashed. A change in separator, order or line ends would give new
// digests for the same responses, and stored records could no longer be checked against them.
TEST(ExchangeDigest, AggregateDigestOverScopesAddressesAndBodies) {
  // Mixes an error status, an empty body and a character outside ASCII, so the digest is shown to
  // take bodies as bytes, whether or not they can be decoded.
  const std::vector<ExchangeOfficialResponse> responses = {
      response("sse-current-listing", "{\"result\":[]}"), response("sse-suspended-listing", "<html>", 500),
      response("sse-terminated-listing", ""), response("sse-regulatory-measures", "π")};
  // Builds the hashed text independently: scope, address and body, with a line feed after each of
  // the first two and none after the body.
  std::string joined;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    // The separator stands between responses, not before the first or after the last; four
    // responses have three of them.
    if (i > 0) joined += "\n---kestrane-official-response---\n";
    joined += responses[i].source_scope + "\n" + responses[i].source_uri + "\n" + responses[i].body;
  }
  const std::string expected = "sha256:" + ashare::digest::sha256_hex(joined);
  EXPECT_EQ(ex::aggregate_digest(responses), expected);
  EXPECT_EQ(ex::aggregate_digest(responses), ex::aggregate_digest(responses));

  // Feeds the same bodies through the decoder, whose helper uses the same scopes and so the same
  // addresses. Here the second response has status 200 where the list above gave it 500.
  SseResponses r;
  r.current = responses[0].body;
  r.suspended = responses[1].body;
  r.terminated = responses[2].body;
  r.regulatory = responses[3].body;
  // The status is no part of the digest.
  EXPECT_EQ(decode_sse(r).raw_evidence_digest, expected);

  // One character of any body, scope or address changes it.
  for (std::size_t i = 0; i < responses.size(); ++i) {
    for (int part = 0; part < 3; ++part) {
      // A fresh copy for each round, so exactly one of the twelve texts differs from the original
      // at a time.
      auto changed = responses;
      std::string& text = part == 0 ? changed[i].body : part == 1 ? changed[i].source_scope : changed[i].source_uri;
      text += "x";
      EXPECT_NE(ex::aggregate_digest(changed), expected) << i << " " << part;
    }
  }
  EXPECT_EQ(ex::aggregate_digest({}), "sha256:" + ashare::digest::sha256_hex(""));
}

// Compares whole texts, because the order of keys and the form of numbers are part of what readers
// of these records depend on.
TEST(ExchangeRecords, JsonFormsKeepEveryKeyInOrder) {
  // The spaces around the date have to survive, and the time 7 has to appear as the text "7".
  const ExchangeOfficialFactV1 unknown = ex::unknown_fact("suspension_status", " 2024-12-23 ", 7);
  EXPECT_EQ(json::write_compact(json::to_json(unknown)),
            R"({"contract":"kestrane.exchange-official-fact.v1","metric":"suspension_status","observation":"unknown",)"
            R"("value":"","source_scope":"unresolved","source_uri":"","effective_at":" 2024-12-23 ",)"
            R"("retrieved_at_unix_ms":"7","raw_evidence_digest":""})");

  const auto r = response("szse-listed-securities-report", "[]", 403);
  // The largest 64-bit value shows why times are written as text: many JSON readers hold numbers
  // as doubles, which are exact for integers only up to 2^53. The status is small and stays a
  // plain number.
  EXPECT_EQ(
      json::write_compact(json::to_json(ex::receipt(r, "d", 18446744073709551615ULL))),
      R"({"contract":"kestrane.exchange-official-receipt.v1","source_scope":"szse-listed-securities-report",)"
      R"("source_uri":"https://query.example.cn/szse-listed-securities-report?q=1","effective_at":"d",)"
      R"("retrieved_at_unix_ms":"18446744073709551615","http_status":403,"content_type":"unavailable-from-client",)"
      R"("raw_evidence_digest":")" +
          digest_of(r) + R"(","decoder_status":"unusable"})");

  // A row with nothing but its code. The texts it lacks are written as empty strings, not left
  // out, and the address falls back to that of the response.
  auto row = json::parse(R"({"gsdm":"000001"})");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(json::write_compact(json::to_json(ex::disclosure_reference("SZSE", "000001", *row, r, 9))),
            R"({"contract":"kestrane.exchange-official-disclosure-reference.v1","exchange":"SZSE","symbol":"000001",)"
            R"("category":"exchange-regulatory","action_type":"","title":"","subject":"","published_at":"",)"
            R"("source_uri":"https://query.example.cn/szse-listed-securities-report?q=1","retrieved_at_unix_ms":"9",)"
            R"("raw_evidence_digest":")" +
                digest_of(r) + R"("})");

  // Decoded from the default bodies, which are usable and empty, so the lists of the record are
  // tested in their shortest form.
  const json::Value evidence = json::to_json(decode_sse({}));
  // The readiness record is included, not nested: its three keys follow "policy_evaluation" at the
  // top level, and no key "readiness" appears.
  EXPECT_EQ(tests::support::keys_of(evidence), (std::vector<std::string>{"contract",
                                                                         "provider_id",
                                                                         "source_class",
                                                                         "exchange",
                                                                         "symbol",
                                                                         "effective_at",
                                                                         "retrieved_at_unix_ms",
                                                                         "raw_evidence_digest",
                                                                         "listing_status",
                                                                         "st_status",
                                                                         "delisting_warning_status",
                                                                         "suspension_status",
                                                                         "enforcement_status",
                                                                         "regulatory_disclosures",
                                                                         "receipts",
                                                                         "explicit_unknowns",
                                                                         "follows_complete_policy",
                                                                         "policy_evaluation",
                                                                         "investment_ready",
                                                                         "recommendation_eligible",
                                                                         "readiness_blockers"}));
  const std::string text = json::write_compact(evidence);
  EXPECT_NE(
      text.find(R"("contract":"kestrane.exchange-official-evidence.v1","provider_id":"sse-szse-official-bounded",)"
                R"("source_class":"official-exchange","exchange":"SSE","symbol":"600000",)"
                R"("effective_at":"2024-12-23","retrieved_at_unix_ms":"1734940800123")"),
      std::string::npos);
  // An empty list is written as [] and keeps its key.
  EXPECT_NE(text.find(R"("regulatory_disclosures":[],"receipts":[{)"), std::string::npos);
  // The search text ends with the closing bracket and brace, so it also pins the blockers as the
  // last member of the record. Both flags are false although the record decoded without error: no
  // set of responses can make it count as clearance.
  EXPECT_NE(text.find(R"("follows_complete_policy":false,"policy_evaluation":"incomplete","investment_ready":false,)"
                      R"("recommendation_eligible":false,"readiness_blockers":[)"
                      R"("official-exchange-evidence-is-only-one-policy-input",)"
                      R"("unknown-and-not-observed-values-are-not-clearance",)"
                      R"("current-trading-halt-and-limit-accessibility-require-separate-evidence",)"
                      R"("csrc-court-audit-governance-pledging-and-corporate-action-evidence-required",)"
                      R"("complete-point-in-time-policy-evaluation-and-named-review-required"]})"),
            std::string::npos);
}

// The declaration is compared as a whole, so adding or rewording a limitation needs a change here
// as well. The maximum of 4 is the number of Shanghai requests; Shenzhen needs two.
TEST(ExchangeRecords, CapabilityIsFixed) {
  const std::string text = json::write_compact(json::to_json(ex::exchange_official_capability_v1()));
  EXPECT_EQ(
      text,
      R"({"contract":"kestrane.exchange-official-capability.v1","provider_id":"sse-szse-official-bounded",)"
      R"("source_class":"official-exchange","supported_exchanges":["SSE","SZSE"],"maximum_requests_per_run":4,)"
      R"("listing_status":true,"st_and_delisting_warning":true,"suspension":"exchange-list-observation-only",)"
      R"("enforcement_references":true,"complete_policy_evidence":false,"investment_ready":false,)"
      R"("limitations":["current-trading-halt-state-not-authoritative",)"
      R"("exchange-response-absence-is-not-policy-clearance","szse-report-pages-may-be-blocked-or-page-bounded",)"
      R"("csrc-and-court-enforcement-not-covered","issuer-announcements-not-comprehensively-covered",)"
      R"("audit-governance-pledging-and-corporate-actions-not-covered","no-policy-score-or-investment-decision"]})");
  // A second call has to give the same text, so the declaration does not depend on how often it
  // was asked for.
  EXPECT_EQ(json::write_compact(json::to_json(ex::exchange_official_capability_v1())), text);
}

}  // namespace
