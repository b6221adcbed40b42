// ingest-sina-universe and ingest-sina-snapshot through the built program: the
// exact documents and failure lines, the stored rows and digests, reruns and
// revisions, and that a refused or interrupted ingest leaves the store as it
// was or whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tests/kestrane_market_store/usage.hpp"
#include "tests/support/support.hpp"

extern char** environ;

namespace {

using market_store_e2e::usage;

namespace fs = std::filesystem;
using ashare::digest::sha256_digest_bytes;
using tests::support::expect_aborted_with;
using tests::support::ProgramResult;
using tests::support::Row;
using tests::support::run_program;
using tests::support::sqlite_rows;
using tests::support::TempDir;

const fs::path small_snapshot = fs::path(KESTRANE_FIXTURES_DIR) / "snapshots" / "a-share-20240115.json";
constexpr std::string_view retrieved = "1705302900000";

ProgramResult market_store(const std::vector<std::string>& args) { return run_program("kestrane_market_store", args); }

void expect_success(const ProgramResult& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

std::string universe_document(std::string_view session, int imported, int stored, const std::string& digest,
                              std::string_view retrieved_at = retrieved) {
  return "{\n"
         "  \"provider\": \"sina-finance-permissioned\",\n"
         "  \"session\": \"" + std::string(session) + "\",\n"
         "  \"imported_count\": " + std::to_string(imported) + ",\n"
         "  \"stored_count\": " + std::to_string(stored) + ",\n"
         "  \"source_digest\": \"" + digest + "\",\n"
         "  \"retrieved_at_unix_ms\": \"" + std::string(retrieved_at) + "\"\n"
         "}\n";
}

std::string session_document(std::string_view session, int bars, const std::string& digest, int inserted,
                             std::string_view retrieved_at = retrieved) {
  return "{\n"
         "  \"commit\": {\n"
         "    \"provider\": \"sina-finance-permissioned\",\n"
         "    \"dataset\": \"daily\",\n"
         "    \"session\": \"" + std::string(session) + "\",\n"
         "    \"expected_count\": " + std::to_string(bars) + ",\n"
         "    \"stored_count\": " + std::to_string(bars) + ",\n"
         "    \"source_digest\": \"" + digest + "\",\n"
         "    \"status\": \"committed\",\n"
         "    \"committed_at_unix_ms\": \"" + std::string(retrieved_at) + "\"\n"
         "  },\n"
         "  \"inserted_revisions\": " + std::to_string(inserted) + ",\n"
         "  \"idempotent_rows\": " + std::to_string(bars - inserted) + "\n"
         "}\n";
}

// The row object of `symbol` exactly as it stands in a compact document (spot
// rows hold no nested objects).
std::string row_text(const std::string& document, std::string_view symbol) {
  const auto start = document.find("{\"symbol\":\"" + std::string(symbol) + "\"");
  EXPECT_NE(start, std::string::npos) << symbol;
  if (start == std::string::npos) return {};
  return document.substr(start, document.find('}', start) - start + 1);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Every table's rows, sorted: what a refused ingest must leave exactly as it was.
std::map<std::string, std::vector<Row>> table_dump(const fs::path& db) {
  std::map<std::string, std::vector<Row>> dump;
  for (const Row& table : sqlite_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::vector<Row> rows = sqlite_rows(db, "SELECT * FROM \"" + *table[0] + "\"");
    std::sort(rows.begin(), rows.end());
    dump[*table[0]] = std::move(rows);
  }
  return dump;
}

std::string count(const fs::path& db, std::string_view sql) {
  auto rows = sqlite_rows(db, sql);
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] ? *rows[0][0] : "<no count>";
}

// ---- Generated snapshots -----------------------------------------------------

std::string generated_symbol(int i) {
  char symbol[16];
  std::snprintf(symbol, sizeof symbol, "sh60%04d", i);
  return symbol;
}

// A traded main-board row in the layout kestrane_sina writes.
std::string generated_row(int i) {
  const std::string symbol = generated_symbol(i);
  return "{\"symbol\":\"" + symbol + "\",\"code\":\"" + symbol.substr(2) + "\",\"name\":\"样本" + symbol.substr(4) +
         "\",\"trade\":\"10.50\",\"settlement\":\"10.00\",\"open\":\"10.10\",\"high\":\"10.80\",\"low\":\"9.90\","
         "\"volume\":123400,\"amount\":1295700.5,\"ticktime\":\"15:00:00\"}";
}

std::string snapshot_of(const std::vector<std::string>& rows, std::string_view trade_date = "20240116") {
  std::string text = "{\"contract\":\"kestrane.sina-permissioned-snapshot.v1\",\"provider_id\":\"sina-finance-"
                     "permissioned\",\"source_class\":\"permissioned-external\",\"source_effective_session\":\"";
  text += trade_date;
  text += "\",\"retrieved_at_unix_ms\":\"1705389300000\",\"attribution\":\"Data source: Sina Finance public web "
          "page\",\"minimum_delay_minutes\":15,\"requests_per_minute\":30,\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ",";
    text += rows[i];
  }
  text += "],\"investment_ready\":false,\"readiness_blockers\":[\"undocumented-web-endpoint\",\"delayed-spot-"
          "snapshot\",\"adjusted-price-history-unavailable\",\"audited-fundamentals-unavailable\",\"announcements-"
          "unavailable\",\"accessibility-and-corporate-actions-unavailable\"]}\n";
  return text;
}

constexpr int large_rows = 10000;

std::vector<std::string> large_snapshot_rows() {
  std::vector<std::string> rows;
  rows.reserve(large_rows);
  for (int i = 0; i < large_rows; ++i) rows.push_back(generated_row(i));
  return rows;
}

// ---- The small snapshot --------------------------------------------------------

TEST(SnapshotIngest, SmallSnapshotBecomesTheUniverseAndOneCommittedSession) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const std::string file = tests::support::read_file(small_snapshot);
  const std::string digest = sha256_digest_bytes(file);

  expect_success(market_store({"ingest-sina-universe", db.string(), small_snapshot.string()}),
                 universe_document("2024-01-15", 6, 6, digest));
  const std::vector<Row> identities = {
      {"bj430047", "诺思兰德", "bse"},     {"sh600000", "浦发银行", "main"}, {"sh688981", "中芯国际", "star"},
      {"sz000001", "平安银行", "main"},     {"sz000002", "万科A", "main"},    {"sz300750", "宁德时代", "chinext"},
  };
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol, name, board FROM security_master ORDER BY symbol"), identities);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM security_master WHERE provider = 'sina-finance-permissioned' AND "
                      "first_seen_session = '2024-01-15' AND last_seen_session = '2024-01-15' AND "
                      "source_digest = '" + digest + "'"),
            "6");

  // The suspended sz000002 gives no bar; every other row one revision.
  expect_success(market_store({"ingest-sina-snapshot", db.string(), small_snapshot.string()}),
                 session_document("2024-01-15", 5, digest, 5));
  auto bar = [&](std::string symbol, std::vector<std::string> values) {
    Row row = {symbol, "2024-01-15", "1"};
    for (auto& v : values) row.emplace_back(std::move(v));
    row.emplace_back("1");
    row.emplace_back(std::string(retrieved));
    row.emplace_back(digest);
    row.emplace_back(sha256_digest_bytes(row_text(file, symbol)));
    return row;
  };
  const std::vector<Row> bars = {
      bar("bj430047", {"12.71", "13.05", "12.6", "12.86", "12.7", "1234567.0", "15876543.21"}),
      bar("sh600000", {"7.02", "7.08", "7.01", "7.05", "7.02", "21453712.0", "151358249.0"}),
      bar("sh688981", {"46.9", "47.5", "46.5", "47.12", "46.8", "30123456.0", "1419876543.2"}),
      bar("sz000001", {"9.19", "9.28", "9.15", "9.23", "9.18", "98765432.0", "910234567.5"}),
      bar("sz300750", {"150.5", "153.88", "149.6", "152.3", "150.1", "14325678.0", "2178654321.0"}),
  };
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol, session, revision, open, high, low, close, previous_close, volume, "
                            "amount, amount_available, retrieved_at_unix_ms, source_digest, row_digest "
                            "FROM daily_bar ORDER BY symbol"),
            bars);
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol, last_complete_session, bars_stored, status FROM symbol_history_cursor "
                            "ORDER BY symbol"),
            (std::vector<Row>{{"bj430047", "2024-01-15", "1", "complete"},
                              {"sh600000", "2024-01-15", "1", "complete"},
                              {"sh688981", "2024-01-15", "1", "complete"},
                              {"sz000001", "2024-01-15", "1", "complete"},
                              {"sz300750", "2024-01-15", "1", "complete"}}));

  const std::string status =
      "{\n"
      "  \"contract\": \"kestrane.market-store-status.v1\",\n"
      "  \"database\": \"" + db.string() + "\",\n"
      "  \"schema_version\": 4,\n"
      "  \"provider\": \"sina-finance-permissioned\",\n"
      "  \"cached_symbols\": 6,\n"
      "  \"cursor\": [\n"
      "    {\n"
      "      \"provider\": \"sina-finance-permissioned\",\n"
      "      \"dataset\": \"daily\",\n"
      "      \"last_complete_session\": \"2024-01-15\",\n"
      "      \"cursor\": \"2024-01-15\",\n"
      "      \"retrieved_at_unix_ms\": \"1705302900000\",\n"
      "      \"source_digest\": \"" + digest + "\"\n"
      "    }\n"
      "  ],\n"
      "  \"history\": {\n"
      "    \"provider\": \"sina-finance-permissioned\",\n"
      "    \"universe_count\": 6,\n"
      "    \"symbols_with_history\": 5,\n"
      "    \"history_cursors\": 5,\n"
      "    \"daily_bar_revisions\": 5,\n"
      "    \"earliest_session\": \"2024-01-15\",\n"
      "    \"latest_session\": \"2024-01-15\"\n"
      "  }\n"
      "}\n";
  expect_success(market_store({"status", db.string()}), status);
}

TEST(SnapshotIngest, RerunsAreIdempotentAndAChangedPriceBecomesRevisionTwo) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const std::string file = tests::support::read_file(small_snapshot);
  const std::string digest = sha256_digest_bytes(file);

  expect_success(market_store({"ingest-sina-snapshot", db.string(), small_snapshot.string()}),
                 session_document("2024-01-15", 5, digest, 5));
  expect_success(market_store({"ingest-sina-snapshot", db.string(), small_snapshot.string()}),
                 session_document("2024-01-15", 5, digest, 0));
  // The session ingest knows only the traded securities; the universe adds
  // the suspended one, and a rerun of it changes nothing.
  expect_success(market_store({"ingest-sina-universe", db.string(), small_snapshot.string()}),
                 universe_document("2024-01-15", 6, 6, digest));
  expect_success(market_store({"ingest-sina-universe", db.string(), small_snapshot.string()}),
                 universe_document("2024-01-15", 6, 6, digest));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM daily_bar"), "5");

  const std::string corrected = replaced(file, "\"trade\":\"7.050\"", "\"trade\":\"7.060\"");
  const fs::path corrected_path = dir / "corrected.json";
  tests::support::write_file(corrected_path, corrected);
  const std::string corrected_digest = sha256_digest_bytes(corrected);
  for (int inserted : {1, 0}) {
    expect_success(market_store({"ingest-sina-snapshot", db.string(), corrected_path.string()}),
                   session_document("2024-01-15", 5, corrected_digest, inserted));
  }
  EXPECT_EQ(sqlite_rows(db, "SELECT revision, close, source_digest, row_digest FROM daily_bar "
                            "WHERE symbol = 'sh600000' ORDER BY revision"),
            (std::vector<Row>{{"1", "7.05", digest, sha256_digest_bytes(row_text(file, "sh600000"))},
                              {"2", "7.06", corrected_digest, sha256_digest_bytes(row_text(corrected, "sh600000"))}}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM daily_bar"), "6");
  EXPECT_EQ(sqlite_rows(db, "SELECT source_digest FROM session_commit"), (std::vector<Row>{{corrected_digest}}));
}

TEST(SnapshotIngest, ALaterSnapshotMissingASymbolFailsTheCompletenessCheckAndWritesNothing) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const std::string file = tests::support::read_file(small_snapshot);
  expect_success(market_store({"ingest-sina-snapshot", db.string(), small_snapshot.string()}),
                 session_document("2024-01-15", 5, sha256_digest_bytes(file), 5));
  const auto before = table_dump(db);

  // Also a changed price, so the refused run had rows of its own to insert.
  const std::string later =
      replaced(replaced(file, row_text(file, "sz300750") + ",", ""), "\"trade\":\"7.050\"", "\"trade\":\"7.080\"");
  const fs::path later_path = dir / "later.json";
  tests::support::write_file(later_path, later);
  expect_aborted_with(market_store({"ingest-sina-snapshot", db.string(), later_path.string()}),
                    "Kestrane Sina snapshot ingestion failed: expected 4 symbols but stored 5\n");
  EXPECT_EQ(table_dump(db), before);
}

// ---- Refusals ------------------------------------------------------------------

TEST(SnapshotIngest, ABadRowLateInALargeSnapshotIsReportedAndLeavesTheStoreAsItWas) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  expect_success(market_store({"ingest-sina-universe", db.string(), small_snapshot.string()}),
                 universe_document("2024-01-15", 6, 6, sha256_digest_bytes(tests::support::read_file(small_snapshot))));
  ASSERT_EQ(market_store({"ingest-sina-snapshot", db.string(), small_snapshot.string()}).exit_code, 0);
  const auto before = table_dump(db);

  const std::vector<std::string> rows = large_snapshot_rows();
  constexpr int late = 9990;
  const std::string late_row = rows[late];
  const std::string snapshot_failed = "Kestrane Sina snapshot ingestion failed: ";
  const std::string universe_failed = "Kestrane Sina universe ingestion failed: ";
  struct Case {
    const char* what;
    std::string command;
    std::string row;
    std::string line;
  };
  const Case cases[] = {
      {"volume of a wrong type", "ingest-sina-snapshot", replaced(late_row, "123400", "null"),
       snapshot_failed + "Sina volume has an invalid type for sh609990"},
      {"price text that is not a number", "ingest-sina-snapshot", replaced(late_row, "\"10.10\"", "\"10,10\""),
       snapshot_failed + "Sina open is not numeric for sh609990"},
      {"price written as a number", "ingest-sina-snapshot", replaced(late_row, "\"10.50\"", "10.5"),
       snapshot_failed + "Sina snapshot row is missing daily market fields"},
      {"infinite price", "ingest-sina-snapshot", replaced(late_row, "\"10.80\"", "\"Infinity\""),
       snapshot_failed + "invalid daily bar for sh609990"},
      {"amount too large for a double", "ingest-sina-snapshot", replaced(late_row, "1295700.5", "1e999"),
       snapshot_failed + "invalid daily bar for sh609990"},
      {"duplicate symbol", "ingest-sina-snapshot", replaced(late_row, "sh609990", "sh600003"),
       snapshot_failed + "duplicate daily bar for sh600003"},
      {"duplicate symbol", "ingest-sina-universe", replaced(late_row, "sh609990", "sh600003"),
       universe_failed + "duplicate security universe symbol sh600003"},
      {"blank name", "ingest-sina-universe", replaced(late_row, "样本9990", " "),
       universe_failed + "security universe contains a blank identity"},
      {"B-share that did not trade", "ingest-sina-snapshot",
       "{\"symbol\":\"sh900901\",\"name\":\"云赛B股\",\"trade\":\"0\",\"settlement\":\"0.5\",\"open\":\"0\","
       "\"high\":\"0\",\"low\":\"0\",\"volume\":0,\"amount\":0}",
       snapshot_failed + "unsupported A-share symbol sh900901"},
      {"B-share", "ingest-sina-universe", "{\"symbol\":\"sh900901\",\"name\":\"云赛B股\"}",
       universe_failed + "unsupported A-share symbol sh900901"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " / " + c.command);
    std::vector<std::string> bad = rows;
    bad[late] = c.row;
    const fs::path path = dir / "bad.json";
    tests::support::write_file(path, snapshot_of(bad));
    expect_aborted_with(market_store({c.command, db.string(), path.string()}), c.line + "\n");
    EXPECT_EQ(table_dump(db), before);
  }
}

TEST(SnapshotIngest, DocumentFaultsArePrintedAfterTheCommandsPrefix) {
  TempDir dir;
  const std::string file = tests::support::read_file(small_snapshot);
  const std::string idle_row = row_text(file, "sz000002");
  struct Case {
    std::string command;
    std::string document;
    std::string line;  // empty: the command succeeds
  };
  const Case cases[] = {
      {"ingest-sina-universe", "{\"contract\":", "Kestrane Sina universe ingestion failed: Sina snapshot is not valid JSON"},
      {"ingest-sina-snapshot", replaced(file, "\"rows\"", "\"row\""),
       "Kestrane Sina snapshot ingestion failed: Sina snapshot does not match its contract"},
      {"ingest-sina-snapshot", replaced(file, "\"investment_ready\":false", "\"investment_ready\":true"),
       "Kestrane Sina snapshot ingestion failed: Sina snapshot provenance contract is invalid"},
      {"ingest-sina-universe", replaced(file, "\"20240115\"", "\"2024-01-15\""),
       "Kestrane Sina universe ingestion failed: Sina source session must use YYYYMMDD"},
      {"ingest-sina-snapshot", snapshot_of({}),
       "Kestrane Sina snapshot ingestion failed: Sina snapshot contains no usable session evidence"},
      // No row traded: nothing to commit as a session, but still a universe.
      {"ingest-sina-snapshot", snapshot_of({idle_row}),
       "Kestrane Sina snapshot ingestion failed: daily session metadata is incomplete"},
      {"ingest-sina-universe", snapshot_of({idle_row}), ""},
      // A symbol that echoes a line feed stays on the one failure line.
      {"ingest-sina-universe", snapshot_of({replaced(idle_row, "\"sz000002\"", "\"x\\ny\"")}),
       "Kestrane Sina universe ingestion failed: unsupported A-share symbol x\\ny"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path db = dir / ("store-" + std::to_string(++run) + ".sqlite");
    const fs::path path = dir / "document.json";
    tests::support::write_file(path, c.document);
    auto r = market_store({c.command, db.string(), path.string()});
    if (c.line.empty()) {
      expect_success(r, universe_document("2024-01-16", 1, 1, sha256_digest_bytes(c.document), "1705389300000"));
    } else {
      expect_aborted_with(r, c.line + "\n");
      // The store was opened and migrated before the document was judged,
      // and holds nothing from it.
      EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_migration"), "4");
      EXPECT_EQ(count(db, "SELECT (SELECT COUNT(*) FROM security_master) + (SELECT COUNT(*) FROM daily_bar)"), "0");
    }
  }
}

TEST(SnapshotIngest, ArgumentAndFileFaultsAbortBeforeTheStoreIsCreated) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  const fs::path not_utf8 = dir / "latin1.json";
  tests::support::write_file(not_utf8, replaced(tests::support::read_file(small_snapshot), "浦发银行", "\xC6\xD6"));
  const std::string missing = (dir / "missing.json").string();
  const std::string unreadable = "Kestrane could not read Sina snapshot: ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"ingest-sina-snapshot", db}, usage},
      {{"ingest-sina-universe", db}, usage},
      {{"ingest-sina-snapshot", db, small_snapshot.string(), "extra"}, usage},
      {{"ingest-sina-universe", db, small_snapshot.string(), "extra"}, usage},
      {{"ingest-sina-snapshot", db, missing}, unreadable + missing + ": No such file or directory\n"},
      {{"ingest-sina-universe", db, missing}, unreadable + missing + ": No such file or directory\n"},
      {{"ingest-sina-snapshot", db, dir.path().string()}, unreadable + dir.path().string() + ": Is a directory\n"},
      {{"ingest-sina-universe", db, not_utf8.string()},
       unreadable + not_utf8.string() + ": stream did not contain valid UTF-8\n"},
  };
  for (const auto& [args, out] : cases) {
    SCOPED_TRACE(args.back());
    expect_aborted_with(market_store(args), out);
    EXPECT_FALSE(fs::exists(db));
  }
}

// ---- Crash safety ----------------------------------------------------------------

pid_t spawn_quietly(const std::vector<std::string>& args) {
  const std::string program = tests::support::bin_path("kestrane_market_store").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  return spawned == 0 ? pid : -1;
}

TEST(SnapshotIngest, AKilledIngestLeavesTheSessionWholeOrAbsent) {
  TempDir dir;
  const fs::path snapshot = dir / "large.json";
  tests::support::write_file(snapshot, snapshot_of(large_snapshot_rows()));
  const std::string all = std::to_string(large_rows);

  // The child is killed once `after` has passed and its write-ahead log holds
  // at least `journal_bytes`: from start-up, through reading and normalising,
  // to inside the transaction; the last point is never reached, so that run
  // completes.
  struct KillPoint {
    std::chrono::milliseconds after;
    std::uintmax_t journal_bytes;
  };
  const KillPoint points[] = {
      {std::chrono::milliseconds(0), 0},          {std::chrono::milliseconds(30), 0},
      {std::chrono::milliseconds(0), 1},          {std::chrono::milliseconds(0), 256 << 10},
      {std::chrono::milliseconds(0), 1 << 20},    {std::chrono::milliseconds(0), 4 << 20},
      {std::chrono::milliseconds(0), 1ULL << 40},
  };
  int run = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE("kill after " + std::to_string(point.after.count()) + " ms and " +
                 std::to_string(point.journal_bytes) + " journal bytes");
    const fs::path db = dir / ("store-" + std::to_string(++run) + ".sqlite");
    const fs::path journal = db.string() + "-wal";
    ASSERT_EQ(market_store({"init", db.string()}).exit_code, 0);

    const pid_t child = spawn_quietly({"ingest-sina-snapshot", db.string(), snapshot.string()});
    ASSERT_GT(child, 0);
    const auto started = std::chrono::steady_clock::now();
    int wait_status = 0;
    bool finished = false;
    for (;;) {
      if (waitpid(child, &wait_status, WNOHANG) == child) {
        finished = true;
        break;
      }
      std::error_code missing;
      const std::uintmax_t size = fs::file_size(journal, missing);
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed >= point.after && (missing ? 0 : size) >= point.journal_bytes) break;
      // A safety net for a hung child, not a speed requirement.
      if (elapsed > std::chrono::minutes(2)) {
        ADD_FAILURE() << "the ingest did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!finished) {
      kill(child, SIGKILL);
      ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    }

    // The next opener recovers the journal; the file must then be sound.
    ASSERT_EQ(market_store({"status", db.string()}).exit_code, 0);
    EXPECT_EQ(sqlite_rows(db, "PRAGMA integrity_check"), (std::vector<Row>{{"ok"}}));

    const std::string bars = count(db, "SELECT COUNT(*) FROM daily_bar");
    const bool whole = bars == all;
    if (finished) {
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
      EXPECT_TRUE(whole);
    } else if (!whole) {
      EXPECT_EQ(bars, "0");
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM security_master"), whole ? all : "0");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM symbol_history_cursor"), whole ? all : "0");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM session_commit WHERE stored_count = " + all), whole ? "1" : "0");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_cursor"), whole ? "1" : "0");

    // Whichever it was, running the ingest again completes the session.
    const ProgramResult rerun = market_store({"ingest-sina-snapshot", db.string(), snapshot.string()});
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
    EXPECT_NE(rerun.out.find("\"inserted_revisions\": " + std::string(whole ? "0" : all)), std::string::npos)
        << rerun.out;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM daily_bar"), all);
  }
}

// Two programs creating one store at the same moment: one of them switches
// the new file to WAL while the other holds it, which SQLite refuses at once
// rather than after the busy timeout. Both must succeed, every round.
TEST(SnapshotIngest, TwoIngestsCreatingOneStoreAtOnceBothSucceed) {
  TempDir dir;
  const std::string digest = sha256_digest_bytes(tests::support::read_file(small_snapshot));
  const std::string document = universe_document("2024-01-15", 6, 6, digest);
  for (int round = 0; round < 100; ++round) {
    const std::string db = (dir / ("store-" + std::to_string(round) + ".sqlite")).string();
    ProgramResult first;
    std::thread beside([&] { first = market_store({"ingest-sina-universe", db, small_snapshot.string()}); });
    const ProgramResult second = market_store({"ingest-sina-universe", db, small_snapshot.string()});
    beside.join();
    const bool both = first.exited && first.exit_code == 0 && first.out == document && first.err.empty() &&
                      second.exited && second.exit_code == 0 && second.out == document && second.err.empty();
    EXPECT_TRUE(both) << "round " << round << ":\n" << first.out << second.out;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM security_master"), "6");
  }
}

}  // namespace
