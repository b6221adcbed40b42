/*
 * Checks the decoding of financial reports from whole response texts down to the small date and
 * number readers. One fixture stands for a real response; the other texts are assembled from JSON
 * fragments, so a test can put a wrong kind or value in a single place. The decode helper supplies
 * valid arguments, which leaves the text, the limit or the dataset to decide the outcome, and
 * failure reduces a refused text to its message. Expected messages are compared in full, so the
 * order of the decoder's checks is pinned along with their wording.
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

// The directory comes from the KESTRANE_FIXTURES_DIR macro, which the build must define.
std::string fixture(const std::string& name) {
  return tests::support::read_file(std::filesystem::path(KESTRANE_FIXTURES_DIR) / name);
}

// A report response: `descriptors` and `list` are the JSON texts of
// "report_date" and "report_list".
std::string report_text(std::string_view descriptors, std::string_view list, std::string_view count = R"("8")",
                        std::string_view status = R"({"code":0})") {
  // The pieces are joined as raw JSON with no quoting or checks, so a caller can pass a wrong kind
  // on purpose. That is why the default count carries its own quotes: "8" is a JSON string, while
  // a bare 4 is a number.
  std::string text = R"({"result":{"status":)";
  text += status;
  text += R"(,"data":{"report_count":)";
  text += count;
  text += R"(,"report_date":)";
  text += descriptors;
  text += R"(,"report_list":)";
  text += list;
  text += "}}}";
  return text;
}

// The date is put inside quotes but the type goes in as it stands, so passing 4 makes a number and
// passing "4" with quotes makes a string that the decoder refuses.
std::string descriptor(std::string_view date, std::string_view type = "4") {
  return R"({"date_value":")" + std::string(date) + R"(","date_description":"d","date_type":)" + std::string(type) +
         "}";
}

// Descriptors and plain entries (an empty "data" array) for each date.
std::string report_of_dates(const std::vector<std::string>& dates, std::string_view count = R"("8")") {
  // Builds both halves from the same dates, so each descriptor finds its entry. With no dates the
  // result is a well-formed [] and {}, which reaches the count check and not the shape check.
  std::string descriptors = "[";
  std::string list = "{";
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0) {
      descriptors += ",";
      list += ",";
    }
    descriptors += descriptor(dates[i]);
    list += "\"" + dates[i] + R"(":{"data":[]})";
  }
  return report_text(descriptors + "]", list + "}", count);
}

// One period with the given entry members besides "data".
std::string report_with_entry(std::string_view members) {
  // The extra members come before "data", and the comma is added only when there are some, since a
  // leading comma would not be JSON.
  std::string entry = "{";
  entry += members;
  if (!members.empty()) entry += ",";
  entry += R"("data":[{"item_field":"A","item_value":"1.5"}]})";
  // The entry is closed already; the last brace closes report_list.
  return report_text("[" + descriptor("20231231") + "]", R"({"20231231":)" + entry + "}");
}

SinaFundamentalsResult<SinaFinancialDatasetEvidence> decode(std::string_view text, int limit = 20,
                                                            std::string_view dataset = "balance_sheet") {
  // Symbol, time and rate are fixed at accepted values, with 30 the highest rate allowed, so an
  // error seen through this helper comes from the text, limit or dataset.
  return decode_financial_dataset_evidence(program_configuration, "sh600000", dataset, limit, 1711800000123, 30, text);
}

// Returns "(decoded)" on success, so a text that should have been refused shows up as a plain
// mismatch with the expected message. It also expects the InvalidResponse kind, so it suits faults
// in the text and not bad arguments.
std::string failure(std::string_view text, int limit = 20) {
  auto record = decode(text, limit);
  if (record) return "(decoded)";
  EXPECT_EQ(record.error().kind, Kind::InvalidResponse) << record.error().message();
  return record.error().message();
}

// ---- The whole record -------------------------------------------------------

TEST(FinancialReportTest, FixtureKeepsSourceOrderAndSortsTheDateLists) {
  // The fixture lists its periods out of date order, 2023 year end, 2022 year end, then September
  // 2023, which is what tells kept order from sorted order.
  std::string text = fixture("quotes.sina.cn/finance-report-sh600000-fzb.json");
  auto record = decode(text, 20);
  ASSERT_TRUE(record.has_value()) << record.error().message();

  EXPECT_EQ(record->contract, "kestrane.sina-financial-dataset-evidence.v1");
  EXPECT_EQ(record->schema_id, "kestrane.schema.sina-financial-dataset-evidence.v1");
  // The dataset balance_sheet is sent to the provider as fzb, and the same code appears as the
  // source parameter of the address below.
  EXPECT_EQ(record->provider_source_code, "fzb");
  EXPECT_EQ(record->source_uri,
            "https://quotes.sina.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=sh600000"
            "&source=fzb&page=1&num=20");
  ASSERT_EQ(record->periods.size(), 3u);
  EXPECT_EQ(record->periods[0].report_date, "20231231");
  EXPECT_EQ(record->periods[1].report_date, "20221231");
  EXPECT_EQ(record->periods[2].report_date, "20230930");
  // The same three dates as in periods, now ascending.
  EXPECT_EQ(record->source_effective_dates, (std::vector<std::string>{"20221231", "20230930", "20231231"}));
  // Two dates for three periods, because the third period has an empty publication date.
  EXPECT_EQ(record->source_publication_dates, (std::vector<std::string>{"20230329", "20240330"}));
  EXPECT_EQ(record->latest_source_effective_date, "20231231");
  EXPECT_EQ(record->latest_source_publication_date, "20240330");
  // The provider's total of 84 is kept as reported and is not replaced by the 3 periods received.
  EXPECT_EQ(record->provider_report_count, 84);
  EXPECT_EQ(record->requested_report_limit, 20);
  // The payload is the input byte for byte, not a rewritten form of the parsed document.
  EXPECT_EQ(record->payload.raw_payload, text);
  EXPECT_EQ(record->payload.source_digest, ashare::digest::sha256_digest_bytes(text));

  const SinaFinancialReportPeriod& latest = record->periods[0];
  EXPECT_EQ(latest.report_description, "2023年报");
  EXPECT_EQ(latest.report_type, 4);
  EXPECT_EQ(latest.statement_scope, "合并期末");
  EXPECT_EQ(latest.currency, "CNY");
  EXPECT_EQ(latest.audit_status, "是");
  EXPECT_EQ(latest.provider_update_time_unix_seconds, 1711785600u);  // 1711785600.75, the fraction cut
  // Parsed a second time, so the expected items and response come from the text and not from the
  // record under test.
  auto parsed = json::parse(text);
  EXPECT_EQ(latest.items, *parsed->find("result")->find("data")->find("report_list")->find("20231231")->find("data"));
  EXPECT_EQ(record->response, *parsed);
  // An empty publication date and a missing update time stay absent.
  EXPECT_FALSE(record->periods[2].publish_date.has_value());
  EXPECT_FALSE(record->periods[2].provider_update_time_unix_seconds.has_value());
}

// Key order is part of the expected output. The retrieval, payload and readiness groups of the
// record appear as flat top-level keys, not as nested objects.
TEST(FinancialReportTest, JsonFormKeyOrderAndOmissions) {
  auto record = decode(report_of_dates({"20231231"}));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  json::Value out = json::to_json(*record);
  std::vector<std::string> keys;
  // Names are collected in document order, so the comparison fails on a moved key as well as on a
  // missing one.
  for (const json::Member& member : out.as_object()) keys.emplace_back(member.name);
  // No publication date anywhere: latest_source_publication_date is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "contract", "schema_id", "provider_id", "source_class", "symbol", "dataset",
                      "provider_source_code", "source_uri", "source_effective_dates", "source_publication_dates",
                      "latest_source_effective_date", "retrieved_at_unix_ms", "requests_per_minute",
                      "requested_report_limit", "provider_report_count", "periods", "raw_payload", "source_digest",
                      "response", "point_in_time_semantics", "unknown_policy_fields", "policy_data_complete",
                      "investment_ready", "recommendation_eligible", "readiness_blockers"}));
  // The time is written as a string, unlike report_type, which stays a number. JSON readers that
  // hold numbers as doubles would lose precision in 64-bit values beyond 2^53.
  EXPECT_EQ(*out.find("retrieved_at_unix_ms"), json::Value("1711800000123"));
  // An empty list is still written, as [], whereas an absent optional value loses its key.
  EXPECT_EQ(*out.find("source_publication_dates"), json::Value(json::Array{}));
  // With no optional members, just the three descriptor values and the items remain.
  EXPECT_EQ(json::write_compact(*out.find("periods")),
            R"([{"report_date":"20231231","report_description":"d","report_type":4,"items":[]}])");
  EXPECT_EQ(json::write_compact(*out.find("unknown_policy_fields")),
            R"(["provider-revision-history","restatement-lineage","filing-document-identity",)"
            R"("accounting-policy-normalization","cross-source-reconciliation","policy-quality-assessment"])");
  // The blockers are copied from the shared capability list, so a change to that list shows up
  // here.
  EXPECT_EQ(json::write_compact(*out.find("readiness_blockers")),
            R"(["undocumented-web-endpoints","provider-field-layout-not-versioned",)"
            R"("historical-point-in-time-valuation-unavailable","policy-interpretation-not-performed",)"
            R"("independent-source-reconciliation-not-performed"])");
  EXPECT_EQ(*out.find("point_in_time_semantics"),
            json::Value("report_date-is-accounting-period-end; publish_date-is-provider-reported-publication-date"));
  // The decoder does not set these flags; they must be false by default, even for a record that
  // decoded without error.
  for (const char* flag : {"policy_data_complete", "investment_ready", "recommendation_eligible"}) {
    EXPECT_EQ(*out.find(flag), json::Value(false)) << flag;
  }
}

TEST(FinancialReportTest, OptionalMembersOfAPeriodEntry) {
  // Each optional member gets a different kind of input: valid, padded, blank, wrong type and
  // fractional. None of them makes the decode fail.
  auto record = decode(report_with_entry(
      R"("publish_date":"20240330","rType":"  merged ","rCurrency":" \t\r\n","data_source":5,)"
      R"("is_audit":"yes","update_time":86400.9)"));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  const SinaFinancialReportPeriod& period = record->periods[0];
  EXPECT_EQ(period.publish_date, "20240330");
  EXPECT_EQ(period.statement_scope, "  merged ");  // kept with its blanks
  EXPECT_FALSE(period.currency.has_value());      // only blanks
  EXPECT_FALSE(period.data_source.has_value());   // not a text
  EXPECT_EQ(period.audit_status, "yes");
  // The written form leaves out currency and data_source, keeps the padding of the scope and gives
  // the update time as the text "86400".
  EXPECT_EQ(json::write_compact(json::to_json(period)),
            R"({"report_date":"20231231","report_description":"d","report_type":4,"publish_date":"20240330",)"
            R"("statement_scope":"  merged ","audit_status":"yes","provider_update_time_unix_seconds":"86400",)"
            R"("items":[{"item_field":"A","item_value":"1.5"}]})");
}

TEST(FinancialReportTest, UpdateTimeIsPresentOnlyForANumberThatFits64Bits) {
  // The literal is spliced into JSON unquoted, so the case for a string has to bring its own
  // quotes.
  struct Case {
    std::string literal;
    std::optional<std::uint64_t> expected;
  };
  // 1e19 must be read through its double, since reading digits from its text would stop at the e.
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so it passes only when
  // read from the text. 2e19 is above 2^64, about 1.84e19.
  const std::vector<Case> cases = {
      {"0", 0},
      {"86400.9", 86400},
      {"-5", std::nullopt},
      {"-0.5", std::nullopt},
      {R"("86400")", std::nullopt},
      {"null", std::nullopt},
      {"1e19", 10000000000000000000u},
      // Beyond 2^53 the literal is read exactly, up to the largest 64-bit value.
      {"9007199254740993", 9007199254740993u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551616.5", std::nullopt},
      {"2e19", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the one member is parsed and the reader is called directly, so no other check of the
    // decoder can hide the result.
    auto entry = json::parse(R"({"update_time":)" + c.literal + "}");
    ASSERT_TRUE(entry.has_value()) << c.literal;
    EXPECT_EQ(optional_uint64(*entry, "update_time"), c.expected) << c.literal;
  }
  // An array has no members, so the reader finds nothing and gives no value.
  EXPECT_EQ(optional_uint64(*json::parse("[1]"), "update_time"), std::nullopt);
}

// ---- Failures in check order ------------------------------------------------

TEST(FinancialReportTest, InputsAreCheckedBeforeTheTextInPartOrder) {
  // Each call corrects one more argument and leaves the later ones bad, so the error received
  // shows which check runs first: symbol, limit, dataset, rate, time and last the text.
  std::string bad_text = "not json";
  // The symbol has five digits where six are needed.
  auto symbol = decode_financial_dataset_evidence(program_configuration, "sh60000", "Summary", 25, 0, 0, bad_text);
  EXPECT_EQ(symbol.error(), SinaFundamentalsError::invalid_request(
                                "Sina fundamentals symbol must use sh, sz, or bj plus six digits"));
  auto limit = decode_financial_dataset_evidence(program_configuration, "sh600000", "Summary", 25, 0, 0, bad_text);
  EXPECT_EQ(limit.error(), SinaFundamentalsError::invalid_request("Sina report limit must be between 1 and 20"));
  // "Summary" is refused because of its capital letter; the next call passes with "summary". The
  // limit of 20 is the highest allowed.
  auto dataset = decode_financial_dataset_evidence(program_configuration, "sh600000", "Summary", 20, 0, 0, bad_text);
  EXPECT_EQ(dataset.error().message(),
            "Sina dataset must be summary, income_statement, balance_sheet, or cash_flow_statement");
  // A rate of 0 is a configuration error, while the symbol, limit and time faults are request
  // errors.
  auto rate = decode_financial_dataset_evidence(program_configuration, "sh600000", "summary", 20, 0, 0, bad_text);
  EXPECT_EQ(rate.error(), SinaFundamentalsError::invalid_configuration(
                              "Sina fundamentals requests_per_minute must be between 1 and 30"));
  auto time = decode_financial_dataset_evidence(program_configuration, "sh600000", "summary", 20, 0, 30, bad_text);
  EXPECT_EQ(time.error(), SinaFundamentalsError::invalid_request("Sina fundamentals retrieval time must be positive"));
  // With all arguments valid, the text is finally looked at.
  EXPECT_EQ(failure(bad_text), "Sina financial report payload is not JSON");
}

TEST(FinancialReportTest, SizeLimitIsOnTheUtf8Text) {
  // Padding after the document keeps it JSON, so only the size decides.
  std::string base = report_of_dates({"20231231"});
  // The padding fills the text to exactly the limit, which must still decode; one more blank below
  // must not.
  std::string at_limit = base + std::string(maximum_report_bytes - base.size(), ' ');
  EXPECT_TRUE(decode(at_limit).has_value());
  EXPECT_EQ(failure(at_limit + " "), "Sina financial report payload exceeds 8 MiB");
}

TEST(FinancialReportTest, SuccessMarkerAndResponseShape) {
  const std::string good_list = R"({"20231231":{"data":[]}})";
  const std::string one = "[" + descriptor("20231231") + "]";
  // 0.0 and -0 both compare equal to zero, so success depends on the value of the code and not on
  // its spelling.
  EXPECT_TRUE(decode(report_text(one, good_list, R"("8")", R"({"code":0.0})")).has_value());
  EXPECT_TRUE(decode(report_text(one, good_list, R"("8")", R"({"code":-0})")).has_value());
  const std::string unsuccessful = "Sina financial report response is unsuccessful";
  // Each text breaks the walk at one step, from the status code outward to the response itself,
  // and all must end in the same message.
  for (const std::string& text : {
           report_text(one, good_list, R"("8")", R"({"code":1})"),
           report_text(one, good_list, R"("8")", R"({"code":"0"})"),
           report_text(one, good_list, R"("8")", R"({"msg":"ok"})"),
           report_text(one, good_list, R"("8")", "[0]"),
           report_text(one, good_list, "4"),  // report_count as a number
           report_text(R"({"0":1})", good_list),
           report_text(one, "[]"),
           std::string(R"({"result":[]})"),
           std::string(R"({"result":{"data":{}}})"),
           std::string("[]"),
       }) {
    EXPECT_EQ(failure(text), unsuccessful) << text;
  }
}

TEST(FinancialReportTest, ReportCountMustBeAnIntegerTextAndBoundThePeriods) {
  // These counts are JSON strings, so they pass the shape check and fail as numbers: a word, a
  // leading blank, one above the 32-bit maximum and an empty text.
  EXPECT_EQ(failure(report_of_dates({"20231231"}, R"("four")")), "Sina report_count is not an integer");
  EXPECT_EQ(failure(report_of_dates({"20231231"}, R"(" 4")")), "Sina report_count is not an integer");
  EXPECT_EQ(failure(report_of_dates({"20231231"}, R"("2147483648")")), "Sina report_count is not an integer");
  EXPECT_EQ(failure(report_of_dates({"20231231"}, R"("")")), "Sina report_count is not an integer");
  // The plus sign is accepted, and a count of 1 just covers the one period.
  EXPECT_TRUE(decode(report_of_dates({"20231231"}, R"("+1")")).has_value());

  const std::string inconsistent = "Sina financial report count is inconsistent";
  // Five periods exceed a bound of four and four periods meet it exactly, so the tests below fix
  // both sides of the comparison.
  const std::vector<std::string> five = {"20231231", "20230930", "20230630", "20230331", "20221231"};
  const std::vector<std::string> four(five.begin(), five.end() - 1);
  EXPECT_EQ(failure(report_of_dates(five, R"("4")")), inconsistent);  // over the count
  EXPECT_EQ(failure(report_of_dates(five, R"("8")"), 4), inconsistent);  // over the limit
  EXPECT_TRUE(decode(report_of_dates(four, R"("8")"), 4).has_value());
  // A report without periods is refused even though 0 is within the count and the limit.
  EXPECT_EQ(failure(report_of_dates({}, R"("8")")), inconsistent);
  // "-1" is a valid integer text, so it fails the comparison with the number of periods and not
  // the parse.
  EXPECT_EQ(failure(report_of_dates({"20231231"}, R"("-1")")), inconsistent);
}

// Each case holds one fault, and the table follows the order of the checks: descriptor shape,
// date, type, list entry, publication date, then repeats.
TEST(FinancialReportTest, DescriptorAndEntryFailures) {
  const std::string list = R"({"20231231":{"data":[]}})";
  struct Case {
    std::string descriptors;
    std::string list;
    std::string message;
  };
  // A date_value without quotes is a number and so counts as incomplete, while "2023-12-31" has
  // the right kind and fails as a date. A quoted type is likewise incomplete, but 1.5 is a number
  // and fails as a type.
  const std::vector<Case> cases = {
      {R"(["20231231"])", list, "Sina report descriptor is incomplete"},
      {R"([{"date_value":"20231231","date_type":4}])", list, "Sina report descriptor is incomplete"},
      {R"([{"date_value":20231231,"date_description":"d","date_type":4}])", list,
       "Sina report descriptor is incomplete"},
      {"[" + descriptor("20231231", R"("4")") + "]", list, "Sina report descriptor is incomplete"},
      {"[" + descriptor("20231331") + "]", list, "Sina report descriptor has an invalid date"},
      {"[" + descriptor("2023-12-31") + "]", list, "Sina report descriptor has an invalid date"},
      {"[" + descriptor("20231200") + "]", list, "Sina report descriptor has an invalid date"},
      {"[" + descriptor("20231231", "1.5") + "]", list, "Sina report type must be an integer"},
      {"[" + descriptor("20231231", "2147483648") + "]", list, "Sina report type must be an integer"},
      {"[" + descriptor("20231231", "1e300") + "]", list, "Sina report type must be an integer"},
      {"[" + descriptor("20230930") + "]", list, "Sina report_list is missing 20230930"},
      {"[" + descriptor("20231231") + "]", R"({"20231231":[]})", "Sina report period 20231231 has no data"},
      {"[" + descriptor("20231231") + "]", R"({"20231231":{"data":{}}})", "Sina report period 20231231 has no data"},
      {"[" + descriptor("20231231") + "]", R"({"20231231":{"data":[],"publish_date":"2024-03-30"}})",
       "Sina report period 20231231 has an invalid publication date"},
      {"[" + descriptor("20231231") + "]", R"({"20231231":{"data":[],"publish_date":" 20240330"}})",
       "Sina report period 20231231 has an invalid publication date"},
      // Two descriptors of one date fail even where the entries could differ.
      {"[" + descriptor("20231231") + "," + descriptor("20231231", "3") + "]", list,
       "Sina financial report contains a duplicate report date"},
  };
  // The count stays at its default of "8" and the limit at 20, so neither can be the cause of a
  // failure here.
  for (const Case& c : cases) EXPECT_EQ(failure(report_text(c.descriptors, c.list)), c.message) << c.descriptors;
}

TEST(FinancialReportTest, CompactDatesAndTheLatestText) {
  EXPECT_TRUE(valid_compact_date("20240231"));  // the day is not checked against the month
  EXPECT_TRUE(valid_compact_date("00000101"));
  // The values cover a month of 13, a month of 0, a day of 32, seven and nine digits and a dash.
  // The last one starts with a full-width digit, which takes several bytes in UTF-8 and is not an
  // ASCII digit.
  for (std::string_view bad : {"20241301", "20240000", "20240132", "2024123", "202412311", "2024-1231", "２0241231"}) {
    EXPECT_FALSE(valid_compact_date(bad)) << bad;
  }
  EXPECT_EQ(latest_string({}), std::nullopt);
  EXPECT_EQ(latest_string({"20231231", "20240331", "20221231"}), "20240331");
  // Plain string order would put "9" first, so this tells compare_text from operator<.
  EXPECT_EQ(latest_string({"9", "10"}), "10");  // a longer text is greater

  // The type 1.0 is a whole number and is stored as 1, in contrast to the refused 1.5.
  auto float_type = decode(report_text("[" + descriptor("20231231", "1.0") + "]", R"({"20231231":{"data":[]}})"));
  ASSERT_TRUE(float_type.has_value());
  EXPECT_EQ(float_type->periods[0].report_type, 1);
  // Two different report dates share one publication date: both periods are accepted and the date
  // is listed once.
  auto same_day = decode(report_text(
      "[" + descriptor("20231231") + "," + descriptor("20230930") + "]",
      R"({"20231231":{"data":[],"publish_date":"20240330"},"20230930":{"data":[],"publish_date":"20240330"}})"));
  ASSERT_TRUE(same_day.has_value());
  EXPECT_EQ(same_day->source_publication_dates, std::vector<std::string>{"20240330"});
}

}  // namespace
