// The plan and the incremental sync of one session: batches of the cached
// universe, each under its own lease, with retries and a fall-back to batches
// of 100, stored in one write or not at all.
#include <chrono>
#include <iterator>

#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "tessary/program/within.hpp"

namespace ashare::sina_store_sync {

namespace asio = boost::asio;
namespace sina = ashare::sina_provider;
using market_store::MarketStore;
using market_store::SecurityIdentity;
using sina::SinaAggregatedQuote;

namespace {

using Quotes = std::vector<SinaAggregatedQuote>;
using Symbols = std::vector<std::string>;

// Takes the text by value, so each caller can build its message in place and have it moved into
// the error.
SinaStoreSyncError fail(SinaStoreSyncError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// There are three outcomes: an error when the read failed, an empty optional when the session has
// no commit, and the commit itself. Callers must test the outer result before the inner one.
SyncResult<std::optional<market_store::SessionCommit>> read_commit(MarketStore& store, std::string_view session) {
  auto commit = store.session_commit(sina::provider_id, sina_store_adapter::daily_dataset, session);
  if (!commit) {
    return std::unexpected(fail(SinaStoreSyncError::Kind::StoreReadFailed,
                                "Kestrane could not read session state: " + commit.error().message()));
  }
  return std::move(*commit);
}

// An empty universe counts as success here. plan_session turns it into an action and
// prepare_session_sync into an error.
SyncResult<std::vector<SecurityIdentity>> read_universe(MarketStore& store) {
  auto universe = store.securities(sina::provider_id);
  if (!universe) {
    return std::unexpected(fail(SinaStoreSyncError::Kind::StoreReadFailed,
                                "Kestrane could not read cached universe: " + universe.error().message()));
  }
  return std::move(*universe);
}

// The batches a sync sends, in universe order.
SyncResult<std::vector<Symbols>> universe_batches(const std::vector<SecurityIdentity>& universe,
                                                  std::int32_t batch_size) {
  Symbols symbols;
  symbols.reserve(universe.size());
  for (const auto& identity : universe) symbols.push_back(identity.symbol);
  auto batches = sina::aggregate_quote_batches(symbols, batch_size);
  if (!batches) {
    return std::unexpected(
        fail(SinaStoreSyncError::Kind::BatchingFailed, "Kestrane Sina batching failed: " + batches.error().message()));
  }
  return std::move(*batches);
}

struct BatchFetch {
  Quotes quotes;
  // Counts batches answered, not attempts: a batch that succeeds on its third attempt still adds
  // 1.
  std::int64_t requests = 0;
};

// Everything one batch's fetch needs besides the batch and its owner.
struct Fetcher {
  // The store, attempt and clock are borrowed and must outlive every coroutine that is handed the
  // Fetcher. sync_session meets this by awaiting each batch before its own frame ends.
  MarketStore& store;
  std::int32_t requests_per_minute;
  const AggregateAttempt& attempt;
  const tessary::program::Clock& clock;
};

// The quotes of the first attempt that succeeded, or nothing after three.
// Errors of single attempts are dropped unseen: only the outcome of the batch
// is reported.
asio::awaitable<SyncResult<std::optional<Quotes>>> fetch_with_retries(const Fetcher& f, const Symbols& batch,
                                                                      const std::string& owner) {
  // Counting from 1 serves both the owner suffix and the delay. Each attempt takes a lease of its
  // own, so retries are held to the rate limit as well.
  for (int n = 1; n <= attempts_per_batch; ++n) {
    auto lease = co_await market_store::wait_for_provider_lease(f.store, std::string(sina::provider_id),
                                                                f.requests_per_minute,
                                                                owner + "-attempt-" + std::to_string(n), std::nullopt,
                                                                f.clock);
    // A lease failure ends the whole fetch at once; only failed quote requests use up the
    // remaining attempts.
    if (!lease) {
      co_return std::unexpected(
          fail(SinaStoreSyncError::Kind::LeaseFailed, "Kestrane Sina rate limiter failed: " + lease.error().message()));
    }
    auto quotes = co_await f.attempt(batch);
    // A response of any length ends the loop. Comparing its size with the batch is left to the
    // callers, so a short response is not retried here.
    if (quotes) co_return std::optional<Quotes>(std::move(*quotes));
    // The pause grows by a second each time: 1000 ms after the first failure, 2000 ms after the
    // second. The last failure has no pause, as no attempt follows it.
    if (n < attempts_per_batch) co_await f.clock.sleep_for(std::chrono::milliseconds(n * 1000));
  }
  // Running out of attempts is an empty optional and not an error, so that fetch_batch can still
  // try smaller batches.
  co_return std::optional<Quotes>();
}

// Fetches the sub-batches one after another and returns all their quotes or an error; quotes
// gathered before a failure are discarded.
asio::awaitable<SyncResult<BatchFetch>> fetch_fallback_batches(const Fetcher& f, const Symbols& batch,
                                                               const std::string& owner) {
  auto sub_batches = sina::aggregate_quote_batches(batch, static_cast<int>(fallback_batch_size));
  if (!sub_batches) {
    co_return std::unexpected(fail(SinaStoreSyncError::Kind::BatchingFailed,
                                   "Kestrane Sina fallback batching failed: " + sub_batches.error().message()));
  }
  // The full batch's own request counts too.
  BatchFetch fetched{{}, 1};
  for (std::size_t j = 0; j < sub_batches->size(); ++j) {
    const Symbols& sub_batch = (*sub_batches)[j];
    auto quotes = co_await fetch_with_retries(f, sub_batch, owner + "-fallback-" + std::to_string(j));
    if (!quotes) co_return std::unexpected(std::move(quotes.error()));
    // There is no smaller size to fall back to at this level, so running out of attempts becomes
    // an error.
    if (!*quotes) {
      co_return std::unexpected(
          fail(SinaStoreSyncError::Kind::AcquisitionFailed, "Kestrane Sina fallback request failed after 3 attempts"));
    }
    // Added once per sub-batch, whatever its attempts: a batch split into three ends with 1 + 3 =
    // 4 requests.
    ++fetched.requests;
    // The count must match exactly, so a response with too many quotes is refused just like a
    // short one.
    if ((*quotes)->size() != sub_batch.size()) {
      co_return std::unexpected(fail(SinaStoreSyncError::Kind::AcquisitionFailed,
                                     "Kestrane Sina fallback response returned " + std::to_string((*quotes)->size()) +
                                         " of " + std::to_string(sub_batch.size()) + " symbols"));
    }
    fetched.quotes.insert(fetched.quotes.end(), std::make_move_iterator((*quotes)->begin()),
                          std::make_move_iterator((*quotes)->end()));
  }
  co_return fetched;
}

// A full response is returned as it is. A missing or wrongly sized one goes to the fallback if the
// batch is large enough to split. Lease errors skip the fallback and go straight to the caller.
asio::awaitable<SyncResult<BatchFetch>> fetch_batch(const Fetcher& f, const Symbols& batch, const std::string& owner) {
  auto quotes = co_await fetch_with_retries(f, batch, owner);
  if (!quotes) co_return std::unexpected(std::move(quotes.error()));
  // Only the count is compared here; which symbols came back is the
  // normalisation's check.
  if (*quotes && (*quotes)->size() == batch.size()) co_return BatchFetch{std::move(**quotes), 1};
  // Splitting would not make such a batch smaller: one of 100 symbols stops here, one of 101 goes
  // on to the fallback.
  if (batch.size() <= fallback_batch_size) {
    // The text names 100 whatever the batch's size.
    co_return std::unexpected(fail(SinaStoreSyncError::Kind::AcquisitionFailed,
                                   *quotes ? "Kestrane Sina aggregate response was truncated for a 100-symbol batch"
                                           : "Kestrane Sina aggregate request failed at fallback batch size"));
  }
  // Quotes from a wrongly sized response are dropped and the whole batch is asked for again, so
  // the two sets are never mixed.
  co_return co_await fetch_fallback_batches(f, batch, owner);
}

// An expired request is left to finish in the background: it owns its copy of
// the client.
asio::awaitable<sina::SinaResult<Quotes>> timed_quote_request(sina::SinaClient client, Symbols symbols) {
  auto quotes =
      co_await tessary::program::within(client.query_aggregate_quote_batch(std::move(symbols)), sina::request_timeout);
  // A timeout is turned into an ordinary failed request, so fetch_with_retries treats it like any
  // other failed attempt.
  if (!quotes) co_return std::unexpected(sina::SinaProviderError::request_failed("TimeoutError"));
  co_return std::move(*quotes);
}

}  // namespace

// Only reads the store and sends no request. The universe is read even for a committed session, so
// the plan still carries its size and estimate.
SyncResult<SinaIncrementalPlan> plan_session(MarketStore& store, std::string_view session, std::int32_t batch_size) {
  auto commit = read_commit(store, session);
  if (!commit) return std::unexpected(std::move(commit.error()));
  auto universe = read_universe(store);
  if (!universe) return std::unexpected(std::move(universe.error()));

  SinaIncrementalPlan plan;
  plan.session = std::string(session);
  plan.cached_symbols = static_cast<std::int64_t>(universe->size());
  plan.batch_size = batch_size;
  if (!universe->empty()) {
    auto batches = universe_batches(*universe, batch_size);
    if (!batches) return std::unexpected(std::move(batches.error()));
    // One request per batch is assumed; retries and fallback batches come on top. An empty
    // universe skips the batching and leaves the field at its default.
    plan.estimated_requests = static_cast<std::int64_t>(batches->size());
  }
  // The commit is tested first, so a committed session is skipped even when the cached universe is
  // empty.
  plan.action = *commit ? "skip-committed" : !universe->empty() ? "fetch-aggregate-batches" : "bootstrap-required";
  return plan;
}

// Settles everything that can fail before the first request. A committed session returns before
// the universe is read.
SyncResult<std::variant<SinaSyncSkipped, PendingSession>> prepare_session_sync(MarketStore& store,
                                                                                std::string_view session,
                                                                                std::int32_t batch_size) {
  auto commit = read_commit(store, session);
  if (!commit) return std::unexpected(std::move(commit.error()));
  if (*commit) {
    SinaSyncSkipped skipped;
    skipped.commit = std::move(**commit);
    return skipped;
  }
  auto universe = read_universe(store);
  if (!universe) return std::unexpected(std::move(universe.error()));
  if (universe->empty()) {
    return std::unexpected(fail(SinaStoreSyncError::Kind::UniverseMissing,
                                "Kestrane Sina sync requires a full permissioned snapshot bootstrap first"));
  }
  auto batches = universe_batches(*universe, batch_size);
  if (!batches) return std::unexpected(std::move(batches.error()));
  // The batches hold their own copies of the symbols, so moving the universe leaves them intact.
  return PendingSession{std::string(session), std::move(*universe), std::move(*batches)};
}

AggregateAttempt aggregate_attempt(sina::SinaClient client) {
  // The captured client is const inside the lambda, so each call copies it into the new coroutine
  // and the attempt can be called repeatedly.
  return [client = std::move(client)](Symbols symbols) { return timed_quote_request(client, std::move(symbols)); };
}

// The pending session, attempt and clock are taken by value so that they live in the coroutine
// frame across suspensions. The store is a reference and must outlive the coroutine.
asio::awaitable<SyncResult<SinaSyncCommitted>> sync_session(MarketStore& store, PendingSession pending,
                                                            std::int32_t requests_per_minute, AggregateAttempt attempt,
                                                            tessary::program::Clock clock) {
  const Fetcher fetcher{store, requests_per_minute, attempt, clock};
  Quotes quotes;
  quotes.reserve(pending.universe.size());
  SinaSyncCommitted committed;
  for (std::size_t i = 0; i < pending.batches.size(); ++i) {
    auto fetched =
        co_await fetch_batch(fetcher, pending.batches[i], "sync-" + pending.session + "-" + std::to_string(i));
    // Returning here skips the ingest below, so one failed batch leaves the quotes of all earlier
    // ones unstored.
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    quotes.insert(quotes.end(), std::make_move_iterator(fetched->quotes.begin()),
                  std::make_move_iterator(fetched->quotes.end()));
    committed.requests += fetched->requests;
  }

  // Read once after the last batch, so the whole session is stored under a single retrieval time.
  const auto retrieved_at = static_cast<std::uint64_t>(clock.now_unix_ms());
  auto result =
      sina_store_adapter::ingest_aggregate_session(store, pending.universe, quotes, pending.session, retrieved_at);
  if (!result) {
    co_return std::unexpected(fail(SinaStoreSyncError::Kind::IngestFailed,
                                   "Kestrane Sina aggregate ingestion failed: " + result.error().message()));
  }
  committed.quotes = static_cast<std::int64_t>(quotes.size());
  committed.result = std::move(*result);
  co_return committed;
}

}  // namespace ashare::sina_store_sync
