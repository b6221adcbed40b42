// The market store filled from Sina: the plan and the incremental sync of one
// trading session from aggregate quotes, and the per-symbol daily-history
// bootstrap. Both runs take a lease from the store's shared request budget
// before every request, so several processes on one store file keep to one
// pace.
//
// The request itself and the clock are handed in: a run is given one attempt
// function (the Sina client's request under its time-out, in programs) and a
// `tessary::program::Clock` for its retry pauses and lease waits, so that a
// test drives retries, fall-backs and waits of a minute without the network
// and without time passing.
//
// A failure ends a run as a value whose text is the whole failure line the
// program prints; nothing here prints or ends the process.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace ashare::sina_store_sync {

// ---- Errors ------------------------------------------------------------------

struct SinaStoreSyncError {
  enum class Kind {
    StoreReadFailed,     // a read of the store failed
    UniverseMissing,     // no cached universe to sync
    BatchingFailed,      // symbols that cannot be cut into quote batches
    LeaseFailed,         // the store could not answer a lease request
    AcquisitionFailed,   // a batch that never came back whole
    IngestFailed,        // the fetched session was refused by the store adapter
    RawDirectoryFailed,  // the raw directory could not be examined or created
  };
  Kind kind;
  std::string text;  // the program's whole failure line

  const std::string& message() const noexcept { return text; }
  friend bool operator==(const SinaStoreSyncError&, const SinaStoreSyncError&) = default;
};

template <class T>
using SyncResult = std::expected<T, SinaStoreSyncError>;

// ---- Settings ----------------------------------------------------------------

inline constexpr std::string_view incremental_plan_contract = "kestrane.sina-incremental-plan.v1";
inline constexpr std::string_view incremental_sync_contract = "kestrane.sina-incremental-sync.v1";
inline constexpr std::string_view history_bootstrap_contract = "kestrane.sina-history-bootstrap.v1";

// A batch is asked for at most this often; the pause after attempt n is n
// seconds.
inline constexpr int attempts_per_batch = 3;
// A short reply from a batch larger than this is fetched again in sub-batches
// of this size; a batch this small has nothing smaller to fall back to.
inline constexpr std::size_t fallback_batch_size = 100;
// The bootstrap reports its progress after every this many imports.
inline constexpr std::int64_t progress_every = 25;

// ---- Documents ---------------------------------------------------------------

// "kestrane.sina-incremental-plan.v1": what a sync of the session would do.
struct SinaIncrementalPlan {
  std::string contract = std::string(incremental_plan_contract);
  std::string provider = std::string(sina_provider::provider_id);
  std::string session;  // as given
  std::string action;   // "skip-committed", "fetch-aggregate-batches" or "bootstrap-required"
  std::int64_t cached_symbols = 0;
  std::int32_t batch_size = 0;
  std::int64_t estimated_requests = 0;  // 0 for an empty universe

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaIncrementalPlan;
    return json::describe("SinaIncrementalPlan", json::field("contract", &R::contract),
                          json::field("provider", &R::provider), json::field("session", &R::session),
                          json::field("action", &R::action),
                          json::field("cached_symbols", &R::cached_symbols, json::integer<std::int64_t>),
                          json::field("batch_size", &R::batch_size),
                          json::field("estimated_requests", &R::estimated_requests, json::integer<std::int64_t>));
  }
  friend bool operator==(const SinaIncrementalPlan&, const SinaIncrementalPlan&) = default;
};

// "kestrane.sina-incremental-sync.v1" of a session the store had committed:
// nothing was fetched.
struct SinaSyncSkipped {
  std::string contract = std::string(incremental_sync_contract);
  std::string status = "skipped";
  std::string reason = "session-already-committed";
  market_store::SessionCommit commit;
  std::int64_t requests = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaSyncSkipped;
    return json::describe("SinaSyncSkipped", json::field("contract", &R::contract), json::field("status", &R::status),
                          json::field("reason", &R::reason), json::field("commit", &R::commit),
                          json::field("requests", &R::requests, json::integer<std::int64_t>));
  }
  friend bool operator==(const SinaSyncSkipped&, const SinaSyncSkipped&) = default;
};

// "kestrane.sina-incremental-sync.v1" of a session fetched and stored.
struct SinaSyncCommitted {
  std::string contract = std::string(incremental_sync_contract);
  std::string status = "committed";
  // 1 per batch that came back whole, however many attempts it took; 1 plus
  // its sub-batches for a batch that fell back. Attempts are never counted.
  std::int64_t requests = 0;
  std::int64_t quotes = 0;
  market_store::SessionIngestResult result;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaSyncCommitted;
    return json::describe("SinaSyncCommitted", json::field("contract", &R::contract),
                          json::field("status", &R::status),
                          json::field("requests", &R::requests, json::integer<std::int64_t>),
                          json::field("quotes", &R::quotes, json::integer<std::int64_t>),
                          json::field("result", &R::result));
  }
  friend bool operator==(const SinaSyncCommitted&, const SinaSyncCommitted&) = default;
};

// "kestrane.sina-history-bootstrap.v1": the counts of one bootstrap run and a
// line for every symbol that failed, in universe order. A run that ends
// normally has attempted == imported + failures.
struct SinaHistoryBootstrap {
  std::string contract = std::string(history_bootstrap_contract);
  std::string provider = std::string(sina_provider::provider_id);
  std::string completed_through;
  std::int32_t requested_sessions = 0;
  std::int32_t requests_per_minute = 0;
  std::int64_t universe_count = 0;
  std::int64_t selection_count = 0;  // distinct selection symbols; the universe's count without a selection
  std::int64_t skipped = 0;          // satisfied by their cursors, not fetched
  std::int64_t attempted = 0;        // a lease was asked for
  std::int64_t imported = 0;
  std::int64_t inserted_revisions = 0;
  std::vector<std::string> failures;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaHistoryBootstrap;
    constexpr auto count = json::integer<std::int64_t>;
    return json::describe("SinaHistoryBootstrap", json::field("contract", &R::contract),
                          json::field("provider", &R::provider),
                          json::field("completed_through", &R::completed_through),
                          json::field("requested_sessions", &R::requested_sessions),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("universe_count", &R::universe_count, count),
                          json::field("selection_count", &R::selection_count, count),
                          json::field("skipped", &R::skipped, count), json::field("attempted", &R::attempted, count),
                          json::field("imported", &R::imported, count),
                          json::field("inserted_revisions", &R::inserted_revisions, count),
                          json::field("failures", &R::failures));
  }
  friend bool operator==(const SinaHistoryBootstrap&, const SinaHistoryBootstrap&) = default;
};

// ---- Plan and incremental sync -------------------------------------------------

// What a sync of `session` would do, without a request. A committed session
// still reports the universe and the batches a fresh sync would need, so a
// bad batch size is refused whatever the commit state; only an empty universe
// leaves it unchecked.
[[nodiscard]] SyncResult<SinaIncrementalPlan> plan_session(market_store::MarketStore& store, std::string_view session,
                                                           std::int32_t batch_size);

// A session still to fetch: the cached universe, ordered by symbol, and its
// symbols cut into quote batches.
struct PendingSession {
  std::string session;
  std::vector<market_store::SecurityIdentity> universe;
  std::vector<std::vector<std::string>> batches;
};

// The skipped document of a session the store has committed (the universe is
// not read then, nor the batch size judged); otherwise the session to fetch.
// An empty universe has nothing to sync.
[[nodiscard]] SyncResult<std::variant<SinaSyncSkipped, PendingSession>> prepare_session_sync(
    market_store::MarketStore& store, std::string_view session, std::int32_t batch_size);

// One attempt at one batch of aggregate quotes. Its error is never reported:
// only what becomes of the batch is.
using AggregateAttempt = std::function<boost::asio::awaitable<sina_provider::SinaResult<
    std::vector<sina_provider::SinaAggregatedQuote>>>(std::vector<std::string> symbols)>;

// The client's quote-list request under the request time-out, which covers the
// whole request, connection set-up and decoding included.
AggregateAttempt aggregate_attempt(sina_provider::SinaClient client);

// Fetches every batch in order and stores the session in one write. Each
// attempt first waits for a lease under the owner "sync-SESSION-i" (a
// sub-batch j of batch i: "sync-SESSION-i-fallback-j") followed by
// "-attempt-n"; a failed attempt n pauses n seconds before the next. A batch
// that is still not whole after three attempts, or comes back with another
// number of quotes, is fetched again in sub-batches of 100 when it is larger
// than that; any other such batch, or a sub-batch that fails likewise, ends
// the run with nothing stored. The quotes' retrieval time is read from
// `clock` once all have come.
[[nodiscard]] boost::asio::awaitable<SyncResult<SinaSyncCommitted>> sync_session(
    market_store::MarketStore& store, PendingSession pending, std::int32_t requests_per_minute,
    AggregateAttempt attempt, tessary::program::Clock clock = tessary::program::Clock());

// ---- History bootstrap -----------------------------------------------------------

// One K-line request for the last `sessions` bars of a symbol.
using HistoryAttempt = std::function<boost::asio::awaitable<
    sina_provider::SinaResult<std::vector<sina_provider::SinaDailyBar>>>(std::string symbol, int sessions)>;

// The client's K-line request under the request time-out, counted from the
// moment the lease is granted; a request that runs out of time fails with the
// text "TimeoutError".
HistoryAttempt history_attempt(sina_provider::SinaClient client);

struct HistoryBootstrapRequest {
  std::string raw_dir;            // one "<symbol>.json" per fetched symbol, the path joined as text
  std::string completed_through;  // the cut-off of every import, as given
  std::int32_t sessions = sina_provider::default_history_sessions;
  std::int32_t requests_per_minute = sina_provider::default_requests_per_minute;
  std::int32_t max_symbols = std::numeric_limits<std::int32_t>::max();  // symbols attempted at most
  // Distinct symbols, first seen first; a symbol outside the universe selects
  // nothing but still counts. Without one, the whole universe is selected.
  std::optional<std::vector<std::string>> selection;
};

// Creates the raw directory and its missing parents with mode 0755. An
// existing path is taken as it is, whatever its kind. The failure text is
// "cannot examine|create raw directory <part>: <reason>".
[[nodiscard]] SyncResult<void> make_raw_directory(std::string_view raw_dir);

// A symbol needs no request when its cursor is complete through the cut-off
// (in the system's text order) and covers at least the requested depth.
bool history_request_satisfied(const std::optional<market_store::SymbolHistoryCursor>& cursor,
                               std::string_view completed_through, std::int32_t sessions);

// Called after every import that brings `imported` to a multiple of 25, with
// the counts so far.
using HistoryProgress = std::function<void(const SinaHistoryBootstrap& so_far)>;

// Walks the universe in its order, one symbol at a time: a symbol outside the
// selection is passed over uncounted, one whose cursor is satisfied is skipped,
// and once `max_symbols` have been attempted the walk stops at the next symbol
// that needs work. Every other symbol waits for a lease under the owner
// "history-<completed_through>-<symbol>" and is fetched once; its
// daily-history document (retrieved at the clock's time) is written to its raw
// file and then ingested with the cut-off and the depth. A symbol that fails
// at any of these steps gets one failure line and the walk goes on; a store
// that cannot be read or cannot answer a lease request ends the run.
[[nodiscard]] boost::asio::awaitable<SyncResult<SinaHistoryBootstrap>> bootstrap_history(
    market_store::MarketStore& store, std::vector<market_store::SecurityIdentity> universe,
    HistoryBootstrapRequest request, HistoryAttempt attempt, HistoryProgress progress = HistoryProgress(),
    tessary::program::Clock clock = tessary::program::Clock());

}  // namespace ashare::sina_store_sync
