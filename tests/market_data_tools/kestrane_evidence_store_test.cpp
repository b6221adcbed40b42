// kestrane_evidence_store: recording artifacts and their cursors, each
// validation failure leaving the ledger as it was, coverage by evidence state,
// the cursor query's null, and the argument checks.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tests/support/support.hpp"

namespace {

using tests::support::expect_aborted_with;
using tests::support::ProgramResult;
using tests::support::Row;
using tests::support::run_program;
using tests::support::sqlite_rows;
using tests::support::TempDir;

const std::string usage =
    "Usage:\n"
    "  kestrane_evidence_store record <DB> <PROVIDER> <DATASET> <CATEGORY> <SYMBOL> <EFFECTIVE_AT> "
    "<RETRIEVED_UNIX_MS> <SOURCE_URI> <RAW_PATH> <SHA256> <EVIDENCE_STATE> <CURSOR_STATUS> <DETAIL> <CURSOR_DETAIL>\n"
    "  kestrane_evidence_store coverage <DB> <PROVIDER> <DATASET> <CATEGORY>\n"
    "  kestrane_evidence_store cursor <DB> <PROVIDER> <DATASET> <SYMBOL>\n";

// The prefix has 7 characters and the body 64, so a well-formed digest has 71; the length cases
// further down sit one below and one above that.
const std::string digest_a = "sha256:" + std::string(64, 'a');
const std::string digest_b = "sha256:" + std::string(64, 'b');

// The arguments of one record command; fields are changed per case.
struct Record {
  // The defaults form a record that the program accepts, so a test that changes one field knows
  // which field caused a different outcome.
  std::string provider = "cninfo-official";
  std::string dataset = "annual-report";
  std::string category = "reported-fundamentals";
  std::string symbol = "sh600000";
  std::string effective_at = "2024-02-29";
  // Kept as text because it goes out as an argument and comes back as a quoted JSON string; the
  // value does not fit in 32 bits.
  std::string retrieved = "1718337600123";
  std::string source_uri = "https://www.cninfo.com.cn/new/disclosure/detail?stockCode=600000";
  std::string raw_path = "backfill/sh600000/annual-report-2023.pdf";
  std::string digest = digest_a;
  std::string state = "observed";
  std::string cursor_status = "complete";
  std::string detail = "annual report 2023, 212 pages";
  std::string cursor_detail = "imported by operator script";

  // The order follows the record line of the usage text. With the command name and the database
  // path it makes 15 arguments, the count that the usage test shortens and lengthens by one.
  std::vector<std::string> args(const std::string& db) const {
    return {"record", db, provider, dataset, category, symbol, effective_at, retrieved, source_uri, raw_path,
            digest, state, cursor_status, detail, cursor_detail};
  }
  // Fields are pasted in without JSON escaping, and the result is compared byte for byte with the
  // program's output. A field holding a quote, backslash or control character would therefore give
  // a wrong expectation in a success case.
  std::string artifact_json() const {
    return R"({"provider":")" + provider + R"(","dataset":")" + dataset + R"(","policy_category":")" + category +
           R"(","symbol":")" + symbol + R"(","effective_at":")" + effective_at + R"(","retrieved_at_unix_ms":")" +
           retrieved + R"(","source_uri":")" + source_uri + R"(","raw_path":")" + raw_path +
           R"(","source_digest":")" + digest + R"(","evidence_state":")" + state + R"(","detail":")" + detail +
           R"("})";
  }
  // The effective time, retrieval time and digest are the same as the artifact's, while status and
  // detail come from the cursor's own fields. The cursor command prints this same object followed
  // by a newline.
  std::string cursor_json() const {
    return R"({"provider":")" + provider + R"(","dataset":")" + dataset + R"(","symbol":")" + symbol +
           R"(","last_complete_effective_at":")" + effective_at + R"(","retrieved_at_unix_ms":")" + retrieved +
           R"(","source_digest":")" + digest + R"(","status":")" + cursor_status + R"(","detail":")" +
           cursor_detail + R"("})";
  }
  // The artifact part repeats what the command was given, even when nothing was inserted; the
  // stored row may then differ from it.
  std::string commit_line(bool inserted) const {
    return std::string(R"({"inserted":)") + (inserted ? "true" : "false") + R"(,"artifact":)" + artifact_json() +
           R"(,"cursor":)" + cursor_json() + "}\n";
  }
};

ProgramResult evidence_store(const std::vector<std::string>& args) {
  return run_program("kestrane_evidence_store", args);
}

// Compares the output before the exit status, so a failed run shows its error text in the test log
// as well.
void expect_success(const ProgramResult& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0);
}

// Reads the tables directly, not through the program under test. The sort makes row positions
// predictable, and tests index the columns by position: 4 is the effective time, 5 the retrieval
// time, 9 the state and 10 the detail.
std::vector<Row> ledger(const std::filesystem::path& db) {
  return sqlite_rows(db,
                     "SELECT provider, dataset, policy_category, symbol, effective_at, retrieved_at_unix_ms, "
                     "source_uri, raw_path, source_digest, evidence_state, detail FROM evidence_artifact "
                     "ORDER BY effective_at, source_digest");
}

std::vector<Row> cursors(const std::filesystem::path& db) {
  return sqlite_rows(db,
                     "SELECT provider, dataset, symbol, last_complete_effective_at, retrieved_at_unix_ms, "
                     "source_digest, status, detail FROM evidence_import_cursor ORDER BY symbol");
}

// The latest effective time is a quoted string, empty when nothing matches, while the four counts
// are bare numbers.
std::string coverage_line(const std::string& provider, const std::string& dataset, const std::string& category,
                          int count, int symbols, int observed, int blocking, const std::string& latest) {
  return R"({"provider":")" + provider + R"(","dataset":")" + dataset + R"(","policy_category":")" + category +
         R"(","artifact_count":)" + std::to_string(count) + R"(,"symbols_covered":)" + std::to_string(symbols) +
         R"(,"observed_artifacts":)" + std::to_string(observed) + R"(,"blocking_artifacts":)" +
         std::to_string(blocking) + R"(,"latest_effective_at":")" + latest + "\"}\n";
}

// Repeating a command is a success that reports inserted as false, not an error, so an import can
// be run again. The ledger is then read directly to show that one row remains.
TEST(KestraneEvidenceStore, TheSameRecordTwiceIsStoredOnce) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  Record record;
  expect_success(evidence_store(record.args(db)), record.commit_line(true));
  expect_success(evidence_store(record.args(db)), record.commit_line(false));
  ASSERT_EQ(ledger(db).size(), 1u);
  EXPECT_EQ(ledger(db)[0][5], "1718337600123");
  expect_success(evidence_store({"cursor", db, record.provider, record.dataset, record.symbol}),
                 record.cursor_json() + "\n");
}

// The cursor follows the order of commits, not the order of dates: February, January, then
// February again leaves it at February with the last status given.
TEST(KestraneEvidenceStore, EveryCommitRewritesTheCursorEvenBackwards) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  Record february;
  expect_success(evidence_store(february.args(db)), february.commit_line(true));

  // An earlier date with other content: a second artifact, and the cursor
  // moves back to it.
  Record january = february;
  // The date and the digest both change, so this is stored as a second artifact under the same
  // provider, dataset and symbol. Those three are the cursor's key, so it overwrites February's
  // cursor.
  january.effective_at = "2024-01-31";
  january.digest = digest_b;
  january.retrieved = "1718337700000";
  january.cursor_status = "partial";
  january.cursor_detail = "re-imported after a gap";
  expect_success(evidence_store(january.args(db)), january.commit_line(true));
  expect_success(evidence_store({"cursor", db, january.provider, january.dataset, january.symbol}),
                 january.cursor_json() + "\n");

  // The February artifact again in another state: not stored again (the
  // ledger keeps "observed"), but the cursor takes the failed status.
  Record failed = february;
  // Only state, detail and the cursor fields change here; provider, dataset, symbol, date and
  // digest stay. The differing state and detail are not enough to make a new artifact.
  failed.state = "stale";
  failed.cursor_status = "failed";
  failed.detail = "source withdrew the file";
  failed.cursor_detail = "download failed";
  // The output shows the state "stale" as requested, although the stored row checked below still
  // says "observed".
  expect_success(evidence_store(failed.args(db)), failed.commit_line(false));
  const auto rows = ledger(db);
  ASSERT_EQ(rows.size(), 2u);
  // The ledger is sorted by effective time, so January is row 0 and February is row 1.
  EXPECT_EQ(rows[1][4], "2024-02-29");
  EXPECT_EQ(rows[1][9], "observed");
  EXPECT_EQ(rows[1][10], february.detail);
  // One row in all, since the three commits share a key. Its retrieval time has also gone back
  // from 1718337700000 to 1718337600123, so a newer retrieval time does not protect a cursor.
  EXPECT_EQ(cursors(db), (std::vector<Row>{{failed.provider, failed.dataset, failed.symbol, "2024-02-29",
                                            failed.retrieved, digest_a, "failed", "download failed"}}));
}

TEST(KestraneEvidenceStore, EachValidationFailureWritesNothing) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  Record stored;
  expect_success(evidence_store(stored.args(db)), stored.commit_line(true));
  // Snapshots of a store that already holds a row in each table. Comparing against them catches
  // overwritten rows as well as added ones, which an emptiness check on a fresh store would not
  // separate.
  const auto ledger_before = ledger(db);
  const auto cursors_before = cursors(db);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; each must make its
    // change through the Record it receives.
    void (*change)(Record&);
  };
  // Each case is otherwise a new artifact for the stored cursor's key, so a
  // write that slipped through would show in both tables.
  const Case cases[] = {
      {"blank provider", [](Record& r) { r.provider = " "; }},
      {"empty dataset", [](Record& r) { r.dataset = ""; }},
      {"category in capitals", [](Record& r) { r.category = "REPORTED-FUNDAMENTALS"; }},
      {"category with underscores", [](Record& r) { r.category = "reported_fundamentals"; }},
      {"category with a blank", [](Record& r) { r.category = "reported-fundamentals "; }},
      {"blank symbol", [](Record& r) { r.symbol = "\t"; }},
      {"blank effective time", [](Record& r) { r.effective_at = "\r\n"; }},
      {"retrieved at 0", [](Record& r) { r.retrieved = "0"; }},
      {"retrieved negative", [](Record& r) { r.retrieved = "-1718337600123"; }},
      {"blank source URI", [](Record& r) { r.source_uri = "  "; }},
      {"blank raw path", [](Record& r) { r.raw_path = ""; }},
      {"digest of 70 characters", [](Record& r) { r.digest = "sha256:" + std::string(63, 'c'); }},
      {"digest of 72 characters", [](Record& r) { r.digest = "sha256:" + std::string(65, 'c'); }},
      {"digest without the prefix", [](Record& r) { r.digest = "sha512:" + std::string(64, 'c'); }},
      {"state in capitals", [](Record& r) { r.state = "OBSERVED"; }},
      {"unknown state", [](Record& r) { r.state = "missing"; }},
      {"cursor status in capitals", [](Record& r) { r.cursor_status = "COMPLETE"; }},
      {"unknown cursor status", [](Record& r) { r.cursor_status = "done"; }},
      {"detail of blanks", [](Record& r) { r.detail = "   "; }},
      {"cursor detail of blanks", [](Record& r) { r.cursor_detail = " \t\n"; }},
  };
  // All the cases expect the same message, so the trace name is what tells a reader which one
  // failed. The retrieval times "0" and "-1718337600123" are valid integers and so get as far as
  // this validation, unlike the texts in the unparsable-time test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record bad;
    // Date and digest are set before the case's change runs, so that a digest case can replace the
    // valid digest with its own bad one.
    bad.effective_at = "2024-03-31";
    bad.digest = "sha256:" + std::string(64, 'c');
    c.change(bad);
    expect_aborted_with(evidence_store(bad.args(db)),
                      "Kestrane evidence artifact commit failed: policy evidence artifact metadata is incomplete\n");
    EXPECT_EQ(ledger(db), ledger_before);
    EXPECT_EQ(cursors(db), cursors_before);
  }
}

TEST(KestraneEvidenceStore, AcceptedEdgesOfTheRecordArguments) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  // Only the prefix and the length of the digest are tested.
  Record odd_digest;
  // 'Z' is not a hexadecimal digit, yet the 71-character value is accepted and echoed unchanged.
  odd_digest.digest = "sha256:" + std::string(64, 'Z');
  expect_success(evidence_store(odd_digest.args(db)), odd_digest.commit_line(true));

  // The command-line integer forms, beyond 32 bits too.
  Record hex_time;
  hex_time.symbol = "sz000001";
  // Underscores separate digit groups: the text reads as 0x1901A2B3C4D, which is 1718425959501.
  // The program prints that decimal form, so the expected record differs from the one sent.
  hex_time.retrieved = "0x190_1A2B_3C4D";
  Record expected = hex_time;
  expected.retrieved = std::to_string(0x1901A2B3C4DLL);
  expect_success(evidence_store(hex_time.args(db)), expected.commit_line(true));
}

// A parse failure has its own message, distinct from the commit failure that a well-formed but
// unacceptable time produces.
TEST(KestraneEvidenceStore, AnUnparsableRetrievalTimeFailsBeforeTheStoreIsOpened) {
  TempDir dir;
  int run = 0;
  // The texts are a number with a trailing unit, an empty argument, a value one above the largest
  // signed 64-bit integer, and a fraction.
  for (const char* text : {"1718337600123ms", "", "9223372036854775808", "1.5"}) {
    SCOPED_TRACE(text);
    // A new file name per case, so the existence check cannot be affected by an earlier case.
    const auto db = dir / ("store-" + std::to_string(++run) + ".sqlite");
    Record record;
    record.retrieved = text;
    expect_aborted_with(evidence_store(record.args(db.string())), "RETRIEVED_UNIX_MS must be an integer\n");
    EXPECT_FALSE(std::filesystem::exists(db));
  }
}

TEST(KestraneEvidenceStore, CoverageCountsArtifactsByState) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  struct Filed {
    const char* symbol;
    const char* effective_at;
    const char* state;
    // Repeated 64 times to form the digest, which gives each row of the table a different one.
    char digest;
  };
  const Filed filed[] = {
      {"sh600000", "2024-02-29", "observed", 'a'},  {"sh600000", "2023-12-31", "observed", 'b'},
      {"sz000001", "2024-02-29", "stale", 'c'},     {"sz000001", "2024-03-15", "unlicensed", 'd'},
      {"bj430001", "2024-01-15", "conflicted", 'e'}, {"sz300750", "2024-03-9", "unknown", 'f'},
  };
  // Six artifacts over four symbols: two are observed, and the stale, unlicensed, conflicted and
  // unknown ones make four blocking, so the two groups add up to the total.
  for (const Filed& f : filed) {
    Record record;
    record.symbol = f.symbol;
    record.effective_at = f.effective_at;
    record.state = f.state;
    record.digest = "sha256:" + std::string(64, f.digest);
    expect_success(evidence_store(record.args(db)), record.commit_line(true));
  }
  // Same provider and dataset under another category, and another dataset.
  Record other_category;
  other_category.category = "valuation-and-risk-reward";
  // A date later than all the filed ones: if coverage ignored the category, the latest time would
  // become 2099-01-01 and the artifact count would rise to 7. The other dataset uses the same date
  // for the same reason.
  other_category.effective_at = "2099-01-01";
  expect_success(evidence_store(other_category.args(db)), other_category.commit_line(true));
  Record other_dataset;
  other_dataset.dataset = "interim-report";
  other_dataset.effective_at = "2099-01-01";
  expect_success(evidence_store(other_dataset.args(db)), other_dataset.commit_line(true));

  // The latest effective time in byte order: "2024-03-9" after "2024-03-15".
  expect_success(evidence_store({"coverage", db, "cninfo-official", "annual-report", "reported-fundamentals"}),
                 coverage_line("cninfo-official", "annual-report", "reported-fundamentals", 6, 4, 2, 4, "2024-03-9"));
  // A category with no artifacts is a successful answer with zero counts and an empty latest time,
  // not an error or a null.
  expect_success(evidence_store({"coverage", db, "cninfo-official", "annual-report", "industry-strength"}),
                 coverage_line("cninfo-official", "annual-report", "industry-strength", 0, 0, 0, 0, ""));
  // Any text is a key to look up, even one no artifact could be filed under.
  expect_success(evidence_store({"coverage", db, "nobody", "nothing", "NOT-A-CATEGORY"}),
                 coverage_line("nobody", "nothing", "NOT-A-CATEGORY", 0, 0, 0, 0, ""));
}

// Even the two read commands create the file when it is absent. A missing cursor is printed as
// null with a successful exit, so a caller has to look at the output to tell it from a found one.
TEST(KestraneEvidenceStore, ANewStoreHasAnEmptyLedger) {
  TempDir dir;
  const auto db = dir / "new.sqlite";
  expect_success(evidence_store({"cursor", db.string(), "cninfo-official", "annual-report", "sh600000"}), "null\n");
  // A file created by the program is at schema version 3, which is also the version drop_tables
  // opens.
  EXPECT_EQ(sqlite_rows(db, "SELECT MAX(version) FROM schema_migration"), (std::vector<Row>{{"3"}}));
  expect_success(evidence_store({"coverage", db.string(), "cninfo-official", "annual-report", "security-master"}),
                 coverage_line("cninfo-official", "annual-report", "security-master", 0, 0, 0, 0, ""));

  // A version-4 file is used as it is.
  const auto v4 = dir / "v4.sqlite";
  {
    // The inner block ends this handle's lifetime before the program opens the same file.
    auto store = ashare::market_store::MarketStore::open(v4.string(), ashare::market_store::SchemaTarget::Version4);
    ASSERT_TRUE(store) << store.error().message();
  }
  Record record;
  expect_success(evidence_store(record.args(v4.string())), record.commit_line(true));
  // Still 4 after a commit: the program neither lowers the version nor rewrites the file to its
  // own default.
  EXPECT_EQ(sqlite_rows(v4, "SELECT MAX(version) FROM schema_migration"), (std::vector<Row>{{"4"}}));

  // A cursor of another symbol, dataset or provider is no cursor of this one.
  for (const auto& key : std::vector<std::vector<std::string>>{{"cninfo-official", "annual-report", "sz000001"},
                                                               {"cninfo-official", "interim-report", "sh600000"},
                                                               {"CNINFO-OFFICIAL", "annual-report", "sh600000"}}) {
    // Each key differs from the stored cursor in one part. The last differs in letter case alone,
    // which shows that the provider is matched case-sensitively.
    expect_success(evidence_store({"cursor", v4.string(), key[0], key[1], key[2]}), "null\n");
  }
}

// Removes ledger tables from a store that already has them, so that the
// statements of the ledger fail while opening still succeeds (no migration
// step is due on a version-3 file).
void drop_tables(const std::filesystem::path& db, const std::vector<std::string>& tables) {
  // Also creates the file when the path is new, as in the first call below. The assertions return
  // from this helper only, so the calling test would carry on after a failure here.
  auto store = ashare::market_store::MarketStore::open(db.string(), ashare::market_store::SchemaTarget::Version3);
  ASSERT_TRUE(store) << store.error().message();
  for (const std::string& table : tables) {
    auto dropped = store->exec("drop", "DROP TABLE " + table);
    ASSERT_TRUE(dropped) << dropped.error().message();
  }
  // Closed before the program runs against the same file.
  store->close();
}

// The two rounds depend on their order: the rollback can be seen only while evidence_artifact
// still exists, so the cursor table goes first and the artifact table after the check. Each
// message names the command, then the step, then SQLite's error code and text.
TEST(KestraneEvidenceStore, DatabaseFailuresEndWithTheirCommandsLine) {
  TempDir dir;
  const auto db = dir / "store.sqlite";

  // The artifact insert succeeds and the cursor upsert fails: the transaction
  // is rolled back, so the artifact is not kept either.
  drop_tables(db, {"evidence_import_cursor"});
  expect_aborted_with(evidence_store(Record().args(db.string())),
                    "Kestrane evidence artifact commit failed: update evidence import cursor: SQLite 1 no such "
                    "table: evidence_import_cursor\n");
  EXPECT_TRUE(ledger(db).empty());

  // With both tables gone, a record command stops at the artifact insert, which comes before the
  // cursor update that failed in the first round.
  drop_tables(db, {"evidence_artifact"});
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Record().args(db.string()),
       "Kestrane evidence artifact commit failed: insert evidence artifact: SQLite 1 no such table: evidence_artifact"},
      {{"coverage", db.string(), "cninfo-official", "annual-report", "reported-fundamentals"},
       "Kestrane evidence coverage read failed: read evidence dataset coverage: SQLite 1 no such table: "
       "evidence_artifact"},
      {{"cursor", db.string(), "cninfo-official", "annual-report", "sh600000"},
       "Kestrane evidence cursor read failed: read evidence import cursor: SQLite 1 no such table: "
       "evidence_import_cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    expect_aborted_with(evidence_store(c.args), c.line + "\n");
  }
}

// Usage errors are found before the database is touched, while a blank path is reported by the
// store itself, so the two kinds end with different text.
TEST(KestraneEvidenceStore, UsageAndOpenFailures) {
  TempDir dir;
  const std::string db = (dir / "never.sqlite").string();
  auto record_args = Record().args(db);
  auto fourteen = record_args;
  // Drops the cursor detail, leaving 14 arguments where record takes 15.
  fourteen.pop_back();
  auto sixteen = record_args;
  sixteen.push_back("extra");
  auto capital = record_args;
  // The argument count stays right, so the capital letter alone must cause the rejection: command
  // names are case-sensitive.
  capital[0] = "Record";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"status", db},
      fourteen,
      sixteen,
      capital,
      {"coverage", db, "p", "d"},
      {"coverage", db, "p", "d", "security-master", "extra"},
      {"cursor", db, "p", "d"},
      {"Cursor", db, "p", "d", "sh600000"},
  };
  for (const auto& args : cases) {
    // The count goes into the trace because several cases share a command name, such as record
    // with 14 and with 16 arguments.
    SCOPED_TRACE(args.empty() ? std::string("(no arguments)") : args[0] + " " + std::to_string(args.size()));
    expect_aborted_with(evidence_store(args), usage);
  }
  // One check after the loop is enough, because every case that names a database uses this same
  // path.
  EXPECT_FALSE(std::filesystem::exists(db));

  const std::string open_failed =
      "Kestrane evidence store failed to open: market-store path must not be blank\n";
  // These commands have the right names and argument counts, so they get past the usage check and
  // fail on the path: a space, an empty string and a tab all count as blank.
  expect_aborted_with(evidence_store(Record().args(" ")), open_failed);
  expect_aborted_with(evidence_store({"coverage", "", "p", "d", "security-master"}), open_failed);
  expect_aborted_with(evidence_store({"cursor", "\t", "p", "d", "sh600000"}), open_failed);
}

}  // namespace
