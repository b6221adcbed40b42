// Market store ingest throughput on a file on disk, with the store's own
// durability settings (WAL, synchronous FULL, one fsync per transaction):
//   (a) a whole-market snapshot of 5,500 securities as universe and as one session;
//   (b) 250 sessions of history for each of the 5,500 symbols, one
//       ingest_symbol_history call per symbol, against a bare loop that inserts
//       the same rows with one reused prepared statement, one transaction per
//       symbol, into a store of the same schema.
//
//   bench_store_ingest [symbols]   (default 5500)
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ashare/market_store/market_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ashare::market_store;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProvider = "sina-finance-permissioned";
constexpr int kSessions = 250;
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::size_t rows, double ms) {
  std::printf("%-44s %9zu rows %11.1f ms %12.0f rows/s\n", what, rows, ms, rows / (ms / 1000.0));
  std::fflush(stdout);
}

MarketStore fresh_store(const fs::path& dir, const char* name) {
  return must(MarketStore::open((dir / name).string()), "open store");
}

void seed_universe(MarketStore& store, const std::vector<std::string>& symbols) {
  std::vector<SecurityIdentityInput> identities;
  for (const std::string& s : symbols) identities.push_back({s, "name " + s, "main"});
  must(store.ingest_security_universe(kProvider, "2024-03-05", kRetrievedAt, fake_digest(0, 0), identities),
       "seed universe");
}

void snapshot(const fs::path& dir, const std::vector<std::string>& symbols) {
  MarketStore store = fresh_store(dir, "snapshot.db");
  std::vector<SecurityIdentityInput> identities;
  std::vector<DailyBarInput> bars;
  for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
    identities.push_back({symbols[i], "name " + symbols[i], "main"});
    double close = price_of(i, 0);
    bars.push_back({symbols[i], "name " + symbols[i], "main", close * 0.995, close * 1.01, close * 0.99, close,
                    close * 0.998, 1.0e5 + i, close * (1.0e5 + i), fake_digest(i, 1)});
  }
  auto start = Clock::now();
  must(store.ingest_security_universe(kProvider, "2024-03-05", kRetrievedAt, fake_digest(1, 1), identities),
       "universe ingest");
  report("(a) universe ingest", identities.size(), ms_since(start));
  start = Clock::now();
  must(store.ingest_daily_session(kProvider, "daily", "2024-03-05", kRetrievedAt, fake_digest(2, 2), bars),
       "session ingest");
  report("(a) daily session ingest", bars.size(), ms_since(start));
}

double history_through_store(const fs::path& dir, const std::vector<std::string>& symbols,
                             const std::vector<std::string>& sessions, std::size_t& rows) {
  MarketStore store = fresh_store(dir, "history-store.db");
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
  return ms_of(spent);
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

double history_bare_loop(const fs::path& dir, const std::vector<std::string>& symbols,
                         const std::vector<std::string>& sessions, std::size_t& rows) {
  MarketStore store = fresh_store(dir, "history-bare.db");
  seed_universe(store, symbols);
  sqlite3* db = store.connection();
  sqlite3_stmt* insert = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, "
                           "previous_close, volume, amount, retrieved_at_unix_ms, source_digest, row_digest, "
                           "amount_available) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, 0)",
                           -1, &insert, nullptr),
        "prepare bare insert");
  Clock::duration spent{};
  rows = 0;
  for (int i = 0; i < static_cast<int>(symbols.size()); ++i) {
    auto bars = history_of(i, sessions);
    std::string source = fake_digest(i, 9);
    auto start = Clock::now();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    for (const HistoricalDailyBarInput& b : bars) {
      sqlite3_bind_text(insert, 1, kProvider.data(), static_cast<int>(kProvider.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, symbols[i].data(), static_cast<int>(symbols[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, b.session.data(), static_cast<int>(b.session.size()), SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, b.open);
      sqlite3_bind_double(insert, 5, b.high);
      sqlite3_bind_double(insert, 6, b.low);
      sqlite3_bind_double(insert, 7, b.close);
      sqlite3_bind_double(insert, 8, b.previous_close);
      sqlite3_bind_double(insert, 9, b.volume);
      sqlite3_bind_int64(insert, 10, kRetrievedAt);
      sqlite3_bind_text(insert, 11, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 12, b.row_digest.data(), static_cast<int>(b.row_digest.size()), SQLITE_STATIC);
      check(db, sqlite3_step(insert), "bare insert");
      sqlite3_reset(insert);
      ++rows;
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    spent += Clock::now() - start;
  }
  sqlite3_finalize(insert);
  return ms_of(spent);
}

}  // namespace

int main(int argc, char** argv) {
  int symbol_count = argc > 1 ? std::atoi(argv[1]) : 5500;
  if (symbol_count < 1) fail("symbol count must be positive");
  std::string pattern = (fs::temp_directory_path() / "kestrane-bench-store-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("cannot create a temporary directory");
  const fs::path dir = pattern;

  const auto symbols = make_symbols(symbol_count);
  const auto sessions = make_sessions(kSessions);
  std::printf("store files in %s (WAL, synchronous FULL)\n", dir.c_str());

  snapshot(dir, symbols);

  std::size_t store_rows = 0, bare_rows = 0;
  double store_ms = history_through_store(dir, symbols, sessions, store_rows);
  report("(b) history via ingest_symbol_history", store_rows, store_ms);
  double bare_ms = history_bare_loop(dir, symbols, sessions, bare_rows);
  report("(b) history via bare prepared insert loop", bare_rows, bare_ms);
  double ratio = (store_rows / store_ms) / (bare_rows / bare_ms);
  std::printf("(b) ingest_symbol_history / bare loop throughput: %.2fx (target at least 0.40x)\n", ratio);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
