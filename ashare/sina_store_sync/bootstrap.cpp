// The daily-history bootstrap: one symbol at a time under the shared lease,
// each fetched history kept as a raw file and then ingested. A symbol that
// fails is reported and the walk goes on; the symbol cursors make a rerun skip
// whatever is already complete.
#include <chrono>
#include <unordered_set>

#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/program/within.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_store_sync {

namespace asio = boost::asio;
namespace json = tessary::json;
namespace sina = ashare::sina_provider;
using market_store::MarketStore;
using market_store::SecurityIdentity;
using sina::SinaDailyBar;

namespace {

// The time-out starts once the lease is granted: the wait for the budget is
// not the provider's slowness. The transfer's own bound ends an expired
// request soon after, so it cannot hold up the next symbol; it is a little
// longer than the time-out so that an expiry is always reported as the
// time-out, never as whichever of the two clocks happened to fire first.
constexpr std::chrono::milliseconds transfer_margin{1'000};

asio::awaitable<sina::SinaResult<std::vector<SinaDailyBar>>> timed_history_request(sina::SinaClient client,
                                                                                    std::string symbol,
                                                                                    int sessions) {
  auto bars = co_await tessary::program::within(
      client.query_daily_history(std::move(symbol), sessions, sina::request_timeout + transfer_margin),
      sina::request_timeout);
  if (!bars) co_return std::unexpected(sina::SinaProviderError::request_failed("TimeoutError"));
  co_return std::move(*bars);
}

// Fetches, writes and ingests one symbol: the failure line's text after the
// symbol, or the ingestion's result.
asio::awaitable<std::expected<market_store::SymbolHistoryIngestResult, std::string>> import_symbol(
    MarketStore& store, const HistoryBootstrapRequest& request, const HistoryAttempt& attempt,
    const tessary::program::Clock& clock, const std::string& symbol) {
  auto bars = co_await attempt(symbol, request.sessions);
  if (!bars) co_return std::unexpected("acquisition failed: " + bars.error().message());
  auto snapshot = sina::daily_history_snapshot(symbol, static_cast<std::uint64_t>(clock.now_unix_ms()),
                                               request.requests_per_minute, std::move(*bars));
  if (!snapshot) co_return std::unexpected("snapshot failed: " + snapshot.error().message());
  const std::string text = json::write_compact(json::to_json(*snapshot));
  if (auto written = sina_store_adapter::write_daily_history_file(request.raw_dir, symbol, text); !written) {
    co_return std::unexpected("raw write failed: " + written.error().message());
  }
  // The digest is taken over the document without the file's line feed.
  auto ingested = sina_store_adapter::ingest_daily_history(store, text, request.completed_through, request.sessions);
  if (!ingested) co_return std::unexpected("import failed: " + ingested.error().message());
  co_return std::move(*ingested);
}

}  // namespace

SyncResult<void> make_raw_directory(std::string_view raw_dir) {
  auto made = tessary::fs::make_directories(raw_dir, 0755);
  if (made) return {};
  const std::string_view verb = made.error().kind == tessary::fs::FsError::Kind::Examine ? "examine" : "create";
  return std::unexpected(SinaStoreSyncError{SinaStoreSyncError::Kind::RawDirectoryFailed,
                                            "cannot " + std::string(verb) + " raw directory " + made.error().path +
                                                ": " + made.error().reason()});
}

bool history_request_satisfied(const std::optional<market_store::SymbolHistoryCursor>& cursor,
                               std::string_view completed_through, std::int32_t sessions) {
  return cursor && cursor->status == "complete" &&
         tessary::text::compare_text(cursor->last_complete_session, completed_through) >= 0 &&
         cursor->requested_sessions.value_or(0) >= sessions;
}

HistoryAttempt history_attempt(sina::SinaClient client) {
  return [client = std::move(client)](std::string symbol, int sessions) {
    return timed_history_request(client, std::move(symbol), sessions);
  };
}

asio::awaitable<SyncResult<SinaHistoryBootstrap>> bootstrap_history(MarketStore& store,
                                                                    std::vector<SecurityIdentity> universe,
                                                                    HistoryBootstrapRequest request,
                                                                    HistoryAttempt attempt, HistoryProgress progress,
                                                                    tessary::program::Clock clock) {
  SinaHistoryBootstrap run;
  run.completed_through = request.completed_through;
  run.requested_sessions = request.sessions;
  run.requests_per_minute = request.requests_per_minute;
  run.universe_count = static_cast<std::int64_t>(universe.size());
  run.selection_count = static_cast<std::int64_t>(request.selection ? request.selection->size() : universe.size());
  std::optional<std::unordered_set<std::string>> selected;
  if (request.selection) selected.emplace(request.selection->begin(), request.selection->end());

  for (const SecurityIdentity& identity : universe) {
    const std::string& symbol = identity.symbol;
    if (selected && !selected->contains(symbol)) continue;
    auto cursor = store.symbol_history_cursor(sina::provider_id, symbol);
    if (!cursor) {
      co_return std::unexpected(SinaStoreSyncError{SinaStoreSyncError::Kind::StoreReadFailed,
                                                   "Kestrane could not read history cursor: " +
                                                       cursor.error().message()});
    }
    if (history_request_satisfied(*cursor, request.completed_through, request.sessions)) {
      ++run.skipped;
      continue;
    }
    if (run.attempted >= request.max_symbols) break;

    ++run.attempted;
    auto lease = co_await market_store::wait_for_provider_lease(
        store, std::string(sina::provider_id), request.requests_per_minute,
        "history-" + request.completed_through + "-" + symbol, std::nullopt, clock);
    if (!lease) {
      co_return std::unexpected(SinaStoreSyncError{SinaStoreSyncError::Kind::LeaseFailed,
                                                   "Kestrane Sina rate limiter failed: " + lease.error().message()});
    }
    auto imported = co_await import_symbol(store, request, attempt, clock, symbol);
    if (!imported) {
      run.failures.push_back(symbol + ": " + imported.error());
      continue;
    }
    ++run.imported;
    run.inserted_revisions += imported->inserted_revisions;
    if (run.imported % progress_every == 0 && progress) progress(run);
  }
  co_return run;
}

}  // namespace ashare::sina_store_sync
