// CSI regime evidence as described records: the benchmark, the industry
// relative records, full-market breadth and the bundle of one run. A reader of
// these documents includes this header and stays clear of the Sina client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::regime_provider {

// ---- Records ----------------------------------------------------------------

// One kept K-line bar: the six texts exactly as received (`session` is the
// bar's day).
struct RegimeDailyBar {
  // In YYYY-MM-DD form once normalize_bars has kept the bar, and strictly ascending within a
  // history, so sessions can be compared as text.
  std::string session;
  // The four prices have each been parsed as finite and above zero before a bar is kept, yet they
  // stay text; code that calculates parses them again.
  std::string open;
  std::string high;
  std::string low;
  std::string close;
  // May be zero, unlike the prices.
  std::string volume;

  // Pairs each JSON key with a member. A member added to the struct without a field here is not
  // part of its described form.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RegimeDailyBar;
    // The history digest hashes bars through a record that contains them, so renaming a key here
    // changes the digest of histories whose bars did not change.
    return json::describe("RegimeDailyBar", json::field("session", &R::session), json::field("open", &R::open),
                          json::field("high", &R::high), json::field("low", &R::low), json::field("close", &R::close),
                          json::field("volume", &R::volume));
  }
  // Compares the texts and not their values, so "3.1" and "3.10" count as different bars.
  friend bool operator==(const RegimeDailyBar&, const RegimeDailyBar&) = default;
};

// One input of the 60-session average, copied from a kept bar.
struct RegimeAverageInput {
  // Carried along so that each close of the average can be traced to its day.
  std::string session;
  // Still the bar's text; average_closes parses it and gives no average if it is not a positive
  // number.
  std::string close;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RegimeAverageInput;
    return json::describe("RegimeAverageInput", json::field("session", &R::session), json::field("close", &R::close));
  }
  friend bool operator==(const RegimeAverageInput&, const RegimeAverageInput&) = default;
};

// "kestrane.csi-all-share-regime-evidence.v1", saved as benchmark.json.
struct CsiAllShareRegimeEvidence {
  std::string contract;
  std::string schema_id;
  std::string symbol;
  // Kept as text because of its leading zeros, as in "000985".
  std::string official_index_code;
  std::string official_index_name;
  // The cut-off that was asked for, not the last session found. If the last bar is older, the
  // completeness list says so.
  std::string completed_through_session;
  // Between 1 and 600 in a normalised record; the default of 0 lies outside that range and so
  // marks a record that was never filled.
  int requests_per_minute = 0;
  // The window that was asked for, written even when the history was too short to fill it.
  int average_window_sessions = 0;
  std::vector<RegimeDailyBar> bars;                    // every kept bar, oldest first
  std::vector<RegimeAverageInput> average_60d_inputs;  // the last 60 kept bars, oldest first
  // The close of the last kept bar as a number. Normalisation fails without it, so it is present
  // in a record that came from there.
  std::optional<double> current_close;
  // Absent when there are fewer than 60 kept bars or when the sum overflows.
  std::optional<double> average_60d;
  evidence::Provenance provenance;
  // An incomplete record is still a valid result; this lists what it lacks, and its flag is true
  // only when that list is empty.
  evidence::Completeness completeness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CsiAllShareRegimeEvidence;
    // The completeness member is included without a key of its own, unlike the provenance, so its
    // parts sit beside the record's other keys.
    return json::describe("CsiAllShareRegimeEvidence", json::field("contract", &R::contract),
                          json::field("schema_id", &R::schema_id), json::field("symbol", &R::symbol),
                          json::field("official_index_code", &R::official_index_code),
                          json::field("official_index_name", &R::official_index_name),
                          json::field("completed_through_session", &R::completed_through_session),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("average_window_sessions", &R::average_window_sessions),
                          json::field("bars", &R::bars), json::field("average_60d_inputs", &R::average_60d_inputs),
                          json::field("current_close", &R::current_close),
                          json::field("average_60d", &R::average_60d), json::field("provenance", &R::provenance),
                          json::include(&R::completeness));
  }
  // The averages and closes are compared as exact doubles, with no tolerance.
  friend bool operator==(const CsiAllShareRegimeEvidence&, const CsiAllShareRegimeEvidence&) = default;
};

// One row of the CSI All Share industry catalog.
struct CsiIndustryIndexDefinition {
  // A short fixed name such as "health-care", apart from the official name and the index code.
  std::string industry_id;
  std::string official_name;
  std::string official_index_code;
  // The symbol used for the request, the source address and the digest; the official code alone is
  // used for failure texts.
  std::string sina_symbol;
  // The same for all rows of the catalog, since one document defines the whole family.
  std::string definition_uri;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CsiIndustryIndexDefinition;
    return json::describe("CsiIndustryIndexDefinition", json::field("industry_id", &R::industry_id),
                          json::field("official_name", &R::official_name),
                          json::field("official_index_code", &R::official_index_code),
                          json::field("sina_symbol", &R::sina_symbol),
                          json::field("definition_uri", &R::definition_uri));
  }
  friend bool operator==(const CsiIndustryIndexDefinition&, const CsiIndustryIndexDefinition&) = default;
};

// "kestrane.csi-industry-relative-evidence.v1". Returns are plain fractions.
// Never complete: the constituent breadth of an industry is never observed.
struct IndustryRelativeEvidence {
  std::string contract;
  std::string schema_id;
  // A full copy of the catalog row, so the record can be read without the catalog.
  CsiIndustryIndexDefinition definition;
  std::string completed_through_session;
  int requests_per_minute = 0;
  // The index's own kept bars, oldest first. Their sessions, not the benchmark's, decide where the
  // return windows begin and end.
  std::vector<RegimeDailyBar> bars;
  std::optional<double> current_close;
  // Needs at least 21 kept bars, because the return runs from the close 20 sessions before the
  // last one.
  std::optional<double> return_20d;
  // Needs at least 61 kept bars for the same reason.
  std::optional<double> return_60d;
  // The benchmark's return between the two dates that bound the index's window; absent when the
  // benchmark has no bar on one of them.
  std::optional<double> benchmark_return_20d;
  std::optional<double> benchmark_return_60d;
  // The index's return less the benchmark's: 0.05 against 0.02 gives about 0.03, or three
  // percentage points. Absent if either part is.
  std::optional<double> relative_return_20d;
  std::optional<double> relative_return_60d;
  evidence::Provenance provenance;
  // The list names both missing breadth figures in each normalised record, besides any gap in the
  // history or the returns.
  evidence::Completeness completeness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = IndustryRelativeEvidence;
    return json::describe(
        "IndustryRelativeEvidence", json::field("contract", &R::contract), json::field("schema_id", &R::schema_id),
        json::field("definition", &R::definition),
        json::field("completed_through_session", &R::completed_through_session),
        json::field("requests_per_minute", &R::requests_per_minute), json::field("bars", &R::bars),
        json::field("current_close", &R::current_close), json::field("return_20d", &R::return_20d),
        json::field("return_60d", &R::return_60d), json::field("benchmark_return_20d", &R::benchmark_return_20d),
        json::field("benchmark_return_60d", &R::benchmark_return_60d),
        json::field("relative_return_20d", &R::relative_return_20d),
        json::field("relative_return_60d", &R::relative_return_60d), json::field("provenance", &R::provenance),
        json::include(&R::completeness));
  }
  friend bool operator==(const IndustryRelativeEvidence&, const IndustryRelativeEvidence&) = default;
};

// "kestrane.full-market-breadth-evidence.v1", saved as breadth.json.
struct FullMarketBreadthEvidence {
  std::string contract;
  std::string schema_id;
  std::string coverage_scope;
  // Starts as false, so coverage counts as partial until it is set on purpose.
  bool coverage_complete = false;
  int requests_per_minute = 0;
  // This and the counts below start at zero, so a count alone cannot tell a result of none from a
  // record that was never filled.
  std::int32_t rows_observed = 0;
  std::int32_t valid_identity_rows = 0;
  std::int32_t priced_rows = 0;
  std::int32_t advancing = 0;
  std::int32_t declining = 0;
  std::int32_t unchanged = 0;
  std::int32_t missing_or_unpriced = 0;
  std::string directional_breadth_definition;
  // Optional, so that a share without a figure is not mistaken for a share of zero; the same holds
  // for the one below.
  std::optional<double> advancing_share_of_directional;
  std::optional<double> advancing_share_of_priced;
  evidence::Provenance provenance;
  evidence::Completeness completeness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = FullMarketBreadthEvidence;
    return json::describe(
        "FullMarketBreadthEvidence", json::field("contract", &R::contract), json::field("schema_id", &R::schema_id),
        json::field("coverage_scope", &R::coverage_scope), json::field("coverage_complete", &R::coverage_complete),
        json::field("requests_per_minute", &R::requests_per_minute), json::field("rows_observed", &R::rows_observed),
        json::field("valid_identity_rows", &R::valid_identity_rows), json::field("priced_rows", &R::priced_rows),
        json::field("advancing", &R::advancing), json::field("declining", &R::declining),
        json::field("unchanged", &R::unchanged), json::field("missing_or_unpriced", &R::missing_or_unpriced),
        json::field("directional_breadth_definition", &R::directional_breadth_definition),
        json::field("advancing_share_of_directional", &R::advancing_share_of_directional),
        json::field("advancing_share_of_priced", &R::advancing_share_of_priced),
        json::field("provenance", &R::provenance), json::include(&R::completeness));
  }
  friend bool operator==(const FullMarketBreadthEvidence&, const FullMarketBreadthEvidence&) = default;
};

// "kestrane.regime-industry-evidence-bundle.v1": one run's records, what is
// complete and missing, and one digest over the records' digests and the
// failure texts.
struct RegimeIndustryEvidenceBundle {
  std::string contract;
  std::string schema_id;
  // Included in the description without a key of its own, so its parts appear at the top level of
  // the bundle.
  evidence::Retrieval retrieval;
  // Optional, so a bundle can exist without its benchmark; the same goes for the breadth below.
  std::optional<CsiAllShareRegimeEvidence> benchmark;
  std::optional<FullMarketBreadthEvidence> breadth;
  // A plain list, because one industry's failure does not stop the others. It can hold fewer
  // records than the catalog has rows.
  std::vector<IndustryRelativeEvidence> industries;
  // This flag and the two after it start as false, so a bundle that is only partly filled claims
  // neither completeness nor eligibility.
  bool regime_gate_inputs_complete = false;
  bool industry_relative_inputs_complete = false;
  bool recommendation_eligible = false;
  std::string bundle_digest;
  // A bare list and not a Completeness member, since the bundle keeps separate flags for its
  // regime inputs and its industry inputs.
  std::vector<std::string> missing_components;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RegimeIndustryEvidenceBundle;
    return json::describe("RegimeIndustryEvidenceBundle", json::field("contract", &R::contract),
                          json::field("schema_id", &R::schema_id), json::include(&R::retrieval),
                          json::field("benchmark", &R::benchmark), json::field("breadth", &R::breadth),
                          json::field("industries", &R::industries),
                          json::field("regime_gate_inputs_complete", &R::regime_gate_inputs_complete),
                          json::field("industry_relative_inputs_complete", &R::industry_relative_inputs_complete),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("bundle_digest", &R::bundle_digest),
                          json::field("missing_components", &R::missing_components));
  }
  friend bool operator==(const RegimeIndustryEvidenceBundle&, const RegimeIndustryEvidenceBundle&) = default;
};

}  // namespace ashare::regime_provider
