/*
 * Exercises the SQLite-backed market store end to end: schema migration, column and binding
 * helpers, reads, the ingest paths, the evidence ledger, the provider request lease, rollback, and
 * recovery after a killed process. The fixture gives each test a temporary directory; a test opens
 * a store there, writes through the public calls, then checks the returned value, the stored rows
 * and whether a transaction was left open. A second plain SQLite connection plays the part of
 * another process or of an older release. Bars need their security on record first, so tests that
 * ingest history seed the universe beforehand, while daily sessions bring their own identities.
 * Row digests decide whether a bar is known or a new revision, so the small digest ids passed to
 * the builders carry most of the meaning.
 */
#include "ashare/market_store/market_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tessary/program/within.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ashare::market_store;
using Kind = MarketStoreError::Kind;
using Rows = std::vector<std::vector<std::string>>;

// The legacy SQL scripts, the lease seeds and several expected JSON texts spell this provider name
// out literally, so changing it here means changing it in all of them; otherwise the reads would
// look under a provider that has no rows.
constexpr std::string_view kProvider = "sina-finance-permissioned";
constexpr std::string_view kDataset = "daily";
// Infinity satisfies ordinary ordering and sign checks when the high is infinite as well, and
// every ordered comparison with NaN is false, so these two values test finiteness apart from the
// rules on price order.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Helpers ---------------------------------------------------------------------

template <class T>
T must(StoreResult<T> result) {
  // Throwing ends the test as a failure carrying the store's message, where dereferencing an
  // errored result would be undefined behaviour. It is for steps whose success the test takes for
  // granted; an expected failure is inspected on the result itself.
  if (!result) throw std::runtime_error("unexpected store error: " + result.error().message());
  // The result was taken by value, so its content can be moved out to the caller. Types that own a
  // handle can pass through this helper without being copied.
  return std::move(*result);
}

// For a result without a value the compiler prefers this plain function to the template. The
// template could not serve here: with T = void its return statement would have nothing to move.
void must(StoreResult<void> result) {
  if (!result) throw std::runtime_error("unexpected store error: " + result.error().message());
}

// Every column as text; NULL as "NULL".
Rows query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length of -1 makes SQLite read up to the terminating zero. When preparing fails the
  // statement handle stays null, so throwing here leaves nothing to finalize.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error("test query failed: " + std::string(sqlite3_errmsg(db)) + " in " + sql);
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // SQLite converts the value to text itself, which is why expected rows are written as
      // strings: an INTEGER 1 reads "1" and a REAL 30 reads "30.0". The pointer is only good until
      // the next step or finalize, so the bytes are copied into the row straight away.
      const unsigned char* text = sqlite3_column_text(stmt, c);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  // An unfinalized statement would keep its read open and would stop sqlite3_close from closing
  // the connection it belongs to.
  sqlite3_finalize(stmt);
  return rows;
}

// Gives the first column of the first row. No row at all gives an empty string, while a row
// holding NULL gives the text "NULL", as group_concat does over an empty table.
std::string scalar(sqlite3* db, const std::string& sql) {
  Rows rows = query(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// A second, independent connection to a store file.
class Raw {
 public:
  // Opening creates the file when it does not exist, which build_legacy_file relies on. Being a
  // connection of its own, it sees only what the store has committed and takes locks as another
  // process would.
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
    // Waits up to five seconds for a lock held by the store's connection instead of failing with
    // "database is locked" at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  // The object owns the handle and closes it in its destructor, so a copy would close the same
  // connection twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement of the string in turn and stops at the first error, so a
    // whole legacy script goes in with one call.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message lives in memory SQLite allocated, so it is copied before being freed and the
      // copy is what the exception carries.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("raw exec failed: " + text);
    }
  }
  Rows rows(const std::string& sql) { return query(db_, sql); }
  // The leading :: is needed. Inside the class the plain name finds this one-argument member and
  // never reaches the free function that takes a connection.
  std::string scalar(const std::string& sql) { return ::scalar(db_, sql); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Pads the number to 64 hex digits, so the result has 7 + 64 = 71 characters and passes the
// store's shape check. digest(1) ends in 63 zeros and a 1, the same text the legacy scripts hold,
// and different nonnegative ids give different digests.
std::string digest(int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return "sha256:" + std::string(hex);
}

// Sessions 2024-01-01, 2024-01-02, ... (28 days a month keeps them valid and ascending).
std::string session_of(int i) {
  // Division and remainder bind left to right, so i = 30 gives month 1 + (30 / 28) % 12 = 2 and
  // day 1 + 30 % 28 = 3, that is 2024-02-03. Text order equals index order for i from 0 to 335; at
  // 336 the month wraps back to January.
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02d", 1 + i / 28 % 12, 1 + i % 28);
  return text;
}

// Builds a bar that passes validation for any positive close: close 10 gives open 9.9, high 10.2,
// low 9.7, previous close 9.8 and amount 10000. The digest id becomes the row digest, and that
// alone tells the store whether content is known, so a test that changes a price must also pass
// another id.
DailyBarInput bar(std::string symbol, double close, int digest_id) {
  return DailyBarInput{symbol,       "name " + symbol, "main",         close * 0.99, close * 1.02, close * 0.97,
                       close,        close * 0.98,     1000.0,         close * 1000, digest(digest_id)};
}

// The history counterpart of bar(). It carries its own session, since one history spans many, and
// has no amount; such bars are read back with amount 0 and amount_available false. Symbol, name
// and board come from elsewhere, so only prices, volume and row digest are set.
HistoricalDailyBarInput hist(std::string session, double close, int digest_id) {
  return HistoricalDailyBarInput{std::move(session), close * 0.99, close * 1.02, close * 0.97,
                                 close,              close * 0.98, 500.0,        digest(digest_id)};
}

// Fills in provider and symbol alone. The history ingest accepts that, and the tests use it
// wherever the remaining identity fields have no bearing on the outcome.
SecurityIdentity identity(std::string symbol) {
  return SecurityIdentity{std::string(kProvider), std::move(symbol), "", "", "", "", ""};
}

// Effective date and digest are part of the ledger's key, the state is not. Changing the first or
// third argument therefore makes another artifact, while changing only the second describes the
// same one again.
EvidenceArtifactRecord artifact(std::string effective_at = "2024-02-29", std::string state = "observed",
                                int digest_id = 1) {
  return EvidenceArtifactRecord{"cninfo", "announcements", "reported-fundamentals", "sh600000", std::move(effective_at),
                                1709000000000, "https://example.invalid/a", "raw/sh600000/a.json", digest(digest_id),
                                std::move(state), "annual report index"};
}

// SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK, so a zero here
// means a store call returned with its transaction still open.
bool in_transaction(const MarketStore& store) { return sqlite3_get_autocommit(store.connection()) == 0; }

class StoreTest : public ::testing::Test {
 protected:

  std::string path(const std::string& name = "market.db") const { return (dir_ / name).string(); }
  MarketStore open_store(SchemaTarget target = SchemaTarget::Version4) { return must(MarketStore::open(path(), target)); }

  // Securities so that bars and history cursors satisfy their foreign keys.
  void seed_universe(MarketStore& store, const std::vector<std::string>& symbols,
                     std::string_view session = "2024-03-05") {
    std::vector<SecurityIdentityInput> identities;
    // Name and board follow the same pattern as in bar(), so a later daily session for the same
    // symbol leaves those two fields as they were.
    for (const std::string& s : symbols) identities.push_back({s, "name " + s, "main"});
    must(store.ingest_security_universe(kProvider, session, 1700000000000, digest(900), identities));
  }

  tests::support::TempDir temp_;
  // Members are initialised in the order of their declaration and this reference is taken from
  // temp_, so it has to stay below it.
  const fs::path& dir_ = temp_.path();
};

// ---- Schema and migration ----------------------------------------------------------

// The version scripts as files written by earlier releases hold them, so that
// upgrades are tested against files this package did not create itself.
constexpr const char* legacy_v1 = R"sql(
CREATE TABLE schema_migration (version INTEGER PRIMARY KEY, applied_at_unix_ms INTEGER NOT NULL, description TEXT NOT NULL);
CREATE TABLE security_master (provider TEXT NOT NULL, symbol TEXT NOT NULL, name TEXT NOT NULL, board TEXT NOT NULL,
  first_seen_session TEXT NOT NULL, last_seen_session TEXT NOT NULL, source_digest TEXT NOT NULL, PRIMARY KEY (provider, symbol));
CREATE TABLE daily_bar (provider TEXT NOT NULL, symbol TEXT NOT NULL, session TEXT NOT NULL, revision INTEGER NOT NULL,
  open REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, close REAL NOT NULL, previous_close REAL NOT NULL,
  volume REAL NOT NULL, amount REAL NOT NULL, retrieved_at_unix_ms INTEGER NOT NULL, source_digest TEXT NOT NULL,
  row_digest TEXT NOT NULL, PRIMARY KEY (provider, symbol, session, revision), UNIQUE (provider, symbol, session, row_digest),
  FOREIGN KEY (provider, symbol) REFERENCES security_master(provider, symbol));
CREATE INDEX daily_bar_session ON daily_bar(provider, session, symbol);
CREATE TABLE provider_cursor (provider TEXT NOT NULL, dataset TEXT NOT NULL, last_complete_session TEXT NOT NULL,
  cursor TEXT NOT NULL, retrieved_at_unix_ms INTEGER NOT NULL, source_digest TEXT NOT NULL, PRIMARY KEY (provider, dataset));
CREATE TABLE provider_rate_limit (provider TEXT PRIMARY KEY, quota_per_minute INTEGER NOT NULL,
  window_started_at_unix_ms INTEGER NOT NULL, requests_used INTEGER NOT NULL, cooldown_until_unix_ms INTEGER NOT NULL,
  lease_owner TEXT NOT NULL);
CREATE TABLE session_commit (provider TEXT NOT NULL, dataset TEXT NOT NULL, session TEXT NOT NULL,
  expected_count INTEGER NOT NULL, stored_count INTEGER NOT NULL, source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('committed')), committed_at_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (provider, dataset, session));
INSERT INTO schema_migration VALUES (1, 0, 'initial incremental market store');
INSERT INTO security_master VALUES ('sina-finance-permissioned', 'sh600000', 'Legacy', 'main', '2023-01-03', '2023-01-03',
  'sha256:0000000000000000000000000000000000000000000000000000000000000001');
INSERT INTO daily_bar VALUES ('sina-finance-permissioned', 'sh600000', '2023-01-03', 1, 10, 11, 9, 10.5, 10, 100, 1050,
  1672700000000, 'sha256:0000000000000000000000000000000000000000000000000000000000000001',
  'sha256:0000000000000000000000000000000000000000000000000000000000000002');
)sql";

// Applied on top of the first script. The added column's default of 1 gives the bar already stored
// its amount flag, and the last insert supplies a cursor for that bar, so files of version 2 and
// later have a cursor to carry forward while a version 1 file has none.
constexpr const char* legacy_v2 = R"sql(
ALTER TABLE daily_bar ADD COLUMN amount_available INTEGER NOT NULL DEFAULT 1;
CREATE TABLE symbol_history_cursor (provider TEXT NOT NULL, symbol TEXT NOT NULL, last_complete_session TEXT NOT NULL,
  bars_stored INTEGER NOT NULL, retrieved_at_unix_ms INTEGER NOT NULL, source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('complete')), PRIMARY KEY (provider, symbol),
  FOREIGN KEY (provider, symbol) REFERENCES security_master(provider, symbol));
INSERT INTO schema_migration VALUES (2, 0, 'resumable per-symbol daily history bootstrap');
INSERT INTO symbol_history_cursor VALUES ('sina-finance-permissioned', 'sh600000', '2023-01-03', 1, 1672700000000,
  'sha256:0000000000000000000000000000000000000000000000000000000000000001', 'complete');
)sql";

// Adds only empty tables, an index and the version row. The cursor table from the previous script
// is untouched and still lacks the requested_sessions column at this version.
constexpr const char* legacy_v3 = R"sql(
CREATE TABLE evidence_artifact (provider TEXT NOT NULL, dataset TEXT NOT NULL, policy_category TEXT NOT NULL,
  symbol TEXT NOT NULL, effective_at TEXT NOT NULL, retrieved_at_unix_ms INTEGER NOT NULL, source_uri TEXT NOT NULL,
  raw_path TEXT NOT NULL, source_digest TEXT NOT NULL,
  evidence_state TEXT NOT NULL CHECK (evidence_state IN ('observed', 'unknown', 'stale', 'conflicted', 'unlicensed')),
  detail TEXT NOT NULL, PRIMARY KEY (provider, dataset, policy_category, symbol, effective_at, source_digest));
CREATE INDEX evidence_artifact_category ON evidence_artifact(policy_category, effective_at, provider, dataset, symbol);
CREATE TABLE evidence_import_cursor (provider TEXT NOT NULL, dataset TEXT NOT NULL, symbol TEXT NOT NULL,
  last_complete_effective_at TEXT NOT NULL, retrieved_at_unix_ms INTEGER NOT NULL, source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('complete', 'partial', 'failed')), detail TEXT NOT NULL,
  PRIMARY KEY (provider, dataset, symbol));
INSERT INTO schema_migration VALUES (3, 0, 'resumable policy evidence artifact ledger');
)sql";

void build_legacy_file(const std::string& path, int version) {
  // The scripts build on one another: the second alters a table of the first and refers to its
  // security. They therefore run in order, up to the wanted version. The connection closes when
  // the function returns, before any store opens the file.
  Raw raw(path);
  raw.exec("PRAGMA journal_mode = WAL");  // every earlier release kept its files in WAL
  raw.exec(legacy_v1);
  if (version >= 2) raw.exec(legacy_v2);
  if (version >= 3) raw.exec(legacy_v3);
}

// Every entry is version, applied time and description in the text form query() returns. The first
// N entries are what a file at version N must hold, so tests for a lower target compare against a
// prefix. The applied time is expected to be 0 for versions the store writes as well as for the
// legacy ones.
const Rows all_migration_rows = {
    {"1", "0", "initial incremental market store"},
    {"2", "0", "resumable per-symbol daily history bootstrap"},
    {"3", "0", "resumable policy evidence artifact ledger"},
    {"4", "0", "record completed symbol-history request depth"},
};

Rows migration_rows(sqlite3* db) {
  return query(db, "SELECT version, applied_at_unix_ms, description FROM schema_migration ORDER BY version");
}

bool has_column(sqlite3* db, const std::string& table, const std::string& column) {
  return scalar(db, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == "1";
}

bool has_table(sqlite3* db, const std::string& table) {
  // sqlite_master lists indexes and triggers beside tables, which is why the migration tests can
  // ask for the index evidence_artifact_category through the same function.
  return scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + table + "'") == "1";
}

std::string schema_text(sqlite3* db) {
  std::string out;
  // Sorting by name makes the text independent of the order in which objects were created.
  // Automatic indexes have no SQL of their own and appear with "NULL", so they take part in the
  // comparison too.
  for (const auto& row : query(db, "SELECT name, sql FROM sqlite_master ORDER BY name")) out += row[0] + row[1] + "\n";
  return out;
}

// Opens one new file per target. Version rows are compared exactly and not merely counted, since a
// changed description or applied time would make new files differ from those already in use.
TEST_F(StoreTest, NewFileIsMigratedToTheTargetWithExactVersionRows) {
  struct Case {
    SchemaTarget target;
    int version;
  };
  for (Case c : {Case{SchemaTarget::Version4, 4}, Case{SchemaTarget::Version3, 3}}) {
    std::string file = path("new-" + std::to_string(c.version) + ".db");
    MarketStore store = must(MarketStore::open(file, c.target));
    EXPECT_EQ(must(store.schema_version()), c.version);
    EXPECT_EQ(migration_rows(store.connection()), Rows(all_migration_rows.begin(), all_migration_rows.begin() + c.version));
    // Only the fourth script adds this column. Its absence at target 3 shows the open stopped
    // there and did not run every script it knows.
    EXPECT_EQ(has_column(store.connection(), "symbol_history_cursor", "requested_sessions"), c.version == 4);
    EXPECT_TRUE(has_table(store.connection(), "evidence_import_cursor"));
    EXPECT_EQ(scalar(store.connection(), "PRAGMA journal_mode"), "wal");
    // Foreign-key enforcement and the synchronous level belong to a connection and are not stored
    // in the file, so they must be asked of the store's own connection; a second connection would
    // report its own defaults. The value 2 is SQLite's FULL level.
    EXPECT_EQ(scalar(store.connection(), "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(store.connection(), "PRAGMA synchronous"), "2");
    EXPECT_EQ(store.path(), file);
    EXPECT_FALSE(in_transaction(store));
  }
}

// The targets alternate so that a file already at version 4 is also opened for version 3, which
// must neither remove anything nor stop a later open for version 4.
TEST_F(StoreTest, ReopeningRunsNoScriptAgain) {
  std::string before;
  {
    MarketStore store = open_store();
    before = schema_text(store.connection());
  }
  // A second run of any upgrade script would fail (its ALTER or CREATE finds the
  // object present), so a successful open with an unchanged schema shows none ran.
  for (SchemaTarget target : {SchemaTarget::Version4, SchemaTarget::Version3, SchemaTarget::Version4}) {
    MarketStore store = must(MarketStore::open(path(), target));
    EXPECT_EQ(schema_text(store.connection()), before);
    EXPECT_EQ(migration_rows(store.connection()), all_migration_rows);
  }
}

// Runs each legacy starting point through the remaining scripts, so the step from every version to
// the next is covered with rows already in place, not only with empty tables.
TEST_F(StoreTest, LegacyFilesAreBroughtToVersionFourKeepingTheirRows) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    std::string file = path("legacy-" + std::to_string(version) + ".db");
    build_legacy_file(file, version);
    MarketStore store = must(MarketStore::open(file));
    EXPECT_EQ(migration_rows(store.connection()), all_migration_rows);

    // A bar stored before version 2 reads as having its amount.
    auto bars = must(store.recent_daily_bars(kProvider, "sh600000", 5, RevisionRule::Latest));
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(bars[0].amount_available);
    EXPECT_EQ(bars[0].amount, 1050.0);

    auto cursor = must(store.symbol_history_cursor(kProvider, "sh600000"));
    if (version >= 2) {
      ASSERT_TRUE(cursor.has_value());
      // The legacy row was written before this column existed. The migration gives it 0, meaning
      // no request depth is on record.
      EXPECT_EQ(cursor->requested_sessions, 0);
      EXPECT_EQ(cursor->bars_stored, 1);
      EXPECT_EQ(cursor->last_complete_session, "2023-01-03");
    } else {
      // The version 1 file holds a bar for this symbol, yet the migration only creates the cursor
      // table and derives no rows from existing bars. The symbol gets its cursor with its first
      // later ingest.
      EXPECT_FALSE(cursor.has_value());
    }
  }
}

TEST_F(StoreTest, FilesBeyondTheTargetAreLeftAlone) {
  struct Case {
    int recorded;
    SchemaTarget target;
  };
  for (Case c : {Case{4, SchemaTarget::Version3}, Case{7, SchemaTarget::Version4}, Case{7, SchemaTarget::Version3}}) {
    SCOPED_TRACE(c.recorded);
    // The target belongs in the name because 7 is recorded in two cases. With one shared file the
    // second case would insert version 7 again and hit the primary key of schema_migration.
    std::string file = path("beyond-" + std::to_string(c.recorded) + "-" + std::to_string(int(c.target)) + ".db");
    std::string before;
    {
      MarketStore store = must(MarketStore::open(file));
      if (c.recorded > 4) {  // as a later release would have recorded it
        Raw(file).exec("INSERT INTO schema_migration VALUES (7, 0, 'a later release')");
      }
      // The later release adds only a row and no object, so the schema text alone would not notice
      // if that row were lost; the number of migration rows is appended for that reason.
      before = schema_text(store.connection()) + std::to_string(migration_rows(store.connection()).size());
    }
    MarketStore store = must(MarketStore::open(file, c.target));
    EXPECT_EQ(must(store.schema_version()), c.recorded);
    EXPECT_EQ(schema_text(store.connection()) + std::to_string(migration_rows(store.connection()).size()), before);
  }
}

// Covers a program built for version 3 working on its own file, and then the same file being taken
// over by a version 4 open. The inner block closes the first store before the second open migrates
// the file.
TEST_F(StoreTest, VersionThreeProgramsReadCursorsWithoutRequestDepth) {
  {
    MarketStore store = must(MarketStore::open(path(), SchemaTarget::Version3));
    seed_universe(store, {"sh600000"});
    // The daily session ingest also runs on a version-3 file.
    must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(1), std::vector{bar("sh600000", 10, 1)}));
    auto cursor = must(store.symbol_history_cursor(kProvider, "sh600000", CursorColumns::WithoutRequestedSessions));
    ASSERT_TRUE(cursor.has_value());
    // No value and 0 mean different things: no value says the read never asked for the column,
    // while 0 says the column is there and holds no recorded depth.
    EXPECT_EQ(cursor->requested_sessions, std::nullopt);
    EXPECT_EQ(cursor->bars_stored, 1);
    EXPECT_EQ(cursor->status, "complete");
    // The full read names a column a version-3 file lacks.
    auto full = store.symbol_history_cursor(kProvider, "sh600000");
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().message().starts_with("read symbol history cursor: SQLite 1 ")) << full.error().message();
  }
  // The upgrade adds the column to a table that already has a cursor row, so the row written under
  // version 3 now reads 0 instead of no value.
  MarketStore store = open_store();
  EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000"))->requested_sessions, 0);
}

// A script that fails part-way must leave the file at the version before it,
// without any object the script created, and openable once the cause is gone.
TEST_F(StoreTest, FailedScriptLeavesThePreviousVersionWhole) {
  struct Case {
    int failing_version;
    std::string inject;  // run on the legacy file before the open
    std::string cure;    // run afterwards to remove the cause
    std::string message;
  };
  // The trigger fires when a script records its own version number, and RAISE(ABORT) surfaces as
  // SQLite's constraint code 19. Appending a version to this text aims the failure at exactly one
  // script while the others run undisturbed.
  const std::string raise_on = "CREATE TRIGGER injected BEFORE INSERT ON schema_migration WHEN NEW.version = ";
  const std::vector<Case> cases = {
      {2, raise_on + "2 BEGIN SELECT RAISE(ABORT, 'injected failure'); END", "DROP TRIGGER injected",
       "migrate market-store history bootstrap: SQLite 19 injected failure"},
      {3, raise_on + "3 BEGIN SELECT RAISE(ABORT, 'injected failure'); END", "DROP TRIGGER injected",
       "migrate evidence artifact ledger: SQLite 19 injected failure"},
      // Fails at the third statement, after two objects were created.
      {3, "CREATE TABLE evidence_import_cursor (x)", "DROP TABLE evidence_import_cursor",
       "migrate evidence artifact ledger: SQLite 1 table evidence_import_cursor already exists"},
      {4, raise_on + "4 BEGIN SELECT RAISE(ABORT, 'injected failure'); END", "DROP TRIGGER injected",
       "migrate history request depth: SQLite 19 injected failure"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string file = path("failing-" + std::to_string(n++) + ".db");
    // The file stands one version below the script that is to fail, so that script is the first
    // the open has to run. For a failing version of 3 the file gets legacy scripts 1 and 2.
    build_legacy_file(file, c.failing_version - 1);
    // The temporary connection closes at the end of this statement, so the injected object is
    // committed and no lock remains when the store opens the file.
    Raw(file).exec(c.inject);

    auto failed = MarketStore::open(file);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, Kind::DatabaseOperationFailed);
    EXPECT_EQ(failed.error().message(), c.message);

    {
      Raw raw(file);
      EXPECT_EQ(raw.scalar("SELECT MAX(version) FROM schema_migration"), std::to_string(c.failing_version - 1));
      EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
      // Looks for the objects the failed script adds. For version 3 the table
      // evidence_import_cursor is left out on purpose: one of the two cases puts a table of that
      // name there itself, so finding it would prove nothing about the rollback.
      switch (c.failing_version) {
        case 2:
          EXPECT_FALSE(has_column(raw.db(), "daily_bar", "amount_available"));
          EXPECT_FALSE(has_table(raw.db(), "symbol_history_cursor"));
          break;
        case 3:
          EXPECT_FALSE(has_table(raw.db(), "evidence_artifact"));
          EXPECT_FALSE(has_table(raw.db(), "evidence_artifact_category"));
          break;
        case 4:
          EXPECT_FALSE(has_column(raw.db(), "symbol_history_cursor", "requested_sessions"));
          break;
      }
      raw.exec(c.cure);
    }
    // With the cause gone the same script must run from its beginning. Any object left from the
    // first attempt would make its CREATE or ALTER fail here.
    MarketStore store = must(MarketStore::open(file));
    EXPECT_EQ(migration_rows(store.connection()), all_migration_rows);
  }
}

// Eight threads open one version 1 file at the same moment, each with its own connection. An
// opener that read the old version but got the write lock after another had migrated must not run
// the scripts again, as they would fail on objects already present.
TEST_F(StoreTest, OpenersRacingOnAnOldFileAllSucceed) {
  build_legacy_file(path(), 1);
  constexpr int openers = 8;
  std::atomic<int> ready{0};
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // The main thread reads the elements after joining.
  std::vector<std::string> failures(openers);
  std::vector<std::thread> threads;
  for (int i = 0; i < openers; ++i) {
    // The index is copied into the lambda because the loop variable changes while earlier threads
    // still run; everything else is shared by reference and outlives the threads because of the
    // join below.
    threads.emplace_back([&, i] {
      // Every thread reports in and then spins until all eight have done so. Without this meeting
      // point the first thread could finish migrating before the last one had started, and nothing
      // would race.
      ready.fetch_add(1);
      while (ready.load() < openers) std::this_thread::yield();
      auto store = MarketStore::open(path());
      if (!store) failures[i] = store.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  Raw raw(path());
  EXPECT_EQ(migration_rows(raw.db()), all_migration_rows);
}

TEST_F(StoreTest, OpenFailures) {
  fs::create_directory(dir_ / "garbage-dir");
  {
    std::FILE* f = std::fopen(path("not-a-database").c_str(), "wb");
    std::fputs("this is not an SQLite file, just some text that is long enough to hold a header.....", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", Kind::InvalidStoreInput, "market-store path must not be blank"},
      {"   ", Kind::InvalidStoreInput, "market-store path must not be blank"},
      {" \t\r\n", Kind::InvalidStoreInput, "market-store path must not be blank"},
      {path("missing/store.db"), Kind::DatabaseOpenFailed, "failed to open SQLite database at " + path("missing/store.db")},
      {path("garbage-dir"), Kind::DatabaseOpenFailed, "failed to open SQLite database at " + path("garbage-dir")},
      {path("not-a-database"), Kind::DatabaseOperationFailed, "enable WAL: SQLite 26 file is not a database"},
  };
  for (const Case& c : cases) {
    auto store = MarketStore::open(c.path);
    ASSERT_FALSE(store.has_value()) << c.path;
    EXPECT_EQ(store.error().kind, c.kind) << c.path;
    EXPECT_EQ(store.error().message(), c.message);
  }
  // The failed open must not have created the parent directory as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---- Statement routines and column readers -------------------------------------------

TEST_F(StoreTest, ColumnReadersConvertByStorageClass) {
  MarketStore store = open_store();
  // One row holds a sample of every storage class, and the column numbers below refer to this
  // order, from the NULL at 0 to the large integer at 8. CAST of a blob to TEXT relabels the bytes
  // without checking them, which is how invalid UTF-8 gets into a text value here.
  Statement row = must(store.prepare(
      "read sample", "SELECT NULL, '', CAST(x'ff41' AS TEXT), 'Ping An 平安', 7, 2.75, '3.5', x'00', 9007199254740993"));
  ASSERT_EQ(row.step(), SQLITE_ROW);
  EXPECT_EQ(text_column(row, 0), "");
  EXPECT_EQ(text_column(row, 1), "");
  EXPECT_EQ(text_column(row, 2), "<invalid-utf8>");
  EXPECT_EQ(text_column(row, 3), "Ping An 平安");
  EXPECT_EQ(text_column(row, 4), "7");
  // Int64: only INTEGER storage keeps its value.
  EXPECT_EQ(int64_column(row, 4), 7);
  // The number is 2^53 + 1, which a double cannot represent. A reader that went through floating
  // point would return 9007199254740992.
  EXPECT_EQ(int64_column(row, 8), 9007199254740993);
  EXPECT_EQ(int64_column(row, 5), 0);
  EXPECT_EQ(int64_column(row, 6), 0);
  EXPECT_EQ(int64_column(row, 0), 0);
  // Double: REAL as is, INTEGER converted, everything else 0.
  EXPECT_EQ(double_column(row, 5), 2.75);
  EXPECT_EQ(double_column(row, 4), 7.0);
  EXPECT_EQ(double_column(row, 6), 0.0);
  EXPECT_EQ(double_column(row, 7), 0.0);
  EXPECT_EQ(double_column(row, 0), 0.0);
  // 32-bit: SQLite's own conversion.
  EXPECT_EQ(int32_column(row, 5), 2);
  EXPECT_EQ(int32_column(row, 6), 3);
  EXPECT_EQ(int32_column(row, 0), 0);

  EXPECT_EQ(decode_sql_text(sql_bytes("plain")), "plain");
  // The byte c3 announces a two-byte character but 28 is no continuation byte. The three bytes on
  // the next line have a regular shape yet encode the surrogate U+D800, which UTF-8 forbids, so
  // checking the byte pattern alone would let them through.
  EXPECT_EQ(decode_sql_text(std::string_view("\xc3\x28", 2)), "<invalid-utf8>");
  EXPECT_EQ(decode_sql_text(std::string_view("\xed\xa0\x80", 3)), "<invalid-utf8>");
}

TEST_F(StoreTest, BindAllBindsEachKindInOrder) {
  MarketStore store = open_store();
  // Columns 0 to 5 report the types SQLite saw for parameters 1 to 6. Columns 6 to 9 return
  // parameters 2 to 5 and column 10 is the length of the blob, so a value bound one place off
  // shows up either as a wrong type or as a wrong value.
  Statement s = must(store.prepare("probe", "SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), "
                                            "typeof(?6), ?2, ?3, ?4, ?5, length(?6)"));
  std::vector<SqlValue> values = {SqlNull{}, std::int32_t{-7}, std::int64_t{1700000000123}, 0.5, sql_text(""),
                                  SqlBlob{}};
  must(bind_all(s, values, "bind probe"));
  ASSERT_EQ(s.step(), SQLITE_ROW);
  EXPECT_EQ(text_column(s, 0), "null");
  EXPECT_EQ(text_column(s, 1), "integer");
  EXPECT_EQ(text_column(s, 2), "integer");
  EXPECT_EQ(text_column(s, 3), "real");
  EXPECT_EQ(text_column(s, 4), "text");  // an empty text stays text, never NULL
  EXPECT_EQ(text_column(s, 5), "blob");
  EXPECT_EQ(int32_column(s, 6), -7);
  EXPECT_EQ(int64_column(s, 7), 1700000000123);
  EXPECT_EQ(double_column(s, 8), 0.5);
  // The length of a NULL would also read as 0 through this function, so it is the type check on
  // column 5 that shows an empty blob was bound as a blob.
  EXPECT_EQ(int64_column(s, 10), 0);
}

// The messages come in two forms. Failures of prepare and exec carry SQLite's code and text, while
// failures to bind or execute give one set phrase after the operation's name. Callers and the
// other tests compare these texts exactly.
TEST_F(StoreTest, StatementRoutineFailureMessages) {
  MarketStore store = open_store();
  auto bad_sql = store.prepare("read nonsense", "SELEC 1");
  ASSERT_FALSE(bad_sql.has_value());
  EXPECT_EQ(bad_sql.error().message(), "read nonsense: SQLite 1 near \"SELEC\": syntax error");

  auto bad_exec = store.exec("run nonsense", "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad_exec.has_value());
  EXPECT_EQ(bad_exec.error().message(), "run nonsense: SQLite 1 no such table: no_such_table");

  // The statement has a single parameter, so the first value binds and the second is out of range.
  // The failure comes only after part of the work is done.
  Statement one = must(store.prepare("probe", "SELECT ?"));
  auto too_many = bind_all(one, {sql_text("a"), sql_text("b")}, "bind probe");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), (MarketStoreError{Kind::DatabaseOperationFailed, "bind probe: failed to bind SQL values"}));
  EXPECT_EQ(one.get(), nullptr);  // finalized by the failed bind

  // The insert is well formed and names every required column, so it prepares without error. It
  // fails when stepped, because no security ('p', 'nobody') exists and the store's connection
  // enforces foreign keys.
  Statement orphan = must(store.prepare(
      "insert orphan", "INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, "
                       "previous_close, volume, amount, retrieved_at_unix_ms, source_digest, row_digest) "
                       "VALUES ('p', 'nobody', '2024-01-01', 1, 1, 1, 1, 1, 1, 1, 1, 1, 'd', 'r')"));
  auto step = execute_statement(orphan, "insert orphan");
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "insert orphan: failed to execute statement");
  EXPECT_EQ(orphan.get(), nullptr);

  // A statement that yields a row has executed as well as one that is done.
  for (const char* sql : {"SELECT 1", "SELECT 1 WHERE 0"}) {
    Statement s = must(store.prepare("probe", sql));
    EXPECT_TRUE(execute_statement(s, "probe").has_value()) << sql;
    EXPECT_EQ(s.get(), nullptr) << sql;
  }
}

// The ingest of many rows depends on reusing one prepared statement. The test shows that success
// keeps the statement ready for another run, and that values left unbound on the second run do not
// carry over from the first.
TEST_F(StoreTest, AStatementResetAfterEachRowRunsAgainWithFreshBindings) {
  MarketStore store = open_store();
  must(store.exec("make probe table", "CREATE TABLE probe (a TEXT, b INTEGER)"));
  Statement insert = must(store.prepare("insert probe", "INSERT INTO probe VALUES (?, ?)"));
  must(bind_all(insert, {sql_text("x"), std::int32_t{1}}, "bind probe"));
  must(execute_and_reset(insert, "insert probe"));
  // Only the first parameter is bound again: the second was cleared, not kept.
  must(bind_all(insert, {sql_text("y")}, "bind probe"));
  must(execute_and_reset(insert, "insert probe"));
  EXPECT_NE(insert.get(), nullptr);
  // A separate connection sees both rows, so each insert was committed on its own, without a
  // surrounding transaction.
  EXPECT_EQ(Raw(path()).rows("SELECT a, b FROM probe ORDER BY a"), (Rows{{"x", "1"}, {"y", "NULL"}}));

  // The index can be built because the two stored values differ. It then makes the next insert of
  // 'x' fail at its step rather than when it is prepared.
  must(store.exec("make unique", "CREATE UNIQUE INDEX probe_a ON probe (a)"));
  Statement again = must(store.prepare("insert probe", "INSERT INTO probe (a) VALUES ('x')"));
  auto duplicate = execute_and_reset(again, "insert probe");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "insert probe: failed to execute statement");
  EXPECT_EQ(again.get(), nullptr);  // a failed step finalizes, as execute_statement does
}

// A progress handler that returns nonzero makes SQLite abandon the running statement with code 9.
// The budget counts the callbacks still allowed: starting from 0, the first call brings it to -1
// and interrupts, and since it goes on falling every later call interrupts as well. Starting from
// 5, five calls pass and the sixth interrupts.
int interrupt_when_spent(void* budget) { return --*static_cast<int*>(budget) < 0; }
// Interrupts one step only, so that the rollback after it still runs.
int interrupt_once_when_spent(void* budget) { return --*static_cast<int*>(budget) == -1; }

// A read whose step fails is a failure of that read, named after it: a
// shortened universe, a missing cursor or a lost lease row must never pass for
// what the store holds.
TEST_F(StoreTest, AReadWhoseStepFailsIsAFailureOfThatRead) {
  MarketStore store = open_store();
  std::vector<std::string> symbols;
  // Forty rows give the universe read enough work to be cut off between rows. Adding i to 10 keeps
  // the suffix at two digits, from sh600010 to sh600049.
  for (int i = 0; i < 40; ++i) symbols.push_back("sh6000" + std::to_string(10 + i));
  seed_universe(store, symbols);
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(1),
                                  std::vector{bar("sh600010", 10, 1)}));
  must(store.commit_evidence_artifact(artifact(), "complete", "d"));
  // The complete answer is taken before any handler is installed. Later reads must either equal it
  // or fail.
  const auto universe = must(store.securities(kProvider));
  ASSERT_EQ(universe.size(), symbols.size());
  const auto before = must(store.acquire_provider_request(kProvider, 30, 1'000'000, "first"));

  auto failure = [](const auto& result) { return result ? std::string("(no failure)") : result.error().message(); };
  int budget = 0;
  // The interval of 1 asks for a callback at every virtual-machine instruction, so with a budget
  // of 0 no statement on this connection gets through a step. SQLite keeps the address of budget,
  // so the handler has to be removed before that variable goes out of scope.
  sqlite3_progress_handler(store.connection(), 1, interrupt_when_spent, &budget);
  EXPECT_EQ(failure(store.schema_version()), "read schema version: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.security_identity(kProvider, "sh600010")), "read security identity: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.provider_cursor(kProvider, kDataset)), "read provider cursor: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.session_commit(kProvider, kDataset, "2024-03-05")),
            "read session commit: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.symbol_history_cursor(kProvider, "sh600010")),
            "read symbol history cursor: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.evidence_import_cursor("cninfo", "announcements", "sh600000")),
            "read evidence import cursor: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.history_coverage(kProvider)), "read market history coverage: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.evidence_dataset_coverage("cninfo", "announcements", "reported-fundamentals")),
            "read evidence dataset coverage: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.recent_daily_bars(kProvider, "sh600010", 5, RevisionRule::Latest)),
            "read recent daily bars: SQLite 9 interrupted");
  EXPECT_EQ(failure(store.securities(kProvider)), "read security universe: SQLite 9 interrupted");

  // Interrupted part-way, the universe read fails rather than hand back the
  // rows it had read so far.
  bool failed_part_way = false;
  // The budget grows by 7 callbacks a round, so the interruption moves further into the read each
  // time. The first round with enough budget returns the whole universe and ends the loop; every
  // earlier round must have failed outright.
  for (int spend = 1; spend < 4000; spend += 7) {
    budget = spend;
    auto part = store.securities(kProvider);
    if (part) {
      EXPECT_EQ(*part, universe);
      break;
    }
    EXPECT_EQ(part.error().message(), "read security universe: SQLite 9 interrupted");
    failed_part_way = true;
  }
  EXPECT_TRUE(failed_part_way);

  // Inside a write, a failed read rolls the whole operation back: the lease
  // never opens a fresh window on a row it could not read.
  sqlite3_progress_handler(store.connection(), 1, interrupt_once_when_spent, &budget);
  bool lease_read_failed = false;
  // Walks the interruption forward one callback at a time until it lands in the read of the lease
  // row. A granted lease means the budget outlasted the whole operation, so going further would be
  // pointless.
  for (int spend = 0; spend < 400 && !lease_read_failed; ++spend) {
    budget = spend;
    auto lease = store.acquire_provider_request(kProvider, 30, 1'000'001, "second");
    if (lease) break;
    if (lease.error().message().starts_with("begin provider rate-limit transaction")) {
      // An interrupt can land after BEGIN took effect; that is the test's own
      // doing (nothing else interrupts a begin), so clear it and go on.
      sqlite3_exec(store.connection(), "ROLLBACK", nullptr, nullptr, nullptr);
      continue;
    }
    // The interruption may also land in other statements of the operation, so the exact message is
    // needed to know that the read was hit. Whichever statement failed, no transaction may remain
    // open afterwards.
    lease_read_failed = lease.error().message() == "read provider rate limit: SQLite 9 interrupted";
    EXPECT_FALSE(in_transaction(store)) << lease.error().message();
  }
  EXPECT_TRUE(lease_read_failed);
  // Later statements must run undisturbed, and the handler must not outlive the local budget it
  // points to.
  sqlite3_progress_handler(store.connection(), 0, nullptr, nullptr);
  EXPECT_FALSE(in_transaction(store));
  auto row = must(store.prepare("read the lease row", "SELECT requests_used, lease_owner FROM provider_rate_limit"));
  ASSERT_EQ(row.step(), SQLITE_ROW);
  // The count and the owner are those of the first lease. None of the interrupted attempts by
  // "second" left a trace, neither another used request nor a new window.
  EXPECT_EQ(int32_column(row, 0), before.state.requests_used);
  EXPECT_EQ(text_column(row, 1), "first");
  row.finalize();
  EXPECT_EQ(must(store.securities(kProvider)), universe);
}

TEST_F(StoreTest, ALoneSurrogateIsStoredAsTheReplacementCharacter) {
  MarketStore store = open_store();
  // "\ud800" in an outside document reaches the store in the JSON reader's
  // generalised UTF-8 form.
  must(store.ingest_security_universe(kProvider, "2024-03-05", 1700000000000, digest(900),
                                      std::vector<SecurityIdentityInput>{{"sh600000", "A\xED\xA0\x80" "B", "main"}}));
  // The stored bytes are those of U+FFFD, so the replacement happens on the way in; invalid bytes
  // met on the way out would have read as "<invalid-utf8>". The literals are split before B
  // because B is a hex digit and would otherwise be taken into the preceding escape.
  EXPECT_EQ(must(store.securities(kProvider)).at(0).name, "A\xEF\xBF\xBD" "B");
}

// ---- Reads -----------------------------------------------------------------------------

TEST_F(StoreTest, EveryReadOfAnEmptyStore) {
  // Absence has to be an ordinary answer and not an error: lists come back empty, single records
  // come back as no value, and coverage comes back as a record of zeros.
  MarketStore store = open_store();
  EXPECT_TRUE(must(store.securities(kProvider)).empty());
  EXPECT_EQ(must(store.security_identity(kProvider, "sh600000")), std::nullopt);
  EXPECT_EQ(must(store.provider_cursor(kProvider, kDataset)), std::nullopt);
  EXPECT_EQ(must(store.session_commit(kProvider, kDataset, "2024-03-05")), std::nullopt);
  EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000")), std::nullopt);
  EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000", CursorColumns::WithoutRequestedSessions)),
            std::nullopt);
  EXPECT_EQ(must(store.evidence_import_cursor(kProvider, kDataset, "sh600000")), std::nullopt);
  EXPECT_TRUE(must(store.recent_daily_bars(kProvider, "sh600000", 61, RevisionRule::Latest)).empty());
  EXPECT_TRUE(must(store.recent_daily_bars(kProvider, "sh600000", 61, RevisionRule::AmountFirst)).empty());
  // Coverage echoes the provider it was asked about even though nothing is stored under it, and
  // the session bounds, which are NULL for an aggregate over no rows, read as empty text.
  EXPECT_EQ(must(store.history_coverage("any provider")),
            (MarketHistoryCoverage{"any provider", 0, 0, 0, 0, "", ""}));
  EXPECT_EQ(must(store.evidence_dataset_coverage("p", "d", "industry-strength")),
            (EvidenceDatasetCoverage{"p", "d", "industry-strength", 0, 0, 0, 0, ""}));
}

TEST_F(StoreTest, RecentBarsPickOneRevisionPerSessionByEitherRule) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  // Sessions 0..9 from the daily ingest (amount available), then history that
  // revises sessions 8 and 9 (no amount) and adds 10 and 11 (no amount).
  for (int i = 0; i < 10; ++i) {
    // Session i gets close 10 + i, row digest 100 + i and source digest 1000 + i, so every value
    // expected below can be traced back to its index.
    must(store.ingest_daily_session(kProvider, kDataset, session_of(i), 1709600000000 + i, digest(1000 + i),
                                    std::vector{bar("sh600000", 10 + i, 100 + i)}));
  }
  // The row digests 208 and 209 differ from the 108 and 109 already stored for these sessions,
  // which is what makes them second revisions instead of repeats.
  std::vector<HistoricalDailyBarInput> history = {hist(session_of(8), 50, 208), hist(session_of(9), 51, 209),
                                                  hist(session_of(10), 52, 210), hist(session_of(11), 53, 211)};
  must(store.ingest_symbol_history(kProvider, identity("sh600000"), session_of(11), 1709700000000, digest(2000),
                                   history));

  auto latest = must(store.recent_daily_bars(kProvider, "sh600000", 61, RevisionRule::Latest));
  auto amount_first = must(store.recent_daily_bars(kProvider, "sh600000", 61, RevisionRule::AmountFirst));
  ASSERT_EQ(latest.size(), 12u);
  ASSERT_EQ(amount_first.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(latest[i].session, session_of(i));
    EXPECT_EQ(amount_first[i].session, session_of(i));
  }
  // A revised session: latest takes the amount-less revision 2, amount-first revision 1.
  EXPECT_EQ(latest[9].revision, 2);
  EXPECT_EQ(latest[9].amount, 0.0);
  EXPECT_FALSE(latest[9].amount_available);
  EXPECT_EQ(latest[9].close, 51.0);
  EXPECT_EQ(latest[9].source_digest, digest(2000));
  EXPECT_EQ(amount_first[9].revision, 1);
  EXPECT_TRUE(amount_first[9].amount_available);
  // The daily bar of session 9 closed at 10 + 9 = 19 and bar() sets the amount to 1000 times the
  // close. The history revision closed at 51, so taking the wrong row would show in both fields.
  EXPECT_EQ(amount_first[9].amount, 19.0 * 1000);
  EXPECT_EQ(amount_first[9].close, 19.0);
  // Only amount-less revisions: both rules take the newest.
  EXPECT_EQ(latest[11].revision, 1);
  EXPECT_EQ(amount_first[11], latest[11]);
  // Untouched sessions agree, with every field read back.
  const DailyBarRecord expected{std::string(kProvider), "sh600000", session_of(3), 1,
                                13 * 0.99, 13 * 1.02, 13 * 0.97, 13, 13 * 0.98, 1000, 13000, true,
                                1709600000003, digest(1003), digest(103)};
  // Session 3 closed at 13. The expected prices repeat the products bar() computes from the same
  // factors, so the doubles can be compared for equality without a tolerance.
  EXPECT_EQ(latest[3], expected);
  EXPECT_EQ(amount_first[3], expected);

  // The limit keeps the newest sessions, still oldest first, each with its rule's revision.
  for (auto [rule, revision_of_9] : {std::pair{RevisionRule::AmountFirst, 1}, std::pair{RevisionRule::Latest, 2}}) {
    // Of the twelve sessions the limit keeps 9, 10 and 11. It counts sessions and not revisions:
    // session 9 has two revisions but takes up one place.
    auto newest = must(store.recent_daily_bars(kProvider, "sh600000", 3, rule));
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].session, session_of(9));
    EXPECT_EQ(newest[0].revision, revision_of_9);
    EXPECT_EQ(newest[1].session, session_of(10));
    EXPECT_EQ(newest[2].session, session_of(11));
  }

  struct Invalid {
    std::string provider, symbol;
    int limit;
  };
  // A limit below 1 and a blank provider or symbol are refused as input, with one message for all
  // of them and before the choice of rule matters.
  for (const Invalid& c : {Invalid{std::string(kProvider), "sh600000", 0}, Invalid{std::string(kProvider), "sh600000", -1},
                           Invalid{std::string(kProvider), "   ", 61}, Invalid{"\t", "sh600000", 61}}) {
    for (RevisionRule rule : {RevisionRule::Latest, RevisionRule::AmountFirst}) {
      auto r = store.recent_daily_bars(c.provider, c.symbol, c.limit, rule);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, "recent daily-bar lookup is invalid"}));
    }
  }
}

TEST_F(StoreTest, HistoryCoverageCountsRevisionsAndSymbols) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000", "sz000001", "bj830001"});
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-04", 1709500000000, digest(1),
                                  std::vector{bar("sh600000", 10, 1), bar("sz000001", 20, 2)}));
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-04", 1709500000001, digest(2),
                                  std::vector{bar("sh600000", 11, 3), bar("sz000001", 20, 2)}));
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-06", 1709600000000, digest(3),
                                  std::vector{bar("sh600000", 10, 4), bar("sz000001", 20, 5)}));
  // Three securities are known but only two have bars, so universe and symbol counts differ. The
  // revisions add up to 2 from the first ingest, 1 from the second, where only sh600000 brought a
  // new digest, and 2 from the later date: 5 in all.
  EXPECT_EQ(must(store.history_coverage(kProvider)),
            (MarketHistoryCoverage{std::string(kProvider), 3, 2, 2, 5, "2024-03-04", "2024-03-06"}));
  // An unknown provider has a universe of 0, which shows the counts are taken per provider.
  EXPECT_EQ(must(store.history_coverage("other")).universe_count, 0);
}

// ---- Universe ingest --------------------------------------------------------------------

TEST_F(StoreTest, UniverseIngestCountsAndSeenSessions) {
  MarketStore store = open_store();
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("sh60000" + std::to_string(i));
  seed_universe(store, ten, "2024-03-01");

  std::vector<SecurityIdentityInput> three = {{"sz000001", "Ping An Bank", "main"},
                                              {"bj830001", "Beijing One", "bse"},
                                              {"sh688001", "Star One", "star"}};
  auto result = must(store.ingest_security_universe(kProvider, "2024-03-05", 1709600000000, digest(7), three));
  // The call imported 3 securities on top of the 10 seeded before, so the stored count is 13: it
  // covers the provider's whole universe and not just this batch.
  EXPECT_EQ(result, (UniverseIngestResult{std::string(kProvider), "2024-03-05", 3, 13, digest(7), 1709600000000}));
  EXPECT_EQ(tessary::json::write_compact(to_json(result)),
            "{\"provider\":\"sina-finance-permissioned\",\"session\":\"2024-03-05\",\"imported_count\":3,"
            "\"stored_count\":13,\"source_digest\":\"" + digest(7) + "\",\"retrieved_at_unix_ms\":\"1709600000000\"}");

  // Byte order of symbols: bj before sh before sz.
  auto universe = must(store.securities(kProvider));
  ASSERT_EQ(universe.size(), 13u);
  EXPECT_EQ(universe.front().symbol, "bj830001");
  EXPECT_EQ(universe[1].symbol, "sh600000");
  EXPECT_EQ(universe.back().symbol, "sz000001");

  // An older session takes name, board and digest but moves no seen session;
  // a newer one moves only the last seen session.
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-01", 1709200000000, digest(8),
                                  std::vector{DailyBarInput{"sz000001", "Ping An Renamed", "sme", 10, 11, 9, 10, 10, 1, 10, digest(9)}}));
  // The daily ingest refreshes the security master as well. The digest it leaves there is that of
  // the whole session, digest(8), and not the bar's row digest(9).
  EXPECT_EQ(must(store.security_identity(kProvider, "sz000001")),
            (SecurityIdentity{std::string(kProvider), "sz000001", "Ping An Renamed", "sme", "2024-03-05", "2024-03-05",
                              digest(8)}));
  must(store.ingest_security_universe(kProvider, "2024-03-08", 1709900000000, digest(10), std::vector{three[0]}));
  EXPECT_EQ(must(store.security_identity(kProvider, "sz000001")),
            (SecurityIdentity{std::string(kProvider), "sz000001", "Ping An Bank", "main", "2024-03-05", "2024-03-08",
                              digest(10)}));
}

// Each case departs from a valid call, and the row count at the end covers them all together: one
// identity written by any refused call would make it nonzero.
TEST_F(StoreTest, UniverseValidationFailuresWriteNothing) {
  MarketStore store = open_store();
  const std::vector<SecurityIdentityInput> good = {{"sh600000", "A", "main"}, {"sz000001", "B", "main"}};
  struct Case {
    std::string provider, session;
    std::int64_t time;
    std::string digest;
    std::vector<SecurityIdentityInput> identities;
    std::string message;
  };
  const std::string incomplete = "security universe metadata is incomplete";
  // The malformed digests isolate one rule each. Cutting to 70 characters leaves the prefix right
  // and the length one short, while the sha512 variant keeps the full 71 characters and has the
  // wrong prefix.
  const std::vector<Case> cases = {
      {" ", "2024-03-05", 1, digest(1), good, incomplete},
      {"p", "2024/03/05", 1, digest(1), good, incomplete},
      {"p", "20240305", 1, digest(1), good, incomplete},
      {"p", "2024-03-05", 0, digest(1), good, incomplete},
      {"p", "2024-03-05", 1, digest(1).substr(0, 70), good, incomplete},
      {"p", "2024-03-05", 1, "sha512:" + digest(1).substr(7), good, incomplete},
      {"p", "2024-03-05", 1, digest(1), {}, incomplete},
      {"p", "2024-03-05", 1, digest(1), {{"sh600000", "A", "main"}, {"sz000001", " ", "main"}},
       "security universe contains a blank identity"},
      {"p", "2024-03-05", 1, digest(1), {{"", "A", "main"}}, "security universe contains a blank identity"},
      {"p", "2024-03-05", 1, digest(1), {{"sh600000", "A", "\r\n"}}, "security universe contains a blank identity"},
      {"p", "2024-03-05", 1, digest(1), {{"sh600000", "A", "main"}, {"sh600000", "A", "main"}},
       "duplicate security universe symbol sh600000"},
      // The first failing identity decides.
      {"p", "2024-03-05", 1, digest(1), {{"sh600000", "A", "main"}, {"sh600000", "A", "main"}, {"x", "", "y"}},
       "duplicate security universe symbol sh600000"},
  };
  for (const Case& c : cases) {
    auto r = store.ingest_security_universe(c.provider, c.session, c.time, c.digest, c.identities);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, c.message}));
    EXPECT_FALSE(in_transaction(store));
  }
  EXPECT_EQ(scalar(store.connection(), "SELECT COUNT(*) FROM security_master"), "0");
}

// ---- Daily session ingest -----------------------------------------------------------------

TEST_F(StoreTest, SessionIngestIsIdempotentAndRevisesChangedBars) {
  MarketStore store = open_store();
  // The third argument is the row digest id. Through the rest of the test it decides what happens:
  // a known id for the same symbol and session counts as an idempotent row, a new id becomes the
  // next revision.
  std::vector<DailyBarInput> bars = {bar("sh600000", 10, 1), bar("sz000001", 20, 2), bar("bj830001", 30, 3)};
  auto first = must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(100), bars));
  EXPECT_EQ(first.inserted_revisions, 3);
  EXPECT_EQ(first.idempotent_rows, 0);
  EXPECT_EQ(first.commit, (SessionCommit{std::string(kProvider), std::string(kDataset), "2024-03-05", 3, 3, digest(100),
                                         "committed", 1709600000000}));

  // Time and session digest differ from the first call while the bars are the same. The source
  // digest therefore plays no part in recognising a repeat; only the row digests do.
  auto again = must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600009999, digest(101), bars));
  EXPECT_EQ(again.inserted_revisions, 0);
  EXPECT_EQ(again.idempotent_rows, 3);
  // Commit, provider cursor and symbol cursors carry the repeat's time and digest.
  EXPECT_EQ(must(store.session_commit(kProvider, kDataset, "2024-03-05")), again.commit);
  EXPECT_EQ(again.commit.committed_at_unix_ms, 1709600009999);
  EXPECT_EQ(must(store.provider_cursor(kProvider, kDataset)),
            (ProviderCursor{std::string(kProvider), std::string(kDataset), "2024-03-05", "2024-03-05", 1709600009999,
                            digest(101)}));
  auto cursor = must(store.symbol_history_cursor(kProvider, "sz000001"));
  // The repeat did not raise bars_stored above 1, because it counts sessions and this is still the
  // only one. The requested depth is 0 because a daily session records none.
  EXPECT_EQ(cursor, (SymbolHistoryCursor{std::string(kProvider), "sz000001", "2024-03-05", 1, 0, 1709600009999,
                                         digest(101), "complete"}));

  bars[1] = bar("sz000001", 21, 4);
  auto changed = must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600020000, digest(102), bars));
  EXPECT_EQ(changed.inserted_revisions, 1);
  EXPECT_EQ(changed.idempotent_rows, 2);
  EXPECT_EQ(query(store.connection(), "SELECT symbol, revision, close FROM daily_bar ORDER BY symbol, revision"),
            (Rows{{"bj830001", "1", "30.0"}, {"sh600000", "1", "10.0"}, {"sz000001", "1", "20.0"}, {"sz000001", "2", "21.0"}}));
  // Going back to the first content is not a new revision: that digest is known.
  bars[1] = bar("sz000001", 20, 2);
  // The unique key over provider, symbol, session and row digest covers all revisions, so the
  // match is made against revision 1 although revision 2 is the newest.
  EXPECT_EQ(must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600030000, digest(103), bars))
                .inserted_revisions,
            0);
  EXPECT_EQ(must(store.history_coverage(kProvider)).daily_bar_revisions, 4);

  EXPECT_EQ(tessary::json::write_compact(to_json(changed)),
            "{\"commit\":{\"provider\":\"sina-finance-permissioned\",\"dataset\":\"daily\",\"session\":\"2024-03-05\","
            "\"expected_count\":3,\"stored_count\":3,\"source_digest\":\"" + digest(102) +
            "\",\"status\":\"committed\",\"committed_at_unix_ms\":\"1709600020000\"},"
            "\"inserted_revisions\":1,\"idempotent_rows\":2}");
}

// The stored session already has five symbols, and a repeat naming only four of them would declare
// complete a session whose count disagrees with the table. Such a call must fail as a whole,
// including the part that would have succeeded alone.
TEST_F(StoreTest, SessionMissingStoredSymbolsIsRefusedWhole) {
  MarketStore store = open_store();
  std::vector<DailyBarInput> five;
  for (int i = 0; i < 5; ++i) five.push_back(bar("sh60000" + std::to_string(i), 10 + i, i));
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(100), five));
  // Takes a picture of the three things the refused call could have altered: the schema, the bars
  // with their revisions and prices, and the retrieval times of the symbol cursors.
  const std::string before = schema_text(store.connection()) +
                             scalar(store.connection(), "SELECT group_concat(symbol || revision || close) FROM daily_bar") +
                             scalar(store.connection(), "SELECT group_concat(retrieved_at_unix_ms) FROM symbol_history_cursor");

  // Four of the five, one of them changed: the changed revision must not survive.
  std::vector<DailyBarInput> four(five.begin(), five.end() - 1);
  four[0] = bar("sh600000", 99, 99);
  auto refused = store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600001111, digest(101), four);
  ASSERT_FALSE(refused.has_value());
  // The expected number is the count of bars handed in, the stored number is the count of symbols
  // the session holds in the table, including the one left out of this call.
  EXPECT_EQ(refused.error(), (MarketStoreError{Kind::IncompleteSession, "expected 4 symbols but stored 5"}));
  EXPECT_FALSE(in_transaction(store));
  EXPECT_EQ(schema_text(store.connection()) +
                scalar(store.connection(), "SELECT group_concat(symbol || revision || close) FROM daily_bar") +
                scalar(store.connection(), "SELECT group_concat(retrieved_at_unix_ms) FROM symbol_history_cursor"),
            before);
  EXPECT_EQ(must(store.session_commit(kProvider, kDataset, "2024-03-05"))->committed_at_unix_ms, 1709600000000);
  EXPECT_EQ(must(store.provider_cursor(kProvider, kDataset))->retrieved_at_unix_ms, 1709600000000);

  five.push_back(bar("sz000001", 7, 50));
  // A superset is accepted. The five known bars are recognised by their digests, one new symbol is
  // inserted, and expected and stored counts agree at six.
  auto six = must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600002222, digest(102), five));
  EXPECT_EQ(six.commit.stored_count, 6);
  EXPECT_EQ(six.inserted_revisions, 1);
}

TEST_F(StoreTest, CursorsAfterAnOlderSessionArrivesLater) {
  MarketStore store = open_store();
  // The same bars, digests included, are used for two dates. A row digest needs to be unique only
  // within one provider, symbol and session, so the second date still gets rows of its own and the
  // session count rises to 2.
  const std::vector<DailyBarInput> bars = {bar("sh600000", 10, 1), bar("sz000001", 20, 2)};
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(105), bars));
  // The older session is retrieved later: its date goes back while its time moves forward. That
  // separates a cursor that follows the newest session from one that follows the latest write.
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-04", 1709700000000, digest(104), bars));

  // The provider cursor follows the last ingested session...
  EXPECT_EQ(must(store.provider_cursor(kProvider, kDataset)),
            (ProviderCursor{std::string(kProvider), std::string(kDataset), "2024-03-04", "2024-03-04", 1709700000000,
                            digest(104)}));
  // ...each symbol's cursor keeps the latest session with its time and digest,
  // and counts both sessions.
  for (const char* symbol : {"sh600000", "sz000001"}) {
    EXPECT_EQ(must(store.symbol_history_cursor(kProvider, symbol)),
              (SymbolHistoryCursor{std::string(kProvider), symbol, "2024-03-05", 2, 0, 1709600000000, digest(105),
                                   "complete"}));
  }
  // A newer session moves them again.
  must(store.ingest_daily_session(kProvider, kDataset, "2024-03-06", 1709800000000, digest(106),
                                  std::vector{bars[0], bar("sz000001", 21, 3)}));
  // Its bar repeats a known digest under a new date, so it counts as a third session, and date,
  // time and digest all advance together.
  EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000")),
            (SymbolHistoryCursor{std::string(kProvider), "sh600000", "2024-03-06", 3, 0, 1709800000000, digest(106),
                                 "complete"}));
}

TEST_F(StoreTest, SessionValidationFailuresWriteNothing) {
  MarketStore store = open_store();
  // The change is applied to the second of two bars. The first bar is valid, so a refusal that
  // names sz000002 while the tables stay empty shows that no bar is stored ahead of the one that
  // fails.
  auto with = [](auto change) {
    DailyBarInput b = bar("sz000002", 10, 2);
    change(b);
    return std::vector<DailyBarInput>{bar("sh600000", 10, 1), b};
  };
  const std::vector<DailyBarInput> good = with([](DailyBarInput&) {});
  struct Case {
    std::string provider, dataset, session;
    std::int64_t time;
    std::string digest;
    std::vector<DailyBarInput> bars;
    std::string message;
  };
  const std::string incomplete = "daily session metadata is incomplete";
  const std::string invalid = "invalid daily bar for sz000002";
  // The price cases are built so that one rule breaks at a time. The base bar has open 9.9, high
  // 10.2, low 9.7 and close 10. Setting low to 9.91 puts it above the open but still below the
  // close; setting low to 10.01 and open to 10.2 leaves only the close below the low; a high of
  // 9.99 still clears the open and fails against the close alone.
  const std::vector<Case> cases = {
      {"", "daily", "2024-03-05", 1, digest(1), good, incomplete},
      {"p", " \t", "2024-03-05", 1, digest(1), good, incomplete},
      {"p", "daily", "2024/03/05", 1, digest(1), good, incomplete},
      {"p", "daily", "2024-03-5", 1, digest(1), good, incomplete},
      {"p", "daily", "2024-03-05", 0, digest(1), good, incomplete},
      {"p", "daily", "2024-03-05", -1, digest(1), good, incomplete},
      {"p", "daily", "2024-03-05", 1, digest(1).substr(0, 70), good, incomplete},
      {"p", "daily", "2024-03-05", 1, digest(1) + "0", good, incomplete},
      {"p", "daily", "2024-03-05", 1, digest(1), {}, incomplete},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.low = b.open + 0.01; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.low = b.close + 0.01; b.open = b.high; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.high = b.close - 0.01; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.open = -1; b.low = -1; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.volume = -1; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.amount = -0.5; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.previous_close = -2; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.amount = kNaN; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.open = kNaN; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.high = kInf; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.volume = kInf; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.amount = kInf; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.previous_close = kInf; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1),
       with([](DailyBarInput& b) { b.open = kInf; b.high = kInf; b.close = kInf; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.name = "  "; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.board = ""; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.row_digest = "sha256:abc"; }), invalid},
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.symbol = "sh600000"; }),
       "duplicate daily bar for sh600000"},
      // A repeated symbol is judged by its own values first.
      {"p", "daily", "2024-03-05", 1, digest(1), with([](DailyBarInput& b) { b.symbol = "sh600000"; b.volume = -1; }),
       "invalid daily bar for sh600000"},
      // Metadata is judged before any bar.
      {"p", "daily", "2024-03-05", 0, digest(1), with([](DailyBarInput& b) { b.volume = -1; }), incomplete},
  };
  for (const Case& c : cases) {
    auto r = store.ingest_daily_session(c.provider, c.dataset, c.session, c.time, c.digest, c.bars);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, c.message})) << c.session << " " << c.digest;
    EXPECT_FALSE(in_transaction(store));
  }
  // Adding both counts in one query checks bars and securities together, since the daily ingest
  // writes both.
  EXPECT_EQ(scalar(store.connection(), "SELECT (SELECT COUNT(*) FROM daily_bar) + (SELECT COUNT(*) FROM security_master)"),
            "0");

  // Accepted edges: an upper-case hex digest and a bar of zeros.
  std::string upper = "sha256:" + std::string(64, 'A');
  DailyBarInput flat{"sh600001", "Flat", "main", 0, 0, 0, 0, 0, 0, 0, upper};
  EXPECT_TRUE(store.ingest_daily_session("p", "daily", "2024-03-05", 1, upper, std::vector{flat}).has_value());
}

TEST_F(StoreTest, SessionAndDigestShapesCountUtf16CodeUnits) {
  // The check looks at shape alone: ten UTF-16 code units with a hyphen at positions 4 and 7. That
  // is why letters pass on the next line; whether the text is a real date is not decided here.
  EXPECT_TRUE(valid_session("2024-03-05"));
  EXPECT_TRUE(valid_session("abcd-ef-gh"));
  EXPECT_TRUE(valid_session("二〇二四-〇三-〇五"));  // ten code units, "-" at 4 and 7
  EXPECT_FALSE(valid_session("2024-03-05 "));
  EXPECT_FALSE(valid_session("2024-3-05"));
  EXPECT_FALSE(valid_session("2024.03.05"));
  // This one also has ten code units, but its second hyphen is at position 9 instead of 7.
  EXPECT_FALSE(valid_session("二〇二四-〇三〇五-"));
  // One astral character is two code units.
  EXPECT_TRUE(valid_session("\xF0\x9F\x98\x80" "24-03-05"));
  // The astral character fills positions 0 and 1, so three more digits push the first hyphen from
  // 4 to 5 and the length to 11. The accepted text above has only two digits there.
  EXPECT_FALSE(valid_session("\xF0\x9F\x98\x80" "024-03-05"));

  EXPECT_TRUE(valid_digest(digest(1)));
  // The 64 characters after the prefix need not be hexadecimal; only their number and the
  // lower-case prefix count.
  EXPECT_TRUE(valid_digest("sha256:" + std::string(64, 'z')));
  EXPECT_TRUE(valid_digest("sha256:" + std::string(62, 'a') + "\xF0\x9F\x98\x80"));
  // The two accented letters are one code unit each, which makes 63 + 2 = 65 units after the
  // prefix. In the line above, 62 letters and one astral character make exactly 64, although they
  // are 66 bytes.
  EXPECT_FALSE(valid_digest("sha256:" + std::string(63, 'a') + "\xC3\xA9\xC3\xA9"));
  EXPECT_FALSE(valid_digest("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(valid_digest(std::string(71, 'a')));
}

// ---- Evidence ledger --------------------------------------------------------------------

TEST_F(StoreTest, EvidenceCommitStoresEachArtifactOnceAndRewritesTheCursor) {
  MarketStore store = open_store();
  auto first = must(store.commit_evidence_artifact(artifact(), "complete", "first import"));
  EXPECT_TRUE(first.inserted);
  EXPECT_EQ(first.artifact, artifact());
  EXPECT_EQ(must(store.evidence_import_cursor("cninfo", "announcements", "sh600000")), first.cursor);

  // Same key, another state: not stored again; the ledger keeps the first row.
  EvidenceArtifactRecord stale = artifact("2024-02-29", "stale");
  stale.retrieved_at_unix_ms = 1709000009999;
  stale.detail = "refetched";
  auto second = must(store.commit_evidence_artifact(stale, "partial", "second import"));
  EXPECT_FALSE(second.inserted);
  // The cursor is rewritten from the second call although its artifact was not stored, so it
  // reports the latest import attempt and not the latest insertion.
  EXPECT_EQ(second.cursor, (EvidenceImportCursor{"cninfo", "announcements", "sh600000", "2024-02-29", 1709000009999,
                                                 digest(1), "partial", "second import"}));
  EXPECT_EQ(must(store.evidence_import_cursor("cninfo", "announcements", "sh600000")), second.cursor);
  EXPECT_EQ(query(store.connection(), "SELECT evidence_state, detail, retrieved_at_unix_ms FROM evidence_artifact"),
            (Rows{{"observed", "annual report index", "1709000000000"}}));

  // Other content for the same key is a second artifact.
  EXPECT_TRUE(must(store.commit_evidence_artifact(artifact("2024-02-29", "observed", 2), "complete", "c")).inserted);
  // An earlier effective date moves the cursor back.
  auto earlier = must(store.commit_evidence_artifact(artifact("2024-01-31", "unlicensed", 3), "failed", "d"));
  EXPECT_TRUE(earlier.inserted);
  EXPECT_EQ(must(store.evidence_import_cursor("cninfo", "announcements", "sh600000"))->last_complete_effective_at,
            "2024-01-31");
  // The three rows are those with digests 1, 2 and 3. The refetched record shares digest 1 with
  // the first and added none.
  EXPECT_EQ(scalar(store.connection(), "SELECT COUNT(*) FROM evidence_artifact"), "3");

  // The artifact in the result is the one the caller submitted, here with state "stale" and the
  // new detail, while the ledger still holds "observed". The inserted flag is what tells a reader
  // that the two may differ.
  EXPECT_EQ(tessary::json::write_compact(to_json(second)),
            "{\"inserted\":false,\"artifact\":{\"provider\":\"cninfo\",\"dataset\":\"announcements\","
            "\"policy_category\":\"reported-fundamentals\",\"symbol\":\"sh600000\",\"effective_at\":\"2024-02-29\","
            "\"retrieved_at_unix_ms\":\"1709000009999\",\"source_uri\":\"https://example.invalid/a\","
            "\"raw_path\":\"raw/sh600000/a.json\",\"source_digest\":\"" + digest(1) +
            "\",\"evidence_state\":\"stale\",\"detail\":\"refetched\"},"
            "\"cursor\":{\"provider\":\"cninfo\",\"dataset\":\"announcements\",\"symbol\":\"sh600000\","
            "\"last_complete_effective_at\":\"2024-02-29\",\"retrieved_at_unix_ms\":\"1709000009999\","
            "\"source_digest\":\"" + digest(1) + "\",\"status\":\"partial\",\"detail\":\"second import\"}}");
}

TEST_F(StoreTest, EvidenceValidationFailuresWriteNothing) {
  MarketStore store = open_store();
  using Change = void (*)(EvidenceArtifactRecord&);
  // Each entry pairs a label for failure output with a change that spoils one field. The lambdas
  // capture nothing, so they convert to the plain function pointer type declared above.
  const std::vector<std::pair<const char*, Change>> record_cases = {
      {"blank provider", [](EvidenceArtifactRecord& r) { r.provider = " "; }},
      {"blank dataset", [](EvidenceArtifactRecord& r) { r.dataset = ""; }},
      {"underscored category", [](EvidenceArtifactRecord& r) { r.policy_category = "reported_fundamentals"; }},
      {"capital category", [](EvidenceArtifactRecord& r) { r.policy_category = "Reported-Fundamentals"; }},
      {"padded category", [](EvidenceArtifactRecord& r) { r.policy_category = "reported-fundamentals "; }},
      {"blank symbol", [](EvidenceArtifactRecord& r) { r.symbol = std::string("\t"); }},
      {"blank effective date", [](EvidenceArtifactRecord& r) { r.effective_at = ""; }},
      {"zero time", [](EvidenceArtifactRecord& r) { r.retrieved_at_unix_ms = 0; }},
      {"blank uri", [](EvidenceArtifactRecord& r) { r.source_uri = std::string("\n"); }},
      {"blank path", [](EvidenceArtifactRecord& r) { r.raw_path = ""; }},
      {"short digest", [](EvidenceArtifactRecord& r) { r.source_digest = "sha256:abc"; }},
      {"unknown state", [](EvidenceArtifactRecord& r) { r.evidence_state = "Observed"; }},
      {"blank detail", [](EvidenceArtifactRecord& r) { r.detail = "   "; }},
  };
  // Every refusal has the same message, so the label is the only thing that tells which case
  // failed. The ASSERT inside leaves just this lambda, and the remaining cases still run.
  auto expect_refused = [&](const EvidenceArtifactRecord& record, const std::string& status, const std::string& detail,
                            const char* label) {
    auto r = store.commit_evidence_artifact(record, status, detail);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, "policy evidence artifact metadata is incomplete"}))
        << label;
    EXPECT_FALSE(in_transaction(store));
  };
  for (const auto& [label, change] : record_cases) {
    // Each case starts from a new valid record, so one case's damage cannot hide another's.
    EvidenceArtifactRecord record = artifact();
    change(record);
    expect_refused(record, "complete", "detail", label);
  }
  expect_refused(artifact(), "COMPLETE", "detail", "capital status");
  expect_refused(artifact(), "done", "detail", "unknown status");
  expect_refused(artifact(), "complete", " \r\n", "blank cursor detail");
  EXPECT_EQ(scalar(store.connection(), "SELECT (SELECT COUNT(*) FROM evidence_artifact) + "
                                       "(SELECT COUNT(*) FROM evidence_import_cursor)"),
            "0");
  // Every category of the list is accepted.
  EvidenceArtifactRecord record = artifact();
  record.policy_category = "valuation-and-risk-reward";
  EXPECT_TRUE(store.commit_evidence_artifact(record, "complete", "d").has_value());
}

TEST_F(StoreTest, EvidenceCoverageCountsByState) {
  MarketStore store = open_store();
  // Raising the id for each commit gives every artifact its own digest, so no two share a key and
  // each call adds a row.
  int id = 0;
  auto commit = [&](std::string symbol, std::string effective_at, std::string state) {
    EvidenceArtifactRecord r = artifact(std::move(effective_at), std::move(state), ++id);
    r.symbol = std::move(symbol);
    must(store.commit_evidence_artifact(r, "complete", "d"));
  };
  commit("sh600000", "2024-01-31", "observed");
  commit("sh600000", "2024-02-29", "observed");
  commit("sz000001", "2024-03-31", "unlicensed");
  commit("sz000001", "2024-03-30", "stale");
  commit("bj830001", "2023-12-31", "conflicted");
  commit("bj830001", "2024-01-01", "unknown");
  // Differs from the others in category and has a far later date. Had the coverage query ignored
  // the category, it would show up in the counts and in the latest effective date.
  EvidenceArtifactRecord other = artifact("2099-01-01", "observed", 99);
  other.policy_category = "industry-strength";
  must(store.commit_evidence_artifact(other, "complete", "d"));

  // Six artifacts over three symbols: two are observed and the other four, unlicensed, stale,
  // conflicted and unknown, count as blocking. The latest date comes from the unlicensed one, so
  // it is taken over all states.
  EXPECT_EQ(must(store.evidence_dataset_coverage("cninfo", "announcements", "reported-fundamentals")),
            (EvidenceDatasetCoverage{"cninfo", "announcements", "reported-fundamentals", 6, 3, 2, 4, "2024-03-31"}));
  EXPECT_EQ(must(store.evidence_dataset_coverage("cninfo", "announcements", "security-master")),
            (EvidenceDatasetCoverage{"cninfo", "announcements", "security-master", 0, 0, 0, 0, ""}));
  EXPECT_EQ(tessary::json::write_compact(
                to_json(must(store.evidence_dataset_coverage("cninfo", "announcements", "industry-strength")))),
            "{\"provider\":\"cninfo\",\"dataset\":\"announcements\",\"policy_category\":\"industry-strength\","
            "\"artifact_count\":1,\"symbols_covered\":1,\"observed_artifacts\":1,\"blocking_artifacts\":0,"
            "\"latest_effective_at\":\"2099-01-01\"}");
}

// ---- Provider request lease ---------------------------------------------------------------

struct LeaseStep {
  // The first three fields are the arguments of the call. The rest are what it must report and
  // store: the decision, the wait, and the window start, used count and cooldown after the call.
  std::int64_t now;
  std::int32_t quota;
  std::string owner;
  bool granted;
  std::int64_t wait_ms;
  std::int64_t window_start;
  std::int32_t used;
  std::int64_t cooldown = 0;
};

struct LeaseScenario {
  std::string name;
  // Empty for a provider that has never asked. Otherwise it inserts one row, so that a scenario
  // can begin in the middle of a window or a cooldown without making the calls that lead there.
  std::string seed;  // SQL run on the store before the steps
  std::vector<LeaseStep> steps;
};

TEST_F(StoreTest, LeaseRules) {
  // The values each scenario appends follow the table's column order: quota, window start,
  // requests used, cooldown end, owner.
  const std::string row = "INSERT INTO provider_rate_limit VALUES ('sina-finance-permissioned', ";
  // A window lasts 60000 ms, and a refusal reports the time left until it ends. With a start of
  // 1000 the end is 61000, so a request at 20000 waits 41000, one at 60999 waits 1, and one at
  // 61000 opens the next window. During a cooldown the wait runs to the cooldown's end instead:
  // 500000 - 400000 = 100000. Once that has passed, the stored cooldown goes back to 0 if a new
  // window opens and stays if the old window goes on.
  const std::vector<LeaseScenario> scenarios = {
      {"first request opens a window", "", {{1000, 30, "a", true, 0, 1000, 1}}},
      {"full window: refused until exactly its end, which is exclusive",
       row + "30, 1000, 30, 0, 'x')",
       {{20000, 30, "a", false, 41000, 1000, 30},
        {60999, 30, "a", false, 1, 1000, 30},
        {61000, 30, "a", true, 0, 61000, 1},
        {61001, 30, "a", true, 0, 61000, 2}}},
      {"smaller quota refused once its own quota is used",
       row + "30, 1000, 10, 0, 'x')",
       {{5000, 10, "small", false, 56000, 1000, 10}, {5001, 11, "bigger", true, 0, 1000, 11}}},
      {"larger quota may still be granted",
       row + "30, 1000, 30, 0, 'x')",
       {{5000, 31, "large", true, 0, 1000, 31}, {5001, 31, "large", false, 55999, 1000, 31}}},
      {"clock before the window start counts as inside it",
       row + "2, 100000, 2, 0, 'x')",
       {{90000, 3, "early", true, 0, 100000, 3}, {90001, 3, "early", false, 69999, 100000, 3}}},
      {"a future cooldown refuses whatever the window, and is kept",
       row + "30, 1000, 0, 500000, 'x')",
       {{400000, 30, "a", false, 100000, 1000, 0, 500000},
        {499999, 30, "a", false, 1, 1000, 0, 500000},
        {500000, 30, "a", true, 0, 500000, 1, 0}}},
      {"cooldown inside an open window keeps both once it has passed",
       row + "30, 1000, 3, 2000, 'x')",
       {{1500, 30, "a", false, 500, 1000, 3, 2000}, {2000, 30, "a", true, 0, 1000, 4, 2000}}},
  };
  int n = 0;
  for (const LeaseScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario gets its own file because the table holds one row per provider, and a second
    // seed for the same provider would violate the primary key.
    MarketStore store = must(MarketStore::open(path("lease-" + std::to_string(n++) + ".db")));
    if (!scenario.seed.empty()) must(store.exec("seed", scenario.seed));
    for (const LeaseStep& step : scenario.steps) {
      SCOPED_TRACE(step.now);
      ProviderRequestLease lease = must(store.acquire_provider_request(kProvider, step.quota, step.now, step.owner));
      // Quota and owner are expected from the current call and not from the seed, on refusals too,
      // so each request leaves its caller's figures in the row.
      ProviderRateLimitState state{std::string(kProvider), step.quota, step.window_start, step.used, step.cooldown,
                                   step.owner};
      EXPECT_EQ(lease, (ProviderRequestLease{step.granted, step.wait_ms, state}));
      // The row holds what the call reports, also when it refused: the
      // caller's quota and owner included.
      EXPECT_EQ(query(store.connection(), "SELECT * FROM provider_rate_limit"),
                (Rows{{std::string(kProvider), std::to_string(step.quota), std::to_string(step.window_start),
                       std::to_string(step.used), std::to_string(step.cooldown), step.owner}}));
    }
  }
}

TEST_F(StoreTest, LeaseGrantsExactlyTheQuotaInOneWindow) {
  MarketStore store = open_store();
  // The thirty requests run from 1000 to 3900, all inside the window the first one opened, so its
  // start must stay at 1000 while the count climbs from 1 to 30.
  for (int i = 0; i < 30; ++i) {
    auto lease = must(store.acquire_provider_request(kProvider, 30, 1000 + i * 100, "sync"));
    EXPECT_TRUE(lease.granted) << i;
    EXPECT_EQ(lease.state.requests_used, i + 1);
    EXPECT_EQ(lease.state.window_started_at_unix_ms, 1000);
  }
  auto refused = must(store.acquire_provider_request(kProvider, 30, 4000, "sync"));
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.wait_ms, 57000);  // the window ends at 61000
  // Waiting exactly the reported time must be enough: 4000 + 57000 = 61000 is the first moment of
  // the next window. A wait one millisecond short would cost the caller another refusal.
  auto next = must(store.acquire_provider_request(kProvider, 30, 4000 + refused.wait_ms, "sync"));
  EXPECT_TRUE(next.granted);
  EXPECT_EQ(next.state.window_started_at_unix_ms, 61000);
  EXPECT_EQ(next.state.requests_used, 1);
  // Providers have separate budgets.
  EXPECT_TRUE(must(store.acquire_provider_request("other-provider", 1, 4000, "x")).granted);
}

TEST_F(StoreTest, TheLeaseWaitSleepsTheReportedWaitOrEndsWithTheStoresError) {
  MarketStore store = open_store();
  // Another process's cooldown runs for 60 ms more: the wait sleeps it out,
  // then takes the lease.
  const std::int64_t now = tessary::program::now_unix_ms();
  // The window has used none of its 30 requests, so the cooldown is the only thing that can refuse
  // the first attempt. The row comes in through another connection, as another process would write
  // it.
  Raw(path()).exec("INSERT INTO provider_rate_limit VALUES ('" + std::string(kProvider) + "', 30, " +
                   std::to_string(now) + ", 0, " + std::to_string(now + 60) + ", 'other')");
  // The coroutine stores its results here and the checks run after the loop. The ASSERT macros
  // contain a plain return, which a coroutine body does not allow.
  StoreResult<void> waited;
  StoreResult<void> refused;
  std::chrono::steady_clock::duration slept{};
  const int status = tessary::program::run_event_loop(
      [&]() -> boost::asio::awaitable<std::expected<void, tessary::program::Unhandled>> {
        const auto start = std::chrono::steady_clock::now();
        waited = co_await wait_for_provider_lease(store, std::string(kProvider), 30, "bootstrap");
        slept = std::chrono::steady_clock::now() - start;
        // A quota of 0 is an input error that no amount of waiting would cure, so the wait has to
        // end with it and not keep asking.
        refused = co_await wait_for_provider_lease(store, std::string(kProvider), 0, "bootstrap");
        co_return std::expected<void, tessary::program::Unhandled>{};
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(waited.has_value());
  // The lower bound is 30 and not 60 because the cooldown was set relative to an earlier clock
  // reading, and opening the connection and starting the loop use up part of it before the
  // measurement begins.
  EXPECT_GE(slept, std::chrono::milliseconds(30));
  // One request is used although the wait was first refused, so refusals during a cooldown do not
  // count against the quota.
  EXPECT_EQ(Raw(path()).rows("SELECT requests_used, lease_owner FROM provider_rate_limit"),
            (Rows{{"1", "bootstrap"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (MarketStoreError{Kind::InvalidStoreInput, "provider rate-limit input is invalid"}));
}

TEST_F(StoreTest, ALeaseWaitWithALongestSleepAsksAgainInsteadOfSleepingAFarOffCooldown) {
  MarketStore store = open_store();
  // A cooldown ten days away: without the bound the wait would sleep it all.
  // Another process lifts it after 150 ms; the bounded wait notices at its
  // next ask.
  const std::int64_t now = tessary::program::now_unix_ms();
  Raw(path()).exec("INSERT INTO provider_rate_limit VALUES ('" + std::string(kProvider) + "', 30, " +
                   std::to_string(now) + ", 0, " + std::to_string(now + 864000000) + ", 'other')");
  // Empty until the time-limited wait below gives an answer, and still empty if the five seconds
  // run out, which keeps "took too long" apart from an error of the store.
  std::optional<StoreResult<void>> waited;
  const int status = tessary::program::run_event_loop(
      [&]() -> boost::asio::awaitable<std::expected<void, tessary::program::Unhandled>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Started as a separate coroutine on the same loop, so it runs while the wait below is
        // asleep. It works only if that wait suspends and does not block the thread.
        boost::asio::co_spawn(
            executor,
            [this]() -> boost::asio::awaitable<void> {
              co_await tessary::program::sleep_for(std::chrono::milliseconds(150));
              Raw(path()).exec("UPDATE provider_rate_limit SET cooldown_until_unix_ms = 0");
            },
            boost::asio::detached);
        // With a longest sleep of 50 ms the wait asks again several times before the cooldown is
        // lifted at about 150 ms, and takes the lease soon afterwards. The outer limit of five
        // seconds keeps a wait that slept too long from holding up the test run.
        waited = co_await tessary::program::within(
            wait_for_provider_lease(store, std::string(kProvider), 30, "regime", std::chrono::milliseconds(50)),
            std::chrono::seconds(5));
        co_return std::expected<void, tessary::program::Unhandled>{};
      });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(waited.has_value()) << "the wait slept through the lifted cooldown";
  EXPECT_TRUE(waited->has_value());
  EXPECT_EQ(Raw(path()).rows("SELECT lease_owner FROM provider_rate_limit"), (Rows{{"regime"}}));
}

TEST_F(StoreTest, LeaseInputChecksWriteNothing) {
  MarketStore store = open_store();
  struct Case {
    std::string provider;
    std::int32_t quota;
    std::int64_t now;
    std::string owner;
  };
  // Tries both sides of the accepted range: a quota from 1 to 600, a time above 0, and a provider
  // and owner that are not blank.
  for (const Case& c : {Case{std::string(kProvider), 0, 1000, "a"}, Case{std::string(kProvider), 601, 1000, "a"},
                        Case{std::string(kProvider), -1, 1000, "a"}, Case{std::string(kProvider), 30, 0, "a"},
                        Case{std::string(kProvider), 30, -60000, "a"}, Case{"   ", 30, 1000, "a"},
                        Case{std::string(kProvider), 30, 1000, " \t\r\n"}, Case{std::string(kProvider), 30, 1000, ""}}) {
    auto r = store.acquire_provider_request(c.provider, c.quota, c.now, c.owner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, "provider rate-limit input is invalid"}));
    EXPECT_FALSE(in_transaction(store));
  }
  EXPECT_EQ(scalar(store.connection(), "SELECT COUNT(*) FROM provider_rate_limit"), "0");
  EXPECT_TRUE(must(store.acquire_provider_request(kProvider, 600, 1, "edge")).granted);
  // The previous call opened a window at 1, which ends at 60001. This request arrives at that very
  // moment and opens a new window; one millisecond earlier a quota of 1 would already have been
  // used up.
  EXPECT_TRUE(must(store.acquire_provider_request(kProvider, 1, 60001, "edge")).granted);
}

// ---- Symbol history ingest -----------------------------------------------------------------

std::vector<HistoricalDailyBarInput> history_bars(int first, int count, double base, int digest_base) {
  std::vector<HistoricalDailyBarInput> bars;
  // Close and digest are derived from the session's index and not from the position in the list.
  // history_bars(15, 10, 100, 1000) therefore gives session 17 a close of 117 and digest id 1017,
  // and two calls that overlap agree on a session only if their bases agree.
  for (int i = first; i < first + count; ++i) bars.push_back(hist(session_of(i), base + i, digest_base + i));
  return bars;
}

TEST_F(StoreTest, SymbolHistoryFirstRepeatAndOverlap) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  const SecurityIdentity security = must(store.security_identity(kProvider, "sh600000")).value();
  auto bars = history_bars(0, 20, 10, 0);

  // No depth is passed, so the 20 bars handed in become the recorded request depth. That is the
  // second 20 in the expected cursor, beside the 20 sessions stored.
  auto first = must(store.ingest_symbol_history(kProvider, security, session_of(19), 1709000000000, digest(500), bars));
  EXPECT_EQ(first, (SymbolHistoryIngestResult{std::string(kProvider), "sh600000", session_of(0), session_of(19), 20, 20, 0,
                                              SymbolHistoryCursor{std::string(kProvider), "sh600000", session_of(19), 20,
                                                                  20, 1709000000000, digest(500), "complete"}}));
  EXPECT_EQ(first.cursor, must(store.symbol_history_cursor(kProvider, "sh600000")));
  // Every history bar is stored with amount 0 and marked as lacking one, and all carry the one
  // source digest of the import, whatever their row digests.
  EXPECT_EQ(query(store.connection(),
                  "SELECT COUNT(*), MIN(revision), MAX(revision), SUM(amount), SUM(amount_available), "
                  "COUNT(DISTINCT source_digest) FROM daily_bar"),
            (Rows{{"20", "1", "1", "0.0", "0", "1"}}));

  auto repeat = must(store.ingest_symbol_history(kProvider, security, session_of(19), 1709000005555, digest(501), bars));
  EXPECT_EQ(repeat.inserted_revisions, 0);
  EXPECT_EQ(repeat.idempotent_rows, 20);
  EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000")),
            (SymbolHistoryCursor{std::string(kProvider), "sh600000", session_of(19), 20, 20, 1709000005555, digest(501),
                                 "complete"}));

  // Sessions 15..24 with other values: 15..19 get revision 2, 20..24 revision 1.
  // An earlier cutoff still replaces the stored one.
  auto overlap = must(store.ingest_symbol_history(kProvider, security, session_of(3), 1709000009999, digest(502),
                                                  history_bars(15, 10, 100, 1000)));
  EXPECT_EQ(overlap.inserted_revisions, 10);
  EXPECT_EQ(overlap.idempotent_rows, 0);
  // Sessions 0 to 24 make 25 distinct dates, although the table now has 30 rows. Sessions 15 to 19
  // count once in spite of their two revisions.
  EXPECT_EQ(overlap.cursor.bars_stored, 25);
  EXPECT_EQ(overlap.cursor.last_complete_session, session_of(3));
  // This call brought only 10 bars and named no depth, which would mean 10; the 20 recorded
  // earlier is larger and stays.
  EXPECT_EQ(overlap.cursor.requested_sessions, 20);
  EXPECT_EQ(query(store.connection(), "SELECT revision, COUNT(*) FROM daily_bar GROUP BY revision"),
            (Rows{{"1", "25"}, {"2", "5"}}));
  EXPECT_EQ(scalar(store.connection(), "SELECT close FROM daily_bar WHERE session = '" + session_of(17) +
                                           "' AND revision = 2"),
            "117.0");
}

TEST_F(StoreTest, SymbolHistoryRequestDepthNeverDecreases) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  auto bars = history_bars(0, 5, 10, 0);
  struct Case {
    std::int32_t requested;
    std::int32_t recorded;
  };
  // 0 stands for the number of bars; afterwards only a larger depth raises it.
  for (Case c : {Case{0, 5}, Case{250, 250}, Case{120, 250}, Case{0, 250}, Case{300, 300}}) {
    // The bars are the same in every round, so only the requested depth varies. The first round
    // records 5 for its five bars, 250 raises it, 120 and the implied 5 leave it alone, and 300
    // raises it again.
    auto r = must(store.ingest_symbol_history(kProvider, identity("sh600000"), session_of(4), 1709000000000, digest(1),
                                              bars, c.requested));
    EXPECT_EQ(r.cursor.requested_sessions, c.recorded) << c.requested;
    EXPECT_EQ(must(store.symbol_history_cursor(kProvider, "sh600000"))->requested_sessions, c.recorded);
  }
}

TEST_F(StoreTest, SymbolHistoryCountsSessionsOfEverySource) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  for (int i = 30; i < 33; ++i) {
    must(store.ingest_daily_session(kProvider, kDataset, session_of(i), 1709600000000, digest(100 + i),
                                    std::vector{bar("sh600000", 10, i)}));
  }
  // Two history bars overlap daily sessions 30 and 31 with different content.
  auto r = must(store.ingest_symbol_history(kProvider, identity("sh600000"), session_of(31), 1709700000000, digest(7),
                                            history_bars(28, 4, 50, 600)));
  EXPECT_EQ(r.bar_count, 4);
  // Sessions 28 and 29 are new and get revision 1; 30 and 31 have other digests than the daily
  // bars and get revision 2. All four count as inserted revisions.
  EXPECT_EQ(r.inserted_revisions, 4);
  EXPECT_EQ(r.cursor.bars_stored, 5);  // sessions 28..32, each once
  // Three daily bars and four history bars make seven rows for five sessions.
  EXPECT_EQ(must(store.history_coverage(kProvider)).daily_bar_revisions, 7);
}

// Every cursor's bars_stored is the number of distinct sessions stored for
// its symbol, whatever mix of daily sessions and histories built the store:
// sessions in any order, revised and repeated bars, refused sessions, and a
// symbol whose bars predate the cursors. After each write the cursors are
// compared with that count taken from the bars themselves.
TEST_F(StoreTest, BarsStoredIsTheCountOfDistinctSessionsAfterAnyWrites) {
  const std::vector<std::string> symbols = {"sh600000", "sh600001", "sz000001", "sz300750", "bj830001"};
  std::vector<std::string> sessions;
  for (int i = 0; i < 14; ++i) sessions.push_back(session_of(i * 2));  // gaps, for histories that skip days

  // The seeds are constants, so a failure names a seed and a step that can be run again with the
  // same result.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const std::string file = path("random-" + std::to_string(seed) + ".db");
    build_legacy_file(file, 1);  // sh600000 holds a bar of 2023-01-03 and, once migrated, no cursor
    MarketStore store = must(MarketStore::open(file));
    seed_universe(store, symbols);
    std::mt19937 random(seed);
    // Takes the remainder of the raw generator output instead of a library distribution: the
    // sequence of mt19937 is set by the standard, whereas distributions may differ between
    // libraries and would make a seed mean different walks.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // A bar's content: one of three per symbol and session, so that a repeat
    // is as likely to bring a known digest as a new revision.
    auto content = [&](int symbol, int session) { return 1000 + symbol * 100 + session * 3 + pick(3); };
    // Puts each cursor's own number beside a count taken from the bars. It starts from the
    // cursors, so a symbol without one yields no row and is not compared; the size check at the
    // end makes sure every symbol had gained a cursor by then.
    const std::string counted =
        "SELECT c.symbol, c.bars_stored, (SELECT COUNT(DISTINCT b.session) FROM daily_bar AS b "
        "WHERE b.provider = c.provider AND b.symbol = c.symbol) FROM symbol_history_cursor AS c ORDER BY c.symbol";
    int refused = 0, repeats = 0;

    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(step);
      // Two steps in three are daily sessions, the rest are histories.
      if (pick(3) != 0) {
        // One daily session of a random subset of the symbols.
        const int session = pick(static_cast<int>(sessions.size()));
        std::vector<DailyBarInput> bars;
        for (int i = 0; i < static_cast<int>(symbols.size()); ++i)
          if (pick(4) != 0) bars.push_back(bar(symbols[i], 10 + i, content(i, session)));
        // An empty list would be refused as incomplete metadata, and the walk accepts no failure
        // other than an incomplete session.
        if (bars.empty()) bars.push_back(bar(symbols[0], 10, content(0, session)));
        const std::string cursors = "SELECT group_concat(symbol || bars_stored) FROM symbol_history_cursor";
        const std::string before = scalar(store.connection(), cursors);
        auto r = store.ingest_daily_session(kProvider, kDataset, sessions[session], 1709600000000 + step,
                                            digest(step), bars);
        if (!r) {
          // A refusal is expected when an earlier step stored a symbol for this date that the
          // random subset leaves out. Any other kind of error means the walk built bad input or
          // the store misbehaved.
          ASSERT_EQ(r.error().kind, Kind::IncompleteSession) << r.error().message();
          // The cursors are touched in the same transaction as the bars, so a refused session must
          // leave their counts as they were before the call.
          EXPECT_EQ(scalar(store.connection(), cursors), before);
          ++refused;
        } else {
          repeats += r->idempotent_rows;
        }
      } else {
        // One symbol's history: an ascending random selection of the sessions.
        const int symbol = pick(static_cast<int>(symbols.size()));
        std::vector<HistoricalDailyBarInput> bars;
        // The sessions are visited in ascending order, so whatever the random choice keeps is
        // ascending and free of repeats, as the history ingest demands.
        for (int j = 0; j < static_cast<int>(sessions.size()); ++j)
          if (pick(2) == 0) bars.push_back(hist(sessions[j], 20 + j, content(symbol, j)));
        if (bars.empty()) bars.push_back(hist(sessions[0], 20, content(symbol, 0)));
        auto r = must(store.ingest_symbol_history(kProvider, identity(symbols[symbol]), bars.back().session,
                                                  1709700000000 + step, digest(500 + step), bars));
        EXPECT_EQ(r.cursor, must(store.symbol_history_cursor(kProvider, symbols[symbol])));
        repeats += r.idempotent_rows;
      }
      for (const auto& row : query(store.connection(), counted)) EXPECT_EQ(row[1], row[2]) << row[0];
    }
    // The walk went through every kind of write it is meant to cover.
    EXPECT_GT(refused, 0);
    EXPECT_NE(scalar(store.connection(), "SELECT COUNT(*) FROM daily_bar WHERE revision > 1"), "0");
    EXPECT_GT(repeats, 0);
    EXPECT_EQ(query(store.connection(), counted).size(), symbols.size());
  }
}

TEST_F(StoreTest, SymbolHistoryFailuresWriteNothing) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  const SecurityIdentity security = identity("sh600000");
  // Spoils the middle of three bars, so an error that names session_of(1) shows which bar was
  // judged, and the valid bar before it shows that nothing is stored ahead of the failure.
  auto with = [](auto change) {
    auto bars = history_bars(0, 3, 10, 0);
    change(bars[1]);
    return bars;
  };
  const auto good = with([](HistoricalDailyBarInput&) {});
  struct Case {
    std::string provider;
    SecurityIdentity security;
    std::string cutoff;
    std::int64_t time;
    std::string digest;
    std::vector<HistoricalDailyBarInput> bars;
    std::int32_t requested;
    std::string message;
  };
  const std::string p(kProvider);
  const std::string incomplete = "symbol history metadata is incomplete";
  // The middle bar closes at 11 with open 10.89, high 11.22 and low 10.67. The small offsets of
  // 0.001 used below move one price just past another.
  const std::string bad_bar = "invalid historical daily bar for sh600000 " + session_of(1);
  const std::string order = "symbol history sessions must be unique and ascending";
  SecurityIdentity elsewhere = security;
  elsewhere.provider = "another-provider";
  auto descending = good;
  std::swap(descending[0], descending[2]);
  auto repeated = good;
  repeated[2].session = repeated[1].session;
  // The repeated session gets a digest of its own, so the refusal can only be due to the date and
  // not to a repeated row digest.
  repeated[2].row_digest = digest(77);
  // After the swap the sessions run 2, 1, 0, and the middle bar has a bad volume too. It breaks
  // both rules at once, and the expected message shows that its values are judged before its
  // position.
  auto descending_with_bad_middle = descending;
  descending_with_bad_middle[1].volume = -1;
  // Here the second bar has valid values but repeats the first one's session, and the third has a
  // bad volume. The order message is expected because the second bar is reached first.
  auto repeated_then_bad = good;
  repeated_then_bad[1].session = repeated_then_bad[0].session;
  repeated_then_bad[2].volume = -1;
  const std::vector<Case> cases = {
      {p, security, "2024/01/03", 1, digest(1), good, 0, "symbol history cutoff must use YYYY-MM-DD"},
      {p, security, "", 1, digest(1), good, 0, "symbol history cutoff must use YYYY-MM-DD"},
      {p, security, session_of(2), 1, digest(1), good, -1, "requested symbol history sessions must be nonnegative"},
      {" ", security, session_of(2), 1, digest(1), good, 0, incomplete},
      {p, elsewhere, session_of(2), 1, digest(1), good, 0, incomplete},
      {p, security, session_of(2), 0, digest(1), good, 0, incomplete},
      {p, security, session_of(2), 1, "sha256:", good, 0, incomplete},
      {p, security, session_of(2), 1, digest(1), {}, 0, incomplete},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.low = b.close + 0.001; b.open = b.high; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.low = b.open + 0.001; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.high = b.open - 0.001; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.high = b.close - 0.001; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.volume = -1; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.previous_close = -1; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.open = kNaN; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.close = kNaN; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.volume = kNaN; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.high = kInf; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.volume = kInf; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.previous_close = kInf; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.row_digest = "sha256:x"; }), 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), with([](auto& b) { b.session = "2024-1-02x"; }), 0,
       "invalid historical daily bar for sh600000 2024-1-02x"},
      {p, security, session_of(2), 1, digest(1), descending, 0, order},
      {p, security, session_of(2), 1, digest(1), repeated, 0, order},
      // Order of the checks: cutoff, depth, metadata, then bar by bar, each
      // bar's values before its place in the order.
      {" ", security, "2024/01/03", 0, "sha256:", {}, -1, "symbol history cutoff must use YYYY-MM-DD"},
      {" ", security, session_of(2), 0, "sha256:", {}, -1, "requested symbol history sessions must be nonnegative"},
      {" ", security, session_of(2), 1, digest(1), with([](auto& b) { b.volume = -1; }), 0, incomplete},
      {p, security, session_of(2), 1, digest(1), descending_with_bad_middle, 0, bad_bar},
      {p, security, session_of(2), 1, digest(1), repeated_then_bad, 0, order},
  };
  for (const Case& c : cases) {
    auto r = store.ingest_symbol_history(c.provider, c.security, c.cutoff, c.time, c.digest, c.bars, c.requested);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), (MarketStoreError{Kind::InvalidStoreInput, c.message}));
    EXPECT_FALSE(in_transaction(store));
  }

  // A security missing from the master fails at its first insert, and its
  // earlier work inside the transaction is rolled back.
  auto orphan = store.ingest_symbol_history(kProvider, identity("sz009999"), session_of(2), 1, digest(1), good);
  ASSERT_FALSE(orphan.has_value());
  // The bars themselves pass validation, so the failure comes from the foreign key while
  // inserting. It has the set phrase of a failed step, without SQLite's own text.
  EXPECT_EQ(orphan.error(),
            (MarketStoreError{Kind::DatabaseOperationFailed, "insert historical daily bar: failed to execute statement"}));
  EXPECT_FALSE(in_transaction(store));
  EXPECT_EQ(scalar(store.connection(), "SELECT (SELECT COUNT(*) FROM daily_bar) + "
                                       "(SELECT COUNT(*) FROM symbol_history_cursor)"),
            "0");

  // A low equal to open and close is a valid bar.
  auto flat = with([](auto& b) { b.open = b.close = b.low = 10; b.high = 10; });
  EXPECT_TRUE(store.ingest_symbol_history(kProvider, security, session_of(2), 1, digest(1), flat).has_value());
}

// ---- Transaction discipline -----------------------------------------------------------------

int refuse_commit(void*) { return 1; }

// A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback. Each operation
// therefore does all its work and fails only at the last step, and the test requires an error
// naming the operation, a closed transaction and unchanged tables.
TEST_F(StoreTest, FailedCommitIsReportedAndRolledBack) {
  MarketStore store = open_store();
  seed_universe(store, {"sh600000"});
  // Counts the rows of every table the five operations write to in a single row, so one comparison
  // at the end covers them all.
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM security_master), (SELECT COUNT(*) FROM daily_bar), "
      "(SELECT COUNT(*) FROM symbol_history_cursor), (SELECT COUNT(*) FROM session_commit), "
      "(SELECT COUNT(*) FROM provider_cursor), (SELECT COUNT(*) FROM provider_rate_limit), "
      "(SELECT COUNT(*) FROM evidence_artifact), (SELECT COUNT(*) FROM evidence_import_cursor)";
  const Rows before = query(store.connection(), counts);
  // Installed after the seeding, which needs a commit of its own.
  sqlite3_commit_hook(store.connection(), refuse_commit, nullptr);

  struct Case {
    std::string text;
    // The calls are wrapped so that building the table runs none of them. They run one by one in
    // the loop below, on the same connection, so each also shows that the failure before it left
    // the store usable.
    std::function<bool()> call;  // true when the call failed with TransactionFailed and `text`
  };
  auto failed_with = [](const auto& result, const std::string& text) {
    return !result.has_value() && result.error() == MarketStoreError{Kind::TransactionFailed, text};
  };
  const std::vector<Case> cases = {
      {"failed to commit security universe",
       [&] {
         return failed_with(store.ingest_security_universe(kProvider, "2024-03-06", 1, digest(1),
                                                        std::vector<SecurityIdentityInput>{{"sz000001", "B", "main"}}),
                            "failed to commit security universe");
       }},
      {"failed to commit daily session",
       [&] {
         return failed_with(store.ingest_daily_session(kProvider, kDataset, "2024-03-06", 1, digest(1),
                                                    std::vector{bar("sz000002", 1, 1)}),
                            "failed to commit daily session");
       }},
      {"failed to commit symbol history",
       [&] {
         return failed_with(store.ingest_symbol_history(kProvider, identity("sh600000"), session_of(1), 1, digest(1),
                                                        history_bars(0, 2, 10, 0)),
                            "failed to commit symbol history");
       }},
      {"failed to commit provider rate limit",
       [&] { return failed_with(store.acquire_provider_request(kProvider, 30, 1000, "a"), "failed to commit provider rate limit"); }},
      {"failed to commit evidence artifact",
       [&] { return failed_with(store.commit_evidence_artifact(artifact(), "complete", "d"), "failed to commit evidence artifact"); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.text;
    EXPECT_FALSE(in_transaction(store)) << c.text;
  }
  // Removed before the comparison, so the connection is back to normal for whatever follows.
  sqlite3_commit_hook(store.connection(), nullptr, nullptr);
  EXPECT_EQ(query(store.connection(), counts), before);
}

// The one test that waits out the busy timeout (five seconds).
TEST_F(StoreTest, WriteFailsAtItsBeginStepWhileAnotherProcessHoldsTheLock) {
  MarketStore store = open_store();
  Raw other(path());
  // Takes the write lock at once without changing anything. Readers can carry on in WAL mode, but
  // a second writer has to wait.
  other.exec("BEGIN IMMEDIATE");
  auto r = store.acquire_provider_request(kProvider, 30, 1000, "blocked");
  other.exec("ROLLBACK");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::DatabaseOperationFailed);
  // Code 5 is SQLite's busy code. Only the beginning of the message is compared, since the rest is
  // SQLite's own wording.
  EXPECT_TRUE(r.error().message().starts_with("begin provider rate-limit transaction: SQLite 5 ")) << r.error().message();
  EXPECT_FALSE(in_transaction(store));
  EXPECT_EQ(scalar(store.connection(), "SELECT COUNT(*) FROM provider_rate_limit"), "0");
  // Once the other writer lets go, the same call goes through.
  EXPECT_TRUE(must(store.acquire_provider_request(kProvider, 30, 1000, "free")).granted);
}

// ---- Crash safety ---------------------------------------------------------------------------

struct KillSwitch {
  // Shared between the child and the update hook it installs: the write end of a pipe to the
  // parent, and the number of bar rows changed so far.
  int notify_fd;
  long rows = 0;
};

void pause_midway(void* context, int, const char*, const char* table, sqlite3_int64) {
  auto* k = static_cast<KillSwitch*>(context);
  // The hook runs for every row the ingest changes in any table. The table is tested first and
  // cuts the condition short, so only daily_bar rows are counted, and the body is reached at
  // exactly the ten-thousandth.
  if (std::string_view(table) != "daily_bar" || ++k->rows != 10000) return;
  char byte = 1;
  (void)!write(k->notify_fd, &byte, 1);
  // pause returns after a handled signal, hence the loop. Nothing runs in the child after this
  // point, neither a rollback nor the closing of the file, which is the state a crash leaves
  // behind.
  for (;;) pause();  // the parent kills us here, half-way through the session
}

TEST_F(StoreTest, ProcessKilledMidSessionLeavesTheSessionAbsentAndTheFileSound) {
  constexpr int symbols = 20000;
  auto session_bars = [](int salt) {
    std::vector<DailyBarInput> bars;
    bars.reserve(symbols);
    for (int i = 0; i < symbols; ++i) {
      // Two letters, six digits and the terminating zero fill the nine bytes exactly; six digits
      // are enough for indexes up to 19999.
      char symbol[9];
      std::snprintf(symbol, sizeof symbol, "sz%06d", i);
      // The salt keeps the two sessions' row digest ids apart: salt 1 covers 20000 to 39999 and
      // salt 2 covers 40000 to 59999. The closes repeat every 50 symbols, between 10 and 59.
      bars.push_back(bar(symbol, 10 + i % 50, salt * symbols + i));
    }
    return bars;
  };
  {
    // This store is closed at the end of the block, before the fork. An SQLite connection must not
    // be carried into a child process, so the child opens one of its own.
    MarketStore store = open_store();
    must(store.ingest_daily_session(kProvider, kDataset, "2024-03-04", 1709500000000, digest(1), session_bars(1)));
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto store = MarketStore::open(path());
    // _exit leaves without running destructors or exit handlers, so the child neither flushes
    // output buffers copied from the parent nor goes on as a second test runner.
    if (!store) _exit(2);
    KillSwitch k{fds[1]};
    sqlite3_update_hook(store->connection(), pause_midway, &k);
    auto r = store->ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(2), session_bars(2));
    _exit(r ? 3 : 4);  // reaching here means the kill never happened
  }
  // The parent has to drop its copy of the write end. If the child then ends early, the read below
  // returns 0 and the test fails, where an end still open here would leave it waiting for ever.
  close(fds[1]);
  char byte = 0;
  // Blocks until the hook has sent its byte, so the kill always lands with 10000 rows written and
  // the transaction open.
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  // The first half of the session outgrew the page cache, so uncommitted
  // frames already lie in the WAL: recovery has to ignore them.
  EXPECT_GT(fs::file_size(path() + "-wal"), 1u << 20);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is really gone. Its file locks are released with the process, so the
  // reopening below meets no other connection.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The first open after the kill makes SQLite recover from the WAL. Frames without a commit
  // record are left out, so only the session committed before the fork may be visible.
  MarketStore store = open_store();
  EXPECT_EQ(scalar(store.connection(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(store.connection(), "SELECT session, COUNT(*) FROM daily_bar GROUP BY session"),
            (Rows{{"2024-03-04", std::to_string(symbols)}}));
  EXPECT_EQ(must(store.session_commit(kProvider, kDataset, "2024-03-05")), std::nullopt);
  EXPECT_EQ(must(store.provider_cursor(kProvider, kDataset))->last_complete_session, "2024-03-04");
  // The session can be ingested afresh.
  auto again = must(store.ingest_daily_session(kProvider, kDataset, "2024-03-05", 1709600000000, digest(2), session_bars(2)));
  // All 20000 bars count as new. Had any of the interrupted rows survived, their digests would
  // match and they would be counted as idempotent instead.
  EXPECT_EQ(again.inserted_revisions, symbols);
  EXPECT_EQ(scalar(store.connection(), "PRAGMA integrity_check"), "ok");
}

// ---- JSON forms -----------------------------------------------------------------------------

TEST(MarketStoreJson, ReadRecordsKeepKeyOrderAndWriteTimesAsStrings) {
  // The time is 2^53 + 1, the first whole number that a JSON reader storing numbers as doubles
  // would get wrong. Writing times as strings keeps every digit, and the comparison of the full
  // text also pins the order of the keys.
  EXPECT_EQ(tessary::json::write_compact(to_json(ProviderCursor{"p", "daily", "2024-03-05", "2024-03-05",
                                                                9007199254740993, "sha256:x"})),
            "{\"provider\":\"p\",\"dataset\":\"daily\",\"last_complete_session\":\"2024-03-05\","
            "\"cursor\":\"2024-03-05\",\"retrieved_at_unix_ms\":\"9007199254740993\",\"source_digest\":\"sha256:x\"}");
  // Counts stay plain numbers, unlike times, and an empty session is written as an empty string
  // and not as null.
  EXPECT_EQ(tessary::json::write_compact(to_json(MarketHistoryCoverage{"p", 5500, 5400, 5300, 1375000, "", "2024-03-05"})),
            "{\"provider\":\"p\",\"universe_count\":5500,\"symbols_with_history\":5400,\"history_cursors\":5300,"
            "\"daily_bar_revisions\":1375000,\"earliest_session\":\"\",\"latest_session\":\"2024-03-05\"}");
  // A time of 0 is written as "0" rather than left out, so the set of keys does not depend on the
  // values.
  EXPECT_EQ(tessary::json::write_compact(to_json(EvidenceImportCursor{"p", "d", "s", "e", 0, "g", "failed", "x"})),
            "{\"provider\":\"p\",\"dataset\":\"d\",\"symbol\":\"s\",\"last_complete_effective_at\":\"e\","
            "\"retrieved_at_unix_ms\":\"0\",\"source_digest\":\"g\",\"status\":\"failed\",\"detail\":\"x\"}");
}

}  // namespace
