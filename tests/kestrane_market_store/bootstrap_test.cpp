// bootstrap-sina-history through the built program against the fake upstream:
// the summary and progress lines, the raw files and cursors, the K-line
// requests and their leases, resuming, per-symbol failures, the selection and
// MAX_SYMBOLS, the preparation checks, and one request budget shared by two
// processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tests/kestrane_market_store/seeded_store.hpp"

namespace {

using namespace market_store_e2e;
using tests::support::read_file;
using tests::support::Row;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The order matters: the run's requests, its lease owners and the "ORDER BY symbol" rows are
// compared with this list position by position, so it has to stay in ascending order. The three
// entries cover the bj, sh and sz prefixes.
const std::vector<std::string> three = {"bj830799", "sh600000", "sz000001"};
// Four bars, 2024-06-11 to 2024-06-14.
const std::string four_bars = fixture("quotes.sina.cn/kline-2024-06-11-to-2024-06-14.json");

// The body is named by path instead of being copied into the route, so the same fixture serves the
// upstream and the later comparison in expect_raw_file. A delay of 0 leaves the key out
// altogether.
json::Value kline_response(const fs::path& body_file, int delay_ms = 0) {
  json::Value response;
  response.set("headers", json::Array{json::Array{"Content-Type", "application/json; charset=utf-8"}});
  response.set("body_file", body_file.string());
  if (delay_ms > 0) response.set("delay_ms", delay_ms);
  return response;
}
// Answers K-line requests for whichever symbol is asked, because the target stops at the directory
// part of the path. Tests that need one symbol to behave differently list its exact kline_target
// route ahead of this one.
json::Value every_kline(const fs::path& body_file, int delay_ms = 0) {
  return get_route(std::string(kline_host) + "/cn/api/json_v2.php/", {kline_response(body_file, delay_ms)}, true);
}

// The defaults describe a run given no optional arguments, so a test names just the counters it
// expects to differ. 120 sessions and 30 requests per minute are what the program reports when
// SESSIONS and REQUESTS_PER_MINUTE are omitted.
struct Summary {
  std::string completed_through;
  int sessions = 120;
  int requests_per_minute = 30;
  int universe = 0;
  int selection = 0;
  int skipped = 0;
  int attempted = 0;
  int imported = 0;
  int inserted_revisions = 0;
  std::vector<std::string> failures = {};  // no characters that JSON escapes
};

// The result is compared with the program's whole output byte for byte, so key order, the
// two-space indent and the final line feed are all part of the expectation. An empty failure list
// is "[]" on the same line; otherwise every failure has its own line, indented by four spaces.
std::string summary_text(const Summary& s) {
  std::string failures = "[]";
  if (!s.failures.empty()) {
    failures = "[\n";
    for (std::size_t i = 0; i < s.failures.size(); ++i) {
      // The comma goes after every entry but the last: two failures give one line ending in a
      // comma and one without, as JSON requires.
      failures += "    \"" + s.failures[i] + "\"" + (i + 1 < s.failures.size() ? ",\n" : "\n");
    }
    failures += "  ]";
  }
  return "{\n"
         "  \"contract\": \"kestrane.sina-history-bootstrap.v1\",\n"
         "  \"provider\": \"sina-finance-permissioned\",\n"
         "  \"completed_through\": \"" + s.completed_through + "\",\n"
         "  \"requested_sessions\": " + std::to_string(s.sessions) + ",\n"
         "  \"requests_per_minute\": " + std::to_string(s.requests_per_minute) + ",\n"
         "  \"universe_count\": " + std::to_string(s.universe) + ",\n"
         "  \"selection_count\": " + std::to_string(s.selection) + ",\n"
         "  \"skipped\": " + std::to_string(s.skipped) + ",\n"
         "  \"attempted\": " + std::to_string(s.attempted) + ",\n"
         "  \"imported\": " + std::to_string(s.imported) + ",\n"
         "  \"inserted_revisions\": " + std::to_string(s.inserted_revisions) + ",\n"
         "  \"failures\": " + failures + "\n"
         "}\n";
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Every entry is listed, whatever its kind, which is how a leftover temporary file would show up.
// A directory that does not exist throws, so callers also rely on the run having created it.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission bits: a regular file's 0100644 becomes
// 0644. A path that cannot be examined gives 0, which matches none of the expected modes, so the
// comparison fails without an exception.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Keeps the order of the symbols, so comparing the result with the upstream log checks the
// sequence of requests as well as their content.
std::vector<std::string> kline_targets(const std::vector<std::string>& symbols, int sessions) {
  std::vector<std::string> targets;
  for (const auto& symbol : symbols) targets.push_back(kline_target(symbol, sessions));
  return targets;
}

// Returns the path as a string because it goes straight into the program's argument list.
std::string selection_file(const TempDir& dir, std::string_view name, std::string_view text) {
  write_file(dir / name, text);
  return (dir / name).string();
}

// The raw file is one compact daily-history document and one line feed;
// returns the document text.
std::string expect_raw_file(const fs::path& path, std::string_view symbol, int requests_per_minute) {
  SCOPED_TRACE(path.string());
  const std::string bytes = read_file(path);
  EXPECT_TRUE(bytes.ends_with("\n"));
  // Together with the check above, a count of one means the closing line feed is the sole one, so
  // the document itself is on a single line.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
  // The digest in the cursor is taken over the document without its line feed, so the caller needs
  // this shortened text. The test for an empty file keeps size() - 1 from wrapping around to a
  // huge number.
  const std::string text = bytes.substr(0, bytes.empty() ? 0 : bytes.size() - 1);
  const json::Value document = parse_or_fail(text);
  // Writing the parsed document again must give the same bytes, which rules out stray spaces and
  // any other spelling of the same values.
  EXPECT_EQ(json::write_compact(document), text);
  // Comparing vectors fixes the order of the members as well as their names; a new or moved member
  // fails here.
  EXPECT_EQ(member_names(document),
            (std::vector<std::string>{"contract", "provider_id", "source_class", "symbol", "start_session",
                                      "end_session", "retrieved_at_unix_ms", "attribution", "requests_per_minute",
                                      "adjusted", "bars", "investment_ready", "readiness_blockers"}));
  // The lines below dereference what find returns, so a document that did not parse to an object
  // has to leave first. The failures recorded above already mark the test as failed.
  if (!document.is_object()) return text;
  EXPECT_EQ(*document.find("contract"), json::Value("kestrane.sina-daily-history.v1"));
  EXPECT_EQ(*document.find("provider_id"), json::Value("sina-finance-permissioned"));
  EXPECT_EQ(*document.find("symbol"), json::Value(symbol));
  EXPECT_EQ(*document.find("start_session"), json::Value("2024-06-11"));
  EXPECT_EQ(*document.find("end_session"), json::Value("2024-06-14"));
  // The value depends on the clock at the time of the run, so its type is checked and its content
  // is not.
  EXPECT_TRUE(document.find("retrieved_at_unix_ms")->is_string());
  EXPECT_EQ(*document.find("requests_per_minute"), json::Value(requests_per_minute));
  EXPECT_EQ(*document.find("adjusted"), json::Value(false));
  EXPECT_EQ(*document.find("investment_ready"), json::Value(false));
  // The raw file holds all four bars of the reply, even the one for 2024-06-14 that lies after a
  // 2024-06-13 cut-off. The cut-off is applied on import, not to the stored document, which is
  // also why end_session above is 2024-06-14.
  EXPECT_EQ(*document.find("bars"), parse_or_fail(read_file(four_bars)));
  EXPECT_EQ(mode_of(path), 0644u);
  return text;
}

// The umask belongs to the whole process and is inherited by the programs it starts, so setting it
// here governs the files of the child as well. Under a stricter mask such as 077 a requested 0644
// would come out as 0600 and the mode checks would depend on who runs the tests.
class BootstrapSinaHistory : public ::testing::Test {
 protected:
  // The modes the program asks for are what the files get.
  void SetUp() override { previous_umask_ = ::umask(022); }
  // Puts the earlier mask back so that tests running later in the same process are not affected.
  void TearDown() override { ::umask(previous_umask_); }

 private:
  mode_t previous_umask_ = 0;
};

// Four runs share one store and one upstream, so the request log keeps growing: 3 entries after
// the first run, still 3 after the repeat, 6 after the deeper run and 9 after the later cut-off.
// The slices near the end depend on this order of runs.
TEST_F(BootstrapSinaHistory, ImportsEachSymbolWithItsRawFileAndCursorAndResumesFromTheCursors) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path raw = dir / "raw" / "daily";  // neither directory exists yet
  seed_universe(db, three);
  // Delayed replies let the watcher read the lease taken for each request.
  auto upstream = start_upstream({every_kline(four_bars, 400)});

  // Declared outside the lambda because owners_per_request takes the run as a callback and returns
  // the owners it saw, while the program's own result is still needed afterwards.
  tests::support::ProgramResult r;
  auto owners = owners_per_request(
      db, upstream, [&] { r = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13"}, &upstream); });
  expect_success(r);
  // Through 2024-06-13 two bars are kept of four: the first only lends its
  // close, the last lies after the cut-off.
  EXPECT_EQ(r.out, summary_text({.completed_through = "2024-06-13", .universe = 3, .selection = 3, .attempted = 3,
                                 .imported = 3, .inserted_revisions = 6}));
  EXPECT_EQ(owners, (std::vector<std::string>{"history-2024-06-13-bj830799", "history-2024-06-13-sh600000",
                                              "history-2024-06-13-sz000001"}));
  auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(logged_targets(upstream), kline_targets(three, 120));
  for (const auto& request : requests) {
    // header returns a pointer, so each presence check is an ASSERT: it leaves the test before the
    // next line would dereference null.
    ASSERT_NE(request.header("Accept"), nullptr);
    EXPECT_EQ(*request.header("Accept"), "application/json");
    ASSERT_NE(request.header("Referer"), nullptr);
    EXPECT_EQ(*request.header("Referer"), "https://finance.sina.com.cn/");
    ASSERT_NE(request.header("User-Agent"), nullptr);
    EXPECT_EQ(*request.header("User-Agent"), "kestrane/0.15 permissioned-research");
  }

  // Raw files: whole, nothing else left in the directory.
  EXPECT_EQ(names_in(raw), (std::vector<std::string>{"bj830799.json", "sh600000.json", "sz000001.json"}));
  // The parent was missing too, so both levels are created by the run and both must have the same
  // mode.
  EXPECT_EQ(mode_of(dir / "raw"), 0755u);
  EXPECT_EQ(mode_of(raw), 0755u);
  std::vector<Row> expected_cursors;
  for (const auto& symbol : three) {
    const std::string text = expect_raw_file(raw / (symbol + ".json"), symbol, 30);
    // Each expected cursor holds the cut-off, the two bars kept, the depth asked for and the
    // digest of the raw document. The digest ties the cursor to the exact text on disk.
    expected_cursors.push_back({symbol, "2024-06-13", "2", "120", ashare::digest::sha256_digest(text), "complete"});
  }
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol, last_complete_session, bars_stored, requested_sessions, source_digest, "
                            "status FROM symbol_history_cursor ORDER BY symbol"),
            expected_cursors);
  // The bar of 2024-06-11 has no row of its own, but its close of 10.01 appears as the previous
  // close of 2024-06-12. That day's close, 10.1, is in turn the previous close of 2024-06-13.
  EXPECT_EQ(sqlite_rows(db, "SELECT session, previous_close, close, amount_available FROM daily_bar "
                            "WHERE symbol = 'sh600000' ORDER BY session"),
            (std::vector<Row>{{"2024-06-12", "10.01", "10.1", "0"}, {"2024-06-13", "10.1", "10.08", "0"}}));

  // The same request again: every symbol is satisfied, nothing is sent.
  auto again = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13"}, &upstream);
  expect_success(again);
  EXPECT_EQ(again.out, summary_text({.completed_through = "2024-06-13", .universe = 3, .selection = 3, .skipped = 3}));
  EXPECT_EQ(logged(upstream).size(), 3u);

  // A deeper request fetches every symbol again (and finds nothing new), a
  // later cut-off too (and stores the next session).
  auto deeper = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13", "250"}, &upstream);
  expect_success(deeper);
  EXPECT_EQ(deeper.out, summary_text({.completed_through = "2024-06-13", .sessions = 250, .universe = 3,
                                      .selection = 3, .attempted = 3, .imported = 3}));
  // Here the depth falls back to 120, which the recorded 250 covers, but the cut-off is one day
  // beyond the cursors. The bar of 2024-06-14 is the one new row for each symbol, hence 3
  // revisions.
  auto later = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-14"}, &upstream);
  expect_success(later);
  EXPECT_EQ(later.out, summary_text({.completed_through = "2024-06-14", .universe = 3, .selection = 3,
                                     .attempted = 3, .imported = 3, .inserted_revisions = 3}));
  auto all = logged_targets(upstream);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 6), kline_targets(three, 250));
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()), kline_targets(three, 120));
  // The depth never shrinks; the cut-off follows the last import.
  EXPECT_EQ(sqlite_rows(db, "SELECT DISTINCT last_complete_session, bars_stored, requested_sessions "
                            "FROM symbol_history_cursor"),
            (std::vector<Row>{{"2024-06-14", "3", "250"}}));
  EXPECT_EQ(names_in(raw), (std::vector<std::string>{"bj830799.json", "sh600000.json", "sz000001.json"}));
}

// The one test that waits out a time-out: it costs 30 real seconds. The stalled
// reply would come long after the time-out, so the symbol after it only
// imports when the expired request really ended instead of holding the
// transport.
TEST_F(BootstrapSinaHistory, AnErrorStatusAndATimeOutAreFailureLinesAndTheRunGoesOn) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path raw = dir / "raw";
  seed_universe(db, three);
  // One symbol fails at once, one stalls for 100 seconds against a time-out of 30, and the last
  // takes the general route. The good symbol has to come last to show that the run continues after
  // both kinds of failure.
  auto upstream = start_upstream({
      get_route(kline_target("bj830799", 120), {response_status(503)}),
      get_route(kline_target("sh600000", 120), {kline_response(four_bars, 100'000)}),
      every_kline(four_bars),
  });

  auto r = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13"}, &upstream);
  expect_success(r);
  // Failures of single symbols do not fail the run: it still ends successfully and lists them in
  // the order they were attempted. The one import contributes its two bars up to the cut-off.
  EXPECT_EQ(r.out, summary_text({.completed_through = "2024-06-13", .universe = 3, .selection = 3, .attempted = 3,
                                 .imported = 1, .inserted_revisions = 2,
                                 .failures = {"bj830799: acquisition failed: Sina daily endpoint returned HTTP 503",
                                              "sh600000: acquisition failed: TimeoutError"}}));
  EXPECT_EQ(logged_targets(upstream), kline_targets(three, 120));
  // A failed acquisition leaves neither a raw file nor, as the next check shows, a cursor, so
  // nothing marks those symbols as complete.
  EXPECT_EQ(names_in(raw), (std::vector<std::string>{"sz000001.json"}));
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol FROM symbol_history_cursor"), (std::vector<Row>{{"sz000001"}}));
}

TEST_F(BootstrapSinaHistory, SymbolsThatCannotBeFetchedWrittenOrImportedAreFailureLines) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path raw = dir / "raw";
  // A stored symbol is outside text: this one would name a file beside the
  // raw directory.
  seed_universe(db, {"../evil", "sh600000", "sz000001", "sz000002"});
  // A directory already holds the name of one raw file.
  fs::create_directories(raw / "sh600000.json");
  // A single bar can be fetched and written but is refused on import, since the first bar only
  // supplies a previous close. This makes the symbol fail at the last of the three stages.
  write_file(dir / "one-bar.json",
             R"([{"day":"2024-06-12","open":"10.0","high":"10.2","low":"9.9","close":"10.1","volume":"100"}])");
  auto upstream = start_upstream({
      get_route(kline_target("sz000002", 120), {kline_response(dir / "one-bar.json")}),
      every_kline(four_bars),
  });

  auto r = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13"}, &upstream);
  expect_success(r);
  // Parsed instead of compared as text because the middle of the raw write message is left open;
  // the checks below pin its beginning and its end.
  const json::Value summary = parse_or_fail(r.out);
  // Four attempts split into one import and three failures, one for each stage: acquisition, raw
  // write and import.
  EXPECT_EQ(*summary.find("attempted"), json::Value(4));
  EXPECT_EQ(*summary.find("imported"), json::Value(1));
  const json::Array& failures = summary.find("failures")->as_array();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].as_string(), "../evil: acquisition failed: Sina symbol must use sh, sz, or bj plus six digits");
  EXPECT_TRUE(failures[1].as_string().starts_with("sh600000: raw write failed: ")) << failures[1].as_string();
  EXPECT_TRUE(failures[1].as_string().ends_with(": Is a directory")) << failures[1].as_string();
  EXPECT_EQ(failures[2].as_string(), "sz000002: import failed: Sina daily history provenance contract is invalid");

  // The refused symbol sent nothing and named no file; a failed write leaves
  // no temporary file behind; a failed import keeps its raw file.
  EXPECT_EQ(logged_targets(upstream), kline_targets({"sh600000", "sz000001", "sz000002"}, 120));
  // Joined to the raw directory, "../evil.json" would resolve to this path, one level above it.
  EXPECT_FALSE(fs::exists(dir / "evil.json"));
  EXPECT_EQ(names_in(raw), (std::vector<std::string>{"sh600000.json", "sz000001.json", "sz000002.json"}));
  // The obstacle must survive: a run that replaced the directory with its file would also satisfy
  // the list of names above.
  EXPECT_TRUE(fs::is_directory(raw / "sh600000.json"));
  EXPECT_EQ(sqlite_rows(db, "SELECT symbol FROM symbol_history_cursor"), (std::vector<Row>{{"sz000001"}}));
}

TEST_F(BootstrapSinaHistory, RunWideArgumentsThatFailEverySymbolStillReportEachOne) {
  const std::vector<std::string> two = {"sh600000", "sz000001"};
  struct Case {
    std::string name;
    std::vector<std::string> tail;  // COMPLETED_THROUGH [SESSIONS]
    std::string failure;            // after "<symbol>: "
    std::size_t requests;
    std::vector<std::string> raw_files;
  };
  // 1 and 1024 are the nearest values outside the accepted range of 2 to 1023, so both ends are
  // tested. They are positive integers and therefore pass the checks made before the run starts.
  const std::vector<Case> cases = {
      // Refused by the client after the lease, before any traffic.
      {"one session", {"2024-06-13", "1"}, "acquisition failed: Sina daily history sessions must be between 2 and 1023",
       0, {}},
      {"1024 sessions", {"2024-06-13", "1024"},
       "acquisition failed: Sina daily history sessions must be between 2 and 1023", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "store.sqlite";
    const fs::path raw = dir / "raw";
    seed_universe(db, two);
    auto upstream = start_upstream({every_kline(four_bars)});
    std::vector<std::string> args = {"bootstrap-sina-history", db.string(), raw.string()};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    auto r = run_store(args, &upstream);
    expect_success(r);
    EXPECT_EQ(r.out, summary_text({.completed_through = c.tail[0],
                                   .sessions = c.tail.size() > 1 ? std::stoi(c.tail[1]) : 120,
                                   .universe = 2, .selection = 2, .attempted = 2,
                                   .failures = {"sh600000: " + c.failure, "sz000001: " + c.failure}}));
    EXPECT_EQ(logged(upstream).size(), c.requests);
    // The list is expected to be empty, but the directory itself has to exist for the listing to
    // work: it is made even when no symbol yields a file.
    EXPECT_EQ(names_in(raw), c.raw_files);
    EXPECT_EQ(sqlite_rows(db, "SELECT count(*) FROM symbol_history_cursor"), (std::vector<Row>{{"0"}}));
    // Each attempted symbol took its lease, sent or not.
    EXPECT_EQ(sqlite_rows(db, "SELECT requests_used FROM provider_rate_limit"), (std::vector<Row>{{"2"}}));
  }
}

TEST_F(BootstrapSinaHistory, ASelectionCountsDistinctSymbolsAndProgressIsReportedEveryTwentyFiveImports) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path raw = dir / "raw";
  // 53 is chosen so that the second run crosses two progress marks: 2 symbols are already
  // satisfied, 1 fails and 50 are imported.
  const auto symbols = numbered_symbols(53);
  seed_universe(db, symbols);
  auto upstream = start_upstream({get_route(kline_target(symbols[10], 120), {response_status(503)}), every_kline(four_bars)});

  // Duplicates count once; symbols outside the universe count but are never
  // attempted; the contract and other keys are not read.
  const std::string selection = selection_file(
      dir, "selection.json",
      R"({"contract":"anything","candidates":[{"symbol":"sh600001"},{"symbol":"sh600000","rank":1},)"
      R"({"symbol":"sh600001"},{"symbol":"sh999999"},{"symbol":"not-a-symbol"}]})");
  // MAX_SYMBOLS comes before the selection in the argument list, so it has to be given; the
  // largest 32-bit integer makes it no limit in practice. The rate of 600 is the highest accepted
  // one and leaves room for all the requests of both runs.
  auto first = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13", "120", "600",
                          "2147483647", selection},
                         &upstream);
  expect_success(first);
  EXPECT_EQ(first.out, summary_text({.completed_through = "2024-06-13", .requests_per_minute = 600, .universe = 53,
                                     .selection = 4, .attempted = 2, .imported = 2, .inserted_revisions = 4}));
  // The requests follow ascending symbol order, although the selection lists sh600001 first.
  EXPECT_EQ(logged_targets(upstream), kline_targets({"sh600000", "sh600001"}, 120));

  // The whole universe: two satisfied, one failing, fifty imports.
  auto r = run_store({"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13", "120", "600"}, &upstream);
  expect_success(r);
  // The failure of sh600010 falls before the 25th import, so attempted runs one ahead of imported
  // on both lines: 25 imports and 1 failure make 26. The failure lines and counters agree with the
  // summary, where 2 skipped and 51 attempted add up to 53.
  EXPECT_EQ(r.out, "history progress imported=25 attempted=26 skipped=2 failures=1\n"
                   "history progress imported=50 attempted=51 skipped=2 failures=1\n" +
                       summary_text({.completed_through = "2024-06-13", .requests_per_minute = 600, .universe = 53,
                                     .selection = 53, .skipped = 2, .attempted = 51, .imported = 50,
                                     .inserted_revisions = 100,
                                     .failures = {"sh600010: acquisition failed: Sina daily endpoint returned HTTP "
                                                  "503"}}));
  EXPECT_EQ(logged(upstream).size(), 53u);
}

TEST_F(BootstrapSinaHistory, MaxSymbolsStopsAtTheFirstSymbolBeyondTheLimitThatNeedsWork) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path raw = dir / "raw";
  const auto s = numbered_symbols(6);
  seed_universe(db, s);
  auto upstream = start_upstream({every_kline(four_bars)});
  // The raw string is closed and reopened around each symbol so that the numbered names can be
  // inserted between the JSON quotes.
  const std::string satisfied = selection_file(
      dir, "satisfied.json", R"({"candidates":[{"symbol":")" + s[1] + R"("},{"symbol":")" + s[5] + R"("}]})");
  const std::string none = selection_file(dir, "none.json", R"({"candidates":[]})");
  const std::vector<std::string> head = {"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13", "120",
                                         "600"};
  // The tail starts at MAX_SYMBOLS, since head already holds the arguments up to the rate. Copying
  // head for each call keeps one run's tail out of the next.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = head;
    args.insert(args.end(), tail.begin(), tail.end());
    return run_store(args, &upstream);
  };

  // Imports s1 and s5 first, which gives the limited run below one satisfied symbol inside its
  // walk and one after its end. These are also the first two requests in the log.
  expect_success(with({"2147483647", satisfied}));
  // An empty selection attempts nothing.
  auto empty = with({"2147483647", none});
  expect_success(empty);
  EXPECT_EQ(empty.out, summary_text({.completed_through = "2024-06-13", .requests_per_minute = 600, .universe = 6}));

  // s0, s2 and s3 are attempted and s1 skipped; s4 needs work beyond the
  // limit and ends the walk, so the satisfied s5 is not even counted.
  auto limited = with({"3"});
  expect_success(limited);
  // Skipped and attempted add up to 4 although the selection is 6, because s4 and s5 are left out
  // of both counters. A skipped symbol does not use up the limit: s3 is still attempted after s1
  // was passed over.
  EXPECT_EQ(limited.out, summary_text({.completed_through = "2024-06-13", .requests_per_minute = 600, .universe = 6,
                                       .selection = 6, .skipped = 1, .attempted = 3, .imported = 3,
                                       .inserted_revisions = 6}));
  auto all = logged_targets(upstream);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), kline_targets({s[0], s[2], s[3]}, 120));
}

TEST_F(BootstrapSinaHistory, PreparationFailuresAbortBeforeTheStoreOrTheRawDirectoryIsTouched) {
  // All the runs below name the same store and raw directory, so the two checks at the end of the
  // test cover every one of them at once.
  TempDir dir;
  const fs::path db = dir / "never.sqlite";
  const fs::path raw = dir / "never-raw";
  // Called while the table of cases is being built, so each selection file is on disk before the
  // first run starts.
  auto write = [&](std::string_view name, std::string_view text) { return selection_file(dir, name, text); };
  const std::string missing = (dir / "missing.json").string();
  struct Case {
    std::vector<std::string> tail;  // after COMPLETED_THROUGH
    std::string expected;
  };
  const std::string no_array = "Kestrane history selection must contain a candidates array\n";
  const std::string no_symbol = "Kestrane history selection candidate is missing symbol\n";
  const std::string configuration =
      "Kestrane Sina configuration failed: Sina requests_per_minute must be between 1 and 600\n";
  const std::vector<Case> cases = {
      {{"x"}, "SESSIONS must be an integer\n"},
      // Read in their order: each malformed integer is reported before the
      // later ones, and MAX_SYMBOLS's sign only once all three are read.
      {{"x", "3.0", ""}, "SESSIONS must be an integer\n"},
      {{"120", "3.0", "0"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"120", "3.0"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"120", "30", ""}, "MAX_SYMBOLS must be an integer\n"},
      // Judged before the selection is read.
      {{"120", "30", "0", missing}, "MAX_SYMBOLS must be positive\n"},
      {{"120", "30", "-1"}, "MAX_SYMBOLS must be positive\n"},
      {{"0", "0", "-1"}, "MAX_SYMBOLS must be positive\n"},
      {{"0", "0"}, "SESSIONS must be positive\n"},
      {{"-1", "30", "5", missing}, "SESSIONS must be positive\n"},
      // The rate too, before the raw directory is made and the store opened.
      {{"120", "0"}, configuration},
      {{"120", "601", "5", missing}, configuration},
      {{"120", "30", "5", missing},
       "Kestrane could not read history selection: " + missing + ": No such file or directory\n"},
      {{"120", "30", "5", write("latin1.json", "{\"candidates\":[{\"symbol\":\"\xE9\"}]}")},
       "Kestrane could not read history selection: " + (dir / "latin1.json").string() +
           ": file is not valid UTF-8\n"},
      {{"120", "30", "5", write("broken.json", "{\"candidates\":[")}, "Kestrane history selection is not valid JSON\n"},
      {{"120", "30", "5", write("array.json", "[]")}, no_array},
      {{"120", "30", "5", write("absent.json", "{\"symbols\":[]}")}, no_array},
      {{"120", "30", "5", write("object.json", "{\"candidates\":{}}")}, no_array},
      {{"120", "30", "5", write("nameless.json", "{\"candidates\":[{\"symbol\":\"sh600000\"},{\"code\":\"1\"}]}")},
       no_symbol},
      {{"120", "30", "5", write("numeric.json", "{\"candidates\":[{\"symbol\":600000}]}")}, no_symbol},
      {{"120", "30", "5", write("strings.json", "{\"candidates\":[\"sh600000\"]}")}, no_symbol},
  };
  // No upstream is passed: these runs are expected to stop before they would need one.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    SCOPED_TRACE(joined(args, " "));
    expect_aborted_with(run_store(args), c.expected);
  }
  // A cut-off that is no day would fail every import, each after its request;
  // it is judged before the integers.
  for (const std::string cut_off : {"2024/06/13", "2099-99-99", "2024-02-30", "20240613"}) {
    SCOPED_TRACE(cut_off);
    expect_aborted_with(run_store({"bootstrap-sina-history", db.string(), raw.string(), cut_off, "x"}),
                        "COMPLETED_THROUGH must be a YYYY-MM-DD date\n");
  }
  // One argument too few and one too many: both print the usage text, and the process is ended by
  // a signal instead of a normal exit.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bootstrap-sina-history", db.string(), raw.string()},
           {"bootstrap-sina-history", db.string(), raw.string(), "2024-06-13", "120", "30", "5", missing, "extra"}}) {
    auto r = run_store(args);
    EXPECT_TRUE(r.out.starts_with("Usage:\n")) << r.out;
    EXPECT_TRUE(r.signaled);
  }
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(raw));
}

TEST_F(BootstrapSinaHistory, AnEmptyUniverseIsFoundOnceTheRawDirectoryAndTheStoreAreThere) {
  TempDir dir;
  const fs::path empty = dir / "empty.sqlite";
  // The store exists and can be opened but holds no symbols, so the failure comes from the
  // universe check and not from a missing file.
  seed_universe(empty, {});
  expect_aborted_with(
      run_store({"bootstrap-sina-history", empty.string(), (dir / "raw").string(), "2024-06-13", "120", "30"}),
      "Kestrane Sina history bootstrap requires a cached security universe\n");
  // The directory remains although the run aborted, which shows that it is made before the
  // universe is examined.
  EXPECT_TRUE(fs::is_directory(dir / "raw"));
}

TEST_F(BootstrapSinaHistory, ARawDirectoryThatCannotBeCreatedIsAnUnhandledError) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  write_file(dir / "plain-file", "not a directory");
  // A component in the middle of the path is a regular file, so no directory can be created
  // beneath it, whatever the permissions.
  const std::string under_file = (dir / "plain-file" / "raw").string();
  struct Case {
    std::string raw;
    std::string out;
  };
  const std::vector<Case> cases = {
      {under_file, "cannot create raw directory " + under_file + ": Not a directory\n"},
      // An empty path is no directory: never the root that "" + "/" + symbol
      // would name.
      {"", "cannot create raw directory : No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = run_store({"bootstrap-sina-history", db.string(), c.raw, "2024-06-13"});
    EXPECT_EQ(r.out, c.out);
    // Unlike the aborts in the tests above, this error ends in an ordinary exit with status 1, and
    // its message is on standard output with nothing on standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    // The store path is still free, so the raw directory is attempted before the store is opened
    // or created.
    EXPECT_FALSE(fs::exists(db));
  }
}

// Two processes share one request budget through the store. The window is
// seeded to close a few seconds from now with one of its three requests used,
// so the property shows without waiting out a whole minute: of the four
// requests the two processes want, exactly two fit before the window closes
// and the other two wait for the next one.
TEST_F(BootstrapSinaHistory, TwoProcessesOnOneStoreNeverExceedTheQuotaOfAWindow) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const auto s = numbered_symbols(4);
  seed_universe(db, s);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // Starting the window 55 seconds in the past leaves 5 of its 60 seconds, so the waiting requests
  // are held up briefly and the test stays short.
  const std::int64_t window_start = now - 55'000;
  const std::int64_t window_end = window_start + 60'000;
  {
    auto store = open_or_fail(db);
    // The quota of 3 equals the rate both processes pass below. With 1 request already used, 2 are
    // left in this window.
    ASSERT_TRUE(store.exec("seed the window", "INSERT INTO provider_rate_limit VALUES ('sina-finance-permissioned', 3, " +
                                                  std::to_string(window_start) + ", 1, 0, 'an earlier caller')"));
  }
  auto upstream = start_upstream({every_kline(four_bars)});
  // The two selections share no symbol, so neither process can find its work already done by the
  // other, and the total is exactly four requests.
  const std::string first = selection_file(
      dir, "first.json", R"({"candidates":[{"symbol":")" + s[0] + R"("},{"symbol":")" + s[1] + R"("}]})");
  const std::string second = selection_file(
      dir, "second.json", R"({"candidates":[{"symbol":")" + s[2] + R"("},{"symbol":")" + s[3] + R"("}]})");

  // Each thread writes its own result, and both are read only after the joins, so no lock is
  // needed.
  tests::support::ProgramResult a, b;
  std::thread run_a([&] {
    a = run_store({"bootstrap-sina-history", db.string(), (dir / "raw").string(), "2024-06-13", "120", "3",
                   "2147483647", first},
                  &upstream);
  });
  std::thread run_b([&] {
    b = run_store({"bootstrap-sina-history", db.string(), (dir / "raw").string(), "2024-06-13", "120", "3",
                   "2147483647", second},
                  &upstream);
  });
  run_a.join();
  run_b.join();
  for (const auto* r : {&a, &b}) {
    expect_success(*r);
    // Waiting for the next window is not a failure: both processes import their two symbols and
    // report the same counters, whichever of them had to wait.
    EXPECT_EQ(r->out, summary_text({.completed_through = "2024-06-13", .requests_per_minute = 3, .universe = 4,
                                    .selection = 2, .attempted = 2, .imported = 2, .inserted_revisions = 4}));
  }

  auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 4u);
  int in_seeded_window = 0;
  // Counts by the time the upstream logged each request, so the limit is judged by the traffic
  // that arrived and not by what the store recorded.
  for (const auto& request : requests) in_seeded_window += request.time_unix_ms < window_end ? 1 : 0;
  EXPECT_EQ(in_seeded_window, 2);
  auto rows = sqlite_rows(db, "SELECT quota_per_minute, window_started_at_unix_ms, requests_used FROM provider_rate_limit");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  // The row now describes a later window, which may not begin before the seeded one has ended. A
  // null start reads as 0 and fails the comparison.
  EXPECT_GE(std::stoll(rows[0][1].value_or("0")), window_end);
  // The count started afresh with the new window: of four requests, two went into the seeded
  // window, leaving these two.
  EXPECT_EQ(rows[0][2], "2");
}

}  // namespace
