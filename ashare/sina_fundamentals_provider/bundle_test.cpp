/*
 * Exercises the bundle function on hand-made records, with no client or network. The small
 * builders fill just the fields that the function inspects, and the tests compare whole vectors,
 * so the order of names matters as much as their presence. One test takes a full bundle through to
 * its JSON form, one covers absent and repeated datasets, and the last pins which failure wins
 * when several apply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/json/json.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_fundamentals_provider;

// The symbol and the dataset name are the two report fields the bundle function reads; the others
// keep their defaults and pass through untouched.
SinaFinancialDatasetEvidence report(std::string symbol, std::string dataset) {
  SinaFinancialDatasetEvidence record;
  record.symbol = std::move(symbol);
  record.dataset = std::move(dataset);
  return record;
}

SinaValuationEvidence valuation(std::string symbol) {
  SinaValuationEvidence record;
  record.symbol = std::move(symbol);
  return record;
}

// Listed in the order the function appends them, since the tests compare the vectors element by
// element.
const std::vector<std::string> fixed_missing = {"historical-point-in-time-valuation", "provider-revision-history",
                                                "independent-source-reconciliation", "complete-policy-interpretation"};

TEST(FundamentalsBundleTest, CompleteBundleMissesOnlyTheFixedTokens) {
  std::vector<SinaFinancialDatasetEvidence> reports;
  for (const FinancialDataset& dataset : financial_datasets) {
    reports.push_back(report("sh600000", std::string(dataset.name)));
  }
  // 30 is the highest rate accepted; the failure test below shows 31 refused. The reports are
  // passed as a copy.
  auto bundle = sina_fundamentals_bundle("sh600000", 1711800000999, 30, reports, valuation("sh600000"));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->acquired_datasets,
            (std::vector<std::string>{"summary", "income_statement", "balance_sheet", "cash_flow_statement"}));
  EXPECT_EQ(bundle->missing_components, fixed_missing);

  json::Value out = json::to_json(*bundle);
  std::vector<std::string> keys;
  // Collecting the member names in sequence checks the output order of the keys as well as the
  // set, so a new, renamed or moved field fails here.
  for (const json::Member& member : out.as_object()) keys.emplace_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "schema_id", "provider_id", "symbol", "retrieved_at_unix_ms",
                                            "requests_per_minute", "reports", "valuation", "acquired_datasets",
                                            "missing_components", "policy_data_complete", "investment_ready",
                                            "recommendation_eligible", "readiness_blockers"}));
  EXPECT_EQ(*out.find("contract"), json::Value("kestrane.sina-fundamentals-bundle.v1"));
  EXPECT_EQ(*out.find("schema_id"), json::Value("kestrane.schema.sina-fundamentals-bundle.v1"));
  // The 64-bit time is written as a JSON string, while the caller passes a number.
  EXPECT_EQ(*out.find("retrieved_at_unix_ms"), json::Value("1711800000999"));
  EXPECT_EQ(out.find("reports")->as_array().size(), 4u);
  EXPECT_EQ(*out.find("reports")->as_array()[2].find("dataset"), json::Value("balance_sheet"));
  EXPECT_EQ(json::write_compact(*out.find("readiness_blockers")),
            R"(["undocumented-web-endpoints","provider-field-layout-not-versioned",)"
            R"("historical-point-in-time-valuation-unavailable","policy-interpretation-not-performed",)"
            R"("independent-source-reconciliation-not-performed","fundamental-evidence-is-not-a-policy-decision",)"
            R"("complete-policy-evidence-coverage-not-established"])");
  // A null pointer from find means that the object has no such key.
  EXPECT_EQ(out.find("source_class"), nullptr);
}

TEST(FundamentalsBundleTest, PartialBundleListsWhatIsMissingInFixedOrder) {
  // The reports arrive against the table's order. The acquired names follow the input
  // (balance_sheet, summary), while the missing ones follow the table (income_statement,
  // cash_flow_statement), then valuation, then the fixed four.
  auto bundle = sina_fundamentals_bundle(
      "sh600000", 1, 7, {report("sh600000", "balance_sheet"), report("sh600000", "summary")}, std::nullopt);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->acquired_datasets, (std::vector<std::string>{"balance_sheet", "summary"}));
  std::vector<std::string> missing = {"income_statement", "cash_flow_statement", "valuation"};
  missing.insert(missing.end(), fixed_missing.begin(), fixed_missing.end());
  EXPECT_EQ(bundle->missing_components, missing);
  // An absent valuation leaves its key out of the JSON altogether.
  EXPECT_EQ(json::to_json(*bundle).find("valuation"), nullptr);

  // The same dataset twice is not an error: both records stay, and the name is listed once.
  auto twice = sina_fundamentals_bundle("sh600000", 1, 7,
                                        {report("sh600000", "summary"), report("sh600000", "summary")}, std::nullopt);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->reports.size(), 2u);
  EXPECT_EQ(twice->acquired_datasets, std::vector<std::string>{"summary"});
}

TEST(FundamentalsBundleTest, FailuresInCheckOrder) {
  // An initializer list, from which each case below copies its own vector. The second record
  // carries the foreign symbol, so the check has to look past the first.
  auto other_report = {report("sh600000", "summary"), report("sz000001", "summary")};
  struct Case {
    std::string symbol;
    int rpm;
    std::vector<SinaFinancialDatasetEvidence> reports;
    std::optional<SinaValuationEvidence> valuation;
    SinaFundamentalsError error;
  };
  // Each case repairs the fault of the one before and keeps the later ones. The first has a
  // five-digit symbol, rate 0, a foreign report and a foreign valuation, and must fail on the
  // symbol; the second has a good symbol and fails on rate 31. Reordering the checks in the
  // function would change which error appears.
  const std::vector<Case> cases = {
      {"sh60000", 0, other_report, valuation("sz000001"),
       SinaFundamentalsError::invalid_request("Sina fundamentals symbol must use sh, sz, or bj plus six digits")},
      {"sh600000", 31, other_report, valuation("sz000001"),
       SinaFundamentalsError::invalid_configuration("Sina fundamentals requests_per_minute must be between 1 and 30")},
      {"sh600000", 30, other_report, valuation("sz000001"),
       SinaFundamentalsError::invalid_request("Sina report bundle contains another symbol")},
      {"sh600000", 30, {report("sh600000", "summary")}, valuation("sz000001"),
       SinaFundamentalsError::invalid_request("Sina valuation bundle contains another symbol")},
  };
  for (const Case& c : cases) {
    auto bundle = sina_fundamentals_bundle(c.symbol, 1, c.rpm, c.reports, c.valuation);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error(), c.error);
  }
}

}  // namespace
