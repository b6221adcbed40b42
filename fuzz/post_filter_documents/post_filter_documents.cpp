// One JSON document from outside taken as both documents that only
// kestrane_post_filter_rl reads: the criteria catalog and the tuning-start
// form. Oracle: an accepted catalog yields more than 74 distinct ids that are
// not blank; an accepted form's action, written as JSON and read back, is the
// same nine integers; every refusal is one of the program's lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "tessary/json/json.hpp"

namespace post = ashare::post_filter_rl;
namespace json = tessary::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;

  auto ids = post::policy_criterion_ids(*document);
  if (ids) {
    if (ids->size() < post::minimum_active_criteria) __builtin_trap();
    std::set<std::string> distinct(ids->begin(), ids->end());
    if (distinct.size() != ids->size()) __builtin_trap();
    if (std::any_of(ids->begin(), ids->end(),
                    [](const std::string& id) { return id.find_first_not_of(" \t\r\n") == std::string::npos; }))
      __builtin_trap();
  } else if (ids.error().text.rfind("Kestrane post-filter RL ", 0) != 0) {
    __builtin_trap();
  }

  auto action = post::validate_tuning_form(*document);
  if (action) {
    auto again = json::parse(json::write_compact(json::to_json(*action)));
    if (!again) __builtin_trap();
    const json::Object& fields = again->as_object();
    if (fields.size() != 9) __builtin_trap();
    const std::int32_t values[] = {action->swing_lookback_sessions,
                                   action->breakout_buffer_bps,
                                   action->minimum_volume_multiple_bps,
                                   action->breakout_confirmation_sessions,
                                   action->trend_moving_average_sessions,
                                   action->stop_loss_bps,
                                   action->take_profit_bps,
                                   action->outcome_horizon_sessions,
                                   action->maximum_selected_names};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].value.is_number() || fields[i].value.as_double() != values[i]) __builtin_trap();
    }
  } else if (action.error().text.rfind("Kestrane post-filter RL tuning ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
