// The plan, the incremental sync and the history bootstrap over a real store
// file, with the Sina requests scripted and a clock that only moves when a
// step sleeps on it: retries, fall-backs and lease waits of a minute run in
// no time, and every pause and lease owner is seen exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tessary::json;
namespace sina = ashare::sina_provider;
using namespace ashare::sina_store_sync;
using ashare::market_store::MarketStore;
using ashare::market_store::SymbolHistoryCursor;
using Kind = SinaStoreSyncError::Kind;
using Quotes = std::vector<sina::SinaAggregatedQuote>;
using Bars = std::vector<sina::SinaDailyBar>;
using Symbols = std::vector<std::string>;
using tests::support::sqlite_rows;
using tests::support::TempDir;

// The expected lease owners and JSON texts below, and the row in seed_commit, spell this date out
// as literals, so a change here has to be carried into them.
constexpr std::string_view session = "2024-06-14";
// This is 21:20 UTC on 2024-06-14, after the session's close in Shanghai. It is also a whole
// number of minutes, so lease waits measured from it come out as round figures such as 59'000 and
// 60'000.
constexpr std::int64_t start_ms = 1'718'400'000'000;

// Only a sleep moves it, by exactly the time asked for.
struct FakeClock {
  // Read through the reference held by clock_of, so a test sees the time at which a run ended.
  std::int64_t now = start_ms;
  // Retry pauses and lease waits land in this one list, in milliseconds and in the order they were
  // awaited.
  std::vector<std::int64_t> sleeps;
};

// Completes without suspending for real time. An awaitable starts its body when it is awaited, so
// a sleep that is created but not awaited neither records anything nor moves the clock.
asio::awaitable<void> fake_sleep(FakeClock& clock, std::chrono::milliseconds duration) {
  clock.sleeps.push_back(duration.count());
  clock.now += duration.count();
  co_return;
}

// Both functions hold a reference to the one FakeClock, so copies of the clock handed down through
// a run share its time. The FakeClock has to outlive the run.
tessary::program::Clock clock_of(FakeClock& fake) {
  return {[&fake] { return fake.now; },
          [&fake](std::chrono::milliseconds duration) { return fake_sleep(fake, duration); }};
}

// Symbols rise in text order as well as in number: a count of 3 gives sh600000, sh600001 and
// sh600002. That is also the order in which the store's universe is walked, which is why tests can
// name the last symbol of a batch. A count of 0 gives an empty list.
Symbols numbered_symbols(int count, int first = 600000) {
  Symbols symbols;
  for (int i = 0; i < count; ++i) {
    // Two letters, at most eleven characters of an int and the terminator take 14 bytes, so the
    // text is not cut.
    char text[16];
    std::snprintf(text, sizeof text, "sh%06d", first + i);
    symbols.emplace_back(text);
  }
  return symbols;
}

// Unwraps a step that the test takes for granted. A failure is thrown with its message, which
// gtest reports as a failure of the running test; results whose failure is under test are compared
// directly instead.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + result.error().message());
  // A result without a value has nothing to move out, and the return would not compile for void,
  // hence the compile-time branch.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A store file whose cached universe holds `symbols`.
struct SeededStore {
  // The order of these three members matters: the path is built from the directory and the store
  // is opened at that path. Destruction runs the other way, so the store goes before the directory
  // that holds its file.
  TempDir dir;
  fs::path db = dir / "store.sqlite";
  MarketStore store = must(MarketStore::open(db.string()));

  // Without symbols nothing is ingested at all, which leaves the store in the state of one that
  // was never bootstrapped, not of one with an empty snapshot.
  explicit SeededStore(const Symbols& symbols) {
    if (symbols.empty()) return;
    std::vector<ashare::market_store::SecurityIdentityInput> identities;
    for (const auto& symbol : symbols) identities.push_back({symbol, "Name of " + symbol, "main"});
    // The universe is dated the day before the session and retrieved 86'400'000 ms, one day,
    // before the fake clock starts, so it precedes whatever a run stores.
    must(store.ingest_security_universe(sina::provider_id, "2024-06-13", start_ms - 86'400'000,
                                        "sha256:" + std::string(64, 'a'), identities));
  }

  // Read back from the store on each call, so a bootstrap is given the identities as stored and in
  // the store's order.
  std::vector<ashare::market_store::SecurityIdentity> universe() { return must(store.securities(sina::provider_id)); }
  // The owner of the lease granted last, queried from the file by its path. It is empty while no
  // lease row exists. Taking the first row is enough because these tests use one provider.
  std::string lease_owner() const {
    auto rows = sqlite_rows(db, "SELECT lease_owner FROM provider_rate_limit");
    return rows.empty() ? "" : rows[0][0].value_or("");
  }
  // The count comes back as text, so it is compared with "0" or "201". The table name is joined
  // into the statement as it stands and must be the name of an existing table.
  std::string count_of(std::string_view table) const {
    auto rows = sqlite_rows(db, "SELECT count(*) FROM " + std::string(table));
    return rows.empty() ? "" : rows[0][0].value_or("");
  }
};

// The default time is just after the 15:00 close, which the ingestion accepts as a closed session;
// one test sets 14:59:59 to have the session refused. The prices are the same for each symbol.
sina::SinaAggregatedQuote closed_quote(std::string symbol, std::string quote_time = "15:00:02") {
  return {std::move(symbol), std::string(session), std::move(quote_time), "10.120", "10.080", "10.250", "10.300",
          "10.050", "35123400", "359876543.210"};
}

// One quote per symbol in the order of the batch, which is a whole reply. Tests of short or
// overlong replies start from this and drop or add a quote.
Quotes closed_quotes(const Symbols& symbols) {
  Quotes quotes;
  for (const auto& symbol : symbols) quotes.push_back(closed_quote(symbol));
  return quotes;
}

// The bootstrap repeats this text in its failure line, while the incremental sync drops it and
// reports what became of the batch.
sina::SinaProviderError unavailable() { return sina::SinaProviderError::request_failed("Sina returned HTTP 503"); }

// The quote-list endpoint as a test scripts it: every request is answered by
// `answer`, and the lease owner in force when it was sent is kept.
struct QuoteList {
  const SeededStore& seeded;
  // The request number starts at 1 and runs on over retries, later batches and sub-batches, so an
  // answer can fail the first request of a run and let the second through.
  std::function<sina::SinaResult<Quotes>(const Symbols& batch, int request)> answer;
  // Entry k here and entry k of the sizes belong to the same request.
  std::vector<std::string> owners = {};
  std::vector<std::size_t> sizes = {};

  // The function keeps the address of this object, so the list must stay in place until the run is
  // over. The lambda is no coroutine itself: it passes the object on as a parameter, since a
  // coroutine lambda would leave its captures in the function object and not in the coroutine's
  // frame.
  AggregateAttempt attempt() {
    return [this](Symbols batch) { return respond(*this, std::move(batch)); };
  }
  static asio::awaitable<sina::SinaResult<Quotes>> respond(QuoteList& list, Symbols batch) {
    // The sync takes its lease before it calls the attempt, so the row now names the lease of this
    // very request. Read any later, it could name the next one.
    list.owners.push_back(list.seeded.lease_owner());
    list.sizes.push_back(batch.size());
    // The owner was added above, so the count is already 1 for the first request.
    co_return list.answer(batch, static_cast<int>(list.owners.size()));
  }
};

// Prepares and fetches in one go. A preparation that fails, or that finds the session committed,
// throws here, so only results of sync_session itself come back. The default quota of 30 a minute
// is above the number of requests any of these runs makes with it, which keeps lease waits out of
// the recorded sleeps.
SyncResult<SinaSyncCommitted> sync(SeededStore& seeded, QuoteList& quotes, FakeClock& fake,
                                   std::int32_t requests_per_minute = 30, std::int32_t batch_size = 300) {
  auto prepared = must(prepare_session_sync(seeded.store, session, batch_size));
  return tests::support::run(sync_session(seeded.store, std::get<PendingSession>(std::move(prepared)),
                                          requests_per_minute, quotes.attempt(), clock_of(fake)));
}

// ---- Plan and preparation ------------------------------------------------------------

void seed_commit(SeededStore& seeded) {
  // The row goes in by plain SQL, so the session counts as committed although no bar was stored.
  // Its counts of 3 do not depend on the universe. The values follow the table's column order, and
  // the provider must be the text of sina::provider_id for the plan and the sync to find the row.
  must(seeded.store.exec("seed session commit",
                         "INSERT INTO session_commit VALUES ('sina-finance-permissioned', 'daily', '2024-06-14', 3, 3, "
                         "'sha256:" + std::string(64, 'b') + "', 'committed', 1718000000001)"));
}

// Goes through the states a plan tells apart and compares the whole document as text, which also
// fixes the order of its keys.
TEST(SinaSessionPlan, ReportsTheActionAndTheBatchesAndJudgesTheBatchSizeOfAnyUniverseItHas) {
  struct Case {
    std::string name;
    int universe;
    bool committed;
    std::int32_t batch_size;
    std::string action;         // empty: the failure below
    std::int64_t requests;
  };
  // At 300 a batch, 601 symbols make 300 + 300 + 1, so three requests. Sizes 0 and 5000 pass where
  // there is no symbol to cut, while 301, one above the limit, is refused for a universe of 3 even
  // though its session is committed.
  const std::vector<Case> cases = {
      {"fresh session", 601, false, 300, "fetch-aggregate-batches", 3},
      {"one per batch", 7, false, 1, "fetch-aggregate-batches", 7},
      {"committed still counts its batches", 601, true, 300, "skip-committed", 3},
      {"no universe leaves the batch size unjudged", 0, false, 0, "bootstrap-required", 0},
      {"committed without a universe", 0, true, 5000, "skip-committed", 0},
      {"bad batch size even when committed", 3, true, 301, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own store, since a commit row left by one case would turn the next into a
    // committed session.
    SeededStore seeded(numbered_symbols(c.universe));
    if (c.committed) seed_commit(seeded);
    auto plan = plan_session(seeded.store, session, c.batch_size);
    if (c.action.empty()) {
      EXPECT_EQ(plan, std::unexpected(SinaStoreSyncError{
                          Kind::BatchingFailed,
                          "Kestrane Sina batching failed: Sina aggregate quote batch size must be between 1 and 300"}));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(json::write_compact(json::to_json(*plan)),
              "{\"contract\":\"kestrane.sina-incremental-plan.v1\",\"provider\":\"sina-finance-permissioned\","
              "\"session\":\"2024-06-14\",\"action\":\"" + c.action + "\",\"cached_symbols\":" +
                  std::to_string(c.universe) + ",\"batch_size\":" + std::to_string(c.batch_size) +
                  ",\"estimated_requests\":" + std::to_string(c.requests) + "}");
  }
}

TEST(SinaSessionSync, ACommittedSessionIsSkippedUnreadAndAnUncommittedOneIsCutIntoBatches) {
  {
    // Neither the universe nor the batch size matters once the session is committed.
    SeededStore seeded({});
    seed_commit(seeded);
    // Size 0 is refused as soon as there are symbols to cut, and an empty universe is an error of
    // its own, so a skipped result shows that the commit is looked up before either.
    auto prepared = must(prepare_session_sync(seeded.store, session, 0));
    ASSERT_TRUE(std::holds_alternative<SinaSyncSkipped>(prepared));
    // The commit is nested as a record with its own status. Its time is written as a JSON string,
    // while the counts and `requests` are bare numbers, so a reader of the document has to expect
    // both forms.
    EXPECT_EQ(json::write_compact(json::to_json(std::get<SinaSyncSkipped>(prepared))),
              "{\"contract\":\"kestrane.sina-incremental-sync.v1\",\"status\":\"skipped\",\"reason\":"
              "\"session-already-committed\",\"commit\":{\"provider\":\"sina-finance-permissioned\",\"dataset\":"
              "\"daily\",\"session\":\"2024-06-14\",\"expected_count\":3,\"stored_count\":3,\"source_digest\":"
              "\"sha256:" + std::string(64, 'b') + "\",\"status\":\"committed\",\"committed_at_unix_ms\":"
              "\"1718000000001\"},\"requests\":0}");
  }
  {
    SeededStore seeded(numbered_symbols(5));
    // Five symbols at two a batch leave a last batch of one; the remainder is neither dropped nor
    // padded.
    auto prepared = must(prepare_session_sync(seeded.store, session, 2));
    ASSERT_TRUE(std::holds_alternative<PendingSession>(prepared));
    const auto& pending = std::get<PendingSession>(prepared);
    EXPECT_EQ(pending.session, session);
    EXPECT_EQ(pending.universe.size(), 5u);
    EXPECT_EQ(pending.batches, (std::vector<Symbols>{{"sh600000", "sh600001"}, {"sh600002", "sh600003"},
                                                     {"sh600004"}}));
  }
  {
    SeededStore seeded({});
    // The batch size is a valid one, so the refusal comes from the missing universe. For the same
    // state plan_session succeeds and answers "bootstrap-required".
    EXPECT_EQ(prepare_session_sync(seeded.store, session, 300),
              std::unexpected(SinaStoreSyncError{Kind::UniverseMissing,
                                                 "Kestrane Sina sync requires a full permissioned snapshot bootstrap "
                                                 "first"}));
  }
}

// ---- Incremental sync ------------------------------------------------------------------

TEST(SinaSessionSync, CommitsTheSessionAtTheClocksTimeWithOneLeasePerRequest) {
  SeededStore seeded(numbered_symbols(3));
  FakeClock fake;
  QuoteList list{seeded, [](const Symbols& batch, int) { return sina::SinaResult<Quotes>(closed_quotes(batch)); }};

  auto committed = sync(seeded, list, fake);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(committed->requests, 1);
  EXPECT_EQ(committed->quotes, 3);
  EXPECT_EQ(committed->result.inserted_revisions, 3);
  // Batches are numbered from 0 and attempts from 1.
  EXPECT_EQ(list.owners, (std::vector<std::string>{"sync-2024-06-14-0-attempt-1"}));
  EXPECT_TRUE(fake.sleeps.empty());
  // Nothing slept, so the time read after the last quote arrived is still the start time.
  EXPECT_EQ(must(seeded.store.provider_cursor(sina::provider_id, "daily"))->retrieved_at_unix_ms, start_ms);
  const std::string written = json::write_compact(json::to_json(*committed));
  EXPECT_TRUE(written.starts_with("{\"contract\":\"kestrane.sina-incremental-sync.v1\",\"status\":\"committed\","
                                  "\"requests\":1,\"quotes\":3,\"result\":{\"commit\":{"))
      << written;
}

// Requests 1 and 2 fail and the third succeeds. The pauses of 1 and 2 seconds follow the failed
// attempts, and none follows the success.
TEST(SinaSessionSync, RetriesAfterOneAndThenTwoSecondsAndCountsTheBatchOnce) {
  SeededStore seeded(numbered_symbols(3));
  FakeClock fake;
  QuoteList list{seeded, [](const Symbols& batch, int request) {
                   if (request < 3) return sina::SinaResult<Quotes>(std::unexpected(unavailable()));
                   return sina::SinaResult<Quotes>(closed_quotes(batch));
                 }};

  auto committed = sync(seeded, list, fake);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(committed->requests, 1);
  EXPECT_EQ(fake.sleeps, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(list.owners, (std::vector<std::string>{"sync-2024-06-14-0-attempt-1", "sync-2024-06-14-0-attempt-2",
                                                   "sync-2024-06-14-0-attempt-3"}));
  // The store's quota is charged for each attempt: three leases were used although the result
  // counts one request.
  EXPECT_EQ(sqlite_rows(seeded.db, "SELECT requests_used FROM provider_rate_limit"),
            (std::vector<tests::support::Row>{{"3"}}));
}

TEST(SinaSessionSync, ARefusedLeaseSleepsTheWaitTheStoreReportsBeforeAskingAgain) {
  // One request a minute: after a failed attempt and its second of pause, the
  // retry waits out the rest of the window; the next batch a whole one.
  SeededStore seeded(numbered_symbols(2));
  FakeClock fake;
  QuoteList list{seeded, [](const Symbols& batch, int request) {
                   if (request == 1) return sina::SinaResult<Quotes>(std::unexpected(unavailable()));
                   return sina::SinaResult<Quotes>(closed_quotes(batch));
                 }};

  // A quota of one a minute and batches of one symbol: two batches, of which the first needs two
  // attempts, so three leases are wanted.
  auto committed = sync(seeded, list, fake, 1, 1);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(committed->requests, 2);
  // The first lease is granted at 0 s. The failed attempt pauses to 1 s, where the lease is
  // refused and 59 s remain, so the retry goes out at 60 s. The second batch asks at once, waits a
  // whole minute and is sent at 120 s.
  EXPECT_EQ(fake.sleeps, (std::vector<std::int64_t>{1000, 59'000, 60'000}));
  EXPECT_EQ(list.owners, (std::vector<std::string>{"sync-2024-06-14-0-attempt-1", "sync-2024-06-14-0-attempt-2",
                                                   "sync-2024-06-14-1-attempt-1"}));
  EXPECT_EQ(fake.now, start_ms + 120'000);
}

TEST(SinaSessionSync, AShortReplyOfABatchOverOneHundredFallsBackToBatchesOfOneHundred) {
  SeededStore seeded(numbered_symbols(201));
  FakeClock fake;
  // The full batch comes back without its last symbol, the sub-batches whole.
  QuoteList list{seeded, [](const Symbols& batch, int) {
                   Quotes quotes = closed_quotes(batch);
                   // The comparison is strict, so the sub-batches of exactly 100 are answered
                   // whole and the fall-back can finish.
                   if (batch.size() > fallback_batch_size) quotes.pop_back();
                   return sina::SinaResult<Quotes>(std::move(quotes));
                 }};

  auto committed = sync(seeded, list, fake);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  // One for the batch that came back short and three for its sub-batches. A short reply is not
  // asked for again at the same size, which the single 201 in the sizes shows.
  EXPECT_EQ(committed->requests, 4);
  EXPECT_EQ(committed->quotes, 201);
  EXPECT_EQ(list.sizes, (std::vector<std::size_t>{201, 100, 100, 1}));
  EXPECT_EQ(list.owners, (std::vector<std::string>{"sync-2024-06-14-0-attempt-1",
                                                   "sync-2024-06-14-0-fallback-0-attempt-1",
                                                   "sync-2024-06-14-0-fallback-1-attempt-1",
                                                   "sync-2024-06-14-0-fallback-2-attempt-1"}));
  // The 200 quotes of the short reply are thrown away and not merged with those of the
  // sub-batches; the session holds one bar per symbol.
  EXPECT_EQ(seeded.count_of("daily_bar"), "201");
}

TEST(SinaSessionSync, BatchesThatNeverComeBackWholeEndTheRunWithNothingStored) {
  using Answer = std::function<sina::SinaResult<Quotes>(const Symbols&, int)>;
  const Answer always_failing = [](const Symbols&, int) {
    return sina::SinaResult<Quotes>(std::unexpected(unavailable()));
  };
  // The last symbol of the universes below (of 3 and of 150) never comes back.
  const Answer last_missing = [](const Symbols& batch, int) {
    Quotes quotes = closed_quotes(batch);
    // With 150 symbols the whole batch and its second sub-batch both end in sh600149 and come back
    // one short, while the first sub-batch ends in sh600099 and is whole.
    if (batch.back() == "sh600002" || batch.back() == "sh600149") quotes.pop_back();
    return sina::SinaResult<Quotes>(std::move(quotes));
  };
  struct Case {
    std::string name;
    int universe;
    Answer answer;
    std::string line;
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> sleeps;
  };
  // Failed requests are tried three times, with pauses after the first two attempts and none after
  // the last. A reply of the wrong length is not tried again. In the last case the 150 fail three
  // times, then the first sub-batch of 100 does, and the remaining 50 are never asked for.
  const std::vector<Case> cases = {
      {"small batch failing", 3, always_failing, "Kestrane Sina aggregate request failed at fallback batch size",
       {3, 3, 3}, {1000, 2000}},
      {"small batch short", 3, last_missing, "Kestrane Sina aggregate response was truncated for a 100-symbol batch",
       {3}, {}},
      {"small batch with a quote too many", 3,
       [](const Symbols& batch, int) {
         // Four quotes for three symbols. The number has to match exactly, so one too many ends
         // the run just as one too few does.
         Quotes quotes = closed_quotes(batch);
         quotes.push_back(quotes.front());
         return sina::SinaResult<Quotes>(std::move(quotes));
       },
       "Kestrane Sina aggregate response was truncated for a 100-symbol batch", {3}, {}},
      {"sub-batch short again", 150, last_missing, "Kestrane Sina fallback response returned 49 of 50 symbols",
       {150, 100, 50}, {}},
      {"sub-batch failing", 150, always_failing, "Kestrane Sina fallback request failed after 3 attempts",
       {150, 150, 150, 100, 100, 100}, {1000, 2000, 1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededStore seeded(numbered_symbols(c.universe));
    FakeClock fake;
    QuoteList list{seeded, c.answer};
    EXPECT_EQ(sync(seeded, list, fake), std::unexpected(SinaStoreSyncError{Kind::AcquisitionFailed, c.line}));
    EXPECT_EQ(list.sizes, c.sizes);
    EXPECT_EQ(fake.sleeps, c.sleeps);
    // This holds also where the first sub-batch arrived whole: quotes are kept in memory until the
    // last one is there and are then stored in one write.
    EXPECT_EQ(seeded.count_of("session_commit"), "0");
    EXPECT_EQ(seeded.count_of("daily_bar"), "0");
  }
}

TEST(SinaSessionSync, AStoreThatRefusesTheLeaseOrTheSessionEndsTheRun) {
  {
    // A quota the store refuses fails the first lease request: nothing is sent.
    SeededStore seeded(numbered_symbols(3));
    FakeClock fake;
    QuoteList list{seeded, [](const Symbols& batch, int) { return sina::SinaResult<Quotes>(closed_quotes(batch)); }};
    // A quota of 0 is invalid input and not a used-up budget, so the lease request fails at once
    // where a refused lease would be waited for.
    EXPECT_EQ(sync(seeded, list, fake, 0),
              std::unexpected(SinaStoreSyncError{
                  Kind::LeaseFailed, "Kestrane Sina rate limiter failed: provider rate-limit input is invalid"}));
    EXPECT_TRUE(list.sizes.empty());
  }
  {
    // Quotes taken during trading hours are no closed session.
    SeededStore seeded(numbered_symbols(3));
    FakeClock fake;
    QuoteList list{seeded, [](const Symbols& batch, int) {
                     Quotes quotes = closed_quotes(batch);
                     // One second before the close on a single quote is enough to refuse the
                     // session, and the two good quotes are not stored either.
                     quotes[1].quote_time = "14:59:59";
                     return sina::SinaResult<Quotes>(std::move(quotes));
                   }};
    auto refused = sync(seeded, list, fake);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::IngestFailed);
    // The rest of the line is the store adapter's own text, so the test holds just the prefix that
    // the sync puts in front.
    EXPECT_TRUE(refused.error().text.starts_with("Kestrane Sina aggregate ingestion failed: ")) << refused.error().text;
    EXPECT_EQ(seeded.count_of("daily_bar"), "0");
  }
}

// ---- History bootstrap ------------------------------------------------------------------

// Four bars, 2024-06-11 to 2024-06-14.
Bars four_bars() {
  // The first bar gives the next one its previous close and is not stored itself. An import
  // through 2024-06-13 therefore keeps two bars and one through 2024-06-14 three, and the revision
  // counts below rest on that.
  return {{"2024-06-11", "10.00", "10.10", "9.90", "10.01", "1000"},
          {"2024-06-12", "10.01", "10.20", "9.95", "10.10", "1100"},
          {"2024-06-13", "10.10", "10.15", "10.00", "10.08", "1200"},
          {"2024-06-14", "10.08", "10.30", "10.05", "10.25", "1300"}};
}

// The K-line endpoint as a test scripts it.
struct KLine {
  const SeededStore& seeded;
  // Unless a test replaces it, each symbol gets the same four bars, whatever depth was asked for.
  std::function<sina::SinaResult<Bars>(const std::string& symbol)> answer = [](const std::string&) {
    return sina::SinaResult<Bars>(four_bars());
  };
  std::vector<std::string> owners = {};
  std::vector<std::string> requests = {};  // "<symbol>/<sessions>"

  // As with the quote list, the function points back to this object, which must not move or go
  // away during a run.
  HistoryAttempt attempt() {
    return [this](std::string symbol, int sessions) { return respond(*this, std::move(symbol), sessions); };
  }
  static asio::awaitable<sina::SinaResult<Bars>> respond(KLine& k, std::string symbol, int sessions) {
    // The bootstrap takes one lease per symbol before its single request, so owners and requests
    // stay in step, one entry each per symbol fetched.
    k.owners.push_back(k.seeded.lease_owner());
    k.requests.push_back(symbol + "/" + std::to_string(sessions));
    co_return k.answer(symbol);
  }
};

// Holds what several runs over one store share. The requests, the progress lines and the time
// carry over from run to run, so a test of a later run has to allow for the entries of the earlier
// ones.
struct Bootstrap {
  SeededStore& seeded;
  // Initialised from the member before it, so `seeded` has to stay declared first.
  KLine kline{seeded};
  FakeClock fake = {};
  std::vector<std::string> progress = {};

  SyncResult<SinaHistoryBootstrap> run(HistoryBootstrapRequest request) {
    // The bootstrap writes into the raw directory but makes no call to create it, so this step
    // comes first. An existing directory is accepted, which lets a test run several times.
    must(make_raw_directory(request.raw_dir));
    return tests::support::run(bootstrap_history(
        seeded.store, seeded.universe(), std::move(request), kline.attempt(),
        [this](const SinaHistoryBootstrap& so_far) {
          // The counts are turned into text at once because the reference is to the run's own
          // record, which goes on changing after the call.
          progress.push_back(std::to_string(so_far.imported) + "/" + std::to_string(so_far.attempted) + "/" +
                             std::to_string(so_far.skipped) + "/" + std::to_string(so_far.failures.size()));
        },
        clock_of(fake)));
  }
};

// Sets the cut-off and the depth and leaves the quota, the bound on symbols and the selection at
// their defaults, so a test changes just the setting it is about.
HistoryBootstrapRequest through(const SeededStore& seeded, std::string completed_through, std::int32_t sessions = 120) {
  HistoryBootstrapRequest request;
  request.raw_dir = (seeded.dir / "raw").string();
  request.completed_through = std::move(completed_through);
  request.sessions = sessions;
  return request;
}

std::string summary(const SinaHistoryBootstrap& s) { return json::write_compact(json::to_json(s)); }

TEST(SinaHistoryBootstrap, ImportsEachSymbolWithItsRawFileAndARerunSkipsWhatItsCursorsCover) {
  // Listed in text order, which is the order the owners and requests below are expected in.
  SeededStore seeded({"bj830799", "sh600000", "sz000001"});
  Bootstrap bootstrap{seeded};

  auto first = bootstrap.run(through(seeded, "2024-06-13"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Through 2024-06-13 two bars are kept of four: the first only lends its
  // close, the last lies after the cut-off.
  EXPECT_EQ(summary(*first),
            "{\"contract\":\"kestrane.sina-history-bootstrap.v1\",\"provider\":\"sina-finance-permissioned\","
            "\"completed_through\":\"2024-06-13\",\"requested_sessions\":120,\"requests_per_minute\":30,"
            "\"universe_count\":3,\"selection_count\":3,\"skipped\":0,\"attempted\":3,\"imported\":3,"
            "\"inserted_revisions\":6,\"failures\":[]}");
  EXPECT_EQ(bootstrap.kline.owners, (std::vector<std::string>{"history-2024-06-13-bj830799",
                                                              "history-2024-06-13-sh600000",
                                                              "history-2024-06-13-sz000001"}));
  EXPECT_EQ(bootstrap.kline.requests, (std::vector<std::string>{"bj830799/120", "sh600000/120", "sz000001/120"}));
  // The raw file is the compact document retrieved at the clock's time and a
  // line feed; the cursor's digest is over the document alone.
  const std::string raw = tests::support::read_file(seeded.dir / "raw" / "sh600000.json");
  // Builds the expected document from the same inputs as the run: the unmoved clock, the default
  // quota of 30 and the four bars. A different time or quota would change the text and with it the
  // digest.
  const std::string text = json::write_compact(json::to_json(
      must(sina::daily_history_snapshot("sh600000", static_cast<std::uint64_t>(start_ms), 30, four_bars()))));
  EXPECT_EQ(raw, text + "\n");
  const auto cursor = must(seeded.store.symbol_history_cursor(sina::provider_id, "sh600000"));
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->source_digest, ashare::digest::sha256_digest(text));
  EXPECT_EQ(cursor->retrieved_at_unix_ms, start_ms);

  auto again = bootstrap.run(through(seeded, "2024-06-13"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The three skipped symbols took no lease and sent no request, so a rerun costs nothing of the
  // request budget.
  EXPECT_EQ(std::tuple(again->skipped, again->attempted, again->imported), std::tuple(3, 0, 0));
  EXPECT_EQ(bootstrap.kline.requests.size(), 3u);

  // A deeper request or a later cut-off needs every symbol again.
  auto deeper = bootstrap.run(through(seeded, "2024-06-13", 250));
  ASSERT_TRUE(deeper.has_value()) << deeper.error().message();
  // The cursors were recorded for 120 sessions, which is less than 250, so all three are fetched
  // again. The bars are the ones already stored, so the imports succeed without a new revision.
  EXPECT_EQ(std::tuple(deeper->skipped, deeper->attempted, deeper->imported, deeper->inserted_revisions),
            std::tuple(0, 3, 3, 0));
  auto later = bootstrap.run(through(seeded, "2024-06-14"));
  ASSERT_TRUE(later.has_value()) << later.error().message();
  // The depth of 120 is covered now, but the cursors end before the new cut-off. Each of the three
  // symbols gains one bar, that of 2024-06-14.
  EXPECT_EQ(std::tuple(later->skipped, later->attempted, later->imported, later->inserted_revisions),
            std::tuple(0, 3, 3, 3));
  EXPECT_EQ(bootstrap.kline.requests.back(), "sz000001/120");
}

TEST(SinaHistoryBootstrap, ASymbolThatFailsAtAnyStepIsOneFailureLineAndTheWalkGoesOn) {
  // The names are in walk order, and the failure lines below follow it. Only sz000004 gets through
  // all the steps.
  SeededStore seeded({"../evil", "sh600000", "sh600001", "sz000001", "sz000002", "sz000003", "sz000004"});
  // A directory already holds the name of one raw file.
  fs::create_directories(seeded.dir / "raw" / "sz000002.json");
  Bootstrap bootstrap{seeded};
  bootstrap.kline.answer = [](const std::string& symbol) -> sina::SinaResult<Bars> {
    // These answers stop their symbols at different steps: an error ends at the acquisition, an
    // empty history at the snapshot, and a single bar passes both and the raw write before the
    // import refuses it.
    if (symbol == "sh600000") return std::unexpected(unavailable());
    if (symbol == "sh600001") return std::unexpected(sina::SinaProviderError::request_failed("TimeoutError"));
    if (symbol == "sz000001") return Bars{};
    if (symbol == "sz000003") return Bars{four_bars().front()};
    return four_bars();
  };

  auto run = bootstrap.run(through(seeded, "2024-06-13"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // Each of the seven took a lease and counts as attempted, and 7 = 1 import + 6 failures.
  EXPECT_EQ(std::tuple(run->attempted, run->imported), std::tuple(7, 1));
  ASSERT_EQ(run->failures.size(), 6u);
  EXPECT_EQ(run->failures[0], "../evil: snapshot failed: Sina symbol must use sh, sz, or bj plus six digits");
  EXPECT_EQ(run->failures[1], "sh600000: acquisition failed: Sina returned HTTP 503");
  EXPECT_EQ(run->failures[2], "sh600001: acquisition failed: TimeoutError");
  EXPECT_EQ(run->failures[3], "sz000001: snapshot failed: Sina daily history must contain bars");
  // What follows the prefix is the reason the write itself gives, so it is left out of the
  // comparison.
  EXPECT_TRUE(run->failures[4].starts_with("sz000002: raw write failed: ")) << run->failures[4];
  EXPECT_EQ(run->failures[5], "sz000003: import failed: Sina daily history provenance contract is invalid");
  // A failed import keeps its raw file; only the good symbol has a cursor.
  EXPECT_TRUE(fs::exists(seeded.dir / "raw" / "sz000003.json"));
  // The raw directory is "raw" inside this one, so joining "../evil.json" to it as text would land
  // here. The snapshot refuses the symbol before a path is built from it.
  EXPECT_FALSE(fs::exists(seeded.dir / "evil.json"));
  EXPECT_EQ(sqlite_rows(seeded.db, "SELECT symbol FROM symbol_history_cursor"),
            (std::vector<tests::support::Row>{{"sz000004"}}));
}

TEST(SinaHistoryBootstrap, ASelectionAndMaxSymbolsBoundTheWalkAndProgressComesEveryTwentyFiveImports) {
  {
    SeededStore seeded(numbered_symbols(6));
    Bootstrap bootstrap{seeded};
    // Symbols 1 and 5 are already complete.
    auto selected = through(seeded, "2024-06-13");
    // Out of universe order and with one symbol the universe does not have. All three are counted
    // as the selection, two are attempted, and they are fetched in the universe's order.
    selected.selection = Symbols{"sh600005", "sh600001", "sz999999"};
    auto first = bootstrap.run(selected);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(std::tuple(first->selection_count, first->attempted, first->imported), std::tuple(3, 2, 2));
    EXPECT_EQ(bootstrap.kline.requests, (std::vector<std::string>{"sh600001/120", "sh600005/120"}));

    // Two attempts, and the walk stops at the next symbol that needs work: the
    // complete symbol 5 beyond it is not counted.
    auto bounded = through(seeded, "2024-06-13");
    bounded.max_symbols = 2;
    auto second = bootstrap.run(bounded);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // Symbol 0 is attempted, symbol 1 is skipped by its cursor and symbol 2 is the second attempt.
    // Symbol 3 needs work with the bound reached, so the walk ends there.
    EXPECT_EQ(std::tuple(second->selection_count, second->skipped, second->attempted), std::tuple(6, 1, 2));
    // The first two entries are the requests of the run before, as the list is shared by both
    // runs.
    EXPECT_EQ(std::vector<std::string>(bootstrap.kline.requests.begin() + 2, bootstrap.kline.requests.end()),
              (std::vector<std::string>{"sh600000/120", "sh600002/120"}));
  }
  {
    // One of the 52 fails, which leaves 51 imports: enough for two reports and one import past the
    // second. At 30 leases a minute the run also has to wait, which costs no real time on the fake
    // clock.
    SeededStore seeded(numbered_symbols(52));
    Bootstrap bootstrap{seeded};
    bootstrap.kline.answer = [](const std::string& symbol) -> sina::SinaResult<Bars> {
      if (symbol == "sh600003") return std::unexpected(unavailable());
      return four_bars();
    };
    auto run = bootstrap.run(through(seeded, "2024-06-13"));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->imported, 51);
    // imported/attempted/skipped/failures
    EXPECT_EQ(bootstrap.progress, (std::vector<std::string>{"25/26/0/1", "50/51/0/1"}));
  }
}

TEST(SinaHistoryBootstrap, EveryAttemptWaitsForItsLeaseAndAStoreThatCannotGrantOneEndsTheRun) {
  {
    SeededStore seeded(numbered_symbols(3));
    Bootstrap bootstrap{seeded};
    auto slow = through(seeded, "2024-06-13");
    slow.requests_per_minute = 2;
    auto run = bootstrap.run(slow);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->imported, 3);
    // Two leases are granted at the start and the third symbol waits out the full minute, so there
    // is a single sleep for three symbols.
    EXPECT_EQ(bootstrap.fake.sleeps, (std::vector<std::int64_t>{60'000}));
  }
  {
    SeededStore seeded(numbered_symbols(3));
    Bootstrap bootstrap{seeded};
    auto refused = through(seeded, "2024-06-13");
    // The store refuses this quota as invalid input. A symbol's own failure becomes a line in the
    // result, but a failed lease request ends the run with an error.
    refused.requests_per_minute = 601;
    EXPECT_EQ(bootstrap.run(refused),
              std::unexpected(SinaStoreSyncError{
                  Kind::LeaseFailed, "Kestrane Sina rate limiter failed: provider rate-limit input is invalid"}));
    EXPECT_TRUE(bootstrap.kline.requests.empty());
  }
}

TEST(SinaHistoryBootstrap, ARequestIsSatisfiedByACompleteCursorAsDeepAndAsLateAsAsked) {
  // Varies just the three fields that the check reads: the status, the last complete session and
  // the requested depth.
  const auto cursor = [](std::string status, std::string last, std::optional<std::int32_t> requested) {
    return std::optional<SymbolHistoryCursor>(
        SymbolHistoryCursor{"p", "sh600000", std::move(last), 2, requested, 1, "sha256:x", std::move(status)});
  };
  struct Case {
    std::string name;
    std::optional<SymbolHistoryCursor> cursor;
    bool satisfied;
  };
  // Each refusing case spoils one condition and leaves the others fulfilled, so a condition that
  // was dropped would show by name. A cursor without a recorded depth counts as depth 0, which is
  // below the 120 asked for.
  const std::vector<Case> cases = {
      {"no cursor", std::nullopt, false},
      {"complete, as late and as deep", cursor("complete", "2024-06-13", 120), true},
      {"later and deeper", cursor("complete", "2024-06-14", 250), true},
      {"not complete", cursor("partial", "2024-06-14", 250), false},
      {"earlier cut-off", cursor("complete", "2024-06-12", 250), false},
      {"shallower", cursor("complete", "2024-06-14", 119), false},
      {"depth not kept", cursor("complete", "2024-06-14", std::nullopt), false},
      // The longer text is the later one in the system's order.
      {"longer text", cursor("complete", "2024-06-13x", 120), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_request_satisfied(c.cursor, "2024-06-13", 120), c.satisfied) << c.name;
  }
}

TEST(SinaHistoryBootstrap, TheRawDirectoryIsMadeWithItsParentsAndAnExistingPathIsTakenAsItIs) {
  TempDir dir;
  ASSERT_TRUE(make_raw_directory((dir / "a" / "b").string()).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  tests::support::write_file(dir / "file", "x");
  // A plain file in the place of the directory is accepted here, because an existing path is not
  // looked at more closely. The trouble shows later, as a failed raw write for each symbol.
  EXPECT_TRUE(make_raw_directory((dir / "file").string()).has_value());
  // A path that leads through a plain file can be neither found nor made.
  auto below_a_file = make_raw_directory((dir / "file" / "raw").string());
  ASSERT_FALSE(below_a_file.has_value());
  EXPECT_EQ(below_a_file.error().kind, Kind::RawDirectoryFailed);
  // The verb is "examine" or "create" depending on the step that failed, so the test checks the
  // fixed words around it.
  EXPECT_TRUE(below_a_file.error().text.starts_with("cannot ")) << below_a_file.error().text;
  EXPECT_NE(below_a_file.error().text.find(" raw directory "), std::string::npos) << below_a_file.error().text;
}

}  // namespace
