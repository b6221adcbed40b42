/*
 * Keeps securities, daily price bars, import cursors, evidence artifacts and provider request
 * quotas in one SQLite file. Opening a store sets up the connection and then runs the schema
 * scripts up to the requested version. A write checks its input, takes the write lock with an
 * immediate transaction, runs bound statements and then commits, or passes its error through the
 * transaction, which rolls back. A read prepares one statement, turns its rows into records and
 * finalizes it. Errors are returned as values, and the operations share the store's one
 * connection.
 */
#include "ashare/market_store/market_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "ashare/policy_evidence/policy_evidence.hpp"
#include "tessary/text/text.hpp"

namespace ashare::market_store {

namespace {

using tessary::text::is_blank;

// For input refused before a statement runs, so a caller can tell its own bad arguments from a
// database failure, which operation_failed marks.
MarketStoreError invalid_input(std::string text) {
  return {MarketStoreError::Kind::InvalidStoreInput, std::move(text)};
}

MarketStoreError operation_failed(std::string text) {
  return {MarketStoreError::Kind::DatabaseOperationFailed, std::move(text)};
}

// "<step>: SQLite <primary code> <SQLite's message>"; extended codes are never
// part of the message.
MarketStoreError database_failure(sqlite3* db, std::string_view step) {
  // The low byte is the primary code: an extended code of 517 is 2 * 256 + 5 and becomes 5,
  // SQLITE_BUSY. Code and message belong to the latest call on the connection, so they have to be
  // read before another call replaces them.
  int code = sqlite3_errcode(db) & 0xff;
  std::string text(step);
  text += ": SQLite ";
  text += std::to_string(code);
  text += ' ';
  text += sqlite_message(db);
  return operation_failed(std::move(text));
}

// How long a statement waits for another connection's lock before it fails
// with SQLITE_BUSY.
constexpr int busy_timeout_ms = 5000;

// Switching a new file's journal to WAL needs the file to itself for a moment,
// and SQLite answers SQLITE_BUSY at once there, without asking the busy
// handler: two programs creating one store at the same moment would see one
// of them fail now and then. The switch is tried again, a little later each
// time, until it goes through or the busy timeout's own bound has passed.
[[nodiscard]] bool enable_wal(sqlite3* db) {
  // The steady clock is used because a change of the system time must not stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms for the rest, since twice 32 is capped at 50.
  for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
    const int code = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return true;
    // The deadline is looked at after an attempt, so the switch is tried at least once. An error
    // other than SQLITE_BUSY ends the loop at once, and the connection still holds that error for
    // the caller to report.
    if ((code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
    sqlite3_sleep(pause_ms);
  }
}

// Builds the message from two views with one reservation.
std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// Sizes beyond 32 bits are held at the maximum instead of wrapping: 3000000000 becomes 2147483647,
// not a negative count.
std::int32_t count_of(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(n);
}

// Window and cooldown instants come from callers' clocks; an absurd stored
// value must not overflow the arithmetic that compares against it.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells the
  // direction: the largest value plus 1 stays the largest, the smallest plus -1 stays the
  // smallest.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // The test on b is the reverse of the one for sums. Taking away a negative number can only
  // overflow upwards, so the largest value minus -1 stays the largest.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool finite(double v) { return std::isfinite(v); }

// ---- Schema scripts ------------------------------------------------------------

// Runs on every open; every statement in it is idempotent.
constexpr std::string_view schema_v1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migration (
  version INTEGER PRIMARY KEY,
  applied_at_unix_ms INTEGER NOT NULL,
  description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS security_master (
  provider TEXT NOT NULL,
  symbol TEXT NOT NULL,
  name TEXT NOT NULL,
  board TEXT NOT NULL,
  first_seen_session TEXT NOT NULL,
  last_seen_session TEXT NOT NULL,
  source_digest TEXT NOT NULL,
  PRIMARY KEY (provider, symbol)
);
CREATE TABLE IF NOT EXISTS daily_bar (
  provider TEXT NOT NULL,
  symbol TEXT NOT NULL,
  session TEXT NOT NULL,
  revision INTEGER NOT NULL,
  open REAL NOT NULL,
  high REAL NOT NULL,
  low REAL NOT NULL,
  close REAL NOT NULL,
  previous_close REAL NOT NULL,
  volume REAL NOT NULL,
  amount REAL NOT NULL,
  retrieved_at_unix_ms INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  row_digest TEXT NOT NULL,
  PRIMARY KEY (provider, symbol, session, revision),
  UNIQUE (provider, symbol, session, row_digest),
  FOREIGN KEY (provider, symbol) REFERENCES security_master(provider, symbol)
);
CREATE INDEX IF NOT EXISTS daily_bar_session ON daily_bar(provider, session, symbol);
CREATE TABLE IF NOT EXISTS provider_cursor (
  provider TEXT NOT NULL,
  dataset TEXT NOT NULL,
  last_complete_session TEXT NOT NULL,
  cursor TEXT NOT NULL,
  retrieved_at_unix_ms INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  PRIMARY KEY (provider, dataset)
);
CREATE TABLE IF NOT EXISTS provider_rate_limit (
  provider TEXT PRIMARY KEY,
  quota_per_minute INTEGER NOT NULL,
  window_started_at_unix_ms INTEGER NOT NULL,
  requests_used INTEGER NOT NULL,
  cooldown_until_unix_ms INTEGER NOT NULL,
  lease_owner TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_commit (
  provider TEXT NOT NULL,
  dataset TEXT NOT NULL,
  session TEXT NOT NULL,
  expected_count INTEGER NOT NULL,
  stored_count INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('committed')),
  committed_at_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (provider, dataset, session)
);
INSERT OR IGNORE INTO schema_migration (version, applied_at_unix_ms, description)
VALUES (1, 0, 'initial incremental market store');
)sql";

// ALTER TABLE has no IF NOT EXISTS form for a column and the CREATE here has none either, so this
// script can't run twice; migrate checks the version first. A NOT NULL column added to existing
// rows needs a default, and 1 marks the amounts already stored as available.
constexpr std::string_view schema_v2 = R"sql(
ALTER TABLE daily_bar ADD COLUMN amount_available INTEGER NOT NULL DEFAULT 1;
CREATE TABLE symbol_history_cursor (
  provider TEXT NOT NULL,
  symbol TEXT NOT NULL,
  last_complete_session TEXT NOT NULL,
  bars_stored INTEGER NOT NULL,
  retrieved_at_unix_ms INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('complete')),
  PRIMARY KEY (provider, symbol),
  FOREIGN KEY (provider, symbol) REFERENCES security_master(provider, symbol)
);
INSERT INTO schema_migration (version, applied_at_unix_ms, description)
VALUES (2, 0, 'resumable per-symbol daily history bootstrap');
)sql";

// The source digest is part of the artifact's key, so changed source content adds a row beside the
// old one while the same content does not. The cursor's key has no policy category, so the
// categories of one dataset and symbol share a single cursor row. The states in the CHECK must
// agree with valid_evidence_state, and the cursor statuses with validate_evidence_artifact.
constexpr std::string_view schema_v3 = R"sql(
CREATE TABLE evidence_artifact (
  provider TEXT NOT NULL,
  dataset TEXT NOT NULL,
  policy_category TEXT NOT NULL,
  symbol TEXT NOT NULL,
  effective_at TEXT NOT NULL,
  retrieved_at_unix_ms INTEGER NOT NULL,
  source_uri TEXT NOT NULL,
  raw_path TEXT NOT NULL,
  source_digest TEXT NOT NULL,
  evidence_state TEXT NOT NULL CHECK (evidence_state IN ('observed', 'unknown', 'stale', 'conflicted', 'unlicensed')),
  detail TEXT NOT NULL,
  PRIMARY KEY (provider, dataset, policy_category, symbol, effective_at, source_digest)
);
CREATE INDEX evidence_artifact_category
  ON evidence_artifact(policy_category, effective_at, provider, dataset, symbol);
CREATE TABLE evidence_import_cursor (
  provider TEXT NOT NULL,
  dataset TEXT NOT NULL,
  symbol TEXT NOT NULL,
  last_complete_effective_at TEXT NOT NULL,
  retrieved_at_unix_ms INTEGER NOT NULL,
  source_digest TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('complete', 'partial', 'failed')),
  detail TEXT NOT NULL,
  PRIMARY KEY (provider, dataset, symbol)
);
INSERT INTO schema_migration (version, applied_at_unix_ms, description)
VALUES (3, 0, 'resumable policy evidence artifact ledger');
)sql";

// Cursors written before this version get depth 0. The same default is used for cursors that a
// daily session creates, because its statement doesn't name this column.
constexpr std::string_view schema_v4 = R"sql(
ALTER TABLE symbol_history_cursor ADD COLUMN requested_sessions INTEGER NOT NULL DEFAULT 0;
INSERT INTO schema_migration (version, applied_at_unix_ms, description)
VALUES (4, 0, 'record completed symbol-history request depth');
)sql";

// The step is the name that failure messages carry. The script itself inserts its schema_migration
// row, so its version number there must equal the one given here.
struct VersionScript {
  std::int32_t version;
  std::string_view step;
  std::string_view sql;
};

// Must stay in ascending order: migrate stops at the first version above its target and applies
// the rest one after another.
constexpr VersionScript upgrade_scripts[] = {
    {2, "migrate market-store history bootstrap", schema_v2},
    {3, "migrate evidence artifact ledger", schema_v3},
    {4, "migrate history request depth", schema_v4},
};

// ---- Statement SQL -------------------------------------------------------------

constexpr std::string_view upsert_security_sql = R"sql(
INSERT INTO security_master (provider, symbol, name, board, first_seen_session, last_seen_session, source_digest)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, symbol) DO UPDATE SET
  name = excluded.name,
  board = excluded.board,
  last_seen_session = MAX(security_master.last_seen_session, excluded.last_seen_session),
  source_digest = excluded.source_digest
)sql";

// The revision is computed inside the statement so that it is consistent with
// the write lock held by the transaction. Only the row-digest key is a "known
// bar" conflict; any other constraint must fail loudly, not be skipped. One
// row of VALUES, with the revision as a scalar subquery, rather than INSERT ..
// SELECT: SQLite then knows the statement writes one row and needs no
// statement journal for it, which was a fifth of the cost of every row.
constexpr std::string_view insert_daily_bar_sql = R"sql(
INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, previous_close,
                       volume, amount, retrieved_at_unix_ms, source_digest, row_digest)
VALUES (?1, ?2, ?3,
        (SELECT COALESCE(MAX(revision), 0) + 1 FROM daily_bar WHERE provider = ?1 AND symbol = ?2 AND session = ?3),
        ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT (provider, symbol, session, row_digest) DO NOTHING
)sql";

// DISTINCT counts a symbol once, however many revisions it has. The count covers everything stored
// for the session, not just the rows of the current import, which is what ingest_daily_session's
// completeness check needs.
constexpr std::string_view count_session_symbols_sql =
    "SELECT COUNT(DISTINCT symbol) FROM daily_bar WHERE provider = ? AND session = ?";

// A cursor's bars_stored is the number of distinct sessions stored for its
// symbol. Every write of bars also writes the symbol's cursor in the same
// transaction, so a stored cursor holds that count from before this session,
// and the session adds one exactly when it is new to the symbol, that is when
// all of its rows were written by this transaction. SQLite gives each new row
// the rowid one above the largest in the table (daily_bar has no INTEGER
// PRIMARY KEY, and nothing deletes rows or sets rowids), so the rows of this
// transaction are the `?7` it inserted, and all others lie at or below the
// largest rowid less `?7`. For a symbol with a cursor the proposed row carries
// the sessions this transaction added to it, 0 or 1, which the update adds to
// the stored count: a cost that does not grow with the history stored. Only
// a symbol without a cursor (bars from before cursors existed, or none before
// this session) has its sessions counted.
// requested_sessions is left to its column default (0) so that the statement
// also runs on a version-3 file, which lacks the column.
constexpr std::string_view advance_session_cursors_sql = R"sql(
INSERT INTO symbol_history_cursor (provider, symbol, last_complete_session, bars_stored,
                                   retrieved_at_unix_ms, source_digest, status)
SELECT ?1, s.symbol, ?2,
       CASE WHEN EXISTS (SELECT 1 FROM symbol_history_cursor AS c WHERE c.provider = ?1 AND c.symbol = s.symbol)
            THEN s.first_row > (SELECT MAX(rowid) FROM daily_bar) - ?7
            ELSE (SELECT COUNT(DISTINCT b.session) FROM daily_bar AS b WHERE b.provider = ?1 AND b.symbol = s.symbol)
       END,
       ?3, ?4, 'complete'
FROM (SELECT symbol, MIN(rowid) AS first_row FROM daily_bar WHERE provider = ?5 AND session = ?6 GROUP BY symbol) AS s
WHERE true
ON CONFLICT (provider, symbol) DO UPDATE SET
  last_complete_session = MAX(symbol_history_cursor.last_complete_session, excluded.last_complete_session),
  bars_stored = symbol_history_cursor.bars_stored + excluded.bars_stored,
  retrieved_at_unix_ms = CASE WHEN excluded.last_complete_session >= symbol_history_cursor.last_complete_session
                              THEN excluded.retrieved_at_unix_ms ELSE symbol_history_cursor.retrieved_at_unix_ms END,
  source_digest = CASE WHEN excluded.last_complete_session >= symbol_history_cursor.last_complete_session
                       THEN excluded.source_digest ELSE symbol_history_cursor.source_digest END,
  status = 'complete'
)sql";

// A repeated import of a session replaces the earlier record completely, apart from the key.
constexpr std::string_view upsert_session_commit_sql = R"sql(
INSERT INTO session_commit (provider, dataset, session, expected_count, stored_count, source_digest, status,
                            committed_at_unix_ms)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, dataset, session) DO UPDATE SET
  expected_count = excluded.expected_count,
  stored_count = excluded.stored_count,
  source_digest = excluded.source_digest,
  status = excluded.status,
  committed_at_unix_ms = excluded.committed_at_unix_ms
)sql";

// last_complete_session is replaced outright here, whereas the symbol cursors of a daily session
// keep the larger one. The row therefore describes the latest import, even if its session is an
// older one.
constexpr std::string_view upsert_provider_cursor_sql = R"sql(
INSERT INTO provider_cursor (provider, dataset, last_complete_session, cursor, retrieved_at_unix_ms, source_digest)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, dataset) DO UPDATE SET
  last_complete_session = excluded.last_complete_session,
  cursor = excluded.cursor,
  retrieved_at_unix_ms = excluded.retrieved_at_unix_ms,
  source_digest = excluded.source_digest
)sql";

// Historical bars come without an amount: the two literal zeros store amount 0 and mark it as not
// available. The revision is one above the highest for that session, so a first bar gets 0 + 1 = 1
// and a changed bar after revision 2 gets 3. An equal row digest adds nothing.
constexpr std::string_view insert_historical_bar_sql = R"sql(
INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, previous_close,
                       volume, amount, retrieved_at_unix_ms, source_digest, row_digest, amount_available)
VALUES (?1, ?2, ?3,
        (SELECT COALESCE(MAX(revision), 0) + 1 FROM daily_bar WHERE provider = ?1 AND symbol = ?2 AND session = ?3),
        ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, 0)
ON CONFLICT (provider, symbol, session, row_digest) DO NOTHING
)sql";

// The distinct sessions stored for the symbol after the inserts. As for the
// daily session, the cursor's count from before, plus the sessions new to the
// symbol: the rows of this transaction (the `?3` it inserted, the highest
// rowids) that became revision 1. Counted from the bars only for a symbol
// that has no cursor yet. (SQLite evaluates the arguments of COALESCE only
// until one is not null.)
constexpr std::string_view count_symbol_sessions_sql = R"sql(
SELECT COALESCE((SELECT bars_stored + (SELECT COUNT(*) FROM daily_bar
                                       WHERE rowid > (SELECT MAX(rowid) FROM daily_bar) - ?3 AND revision = 1)
                 FROM symbol_history_cursor WHERE provider = ?1 AND symbol = ?2),
                (SELECT COUNT(DISTINCT session) FROM daily_bar WHERE provider = ?1 AND symbol = ?2))
)sql";

// RETURNING hands back the depth as stored, which may be the older, larger one.
constexpr std::string_view upsert_history_cursor_sql = R"sql(
INSERT INTO symbol_history_cursor (provider, symbol, last_complete_session, bars_stored, requested_sessions,
                                   retrieved_at_unix_ms, source_digest, status)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, symbol) DO UPDATE SET
  last_complete_session = excluded.last_complete_session,
  bars_stored = excluded.bars_stored,
  requested_sessions = MAX(symbol_history_cursor.requested_sessions, excluded.requested_sessions),
  retrieved_at_unix_ms = excluded.retrieved_at_unix_ms,
  source_digest = excluded.source_digest,
  status = excluded.status
RETURNING requested_sessions
)sql";

// A repeated artifact leaves the stored row as it was, with its first retrieval time, state and
// detail. The caller learns of this from the change count.
constexpr std::string_view insert_evidence_artifact_sql = R"sql(
INSERT INTO evidence_artifact (provider, dataset, policy_category, symbol, effective_at, retrieved_at_unix_ms,
                               source_uri, raw_path, source_digest, evidence_state, detail)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, dataset, policy_category, symbol, effective_at, source_digest) DO NOTHING
)sql";

// The cursor follows the latest commit in full, even when the artifact beside it was already
// known.
constexpr std::string_view upsert_evidence_cursor_sql = R"sql(
INSERT INTO evidence_import_cursor (provider, dataset, symbol, last_complete_effective_at, retrieved_at_unix_ms,
                                    source_digest, status, detail)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider, dataset, symbol) DO UPDATE SET
  last_complete_effective_at = excluded.last_complete_effective_at,
  retrieved_at_unix_ms = excluded.retrieved_at_unix_ms,
  source_digest = excluded.source_digest,
  status = excluded.status,
  detail = excluded.detail
)sql";

// acquire_provider_request reads these columns by position, so their order is part of its code.
constexpr std::string_view read_rate_limit_sql = R"sql(
SELECT quota_per_minute, window_started_at_unix_ms, requests_used, cooldown_until_unix_ms, lease_owner
FROM provider_rate_limit WHERE provider = ?
)sql";

constexpr std::string_view upsert_rate_limit_sql = R"sql(
INSERT INTO provider_rate_limit (provider, quota_per_minute, window_started_at_unix_ms, requests_used,
                                 cooldown_until_unix_ms, lease_owner)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (provider) DO UPDATE SET
  quota_per_minute = excluded.quota_per_minute,
  window_started_at_unix_ms = excluded.window_started_at_unix_ms,
  requests_used = excluded.requests_used,
  cooldown_until_unix_ms = excluded.cooldown_until_unix_ms,
  lease_owner = excluded.lease_owner
)sql";

// The correlated subquery leaves one revision per session before LIMIT applies, so corrected bars
// don't use up places: with limit 2, a last session of three revisions and the one before it are
// both returned. The inner query takes the newest sessions in descending order, and the outer one
// turns them oldest first.
constexpr std::string_view recent_bars_latest_sql = R"sql(
SELECT session, revision, open, high, low, close, previous_close, volume, amount, amount_available,
       retrieved_at_unix_ms, source_digest, row_digest
FROM (
  SELECT b.session, b.revision, b.open, b.high, b.low, b.close, b.previous_close, b.volume, b.amount,
         b.amount_available, b.retrieved_at_unix_ms, b.source_digest, b.row_digest
  FROM daily_bar AS b
  WHERE b.provider = ?1 AND b.symbol = ?2
    AND b.revision = (SELECT MAX(r.revision) FROM daily_bar AS r
                      WHERE r.provider = b.provider AND r.symbol = b.symbol AND r.session = b.session)
  ORDER BY b.session DESC
  LIMIT ?3
)
ORDER BY session ASC
)sql";

// Prefers a revision whose amount is available and takes the highest revision among equals. If
// revision 1 has an amount and revision 2 came from a history import without one, this picks 1
// where the other query picks 2. When no revision has an amount, both pick the same row.
constexpr std::string_view recent_bars_amount_first_sql = R"sql(
SELECT session, revision, open, high, low, close, previous_close, volume, amount, amount_available,
       retrieved_at_unix_ms, source_digest, row_digest
FROM (
  SELECT b.session, b.revision, b.open, b.high, b.low, b.close, b.previous_close, b.volume, b.amount,
         b.amount_available, b.retrieved_at_unix_ms, b.source_digest, b.row_digest
  FROM daily_bar AS b
  WHERE b.provider = ?1 AND b.symbol = ?2
    AND b.revision = (SELECT r.revision FROM daily_bar AS r
                      WHERE r.provider = b.provider AND r.symbol = b.symbol AND r.session = b.session
                      ORDER BY r.amount_available DESC, r.revision DESC LIMIT 1)
  ORDER BY b.session DESC
  LIMIT ?3
)
ORDER BY session ASC
)sql";

// ---- Statement helpers ---------------------------------------------------------

[[nodiscard]] StoreResult<Statement> prepare_bound(MarketStore& store, std::string_view prepare_step,
                                                   std::string_view sql, std::string_view bind_step,
                                                   std::initializer_list<SqlValue> values) {
  // Compiling and binding carry separate step names so that a message shows which of the two
  // failed. A failed bind has already finalized the statement.
  auto statement = store.prepare(prepare_step, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind_all(*statement, values, bind_step); !bound) return std::unexpected(std::move(bound.error()));
  return statement;
}

// One statement of a write operation that runs once a row: prepared for the
// first row and reset for every later one, so an operation compiles its SQL
// once rather than once a row. It is prepared on first use, so every failure
// keeps the step name and the place in the order it had when each row
// prepared its own statement.
class RowStatement {
 public:
  // The names and the SQL are kept as views and the store as a reference, so they must outlive
  // this object; the callers pass literals and constants.
  RowStatement(MarketStore& store, std::string_view prepare_step, std::string_view sql, std::string_view bind_step)
      : store_(store), prepare_step_(prepare_step), sql_(sql), bind_step_(bind_step) {}

  [[nodiscard]] StoreResult<void> bind(std::initializer_list<SqlValue> values) {
    // An empty handle means that no row has been bound yet. From the second row on, the statement
    // was reset by execute, and that must happen between two binds because SQLite refuses to bind
    // to a statement that is still running.
    if (!statement_.get()) {
      auto prepared = store_.prepare(prepare_step_, sql_);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      statement_ = std::move(*prepared);
    }
    return bind_all(statement_, values, bind_step_);
  }

  // Leaves the statement ready for the next bind on success and finalized on failure.
  [[nodiscard]] StoreResult<void> execute(std::string_view step) { return execute_and_reset(statement_, step); }

 private:
  MarketStore& store_;
  std::string_view prepare_step_;
  std::string_view sql_;
  std::string_view bind_step_;
  Statement statement_;
};

// The alternative is named explicitly because the variant holds several number types, and the one
// chosen decides which SQLite bind function bind_all calls.
SqlValue sql_int(std::int32_t v) { return SqlValue(std::in_place_type<std::int32_t>, v); }
SqlValue sql_int64(std::int64_t v) { return SqlValue(std::in_place_type<std::int64_t>, v); }
SqlValue sql_double(double v) { return SqlValue(std::in_place_type<double>, v); }

// A step that yields neither a row nor the end of the rows is a failure of
// the read, never an empty or shorter result: a truncated universe or a lost
// lease row would otherwise pass for the truth.
MarketStoreError step_failure(Statement& statement, std::string_view step) {
  // The error is read before the statement is finalized, since finalizing is another call that can
  // change what the connection reports. The connection comes from the statement, so the readers
  // below don't need the store.
  MarketStoreError error = database_failure(sqlite3_db_handle(statement.get()), step);
  statement.finalize();
  return error;
}

// Reads the single row a statement yields with `read`, or nothing when it
// yields none.
template <class F>
auto first_row(Statement& statement, std::string_view step, F&& read)
    -> StoreResult<std::optional<decltype(read(statement))>> {
  // Steps once, so a second row would be ignored; the queries used here select by a full key or
  // aggregate. No row gives an empty optional, which is a success. The row is read before finalize
  // because SQLite's column pointers end with it.
  std::optional<decltype(read(statement))> out;
  int rc = statement.step();
  if (rc == SQLITE_ROW) {
    out = read(statement);
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(step_failure(statement, step));
  }
  statement.finalize();
  return out;
}

// Reads every row a statement yields with `read`, in order.
template <class F>
auto all_rows(Statement& statement, std::string_view step, F&& read)
    -> StoreResult<std::vector<decltype(read(statement))>> {
  // When a step fails midway, the rows already read are dropped and the error is returned alone.
  std::vector<decltype(read(statement))> out;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) out.push_back(read(statement));
  if (rc != SQLITE_DONE) return std::unexpected(step_failure(statement, step));
  statement.finalize();
  return out;
}

}  // namespace

// ---- SQL values ------------------------------------------------------------------

// A lone surrogate kept by the JSON reader has no UTF-8 form; it is stored as
// U+FFFD, as the digests hash it, so that no column ever holds bytes that read
// back as "<invalid-utf8>".
SqlValue sql_text(std::string_view s) {
  // The text is scanned first, so a string without surrogates is copied unchanged. Either way the
  // value owns its text.
  if (tessary::text::holds_surrogate(s)) return SqlText{tessary::text::replace_lone_surrogates(s)};
  return SqlText{std::string(s)};
}

SqlBytes sql_bytes(std::string_view s) { return SqlBytes(s.begin(), s.end()); }

// One bad byte replaces the whole value with the marker, not just that byte, so damaged text can't
// pass for a slightly different name or digest.
std::string decode_sql_text(std::string_view bytes) {
  if (!tessary::text::valid_utf8(bytes)) return "<invalid-utf8>";
  return std::string(bytes);
}

std::string decode_sql_text(std::span<const std::uint8_t> bytes) {
  return decode_sql_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sqlite_message(sqlite3* connection) {
  // SQLite owns this text and may overwrite it on the next call, so it is copied at once. A null
  // pointer gives an empty message.
  const char* message = sqlite3_errmsg(connection);
  return decode_sql_text(std::string_view(message ? message : ""));
}

// ---- Statement -------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The statement held so far is finalized before the other is taken over, or its handle would leak.
// Without the self check, assigning a statement to itself would finalize it and leave it empty.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// An empty statement answers SQLITE_MISUSE, which is neither a row nor the end, so the callers
// take the ordinary failure path.
int Statement::step() noexcept { return handle_ ? sqlite3_step(handle_) : SQLITE_MISUSE; }

void Statement::reset() noexcept {
  if (!handle_) return;
  // The code sqlite3_reset returns repeats the last step's, which the caller
  // has judged already.
  sqlite3_reset(handle_);
  // Resetting keeps the bound values, so they are cleared separately; otherwise a parameter left
  // unbound for the next row would silently reuse the previous row's value.
  sqlite3_clear_bindings(handle_);
}

void Statement::finalize() noexcept {
  // The handle is set to null as it is passed on, so a second call does nothing. The error paths
  // depend on this, because they may finalize a statement that is already finished.
  if (handle_) sqlite3_finalize(std::exchange(handle_, nullptr));
}

StoreResult<void> bind_all(Statement& statement, std::span<const SqlValue> values, std::string_view step) {
  sqlite3_stmt* handle = statement.get();
  // SQLite numbers its parameters from 1, not 0.
  int index = 1;
  for (const SqlValue& value : values) {
    // An empty statement keeps this code and so fails on its first value without a call into
    // SQLite.
    int rc = SQLITE_MISUSE;
    if (handle) {
      rc = std::visit(
          [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SqlNull>) {
              return sqlite3_bind_null(handle, index);
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
              return sqlite3_bind_int(handle, index, v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              return sqlite3_bind_int64(handle, index, v);
            } else if constexpr (std::is_same_v<V, double>) {
              return sqlite3_bind_double(handle, index, v);
            } else if constexpr (std::is_same_v<V, SqlText>) {
              // SQLITE_TRANSIENT makes SQLite copy the text during the call. The callers pass
              // temporary lists that are gone before the statement is stepped, so a borrowed
              // pointer would dangle. The explicit length keeps embedded zero characters, and an
              // empty string is bound as empty text, not as NULL.
              return sqlite3_bind_text64(handle, index, v.utf8.data(), v.utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              // A null data pointer would bind NULL; an empty blob must stay a blob.
              if (v.bytes.empty()) return sqlite3_bind_zeroblob(handle, index, 0);
              return sqlite3_bind_blob64(handle, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            }
          },
          value);
    }
    // The statement is finalized so that it can't be run with part of its values bound. The
    // message is a fixed text after the step name and has no SQLite code.
    if (rc != SQLITE_OK) {
      statement.finalize();
      return std::unexpected(operation_failed(joined(step, ": failed to bind SQL values")));
    }
    ++index;
  }
  return {};
}

// The list's array lives until the call ends, which is long enough because the values are bound
// before it returns.
StoreResult<void> bind_all(Statement& statement, std::initializer_list<SqlValue> values, std::string_view step) {
  return bind_all(statement, std::span<const SqlValue>(values.begin(), values.size()), step);
}

// Runs a statement once and ends it whatever the outcome. A returned row also counts as success,
// but its content is lost here, so a caller that needs it has to step the statement itself, as
// ingest_symbol_history does.
StoreResult<void> execute_statement(Statement& statement, std::string_view step) {
  int rc = statement.step();
  statement.finalize();
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return {};
  return std::unexpected(operation_failed(joined(step, ": failed to execute statement")));
}

// Judges the outcome as execute_statement does, but keeps the compiled statement after a success
// so that the next row can use it.
StoreResult<void> execute_and_reset(Statement& statement, std::string_view step) {
  int rc = statement.step();
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    statement.reset();
    return {};
  }
  statement.finalize();
  return std::unexpected(operation_failed(joined(step, ": failed to execute statement")));
}

std::string text_column(const Statement& statement, int column) {
  // The text must be fetched before its size: asking for the text may convert the value, and the
  // size then refers to the converted form. NULL and empty text both come back as an empty string.
  const unsigned char* text = sqlite3_column_text(statement.get(), column);
  int size = sqlite3_column_bytes(statement.get(), column);
  if (!text || size <= 0) return {};
  return decode_sql_text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)));
}

std::int64_t int64_column(const Statement& statement, int column) {
  // The type is checked first because SQLite would otherwise convert: text such as '12' gives 0
  // here, not 12.
  if (sqlite3_column_type(statement.get(), column) != SQLITE_INTEGER) return 0;
  return sqlite3_column_int64(statement.get(), column);
}

double double_column(const Statement& statement, int column) {
  // Integers are widened to double. NULL, text and blobs give 0.0 and are not converted.
  switch (sqlite3_column_type(statement.get(), column)) {
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement.get(), column);
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(statement.get(), column));
    default:
      return 0.0;
  }
}

std::int32_t int32_column(const Statement& statement, int column) {
  // Has no type check, unlike the 64-bit reader: SQLite converts the value and gives 0 for NULL,
  // which the sums in evidence_dataset_coverage depend on. Of a value beyond 32 bits, the low 32
  // bits remain.
  return sqlite3_column_int(statement.get(), column);
}

// ---- Input checks ----------------------------------------------------------------

bool valid_session(std::string_view session) { return evidence::session_shaped(session); }

// The prefix has 7 characters and a SHA-256 digest in hexadecimal has 64, which makes 71. Prefix
// and length are compared; the digits themselves are not looked at.
bool valid_digest(std::string_view digest) {
  return digest.starts_with("sha256:") && tessary::text::utf16_length(digest) == 71;
}

bool valid_daily_bar(const DailyBarInput& bar) {
  if (is_blank(bar.symbol) || is_blank(bar.name) || is_blank(bar.board)) return false;
  // An infinite price or quantity would satisfy the ordering checks and then be
  // stored as a value no reader can compute with.
  for (double v : {bar.open, bar.high, bar.low, bar.close, bar.previous_close, bar.volume, bar.amount})
    if (!finite(v)) return false;
  // The high must reach both open and close, and the low may exceed neither, which also puts low
  // at or below high. Open 10, high 11, low 9 and close 10.5 pass; a high of 10.2 with that close
  // fails. Zero is accepted for prices and quantities.
  return bar.open >= 0 && bar.high >= bar.open && bar.high >= bar.close && bar.low >= 0 && bar.low <= bar.open &&
         bar.low <= bar.close && bar.previous_close >= 0 && bar.volume >= 0 && bar.amount >= 0 &&
         valid_digest(bar.row_digest);
}

// The same five words as in the CHECK of evidence_artifact; a word added in one place alone would
// be refused by the other.
bool valid_evidence_state(std::string_view state) {
  return state == "observed" || state == "unknown" || state == "stale" || state == "conflicted" ||
         state == "unlicensed";
}

StoreResult<void> validate_universe_input(std::string_view provider, std::string_view session,
                                          std::int64_t retrieved_at_unix_ms, std::string_view source_digest,
                                          std::span<const SecurityIdentityInput> identities) {
  // Metadata is judged before the entries, so an incomplete call gives this message whatever its
  // list contains. An empty universe is refused too.
  if (is_blank(provider) || !valid_session(session) || retrieved_at_unix_ms <= 0 || !valid_digest(source_digest) ||
      identities.empty()) {
    return std::unexpected(invalid_input("security universe metadata is incomplete"));
  }
  // Holds views of the callers' strings, which stay in place for the whole loop, so no symbol is
  // copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(identities.size());
  for (const SecurityIdentityInput& identity : identities) {
    if (is_blank(identity.symbol) || is_blank(identity.name) || is_blank(identity.board))
      return std::unexpected(invalid_input("security universe contains a blank identity"));
    // insert reports false for a symbol seen before. A duplicate would make the second entry
    // overwrite the first, and the reported number of identities would be too high.
    if (!seen.insert(identity.symbol).second)
      return std::unexpected(invalid_input("duplicate security universe symbol " + identity.symbol));
  }
  return {};
}

// Works like the universe check, with the dataset added and each bar checked in full. A bar's
// values are judged before its symbol is compared with earlier ones, so an invalid duplicate is
// reported as invalid.
StoreResult<void> validate_session_input(std::string_view provider, std::string_view dataset,
                                         std::string_view session, std::int64_t retrieved_at_unix_ms,
                                         std::string_view source_digest, std::span<const DailyBarInput> bars) {
  if (is_blank(provider) || is_blank(dataset) || !valid_session(session) || retrieved_at_unix_ms <= 0 ||
      !valid_digest(source_digest) || bars.empty()) {
    return std::unexpected(invalid_input("daily session metadata is incomplete"));
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(bars.size());
  for (const DailyBarInput& bar : bars) {
    if (!valid_daily_bar(bar)) return std::unexpected(invalid_input("invalid daily bar for " + bar.symbol));
    // Duplicates have to be stopped here because ingest_daily_session compares the number of bars
    // with the number of distinct symbols stored: two bars for one symbol would give 2 against 1.
    if (!seen.insert(bar.symbol).second) return std::unexpected(invalid_input("duplicate daily bar for " + bar.symbol));
  }
  return {};
}

StoreResult<void> validate_evidence_artifact(const EvidenceArtifactRecord& record, std::string_view cursor_status,
                                             std::string_view cursor_detail) {
  // One message covers all of these rules, so it doesn't tell which field failed. The cursor's
  // status and detail are checked along with the record because both rows are written in one
  // transaction.
  bool ok = !is_blank(record.provider) && !is_blank(record.dataset) &&
            policy_evidence::is_required_category(record.policy_category) && !is_blank(record.symbol) &&
            !is_blank(record.effective_at) && record.retrieved_at_unix_ms >= 1 && !is_blank(record.source_uri) &&
            !is_blank(record.raw_path) && valid_digest(record.source_digest) &&
            valid_evidence_state(record.evidence_state) && !is_blank(record.detail) &&
            (cursor_status == "complete" || cursor_status == "partial" || cursor_status == "failed") &&
            !is_blank(cursor_detail);
  if (!ok) return std::unexpected(invalid_input("policy evidence artifact metadata is incomplete"));
  return {};
}

StoreResult<void> validate_rate_limit_input(std::string_view provider, std::int32_t quota_per_minute,
                                            std::int64_t now_unix_ms, std::string_view lease_owner) {
  // Quotas from 1 to 600 are accepted, both ends included. The time must be positive.
  if (now_unix_ms < 1 || quota_per_minute < 1 || quota_per_minute > 600 || is_blank(provider) ||
      is_blank(lease_owner)) {
    return std::unexpected(invalid_input("provider rate-limit input is invalid"));
  }
  return {};
}

StoreResult<void> validate_symbol_history_input(std::string_view provider, const SecurityIdentity& security,
                                                std::int64_t retrieved_at_unix_ms, std::string_view source_digest,
                                                std::span<const HistoricalDailyBarInput> bars) {
  // The bars are stored under the provider argument together with the security's symbol, so an
  // identity of another provider would attach them to the wrong security.
  if (is_blank(provider) || provider != security.provider || retrieved_at_unix_ms <= 0 ||
      !valid_digest(source_digest) || bars.empty()) {
    return std::unexpected(invalid_input("symbol history metadata is incomplete"));
  }
  // Points into the caller's span, whose elements stay in place during the loop. It is null for
  // the first bar, which has nothing to be compared with.
  const std::string* previous = nullptr;
  for (const HistoricalDailyBarInput& bar : bars) {
    // The range rules are written as negated comparisons, which a NaN would pass because comparing
    // with it is false. The finite checks in front of them keep NaN and infinities out. There is
    // no amount to check in a historical bar.
    bool values_ok = valid_session(bar.session) && finite(bar.open) && finite(bar.high) && finite(bar.low) &&
                     finite(bar.close) && finite(bar.previous_close) && finite(bar.volume) && !(bar.open < 0) &&
                     !(bar.high < bar.open) && !(bar.high < bar.close) && !(bar.low < 0) && !(bar.low > bar.open) &&
                     !(bar.low > bar.close) && !(bar.previous_close < 0) && !(bar.volume < 0) &&
                     valid_digest(bar.row_digest);
    if (!values_ok) {
      return std::unexpected(
          invalid_input("invalid historical daily bar for " + security.symbol + " " + bar.session));
    }
    // Strictly ascending implies unique, so one comparison with the previous
    // session covers both rules.
    if (previous && tessary::text::compare_code_units(*previous, bar.session) >= 0)
      return std::unexpected(invalid_input("symbol history sessions must be unique and ascending"));
    previous = &bar.session;
  }
  return {};
}

// ---- MarketStore: connection ------------------------------------------------------

MarketStore::MarketStore(MarketStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

// Closes the connection held so far before it takes over the other one. The source is left with a
// null connection, for which close does nothing.
MarketStore& MarketStore::operator=(MarketStore&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void MarketStore::close() noexcept {
  // sqlite3_close_v2 lets a statement that someone still holds finish on its
  // own; the store never holds one between operations.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

StoreResult<MarketStore> MarketStore::open(std::string_view path, SchemaTarget target) {
  if (is_blank(path)) return std::unexpected(invalid_input("market-store path must not be blank"));
  // SQLite needs a terminated string, which a view doesn't guarantee. The copy also goes into the
  // failure message and then becomes the store's path.
  std::string file(path);
  sqlite3* db = nullptr;
  // SQLite can hand back a connection even when opening fails, because the error is kept in it, so
  // it is closed on this path too. Closing a null connection does nothing.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::unexpected(
        MarketStoreError{MarketStoreError::Kind::DatabaseOpenFailed, "failed to open SQLite database at " + file});
  }
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
    sqlite3_close(db);
    return std::unexpected(
        MarketStoreError{MarketStoreError::Kind::DatabaseOpenFailed, "failed to configure SQLite busy timeout"});
  }
  MarketStore store(db, std::move(file));
  // Any failure from here on drops `store`, which closes the connection.
  if (auto r = store.exec("enable foreign keys", "PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  if (!enable_wal(db)) return std::unexpected(store.fail_database("enable WAL"));
  if (auto r = store.exec("configure durable sync", "PRAGMA synchronous = FULL"); !r)
    return std::unexpected(r.error());
  // Comes last because the schema scripts write and should already run with the journal, sync and
  // foreign-key settings above.
  if (auto r = store.migrate(target); !r) return std::unexpected(r.error());
  return store;
}

// Each version script runs in one transaction together with its
// schema_migration row, so a failure or a crash part-way leaves the file at the
// previous version, whole and openable. The version is read again once the
// write lock is held: a concurrent opener may have applied the script while
// this one waited, and then there is nothing left to do.
StoreResult<void> MarketStore::migrate(SchemaTarget target) {
  constexpr std::string_view v1_step = "create market-store schema";
  {
    // The first script runs even on a file that is up to date, so opening a store takes the write
    // lock once. It also creates schema_migration, which schema_version reads below.
    auto tx = Transaction::begin(*this, v1_step);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = exec(v1_step, schema_v1); !r) return std::unexpected(tx->fail(r.error()));
    if (auto r = tx->commit_step(v1_step); !r) return r;
  }
  for (const VersionScript& script : upgrade_scripts) {
    // A file at version 2 opened with target 4 skips script 2 and applies 3 and 4. With target 3
    // the loop ends before script 4. A file already above the target stays as it is.
    if (script.version > static_cast<std::int32_t>(target)) break;
    auto current = schema_version();
    if (!current) return std::unexpected(current.error());
    // This first look is made without the lock, so a file that is up to date needs no further
    // write transaction.
    if (*current >= script.version) continue;
    auto tx = Transaction::begin(*this, script.step);
    if (!tx) return std::unexpected(tx.error());
    auto locked = schema_version();
    if (!locked) return std::unexpected(tx->fail(locked.error()));
    // If another opener was faster, the transaction stays empty and is simply committed. Running
    // the script again would fail, because it creates tables or columns that now exist.
    if (*locked < script.version) {
      if (auto r = exec(script.step, script.sql); !r) return std::unexpected(tx->fail(r.error()));
    }
    if (auto r = tx->commit_step(script.step); !r) return r;
  }
  return {};
}

StoreResult<std::int32_t> MarketStore::schema_version() {
  // COALESCE turns the NULL that MAX gives for an empty table into 0.
  auto statement = prepare("read schema version", "SELECT COALESCE(MAX(version), 0) FROM schema_migration");
  if (!statement) return std::unexpected(statement.error());
  auto row = first_row(*statement, "read schema version", [](Statement& s) { return int32_column(s, 0); });
  if (!row) return std::unexpected(row.error());
  return row->value_or(0);
}

StoreResult<void> MarketStore::exec(std::string_view step, std::string_view sql) {
  // The copy supplies the terminating zero that sqlite3_exec needs. It runs the statements of a
  // script in order and stops at the first failure without undoing the earlier ones, so a script
  // with several statements needs a transaction around it.
  std::string script(sql);
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(fail_database(step));
  return {};
}

StoreResult<Statement> MarketStore::prepare(std::string_view step, std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  // The length is passed, so the view needn't be terminated. No tail pointer is taken, so only the
  // first statement of the text would be compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) != SQLITE_OK) {
    // The error is taken before finalize, which is itself a call on the connection. After a failed
    // compile the handle is null, and finalizing null does nothing.
    MarketStoreError error = fail_database(step);
    sqlite3_finalize(handle);
    return std::unexpected(std::move(error));
  }
  return Statement(handle);
}

MarketStoreError MarketStore::fail_database(std::string_view step) const { return database_failure(db_, step); }

MarketStoreError MarketStore::rollback_after(MarketStoreError error) {
  // The error was built earlier and is passed by value, so this statement can't change it. Its own
  // result is ignored: after some errors SQLite has already rolled back by itself, and ROLLBACK
  // then fails without harm.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

// ---- Transaction -------------------------------------------------------------------

StoreResult<Transaction> Transaction::begin(MarketStore& store, std::string_view begin_step) {
  // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
  // so another connection could change the file between a read and the write based on it. Revision
  // numbers, rowid counts and the quota check rely on this.
  if (auto r = store.exec(begin_step, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(store);
}

// The moved-from object loses its store, or its destructor would roll back the transaction that
// now belongs to the new one.
Transaction::Transaction(Transaction&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}

Transaction::~Transaction() {
  // Covers an exit without commit or fail. Those two clear store_, so a finished transaction isn't
  // rolled back a second time.
  if (store_) sqlite3_exec(store_->connection(), "ROLLBACK", nullptr, nullptr, nullptr);
}

StoreResult<void> Transaction::commit(std::string_view failure_text) {
  // The store is released before COMMIT runs, so the destructor stays out of it whatever the
  // outcome. A COMMIT that fails, for instance as busy, can leave the transaction open, so it is
  // rolled back explicitly.
  MarketStore* store = std::exchange(store_, nullptr);
  if (sqlite3_exec(store->connection(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  return std::unexpected(
      store->rollback_after(MarketStoreError{MarketStoreError::Kind::TransactionFailed, std::string(failure_text)}));
}

// The variant for schema steps: it reports SQLite's code and message under the step name, where
// commit gives a fixed text and the kind TransactionFailed.
StoreResult<void> Transaction::commit_step(std::string_view step) {
  MarketStore* store = std::exchange(store_, nullptr);
  if (sqlite3_exec(store->connection(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  // The message is built as the argument, so it is read from the connection before the rollback
  // inside the call replaces it.
  return std::unexpected(store->rollback_after(store->fail_database(step)));
}

// Rolls back and gives the error back, so that a caller can end the transaction and return in one
// expression. The transaction is used up afterwards: neither commit nor fail may follow.
MarketStoreError Transaction::fail(MarketStoreError error) {
  MarketStore* store = std::exchange(store_, nullptr);
  return store->rollback_after(std::move(error));
}

// ---- Reads -------------------------------------------------------------------------

StoreResult<std::vector<SecurityIdentity>> MarketStore::securities(std::string_view provider) {
  auto statement = prepare_bound(*this, "read security universe",
                                 "SELECT symbol, name, board, first_seen_session, last_seen_session, source_digest "
                                 "FROM security_master WHERE provider = ? ORDER BY symbol",
                                 "bind security universe lookup", {sql_text(provider)});
  if (!statement) return std::unexpected(statement.error());
  // The provider isn't selected because it equals the argument in each row. The column numbers
  // follow the SELECT list, so the two must be changed together.
  return all_rows(*statement, "read security universe", [&](Statement& s) {
    return SecurityIdentity{std::string(provider), text_column(s, 0), text_column(s, 1), text_column(s, 2),
                            text_column(s, 3),     text_column(s, 4), text_column(s, 5)};
  });
}

StoreResult<std::optional<SecurityIdentity>> MarketStore::security_identity(std::string_view provider,
                                                                            std::string_view symbol) {
  auto statement = prepare_bound(*this, "read security identity",
                                 "SELECT name, board, first_seen_session, last_seen_session, source_digest "
                                 "FROM security_master WHERE provider = ? AND symbol = ?",
                                 "bind security identity lookup", {sql_text(provider), sql_text(symbol)});
  if (!statement) return std::unexpected(statement.error());
  // An unknown security gives an empty optional; an error means that the read itself failed.
  return first_row(*statement, "read security identity", [&](Statement& s) {
    return SecurityIdentity{std::string(provider), std::string(symbol), text_column(s, 0), text_column(s, 1),
                            text_column(s, 2),      text_column(s, 3),  text_column(s, 4)};
  });
}

StoreResult<std::optional<ProviderCursor>> MarketStore::provider_cursor(std::string_view provider,
                                                                        std::string_view dataset) {
  auto statement = prepare_bound(*this, "read provider cursor",
                                 "SELECT last_complete_session, cursor, retrieved_at_unix_ms, source_digest "
                                 "FROM provider_cursor WHERE provider = ? AND dataset = ?",
                                 "bind provider cursor lookup", {sql_text(provider), sql_text(dataset)});
  if (!statement) return std::unexpected(statement.error());
  // Column 0 is the session and column 1 the cursor text. ingest_daily_session writes the same
  // session into both.
  return first_row(*statement, "read provider cursor", [&](Statement& s) {
    return ProviderCursor{std::string(provider), std::string(dataset), text_column(s, 0),
                          text_column(s, 1),     int64_column(s, 2),   text_column(s, 3)};
  });
}

StoreResult<std::optional<SessionCommit>> MarketStore::session_commit(std::string_view provider,
                                                                      std::string_view dataset,
                                                                      std::string_view session) {
  auto statement = prepare_bound(
      *this, "read session commit",
      "SELECT expected_count, stored_count, source_digest, status, committed_at_unix_ms "
      "FROM session_commit WHERE provider = ? AND dataset = ? AND session = ?",
      "bind session commit lookup", {sql_text(provider), sql_text(dataset), sql_text(session)});
  if (!statement) return std::unexpected(statement.error());
  // The row is written in the same transaction as the session's bars and cursors, so finding it
  // means that they were committed with it.
  return first_row(*statement, "read session commit", [&](Statement& s) {
    return SessionCommit{std::string(provider), std::string(dataset), std::string(session), int32_column(s, 0),
                         int32_column(s, 1),    text_column(s, 2),    text_column(s, 3),    int64_column(s, 4)};
  });
}

StoreResult<MarketHistoryCoverage> MarketStore::history_coverage(std::string_view provider) {
  // One statement, so the six figures describe one state of the file.
  auto statement = prepare_bound(*this, "read market history coverage",
                                 "SELECT "
                                 "(SELECT COUNT(*) FROM security_master WHERE provider = ?), "
                                 "(SELECT COUNT(DISTINCT symbol) FROM daily_bar WHERE provider = ?), "
                                 "(SELECT COUNT(*) FROM symbol_history_cursor WHERE provider = ?), "
                                 "(SELECT COUNT(*) FROM daily_bar WHERE provider = ?), "
                                 "(SELECT COALESCE(MIN(session), '') FROM daily_bar WHERE provider = ?), "
                                 "(SELECT COALESCE(MAX(session), '') FROM daily_bar WHERE provider = ?)",
                                 "bind market history coverage",
                                 {sql_text(provider), sql_text(provider), sql_text(provider), sql_text(provider),
                                  sql_text(provider), sql_text(provider)});
  if (!statement) return std::unexpected(statement.error());
  // A SELECT without FROM yields one row even for an unknown provider: the counts are 0, and
  // COALESCE turns the missing first and last sessions into empty text.
  auto row = first_row(*statement, "read market history coverage", [&](Statement& s) {
    return MarketHistoryCoverage{std::string(provider), int32_column(s, 0), int32_column(s, 1), int32_column(s, 2),
                                 int32_column(s, 3),    text_column(s, 4),  text_column(s, 5)};
  });
  if (!row) return std::unexpected(row.error());
  return row->value_or(MarketHistoryCoverage{std::string(provider), 0, 0, 0, 0, "", ""});
}

StoreResult<std::optional<SymbolHistoryCursor>> MarketStore::symbol_history_cursor(std::string_view provider,
                                                                                   std::string_view symbol,
                                                                                   CursorColumns columns) {
  // requested_sessions came with schema version 4. On a version 3 file a statement that names it
  // wouldn't compile, so the caller says which set of columns to read.
  bool with_depth = columns == CursorColumns::WithRequestedSessions;
  std::string_view sql = with_depth ? "SELECT last_complete_session, bars_stored, requested_sessions, "
                                      "retrieved_at_unix_ms, source_digest, status "
                                      "FROM symbol_history_cursor WHERE provider = ? AND symbol = ?"
                                    : "SELECT last_complete_session, bars_stored, "
                                      "retrieved_at_unix_ms, source_digest, status "
                                      "FROM symbol_history_cursor WHERE provider = ? AND symbol = ?";
  auto statement = prepare_bound(*this, "read symbol history cursor", sql, "bind symbol history cursor lookup",
                                 {sql_text(provider), sql_text(symbol)});
  if (!statement) return std::unexpected(statement.error());
  return first_row(*statement, "read symbol history cursor", [&](Statement& s) {
    SymbolHistoryCursor cursor;
    cursor.provider = std::string(provider);
    cursor.symbol = std::string(symbol);
    // A running index, because the optional column shifts the ones after it: the retrieval time is
    // column 3 with the depth and column 2 without. The reads must stay in SELECT order.
    int c = 0;
    cursor.last_complete_session = text_column(s, c++);
    cursor.bars_stored = int32_column(s, c++);
    // Without the column, requested_sessions keeps the default of its type.
    if (with_depth) cursor.requested_sessions = int32_column(s, c++);
    cursor.retrieved_at_unix_ms = int64_column(s, c++);
    cursor.source_digest = text_column(s, c++);
    cursor.status = text_column(s, c++);
    return cursor;
  });
}

StoreResult<std::vector<DailyBarRecord>> MarketStore::recent_daily_bars(std::string_view provider,
                                                                        std::string_view symbol, std::int32_t limit,
                                                                        RevisionRule rule) {
  // A negative LIMIT means no limit in SQLite, so limits below 1 are refused instead of being
  // passed on.
  if (is_blank(provider) || is_blank(symbol) || limit < 1)
    return std::unexpected(invalid_input("recent daily-bar lookup is invalid"));
  std::string_view sql = rule == RevisionRule::Latest ? recent_bars_latest_sql : recent_bars_amount_first_sql;
  auto statement = prepare_bound(*this, "read recent daily bars", sql, "bind recent daily-bar lookup",
                                 {sql_text(provider), sql_text(symbol), sql_int(limit)});
  if (!statement) return std::unexpected(statement.error());
  // Both queries list the same columns in the same order, so one reader serves them. A change to
  // one list has to be made in the other and in these numbers.
  return all_rows(*statement, "read recent daily bars", [&](const Statement& s) {
    DailyBarRecord bar;
    bar.provider = std::string(provider);
    bar.symbol = std::string(symbol);
    bar.session = text_column(s, 0);
    bar.revision = int32_column(s, 1);
    bar.open = double_column(s, 2);
    bar.high = double_column(s, 3);
    bar.low = double_column(s, 4);
    bar.close = double_column(s, 5);
    bar.previous_close = double_column(s, 6);
    bar.volume = double_column(s, 7);
    bar.amount = double_column(s, 8);
    // When this is false, the amount read above is a stored placeholder, as with the 0 of the
    // history import, and not a traded value.
    bar.amount_available = int32_column(s, 9) == 1;
    bar.retrieved_at_unix_ms = int64_column(s, 10);
    bar.source_digest = text_column(s, 11);
    bar.row_digest = text_column(s, 12);
    return bar;
  });
}

StoreResult<std::optional<EvidenceImportCursor>> MarketStore::evidence_import_cursor(std::string_view provider,
                                                                                     std::string_view dataset,
                                                                                     std::string_view symbol) {
  auto statement = prepare_bound(
      *this, "read evidence import cursor",
      "SELECT last_complete_effective_at, retrieved_at_unix_ms, source_digest, status, detail "
      "FROM evidence_import_cursor WHERE provider = ? AND dataset = ? AND symbol = ?",
      "bind evidence import cursor lookup", {sql_text(provider), sql_text(dataset), sql_text(symbol)});
  if (!statement) return std::unexpected(statement.error());
  // Empty when nothing has been committed yet for this provider, dataset and symbol. The policy
  // category takes no part in the lookup.
  return first_row(*statement, "read evidence import cursor", [&](Statement& s) {
    return EvidenceImportCursor{std::string(provider), std::string(dataset), std::string(symbol),
                                text_column(s, 0),     int64_column(s, 1),   text_column(s, 2),
                                text_column(s, 3),     text_column(s, 4)};
  });
}

StoreResult<EvidenceDatasetCoverage> MarketStore::evidence_dataset_coverage(std::string_view provider,
                                                                            std::string_view dataset,
                                                                            std::string_view policy_category) {
  // An aggregate without GROUP BY yields one row even if nothing matches; the two sums are then
  // NULL and int32_column reads them as 0. The state column can't be NULL, so the sums add up to
  // the first count: three artifacts for two symbols, one of them 'stale', give 3, 2, 2 and 1.
  auto statement = prepare_bound(
      *this, "read evidence dataset coverage",
      "SELECT COUNT(*), COUNT(DISTINCT symbol), "
      "SUM(CASE WHEN evidence_state = 'observed' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN evidence_state <> 'observed' THEN 1 ELSE 0 END), "
      "COALESCE(MAX(effective_at), '') "
      "FROM evidence_artifact WHERE provider = ? AND dataset = ? AND policy_category = ?",
      "bind evidence dataset coverage lookup", {sql_text(provider), sql_text(dataset), sql_text(policy_category)});
  if (!statement) return std::unexpected(statement.error());
  auto row = first_row(*statement, "read evidence dataset coverage", [&](Statement& s) {
    return EvidenceDatasetCoverage{std::string(provider), std::string(dataset), std::string(policy_category),
                                   int32_column(s, 0),    int32_column(s, 1),   int32_column(s, 2),
                                   int32_column(s, 3),    text_column(s, 4)};
  });
  if (!row) return std::unexpected(row.error());
  return row->value_or(EvidenceDatasetCoverage{std::string(provider), std::string(dataset),
                                              std::string(policy_category), 0, 0, 0, 0, ""});
}

// ---- Writes ------------------------------------------------------------------------

StoreResult<UniverseIngestResult> MarketStore::ingest_security_universe(
    std::string_view provider, std::string_view session, std::int64_t retrieved_at_unix_ms,
    std::string_view source_digest, std::span<const SecurityIdentityInput> identities) {
  // Done before the transaction begins, so bad input doesn't make other writers wait.
  if (auto valid = validate_universe_input(provider, session, retrieved_at_unix_ms, source_digest, identities);
      !valid) {
    return std::unexpected(valid.error());
  }
  auto tx = Transaction::begin(*this, "begin security universe transaction");
  if (!tx) return std::unexpected(tx.error());
  RowStatement upsert(*this, "upsert security universe identity", upsert_security_sql,
                      "bind security universe identity");
  for (const SecurityIdentityInput& identity : identities) {
    // The session is bound twice, as first and as last seen. For a known symbol the first stays
    // and the last is the larger of the two: a row with first and last on day 3 becomes 3 and 5
    // after day 5, and day 1 then changes neither. Comparing as text works because sessions have
    // one fixed, year-first shape.
    if (auto r = upsert.bind({sql_text(provider), sql_text(identity.symbol), sql_text(identity.name),
                              sql_text(identity.board), sql_text(session), sql_text(session),
                              sql_text(source_digest)});
        !r) {
      // tx->fail rolls back the rows written so far, so the universe is stored whole or not at
      // all.
      return std::unexpected(tx->fail(r.error()));
    }
    if (auto r = upsert.execute("upsert security universe identity"); !r) return std::unexpected(tx->fail(r.error()));
  }
  if (auto r = tx->commit("failed to commit security universe"); !r) return std::unexpected(r.error());
  // Already committed: a failure of this count is reported, the universe stays.
  auto stored = securities(provider);
  if (!stored) return std::unexpected(stored.error());
  // The first count is the size of this call, the second the number of securities stored for the
  // provider. Identities from earlier calls are not removed, so the second can be larger: 100
  // passed in with 3 others stored gives 100 and 103.
  return UniverseIngestResult{std::string(provider),       std::string(session),
                              count_of(identities.size()), count_of(stored->size()),
                              std::string(source_digest),  retrieved_at_unix_ms};
}

StoreResult<SessionIngestResult> MarketStore::ingest_daily_session(std::string_view provider,
                                                                   std::string_view dataset,
                                                                   std::string_view session,
                                                                   std::int64_t retrieved_at_unix_ms,
                                                                   std::string_view source_digest,
                                                                   std::span<const DailyBarInput> bars) {
  if (auto valid = validate_session_input(provider, dataset, session, retrieved_at_unix_ms, source_digest, bars);
      !valid) {
    return std::unexpected(valid.error());
  }
  auto tx = Transaction::begin(*this, "begin daily session transaction");
  if (!tx) return std::unexpected(tx.error());

  // Counts the daily_bar rows that this transaction adds. The cursor statement below computes with
  // it, so it has to be exact and not just informative.
  std::int32_t inserted = 0;
  RowStatement security(*this, "upsert security master", upsert_security_sql, "bind security master");
  RowStatement insert(*this, "insert daily bar", insert_daily_bar_sql, "bind daily bar");
  for (const DailyBarInput& bar : bars) {
    // The security goes first because daily_bar has a foreign key to it; a bar for a new symbol
    // would otherwise be refused.
    if (auto r = security.bind({sql_text(provider), sql_text(bar.symbol), sql_text(bar.name), sql_text(bar.board),
                                sql_text(session), sql_text(session), sql_text(source_digest)});
        !r) {
      return std::unexpected(tx->fail(r.error()));
    }
    if (auto r = security.execute("upsert security master"); !r) return std::unexpected(tx->fail(r.error()));

    // Thirteen values for ?1 to ?13. The revision isn't among them, because the statement works it
    // out from the rows already stored.
    if (auto r = insert.bind({sql_text(provider), sql_text(bar.symbol), sql_text(session), sql_double(bar.open),
                              sql_double(bar.high), sql_double(bar.low), sql_double(bar.close),
                              sql_double(bar.previous_close), sql_double(bar.volume), sql_double(bar.amount),
                              sql_int64(retrieved_at_unix_ms), sql_text(source_digest), sql_text(bar.row_digest)});
        !r) {
      return std::unexpected(tx->fail(r.error()));
    }
    if (auto r = insert.execute("insert daily bar"); !r) return std::unexpected(tx->fail(r.error()));
    // The change count belongs to the INSERT just run and is 0 when its row digest was already
    // stored. It must be read before the next iteration's security upsert overwrites it; resetting
    // the statement doesn't.
    if (sqlite3_changes(db_) > 0) ++inserted;
  }

  // Runs inside the transaction, so it sees the new bars together with those of earlier imports of
  // the same session.
  auto count = prepare_bound(*this, "count committed session symbols", count_session_symbols_sql,
                             "bind session count", {sql_text(provider), sql_text(session)});
  if (!count) return std::unexpected(tx->fail(count.error()));
  auto counted = first_row(*count, "count committed session symbols", [](Statement& s) { return int32_column(s, 0); });
  if (!counted) return std::unexpected(tx->fail(counted.error()));
  std::int32_t stored = counted->value_or(0);
  std::int32_t expected = count_of(bars.size());
  // The session must hold exactly the symbols passed in. If symbols A, B and C are already stored
  // and a call brings just A and B, the result is "expected 2 symbols but stored 3", and the call
  // leaves no trace.
  if (stored != expected) {
    return std::unexpected(tx->fail(MarketStoreError{
        MarketStoreError::Kind::IncompleteSession,
        "expected " + std::to_string(expected) + " symbols but stored " + std::to_string(stored)}));
  }

  // With the largest rowid at 1000 before and three rows inserted, the border is 1003 - 3 = 1000.
  // A symbol whose first row for the session is 1001 gains one session; one with an older revision
  // at 400 gains none. A repeated import inserts 0 rows and changes no count. Another insert into
  // daily_bar within this transaction would shift the border unless it were counted too.
  auto cursors = prepare_bound(*this, "advance daily symbol history cursors", advance_session_cursors_sql,
                               "bind daily symbol history cursors",
                               {sql_text(provider), sql_text(session), sql_int64(retrieved_at_unix_ms),
                                sql_text(source_digest), sql_text(provider), sql_text(session), sql_int(inserted)});
  if (!cursors) return std::unexpected(tx->fail(cursors.error()));
  if (auto r = execute_statement(*cursors, "advance daily symbol history cursors"); !r)
    return std::unexpected(tx->fail(r.error()));

  // Written after the completeness check, so expected and stored are equal here.
  auto commit_row = prepare_bound(*this, "commit session record", upsert_session_commit_sql, "bind session commit",
                                  {sql_text(provider), sql_text(dataset), sql_text(session), sql_int(expected),
                                   sql_int(stored), sql_text(source_digest), sql_text("committed"),
                                   sql_int64(retrieved_at_unix_ms)});
  if (!commit_row) return std::unexpected(tx->fail(commit_row.error()));
  if (auto r = execute_statement(*commit_row, "write session commit"); !r) return std::unexpected(tx->fail(r.error()));

  // The session serves both as the last complete session and as the cursor text.
  auto cursor = prepare_bound(*this, "update provider cursor", upsert_provider_cursor_sql, "bind provider cursor",
                              {sql_text(provider), sql_text(dataset), sql_text(session), sql_text(session),
                               sql_int64(retrieved_at_unix_ms), sql_text(source_digest)});
  if (!cursor) return std::unexpected(tx->fail(cursor.error()));
  if (auto r = execute_statement(*cursor, "update provider cursor"); !r) return std::unexpected(tx->fail(r.error()));

  // Bars, cursors and the session record become visible together. When this fails they are rolled
  // back, and the same import can be repeated.
  if (auto r = tx->commit("failed to commit daily session"); !r) return std::unexpected(r.error());

  SessionIngestResult result;
  // expected stands for the stored count as well, since the two were found equal above.
  result.commit = SessionCommit{std::string(provider),      std::string(dataset), std::string(session), expected,
                                expected,                   std::string(source_digest), "committed",
                                retrieved_at_unix_ms};
  result.inserted_revisions = inserted;
  // The rest had digests that were already stored: three bars of which one was new or changed give
  // 1 inserted and 2 idempotent.
  result.idempotent_rows = expected - inserted;
  return result;
}

StoreResult<SymbolHistoryIngestResult> MarketStore::ingest_symbol_history(
    std::string_view provider, const SecurityIdentity& security, std::string_view cutoff_session,
    std::int64_t retrieved_at_unix_ms, std::string_view source_digest, std::span<const HistoricalDailyBarInput> bars,
    std::int32_t requested_sessions) {
  if (!valid_session(cutoff_session))
    return std::unexpected(invalid_input("symbol history cutoff must use YYYY-MM-DD"));
  if (requested_sessions < 0)
    return std::unexpected(invalid_input("requested symbol history sessions must be nonnegative"));
  // Zero means that the caller named no depth, and the number of bars takes its place: 0 with 250
  // bars gives 250. A request for 500 that brought 250 is recorded as 500, so a short history
  // isn't taken for a shallow request.
  std::int32_t depth = requested_sessions == 0 ? count_of(bars.size()) : requested_sessions;
  if (auto valid = validate_symbol_history_input(provider, security, retrieved_at_unix_ms, source_digest, bars);
      !valid) {
    return std::unexpected(valid.error());
  }

  auto tx = Transaction::begin(*this, "begin symbol history transaction");
  if (!tx) return std::unexpected(tx.error());

  std::int32_t inserted = 0;
  RowStatement insert(*this, "insert historical daily bar", insert_historical_bar_sql, "bind historical daily bar");
  for (const HistoricalDailyBarInput& bar : bars) {
    // No security row is written here, unlike in the daily import. It must exist already, or the
    // foreign key makes the first insert fail and the whole call is rolled back.
    if (auto r = insert.bind({sql_text(provider), sql_text(security.symbol), sql_text(bar.session),
                              sql_double(bar.open), sql_double(bar.high), sql_double(bar.low), sql_double(bar.close),
                              sql_double(bar.previous_close), sql_double(bar.volume), sql_int64(retrieved_at_unix_ms),
                              sql_text(source_digest), sql_text(bar.row_digest)});
        !r) {
      return std::unexpected(tx->fail(r.error()));
    }
    if (auto r = insert.execute("insert historical daily bar"); !r) return std::unexpected(tx->fail(r.error()));
    // As in the daily import, the count must be exact: the next query uses it to find this
    // transaction's rows.
    if (sqlite3_changes(db_) > 0) ++inserted;
  }

  // Has to run before the cursor is overwritten, because it starts from the old cursor's count.
  // With 100 sessions stored and 5 rows inserted, of which 2 are revision 1, the result is 102;
  // the other 3 only revise known sessions.
  auto count = prepare_bound(*this, "count stored symbol history", count_symbol_sessions_sql,
                             "bind symbol history count",
                             {sql_text(provider), sql_text(security.symbol), sql_int(inserted)});
  if (!count) return std::unexpected(tx->fail(count.error()));
  auto counted = first_row(*count, "count stored symbol history", [](Statement& s) { return int32_column(s, 0); });
  if (!counted) return std::unexpected(tx->fail(counted.error()));
  std::int32_t stored = counted->value_or(0);

  // The cutoff is recorded as the last complete session, not the session of the last bar, so the
  // two can differ when the symbol has no bar on the cutoff day. An existing cursor takes the new
  // cutoff even if it is earlier.
  auto cursor = prepare_bound(*this, "write symbol history cursor", upsert_history_cursor_sql,
                              "bind symbol history cursor",
                              {sql_text(provider), sql_text(security.symbol), sql_text(cutoff_session),
                               sql_int(stored), sql_int(depth), sql_int64(retrieved_at_unix_ms),
                               sql_text(source_digest), sql_text("complete")});
  if (!cursor) return std::unexpected(tx->fail(cursor.error()));
  // Stepped by hand because the returned depth has to be read between the step and finalize.
  // SQLite makes all changes of a statement with RETURNING in its first step, so one step is
  // enough.
  int rc = cursor->step();
  // With 500 stored and 250 requested, the row comes back as 500, and the result reports that and
  // not the request.
  std::int32_t written_depth = rc == SQLITE_ROW ? int32_column(*cursor, 0) : depth;
  cursor->finalize();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return std::unexpected(tx->fail(operation_failed("write symbol history cursor: failed to execute statement")));

  if (auto r = tx->commit("failed to commit symbol history"); !r) return std::unexpected(r.error());

  SymbolHistoryIngestResult result;
  result.provider = std::string(provider);
  result.symbol = security.symbol;
  // The check above refused an empty list and a wrong order, so front and back exist and are the
  // earliest and latest sessions.
  result.first_session = bars.front().session;
  result.last_session = bars.back().session;
  result.bar_count = count_of(bars.size());
  result.inserted_revisions = inserted;
  result.idempotent_rows = result.bar_count - inserted;
  // Built from the values just written, not read again. stored counts the sessions of the whole
  // history, while bar_count covers this call.
  result.cursor = SymbolHistoryCursor{std::string(provider),       security.symbol, std::string(cutoff_session),
                                      stored,                      written_depth,   retrieved_at_unix_ms,
                                      std::string(source_digest), "complete"};
  return result;
}

StoreResult<EvidenceArtifactCommit> MarketStore::commit_evidence_artifact(const EvidenceArtifactRecord& record,
                                                                          std::string_view cursor_status,
                                                                          std::string_view cursor_detail) {
  if (auto valid = validate_evidence_artifact(record, cursor_status, cursor_detail); !valid)
    return std::unexpected(valid.error());
  auto tx = Transaction::begin(*this, "begin evidence artifact transaction");
  if (!tx) return std::unexpected(tx.error());

  // The artifact and its cursor go into one transaction, so the cursor can't point to an artifact
  // that was not stored.
  auto artifact = prepare_bound(
      *this, "insert evidence artifact", insert_evidence_artifact_sql, "bind evidence artifact",
      {sql_text(record.provider), sql_text(record.dataset), sql_text(record.policy_category), sql_text(record.symbol),
       sql_text(record.effective_at), sql_int64(record.retrieved_at_unix_ms), sql_text(record.source_uri),
       sql_text(record.raw_path), sql_text(record.source_digest), sql_text(record.evidence_state),
       sql_text(record.detail)});
  if (!artifact) return std::unexpected(tx->fail(artifact.error()));
  if (auto r = execute_statement(*artifact, "insert evidence artifact"); !r)
    return std::unexpected(tx->fail(r.error()));
  // Must be read before the cursor statement runs, because that upsert replaces the change count.
  // False means that an artifact with the same key and source digest was already there and was
  // kept.
  bool inserted = sqlite3_changes(db_) > 0;

  // The record's effective time becomes the cursor's whatever the status says, so a reader has to
  // look at the status before it treats that time as complete.
  EvidenceImportCursor cursor{record.provider,      record.dataset,           record.symbol,
                              record.effective_at,  record.retrieved_at_unix_ms, record.source_digest,
                              std::string(cursor_status), std::string(cursor_detail)};
  auto upsert = prepare_bound(*this, "update evidence import cursor", upsert_evidence_cursor_sql,
                              "bind evidence import cursor",
                              {sql_text(cursor.provider), sql_text(cursor.dataset), sql_text(cursor.symbol),
                               sql_text(cursor.last_complete_effective_at), sql_int64(cursor.retrieved_at_unix_ms),
                               sql_text(cursor.source_digest), sql_text(cursor.status), sql_text(cursor.detail)});
  if (!upsert) return std::unexpected(tx->fail(upsert.error()));
  if (auto r = execute_statement(*upsert, "update evidence import cursor"); !r)
    return std::unexpected(tx->fail(r.error()));

  if (auto r = tx->commit("failed to commit evidence artifact"); !r) return std::unexpected(r.error());
  // The record returned is the caller's. If nothing was inserted, the stored row may still hold an
  // earlier retrieval time or detail.
  return EvidenceArtifactCommit{inserted, record, std::move(cursor)};
}

StoreResult<ProviderRequestLease> MarketStore::acquire_provider_request(std::string_view provider,
                                                                        std::int32_t quota_per_minute,
                                                                        std::int64_t now_unix_ms,
                                                                        std::string_view lease_owner) {
  // Refused before the lock is taken, so a bad call neither waits for other processes nor counts
  // as a request.
  if (auto valid = validate_rate_limit_input(provider, quota_per_minute, now_unix_ms, lease_owner); !valid)
    return std::unexpected(valid.error());
  // The row is read under the write lock, so no two processes can both be
  // granted the last request of a window.
  auto tx = Transaction::begin(*this, "begin provider rate-limit transaction");
  if (!tx) return std::unexpected(tx.error());

  auto read = prepare_bound(*this, "read provider rate limit", read_rate_limit_sql, "bind provider rate-limit lookup",
                            {sql_text(provider)});
  if (!read) return std::unexpected(tx->fail(read.error()));
  auto read_row = first_row(*read, "read provider rate limit", [&](Statement& s) {
    return ProviderRateLimitState{std::string(provider), int32_column(s, 0), int64_column(s, 1),
                                  int32_column(s, 2),    int64_column(s, 3), text_column(s, 4)};
  });
  if (!read_row) return std::unexpected(tx->fail(read_row.error()));
  // No value here means the provider's first request, which ends in the last branch below. The
  // reference points into read_row, which lives to the end of the function.
  const std::optional<ProviderRateLimitState>& stored = *read_row;

  ProviderRequestLease lease;
  // Quota and owner come from this call in all three branches, so a refused request also leaves
  // its own values in the row.
  lease.state.provider = std::string(provider);
  lease.state.quota_per_minute = quota_per_minute;
  lease.state.lease_owner = std::string(lease_owner);
  // The cooldown is tested before the window, so it refuses a request even when quota is left.
  // With a cooldown until 10000 and the time at 7500, the wait is 2500 ms. The count stays as it
  // was.
  if (stored && now_unix_ms < stored->cooldown_until_unix_ms) {
    lease.granted = false;
    lease.wait_ms = saturating_sub(stored->cooldown_until_unix_ms, now_unix_ms);
    lease.state.window_started_at_unix_ms = stored->window_started_at_unix_ms;
    lease.state.requests_used = stored->requests_used;
    lease.state.cooldown_until_unix_ms = stored->cooldown_until_unix_ms;
  } else if (stored && now_unix_ms < saturating_add(stored->window_started_at_unix_ms, rate_limit_window_ms)) {
    // The window is open at its end: a request at exactly this instant starts a new one. A time
    // earlier than the stored start, from a clock set back, still falls into the stored window and
    // uses up its quota.
    std::int64_t window_end = saturating_add(stored->window_started_at_unix_ms, rate_limit_window_ms);
    lease.state.window_started_at_unix_ms = stored->window_started_at_unix_ms;
    lease.state.cooldown_until_unix_ms = stored->cooldown_until_unix_ms;
    // The limit is the quota of this call, not the stored one, so a changed quota applies at once.
    // With quota 5, a count of 4 is granted and becomes 5; the next request finds 5 and is
    // refused.
    if (stored->requests_used < quota_per_minute) {
      lease.granted = true;
      lease.wait_ms = 0;
      lease.state.requests_used = stored->requests_used + 1;
    } else {
      lease.granted = false;
      // The wait lasts until the window ends, since the count starts again with the next window
      // and not before.
      lease.wait_ms = saturating_sub(window_end, now_unix_ms);
      lease.state.requests_used = stored->requests_used;
    }
  } else {
    // Reached with no row stored, or with both cooldown and window over. The new window starts at
    // this request and not at a full minute, and this request is the first one counted in it.
    lease.granted = true;
    lease.wait_ms = 0;
    lease.state.window_started_at_unix_ms = now_unix_ms;
    lease.state.requests_used = 1;
    lease.state.cooldown_until_unix_ms = 0;
  }

  const ProviderRateLimitState& row = lease.state;
  // Written for refusals too: window, count and cooldown then go back unchanged, while quota and
  // owner are replaced.
  auto write = prepare_bound(*this, "write provider rate limit", upsert_rate_limit_sql, "bind provider rate-limit state",
                             {sql_text(row.provider), sql_int(row.quota_per_minute),
                              sql_int64(row.window_started_at_unix_ms), sql_int(row.requests_used),
                              sql_int64(row.cooldown_until_unix_ms), sql_text(row.lease_owner)});
  if (!write) return std::unexpected(tx->fail(write.error()));
  if (auto r = execute_statement(*write, "write provider rate limit"); !r) return std::unexpected(tx->fail(r.error()));

  // The lease is handed out after the commit. If the commit fails, the caller gets an error and no
  // grant, so a granted request is one that the file has counted.
  if (auto r = tx->commit("failed to commit provider rate limit"); !r) return std::unexpected(r.error());
  return lease;
}

}  // namespace ashare::market_store
