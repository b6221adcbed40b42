// The described records of the Sina fundamentals evidence: the financial
// dataset with its reporting periods, the valuation with its inputs, and the
// bundle of one symbol that the enrichment import stores and the policy filter
// reads. They carry no client, so a reader of a stored bundle names its keys
// through them without the Sina transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_fundamentals_provider {

// ---- Financial-report records -----------------------------------------------
//
// Each record's description is its JSON form (json::to_json, json::from_json):
// optional members are left out when empty, times in milliseconds and seconds
// are decimal text, and every record closes with its readiness block.

// One reporting period as the provider gave it; the line items are not read.
struct SinaFinancialReportPeriod {
  // The fixed width of eight digits makes plain text order the same as date order: "20231231"
  // sorts before "20240331", so no date parsing is needed to compare periods.
  std::string report_date;  // YYYYMMDD, the accounting period end
  std::string report_description;
  std::int32_t report_type = 0;
  // Optional members keep a value the provider did not give apart from an empty text. A reader
  // must test for presence before use.
  std::optional<std::string> publish_date;  // YYYYMMDD
  std::optional<std::string> statement_scope;
  std::optional<std::string> currency;
  std::optional<std::string> data_source;
  std::optional<std::string> audit_status;
  // Written as decimal text because many JSON readers hold numbers as doubles, which are exact for
  // whole numbers only up to 2^53. Being optional, a missing time also stays distinct from 0, the
  // epoch.
  std::optional<std::uint64_t> provider_update_time_unix_seconds;
  // Held as a generic JSON value, so a change in the provider's line items needs no change to this
  // record. Whoever reads them has to check their shape first.
  tessary::json::Value items;  // the entry's "data" array, unchanged

  // Pairs each JSON key with a pointer to its member, one list for writing and reading. A member
  // added to the struct but not here would be lost in the stored form while operator== still
  // compares it, so a record read back could differ from the one written. Renaming a key breaks
  // the reading of bundles already stored.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaFinancialReportPeriod;
    return json::describe(
        "SinaFinancialReportPeriod", json::field("report_date", &R::report_date),
        json::field("report_description", &R::report_description), json::field("report_type", &R::report_type),
        json::field("publish_date", &R::publish_date), json::field("statement_scope", &R::statement_scope),
        json::field("currency", &R::currency), json::field("data_source", &R::data_source),
        json::field("audit_status", &R::audit_status),
        json::field("provider_update_time_unix_seconds", &R::provider_update_time_unix_seconds, json::decimal_text),
        json::field("items", &R::items));
  }
  // Compares member by member, the unread items included, so two periods that differ in a single
  // line item are unequal.
  friend bool operator==(const SinaFinancialReportPeriod&, const SinaFinancialReportPeriod&) = default;
};

// "kestrane.sina-financial-dataset-evidence.v1": one dataset of one symbol.
struct SinaFinancialDatasetEvidence {
  // A default-constructed record has empty identification texts. The struct neither fills nor
  // checks them, which is left to the code that builds or reads the record.
  std::string contract;
  std::string schema_id;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string dataset;
  // The code the report API takes for a dataset, as financial_datasets pairs them:
  // "income_statement" goes with "lrb".
  std::string provider_source_code;
  // Starts with the finance endpoint of the configuration used for decoding. The two
  // configurations name different hosts, so the same response decoded under each gives records
  // that compare unequal.
  std::string source_uri;
  std::vector<std::string> source_effective_dates;    // ascending
  std::vector<std::string> source_publication_dates;  // distinct, ascending
  // Optional, so the lack of a date is stored as a missing key and not as an empty text.
  std::optional<std::string> latest_source_effective_date;
  std::optional<std::string> latest_source_publication_date;
  evidence::Retrieval retrieval;
  // The number asked for, which validate_report_limit keeps within 1 to 20. It is stored apart
  // from the provider's count and from the size of periods, and nothing in the struct ties the
  // three together.
  std::int32_t requested_report_limit = 0;
  std::int32_t provider_report_count = 0;
  std::vector<SinaFinancialReportPeriod> periods;  // in the provider's order
  evidence::RawPayload payload;                   // the response text as received
  // A JSON value does not keep the spacing of the text it came from, so a digest of the response
  // has to be taken from payload and not from this member written out again.
  tessary::json::Value response;
  std::string point_in_time_semantics;
  std::vector<std::string> unknown_policy_fields;
  evidence::PolicyReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaFinancialDatasetEvidence;
    // json::include takes no key, unlike json::field, so retrieval, payload and readiness bring
    // the keys of their own descriptions. A new key here must not clash with one of theirs.
    return json::describe(
        "SinaFinancialDatasetEvidence", json::field("contract", &R::contract), json::field("schema_id", &R::schema_id),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("symbol", &R::symbol), json::field("dataset", &R::dataset),
        json::field("provider_source_code", &R::provider_source_code), json::field("source_uri", &R::source_uri),
        json::field("source_effective_dates", &R::source_effective_dates),
        json::field("source_publication_dates", &R::source_publication_dates),
        json::field("latest_source_effective_date", &R::latest_source_effective_date),
        json::field("latest_source_publication_date", &R::latest_source_publication_date),
        json::include(&R::retrieval), json::field("requested_report_limit", &R::requested_report_limit),
        json::field("provider_report_count", &R::provider_report_count), json::field("periods", &R::periods),
        json::include(&R::payload), json::field("response", &R::response),
        json::field("point_in_time_semantics", &R::point_in_time_semantics),
        json::field("unknown_policy_fields", &R::unknown_policy_fields), json::include(&R::readiness));
  }
  friend bool operator==(const SinaFinancialDatasetEvidence&, const SinaFinancialDatasetEvidence&) = default;
};

// ---- Valuation records ------------------------------------------------------

struct SinaValuationInputs {
  double current_price = 0;
  // Negative after a year of losses, so code that divides by it cannot assume a positive number.
  // The ratio in the valuation record is optional.
  double trailing_four_quarter_diluted_eps = 0;
  double book_value_per_share = 0;
  // A double holds whole numbers exactly up to 2^53, about 9 * 10^15, so a share count fits
  // without rounding.
  double total_shares = 0;        // a share count (reported in units of 10000)
  double circulating_shares = 0;  // likewise
  std::string currency;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaValuationInputs;
    return json::describe("SinaValuationInputs", json::field("current_price", &R::current_price),
                          json::field("trailing_four_quarter_diluted_eps", &R::trailing_four_quarter_diluted_eps),
                          json::field("book_value_per_share", &R::book_value_per_share),
                          json::field("total_shares", &R::total_shares),
                          json::field("circulating_shares", &R::circulating_shares),
                          json::field("currency", &R::currency));
  }
  // Doubles are compared exactly, with no tolerance, and a NaN in a member would make the record
  // unequal even to itself.
  friend bool operator==(const SinaValuationInputs&, const SinaValuationInputs&) = default;
};

// "kestrane.sina-valuation-evidence.v1": the valuation of one symbol.
struct SinaValuationEvidence {
  std::string contract;
  std::string schema_id;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  // Starts with the quote endpoint, which is the same in both configurations, unlike the finance
  // endpoint of the report records.
  std::string source_uri;
  // Has dashes, unlike the compact dates of the report periods, so the two must not be compared as
  // text: "2024-05-06" sorts before "20240101" because a dash sorts before a digit.
  std::string quote_effective_session;  // YYYY-MM-DD
  std::string quote_effective_time;     // HH:MM:SS
  // Repeats the two members above in one text: "2024-05-06" and "15:00:00" give
  // "2024-05-06T15:00:00+08:00". A change to one of the three must be carried to the others.
  std::string quote_effective_at;       // session "T" time "+08:00"
  std::optional<std::string> report_effective_date;
  // Tells of the fetch, not of the quote: a payload fetched on a day without trading can still
  // carry an earlier session.
  evidence::Retrieval retrieval;
  std::string quote_status;
  std::string security_status;
  // Kept beside the results and the formula texts, so a reader can work out the market caps and
  // ratios again.
  SinaValuationInputs inputs;
  double total_market_cap = 0;
  double circulating_market_cap = 0;
  // Absent and zero mean different things here, so a filter should test for presence before
  // comparing the ratio with a bound.
  std::optional<double> price_earnings_ttm;
  std::optional<double> price_book;
  std::string market_cap_formula;
  std::string price_earnings_formula;
  std::string price_book_formula;
  std::string raw_payload_encoding;
  // Base64 because the payload is handled as bytes and need not be valid UTF-8, which a JSON text
  // requires. The largest payload, 65536 bytes, becomes 4 * 21846 = 87384 characters.
  std::string raw_payload_base64;
  std::string source_digest;
  std::string digest_scope;
  std::string field_layout;
  std::vector<std::string> unknown_policy_fields;
  evidence::PolicyReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaValuationEvidence;
    // The inputs form a nested object under their own key, while retrieval and readiness come in
    // through json::include without one.
    return json::describe(
        "SinaValuationEvidence", json::field("contract", &R::contract), json::field("schema_id", &R::schema_id),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("symbol", &R::symbol), json::field("source_uri", &R::source_uri),
        json::field("quote_effective_session", &R::quote_effective_session),
        json::field("quote_effective_time", &R::quote_effective_time),
        json::field("quote_effective_at", &R::quote_effective_at),
        json::field("report_effective_date", &R::report_effective_date), json::include(&R::retrieval),
        json::field("quote_status", &R::quote_status), json::field("security_status", &R::security_status),
        json::field("inputs", &R::inputs), json::field("total_market_cap", &R::total_market_cap),
        json::field("circulating_market_cap", &R::circulating_market_cap),
        json::field("price_earnings_ttm", &R::price_earnings_ttm), json::field("price_book", &R::price_book),
        json::field("market_cap_formula", &R::market_cap_formula),
        json::field("price_earnings_formula", &R::price_earnings_formula),
        json::field("price_book_formula", &R::price_book_formula),
        json::field("raw_payload_encoding", &R::raw_payload_encoding),
        json::field("raw_payload_base64", &R::raw_payload_base64), json::field("source_digest", &R::source_digest),
        json::field("digest_scope", &R::digest_scope), json::field("field_layout", &R::field_layout),
        json::field("unknown_policy_fields", &R::unknown_policy_fields), json::include(&R::readiness));
  }
  friend bool operator==(const SinaValuationEvidence&, const SinaValuationEvidence&) = default;
};

// ---- Bundle -----------------------------------------------------------------

// "kestrane.sina-fundamentals-bundle.v1": what was acquired for one symbol and
// what stays missing.
struct SinaFundamentalsBundle {
  std::string contract;
  std::string schema_id;
  std::string provider_id;
  std::string symbol;
  evidence::Retrieval retrieval;
  // Holds the reports as they were given, duplicates included, so find one by its dataset member
  // and not by its position.
  std::vector<SinaFinancialDatasetEvidence> reports;
  // A bundle can exist without a valuation, so check this before reading the ratios.
  std::optional<SinaValuationEvidence> valuation;
  std::vector<std::string> acquired_datasets;
  std::vector<std::string> missing_components;
  // Belongs to the bundle as a whole; each report and the valuation carry a readiness of their
  // own.
  evidence::PolicyReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaFundamentalsBundle;
    // Reports and valuation are written through their own descriptions, so a changed key there
    // also changes the stored form of the bundle.
    return json::describe(
        "SinaFundamentalsBundle", json::field("contract", &R::contract), json::field("schema_id", &R::schema_id),
        json::field("provider_id", &R::provider_id), json::field("symbol", &R::symbol), json::include(&R::retrieval),
        json::field("reports", &R::reports),
        json::field("valuation", &R::valuation), json::field("acquired_datasets", &R::acquired_datasets),
        json::field("missing_components", &R::missing_components), json::include(&R::readiness));
  }
  // Goes down into every report and the valuation. The order of the reports counts, so the same
  // reports in another order make an unequal bundle.
  friend bool operator==(const SinaFundamentalsBundle&, const SinaFundamentalsBundle&) = default;
};

}  // namespace ashare::sina_fundamentals_provider
