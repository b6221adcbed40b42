// The client, the number and session checks, the bar normalisation and
// provenance that every history record shares, and the CSI All Share
// benchmark.
#include <algorithm>
#include <cmath>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/regime_provider/regime_provider.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::regime_provider {

namespace json = tessary::json;
namespace asio = boost::asio;
namespace sina = ashare::sina_provider;

namespace {

// Turns fetched daily bars into checked index histories and builds the benchmark record from them.
// A fetch runs through benchmark_request into normalize_csi_all_share_history, which checks the
// request rate, lets normalize_bars cut and verify the bars, and derives the average, the current
// close and the provenance from what was kept. The industry records reuse the same bar checks and
// provenance, so a change to either reaches both kinds of record. Failures come back as unexpected
// values, while a history that is merely short or late still yields a record that names what is
// missing.
constexpr std::string_view history_attribution = "Market history: Sina Finance; index definition: CSI";
// Names in the provenance what HistoryDigestScope really hashes, so the label and that struct have
// to change together.
constexpr std::string_view history_digest_scope = "normalized-index-history";

// What a history's digest covers: the symbol and its kept bars.
struct HistoryDigestScope {
  std::string symbol;
  std::vector<RegimeDailyBar> bars;

  static constexpr auto json_description() {
    using R = HistoryDigestScope;
    // These key names are part of the hashed text, so renaming one changes the digest of an
    // unchanged history.
    return json::describe("HistoryDigestScope", json::field("symbol", &R::symbol), json::field("bars", &R::bars));
  }
};

// The client and the session are taken by value because a coroutine keeps its parameters in its
// own frame; references could dangle once the caller's objects are gone and the request is still
// suspended.
[[nodiscard]] asio::awaitable<RegimeResult<CsiAllShareRegimeEvidence>> benchmark_request(
    RegimeEvidenceClient client, std::string completed_through_session, int sessions) {
  // No time-out of our own: the transport bounds the connection and the whole
  // request.
  auto fetched = co_await client.sina.query_daily_history(std::string(benchmark_symbol), sessions);
  if (!fetched) {
    // The transport's message is kept behind a prefix, but the kind becomes this package's own, so
    // callers handle one error type.
    co_return std::unexpected(
        RegimeEvidenceError::invalid_response("benchmark retrieval failed: " + fetched.error().message()));
  }
  // The clock is read after the fetch has finished, so the record is dated by the answer and not
  // by the request.
  co_return normalize_csi_all_share_history(completed_through_session, unix_ms_now(), client.requests_per_minute,
                                            *fetched);
}

}  // namespace

// ---- Client -------------------------------------------------------------------

RegimeResult<RegimeEvidenceClient> RegimeEvidenceClient::create(int requests_per_minute) {
  auto sina_client = sina::SinaClient::create(sina::market_centre_endpoint, requests_per_minute, kline_endpoint);
  // A refusal by the Sina client counts as a configuration error here, since no request has been
  // made yet.
  if (!sina_client) return std::unexpected(RegimeEvidenceError::invalid_configuration(sina_client.error().message()));
  // The rate is kept beside the client because each record states the rate it was fetched under.
  return RegimeEvidenceClient{std::move(*sina_client), requests_per_minute};
}

// This is a plain function and not a coroutine: calling it copies the client into
// benchmark_request's frame at once, so the awaitable does not depend on this object staying
// alive.
asio::awaitable<RegimeResult<CsiAllShareRegimeEvidence>> RegimeEvidenceClient::fetch_benchmark(
    std::string completed_through_session, int sessions) const {
  return benchmark_request(*this, std::move(completed_through_session), sessions);
}

// Both ends are allowed: 1 and 600 pass, 0 and 601 fail. Both normalisers call this before they
// look at a bar.
RegimeResult<void> validate_requests_per_minute(int requests_per_minute) {
  if (requests_per_minute < 1 || requests_per_minute > 600) {
    return std::unexpected(RegimeEvidenceError::invalid_configuration("requests_per_minute must be between 1 and 600"));
  }
  return {};
}

std::uint64_t unix_ms_now() {
  // The clamp comes before the cast because a negative time would wrap: -1 would turn into
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(tessary::program::now_unix_ms(), 0));
}

// ---- Numbers and sessions -------------------------------------------------------

std::optional<double> parse_positive_number(std::string_view text) {
  auto value = evidence::finite_decimal(text);
  // Zero is refused along with negatives, since a close may later be the divisor of a return.
  if (!value || !(*value > 0)) return std::nullopt;
  return value;
}

// Used for volume, where "0" is a valid reading of a session without trades; the same text as a
// price makes the bar incomplete.
std::optional<double> parse_nonnegative_number(std::string_view text) {
  auto value = evidence::finite_decimal(text);
  if (!value || !(*value >= 0)) return std::nullopt;
  return value;
}

// ---- History --------------------------------------------------------------------

RegimeResult<std::vector<RegimeDailyBar>> normalize_bars(const std::vector<sina::SinaDailyBar>& fetched,
                                                         std::string_view completed_through_session) {
  // The cut-off is compared as text, and text order equals date order only in this fixed-width
  // form: "2024-9-30" would sort after "2024-10-01".
  if (!evidence::session_date_form(completed_through_session)) {
    return std::unexpected(RegimeEvidenceError::invalid_input("completed-through session must use YYYY-MM-DD"));
  }
  // An empty answer gets its own message, apart from the later case where bars came but all of
  // them lie after the cut-off.
  if (fetched.empty()) {
    return std::unexpected(RegimeEvidenceError::invalid_response("daily history must contain at least one bar"));
  }
  std::vector<RegimeDailyBar> kept;
  kept.reserve(fetched.size());
  for (const sina::SinaDailyBar& bar : fetched) {
    // Bars after the cut-off are not part of the history and are never checked.
    if (tessary::text::compare_text(bar.day, completed_through_session) > 0) continue;
    const bool complete = evidence::session_date_form(bar.day) && parse_positive_number(bar.open) &&
                          parse_positive_number(bar.high) && parse_positive_number(bar.low) &&
                          parse_positive_number(bar.close) && parse_nonnegative_number(bar.volume);
    // One bad bar refuses the whole history. Dropping it would shift the positions that the
    // average and the return windows count as sessions.
    if (!complete) {
      return std::unexpected(
          RegimeEvidenceError::invalid_response("daily history contains an incomplete or non-positive bar"));
    }
    // Equal days fail as well as earlier ones. Later code relies on this order: the last bar is
    // taken as the newest, and a position counts as one session.
    if (!kept.empty() && tessary::text::compare_text(bar.day, kept.back().session) <= 0) {
      return std::unexpected(
          RegimeEvidenceError::invalid_response("daily history sessions must be unique and ascending"));
    }
    // The texts are kept as received and not rewritten from the parsed numbers, so the digest
    // covers what the source sent.
    kept.push_back(RegimeDailyBar{bar.day, bar.open, bar.high, bar.low, bar.close, bar.volume});
  }
  // Past this point the result holds at least one bar, which is why both normalisers call back()
  // on it without a test.
  if (kept.empty()) {
    return std::unexpected(
        RegimeEvidenceError::invalid_response("daily history contains no bar on or before completed-through session"));
  }
  return kept;
}

// Takes the newest bars, oldest first. With 75 bars and a window of 60 it starts at index 15 and
// returns 60 inputs; with 40 bars it returns all 40, so the caller must check the count.
std::vector<RegimeAverageInput> trailing_average_inputs(const std::vector<RegimeDailyBar>& bars, std::size_t window) {
  // The comparison guards an unsigned subtraction, which would wrap to a huge index when there are
  // fewer bars than the window.
  const std::size_t first = bars.size() > window ? bars.size() - window : 0;
  std::vector<RegimeAverageInput> inputs;
  inputs.reserve(bars.size() - first);
  for (std::size_t i = first; i < bars.size(); ++i) inputs.push_back({bars[i].session, bars[i].close});
  return inputs;
}

std::optional<double> average_closes(const std::vector<RegimeAverageInput>& inputs) {
  if (inputs.empty()) return std::nullopt;
  double sum = 0;
  for (const RegimeAverageInput& input : inputs) {
    auto close = parse_positive_number(input.close);
    // One unreadable close voids the average; skipping it would leave the divisor counting a close
    // that was never added.
    if (!close) return std::nullopt;
    sum += *close;
  }
  // Sixty finite closes can still sum past the double range.
  const double average = sum / static_cast<double>(inputs.size());
  // An infinite sum stays infinite after the division, so one test here covers the addition as
  // well.
  if (!std::isfinite(average)) return std::nullopt;
  return average;
}

// The number of sessions asked for is not part of this text, so fetches of different lengths for
// one symbol name the same source.
std::string history_source_uri(std::string_view symbol) {
  std::string uri(kline_endpoint);
  uri += "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=";
  uri += symbol;
  uri += "&scale=240&ma=no";
  return uri;
}

// The symbol is hashed with the bars, so two indices with identical bars still differ. The
// retrieval time is left out, so fetching the same bars again gives the same digest.
std::string history_digest(std::string_view symbol, const std::vector<RegimeDailyBar>& bars) {
  const HistoryDigestScope scope{std::string(symbol), bars};
  return digest::sha256_digest(json::write_compact(json::to_json(scope)));
}

evidence::Provenance sina_history_provenance(std::string_view symbol, std::string_view definition_uri,
                                             std::uint64_t retrieved_at_unix_ms,
                                             const std::vector<RegimeDailyBar>& bars) {
  evidence::Provenance provenance;
  provenance.provider_id = std::string(sina::provider_id);
  provenance.source_class = std::string(sina::source_class);
  provenance.source_uri = history_source_uri(symbol);
  provenance.definition_uri = std::string(definition_uri);
  provenance.attribution = std::string(history_attribution);
  provenance.permission_status = std::string(sina::permission_status);
  // The last bar is the newest because normalize_bars enforces ascending sessions. This can be
  // earlier than the requested cut-off, and an empty list gives an empty text since back() needs
  // an element.
  provenance.source_effective_session = bars.empty() ? std::string() : bars.back().session;
  provenance.retrieved_at_unix_ms = retrieved_at_unix_ms;
  provenance.digest_scope = std::string(history_digest_scope);
  provenance.source_digest = history_digest(symbol, bars);
  return provenance;
}

std::string benchmark_definition_uri() {
  return std::string(csindex_documents_endpoint) + std::string(benchmark_factsheet_path);
}

// ---- Benchmark ------------------------------------------------------------------

RegimeResult<CsiAllShareRegimeEvidence> normalize_csi_all_share_history(
    std::string_view completed_through_session, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    const std::vector<sina::SinaDailyBar>& fetched) {
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto kept = normalize_bars(fetched, completed_through_session);
  if (!kept) return std::unexpected(std::move(kept.error()));

  CsiAllShareRegimeEvidence record;
  // A reference into the record, so names added below land in it directly; the completeness flag
  // is derived from this list at the end.
  std::vector<std::string>& missing = record.completeness.missing_components;
  record.average_60d_inputs = trailing_average_inputs(*kept, average_window_sessions);
  // No kept bar is later than the cut-off, so a difference means the history stops early. That is
  // recorded as a gap and not treated as a failure.
  if (kept->back().session != completed_through_session) {
    missing.emplace_back("csi-all-share-history-through-completed-session");
  }
  // With fewer than 60 inputs the average stays absent, because a mean of, say, 45 closes would
  // pass for a 60-session figure.
  if (record.average_60d_inputs.size() == static_cast<std::size_t>(average_window_sessions)) {
    record.average_60d = average_closes(record.average_60d_inputs);
  }
  // An average that overflowed is as missing as one too short to take.
  if (!record.average_60d) missing.emplace_back("csi-all-share-60-session-average");
  record.current_close = parse_positive_number(kept->back().close);
  if (!record.current_close) {
    return std::unexpected(RegimeEvidenceError::invalid_response("CSI All Share current close is invalid"));
  }
  // The provenance reads the kept bars for its digest and its last session, so it must be built
  // before they are moved into the record.
  record.provenance =
      sina_history_provenance(benchmark_symbol, benchmark_definition_uri(), retrieved_at_unix_ms, *kept);

  record.contract = "kestrane.csi-all-share-regime-evidence.v1";
  record.schema_id = "kestrane.schema.csi-all-share-regime-evidence.v1";
  record.symbol = std::string(benchmark_symbol);
  record.official_index_code = "000985";
  record.official_index_name = "CSI All Share";
  record.completed_through_session = std::string(completed_through_session);
  record.requests_per_minute = requests_per_minute;
  record.average_window_sessions = average_window_sessions;
  record.bars = std::move(*kept);
  // Set last, once each check above has had its chance to add a name.
  record.completeness.component_complete = missing.empty();
  return record;
}

}  // namespace ashare::regime_provider
