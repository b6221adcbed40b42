// The SQLite market store that every data program shares: security master,
// revisioned daily bars, session commits, provider and per-symbol cursors, the
// store-backed provider request lease and the evidence-artifact ledger.
//
// One `MarketStore` is one connection, used from one thread. Reads run without
// a transaction; every write operation is one BEGIN IMMEDIATE transaction that
// commits whole or rolls back whole, so concurrent programs serialise through
// SQLite's file lock and the 5000 ms busy timeout.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ashare::market_store {

// ---- Errors ------------------------------------------------------------------

enum class MarketStoreErrorKind {
  InvalidStoreInput,        // an input check failed; nothing was executed
  DatabaseOpenFailed,       // the file could not be opened or configured
  DatabaseOperationFailed,  // a pragma, script, begin, prepare, bind or step failed
  TransactionFailed,        // COMMIT of a write operation failed
  IncompleteSession,        // a session holds symbols that the ingested input lacks
};
using MarketStoreError = evidence::Error<MarketStoreErrorKind>;

template <class T>
using StoreResult = std::expected<T, MarketStoreError>;

// ---- SQL values --------------------------------------------------------------

using SqlBytes = std::vector<std::uint8_t>;

struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) = default;
};
struct SqlText {
  std::string utf8;
  friend bool operator==(const SqlText&, const SqlText&) = default;
};
struct SqlBlob {
  SqlBytes bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};

// One statement parameter; each kind is bound with SQLite's binder for it.
using SqlValue = std::variant<SqlNull, std::int32_t, std::int64_t, double, SqlText, SqlBlob>;

SqlValue sql_text(std::string_view s);
SqlBytes sql_bytes(std::string_view s);
// The text that `bytes` encode in UTF-8, or "<invalid-utf8>" when they are not
// strict UTF-8.
std::string decode_sql_text(std::span<const std::uint8_t> bytes);
std::string decode_sql_text(std::string_view bytes);

// SQLite's error text for the connection's last failed call, decoded as above.
std::string sqlite_message(sqlite3* connection);

// ---- Statements --------------------------------------------------------------

// A prepared statement, finalized when it goes out of scope (or earlier, by
// `finalize`). Move-only.
class Statement {
 public:
  Statement() noexcept = default;
  explicit Statement(sqlite3_stmt* handle) noexcept : handle_(handle) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }

  sqlite3_stmt* get() const noexcept { return handle_; }
  // Returns SQLite's result code of one sqlite3_step.
  int step() noexcept;
  // Readies the statement to run again (sqlite3_reset) with every parameter
  // unbound (sqlite3_clear_bindings).
  void reset() noexcept;
  void finalize() noexcept;

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// Binds value i to parameter i + 1. On the first rejected bind the statement
// is finalized and the error is "<step>: failed to bind SQL values".
[[nodiscard]] StoreResult<void> bind_all(Statement& statement, std::span<const SqlValue> values, std::string_view step);
[[nodiscard]] StoreResult<void> bind_all(Statement& statement, std::initializer_list<SqlValue> values,
                                         std::string_view step);

// Steps once and finalizes; SQLITE_ROW and SQLITE_DONE succeed, anything else
// is "<step>: failed to execute statement".
[[nodiscard]] StoreResult<void> execute_statement(Statement& statement, std::string_view step);
// As execute_statement, but a statement that succeeded is reset for its next
// row instead of finalized (a failed one is finalized all the same).
[[nodiscard]] StoreResult<void> execute_and_reset(Statement& statement, std::string_view step);

// Column readers of a statement positioned on a row (zero-based column).
// NULL and empty text read as ""; non-UTF-8 bytes as "<invalid-utf8>".
std::string text_column(const Statement& statement, int column);
// The value of an INTEGER column; 0 for REAL, TEXT, BLOB and NULL.
std::int64_t int64_column(const Statement& statement, int column);
// The value of a REAL column, an INTEGER converted; 0.0 for TEXT, BLOB, NULL.
double double_column(const Statement& statement, int column);
// SQLite's own 32-bit conversion (sqlite3_column_int); NULL reads as 0.
std::int32_t int32_column(const Statement& statement, int column);

// ---- Records -----------------------------------------------------------------

struct SecurityIdentity {
  std::string provider;
  std::string symbol;
  std::string name;
  std::string board;
  std::string first_seen_session;
  std::string last_seen_session;
  std::string source_digest;
  friend bool operator==(const SecurityIdentity&, const SecurityIdentity&) = default;
};

struct ProviderCursor {
  std::string provider;
  std::string dataset;
  std::string last_complete_session;
  std::string cursor;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ProviderCursor;
    return json::describe("ProviderCursor", json::field("provider", &R::provider), json::field("dataset", &R::dataset),
                          json::field("last_complete_session", &R::last_complete_session),
                          json::field("cursor", &R::cursor),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("source_digest", &R::source_digest));
  }
  friend bool operator==(const ProviderCursor&, const ProviderCursor&) = default;
};

struct SessionCommit {
  std::string provider;
  std::string dataset;
  std::string session;
  std::int32_t expected_count = 0;
  std::int32_t stored_count = 0;
  std::string source_digest;
  std::string status;
  std::int64_t committed_at_unix_ms = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SessionCommit;
    return json::describe("SessionCommit", json::field("provider", &R::provider), json::field("dataset", &R::dataset),
                          json::field("session", &R::session), json::field("expected_count", &R::expected_count),
                          json::field("stored_count", &R::stored_count),
                          json::field("source_digest", &R::source_digest), json::field("status", &R::status),
                          json::field("committed_at_unix_ms", &R::committed_at_unix_ms, json::decimal_text));
  }
  friend bool operator==(const SessionCommit&, const SessionCommit&) = default;
};

struct MarketHistoryCoverage {
  std::string provider;
  std::int32_t universe_count = 0;
  std::int32_t symbols_with_history = 0;
  std::int32_t history_cursors = 0;
  std::int32_t daily_bar_revisions = 0;
  std::string earliest_session;
  std::string latest_session;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = MarketHistoryCoverage;
    return json::describe("MarketHistoryCoverage", json::field("provider", &R::provider),
                          json::field("universe_count", &R::universe_count),
                          json::field("symbols_with_history", &R::symbols_with_history),
                          json::field("history_cursors", &R::history_cursors),
                          json::field("daily_bar_revisions", &R::daily_bar_revisions),
                          json::field("earliest_session", &R::earliest_session),
                          json::field("latest_session", &R::latest_session));
  }
  friend bool operator==(const MarketHistoryCoverage&, const MarketHistoryCoverage&) = default;
};

struct SymbolHistoryCursor {
  std::string provider;
  std::string symbol;
  std::string last_complete_session;
  std::int32_t bars_stored = 0;
  // Absent exactly when the cursor was read with
  // CursorColumns::WithoutRequestedSessions (the programs that keep a file at
  // schema version 3, which has no such column).
  std::optional<std::int32_t> requested_sessions;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::string status;
  friend bool operator==(const SymbolHistoryCursor&, const SymbolHistoryCursor&) = default;
};

struct DailyBarRecord {
  std::string provider;
  std::string symbol;
  std::string session;
  std::int32_t revision = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double previous_close = 0;
  double volume = 0;
  double amount = 0;
  bool amount_available = false;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::string row_digest;
  friend bool operator==(const DailyBarRecord&, const DailyBarRecord&) = default;
};

struct SecurityIdentityInput {
  std::string symbol;
  std::string name;
  std::string board;
};

struct DailyBarInput {
  std::string symbol;
  std::string name;
  std::string board;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double previous_close = 0;
  double volume = 0;
  double amount = 0;
  std::string row_digest;
};

struct UniverseIngestResult {
  std::string provider;
  std::string session;
  std::int32_t imported_count = 0;
  std::int32_t stored_count = 0;
  std::string source_digest;
  std::int64_t retrieved_at_unix_ms = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = UniverseIngestResult;
    return json::describe("UniverseIngestResult", json::field("provider", &R::provider),
                          json::field("session", &R::session), json::field("imported_count", &R::imported_count),
                          json::field("stored_count", &R::stored_count),
                          json::field("source_digest", &R::source_digest),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text));
  }
  friend bool operator==(const UniverseIngestResult&, const UniverseIngestResult&) = default;
};

struct SessionIngestResult {
  SessionCommit commit;
  std::int32_t inserted_revisions = 0;
  std::int32_t idempotent_rows = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SessionIngestResult;
    return json::describe("SessionIngestResult", json::field("commit", &R::commit),
                          json::field("inserted_revisions", &R::inserted_revisions),
                          json::field("idempotent_rows", &R::idempotent_rows));
  }
  friend bool operator==(const SessionIngestResult&, const SessionIngestResult&) = default;
};

struct HistoricalDailyBarInput {
  std::string session;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double previous_close = 0;
  double volume = 0;
  std::string row_digest;
};

struct SymbolHistoryIngestResult {
  std::string provider;
  std::string symbol;
  std::string first_session;
  std::string last_session;
  std::int32_t bar_count = 0;
  std::int32_t inserted_revisions = 0;
  std::int32_t idempotent_rows = 0;
  SymbolHistoryCursor cursor;  // as written; requested_sessions always present
  friend bool operator==(const SymbolHistoryIngestResult&, const SymbolHistoryIngestResult&) = default;
};

struct EvidenceArtifactRecord {
  std::string provider;
  std::string dataset;
  std::string policy_category;
  std::string symbol;
  std::string effective_at;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_uri;
  std::string raw_path;
  std::string source_digest;
  std::string evidence_state;
  std::string detail;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EvidenceArtifactRecord;
    return json::describe("EvidenceArtifactRecord", json::field("provider", &R::provider),
                          json::field("dataset", &R::dataset), json::field("policy_category", &R::policy_category),
                          json::field("symbol", &R::symbol), json::field("effective_at", &R::effective_at),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("source_uri", &R::source_uri), json::field("raw_path", &R::raw_path),
                          json::field("source_digest", &R::source_digest),
                          json::field("evidence_state", &R::evidence_state), json::field("detail", &R::detail));
  }
  friend bool operator==(const EvidenceArtifactRecord&, const EvidenceArtifactRecord&) = default;
};

struct EvidenceImportCursor {
  std::string provider;
  std::string dataset;
  std::string symbol;
  std::string last_complete_effective_at;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::string status;
  std::string detail;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EvidenceImportCursor;
    return json::describe("EvidenceImportCursor", json::field("provider", &R::provider),
                          json::field("dataset", &R::dataset), json::field("symbol", &R::symbol),
                          json::field("last_complete_effective_at", &R::last_complete_effective_at),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("source_digest", &R::source_digest), json::field("status", &R::status),
                          json::field("detail", &R::detail));
  }
  friend bool operator==(const EvidenceImportCursor&, const EvidenceImportCursor&) = default;
};

struct EvidenceArtifactCommit {
  bool inserted = false;
  EvidenceArtifactRecord artifact;
  EvidenceImportCursor cursor;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EvidenceArtifactCommit;
    return json::describe("EvidenceArtifactCommit", json::field("inserted", &R::inserted),
                          json::field("artifact", &R::artifact), json::field("cursor", &R::cursor));
  }
  friend bool operator==(const EvidenceArtifactCommit&, const EvidenceArtifactCommit&) = default;
};

struct EvidenceDatasetCoverage {
  std::string provider;
  std::string dataset;
  std::string policy_category;
  std::int32_t artifact_count = 0;
  std::int32_t symbols_covered = 0;
  std::int32_t observed_artifacts = 0;
  std::int32_t blocking_artifacts = 0;
  std::string latest_effective_at;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EvidenceDatasetCoverage;
    return json::describe("EvidenceDatasetCoverage", json::field("provider", &R::provider),
                          json::field("dataset", &R::dataset), json::field("policy_category", &R::policy_category),
                          json::field("artifact_count", &R::artifact_count),
                          json::field("symbols_covered", &R::symbols_covered),
                          json::field("observed_artifacts", &R::observed_artifacts),
                          json::field("blocking_artifacts", &R::blocking_artifacts),
                          json::field("latest_effective_at", &R::latest_effective_at));
  }
  friend bool operator==(const EvidenceDatasetCoverage&, const EvidenceDatasetCoverage&) = default;
};

struct ProviderRateLimitState {
  std::string provider;
  std::int32_t quota_per_minute = 0;
  std::int64_t window_started_at_unix_ms = 0;
  std::int32_t requests_used = 0;
  std::int64_t cooldown_until_unix_ms = 0;
  std::string lease_owner;
  friend bool operator==(const ProviderRateLimitState&, const ProviderRateLimitState&) = default;
};

struct ProviderRequestLease {
  bool granted = false;
  std::int64_t wait_ms = 0;      // 0 when granted
  ProviderRateLimitState state;  // the row exactly as this call wrote it
  friend bool operator==(const ProviderRequestLease&, const ProviderRequestLease&) = default;
};

inline constexpr std::int64_t rate_limit_window_ms = 60000;

// JSON forms: keys in field order, Int as numbers, Int64 as strings of digits.
// The described records take the one generic writer; `to_json(record)` finds it.
using tessary::json::to_json;

// ---- Input checks --------------------------------------------------------------

// "YYYY-MM-DD" in shape only: 10 UTF-16 code units with "-" at 4 and 7
// (evidence::session_shaped), the store's input check of every session.
bool valid_session(std::string_view session);
// "sha256:" followed by anything, 71 UTF-16 code units in all.
bool valid_digest(std::string_view digest);
// Non-blank identity, finite non-negative numbers, low <= open, close <= high,
// and a valid row digest.
bool valid_daily_bar(const DailyBarInput& bar);
bool valid_evidence_state(std::string_view state);

[[nodiscard]] StoreResult<void> validate_universe_input(std::string_view provider, std::string_view session,
                                                        std::int64_t retrieved_at_unix_ms,
                                                        std::string_view source_digest,
                                                        std::span<const SecurityIdentityInput> identities);
[[nodiscard]] StoreResult<void> validate_session_input(std::string_view provider, std::string_view dataset,
                                                       std::string_view session, std::int64_t retrieved_at_unix_ms,
                                                       std::string_view source_digest,
                                                       std::span<const DailyBarInput> bars);
[[nodiscard]] StoreResult<void> validate_evidence_artifact(const EvidenceArtifactRecord& record,
                                                           std::string_view cursor_status,
                                                           std::string_view cursor_detail);
[[nodiscard]] StoreResult<void> validate_rate_limit_input(std::string_view provider, std::int32_t quota_per_minute,
                                                          std::int64_t now_unix_ms, std::string_view lease_owner);
[[nodiscard]] StoreResult<void> validate_symbol_history_input(std::string_view provider,
                                                              const SecurityIdentity& security,
                                                              std::int64_t retrieved_at_unix_ms,
                                                              std::string_view source_digest,
                                                              std::span<const HistoricalDailyBarInput> bars);

// ---- The store -----------------------------------------------------------------

// How far `MarketStore::open` migrates a file. Version3 is for the programs that
// use nothing of version 4; they leave a version-3 file at 3 and work unchanged
// on a version-4 file.
enum class SchemaTarget { Version3 = 3, Version4 = 4 };

// Which stored revision the recent-bars read takes for each session.
enum class RevisionRule {
  Latest,       // the highest revision
  AmountFirst,  // the highest revision whose amount is available, else the highest
};

// Which columns the history-cursor read selects. A version-3 file has no
// `requested_sessions`; the version-3 programs read without it.
enum class CursorColumns { WithRequestedSessions, WithoutRequestedSessions };

class MarketStore {
 public:
  // Opens (creating when missing) and configures the file, then migrates it to
  // `target`. A file already beyond `target` is left as it is.
  [[nodiscard]] static StoreResult<MarketStore> open(std::string_view path,
                                                     SchemaTarget target = SchemaTarget::Version4);

  MarketStore(MarketStore&& other) noexcept;
  MarketStore& operator=(MarketStore&& other) noexcept;
  MarketStore(const MarketStore&) = delete;
  MarketStore& operator=(const MarketStore&) = delete;
  ~MarketStore() { close(); }

  // Closes the connection; idempotent, cannot fail. An open transaction is
  // discarded. No other call may follow except destruction or move-assignment.
  void close() noexcept;

  sqlite3* connection() const noexcept { return db_; }
  const std::string& path() const noexcept { return path_; }

  // Highest version recorded in schema_migration, 0 when there is none.
  [[nodiscard]] StoreResult<std::int32_t> schema_version();

  // ---- Statement routines (the step name appears in every failure message) ----

  // Runs a parameterless script of one or more statements (sqlite3_exec).
  [[nodiscard]] StoreResult<void> exec(std::string_view step, std::string_view sql);
  [[nodiscard]] StoreResult<Statement> prepare(std::string_view step, std::string_view sql);
  // "<step>: SQLite <primary code> <SQLite's message>".
  MarketStoreError fail_database(std::string_view step) const;
  // Executes ROLLBACK (its own result ignored) and hands back `error`.
  MarketStoreError rollback_after(MarketStoreError error);

  // ---- Reads -----------------------------------------------------------------

  [[nodiscard]] StoreResult<std::vector<SecurityIdentity>> securities(std::string_view provider);
  [[nodiscard]] StoreResult<std::optional<SecurityIdentity>> security_identity(std::string_view provider,
                                                                               std::string_view symbol);
  [[nodiscard]] StoreResult<std::optional<ProviderCursor>> provider_cursor(std::string_view provider,
                                                                           std::string_view dataset);
  [[nodiscard]] StoreResult<std::optional<SessionCommit>> session_commit(std::string_view provider,
                                                                         std::string_view dataset,
                                                                         std::string_view session);
  [[nodiscard]] StoreResult<MarketHistoryCoverage> history_coverage(std::string_view provider);
  [[nodiscard]] StoreResult<std::optional<SymbolHistoryCursor>> symbol_history_cursor(
      std::string_view provider, std::string_view symbol, CursorColumns columns = CursorColumns::WithRequestedSessions);
  // The newest `limit` sessions of the symbol, one revision each, oldest first.
  [[nodiscard]] StoreResult<std::vector<DailyBarRecord>> recent_daily_bars(std::string_view provider,
                                                                           std::string_view symbol, std::int32_t limit,
                                                                           RevisionRule rule);
  [[nodiscard]] StoreResult<std::optional<EvidenceImportCursor>> evidence_import_cursor(std::string_view provider,
                                                                                        std::string_view dataset,
                                                                                        std::string_view symbol);
  [[nodiscard]] StoreResult<EvidenceDatasetCoverage> evidence_dataset_coverage(std::string_view provider,
                                                                               std::string_view dataset,
                                                                               std::string_view policy_category);

  // ---- Writes (one BEGIN IMMEDIATE transaction each) --------------------------

  [[nodiscard]] StoreResult<UniverseIngestResult> ingest_security_universe(
      std::string_view provider, std::string_view session, std::int64_t retrieved_at_unix_ms,
      std::string_view source_digest, std::span<const SecurityIdentityInput> identities);
  [[nodiscard]] StoreResult<SessionIngestResult> ingest_daily_session(
      std::string_view provider, std::string_view dataset, std::string_view session, std::int64_t retrieved_at_unix_ms,
      std::string_view source_digest, std::span<const DailyBarInput> bars);
  // `requested_sessions` is the depth of the request that produced the
  // history; 0 stands for the number of bars.
  [[nodiscard]] StoreResult<SymbolHistoryIngestResult> ingest_symbol_history(
      std::string_view provider, const SecurityIdentity& security, std::string_view cutoff_session,
      std::int64_t retrieved_at_unix_ms, std::string_view source_digest, std::span<const HistoricalDailyBarInput> bars,
      std::int32_t requested_sessions = 0);
  [[nodiscard]] StoreResult<EvidenceArtifactCommit> commit_evidence_artifact(const EvidenceArtifactRecord& record,
                                                                             std::string_view cursor_status,
                                                                             std::string_view cursor_detail);
  // Grants or refuses one request in the provider's fixed 60-second window.
  [[nodiscard]] StoreResult<ProviderRequestLease> acquire_provider_request(std::string_view provider,
                                                                           std::int32_t quota_per_minute,
                                                                           std::int64_t now_unix_ms,
                                                                           std::string_view lease_owner);

 private:
  MarketStore(sqlite3* db, std::string path) noexcept : db_(db), path_(std::move(path)) {}
  [[nodiscard]] StoreResult<void> migrate(SchemaTarget target);

  sqlite3* db_ = nullptr;
  std::string path_;
};

// ---- The shared request budget ---------------------------------------------------

// Returns once the store has granted one request of `provider` to
// `lease_owner` under a quota of `requests_per_minute`; the caller sends its
// request right after. A refused request sleeps the wait the store reported
// (on the running event loop) and asks again, without limit. A store failure
// ends the wait with the store's error; the caller decides what it costs.
// With `longest_sleep`, no single sleep is longer than that: a caller that
// must not trust a far-off wait (a cooldown written by another program, a
// clock that jumped) asks again at least that often. Each ask reads `clock`
// and each wait sleeps on it.
[[nodiscard]] boost::asio::awaitable<StoreResult<void>> wait_for_provider_lease(
    MarketStore& store, std::string provider, std::int32_t requests_per_minute, std::string lease_owner,
    std::optional<std::chrono::milliseconds> longest_sleep = std::nullopt,
    tessary::program::Clock clock = tessary::program::Clock());

// Holds BEGIN IMMEDIATE .. COMMIT; executes ROLLBACK when it goes out of scope
// uncommitted, so no write path can leave a transaction open.
class Transaction {
 public:
  // BEGIN IMMEDIATE; a failure carries the database-failure message of `begin_step`.
  [[nodiscard]] static StoreResult<Transaction> begin(MarketStore& store, std::string_view begin_step);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; a failure rolls back and is TransactionFailed with `failure_text`.
  [[nodiscard]] StoreResult<void> commit(std::string_view failure_text);
  // COMMIT; a failure rolls back and carries the database-failure message of `step`.
  [[nodiscard]] StoreResult<void> commit_step(std::string_view step);
  // Rolls back now and hands back `error`.
  MarketStoreError fail(MarketStoreError error);

 private:
  explicit Transaction(MarketStore& store) noexcept : store_(&store) {}
  MarketStore* store_;
};

}  // namespace ashare::market_store
