/*
 * Pins the rules of the provider that need no payload: client settings, argument checks, request
 * paths and addresses, the capability declaration and the digest helpers. Results are checked as
 * values or as errors with their exact message, so a change of wording breaks a test just as a
 * change of behaviour does. Several cases pass more than one bad argument at once, and the message
 * that comes back shows which check runs first. Addresses are tried with both caller
 * configurations, since the two differ in their finance host. The tests share only the constants
 * below and can run in any order.
 */
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ashare::sina_fundamentals_provider;
using Kind = SinaFundamentalsError::Kind;

// These messages are written out again here rather than taken from the provider, so that an
// accidental change of its text is caught.
constexpr std::string_view rpm_message = "Sina fundamentals requests_per_minute must be between 1 and 30";
constexpr std::string_view symbol_message = "Sina fundamentals symbol must use sh, sz, or bj plus six digits";
constexpr std::string_view limit_message = "Sina report limit must be between 1 and 20";
constexpr std::string_view dataset_message =
    "Sina dataset must be summary, income_statement, balance_sheet, or cash_flow_statement";

// ---- Client record ----------------------------------------------------------

TEST(SinaFundamentalsClientTest, PauseIsTheCeilingOfAMinuteOverTheRate) {
  struct Case {
    int rpm;
    int delay_ms;
  };
  // The pause is rounded up so that the rate is kept: 60000 / 7 is 8571.43, and seven pauses of
  // 8571 ms last only 59997 ms, so 8572 is expected. In the same way 60000 / 29 is 2068.97 and
  // gives 2069, while 30 and 1 divide evenly.
  for (const Case& c : {Case{30, 2000}, Case{7, 8572}, Case{1, 60000}, Case{29, 2069}}) {
    auto client = SinaFundamentalsClient::create(program_configuration, c.rpm);
    // An assertion rather than an expectation, because the lines after it read through the client
    // and that needs a value.
    ASSERT_TRUE(client.has_value()) << c.rpm;
    EXPECT_EQ(client->delay_ms, c.delay_ms) << c.rpm;
    EXPECT_EQ(client->requests_per_minute, c.rpm);
  }
}

TEST(SinaFundamentalsClientTest, EachCallerHasItsOwnBasesAndTimeOut) {
  auto program = SinaFundamentalsClient::create(program_configuration, 30);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->finance_endpoint(), "https://quotes.sina.cn");
  EXPECT_EQ(program->quote_endpoint(), "https://hq.sinajs.cn");
  // No time-out is set for this caller, which is a different state from a time-out of zero.
  EXPECT_FALSE(program->configuration.request_timeout.has_value());

  auto import = SinaFundamentalsClient::create(enrichment_import_configuration, 12);
  ASSERT_TRUE(import.has_value());
  EXPECT_EQ(import->finance_endpoint(), "https://quotes.sina.com.cn");
  EXPECT_EQ(import->quote_endpoint(), "https://hq.sinajs.cn");
  EXPECT_EQ(import->configuration.request_timeout, std::chrono::milliseconds(30000));
}

TEST(SinaFundamentalsClientTest, RefusesSettingsInOrderFinanceQuoteRate) {
  struct Case {
    std::string finance;
    std::string quote;
    int rpm;
    std::string message;
  };
  // The first row is wrong in all three settings and must report the finance endpoint; its host is
  // right but for the closing slash, so the comparison is exact. The third row has a bad scheme
  // and a bad rate and must report the quote endpoint. Only when both endpoints match does the
  // rate speak, at 0, 31 and the smallest int, which is spelled as a subtraction because
  // 2147483648 does not fit in an int.
  const std::vector<Case> cases = {
      {"https://quotes.sina.cn/", "https://elsewhere", 0, "Sina finance endpoint must be https://quotes.sina.cn"},
      // The older host belongs to the other caller.
      {"https://quotes.sina.com.cn", "https://hq.sinajs.cn", 30,
       "Sina finance endpoint must be https://quotes.sina.cn"},
      {"https://quotes.sina.cn", "http://hq.sinajs.cn", 0, "Sina quote endpoint must be https://hq.sinajs.cn"},
      {"https://quotes.sina.cn", "https://hq.sinajs.cn", 0, std::string(rpm_message)},
      {"https://quotes.sina.cn", "https://hq.sinajs.cn", 31, std::string(rpm_message)},
      {"https://quotes.sina.cn", "https://hq.sinajs.cn", -2147483647 - 1, std::string(rpm_message)},
  };
  for (const Case& c : cases) {
    auto client = SinaFundamentalsClient::create(program_configuration, c.finance, c.quote, c.rpm);
    ASSERT_FALSE(client.has_value()) << c.finance << " " << c.rpm;
    EXPECT_EQ(client.error().kind, Kind::InvalidConfiguration);
    EXPECT_EQ(client.error().message(), c.message);
  }
  // The mirror of the second row above: the host that the program accepts is refused here, so the
  // expected base comes from the configuration passed in and not from a list of known hosts.
  auto import = SinaFundamentalsClient::create(enrichment_import_configuration, "https://quotes.sina.cn",
                                               "https://hq.sinajs.cn", 30);
  ASSERT_FALSE(import.has_value());
  EXPECT_EQ(import.error().message(), "Sina finance endpoint must be https://quotes.sina.com.cn");
}

// ---- Checks and paths -------------------------------------------------------

TEST(SinaFundamentalsChecksTest, RangesAndNames) {
  // Both ends of each range are allowed values.
  EXPECT_TRUE(validate_requests_per_minute(1).has_value());
  EXPECT_TRUE(validate_requests_per_minute(30).has_value());
  EXPECT_TRUE(validate_report_limit(1).has_value());
  EXPECT_TRUE(validate_report_limit(20).has_value());
  // The nearest values outside the range on either side, and a negative one.
  for (int bad : {0, 21, -1}) {
    auto limit = validate_report_limit(bad);
    ASSERT_FALSE(limit.has_value());
    EXPECT_EQ(limit.error(), SinaFundamentalsError::invalid_request(std::string(limit_message)));
  }
  EXPECT_TRUE(ashare::evidence::valid_symbol("bj830799"));
  // One departure from the form each: capital prefix, five digits, a letter in the last place,
  // seven digits, a leading blank, and an unknown prefix. Nothing is trimmed or lowered first.
  for (std::string_view bad : {"SH600000", "sh60000", "sh60000a", "sh6000000", " sh600000", "sx600000"}) {
    EXPECT_FALSE(ashare::evidence::valid_symbol(bad)) << bad;
  }
  EXPECT_EQ(dataset_source_code("summary"), "gjzb");
  EXPECT_EQ(dataset_source_code("income_statement"), "lrb");
  EXPECT_EQ(dataset_source_code("balance_sheet"), "fzb");
  EXPECT_EQ(dataset_source_code("cash_flow_statement"), "llb");
  // Names are matched exactly, including case and blanks, and the source's own code "gjzb" is not
  // accepted in place of the name "summary".
  for (std::string_view bad : {"Summary", "gjzb", "", "summary "}) {
    auto code = dataset_source_code(bad);
    ASSERT_FALSE(code.has_value()) << bad;
    EXPECT_EQ(code.error(), SinaFundamentalsError::invalid_request(std::string(dataset_message)));
  }
}

TEST(SinaFundamentalsPathsTest, ReportPathAndItsCheckOrder) {
  // The limit becomes num and the page stays at 1, so one request asks for the newest page size
  // given and there is no paging to keep in step.
  EXPECT_EQ(report_source_path("sh600000", "balance_sheet", 20),
            "/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=sh600000&source=fzb"
            "&page=1&num=20");
  EXPECT_EQ(report_source_uri(program_configuration, "bj830799", "summary", 1),
            "https://quotes.sina.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=bj830799"
            "&source=gjzb&page=1&num=1");
  EXPECT_EQ(report_source_uri(enrichment_import_configuration, "sz000001", "cash_flow_statement", 20),
            "https://quotes.sina.com.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022"
            "?paperCode=sz000001&source=llb&page=1&num=20");
  struct Case {
    std::string symbol;
    std::string dataset;
    int limit;
    std::string_view message;
  };
  // Row by row one more argument is put right: the first has a bad symbol, limit and dataset and
  // reports the symbol, the next two report the limit, and the last reports the dataset. The limit
  // is tried on both sides of its range.
  for (const Case& c : {Case{"SH600000", "Summary", 25, symbol_message}, Case{"sh600000", "Summary", 25, limit_message},
                        Case{"sh600000", "Summary", 0, limit_message},
                        Case{"sh600000", "Summary", 20, dataset_message}}) {
    auto path = report_source_path(c.symbol, c.dataset, c.limit);
    ASSERT_FALSE(path.has_value()) << c.symbol << c.dataset << c.limit;
    EXPECT_EQ(path.error(), SinaFundamentalsError::invalid_request(std::string(c.message)));
  }
}

TEST(SinaFundamentalsPathsTest, ValuationPathNamesTheQuoteAndTheStaticInfo) {
  // Both names go into one request, and the second is the symbol plus "_i", the same name the
  // valuation decoder later looks for in the body.
  EXPECT_EQ(valuation_source_path("sz000001"), "/list=sz000001,sz000001_i");
  EXPECT_EQ(valuation_source_uri(program_configuration, "sh600000"), "https://hq.sinajs.cn/list=sh600000,sh600000_i");
  // A comma separates entries in the list, so a symbol holding one would ask for other securities;
  // the symbol check refuses it before a path is built.
  auto bad = valuation_source_path("sh600000,sz000001");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), SinaFundamentalsError::invalid_request(std::string(symbol_message)));
}

// ---- Capability and digest --------------------------------------------------

TEST(SinaFundamentalsCapabilityTest, FixedDeclarationWithTheCallersBases) {
  // Without an argument the declaration carries the program's bases.
  SinaFundamentalsCapability capability = sina_fundamentals_capability();
  EXPECT_EQ(capability.provider_id, "sina-finance-permissioned");
  EXPECT_EQ(capability.source_class, "permissioned-external");
  EXPECT_EQ(capability.finance_endpoint, "https://quotes.sina.cn");
  EXPECT_EQ(capability.quote_endpoint, "https://hq.sinajs.cn");
  EXPECT_EQ(capability.attribution, "Data source: Sina Finance permissioned web endpoints");
  EXPECT_EQ(capability.permission_status, "operator-attested");
  EXPECT_EQ(capability.default_requests_per_minute, 30);
  EXPECT_EQ(capability.maximum_requests_per_minute, 30);
  EXPECT_EQ(capability.maximum_report_limit, 20);
  EXPECT_EQ(capability.datasets,
            (std::vector<std::string>{"summary", "income_statement", "balance_sheet", "cash_flow_statement"}));
  // The order counts as well as the content, because the valuation record starts its own blocker
  // list with these five in this order.
  EXPECT_EQ(capability.readiness_blockers,
            (std::vector<std::string>{"undocumented-web-endpoints", "provider-field-layout-not-versioned",
                                      "historical-point-in-time-valuation-unavailable",
                                      "policy-interpretation-not-performed",
                                      "independent-source-reconciliation-not-performed"}));
  EXPECT_EQ(sina_fundamentals_capability(enrichment_import_configuration).finance_endpoint,
            "https://quotes.sina.com.cn");
}

TEST(SinaFundamentalsDigestTest, RawBytesAreHashedExactly) {
  // The plain helper returns bare lower-case hex; the payload digest puts "sha256:" in front of
  // it.
  EXPECT_EQ(raw_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(raw_payload_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Bytes that are not UTF-8 are hashed as they are, not replaced.
  EXPECT_NE(raw_sha256_hex("\xc6"), raw_sha256_hex("\xef\xbf\xbd"));
}

}  // namespace
