// CSI regime evidence from Sina market data: the CSI All Share benchmark with
// its 60-session average, the eleven CSI All Share industry indices measured
// against it over the same sessions, full-market breadth from the spot pages
// of every A-share, and the bundle that gathers one run of them.
//
// Nothing here decides anything: no regime state, no score, no ranking. Each
// record states what was observed, what is missing (its missing-component
// tokens) and where the data came from, with a SHA-256 digest of the
// normalised data. Every request goes through the one Sina market-data client,
// which pauses before each; this package adds no pacing, lease or retry.
//
// History texts are kept exactly as Sina sent them; they are only parsed to be
// checked and for the figures. A number read from a source must be a finite
// decimal: "inf", "nan" and literals beyond the double range are no number.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/regime_provider/records.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::regime_provider {

// ---- Settings ---------------------------------------------------------------

// The K-line base of this package's Sina client; also the base of every
// history record's source_uri.
inline constexpr std::string_view kline_endpoint = sina_provider::kline_endpoint_money;
// The CSIndex factsheet documents store. Its documents are cited as index
// definitions, never fetched.
inline constexpr std::string_view csindex_documents_endpoint = "https://oss-ch.csindex.com.cn";
inline constexpr std::string_view benchmark_factsheet_path =
    "/static/html/csindex/public/uploads/indices/detail/files/zh_CN/000985factsheet.pdf";
inline constexpr std::string_view industry_definition_path =
    "/static/html/csindex/public/uploads/indices/detail/files/zh_CN/20240510102751-000986_cn.pdf";

inline constexpr std::string_view benchmark_symbol = "sh000985";
inline constexpr int average_window_sessions = 60;
inline constexpr int default_sessions = 65;
inline constexpr int default_requests_per_minute = 30;
// The catalog's size, which a complete industry family must reach.
inline constexpr std::size_t industry_catalog_size = 11;

// ---- Errors -----------------------------------------------------------------

enum class RegimeEvidenceErrorKind {
  InvalidRegimeResponse,       // fetched data that cannot be used, and every failed fetch
  InvalidRegimeInput,          // a malformed session argument
  InvalidRegimeConfiguration,  // a requests-per-minute value outside 1 to 600
};
struct RegimeEvidenceError : evidence::Error<RegimeEvidenceErrorKind> {
  static RegimeEvidenceError invalid_response(std::string text);
  static RegimeEvidenceError invalid_input(std::string text);
  static RegimeEvidenceError invalid_configuration(std::string text);
};

template <class T>
using RegimeResult = std::expected<T, RegimeEvidenceError>;

// ---- Records ----------------------------------------------------------------

// The documents' records are in records.hpp, which needs nothing of the client.

// The records built, in catalog order, and one failure text per index that
// could not be fetched or normalised ("industry-" + code + ": " + message).
struct IndustryFetch {
  std::vector<IndustryRelativeEvidence> records;
  std::vector<std::string> failures;
};

// ---- Client -----------------------------------------------------------------

// The Sina market-data client (market centre and this program's K-line base) and
// the rate it paces at. A plain record: it holds no connection; the requests
// below copy what they need, so a temporary client is safe to await.
struct RegimeEvidenceClient {
  sina_provider::SinaClient sina;
  int requests_per_minute = 0;

  // InvalidRegimeConfiguration with the Sina client's own message
  // ("Sina requests_per_minute must be between 1 and 600") outside 1 to 600.
  [[nodiscard]] static RegimeResult<RegimeEvidenceClient> create(int requests_per_minute);

  // One K-line request for sh000985; the session is checked after it.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<CsiAllShareRegimeEvidence>> fetch_benchmark(
      std::string completed_through_session, int sessions) const;

  // One K-line request per catalog row, in catalog order, whatever happened to
  // the rows before. Only the benchmark's bars are read. Never fails as a whole.
  [[nodiscard]] boost::asio::awaitable<IndustryFetch> fetch_industries(std::string completed_through_session,
                                                                       const CsiAllShareRegimeEvidence& benchmark,
                                                                       int sessions) const;

  // Every spot page of the "hs_a" node, one attempt each; the session is
  // checked after the last page.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<FullMarketBreadthEvidence>> fetch_breadth(
      std::string session) const;
};

// "requests_per_minute must be between 1 and 600" outside 1 to 600; the first
// step of every normaliser.
[[nodiscard]] RegimeResult<void> validate_requests_per_minute(int requests_per_minute);

// ---- Numbers and sessions -----------------------------------------------------

// The text without surrounding spaces, tabs, CR and LF, read as a finite
// decimal number above 0 (at or above 0); nothing otherwise.
std::optional<double> parse_positive_number(std::string_view text);
std::optional<double> parse_nonnegative_number(std::string_view text);

// ---- History ------------------------------------------------------------------

// The bars on or before the completed-through session, oldest first, each
// checked (session form, positive prices, non-negative volume, strictly
// ascending sessions). Later bars are dropped unchecked.
[[nodiscard]] RegimeResult<std::vector<RegimeDailyBar>> normalize_bars(
    const std::vector<sina_provider::SinaDailyBar>& fetched, std::string_view completed_through_session);

// The last `window` kept bars (all of them when fewer), oldest first.
std::vector<RegimeAverageInput> trailing_average_inputs(const std::vector<RegimeDailyBar>& bars, std::size_t window);
// The mean of the inputs' closes, added in input order; nothing when there are
// no inputs or a close is no positive number.
std::optional<double> average_closes(const std::vector<RegimeAverageInput>& inputs);

// The K-line request address of the symbol without its datalen parameter.
std::string history_source_uri(std::string_view symbol);
// "sha256:" + the SHA-256 of {"symbol": symbol, "bars": [bars]} in compact form.
std::string history_digest(std::string_view symbol, const std::vector<RegimeDailyBar>& bars);
evidence::Provenance sina_history_provenance(std::string_view symbol, std::string_view definition_uri,
                                             std::uint64_t retrieved_at_unix_ms,
                                             const std::vector<RegimeDailyBar>& bars);

// The secure address of the CSI All Share factsheet.
std::string benchmark_definition_uri();

// ---- Benchmark ----------------------------------------------------------------

[[nodiscard]] RegimeResult<CsiAllShareRegimeEvidence> normalize_csi_all_share_history(
    std::string_view completed_through_session, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    const std::vector<sina_provider::SinaDailyBar>& fetched);

// ---- Industries ---------------------------------------------------------------

// The eleven CSI All Share industry indices, in request and output order.
std::vector<CsiIndustryIndexDefinition> csi_industry_index_catalog();

[[nodiscard]] RegimeResult<IndustryRelativeEvidence> normalize_industry_history(
    const CsiIndustryIndexDefinition& definition, std::string_view completed_through_session,
    std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    const std::vector<sina_provider::SinaDailyBar>& fetched, const std::vector<RegimeDailyBar>& benchmark_bars);

// last close / close `window` bars before it − 1; nothing with `window` or
// fewer bars.
std::optional<double> return_over_sessions(const std::vector<RegimeDailyBar>& bars, std::size_t window);
// The benchmark's return between the sessions that bound the index's own
// window; nothing when the benchmark lacks either session.
std::optional<double> benchmark_return_for_industry_window(const std::vector<RegimeDailyBar>& index_bars,
                                                           const std::vector<RegimeDailyBar>& benchmark_bars,
                                                           std::size_t window);
// The close of the first bar of that session, oldest first.
std::optional<double> close_on_session(const std::vector<RegimeDailyBar>& bars, std::string_view session);

// ---- Breadth ------------------------------------------------------------------

// Counts of the spot rows for the session. `coverage_complete` says whether
// the rows are known to cover the whole node; when false the record lists
// "full-sina-hs-a-pagination".
[[nodiscard]] RegimeResult<FullMarketBreadthEvidence> normalize_full_market_breadth(std::string_view session,
                                                                                    std::uint64_t retrieved_at_unix_ms,
                                                                                    int requests_per_minute,
                                                                                    bool coverage_complete,
                                                                                    const tessary::json::Array& rows);

// ---- Bundle -------------------------------------------------------------------

RegimeIndustryEvidenceBundle regime_industry_bundle(std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                    std::optional<CsiAllShareRegimeEvidence> benchmark,
                                                    std::optional<FullMarketBreadthEvidence> breadth,
                                                    std::vector<IndustryRelativeEvidence> industries,
                                                    const std::vector<std::string>& failures);

// The wall clock as Unix milliseconds (0 for a clock set before 1970).
std::uint64_t unix_ms_now();

}  // namespace ashare::regime_provider
