// The eleven CSI All Share industry indices, each against the benchmark over
// the sessions that bound its own return windows.
#include <cmath>
#include <string>

#include "ashare/regime_provider/regime_provider.hpp"

namespace ashare::regime_provider {

namespace asio = boost::asio;
namespace sina = ashare::sina_provider;

namespace {

// Closes are finite and positive, but a ratio or difference of extreme ones
// can still overflow; such a figure is absent, never written as "Infinity".
std::optional<double> finite_or_absent(double value) {
  // Catches NaN and both infinities: a close of 1e308 over one of 1e-10 exceeds the double range
  // and becomes infinite.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Gives the relative return, the index's own less the benchmark's: 0.05 and 0.02 give about 0.03.
// If either side is absent the result is absent too, since counting it as zero would invent a
// figure.
std::optional<double> difference(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return std::nullopt;
  return finite_or_absent(*a - *b);
}

// Puts the official code in front, as in "industry-000986: ...", because the list of failures
// holds plain texts with no other link to the row.
std::string failure_text(const CsiIndustryIndexDefinition& row, const std::string& message) {
  return "industry-" + row.official_index_code + ": " + message;
}

// All parameters are held by value in the coroutine frame, so the loop can suspend between
// requests without depending on the caller's benchmark record.
[[nodiscard]] asio::awaitable<IndustryFetch> industries_request(RegimeEvidenceClient client,
                                                                std::string completed_through_session,
                                                                std::vector<RegimeDailyBar> benchmark_bars,
                                                                int sessions) {
  // Records follow catalog order but failed rows leave no gap, so a record is matched to its
  // industry by its definition and not by its position.
  IndustryFetch out;
  // The loop keeps the returned catalog alive until it ends, so row stays valid across each
  // suspension. Requests run one after another, since each is awaited before the next starts.
  for (const CsiIndustryIndexDefinition& row : csi_industry_index_catalog()) {
    // Each failure costs only its own row.
    auto fetched = co_await client.sina.query_daily_history(row.sina_symbol, sessions);
    if (!fetched) {
      out.failures.push_back(failure_text(row, fetched.error().message()));
      continue;
    }
    // The clock is read again for each row, so records of one run can carry different retrieval
    // times.
    auto record = normalize_industry_history(row, completed_through_session, unix_ms_now(), client.requests_per_minute,
                                             *fetched, benchmark_bars);
    if (!record) {
      out.failures.push_back(failure_text(row, record.error().message()));
      continue;
    }
    out.records.push_back(std::move(*record));
  }
  co_return out;
}

}  // namespace

// Copies the benchmark's bars as it is called, so the referenced record need only live until this
// returns, not until the awaitable has run.
asio::awaitable<IndustryFetch> RegimeEvidenceClient::fetch_industries(std::string completed_through_session,
                                                                      const CsiAllShareRegimeEvidence& benchmark,
                                                                      int sessions) const {
  return industries_request(*this, std::move(completed_through_session), benchmark.bars, sessions);
}

std::vector<CsiIndustryIndexDefinition> csi_industry_index_catalog() {
  struct Row {
    std::string_view id, name, code;
  };
  // Financials and real estate carry 93207x codes; 000992 is not in the
  // family. Each Sina symbol is "sh" + the official code.
  static constexpr Row rows[] = {
      {"energy", "CSI All Share Energy", "000986"},
      {"materials", "CSI All Share Materials", "000987"},
      {"industrials", "CSI All Share Industrials", "000988"},
      {"consumer-discretionary", "CSI All Share Consumer Discretionary", "000989"},
      {"consumer-staples", "CSI All Share Consumer Staples", "000990"},
      {"health-care", "CSI All Share Health Care", "000991"},
      {"financials", "CSI All Share Financials", "932075"},
      {"information-technology", "CSI All Share Information Technology", "000993"},
      {"communication-services", "CSI All Share Communication Services", "000994"},
      {"utilities", "CSI All Share Utilities", "000995"},
      {"real-estate", "CSI All Share Real Estate", "932076"},
  };
  const std::string definition_uri = std::string(csindex_documents_endpoint) + std::string(industry_definition_path);
  std::vector<CsiIndustryIndexDefinition> catalog;
  catalog.reserve(std::size(rows));
  for (const Row& row : rows) {
    // The order must follow the fields of CsiIndustryIndexDefinition. All five are strings, so two
    // swapped values would still compile.
    catalog.push_back({std::string(row.id), std::string(row.name), std::string(row.code), "sh" + std::string(row.code),
                       definition_uri});
  }
  return catalog;
}

// Matches the session text exactly and never falls back to a neighbouring day. Sessions are unique
// in a normalised history, so the first match is the only one.
std::optional<double> close_on_session(const std::vector<RegimeDailyBar>& bars, std::string_view session) {
  for (const RegimeDailyBar& bar : bars) {
    if (bar.session == session) return parse_positive_number(bar.close);
  }
  return std::nullopt;
}

std::optional<double> return_over_sessions(const std::vector<RegimeDailyBar>& bars, std::size_t window) {
  // A return over N sessions needs N + 1 bars: 20 sessions need 21, the extra one being the
  // starting close.
  if (bars.size() <= window) return std::nullopt;
  const auto end = parse_positive_number(bars.back().close);
  // With 21 bars and a window of 20 this is index 0; with 100 bars it is index 79, twenty places
  // before the last.
  const auto start = parse_positive_number(bars[bars.size() - 1 - window].close);
  if (!end || !start) return std::nullopt;
  // A plain fraction: an end of 110 over a start of 100 gives about 0.1.
  return finite_or_absent(*end / *start - 1);
}

// Measures the benchmark between the same two dates as the index's own return, so that subtracting
// the two compares like with like.
std::optional<double> benchmark_return_for_industry_window(const std::vector<RegimeDailyBar>& index_bars,
                                                           const std::vector<RegimeDailyBar>& benchmark_bars,
                                                           std::size_t window) {
  if (index_bars.size() <= window) return std::nullopt;
  // The window is the index's own sessions, not positions in the benchmark.
  const auto end = close_on_session(benchmark_bars, index_bars.back().session);
  // Looked up by date because the histories can differ in length or skip days. If the benchmark
  // has one session more inside the window, counting back 20 places in it would start a day late.
  const auto start = close_on_session(benchmark_bars, index_bars[index_bars.size() - 1 - window].session);
  // A benchmark that lacks either boundary session gives no return; the nearest other session is
  // not used instead.
  if (!end || !start) return std::nullopt;
  return finite_or_absent(*end / *start - 1);
}

RegimeResult<IndustryRelativeEvidence> normalize_industry_history(const CsiIndustryIndexDefinition& definition,
                                                                  std::string_view completed_through_session,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  int requests_per_minute,
                                                                  const std::vector<sina::SinaDailyBar>& fetched,
                                                                  const std::vector<RegimeDailyBar>& benchmark_bars) {
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Only the fetched index bars are checked here. The benchmark bars are used as given, and
  // fetch_industries passes those of a benchmark record.
  auto kept = normalize_bars(fetched, completed_through_session);
  if (!kept) return std::unexpected(std::move(kept.error()));

  IndustryRelativeEvidence record;
  // The windows are independent: 45 bars give a 20-session return but leave the 60-session one
  // absent.
  record.return_20d = return_over_sessions(*kept, 20);
  record.return_60d = return_over_sessions(*kept, 60);
  record.benchmark_return_20d = benchmark_return_for_industry_window(*kept, benchmark_bars, 20);
  record.benchmark_return_60d = benchmark_return_for_industry_window(*kept, benchmark_bars, 60);
  record.relative_return_20d = difference(record.return_20d, record.benchmark_return_20d);
  record.relative_return_60d = difference(record.return_60d, record.benchmark_return_60d);

  std::vector<std::string>& missing = record.completeness.missing_components;
  if (kept->back().session != completed_through_session) {
    missing.emplace_back("industry-history-through-completed-session");
  }
  // One name covers several causes: too few index bars, a boundary session missing from the
  // benchmark, or a result out of range. The separate return fields show which side is absent.
  if (!record.relative_return_20d) missing.emplace_back("industry-relative-return-20d");
  if (!record.relative_return_60d) missing.emplace_back("industry-relative-return-60d");
  // These two names are added without a condition, because nothing here measures breadth among an
  // industry's constituents. The list is therefore never empty.
  missing.emplace_back("industry-constituent-breadth-20d");
  missing.emplace_back("industry-constituent-breadth-60d");

  record.current_close = parse_positive_number(kept->back().close);
  if (!record.current_close) {
    return std::unexpected(RegimeEvidenceError::invalid_response("industry current close is invalid"));
  }
  // The digest is taken over the Sina symbol and the kept bars, so this has to run before the bars
  // are moved below.
  record.provenance =
      sina_history_provenance(definition.sina_symbol, definition.definition_uri, retrieved_at_unix_ms, *kept);

  record.contract = "kestrane.csi-industry-relative-evidence.v1";
  record.schema_id = "kestrane.schema.csi-industry-relative-evidence.v1";
  record.definition = definition;
  record.completed_through_session = std::string(completed_through_session);
  record.requests_per_minute = requests_per_minute;
  record.bars = std::move(*kept);
  // Comes out false for each industry record, because of the two breadth names added above;
  // readers should look at the list to see whether anything else is missing.
  record.completeness.component_complete = missing.empty();
  return record;
}

}  // namespace ashare::regime_provider
