// The criteria catalog and the tuning-start form of kestrane_post_filter_rl.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "tessary/text/text.hpp"

namespace ashare::post_filter_rl {
namespace {

using tessary::json::Value;

// Returning std::unexpected instead of a full result lets the same helper end functions whose
// success types differ.
std::unexpected<PostFilterDocumentError> fail(std::string text) {
  return std::unexpected(PostFilterDocumentError{std::move(text)});
}

// Accepts null, so the result of a lookup can be passed straight in and a missing member simply
// fails the comparison.
bool is_text(const Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Passes null through, so lookups can be chained without a test at each level: with no "scope" in
// the form, input, universe and universe_value all become null.
const Value* object_member(const Value* parent, std::string_view key) {
  if (parent == nullptr || !parent->is_object()) return nullptr;
  return parent->find(key);
}

bool is_object(const Value* v) { return v != nullptr && v->is_object(); }

// A JSON number that is exactly a 32-bit integer, with a status that is not
// blank. The number is converted as a saturating, truncating cast would and
// compared with itself, so 20.5 and 3000000000 are refused.
std::optional<std::int32_t> integer_parameter(const Value* parameter) {
  // The structure check of the form asks only that a parameter is present. A bare 5 where an
  // object with value and status belongs is refused here.
  if (!is_object(parameter)) return std::nullopt;
  const Value* value = parameter->find("value");
  const Value* status = parameter->find("status");
  if (value == nullptr || !value->is_number() || status == nullptr || !status->is_string()) return std::nullopt;
  const double number = value->as_double();
  std::int32_t converted = 0;
  // NaN becomes 0 and is then refused below, because 0 compared with NaN is unequal.
  if (std::isnan(number)) {
    converted = 0;
  } else if (number >= 2147483647.0) {
    // Clamping comes before the cast because converting a double outside the target range is
    // undefined in C++. 2147483647 clamps to itself and is accepted; 3000000000 becomes
    // 2147483647, differs and is refused.
    converted = std::numeric_limits<std::int32_t>::max();
  } else if (number <= -2147483648.0) {
    converted = std::numeric_limits<std::int32_t>::min();
  } else {
    // The cast drops the fraction: 20.5 becomes 20, which the comparison below finds different.
    converted = static_cast<std::int32_t>(number);
  }
  if (static_cast<double>(converted) != number || tessary::text::is_blank(status->as_string())) return std::nullopt;
  return converted;
}

}  // namespace

// Checks the catalog header, then each entry in order, and returns the active IDs in catalog
// order. The first defect decides the message.
DocumentResult<std::vector<std::string>> policy_criterion_ids(const Value& catalog) {
  const Value* criteria = object_member(&catalog, "criteria");
  if (!is_text(object_member(&catalog, "contract"), criteria_catalog_contract) ||
      !is_text(object_member(&catalog, "version"), "1.0.0") || criteria == nullptr || !criteria->is_array()) {
    return fail("Kestrane post-filter RL policy catalog contract is invalid");
  }
  // Counts entries of either status, so a short catalog is refused before its entries are read.
  // The active ones are counted again after the loop, since legacy entries may fill up this
  // number.
  if (criteria->as_array().size() < minimum_active_criteria)
    return fail("Kestrane post-filter RL policy catalog is incomplete");

  std::vector<std::string> active;
  std::unordered_set<std::string> seen;
  for (const Value& entry : criteria->as_array()) {
    const Value* id = object_member(&entry, "id");
    const Value* status = object_member(&entry, "status");
    if (id == nullptr || !id->is_string() || status == nullptr || !status->is_string())
      return fail("Kestrane post-filter RL policy criterion is invalid");
    // The ID is recorded before its status is looked at, so an ID repeated between an active and a
    // legacy entry is refused too.
    if (tessary::text::is_blank(id->as_string()) || !seen.emplace(id->as_string()).second)
      return fail("Kestrane post-filter RL policy criterion IDs must be unique");
    if (status->as_string() == "active") {
      active.emplace_back(id->as_string());
    } else if (status->as_string() != "legacy_umbrella") {
      // Statuses are compared exactly, so "Active" ends here. A legacy_umbrella entry is checked
      // like the rest but left out of the result.
      return fail("Kestrane post-filter RL policy criterion status is invalid");
    }
  }
  if (active.size() < minimum_active_criteria)
    return fail("Kestrane post-filter RL active policy catalog is incomplete");
  return active;
}

// Works in two stages: the fixed texts and the presence of each section and key, which share one
// message, then the nine numbers, whose message names the parameter.
DocumentResult<PolicyTuningAction> validate_tuning_form(const Value& form) {
  const Value* scope = object_member(&form, "scope");
  const Value* input = object_member(scope, "input");
  const Value* universe = object_member(scope, "whole_universe_learning");
  const Value* universe_value = object_member(universe, "value");
  const Value* daily = object_member(&form, "daily_price_start");
  const Value* quarterly = object_member(&form, "quarterly_start");
  const Value* learning = object_member(&form, "learning");
  const Value* algorithm = object_member(learning, "algorithm");
  // Tests presence alone, not the type of the member; integer_parameter judges the contents later.
  auto holds = [](const Value* parent, std::initializer_list<std::string_view> keys) {
    if (!is_object(parent)) return false;
    for (std::string_view key : keys) {
      if (parent->find(key) == nullptr) return false;
    }
    return true;
  };
  // The order of the conditions matters: each is_object test stands before the find calls on the
  // same pointer, which may be null. The universe value must be the JSON boolean false; the string
  // "false" fails.
  const bool structure =
      form.is_object() && is_text(form.find("contract"), tuning_start_contract) &&
      is_text(form.find("id"), policy_tuning_form_id) && is_text(form.find("version"), policy_tuning_form_version) &&
      is_text(form.find("criteria_catalog"), "full-policy-post-filter-criteria-v1") && is_object(scope) &&
      is_object(input) && is_text(input->find("value"), "immutable-basic-filter-candidate-cohort") &&
      is_object(universe) && universe_value != nullptr && universe_value->is_bool() && !universe_value->as_bool() &&
      holds(daily, {"swing_lookback_sessions", "breakout_buffer_bps", "minimum_volume_multiple_bps",
                    "breakout_confirmation_sessions", "trend_moving_average_sessions"}) &&
      holds(quarterly, {"minimum_horizon_sessions", "maximum_ranked_names"}) &&
      holds(learning, {"algorithm", "simulator_stop_loss_bps", "simulator_take_profit_bps"}) && is_object(algorithm) &&
      is_text(algorithm->find("value"), "offline-full-feedback-contextual-bandit");
  if (!structure) return fail("Kestrane post-filter RL tuning form contract is invalid");

  // Ties a form key to the action field it fills. The names are not always the same:
  // minimum_horizon_sessions fills outcome_horizon_sessions, and maximum_ranked_names fills
  // maximum_selected_names.
  struct Field {
    const Value* section;
    std::string_view section_name;
    std::string_view key;
    std::int32_t PolicyTuningAction::*field;
  };
  // The table order decides which parameter is named when several are bad: learning comes before
  // quarterly_start, and stop loss before take profit.
  const Field fields[] = {
      {daily, "daily_price_start", "swing_lookback_sessions", &PolicyTuningAction::swing_lookback_sessions},
      {daily, "daily_price_start", "breakout_buffer_bps", &PolicyTuningAction::breakout_buffer_bps},
      {daily, "daily_price_start", "minimum_volume_multiple_bps", &PolicyTuningAction::minimum_volume_multiple_bps},
      {daily, "daily_price_start", "breakout_confirmation_sessions",
       &PolicyTuningAction::breakout_confirmation_sessions},
      {daily, "daily_price_start", "trend_moving_average_sessions", &PolicyTuningAction::trend_moving_average_sessions},
      {learning, "learning", "simulator_stop_loss_bps", &PolicyTuningAction::stop_loss_bps},
      {learning, "learning", "simulator_take_profit_bps", &PolicyTuningAction::take_profit_bps},
      {quarterly, "quarterly_start", "minimum_horizon_sessions", &PolicyTuningAction::outcome_horizon_sessions},
      {quarterly, "quarterly_start", "maximum_ranked_names", &PolicyTuningAction::maximum_selected_names},
  };
  PolicyTuningAction action;
  for (const Field& f : fields) {
    // The section pointer can be followed without a null test because the structure check has
    // passed for all three sections.
    const auto value = integer_parameter(f.section->find(f.key));
    if (!value) {
      return fail("Kestrane post-filter RL tuning parameter is invalid: " + std::string(f.section_name) + "." +
                  std::string(f.key));
    }
    // Signs are not judged here: a zero or negative whole number is stored as it is, and
    // valid_action in post_filter_rl.cpp tests the starting action before training.
    action.*f.field = *value;
  }
  return action;
}

}  // namespace ashare::post_filter_rl
