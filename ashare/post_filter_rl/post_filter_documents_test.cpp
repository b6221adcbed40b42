/*
 * Pins down which catalogs and tuning forms are accepted and the exact message for each refusal.
 * Each half builds one valid document, changes a single part of it per case, and compares the
 * resulting line with the expected one. A few cases hold two defects, to fix the order in which
 * the checks run. The last test walks the edges of the 32-bit range through the real JSON parser,
 * so it covers number parsing and conversion together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/post_filter_rl/post_filter_rl.hpp"

namespace {

namespace post = ashare::post_filter_rl;
namespace json = tessary::json;
using json::Value;

// EXPECT does not stop the test, so a text that fails to parse is reported with its content and an
// empty Value is returned for the caller to go on with.
Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// ---- The criteria catalog ------------------------------------------------------------

Value criterion(const std::string& id, const Value& status = "active") {
  Value out;
  out.set("id", id);
  out.set("status", status);
  return out;
}

// The active count includes the fixed breakout ID, which is why the loop starts at 1. catalog(76,
// 3) holds that ID, policy.active-1 to policy.active-75 and three legacy entries, 79 in all.
Value catalog(int active, int legacy = 0) {
  Value criteria{json::Array{}};
  criteria.push_back(criterion("price-volume.breakout-confirmed-entry"));
  for (int i = 1; i < active; ++i) criteria.push_back(criterion("policy.active-" + std::to_string(i)));
  for (int i = 0; i < legacy; ++i)
    criteria.push_back(criterion("policy.legacy-" + std::to_string(i), "legacy_umbrella"));
  Value out;
  out.set("contract", "kestrane.full-policy-post-filter-criteria.v1");
  out.set("version", "1.0.0");
  // A member the reader does not know must not make the catalog invalid; the accepted cases rely
  // on this.
  out.set("ignored", 1);
  out.set("criteria", std::move(criteria));
  return out;
}

// Folds success and failure into one string, so a case that is wrongly accepted shows up as
// "accepted" in the comparison instead of needing its own test.
std::string catalog_failure(const Value& document) {
  auto ids = post::policy_criterion_ids(document);
  return ids ? std::string("accepted") : ids.error().text;
}

// The three legacy entries must be missing from the 76 IDs returned, and the last ID must be the
// last active one.
TEST(CriteriaCatalog, ActiveIdsInCatalogOrder) {
  auto ids = post::policy_criterion_ids(catalog(76, 3));
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 76u);
  EXPECT_EQ(ids->front(), "price-volume.breakout-confirmed-entry");
  EXPECT_EQ(ids->back(), "policy.active-75");
  // Exactly 75 active entries is the smallest catalog that passes; the failure table has 74 on the
  // other side of the limit.
  EXPECT_EQ(catalog_failure(catalog(75)), "accepted");
}

// Covers the six messages of policy_criterion_ids, with the limits of both counts and the order of
// the entry checks.
TEST(CriteriaCatalog, EveryFailureLine) {
  const std::string contract = "Kestrane post-filter RL policy catalog contract is invalid";
  const std::string incomplete = "Kestrane post-filter RL policy catalog is incomplete";
  const std::string invalid = "Kestrane post-filter RL policy criterion is invalid";
  const std::string unique = "Kestrane post-filter RL policy criterion IDs must be unique";
  const std::string status = "Kestrane post-filter RL policy criterion status is invalid";
  const std::string active = "Kestrane post-filter RL active policy catalog is incomplete";
  // Each case gets its own catalog, so changes do not leak between cases. With 80 entries,
  // spoiling one or two leaves the entry count above the minimum, and the message seen comes from
  // the change itself.
  auto with = [](auto change) {
    Value v = catalog(80);
    change(v);
    return v;
  };
  // Index 0 is the breakout criterion and index i holds policy.active-i. The repeat case depends
  // on this: entry 5 is given the ID that entry 4 already has. The reference points into the
  // document, so assigning to it changes the catalog.
  auto entry = [](Value& v, int i) -> Value& { return v.find("criteria")->as_array()[static_cast<std::size_t>(i)]; };
  // The two size cases separate the two counts. 74 entries fail the first count; 74 active plus
  // one legacy make 75, pass the first and fail the count of active entries.
  const struct {
    const char* label;
    Value document;
    std::string line;
  } cases[] = {
      {"not an object", parse("[]"), contract},
      {"another contract", with([](Value& v) { *v.find("contract") = "kestrane.full-policy-post-filter-criteria.v2"; }),
       contract},
      {"no version", parse(R"({"contract":"kestrane.full-policy-post-filter-criteria.v1","criteria":[]})"), contract},
      {"numeric version", with([](Value& v) { *v.find("version") = 1; }), contract},
      {"criteria an object", with([](Value& v) { *v.find("criteria") = Value(json::Object{}); }), contract},
      {"74 entries", catalog(74), incomplete},
      {"75 entries, one legacy", catalog(74, 1), active},
      {"an entry that is a string", with([&](Value& v) { entry(v, 3) = "policy"; }), invalid},
      {"a numeric status", with([&](Value& v) { *entry(v, 3).find("status") = 1; }), invalid},
      {"no id", with([&](Value& v) { entry(v, 3) = parse(R"({"status":"active"})"); }), invalid},
      {"an id of spaces", with([&](Value& v) { *entry(v, 3).find("id") = "   "; }), unique},
      {"a repeat across statuses",
       with([&](Value& v) { entry(v, 5) = criterion("policy.active-4", "legacy_umbrella"); }), unique},
      {"another status", with([&](Value& v) { *entry(v, 3).find("status") = "Active"; }), status},
      // Entries are judged in order: the first defect wins.
      {"repeat before a bad status", with([&](Value& v) {
         *entry(v, 2).find("id") = "policy.active-1";
         *entry(v, 9).find("status") = "retired";
       }),
       unique},
  };
  // The label is printed with a mismatch, and EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) EXPECT_EQ(catalog_failure(c.document), c.line) << c.label;
}

// ---- The tuning-start form -------------------------------------------------------------

const char* const form_text = R"({
  "contract": "kestrane.full-policy-post-filter-tuning-start.v1",
  "id": "kestrane-full-policy-post-filter-tuning-start",
  "version": "1.0.0",
  "criteria_catalog": "full-policy-post-filter-criteria-v1",
  "scope": {"input": {"value": "immutable-basic-filter-candidate-cohort"},
            "whole_universe_learning": {"value": false}},
  "daily_price_start": {
    "swing_lookback_sessions": {"value": 20, "status": "policy-default"},
    "breakout_buffer_bps": {"value": 50, "status": "policy-default"},
    "minimum_volume_multiple_bps": {"value": 12500, "status": "policy-default"},
    "breakout_confirmation_sessions": {"value": 2, "status": "policy-default"},
    "trend_moving_average_sessions": {"value": 20, "status": "policy-default"}},
  "quarterly_start": {
    "minimum_horizon_sessions": {"value": 40, "status": "policy-default"},
    "maximum_ranked_names": {"value": 5, "status": "policy-default"}},
  "learning": {
    "algorithm": {"value": "offline-full-feedback-contextual-bandit"},
    "simulator_stop_loss_bps": {"value": 800, "status": "policy-default"},
    "simulator_take_profit_bps": {"value": 1500.0, "status": "policy-default"}}
})";

// The same folding as catalog_failure, for the form.
std::string form_failure(const Value& form) {
  auto action = post::validate_tuning_form(form);
  return action ? std::string("accepted") : action.error().text;
}

// The form writes the take profit as 1500.0, so this also shows that a whole number with a decimal
// point is accepted as an integer.
TEST(TuningForm, TheStartingActionInFieldOrder) {
  auto action = post::validate_tuning_form(parse(form_text));
  ASSERT_TRUE(action.has_value());
  // The values stand in the order of the action's fields, not of the form: the learning values 800
  // and 1500 come before the quarterly values 40 and 5.
  EXPECT_EQ(*action, (post::PolicyTuningAction{20, 50, 12500, 2, 20, 800, 1500, 40, 5}));
}

// Structure defects share one message without a name; parameter defects must name section and key.
// The last two cases each hold two bad values and show that the first in the reader's table is
// reported.
TEST(TuningForm, StructureThenParametersInOrder) {
  const std::string structure = "Kestrane post-filter RL tuning form contract is invalid";
  const std::string parameter = "Kestrane post-filter RL tuning parameter is invalid: ";
  auto with = [](auto change) {
    Value v = parse(form_text);
    change(v);
    return v;
  };
  // Follows both lookups without a null test, so section and key must exist in form_text. Called
  // with a parameter's key it gives the whole parameter object, whose value or status the case
  // then changes.
  auto at = [](Value& v, const char* section, const char* key) -> Value& { return *v.find(section)->find(key); };
  const struct {
    const char* label;
    Value form;
    std::string line;
  } cases[] = {
      {"another id", with([](Value& v) { *v.find("id") = "kestrane-tuning-start"; }), structure},
      {"another catalog", with([](Value& v) { *v.find("criteria_catalog") = "criteria-v2"; }), structure},
      {"whole-universe learning",
       with([](Value& v) { *v.find("scope")->find("whole_universe_learning")->find("value") = true; }), structure},
      {"a string false",
       with([](Value& v) { *v.find("scope")->find("whole_universe_learning")->find("value") = "false"; }), structure},
      {"another input scope", with([](Value& v) { *v.find("scope")->find("input")->find("value") = "universe"; }),
       structure},
      {"no take profit", with([](Value& v) {
         // A parameter that is absent altogether is a structure defect, unlike one that is present
         // with a bad value, so this case expects the message without a parameter name.
         json::Object& learning = v.find("learning")->as_object();
         learning.erase_if([](const json::Member& m) { return m.name == "simulator_take_profit_bps"; });
       }),
       structure},
      {"another algorithm", with([](Value& v) { *v.find("learning")->find("algorithm")->find("value") = "bandit"; }),
       structure},
      // A parameter of any JSON type passes the structure check.
      {"a parameter that is a number", with([&](Value& v) { at(v, "quarterly_start", "maximum_ranked_names") = 5; }),
       parameter + "quarterly_start.maximum_ranked_names"},
      {"a fraction",
       with([&](Value& v) { *at(v, "daily_price_start", "swing_lookback_sessions").find("value") = 20.5; }),
       parameter + "daily_price_start.swing_lookback_sessions"},
      {"beyond 32 bits",
       with([&](Value& v) { *at(v, "learning", "simulator_stop_loss_bps").find("value") = 3000000000.0; }),
       parameter + "learning.simulator_stop_loss_bps"},
      {"a status of spaces",
       with([&](Value& v) { *at(v, "daily_price_start", "breakout_buffer_bps").find("status") = "  "; }),
       parameter + "daily_price_start.breakout_buffer_bps"},
      {"a numeric status",
       with([&](Value& v) { *at(v, "daily_price_start", "breakout_buffer_bps").find("status") = 1; }),
       parameter + "daily_price_start.breakout_buffer_bps"},
      {"a string value",
       with([&](Value& v) { *at(v, "quarterly_start", "minimum_horizon_sessions").find("value") = "40"; }),
       parameter + "quarterly_start.minimum_horizon_sessions"},
      {"swing and stop both bad: the swing", with([&](Value& v) {
         *at(v, "daily_price_start", "swing_lookback_sessions").find("value") = 1.5;
         *at(v, "learning", "simulator_stop_loss_bps").find("value") = 1.5;
       }),
       parameter + "daily_price_start.swing_lookback_sessions"},
      {"stop before take", with([&](Value& v) {
         *at(v, "learning", "simulator_take_profit_bps").find("value") = 1.5;
         *at(v, "learning", "simulator_stop_loss_bps").find("value") = 1.5;
       }),
       parameter + "learning.simulator_stop_loss_bps"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_failure(c.form), c.line) << c.label;
}

// The literals go through the parser as text, since some cannot be written as a 32-bit integer or
// a finite double. 2147483648 is one too large: it is clamped to 2147483647 and no longer equals
// itself. 1e400 must still parse, because parse expects success, and is refused afterwards.
TEST(TuningForm, WholeNumbersAtTheEndsOfTheRange) {
  for (const auto& [literal, accepted] :
       std::vector<std::pair<std::string, bool>>{{"2147483647", true},
                                                 {"2147483648", false},
                                                 {"-2147483648", true},
                                                 {"-2147483649", false},
                                                 {"0", true},
                                                 {"-0.0", true},
                                                 {"1e2", true},
                                                 {"1e400", false},
                                                 {"123456789012345678901234", false}}) {
    std::string text = form_text;
    // The key is part of the search text because the value 20 alone is not unique:
    // trend_moving_average_sessions has it too. The target ends right after the number, so the
    // status that follows stays in place.
    const std::string target = "\"swing_lookback_sessions\": {\"value\": 20";
    text.replace(text.find(target), target.size(), "\"swing_lookback_sessions\": {\"value\": " + literal);
    auto action = post::validate_tuning_form(parse(text));
    // Compares acceptance only, which is enough here because the message for this parameter is
    // checked in the test above.
    EXPECT_EQ(action.has_value(), accepted) << literal;
  }
}

}  // namespace
