// The JSON forms of the regime records: keys in field order, 64-bit times as
// strings of digits, and an absent figure or record left out, never null.
#include <string>

#include "ashare/regime_provider/regime_provider.hpp"

namespace ashare::regime_provider {

namespace json = tessary::json;

namespace {

// Builds the JSON objects of the records key by key, in the order of the set calls. Optional
// figures pass through set_figure, which adds no key when the value is absent, so a reader has to
// test for the key and not for null. Larger records nest the smaller ones through their own
// to_json or as record arrays, down to the single bars. Nothing is computed or checked on the way:
// a record is written as it stands.
void set_figure(json::Value& out, std::string name, const std::optional<double>& figure) {
  if (figure) out.set(std::move(name), json::Value(*figure));
}

}  // namespace

RegimeEvidenceError RegimeEvidenceError::invalid_response(std::string text) {
  return {Kind::InvalidRegimeResponse, std::move(text)};
}
RegimeEvidenceError RegimeEvidenceError::invalid_input(std::string text) {
  return {Kind::InvalidRegimeInput, std::move(text)};
}
RegimeEvidenceError RegimeEvidenceError::invalid_configuration(std::string text) {
  return {Kind::InvalidRegimeConfiguration, std::move(text)};
}

// Prices and volume go out as text, not as numbers, so "3.10" keeps its last zero and nothing is
// rounded through a double.
json::Value RegimeDailyBar::to_json() const {
  json::Value out{json::Object{}};
  out.set("session", session);
  out.set("open", open);
  out.set("high", high);
  out.set("low", low);
  out.set("close", close);
  out.set("volume", volume);
  return out;
}

// The close stays text here too, so it can be matched character for character with the bar it was
// copied from.
json::Value RegimeAverageInput::to_json() const {
  json::Value out{json::Object{}};
  out.set("session", session);
  out.set("close", close);
  return out;
}

json::Value CsiAllShareRegimeEvidence::to_json() const {
  json::Value out{json::Object{}};
  out.set("contract", contract);
  out.set("schema_id", schema_id);
  out.set("symbol", symbol);
  // The index code is written as text; as a number, "000985" would lose its leading zeros.
  out.set("official_index_code", official_index_code);
  out.set("official_index_name", official_index_name);
  out.set("completed_through_session", completed_through_session);
  out.set("requests_per_minute", requests_per_minute);
  out.set("average_window_sessions", average_window_sessions);
  out.set("bars", json::record_array(bars));
  // These repeat closes already present in the bars, so a reader can redo the average without
  // having to work out the window.
  out.set("average_60d_inputs", json::record_array(average_60d_inputs));
  set_figure(out, "current_close", current_close);
  // With fewer than 60 kept bars this key is missing, while the inputs above still show how many
  // there were.
  set_figure(out, "average_60d", average_60d);
  out.set("provenance", json::to_json(provenance));
  out.set("component_complete", component_complete);
  out.set("missing_components", json::string_array(missing_components));
  return out;
}

// All five values are plain text and are written even when empty.
json::Value CsiIndustryIndexDefinition::to_json() const {
  json::Value out{json::Object{}};
  out.set("industry_id", industry_id);
  out.set("official_name", official_name);
  out.set("official_index_code", official_index_code);
  out.set("sina_symbol", sina_symbol);
  out.set("definition_uri", definition_uri);
  return out;
}

json::Value IndustryRelativeEvidence::to_json() const {
  json::Value out{json::Object{}};
  out.set("contract", contract);
  out.set("schema_id", schema_id);
  // The catalog row is nested under one key and not flattened, so its names cannot clash with
  // those of the record.
  out.set("definition", definition.to_json());
  out.set("completed_through_session", completed_through_session);
  out.set("requests_per_minute", requests_per_minute);
  out.set("bars", json::record_array(bars));
  set_figure(out, "current_close", current_close);
  // Each figure is left out on its own. An index with 45 bars can show its 20-session figures
  // while the 60-session keys are missing.
  set_figure(out, "return_20d", return_20d);
  set_figure(out, "return_60d", return_60d);
  set_figure(out, "benchmark_return_20d", benchmark_return_20d);
  set_figure(out, "benchmark_return_60d", benchmark_return_60d);
  set_figure(out, "relative_return_20d", relative_return_20d);
  set_figure(out, "relative_return_60d", relative_return_60d);
  out.set("provenance", json::to_json(provenance));
  out.set("component_complete", component_complete);
  out.set("missing_components", json::string_array(missing_components));
  return out;
}

// The counts are written even when they are zero; only the two shares can be left out.
json::Value FullMarketBreadthEvidence::to_json() const {
  json::Value out{json::Object{}};
  out.set("contract", contract);
  out.set("schema_id", schema_id);
  out.set("coverage_scope", coverage_scope);
  out.set("coverage_complete", coverage_complete);
  out.set("requests_per_minute", requests_per_minute);
  out.set("rows_observed", rows_observed);
  out.set("valid_identity_rows", valid_identity_rows);
  out.set("priced_rows", priced_rows);
  out.set("advancing", advancing);
  out.set("declining", declining);
  out.set("unchanged", unchanged);
  out.set("missing_or_unpriced", missing_or_unpriced);
  out.set("directional_breadth_definition", directional_breadth_definition);
  // A missing share differs from a share of 0: the first means there is no figure, the second is a
  // measured result.
  set_figure(out, "advancing_share_of_directional", advancing_share_of_directional);
  set_figure(out, "advancing_share_of_priced", advancing_share_of_priced);
  out.set("provenance", json::to_json(provenance));
  out.set("component_complete", component_complete);
  out.set("missing_components", json::string_array(missing_components));
  return out;
}

// Combines the records of a run. The two optional ones lose their key when absent, while the
// industries always appear, if need be as an empty array.
json::Value RegimeIndustryEvidenceBundle::to_json() const {
  json::Value out{json::Object{}};
  out.set("contract", contract);
  out.set("schema_id", schema_id);
  // Digits in a string survive readers that hold JSON numbers as doubles, which are exact for
  // whole numbers only up to 9007199254740992.
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("requests_per_minute", requests_per_minute);
  // The test also protects the arrow, since an empty optional must not be dereferenced.
  if (benchmark) out.set("benchmark", benchmark->to_json());
  if (breadth) out.set("breadth", breadth->to_json());
  out.set("industries", json::record_array(industries));
  out.set("regime_gate_inputs_complete", regime_gate_inputs_complete);
  out.set("industry_relative_inputs_complete", industry_relative_inputs_complete);
  out.set("recommendation_eligible", recommendation_eligible);
  out.set("bundle_digest", bundle_digest);
  out.set("missing_components", json::string_array(missing_components));
  return out;
}

}  // namespace ashare::regime_provider
