/*
 * Drives the valuation decoder with payloads built in memory, and once with a stored response,
 * from raw bytes to the finished record and its JSON form. The builder starts from a payload that
 * decodes, and each test then changes the fields it is about, so a failure can be traced to that
 * change. Messages are compared in full, which also fixes the order of the checks. Worked figures
 * are compared exactly, as the decoder's arithmetic is expected to give the same doubles. The
 * field splitter and the number, date and time readers are also called directly for edge cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/json/json.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_fundamentals_provider;
using Kind = SinaFundamentalsError::Kind;

std::string fixture(const std::string& name) {
  return tests::support::read_file(std::filesystem::path(KESTRANE_FIXTURES_DIR) / name);
}

// A quote of 33 fields (GBK name first) and a static information of 19, with
// the fields the decoder reads set to plain values.
struct Payload {
  // Exactly the smallest sizes the decoder accepts, so removing a single field from either list is
  // enough to make it incomplete.
  std::vector<std::string> quote = std::vector<std::string>(33, "0.000");
  std::vector<std::string> info = std::vector<std::string>(19, "");
  std::string symbol = "sh600000";

  Payload() {
    // Not valid UTF-8, so every test that decodes this payload also shows that an unused field may
    // hold such bytes.
    quote[0] = "\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0";  // 浦发银行 in GBK
    quote[3] = "12.5";
    quote[30] = "2024-03-29";
    quote[31] = "15:00:00";
    quote[32] = "00";
    info[3] = "1.25";
    info[5] = "10";
    info[7] = "100";
    info[8] = "80";
    info[11] = "CNY";
    info[15] = "normal";
  }

  // Puts a comma only between fields, so 33 entries give 33 fields when the text is split again.
  static std::string join(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += fields[i];
    }
    return out;
  }

  // Quote first, static information second, each closed by a quote mark and semicolon; the tests
  // that cut this text apart rely on that order.
  std::string text() const {
    return "var hq_str_" + symbol + "=\"" + join(quote) + "\";\nvar hq_str_" + symbol + "_i=\"" + join(info) + "\";\n";
  }
};

// Passes a valid rate and a time above zero, so with a valid symbol a failure comes from the
// payload.
SinaFundamentalsResult<SinaValuationEvidence> decode(std::string_view payload, std::string_view symbol = "sh600000") {
  return decode_valuation_evidence(program_configuration, symbol, 1711700000456, 30, payload);
}

// Returns the message of the expected failure and checks its kind on the way. If the payload
// decodes after all, the marker text it returns matches no expected message, so the caller's
// comparison fails without reading a missing error.
std::string failure(const Payload& payload) {
  auto record = decode(payload.text());
  if (record) return "(decoded)";
  EXPECT_EQ(record.error().kind, Kind::InvalidResponse) << record.error().message();
  return record.error().message();
}

// ---- The whole record -------------------------------------------------------

TEST(ValuationTest, HandWorkedArithmetic) {
  auto record = decode(Payload().text());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // 100 reported total shares are 1,000,000 shares; at 12.5 that is 12,500,000.
  EXPECT_EQ(record->inputs.total_shares, 1000000.0);
  EXPECT_EQ(record->inputs.circulating_shares, 800000.0);
  EXPECT_EQ(record->total_market_cap, 12500000.0);
  EXPECT_EQ(record->circulating_market_cap, 10000000.0);
  // 12.5 / 1.25 for earnings, and 12.5 / 10 for book value below.
  EXPECT_EQ(record->price_earnings_ttm, 10.0);
  EXPECT_EQ(record->price_book, 1.25);
  EXPECT_EQ(record->quote_effective_at, "2024-03-29T15:00:00+08:00");
  EXPECT_EQ(record->source_uri, "https://hq.sinajs.cn/list=sh600000,sh600000_i");
  // The builder leaves no field with a date and a bar, so the date is absent and the record is
  // still good.
  EXPECT_FALSE(record->report_effective_date.has_value());

  // Whole numbers are written without a decimal point, so 10 and 1000000 appear plain although the
  // record holds doubles.
  json::Value out = json::to_json(*record);
  EXPECT_EQ(json::write_compact(*out.find("inputs")),
            R"({"current_price":12.5,"trailing_four_quarter_diluted_eps":1.25,"book_value_per_share":10,)"
            R"("total_shares":1000000,"circulating_shares":800000,"currency":"CNY"})");
  // Collects the names in the order they are written, so moving a key fails the test as well. The
  // report date is not among them because this record has none.
  std::vector<std::string> keys;
  for (const json::Member& member : out.as_object()) keys.emplace_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "contract", "schema_id", "provider_id", "source_class", "symbol", "source_uri",
                      "quote_effective_session", "quote_effective_time", "quote_effective_at", "retrieved_at_unix_ms",
                      "requests_per_minute", "quote_status", "security_status", "inputs", "total_market_cap",
                      "circulating_market_cap", "price_earnings_ttm", "price_book", "market_cap_formula",
                      "price_earnings_formula", "price_book_formula", "raw_payload_encoding", "raw_payload_base64",
                      "source_digest", "digest_scope", "field_layout", "unknown_policy_fields",
                      "policy_data_complete", "investment_ready", "recommendation_eligible", "readiness_blockers"}));
  // The time is written as a string, while the rate below is a number.
  EXPECT_EQ(*out.find("retrieved_at_unix_ms"), json::Value("1711700000456"));
  EXPECT_EQ(*out.find("requests_per_minute"), json::Value(30));
  // The five blockers of the capability come first, then the two that belong to valuations.
  EXPECT_EQ(json::write_compact(*out.find("readiness_blockers")),
            R"(["undocumented-web-endpoints","provider-field-layout-not-versioned",)"
            R"("historical-point-in-time-valuation-unavailable","policy-interpretation-not-performed",)"
            R"("independent-source-reconciliation-not-performed","valuation-field-layout-is-undocumented",)"
            R"("static-info-publication-date-unavailable"])");
}

TEST(ValuationTest, FixtureKeepsTheExactBytesAndTheLatestEmbeddedDate) {
  std::string payload = fixture("hq.sinajs.cn/valuation-sh600000.gbk");
  auto record = decode(payload);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The digest is worked out again from the bytes of the fixture, so any decoding or trimming
  // before hashing would show.
  EXPECT_EQ(record->source_digest, "sha256:" + ashare::digest::sha256_hex_bytes(payload));
  EXPECT_EQ(record->digest_scope, "exact-response-bytes");
  EXPECT_EQ(record->raw_payload_encoding, "base64");
  // Sixteen base64 characters stand for the first twelve bytes.
  EXPECT_EQ(record->raw_payload_base64.substr(0, 16), "dmFyIGhxX3N0cl9z");  // "var hq_str_s"
  // The padded length: each started group of three bytes takes four characters, so 10 bytes would
  // give 12 / 3 * 4 = 16.
  EXPECT_EQ(record->raw_payload_base64.size(), (payload.size() + 2) / 3 * 4);
  // "20231231|2023年报" and "20240331|2024一季报" (GBK after the bar): the later one.
  EXPECT_EQ(record->report_effective_date, "20240331");
  EXPECT_EQ(record->quote_status, "00");
  EXPECT_EQ(record->security_status, "normal");
  EXPECT_EQ(record->inputs.currency, "CNY");
  EXPECT_EQ(record->inputs.current_price, 8.3);
  // Multiplied in the decoder's order, count by 10000 and then by price; another order could round
  // differently and fail the exact comparison.
  EXPECT_EQ(record->total_market_cap, 2935208.035 * 10000 * 8.3);
}

TEST(ValuationTest, RatiosOnlyForAPositiveDivisor) {
  // A loss, zero and negative zero; the last compares equal to zero and so is not above it either.
  for (std::string_view eps : {"-0.35", "0", "-0"}) {
    Payload payload;
    payload.info[3] = std::string(eps);
    // The book value is negative in every round, so its ratio is left out independently of the
    // earnings.
    payload.info[5] = "-2.5";
    auto record = decode(payload.text());
    ASSERT_TRUE(record.has_value()) << eps;
    EXPECT_FALSE(record->price_earnings_ttm.has_value()) << eps;
    EXPECT_FALSE(record->price_book.has_value());
    json::Value out = json::to_json(*record);
    // The key itself is missing, rather than present with a null value.
    EXPECT_EQ(out.find("price_earnings_ttm"), nullptr);
    EXPECT_EQ(out.find("price_book"), nullptr);
    // The input is still recorded as it came, even though no ratio is made from it.
    EXPECT_EQ(record->inputs.trailing_four_quarter_diluted_eps, std::stod(std::string(eps)));
  }
}

TEST(ValuationTest, EmbeddedReportDates) {
  // The dates sit in fields with no fixed meaning to the decoder, so they disturb no other check.
  // The bad month in field 17 and the date without a bar in field 4 are later in text order than
  // the expected date, so either would win if it were not filtered out.
  Payload payload;
  payload.info[2] = "20231231|annual";
  payload.info[17] = "20241331|bad month";
  payload.info[18] = "20240331|q1";
  payload.info[4] = "20250101";  // no bar after the date
  // Seven digits only: the bar stands at byte 7 and byte 8 is the x, so this is not a candidate.
  payload.info[6] = "2025010|x";
  auto record = decode(payload.text());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->report_effective_date, "20240331");
  EXPECT_EQ(*json::to_json(*record).find("report_effective_date"), json::Value("20240331"));
}

// ---- Failures ---------------------------------------------------------------

TEST(ValuationTest, InputsAreCheckedBeforeThePayload) {
  // Symbol, rate, time and payload are all bad in this call and the symbol is reported. Each later
  // call puts one more argument right, which uncovers the next check in the order symbol, rate,
  // time, payload.
  auto symbol = decode_valuation_evidence(program_configuration, "sh60000", 0, 0, "");
  EXPECT_EQ(symbol.error(), SinaFundamentalsError::invalid_request(
                                "Sina fundamentals symbol must use sh, sz, or bj plus six digits"));
  auto rate = decode_valuation_evidence(program_configuration, "sh600000", 0, 31, "");
  // A bad rate counts as a configuration failure, unlike the symbol and the time, which are
  // invalid requests.
  EXPECT_EQ(rate.error().kind, Kind::InvalidConfiguration);
  auto time = decode_valuation_evidence(program_configuration, "sh600000", 0, 30, "");
  EXPECT_EQ(time.error(), SinaFundamentalsError::invalid_request("Sina valuation retrieval time must be positive"));
  const std::string size = "Sina valuation payload must be 1 byte to 64 KiB";
  EXPECT_EQ(decode("").error().message(), size);
  std::string base = Payload().text();
  // Blanks after the last assignment belong to no field, so they fill the payload up to the limit
  // without changing its meaning. One more blank is then too many.
  std::string at_limit = base + std::string(maximum_valuation_bytes - base.size(), ' ');
  EXPECT_TRUE(decode(at_limit).has_value());
  EXPECT_EQ(decode(at_limit + " ").error().message(), size);
  // Passes the size check and then fails on the quote, which is looked up before the static
  // information.
  EXPECT_EQ(decode("x").error().message(), "Sina quote payload is missing sh600000");
}

TEST(ValuationTest, AssignmentsAndFieldCounts) {
  std::string both = Payload().text();
  // Cuts right where the second assignment starts, so this part and the rest of the text are each
  // a complete assignment.
  std::string quote_only = both.substr(0, both.find("var hq_str_sh600000_i"));
  EXPECT_EQ(decode(quote_only).error().message(), "Sina quote payload is missing sh600000_i");
  // The static information alone: the quote's marker needs "=" right after the symbol.
  EXPECT_EQ(decode(both.substr(quote_only.size())).error().message(), "Sina quote payload is missing sh600000");
  // The closing quote mark is there but not the semicolon, and only the two together end an
  // assignment.
  EXPECT_EQ(decode(R"(var hq_str_sh600000="1,2,3")").error().message(),
            "Sina quote payload has no assignment terminator");
  // Either order in the body.
  EXPECT_TRUE(decode(both.substr(quote_only.size()) + quote_only).has_value());

  const std::string incomplete = "Sina quote or static-info assignment is incomplete";
  Payload short_quote;
  short_quote.quote.pop_back();  // 32 fields
  EXPECT_EQ(failure(short_quote), incomplete);
  Payload short_info;
  short_info.info.pop_back();  // 18 fields
  EXPECT_EQ(failure(short_info), incomplete);
  // Both assignments are found, each with one empty field, so the failure is about the count and
  // not about a missing name.
  EXPECT_EQ(decode("var hq_str_sh600000=\"\";var hq_str_sh600000_i=\"\";").error().message(), incomplete);

  auto fields = assignment_fields("var hq_str_x=\"a,,b\";", "x");
  ASSERT_TRUE(fields.has_value());
  // The marker takes 14 bytes, so "a" lies at 14. The empty field in the middle keeps its place as
  // a range whose begin and end are both 16, which is what keeps later positions right.
  EXPECT_EQ(*fields, (std::vector<FieldRange>{{14, 15}, {16, 16}, {17, 18}}));
}

// Each row puts one bad value into an otherwise good payload, so the message must name the field
// that was changed.
TEST(ValuationTest, FieldFailuresNameTheirLabel) {
  struct Case {
    bool quote;
    std::size_t index;
    std::string value;
    std::string message;
  };
  // Some rows look alike but fail at different steps. "1e400" is well formed and becomes an
  // infinity, so it is not positive, whereas "0x1p3" and "12.5x" have text left over and are not
  // numeric. A circulating count of 100.0001 is 1,000,001 shares against 1,000,000. The total of
  // 1e305 is finite and positive as read, and only the factor of 10000 takes it past the largest
  // double, about 1.8e308.
  const std::vector<Case> cases = {
      {true, 3, "0.00", "Sina current price must be positive"},
      {true, 3, "-1", "Sina current price must be positive"},
      {true, 3, "inf", "Sina current price must be positive"},
      {true, 3, "nan", "Sina current price must be positive"},
      {true, 3, "1e400", "Sina current price must be positive"},
      {true, 3, "abc", "Sina current price is not numeric"},
      {true, 3, "", "Sina current price is not numeric"},
      {true, 3, "12.5x", "Sina current price is not numeric"},
      {true, 3, "0x1p3", "Sina current price is not numeric"},
      {true, 3, "+-1", "Sina current price is not numeric"},
      {true, 3, "\xd6\xd0", "Sina current price is not ASCII-compatible"},
      {true, 30, "2024/03/29", "Sina quote effective date or time is invalid"},
      {true, 30, "2024-13-29", "Sina quote effective date or time is invalid"},
      {true, 31, "24:00:00", "Sina quote effective date or time is invalid"},
      {true, 31, "15:00", "Sina quote effective date or time is invalid"},
      {true, 31, "15:60:00", "Sina quote effective date or time is invalid"},
      {true, 30, "\xff", "Sina quote session is not ASCII-compatible"},
      {true, 31, "\xff", "Sina quote time is not ASCII-compatible"},
      {true, 32, "\xc6", "Sina quote status is not ASCII-compatible"},
      {false, 3, "inf", "Sina trailing EPS must be finite"},
      {false, 3, "-1e999", "Sina trailing EPS must be finite"},
      {false, 3, "n/a", "Sina trailing EPS is not numeric"},
      {false, 5, "", "Sina book value per share is not numeric"},
      {false, 5, "\xb0", "Sina book value per share is not ASCII-compatible"},
      {false, 7, "0", "Sina total shares must be positive"},
      {false, 8, "0", "Sina circulating shares must be positive"},
      {false, 8, "100.0001", "Sina circulating shares exceed total shares"},
      {false, 11, "", "Sina valuation currency is blank"},
      {false, 11, " \t ", "Sina valuation currency is blank"},
      {false, 11, "\xc8\xcb", "Sina currency is not ASCII-compatible"},
      {false, 15, "\xff", "Sina security status is not ASCII-compatible"},
      // A count so large that the conversion to shares overflows.
      {false, 7, "1e305", "Sina valuation arithmetic is not finite"},
  };
  // A new payload for every row, so that no bad value carries over to the next.
  for (const Case& c : cases) {
    Payload payload;
    (c.quote ? payload.quote : payload.info)[c.index] = c.value;
    EXPECT_EQ(failure(payload), c.message) << (c.quote ? "quote " : "info ") << c.index << " " << c.value;
  }
}

TEST(ValuationTest, LenientFieldsThatStillPass) {
  // Several unusual values go in together; the record must decode in spite of all of them.
  Payload payload;
  payload.quote[3] = " \t12.5\r\n";  // blanks around a number
  payload.quote[30] = "2024-02-30";  // the day is not checked against the month
  payload.info[8] = "100";           // circulating equal to total
  payload.info[11] = " CNY ";        // kept as given
  payload.quote[5] = "\xff\xfe";     // bytes in fields that are not read
  payload.info[0] = "\xff";
  auto record = decode(payload.text());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->inputs.current_price, 12.5);
  EXPECT_EQ(record->quote_effective_session, "2024-02-30");
  EXPECT_EQ(record->inputs.circulating_shares, record->inputs.total_shares);
  EXPECT_EQ(record->inputs.currency, " CNY ");

  // Ratios that overflow are refused rather than written as Infinity.
  Payload tiny_eps;
  // So small that it is still above zero, which means the ratio is tried: 12.5 / 1e-320 is far
  // beyond the largest double.
  tiny_eps.info[3] = "1e-320";
  EXPECT_EQ(failure(tiny_eps), "Sina valuation arithmetic is not finite");
}

TEST(ValuationTest, NumberAndTimeReaders) {
  // The plus sign is accepted although from_chars alone would refuse it.
  EXPECT_EQ(positive_double("+1.5", "x"), 1.5);
  EXPECT_EQ(positive_double("1e3", "x"), 1000.0);
  // Negative zero compares equal to zero, so this line checks that it is accepted, not which sign
  // it keeps.
  EXPECT_EQ(finite_double("-0", "x"), 0.0);
  EXPECT_EQ(finite_double("1e-400", "x"), 0.0);  // underflow is zero, not a failure
  // The same kind of underflow gives zero here too, but zero is not positive, so this reader
  // refuses it.
  EXPECT_EQ(positive_double("1e-400", "x").error().message(), "Sina x must be positive");
  EXPECT_TRUE(valid_quote_time("00:00:00"));
  EXPECT_TRUE(valid_quote_time("23:59:59"));
  // Eight characters with both colons in place, so only the digit check can refuse it.
  EXPECT_FALSE(valid_quote_time("+1:00:00"));
  EXPECT_FALSE(valid_quote_time("12:00:60"));
  EXPECT_TRUE(valid_quote_session("2024-03-29"));
  // Digits alone are the compact form used for report dates, not the dashed form a quote must
  // have.
  EXPECT_FALSE(valid_quote_session("20240329"));
  // The closing blank brings the text to ten characters, so length alone would not reveal the
  // one-digit month.
  EXPECT_FALSE(valid_quote_session("2024-3-29 "));
}

}  // namespace
