// Sina market-regime evidence as described records: the industry catalog and
// industry evidence, the broad-market proxies, full-market breadth and the
// bundle. A reader of these documents includes this header and stays clear of
// the client, its transport and the market store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_regime_provider {

// ---- Industry catalog and industry evidence -----------------------------------

struct SinaIndustryDefinition {
  // industry_definition fills this struct by position, so reordering these three strings would
  // silently put values in the wrong members.
  std::string classification;
  // Kept exactly as supplied, surrounding spaces included; normalize_industry_rows does not
  // compare it with the catalog.
  std::string industry_name;
  // The struct does not enforce the node's form; the catalog decoder and normalize_industry_rows
  // each check it with valid_industry_node.
  std::string node;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaIndustryDefinition;
    // A new member has to be listed here by hand. The defaulted comparison below picks it up by
    // itself, so equality alone does not reveal a forgotten entry.
    return json::describe("SinaIndustryDefinition", json::field("classification", &R::classification),
                          json::field("industry_name", &R::industry_name), json::field("node", &R::node));
  }
  friend bool operator==(const SinaIndustryDefinition&, const SinaIndustryDefinition&) = default;
};

// Produced by decode_sina_industry_catalog. A record can be returned successfully and still be
// short of industries, so readers should consult completeness before treating the list as whole.
struct SinaIndustryCatalogEvidence {
  std::string contract;
  // The same text is repeated in every definition of the list, so a definition can be read apart
  // from its catalog.
  std::string classification;
  // In response order, with each node at most once and at least one entry when the decoder built
  // it.
  std::vector<SinaIndustryDefinition> industries;
  evidence::Provenance provenance;
  evidence::Completeness completeness;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaIndustryCatalogEvidence;
    // Completeness is included without a field name of its own, unlike provenance, which is given
    // one.
    return json::describe("SinaIndustryCatalogEvidence", json::field("contract", &R::contract),
                          json::field("classification", &R::classification),
                          json::field("industries", &R::industries), json::field("provenance", &R::provenance),
                          json::include(&R::completeness),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  // Provenance takes part in the comparison, so two catalogs with identical industries but
  // different provenance are unequal.
  friend bool operator==(const SinaIndustryCatalogEvidence&, const SinaIndustryCatalogEvidence&) = default;
};

// One source row tied to its industry. The definition's three values are copied into each mapping,
// so it stands alone at the cost of repetition.
struct SinaStockIndustryMapping {
  // Has passed evidence::valid_symbol when normalize_industry_rows built the mapping; rows that
  // fail it leave no mapping.
  std::string symbol;
  std::string security_name;
  std::string classification;
  std::string industry_name;
  std::string industry_node;
  // The source text, unparsed. It may be zero or no number at all, because a mapping is kept even
  // when its row cannot be priced.
  std::string observed_trade;
  // Taken from the source's "settlement" member, also as unparsed text.
  std::string observed_previous_close;
  // Stored in the source's own scale, so "1.25" becomes 1.25 and not 0.0125. Absent when the
  // member is missing, of another type, or not a finite number.
  std::optional<double> observed_change_percent;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaStockIndustryMapping;
    return json::describe("SinaStockIndustryMapping", json::field("symbol", &R::symbol),
                          json::field("security_name", &R::security_name),
                          json::field("classification", &R::classification),
                          json::field("industry_name", &R::industry_name),
                          json::field("industry_node", &R::industry_node),
                          json::field("observed_trade", &R::observed_trade),
                          json::field("observed_previous_close", &R::observed_previous_close),
                          json::field("observed_change_percent", &R::observed_change_percent));
  }
  // Two absent changes compare equal, an absent one differs from 0.0, and present values are
  // compared exactly, without tolerance.
  friend bool operator==(const SinaStockIndustryMapping&, const SinaStockIndustryMapping&) = default;
};

// The counts narrow step by step: rows_observed is at least the number of mappings, which is at
// least priced_rows. Gaps between them show how many rows were dropped at each gate.
struct SinaIndustryEvidence {
  std::string contract;
  SinaIndustryDefinition definition;
  // The session the caller asked for, checked for form only. The rows do not state a date, which
  // is why missing_components says so.
  std::string source_effective_session;
  int requests_per_minute = 0;
  int pages_observed = 0;
  // True only once a page of fewer than 100 rows arrived. Pages of 100, 100 and 50 rows are
  // complete; 200 rows read with max_pages 2 give two full pages and leave it false.
  bool pagination_complete = false;
  // Counts every row received, including those without a usable symbol.
  int rows_observed = 0;
  // Equals advancing + declining + unchanged, since each priced row lands in exactly one of them.
  int priced_rows = 0;
  int advancing = 0;
  int declining = 0;
  int unchanged = 0;
  // The plain mean over priced rows, in the source's percent scale. Absent, not 0, when no row was
  // priced or the sum overflowed.
  std::optional<double> equal_weight_change_percent;
  // A fraction from 0 to 1, absent when no priced row moved either way, so that case is not
  // mistaken for a share of 0.
  std::optional<double> advancing_share_of_directional;
  // In row order, with repeated symbols kept, and including rows that did not count as priced.
  std::vector<SinaStockIndustryMapping> mappings;
  evidence::Provenance provenance;
  evidence::Completeness completeness;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaIndustryEvidence;
    // The order and names given here are separate from the member declarations above, so renaming
    // a member does not rename its field.
    return json::describe(
        "SinaIndustryEvidence", json::field("contract", &R::contract), json::field("definition", &R::definition),
        json::field("source_effective_session", &R::source_effective_session),
        json::field("requests_per_minute", &R::requests_per_minute),
        json::field("pages_observed", &R::pages_observed), json::field("pagination_complete", &R::pagination_complete),
        json::field("rows_observed", &R::rows_observed), json::field("priced_rows", &R::priced_rows),
        json::field("advancing", &R::advancing), json::field("declining", &R::declining),
        json::field("unchanged", &R::unchanged),
        json::field("equal_weight_change_percent", &R::equal_weight_change_percent),
        json::field("advancing_share_of_directional", &R::advancing_share_of_directional),
        json::field("mappings", &R::mappings), json::field("provenance", &R::provenance),
        json::include(&R::completeness), json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const SinaIndustryEvidence&, const SinaIndustryEvidence&) = default;
};

// ---- Broad-market proxies -----------------------------------------------------

struct SinaProxyDefinition {
  // Also the prefix of an acquisition failure's text, which is how a failure is traced back to its
  // proxy.
  std::string proxy_id;
  std::string display_name;
  std::string symbol;
  std::string role;
  std::string source_uri;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaProxyDefinition;
    return json::describe("SinaProxyDefinition", json::field("proxy_id", &R::proxy_id),
                          json::field("display_name", &R::display_name), json::field("symbol", &R::symbol),
                          json::field("role", &R::role), json::field("source_uri", &R::source_uri));
  }
  friend bool operator==(const SinaProxyDefinition&, const SinaProxyDefinition&) = default;
};

// One kept daily bar, every text as received.
struct SinaRegimeBar {
  std::string session;
  std::string open;
  std::string high;
  std::string low;
  std::string close;
  std::string volume;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaRegimeBar;
    return json::describe("SinaRegimeBar", json::field("session", &R::session), json::field("open", &R::open),
                          json::field("high", &R::high), json::field("low", &R::low), json::field("close", &R::close),
                          json::field("volume", &R::volume));
  }
  // Bars compare as text, so closes of "10.0" and "10.00" make two bars unequal although the
  // numbers agree.
  friend bool operator==(const SinaRegimeBar&, const SinaRegimeBar&) = default;
};

// Holds the bars next to the figures, so a reader can recompute a figure from the closes it came
// with.
struct SinaProxyEvidence {
  std::string contract;
  SinaProxyDefinition definition;
  std::string completed_through_session;
  int requests_per_minute = 0;
  std::vector<SinaRegimeBar> bars;  // oldest first
  std::optional<double> current_close;
  // average_tail gives nothing when there are fewer bars than it averages, so an absent mean means
  // too short a history, not a mean of zero.
  std::optional<double> average_60d;
  // return_over_sessions yields a fraction: a last close of 110 against 100 gives 0.10, whereas
  // the industry records carry changes in percent.
  std::optional<double> return_20d;
  // A return over n sessions needs n + 1 bars, so one over 60 needs 61, the value of
  // minimum_proxy_sessions.
  std::optional<double> return_60d;
  evidence::Provenance provenance;
  evidence::Completeness completeness;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaProxyEvidence;
    return json::describe("SinaProxyEvidence", json::field("contract", &R::contract),
                          json::field("definition", &R::definition),
                          json::field("completed_through_session", &R::completed_through_session),
                          json::field("requests_per_minute", &R::requests_per_minute), json::field("bars", &R::bars),
                          json::field("current_close", &R::current_close),
                          json::field("average_60d", &R::average_60d), json::field("return_20d", &R::return_20d),
                          json::field("return_60d", &R::return_60d), json::field("provenance", &R::provenance),
                          json::include(&R::completeness),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const SinaProxyEvidence&, const SinaProxyEvidence&) = default;
};

// Carries no provenance of its own; each proxy inside brings its own.
struct SinaBroadMarketEvidence {
  std::string contract;
  std::string completed_through_session;
  int requests_per_minute = 0;
  // Follows the catalog order, but a proxy that failed is listed among the failures instead, so
  // identify an entry by its definition's proxy_id and not by its position.
  std::vector<SinaProxyEvidence> proxies;
  std::vector<std::string> acquisition_failures;  // proxy_id + ": " + message
  evidence::Completeness completeness;
  std::string bundle_digest;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaBroadMarketEvidence;
    return json::describe("SinaBroadMarketEvidence", json::field("contract", &R::contract),
                          json::field("completed_through_session", &R::completed_through_session),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("proxies", &R::proxies),
                          json::field("acquisition_failures", &R::acquisition_failures),
                          json::include(&R::completeness), json::field("bundle_digest", &R::bundle_digest),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const SinaBroadMarketEvidence&, const SinaBroadMarketEvidence&) = default;
};

// ---- Full-market breadth ------------------------------------------------------

struct SinaBreadthEvidence {
  std::string contract;
  std::string coverage_scope;
  // fetch_breadth checks the session only after the pages are in, so a malformed one still costs
  // the requests.
  std::string source_effective_session;
  int requests_per_minute = 0;
  int rows_observed = 0;
  int valid_identity_rows = 0;
  int priced_rows = 0;
  int advancing = 0;
  int declining = 0;
  int unchanged = 0;
  int missing_or_unpriced = 0;
  // Both shares are optional, which keeps "no figure" distinct from a genuine share of 0.
  std::optional<double> advancing_share_of_directional;
  std::optional<double> advancing_share_of_priced;
  evidence::Provenance provenance;
  evidence::Completeness completeness;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaBreadthEvidence;
    return json::describe(
        "SinaBreadthEvidence", json::field("contract", &R::contract), json::field("coverage_scope", &R::coverage_scope),
        json::field("source_effective_session", &R::source_effective_session),
        json::field("requests_per_minute", &R::requests_per_minute), json::field("rows_observed", &R::rows_observed),
        json::field("valid_identity_rows", &R::valid_identity_rows), json::field("priced_rows", &R::priced_rows),
        json::field("advancing", &R::advancing), json::field("declining", &R::declining),
        json::field("unchanged", &R::unchanged), json::field("missing_or_unpriced", &R::missing_or_unpriced),
        json::field("advancing_share_of_directional", &R::advancing_share_of_directional),
        json::field("advancing_share_of_priced", &R::advancing_share_of_priced),
        json::field("provenance", &R::provenance), json::include(&R::completeness),
        json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const SinaBreadthEvidence&, const SinaBreadthEvidence&) = default;
};

// ---- The bundle ---------------------------------------------------------------

struct SinaRegimeIndustryBundle {
  std::string contract;
  evidence::Retrieval retrieval;
  // The three optional parts may each be absent, so test them before use. An absent part differs
  // from a present one that reports itself incomplete.
  std::optional<SinaBroadMarketEvidence> broad_market;
  std::optional<SinaBreadthEvidence> breadth;
  std::optional<SinaIndustryCatalogEvidence> catalog;
  // Not optional: having no industry evidence is expressed by an empty list.
  std::vector<SinaIndustryEvidence> industries;
  std::vector<std::string> acquisition_failures;
  // Both flags start false, so a bundle not yet filled in does not claim complete inputs.
  bool regime_inputs_complete = false;
  bool industry_inputs_complete = false;
  // The bundle keeps its own list beside two separate flags, where the other evidence records
  // include a Completeness.
  std::vector<std::string> missing_components;
  std::string bundle_digest;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaRegimeIndustryBundle;
    // Retrieval is included without a field name, while the optional parts and the industries are
    // each given one.
    return json::describe("SinaRegimeIndustryBundle", json::field("contract", &R::contract),
                          json::include(&R::retrieval), json::field("broad_market", &R::broad_market),
                          json::field("breadth", &R::breadth), json::field("catalog", &R::catalog),
                          json::field("industries", &R::industries),
                          json::field("acquisition_failures", &R::acquisition_failures),
                          json::field("regime_inputs_complete", &R::regime_inputs_complete),
                          json::field("industry_inputs_complete", &R::industry_inputs_complete),
                          json::field("missing_components", &R::missing_components),
                          json::field("bundle_digest", &R::bundle_digest),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  // Compares every nested record as well, so a difference in a single bar or mapping makes two
  // bundles unequal.
  friend bool operator==(const SinaRegimeIndustryBundle&, const SinaRegimeIndustryBundle&) = default;
};

}  // namespace ashare::sina_regime_provider
