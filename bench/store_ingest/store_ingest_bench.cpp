// Market store ingest throughput, each real ingest beside a bare loop of plain
// prepared inserts of the same rows into a store of the same schema:
//   (a) a whole-market snapshot of 5,500 securities as universe and as one
//       daily session (ingest_daily_session against one transaction of
//       plain inserts);
//   (b) 250 sessions of history for each of the 5,500 symbols, one
//       ingest_symbol_history call per symbol, against one transaction of
//       plain inserts per symbol; then new days on the store so filled;
//   (c) new days of the 5,500 symbols on a store already holding 1,023
//       sessions of each (5.6 M bars), against the bare loop on the same
//       pre-filled store, and against a day on the fresh store of (a) and on
//       the 250-session store of (b): what the store does for a day must not
//       grow with the history it holds. (The bare loop shows what SQLite
//       itself costs more on a large file: each day's rows fall on a leaf
//       page of their own for every symbol in the two indexes that lead
//       with the symbol.)
// Every case runs twice: on a file with the store's own durability settings
// (WAL, synchronous FULL, one fsync per transaction), where the disk's flush
// dominates, and on a memory-backed store, where the ratio shows the store's
// own work per row. Each daily-session figure is the median of five runs,
// each run storing the next new day.
//
//   bench_store_ingest [symbols] [cases]   (defaults 5500 and "abc")
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ashare/market_store/market_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ashare::market_store;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProvider = "sina-finance-permissioned";
constexpr int kSessions = 250;
constexpr int kSessionRuns = 5;
constexpr int kPrefilledSessions = 1023;
constexpr std::int64_t kRetrievedAt = 1709600000000;

[[noreturn]] void fail(const std::string& what) {
  std::printf("bench_store_ingest failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::abort();
}

template <class T>
T must(StoreResult<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// Content-free but well-formed digests, distinct per input.
std::string fake_digest(std::uint64_t a, std::uint64_t b) {
  char hex[72];
  std::uint64_t c = a * 0x9e3779b97f4a7c15ULL, d = b ^ 0x5851f42d4c957f2dULL;
  std::snprintf(hex, sizeof hex, "sha256:%016" PRIx64 "%016" PRIx64 "%016" PRIx64 "%016" PRIx64, a, b, c, d);
  return hex;
}

std::vector<std::string> make_symbols(int n) {
  std::vector<std::string> out;
  char s[16];
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) std::snprintf(s, sizeof s, "sh%06d", 600000 + i);
    else if (i % 3 == 1) std::snprintf(s, sizeof s, "sz%06d", i);
    else std::snprintf(s, sizeof s, "bj%06d", 830000 + i);
    out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> make_sessions(int n) {
  std::vector<std::string> out;
  // Weekdays from 2023-01-02 on; day-of-month overflow is folded into months.
  int y = 2023, m = 1, d = 2, weekday = 0;  // 0 = Monday
  static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  char s[48];
  while (static_cast<int>(out.size()) < n) {
    if (weekday < 5) {
      std::snprintf(s, sizeof s, "%04d-%02d-%02d", y, m, d);
      out.emplace_back(s);
    }
    weekday = (weekday + 1) % 7;
    if (++d > days_in[m - 1]) {
      d = 1;
      if (++m > 12) m = 1, ++y;
    }
  }
  return out;
}

double price_of(int symbol, int session) { return 5.0 + (symbol % 97) + 0.01 * ((symbol * 31 + session * 17) % 200); }

std::vector<HistoricalDailyBarInput> history_of(int symbol, const std::vector<std::string>& sessions) {
  std::vector<HistoricalDailyBarInput> bars;
  bars.reserve(sessions.size());
  for (int j = 0; j < static_cast<int>(sessions.size()); ++j) {
    double close = price_of(symbol, j);
    bars.push_back({sessions[j], close * 0.995, close * 1.01, close * 0.99, close, close * 0.998,
                    1.0e5 + symbol + j, fake_digest(symbol, j)});
  }
  return bars;
}

// The bars of session number `day` (the history's own numbering).
std::vector<DailyBarInput> session_of(const std::vector<std::string>& symbols, int day = 0) {
  std::vector<DailyBarInput> bars;
  bars.reserve(symbols.size());
  for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
    double close = price_of(i, day);
    bars.push_back({symbols[i], "name " + symbols[i], "main", close * 0.995, close * 1.01, close * 0.99, close,
                    close * 0.998, 1.0e5 + i + day, close * (1.0e5 + i + day), fake_digest(i, day + 1)});
  }
  return bars;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const std::string& what, std::size_t rows, double ms) {
  std::printf("%-56s %9zu rows %11.1f ms %12.0f rows/s\n", what.c_str(), rows, ms, rows / (ms / 1000.0));
  std::fflush(stdout);
}

void report_ratio(const std::string& what, std::size_t store_rows, double store_ms, std::size_t bare_rows,
                  double bare_ms, const char* target) {
  const double ratio = (store_rows / store_ms) / (bare_rows / bare_ms);
  std::printf("%s: %.2fx%s\n", what.c_str(), ratio, target);
  std::fflush(stdout);
}

// Where the stores of one pass live: files in a directory, or memory.
struct Medium {
  const char* name;
  std::optional<fs::path> dir;  // none: every store is ":memory:"

  MarketStore fresh_store(const std::string& name) const {
    std::string path = ":memory:";
    if (dir) {
      const fs::path file = *dir / name;
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ignored);
      path = file.string();
    }
    return must(MarketStore::open(path), "open store");
  }
};

void seed_universe(MarketStore& store, const std::vector<std::string>& symbols) {
  std::vector<SecurityIdentityInput> identities;
  for (const std::string& s : symbols) identities.push_back({s, "name " + s, "main"});
  must(store.ingest_security_universe(kProvider, "2024-03-05", kRetrievedAt, fake_digest(0, 0), identities),
       "seed universe");
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized when it goes.
struct Prepared {
  Prepared(sqlite3* db, const char* sql) : db(db) { check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), sql); }
  ~Prepared() { sqlite3_finalize(stmt); }
  void text(int i, std::string_view v) { sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  void real(int i, double v) { sqlite3_bind_double(stmt, i, v); }
  void int64(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
  void run(const char* what) {
    check(db, sqlite3_step(stmt), what);
    sqlite3_reset(stmt);
  }
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

// The bare loop's one statement: a plain insert of a whole row, revision 1.
constexpr const char* bare_insert_sql =
    "INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, previous_close, volume, "
    "amount, retrieved_at_unix_ms, source_digest, row_digest, amount_available) "
    "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct BareRow {
  std::string_view symbol, session;
  double open, high, low, close, previous_close, volume, amount;
  bool amount_available;
  std::string_view source_digest, row_digest;
};

void bare_insert(Prepared& insert, const BareRow& row) {
  insert.text(1, kProvider);
  insert.text(2, row.symbol);
  insert.text(3, row.session);
  insert.real(4, row.open);
  insert.real(5, row.high);
  insert.real(6, row.low);
  insert.real(7, row.close);
  insert.real(8, row.previous_close);
  insert.real(9, row.volume);
  insert.real(10, row.amount);
  insert.int64(11, kRetrievedAt);
  insert.text(12, row.source_digest);
  insert.text(13, row.row_digest);
  insert.int64(14, row.amount_available ? 1 : 0);
  insert.run("bare insert");
}

void universe(const Medium& medium, const std::vector<std::string>& symbols) {
  MarketStore store = medium.fresh_store("universe.db");
  std::vector<SecurityIdentityInput> identities;
  for (const std::string& s : symbols) identities.push_back({s, "name " + s, "main"});
  auto start = Clock::now();
  must(store.ingest_security_universe(kProvider, "2024-03-05", kRetrievedAt, fake_digest(1, 1), identities),
       "universe ingest");
  report(std::string("(a) universe ingest, ") + medium.name, identities.size(), ms_since(start));
}

double session_through_store(const Medium& medium, const std::vector<std::string>& symbols,
                             const std::vector<DailyBarInput>& bars) {
  MarketStore store = medium.fresh_store("session-store.db");
  seed_universe(store, symbols);
  auto start = Clock::now();
  must(store.ingest_daily_session(kProvider, "daily", "2024-03-05", kRetrievedAt, fake_digest(2, 2), bars),
       "session ingest");
  return ms_since(start);
}

double session_bare_loop(const Medium& medium, const std::vector<std::string>& symbols,
                         const std::vector<DailyBarInput>& bars) {
  MarketStore store = medium.fresh_store("session-bare.db");
  seed_universe(store, symbols);
  sqlite3* db = store.connection();
  Prepared insert(db, bare_insert_sql);
  const std::string source = fake_digest(2, 2);
  auto start = Clock::now();
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
  for (const DailyBarInput& b : bars) {
    bare_insert(insert, {b.symbol, "2024-03-05", b.open, b.high, b.low, b.close, b.previous_close, b.volume, b.amount,
                         true, source, b.row_digest});
  }
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  return ms_since(start);
}

// The median time of one daily session through the store on a fresh store.
double daily_session(const Medium& medium, const std::vector<std::string>& symbols) {
  const auto bars = session_of(symbols);
  std::vector<double> store_runs, bare_runs;
  for (int run = 0; run < kSessionRuns; ++run) {
    store_runs.push_back(session_through_store(medium, symbols, bars));
    bare_runs.push_back(session_bare_loop(medium, symbols, bars));
  }
  const double store_ms = median(store_runs), bare_ms = median(bare_runs);
  report(std::string("(a) daily session via ingest_daily_session, ") + medium.name, bars.size(), store_ms);
  report(std::string("(a) daily session via bare insert loop, ") + medium.name, bars.size(), bare_ms);
  report_ratio(std::string("(a) ingest_daily_session / bare loop throughput, ") + medium.name, bars.size(), store_ms,
               bars.size(), bare_ms, " (target at least 0.25x)");
  return store_ms;
}

// A store holding `days` sessions of every symbol, as the daily ingest leaves
// it (bars, one history cursor per symbol counting its sessions, a commit per
// session, the provider cursor), filled in one transaction of plain inserts
// in key order with the per-session index built afterwards, so that 5.6 M
// bars take seconds rather than the hours a day at a time would.
// The fill itself runs without a journal or flushes (the file is scratch
// until it is whole); the store's own settings are back for the runs.
void prefill(sqlite3* db, const std::vector<std::string>& symbols, const std::vector<std::string>& sessions,
             int days) {
  check(db,
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                         "PRAGMA cache_size = -262144", nullptr, nullptr, nullptr),
        "fill settings");
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE; DROP INDEX daily_bar_session", nullptr, nullptr, nullptr), "begin");
  {
    Prepared insert(db, bare_insert_sql);
    std::vector<std::string> sources;
    for (int j = 0; j < days; ++j) sources.push_back(fake_digest(j + 1, 2));
    for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
      for (int j = 0; j < days; ++j) {
        const double close = price_of(i, j);
        const std::string row_digest = fake_digest(i, j + 1);
        bare_insert(insert, {symbols[i], sessions[j], close * 0.995, close * 1.01, close * 0.99, close, close * 0.998,
                             1.0e5 + i + j, close * (1.0e5 + i + j), true, sources[j], row_digest});
      }
    }
  }
  const std::string provider = "'" + std::string(kProvider) + "'";
  const std::string last = "'" + sessions[days - 1] + "'";
  const std::string sql =
      "CREATE INDEX daily_bar_session ON daily_bar(provider, session, symbol);"
      "INSERT INTO symbol_history_cursor (provider, symbol, last_complete_session, bars_stored, requested_sessions, "
      "retrieved_at_unix_ms, source_digest, status) "
      "SELECT provider, symbol, MAX(session), COUNT(DISTINCT session), 0, MAX(retrieved_at_unix_ms), "
      "MAX(source_digest), 'complete' FROM daily_bar GROUP BY provider, symbol;"
      "INSERT INTO session_commit (provider, dataset, session, expected_count, stored_count, source_digest, status, "
      "committed_at_unix_ms) SELECT provider, 'daily', session, COUNT(*), COUNT(*), MAX(source_digest), "
      "'committed', MAX(retrieved_at_unix_ms) FROM daily_bar GROUP BY provider, session;"
      "INSERT INTO provider_cursor VALUES (" + provider + ", 'daily', " + last + ", " + last + ", " +
      std::to_string(kRetrievedAt) + ", '" + fake_digest(days, 2) + "');"
      "COMMIT";
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "prefill cursors");
  check(db,
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -2000", nullptr,
                     nullptr, nullptr),
        "store settings");
}

// The median time of a new daily session through the store, one new day each
// run, on a store holding the days before `first_day` of `sessions`.
double new_days(MarketStore& store, const std::vector<std::string>& symbols, int first_day) {
  const auto sessions = make_sessions(first_day + kSessionRuns);
  std::vector<double> runs;
  for (int day = first_day; day < first_day + kSessionRuns; ++day) {
    const auto bars = session_of(symbols, day);
    auto start = Clock::now();
    must(store.ingest_daily_session(kProvider, "daily", sessions[day], kRetrievedAt, fake_digest(day + 1, 2), bars),
         "session ingest");
    runs.push_back(ms_since(start));
  }
  return median(runs);
}

// With `day_ms`, the store once filled also takes new days (new_days).
double history_through_store(const Medium& medium, const std::vector<std::string>& symbols,
                             const std::vector<std::string>& sessions, std::size_t& rows, double* day_ms) {
  MarketStore store = medium.fresh_store("history-store.db");
  seed_universe(store, symbols);
  Clock::duration spent{};
  rows = 0;
  for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
    SecurityIdentity security{std::string(kProvider), symbols[i], "", "", "", "", ""};
    auto bars = history_of(i, sessions);
    auto start = Clock::now();
    auto r = must(store.ingest_symbol_history(kProvider, security, sessions.back(), kRetrievedAt, fake_digest(i, 9),
                                              bars, kSessions),
                  "ingest_symbol_history");
    spent += Clock::now() - start;
    rows += r.inserted_revisions;
  }
  if (day_ms) *day_ms = new_days(store, symbols, static_cast<int>(sessions.size()));
  return ms_of(spent);
}

double history_bare_loop(const Medium& medium, const std::vector<std::string>& symbols,
                         const std::vector<std::string>& sessions, std::size_t& rows) {
  MarketStore store = medium.fresh_store("history-bare.db");
  seed_universe(store, symbols);
  sqlite3* db = store.connection();
  Prepared insert(db, bare_insert_sql);
  Clock::duration spent{};
  rows = 0;
  for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
    auto bars = history_of(i, sessions);
    std::string source = fake_digest(i, 9);
    auto start = Clock::now();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    for (const HistoricalDailyBarInput& b : bars) {
      bare_insert(insert, {symbols[i], b.session, b.open, b.high, b.low, b.close, b.previous_close, b.volume, 0, false,
                           source, b.row_digest});
      ++rows;
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    spent += Clock::now() - start;
  }
  return ms_of(spent);
}

// The median time of a new day on the store that the histories filled.
double history(const Medium& medium, const std::vector<std::string>& symbols,
               const std::vector<std::string>& sessions) {
  std::size_t store_rows = 0, bare_rows = 0;
  double day_ms = 0;
  double store_ms = history_through_store(medium, symbols, sessions, store_rows, &day_ms);
  report(std::string("(b) history via ingest_symbol_history, ") + medium.name, store_rows, store_ms);
  double bare_ms = history_bare_loop(medium, symbols, sessions, bare_rows);
  report(std::string("(b) history via bare insert loop, ") + medium.name, bare_rows, bare_ms);
  report_ratio(std::string("(b) ingest_symbol_history / bare loop throughput, ") + medium.name, store_rows, store_ms,
               bare_rows, bare_ms, " (target at least 0.40x)");
  report(std::string("(b) day on the ") + std::to_string(sessions.size()) + "-session store, " + medium.name,
         symbols.size(), day_ms);
  return day_ms;
}

void report_prefilled(const char* medium, std::size_t rows, const std::vector<double>& store_runs,
                       const std::vector<double>& bare_runs, double fresh_store_ms, double shallow_store_ms) {
  const double store_ms = median(store_runs), bare_ms = median(bare_runs);
  report(std::string("(c) day on pre-filled store via ingest_daily_session, ") + medium, rows, store_ms);
  report(std::string("(c) day on pre-filled store via bare insert loop, ") + medium, rows, bare_ms);
  report_ratio(std::string("(c) pre-filled ingest_daily_session / bare loop throughput, ") + medium, rows, store_ms,
               rows, bare_ms, " (target at least 0.35x)");
  std::printf("(c) day on pre-filled store / day on fresh store (a), time, %s: %.2fx (target at most 1.30x)\n",
              medium, store_ms / fresh_store_ms);
  if (shallow_store_ms > 0)
    std::printf("(c) day on pre-filled store / day on %d-session store (b), time, %s: %.2fx\n", kSessions, medium,
                store_ms / shallow_store_ms);
  std::fflush(stdout);
}

// One new day of plain inserts on `db`, timed from BEGIN to COMMIT, or to the
// last insert when `keep` is false (the day is then rolled back, untimed).
double bare_day(sqlite3* db, Prepared& insert, const std::vector<DailyBarInput>& bars, const std::string& session,
                const std::string& source, bool keep) {
  auto start = Clock::now();
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
  for (const DailyBarInput& b : bars) {
    bare_insert(insert, {b.symbol, session, b.open, b.high, b.low, b.close, b.previous_close, b.volume, b.amount, true,
                         source, b.row_digest});
  }
  if (keep) check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  const double ms = ms_since(start);
  if (!keep) check(db, sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), "rollback");
  return ms;
}

// (c), on files in `dir` and then in memory. The store is filled once; the
// bare loop runs on a copy of the file, each copy taking the new days in
// turn. In memory the whole store is loaded from the file (3 GB; one store
// only, since two would not fit beside the other work on the machine), and
// the bare loop's day runs on it first and is rolled back, so that both see
// the same store; in memory a commit costs next to nothing.
void prefilled_day(const fs::path& dir, const std::vector<std::string>& symbols, const std::vector<double>& fresh_ms,
                   const std::vector<double>& shallow_ms) {
  const auto sessions = make_sessions(kPrefilledSessions + 2 * kSessionRuns);
  const Medium durable{"durable", dir};
  auto start = Clock::now();
  {
    MarketStore filling = durable.fresh_store("prefilled-store.db");
    seed_universe(filling, symbols);
    prefill(filling.connection(), symbols, sessions, kPrefilledSessions);
  }
  std::error_code failed;
  fs::copy_file(dir / "prefilled-store.db", dir / "prefilled-bare.db", fs::copy_options::overwrite_existing, failed);
  if (failed) fail("cannot copy the pre-filled store: " + failed.message());
  std::printf("(c) pre-filled %zu bars (%zu symbols x %d sessions) in %.1f s, and copied\n",
              symbols.size() * kPrefilledSessions, symbols.size(), kPrefilledSessions, ms_since(start) / 1000.0);
  std::fflush(stdout);

  MarketStore store = must(MarketStore::open((dir / "prefilled-store.db").string()), "open store");
  std::vector<double> store_runs, bare_runs;
  {
    MarketStore bare_store = must(MarketStore::open((dir / "prefilled-bare.db").string()), "open store");
    Prepared insert(bare_store.connection(), bare_insert_sql);
    for (int day = kPrefilledSessions; day < kPrefilledSessions + kSessionRuns; ++day) {
      const auto bars = session_of(symbols, day);
      const std::string source = fake_digest(day + 1, 2);
      start = Clock::now();
      must(store.ingest_daily_session(kProvider, "daily", sessions[day], kRetrievedAt, source, bars),
           "session ingest");
      store_runs.push_back(ms_since(start));
      bare_runs.push_back(bare_day(bare_store.connection(), insert, bars, sessions[day], source, true));
    }
  }
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string("prefilled-bare.db") + suffix), ignored);
  report_prefilled("durable", symbols.size(), store_runs, bare_runs, fresh_ms[0], shallow_ms[0]);

  start = Clock::now();
  MarketStore memory = must(MarketStore::open(":memory:"), "open store");
  sqlite3_backup* load = sqlite3_backup_init(memory.connection(), "main", store.connection(), "main");
  if (load == nullptr) fail(std::string("cannot load the store into memory: ") + sqlite3_errmsg(memory.connection()));
  const int loaded = sqlite3_backup_step(load, -1);
  sqlite3_backup_finish(load);
  if (loaded != SQLITE_DONE) fail("cannot load the store into memory: " + std::to_string(loaded));
  store.close();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string("prefilled-store.db") + suffix), ignored);
  std::printf("(c) pre-filled store loaded into memory in %.1f s\n", ms_since(start) / 1000.0);
  std::fflush(stdout);

  store_runs.clear();
  bare_runs.clear();
  Prepared insert(memory.connection(), bare_insert_sql);
  for (int day = kPrefilledSessions + kSessionRuns; day < kPrefilledSessions + 2 * kSessionRuns; ++day) {
    const auto bars = session_of(symbols, day);
    const std::string source = fake_digest(day + 1, 2);
    bare_runs.push_back(bare_day(memory.connection(), insert, bars, sessions[day], source, false));
    start = Clock::now();
    must(memory.ingest_daily_session(kProvider, "daily", sessions[day], kRetrievedAt, source, bars), "session ingest");
    store_runs.push_back(ms_since(start));
  }
  report_prefilled("memory", symbols.size(), store_runs, bare_runs, fresh_ms[1], shallow_ms[1]);
}

}  // namespace

int main(int argc, char** argv) {
  int symbol_count = argc > 1 ? std::atoi(argv[1]) : 5500;
  if (symbol_count < 1) fail("symbol count must be positive");
  const std::string cases = argc > 2 ? argv[2] : "abc";
  auto runs = [&](char c) { return cases.find(c) != std::string::npos; };
  std::string pattern = (fs::temp_directory_path() / "kestrane-bench-store-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("cannot create a temporary directory");
  const fs::path dir = pattern;

  const auto symbols = make_symbols(symbol_count);
  const auto sessions = make_sessions(kSessions);
  std::printf("durable: store files in %s (WAL, synchronous FULL); memory: \":memory:\" stores\n", dir.c_str());

  // A day through the store on a fresh store (a) and on the store that the
  // histories of (b) filled, per medium, for the comparisons of (c).
  std::vector<double> fresh_day_ms, shallow_day_ms;
  for (const Medium& medium : {Medium{"durable", dir}, Medium{"memory", std::nullopt}}) {
    if (runs('a')) universe(medium, symbols);
    fresh_day_ms.push_back(runs('a') || runs('c') ? daily_session(medium, symbols) : 0);
    shallow_day_ms.push_back(runs('b') ? history(medium, symbols, sessions) : 0);
  }
  if (runs('c')) prefilled_day(dir, symbols, fresh_day_ms, shallow_day_ms);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
