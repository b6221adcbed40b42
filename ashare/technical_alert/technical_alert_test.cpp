/*
 * Pins down the technical-alert pre-screen through its public functions and its JSON form. One
 * passing input serves as the baseline: a test copies it, changes a few metrics, scores the copy
 * and checks failed filters, unknown metrics, scores and decision class together. Scores are
 * compared exactly and one document is compared as full text, so a change in rounding, key order
 * or wording shows up. The last two tests cover the policy notes of the two programs and the
 * errors of the input reader.
 */
#include "ashare/technical_alert/technical_alert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"

namespace ashare::technical_alert {
namespace {

namespace json = tessary::json;

// A comparison such as less-than or greater-than with NaN is false, so a filter lets NaN through
// only when it is phrased as rejecting a value outside its bounds, not as requiring one inside
// them.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Every metric present and inside every filter.
TechnicalAlertInput passing_input() {
  // Returned by value, so a caller may edit its copy without touching another test's baseline.
  // Tests expect a single edit to trip a single filter, so a value moved here must stay within its
  // bounds.
  TechnicalAlertInput in;
  in.symbol = "sh600519";
  in.main_board = true;
  in.non_st = true;
  in.trade_price_cny = 12.5;
  in.float_market_cap_cny = 8e9;
  // Five times the 100 million floor but half of the 1bn at which the liquidity term caps, so the
  // hand-worked score exercises the uncapped branch.
  in.daily_amount_cny = 5e8;
  in.turnover_pct = 3;
  in.daily_change_pct = 5;
  in.pe = 20;
  in.pb = 2.5;
  in.return_5d_pct = 10;
  in.return_20d_pct = 20;
  in.return_60d_pct = 30;
  // Negative means below the high, so this term takes 0.5 off the alert score.
  in.distance_from_20d_high_pct = -5;
  in.volume_ratio_20d = 1.5;
  return in;
}

// Fixes the notes to one program's set, as they change only the two policy lists of the result.
TechnicalAlertResult score(const TechnicalAlertInput& in) { return score_technical_alert(in, tool_program_policy_notes()); }

// Collects the member names in document order, so an index into the result is a position in the
// JSON. The names are copied into strings and stay usable after a temporary document passed in is
// gone.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const json::Member& m : v.as_object()) keys.emplace_back(m.name);
  return keys;
}

TEST(TechnicalAlert, FullyPassingInputScoredByHand) {
  const TechnicalAlertResult r = score(passing_input());
  // stage one: 5 x 0.40 + 3 x 0.30 = 2.9; min(5e8 / 1e8, 10) x 0.15 = 0.75;
  //            ((150 - 20) / 150) x 1.50 = 1.3; total 4.95
  // alert: 10 x 0.25 + 20 x 0.35 + 30 x 0.25 - 5 x 0.10 + (1.5 - 1) x 0.25
  //        = 2.5 + 7 + 7.5 - 0.5 + 0.125 = 16.625
  ASSERT_TRUE(r.stage_one_score.has_value());
  // ASSERT ends the test here if a score is absent, so the dereferences below never touch an empty
  // optional.
  ASSERT_TRUE(r.alert_score.has_value());
  // Exact equality without a tolerance: regrouping the terms of the formula can move the last bit
  // and fail this.
  EXPECT_EQ(*r.stage_one_score, 4.95);
  EXPECT_EQ(*r.alert_score, 16.625);
  EXPECT_TRUE(r.passed_alert_filters);
  // The whole document as text, which fixes key order, number spelling and the fact that empty
  // lists are written as [] and not dropped.
  EXPECT_EQ(json::write_compact(json::to_json(r)),
            "{\"contract\":\"kestrane.technical-alert-result.v1\",\"version\":\"kestrane-technical-alert-v1@1.0.0\","
            "\"symbol\":\"sh600519\",\"decision_class\":\"technical-momentum-risk-alert\",\"alert_direction\":"
            "\"higher-means-stronger-momentum-and-chase-risk-attention\",\"stage_one_score\":4.95,\"alert_score\":"
            "16.625,\"passed_alert_filters\":true,\"failed_filters\":[],\"unknown_metrics\":[],\"formulas\":["
            "\"stage_one=daily_change_pct*0.40+turnover_pct*0.30+min(daily_amount_cny/100000000,10)*0.15+((150-pe)/"
            "150)*1.50\",\"alert=return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_"
            "pct*0.10+(volume_ratio_20d-1)*0.25\"],\"metric_authority\":\"declared-technical-alert-v1; no inferred "
            "inputs\",\"follows_policy\":false,\"policy_evaluation\":\"partial-prescreen-only\",\"policy_rules_reused\":"
            "[\"minimum-float-market-cap-rmb-5bn\"],\"policy_gaps\":[\"main-board-scope-is-an-operator-filter-not-a-"
            "policy-rule\",\"name-based-st-filter-does-not-establish-official-listing-status\",\"daily-amount-is-not-"
            "policy-required-median-20d-amount\",\"adjusted-history-not-established\",\"fundamentals-not-evaluated\","
            "\"governance-audit-enforcement-not-evaluated\",\"dated-catalyst-score-not-evaluated\",\"market-regime-not-"
            "evaluated\",\"quarterly-10x-feasibility-not-evaluated\",\"named-review-not-complete\"],"
            "\"recommendation_eligible\":false,\"investment_score\":false}");
}

TEST(TechnicalAlert, FilterBoundaries) {
  struct Case {
    // One row is an edit to the passing input and the exact list of failures expected from it. The
    // lambdas capture nothing, which is what lets them convert to a plain function pointer.
    const char* what;
    void (*edit)(TechnicalAlertInput&);
    std::vector<std::string> failed;
  };
  // An empty expected list marks a row that must pass, and the loop below derives the decision
  // class and the presence of scores from it.
  const std::vector<std::string> none;
  // The rows fix which bounds are inclusive. Market cap and amount pass at exactly their floor,
  // and turnover passes at both 1.5 and 15. Daily change fails at both 0 and 9.5, while pe and pb
  // fail at 0 but pass at exactly 150 and 10.
  const Case cases[] = {
      {"not main board", [](TechnicalAlertInput& in) { in.main_board = false; }, {"not-main-board"}},
      {"st name", [](TechnicalAlertInput& in) { in.non_st = false; }, {"st-or-abnormal-name"}},
      {"price 0", [](TechnicalAlertInput& in) { in.trade_price_cny = 0; }, {"non-positive-price"}},
      {"price 0.01", [](TechnicalAlertInput& in) { in.trade_price_cny = 0.01; }, none},
      {"cap exactly 5bn", [](TechnicalAlertInput& in) { in.float_market_cap_cny = 5e9; }, none},
      {"cap below 5bn", [](TechnicalAlertInput& in) { in.float_market_cap_cny = 4999999999; },
       {"float-market-cap-below-rmb-5bn"}},
      {"amount exactly 100m", [](TechnicalAlertInput& in) { in.daily_amount_cny = 1e8; }, none},
      {"amount below 100m", [](TechnicalAlertInput& in) { in.daily_amount_cny = 99999999; },
       {"daily-amount-below-rmb-100m"}},
      {"turnover 1.5", [](TechnicalAlertInput& in) { in.turnover_pct = 1.5; }, none},
      {"turnover 15", [](TechnicalAlertInput& in) { in.turnover_pct = 15; }, none},
      {"turnover 1.49", [](TechnicalAlertInput& in) { in.turnover_pct = 1.49; }, {"turnover-outside-1.5-to-15-percent"}},
      {"turnover 15.01", [](TechnicalAlertInput& in) { in.turnover_pct = 15.01; },
       {"turnover-outside-1.5-to-15-percent"}},
      {"turnover infinite", [](TechnicalAlertInput& in) { in.turnover_pct = inf_value; },
       {"turnover-outside-1.5-to-15-percent"}},
      {"change exactly 9.5", [](TechnicalAlertInput& in) { in.daily_change_pct = 9.5; },
       {"daily-change-outside-0-to-9.5-percent"}},
      {"change 9.49", [](TechnicalAlertInput& in) { in.daily_change_pct = 9.49; }, none},
      {"change 0", [](TechnicalAlertInput& in) { in.daily_change_pct = 0; }, {"daily-change-outside-0-to-9.5-percent"}},
      {"pe exactly 150", [](TechnicalAlertInput& in) { in.pe = 150; }, none},
      {"pe 150.01", [](TechnicalAlertInput& in) { in.pe = 150.01; }, {"pe-outside-0-to-150"}},
      {"pe 0", [](TechnicalAlertInput& in) { in.pe = 0; }, {"pe-outside-0-to-150"}},
      {"pb exactly 10", [](TechnicalAlertInput& in) { in.pb = 10; }, none},
      {"pb 10.01", [](TechnicalAlertInput& in) { in.pb = 10.01; }, {"pb-outside-0-to-10"}},
      {"pb 0", [](TechnicalAlertInput& in) { in.pb = 0; }, {"pb-outside-0-to-10"}},
      {"every numeric metric NaN",
       [](TechnicalAlertInput& in) {
         // These are the seven numeric metrics that have a filter; the returns, the distance from
         // the high and the volume ratio have none and keep their finite values. The expected
         // result is a pass with both scores present.
         for (std::optional<double>* m : {&in.trade_price_cny, &in.float_market_cap_cny, &in.daily_amount_cny,
                                          &in.turnover_pct, &in.daily_change_pct, &in.pe, &in.pb}) {
           *m = nan_value;
         }
       },
       none},
      {"all nine at once",
       [](TechnicalAlertInput& in) {
         // Edited in the exact reverse of the expected list, so the order of the failures must
         // come from the filters and not from the edits.
         in.pb = 0;
         in.pe = 0;
         in.daily_change_pct = 0;
         in.turnover_pct = 0;
         in.daily_amount_cny = 0;
         in.float_market_cap_cny = 0;
         in.trade_price_cny = 0;
         in.non_st = false;
         in.main_board = false;
       },
       {"not-main-board", "st-or-abnormal-name", "non-positive-price", "float-market-cap-below-rmb-5bn",
        "daily-amount-below-rmb-100m", "turnover-outside-1.5-to-15-percent", "daily-change-outside-0-to-9.5-percent",
        "pe-outside-0-to-150", "pb-outside-0-to-10"}},
      {"several in filter order",
       [](TechnicalAlertInput& in) {
         // The same ordering rule with gaps: filters that pass in between leave no trace in the
         // list.
         in.pb = 11;
         in.main_board = false;
         in.daily_change_pct = 12;
       },
       {"not-main-board", "daily-change-outside-0-to-9.5-percent", "pb-outside-0-to-10"}},
  };
  for (const Case& c : cases) {
    // A fresh baseline for each row keeps one row's edit from leaking into the next.
    TechnicalAlertInput in = passing_input();
    c.edit(in);
    const TechnicalAlertResult r = score(in);
    EXPECT_EQ(r.failed_filters, c.failed) << c.what;
    EXPECT_EQ(r.passed_alert_filters, c.failed.empty()) << c.what;
    EXPECT_EQ(r.decision_class, c.failed.empty() ? "technical-momentum-risk-alert" : "insufficient-or-rejected-alert")
        << c.what;
    // A failed filter withholds both scores.
    EXPECT_EQ(r.stage_one_score.has_value(), c.failed.empty()) << c.what;
    // The pb rows show that this depends on the filter and not on a missing input: pb is in
    // neither formula, yet pb 0 must still remove both scores.
    EXPECT_EQ(r.alert_score.has_value(), c.failed.empty()) << c.what;
  }
}

TEST(TechnicalAlert, UnknownMetricsAndPartialScores) {
  // Leaves all fourteen metrics empty, the least an input can hold.
  TechnicalAlertInput only_symbol;
  only_symbol.symbol = "sz000001";
  const TechnicalAlertResult bare = score(only_symbol);
  EXPECT_EQ(bare.unknown_metrics,
            (std::vector<std::string>{"main_board", "non_st", "trade_price_cny", "float_market_cap_cny",
                                      "daily_amount_cny", "turnover_pct", "daily_change_pct", "pe", "pb",
                                      "return_5d_pct", "return_20d_pct", "return_60d_pct",
                                      "distance_from_20d_high_pct", "volume_ratio_20d"}));
  // An absent metric is unknown, not failed. Passing therefore needs more than an empty failure
  // list, as the checks below expect this input to be refused.
  EXPECT_TRUE(bare.failed_filters.empty());
  EXPECT_FALSE(bare.stage_one_score.has_value());
  EXPECT_FALSE(bare.alert_score.has_value());
  EXPECT_FALSE(bare.passed_alert_filters);
  EXPECT_EQ(bare.decision_class, "insufficient-or-rejected-alert");
  // The result has 18 fields and the two absent scores are left out, which makes 16; the empty
  // failure list is still written.
  EXPECT_EQ(keys_of(json::to_json(bare)).size(), 16u);

  // Absent metrics are listed in field order; the stage-one score needs only
  // its own four inputs.
  TechnicalAlertInput partial = passing_input();
  // Cleared in the opposite order to the fields, so the expected list below shows field order.
  // Each reset has its own effect: the return is an input of the alert score, while main_board is
  // in neither formula.
  partial.return_5d_pct.reset();
  partial.main_board.reset();
  const TechnicalAlertResult r = score(partial);
  EXPECT_EQ(r.unknown_metrics, (std::vector<std::string>{"main_board", "return_5d_pct"}));
  ASSERT_TRUE(r.stage_one_score.has_value());
  // Still the baseline's 4.95: an unknown main_board blocks the pass but, unlike a failed one,
  // does not withhold this score.
  EXPECT_EQ(*r.stage_one_score, 4.95);
  EXPECT_FALSE(r.alert_score.has_value());
  EXPECT_FALSE(r.passed_alert_filters);
  EXPECT_EQ(r.decision_class, "insufficient-or-rejected-alert");
  const std::vector<std::string> keys = keys_of(json::to_json(r));
  EXPECT_EQ(keys.size(), 17u);
  // Positions count from 0, after contract, version, symbol, decision_class and alert_direction.
  // With alert_score left out, passed_alert_filters moves up from 7 to 6.
  EXPECT_EQ(keys[5], "stage_one_score");
  EXPECT_EQ(keys[6], "passed_alert_filters");
  EXPECT_EQ(keys_of(json::to_json(score(passing_input()))).size(), 18u);
}

TEST(TechnicalAlert, ScoreArithmetic) {
  // The liquidity term caps at 10 x 0.15: an amount of 2bn scores like 1bn.
  TechnicalAlertInput a = passing_input();
  TechnicalAlertInput b = passing_input();
  // 2e9 / 1e8 is 20 and is cut to 10, while 1e9 / 1e8 is exactly 10, so both give a term of 1.5.
  a.daily_amount_cny = 2e9;
  b.daily_amount_cny = 1e9;
  EXPECT_EQ(*score(a).stage_one_score, *score(b).stage_one_score);
  EXPECT_EQ(*score(a).stage_one_score, 5.7);  // 2.9 + 1.5 + 1.3

  TechnicalAlertInput c = passing_input();
  c.return_5d_pct = 3;
  c.return_20d_pct = 7;
  c.return_60d_pct = 12;
  c.distance_from_20d_high_pct = -2;
  c.volume_ratio_20d = 1.2;
  // On paper this is 0.75 + 2.45 + 3 - 0.2 + 0.05 = 6.05. The literal is what the doubles add up
  // to, so summing in another order may give a different last digit.
  EXPECT_EQ(*score(c).alert_score, 6.049999999999999);
  // The trailing comma in the search text proves that the number ends there, with no digits
  // rounded off or added.
  EXPECT_NE(json::write_compact(json::to_json(score(c))).find("\"alert_score\":6.049999999999999,"), std::string::npos);

  // Non-finite metrics fail no filter and flow into the scores.
  TechnicalAlertInput d = passing_input();
  // Daily change enters only the stage-one formula and the 60-day return only the alert formula,
  // so each score shows its own non-finite value.
  d.daily_change_pct = nan_value;
  d.return_60d_pct = inf_value;
  const TechnicalAlertResult nonfinite = score(d);
  EXPECT_TRUE(nonfinite.passed_alert_filters);
  const std::string text = json::write_compact(json::to_json(nonfinite));
  // JSON has no number for these values, so they are written as quoted strings, in the spelling
  // the reader test below accepts.
  EXPECT_NE(text.find("\"stage_one_score\":\"NaN\",\"alert_score\":\"Infinity\","), std::string::npos);

  // A NaN amount takes the capped liquidity term.
  TechnicalAlertInput e = passing_input();
  // Operand order matters here: std::min(10.0, x) returns 10 when x is NaN because the comparison
  // is false, but std::min(x, 10.0) returns the NaN.
  e.daily_amount_cny = nan_value;
  EXPECT_EQ(*score(e).stage_one_score, *score(b).stage_one_score);
}

TEST(TechnicalAlert, PublishedPolicyNotesDifferByProgram) {
  const TechnicalAlertResult service = score_technical_alert(passing_input(), service_policy_notes());
  EXPECT_EQ(service.policy_rules_reused, (std::vector<std::string>{"main-board-scope", "st-abnormal-name-exclusion",
                                                                   "minimum-float-market-cap-rmb-5bn"}));
  // Guards the front() call below, which is undefined on an empty list.
  ASSERT_EQ(service.policy_gaps.size(), 8u);
  EXPECT_EQ(service.policy_gaps.front(), "daily-amount-is-not-policy-required-median-20d-amount");
  const TechnicalAlertResult tool = score(passing_input());
  ASSERT_EQ(tool.policy_gaps.size(), 10u);
  // The tool's list is two extra entries followed by the service's eight. Those two concern the
  // main-board and name filters, which the service lists as reused rules instead. The size check
  // above keeps begin() + 2 within range.
  EXPECT_EQ(std::vector<std::string>(tool.policy_gaps.begin() + 2, tool.policy_gaps.end()), service.policy_gaps);
  // Nothing else differs.
  TechnicalAlertResult aligned = service;
  // Overwrites the two lists that may differ in a copy of the service result, so the text
  // comparison covers all the other fields at once.
  aligned.policy_rules_reused = tool.policy_rules_reused;
  aligned.policy_gaps = tool.policy_gaps;
  EXPECT_EQ(json::write_compact(json::to_json(aligned)), json::write_compact(json::to_json(tool)));
}

TEST(TechnicalAlertInputReader, Failures) {
  struct Case {
    const char* text;
    const char* path;
    const char* message;
  };
  // A metric may be absent but not null, and only symbol is required. The third row also lacks
  // symbol, yet the wrong pe is what gets reported. Strings stand for numbers only in exact
  // spellings, so "nan" is refused here while "NaN" is read below.
  const Case cases[] = {
      {"[]", "", "Expected object to deserialize TechnicalAlertInput"},
      {"{}", "", "Missing field symbol"},
      {"{\"pe\":\"high\"}", "/pe", "Double::from_json: expected number"},
      {"{\"symbol\":1}", "/symbol", "String::from_json: expected string"},
      {"{\"symbol\":\"a\",\"main_board\":null}", "/main_board", "Bool::from_json: expected boolean"},
      {"{\"symbol\":\"a\",\"non_st\":1}", "/non_st", "Bool::from_json: expected boolean"},
      {"{\"symbol\":\"a\",\"turnover_pct\":null}", "/turnover_pct", "Double::from_json: expected number"},
      {"{\"symbol\":\"a\",\"pb\":\"nan\"}", "/pb", "Double::from_json: expected number"},
      {"{\"symbol\":\"a\",\"volume_ratio_20d\":1e999}", "/volume_ratio_20d", "Double::from_json: expected number"},
      // Field order decides which wrong value is reported.
      {"{\"pb\":true,\"trade_price_cny\":false,\"symbol\":\"a\"}", "/trade_price_cny",
       "Double::from_json: expected number"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    // The text itself must parse, even 1e999, so the error checked below comes from reading the
    // fields and not from the parser.
    ASSERT_TRUE(value.has_value()) << c.text;
    const auto read = json::from_json<TechnicalAlertInput>(*value, "");
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), (json::DecodeError{c.path, c.message})) << c.text;
  }

  // The accepted side: spaces in symbol are kept, the undeclared member is ignored, an integer
  // reads as a double and non-finite values arrive as strings.
  auto value = json::parse(
      "{\"symbol\":\" x \",\"pe\":\"NaN\",\"pb\":\"-Infinity\",\"main_board\":false,\"other\":[1],\"volume_ratio_20d\":2}");
  ASSERT_TRUE(value.has_value());
  const auto read = json::from_json<TechnicalAlertInput>(*value, "");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->symbol, " x ");
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*read->pe));
  EXPECT_EQ(*read->pb, -inf_value);
  // Compared as an optional so that a present false is told apart from an absent value.
  EXPECT_EQ(read->main_board, std::optional<bool>(false));
  EXPECT_EQ(read->volume_ratio_20d, std::optional<double>(2.0));
  EXPECT_FALSE(read->non_st.has_value());
}

}  // namespace
}  // namespace ashare::technical_alert
