// The Sina fundamentals provider: four financial-report datasets (summary,
// income statement, balance sheet, cash-flow statement) from the Sina quotes
// API and the valuation of one symbol from the quote list, each checked strictly
// and kept as an evidence record with its exact response and digest, and the
// bundle of all five for one symbol.
//
// Two programs use it with different settings (SinaFundamentalsConfiguration):
// kestrane_sina_fundamentals and the enrichment import. Every request opens its
// own HTTP connection and closes it before returning; pacing is a pause of
// `delay_ms` before each request; nothing retries and nothing prints. The
// decoders are pure and repeat every check on their inputs, so stored responses
// can be decoded again.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_fundamentals_provider/records.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_fundamentals_provider {

// ---- Settings ---------------------------------------------------------------

// The Sina quotes API host that serves the financial reports, and the older
// host of the same API that the enrichment import asks.
inline constexpr std::string_view quotes_api_endpoint = "https://quotes.sina.cn";
inline constexpr std::string_view older_quotes_api_endpoint = "https://quotes.sina.com.cn";
// The quote-list host of the valuation requests (both callers), and the Sina
// finance home page sent as Referer with every request: the market-data
// client's own.
using sina_provider::finance_home_page;
using sina_provider::quote_list_endpoint;
inline constexpr std::string_view user_agent = "kestrane/0.16 permissioned-fundamentals-research";

using sina_provider::permission_status;
using sina_provider::provider_id;
using sina_provider::source_class;
inline constexpr std::string_view attribution = "Data source: Sina Finance permissioned web endpoints";
inline constexpr int default_requests_per_minute = 30;
inline constexpr int maximum_requests_per_minute = 30;
inline constexpr int maximum_report_limit = 20;

inline constexpr std::string_view financial_dataset_contract = "kestrane.sina-financial-dataset-evidence.v1";
inline constexpr std::string_view financial_dataset_schema_id = "kestrane.schema.sina-financial-dataset-evidence.v1";
inline constexpr std::string_view valuation_contract = "kestrane.sina-valuation-evidence.v1";
inline constexpr std::string_view valuation_schema_id = "kestrane.schema.sina-valuation-evidence.v1";
inline constexpr std::string_view bundle_contract = "kestrane.sina-fundamentals-bundle.v1";
inline constexpr std::string_view bundle_schema_id = "kestrane.schema.sina-fundamentals-bundle.v1";

// Body limits: a report text of at most 8 MiB of UTF-8, a valuation payload of
// 1 byte to 64 KiB.
inline constexpr std::size_t maximum_report_bytes = 8u << 20;
inline constexpr std::size_t maximum_valuation_bytes = 64u << 10;

// The four datasets, always in this order, with the source code the report API
// expects for each.
struct FinancialDataset {
  std::string_view name;
  std::string_view source_code;
};
inline constexpr std::array<FinancialDataset, 4> financial_datasets = {{
    {"summary", "gjzb"},
    {"income_statement", "lrb"},
    {"balance_sheet", "fzb"},
    {"cash_flow_statement", "llb"},
}};

// The settings that differ between the two callers of the provider. The
// endpoints are also the bases of every `source_uri` the records carry.
struct SinaFundamentalsConfiguration {
  std::string_view finance_endpoint;
  std::string_view quote_endpoint;
  // The bound of each whole request (connection, send, body read and
  // decoding); without one the transport's own bounds apply (30 s to
  // connect, 120 s in all).
  std::optional<std::chrono::milliseconds> request_timeout;
};

// kestrane_sina_fundamentals: the current quotes API host, no time-out of its own.
inline constexpr SinaFundamentalsConfiguration program_configuration{quotes_api_endpoint, quote_list_endpoint,
                                                                     std::nullopt};
// The enrichment import: the older quotes API host, 30 s around each request.
inline constexpr SinaFundamentalsConfiguration enrichment_import_configuration{
    older_quotes_api_endpoint, quote_list_endpoint, sina_provider::request_timeout};

// ---- Errors -----------------------------------------------------------------

enum class SinaFundamentalsErrorKind {
  InvalidConfiguration,  // endpoints, requests per minute
  InvalidRequest,        // symbol, dataset, report limit, retrieval time, a record of another symbol
  RequestFailed,         // client creation, the GET, reading or decoding the body, the status, the time-out
  InvalidResponse,       // size limits and every content check of the decoders
};
struct SinaFundamentalsError : evidence::Error<SinaFundamentalsErrorKind> {
  static SinaFundamentalsError invalid_configuration(std::string text);
  static SinaFundamentalsError invalid_request(std::string text);
  static SinaFundamentalsError request_failed(std::string text);
  static SinaFundamentalsError invalid_response(std::string text);
};

template <class T>
using SinaFundamentalsResult = std::expected<T, SinaFundamentalsError>;

// ---- Checks and request paths -----------------------------------------------

// 1..30, else InvalidConfiguration.
[[nodiscard]] SinaFundamentalsResult<void> validate_requests_per_minute(int requests_per_minute);
// 1..20, else InvalidRequest.
[[nodiscard]] SinaFundamentalsResult<void> validate_report_limit(int report_limit);
// The report API's code of a dataset name (matched exactly, case included).
[[nodiscard]] SinaFundamentalsResult<std::string_view> dataset_source_code(std::string_view dataset);

// Path and query of one financial-report request; checks the symbol, then the
// report limit, then the dataset.
[[nodiscard]] SinaFundamentalsResult<std::string> report_source_path(std::string_view symbol,
                                                                     std::string_view dataset, int report_limit);
[[nodiscard]] SinaFundamentalsResult<std::string> report_source_uri(const SinaFundamentalsConfiguration& configuration,
                                                                    std::string_view symbol, std::string_view dataset,
                                                                    int report_limit);
// "/list=" + symbol + "," + symbol + "_i": the quote and the static information
// of one symbol in one response.
[[nodiscard]] SinaFundamentalsResult<std::string> valuation_source_path(std::string_view symbol);
[[nodiscard]] SinaFundamentalsResult<std::string> valuation_source_uri(
    const SinaFundamentalsConfiguration& configuration, std::string_view symbol);

// ---- Capability and digests -------------------------------------------------

// What the provider declares about itself; no JSON form.
struct SinaFundamentalsCapability {
  std::string provider_id;
  std::string source_class;
  std::string finance_endpoint;
  std::string quote_endpoint;
  std::string attribution;
  std::string permission_status;
  int default_requests_per_minute = 0;
  int maximum_requests_per_minute = 0;
  int maximum_report_limit = 0;
  std::vector<std::string> datasets;
  std::vector<std::string> readiness_blockers;

  friend bool operator==(const SinaFundamentalsCapability&, const SinaFundamentalsCapability&) = default;
};

SinaFundamentalsCapability sina_fundamentals_capability(
    const SinaFundamentalsConfiguration& configuration = program_configuration);

// 64 lowercase hex digits of the SHA-256 of the bytes, and "sha256:" + those.
std::string raw_sha256_hex(std::string_view bytes);
std::string raw_payload_digest(std::string_view bytes);

// ---- Financial-report decoding ----------------------------------------------
//
// The records themselves (periods, datasets, valuation inputs, valuations and
// the bundle) are in records.hpp.

// Decodes one report response text into its record. `configuration` gives the
// base of `source_uri`.
[[nodiscard]] SinaFundamentalsResult<SinaFinancialDatasetEvidence> decode_financial_dataset_evidence(
    const SinaFundamentalsConfiguration& configuration, std::string_view symbol, std::string_view dataset,
    int report_limit, std::uint64_t retrieved_at_unix_ms, int requests_per_minute, std::string_view text);

// One period from its descriptor and the response's "report_list" object.
[[nodiscard]] SinaFundamentalsResult<SinaFinancialReportPeriod> report_period(
    const tessary::json::Value& descriptor, const tessary::json::Value& report_list);

// Eight ASCII digits, month 1..12, day 1..31 (not checked against the month).
bool valid_compact_date(std::string_view text) noexcept;
// The greatest text in the system's text order (longer is greater), or nothing.
std::optional<std::string> latest_string(const std::vector<std::string>& texts);
// A member that is a text and not blank, kept exactly as given.
std::optional<std::string> optional_string(const tessary::json::Value& entry, std::string_view key);
// A member that is a number from 0 up to below 2^64, its fraction cut off.
std::optional<std::uint64_t> optional_uint64(const tessary::json::Value& entry, std::string_view key);

// ---- Valuation decoding -----------------------------------------------------

// Decodes one quote-list payload (bytes, never decoded as a whole) into the
// valuation record. `configuration` gives the base of `source_uri`.
[[nodiscard]] SinaFundamentalsResult<SinaValuationEvidence> decode_valuation_evidence(
    const SinaFundamentalsConfiguration& configuration, std::string_view symbol, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute, std::string_view payload);

// A field of an assignment: bytes [begin, end) of the payload.
struct FieldRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const FieldRange&, const FieldRange&) = default;
};

// The comma-separated fields of `var hq_str_<name>="...";`, first occurrence.
[[nodiscard]] SinaFundamentalsResult<std::vector<FieldRange>> assignment_fields(std::string_view payload,
                                                                               std::string_view name);
// The field as strict UTF-8 text; `label` names it in the failure message.
[[nodiscard]] SinaFundamentalsResult<std::string> ascii_field(std::string_view payload, FieldRange range,
                                                              std::string_view label);
// A finite number greater than 0 / a finite number, blanks at both ends allowed.
[[nodiscard]] SinaFundamentalsResult<double> positive_double(std::string_view text, std::string_view label);
[[nodiscard]] SinaFundamentalsResult<double> finite_double(std::string_view text, std::string_view label);
// "YYYY-MM-DD" whose digits pass valid_compact_date; "HH:MM:SS" of a real time.
bool valid_quote_session(std::string_view text) noexcept;
bool valid_quote_time(std::string_view text) noexcept;
// The latest "YYYYMMDD|..." date that begins a static-info field, or nothing.
std::optional<std::string> embedded_report_date(std::string_view payload, const std::vector<FieldRange>& fields);

// ---- Bundle -----------------------------------------------------------------

// Assembles a bundle from records already decoded; reports are kept as given,
// duplicates included.
[[nodiscard]] SinaFundamentalsResult<SinaFundamentalsBundle> sina_fundamentals_bundle(
    std::string_view symbol, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    std::vector<SinaFinancialDatasetEvidence> reports, std::optional<SinaValuationEvidence> valuation);

// ---- Client -----------------------------------------------------------------

// A plain record, created once per run; it holds no connection.
struct SinaFundamentalsClient {
  SinaFundamentalsConfiguration configuration;  // endpoints and time-out
  std::int32_t requests_per_minute = 0;
  std::int32_t delay_ms = 0;  // ceil(60000 / requests_per_minute), slept before every request

  // The endpoints must be those of `configuration`; checks the finance endpoint,
  // the quote endpoint, then requests_per_minute.
  [[nodiscard]] static SinaFundamentalsResult<SinaFundamentalsClient> create(
      const SinaFundamentalsConfiguration& configuration, std::string_view finance_endpoint,
      std::string_view quote_endpoint, int requests_per_minute);
  // The same with the configuration's own endpoints.
  [[nodiscard]] static SinaFundamentalsResult<SinaFundamentalsClient> create(
      const SinaFundamentalsConfiguration& configuration, int requests_per_minute);

  std::string_view finance_endpoint() const noexcept { return configuration.finance_endpoint; }
  std::string_view quote_endpoint() const noexcept { return configuration.quote_endpoint; }

  // The requests copy the client into the operation, so a temporary client is
  // safe to await.

  // One report request: the response text, strict UTF-8, at most 8 MiB.
  [[nodiscard]] boost::asio::awaitable<SinaFundamentalsResult<std::string>> query_financial_report(
      std::string symbol, std::string dataset, int report_limit) const;
  // One valuation request: the response bytes, 1 byte to 64 KiB.
  [[nodiscard]] boost::asio::awaitable<SinaFundamentalsResult<std::string>> query_valuation_payload(
      std::string symbol) const;

  // A request and its record; the retrieval time is read once the body is in.
  [[nodiscard]] boost::asio::awaitable<SinaFundamentalsResult<SinaFinancialDatasetEvidence>> fetch_report_evidence(
      std::string symbol, std::string dataset, int report_limit) const;
  [[nodiscard]] boost::asio::awaitable<SinaFundamentalsResult<SinaValuationEvidence>> fetch_valuation_evidence(
      std::string symbol) const;

  // The four datasets in their order and then the valuation, five requests one
  // after another; the first failure ends the fetch and is returned unchanged.
  [[nodiscard]] boost::asio::awaitable<SinaFundamentalsResult<SinaFundamentalsBundle>> fetch_bundle(
      std::string symbol, int report_limit) const;
};

}  // namespace ashare::sina_fundamentals_provider
