/*
 * Checks the test helpers themselves by running them against real shell commands, temporary files,
 * a small SQLite database and short coroutines. Child programs report through ProgramResult, which
 * keeps a failed start, a normal exit, a death by signal and a timeout apart. Helpers that report
 * trouble as a test failure are wrapped in EXPECT_NONFATAL_FAILURE, which passes only if exactly
 * one such failure with the given text appears. The tests need a POSIX shell, and one reads
 * Linux's /proc.
 */
#include "tests/support/support.hpp"

#include <utility>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/async.hpp"
#include "tests/support/hex.hpp"

namespace tests::support {
namespace {

namespace fs = std::filesystem;

TEST(RunProgram, OutputsAndExitCode) {
  const ProgramResult r = run_program("/bin/sh", {"-c", "echo hi; echo oops >&2; exit 3"});
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.signaled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.shell_status(), 3);
}

TEST(RunProgram, StdinLargerThanAPipeComesBackWhole) {
  std::string input;
  // 7 is coprime to 256, so each run of 256 bytes holds every value once, NUL and newline
  // included. The 200000 bytes exceed the usual 64 KiB Linux pipe, so cat blocks on its output
  // unless it is drained while input is still being written.
  for (int i = 0; i < 200000; ++i) input += static_cast<char>(i * 7 % 256);
  const ProgramResult r = run_program("/bin/cat", {}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(RunProgram, BothOutputsFullAtOnceDoNotDeadlock) {
  // Standard error fills first, so a reader that waited for the end of standard output before
  // touching the other pipe would hang.
  const ProgramResult r =
      run_program("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo done >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 300000u);
  // 300000 zero bytes plus the five of "done\n".
  EXPECT_EQ(r.err.size(), 300005u);
}

TEST(RunProgram, ChildThatIgnoresItsInput) {
  // The shell exits without reading the 1 MiB, so the write breaks off partway; that must neither
  // kill the test process nor hide the exit code.
  const ProgramResult r = run_program("/bin/sh", {"-c", "exit 0"}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProgram, Signals) {
  // The shell convention is 128 plus the signal number: SIGABRT is 6, giving 134, and SIGTERM is
  // 15, giving 143.
  struct Case {
    const char* script;
    int signal;
    int shell_status;
  };
  for (const Case& c : {Case{"kill -ABRT $$", SIGABRT, 134}, Case{"kill -TERM $$", SIGTERM, 143}}) {
    const ProgramResult r = run_program("/bin/sh", {"-c", c.script});
    EXPECT_FALSE(r.exited) << c.script;
    EXPECT_TRUE(r.signaled) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.shell_status(), c.shell_status) << c.script;
  }
}

TEST(RunProgram, ChildGetsDefaultSignalHandling) {
  // The test process ignores SIGPIPE; the programs under test must not.
  const ProgramResult r = run_program("/bin/grep", {"SigIgn", "/proc/self/status"});
  ASSERT_EQ(r.exit_code, 0);
  // Position 7 is just past "SigIgn:", so the search skips the blanks before the mask.
  const std::string mask = r.out.substr(r.out.find_first_not_of(" \t", 7));
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  // Signal n is bit n - 1 of the mask; SIGPIPE is 13, so bit 12, or 0x1000, must be clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(RunProgram, EnvironmentSetAndRemoved) {
  ::setenv("KESTRANE_SUPPORT_INHERITED", "kept", 1);
  ::setenv("KESTRANE_SUPPORT_REMOVED", "present", 1);
  // std::nullopt removes a variable. The form ${NAME-unset} prints "unset" only for a variable
  // that does not exist, so one left empty would fail here.
  const ProgramResult r = run_program(
      "/bin/sh",
      {"-c", "echo \"$KESTRANE_SUPPORT_INHERITED|$KESTRANE_SUPPORT_SET|${KESTRANE_SUPPORT_REMOVED-unset}\""}, {},
      {{"KESTRANE_SUPPORT_SET", "a=b c"}, {"KESTRANE_SUPPORT_REMOVED", std::nullopt}});
  EXPECT_EQ(r.out, "kept|a=b c|unset\n");
}

TEST(RunProgram, WorkingDirectory) {
  TempDir dir;
  const ProgramResult r = run_program("/bin/sh", {"-c", "pwd -P; echo x > made-here"}, {}, {}, dir.path());
  // pwd -P resolves symbolic links, so the expected path has to be made canonical too.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "made-here"));
}

TEST(RunProgram, ProgramThatCannotStart) {
  const ProgramResult missing = run_program("/nonexistent/program");
  EXPECT_NE(missing.spawn_error, "");
  EXPECT_FALSE(missing.exited);
  EXPECT_EQ(missing.shell_status(), -1);

  // A bare name is a built program, never one found on PATH.
  const ProgramResult bare = run_program("sh");
  EXPECT_NE(bare.spawn_error.find(bin_path("sh").string()), std::string::npos) << bare.spawn_error;
}

TEST(RunProgram, TimeOutKillsTheWholeGroup) {
  // The background sleep keeps standard output open after the shell is gone,
  // so only killing the group ends the wait.
  const ProgramResult r = run_program("/bin/sh", {"-c", "sleep 30 & exec sleep 30"}, {}, {}, {},
                                      std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.signaled);
  // exec puts sleep in place of the shell, so the signal seen here is the one that ended the
  // direct child.
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(BinPath, IsInTheBuildTree) {
  EXPECT_EQ(bin_path("kestrane_market_store"), fs::path(KESTRANE_BIN_DIR) / "kestrane_market_store");
}

TEST(Files, TempDirWriteReadAndCleanUp) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    // The explicit length keeps the NUL and the byte after it; without it the string would end at
    // "line\n".
    const std::string bytes("line\n\0\xff", 7);
    // Nothing else creates nested/deeper, so write_file has to make the parent directories.
    write_file(dir / "nested/deeper/file.bin", bytes);
    EXPECT_EQ(read_file(dir / "nested/deeper/file.bin"), bytes);

    TempDir moved = std::move(dir);
    EXPECT_EQ(moved.path(), kept);
  }
  // Both objects are gone by now, and the directory must go with the one it was moved into.
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, ReadingAMissingFileFailsTheTest) {
  static const fs::path missing = "/nonexistent/kestrane/file";
  EXPECT_NONFATAL_FAILURE(read_file(missing), "cannot read");
}

TEST(SqliteRows, ValuesAsText) {
  static TempDir dir;
  static const fs::path db_path = dir / "store.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB);"
                           "INSERT INTO t VALUES (42, 1.5, '浦发', NULL, x'00ff');"
                           "INSERT INTO t VALUES (-7, 0.1, '', NULL, x'');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // NULL comes back as std::nullopt, while an empty text or blob is an empty string; blob bytes
  // arrive raw, not as hex.
  EXPECT_EQ(sqlite_rows(db_path, "SELECT i, r, s, n, b FROM t ORDER BY i"),
            (std::vector<Row>{{"-7", "0.1", "", std::nullopt, ""},
                              {"42", "1.5", "浦发", std::nullopt, std::string("\0\xff", 2)}}));
  EXPECT_EQ(sqlite_rows(db_path, "SELECT i FROM t WHERE i > 100;"), std::vector<Row>{});

  EXPECT_NONFATAL_FAILURE(sqlite_rows(db_path, "SELECT nope FROM t"), "cannot prepare");
  EXPECT_NONFATAL_FAILURE(sqlite_rows(db_path, "SELECT 1; SELECT 2"), "only one statement");
  EXPECT_NONFATAL_FAILURE(sqlite_rows(dir / "absent.sqlite", "SELECT 1"), "cannot open");
  // sqlite3_open creates a missing file by default, so the helper must open without creating.
  EXPECT_FALSE(fs::exists(dir / "absent.sqlite"));
}

TEST(Run, GivesTheTasksValueAndPassesItsExceptionOn) {
  EXPECT_EQ(run([]() -> boost::asio::awaitable<int> {
              // The timer makes the coroutine really suspend, so run has to drive the executor
              // until it resumes.
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
              co_await timer.async_wait(boost::asio::use_awaitable);
              co_return 42;
            }()),
            42);
  // Before, a throwing task left the value unset and the helper read it anyway.
  EXPECT_THROW(run([]() -> boost::asio::awaitable<int> {
                 throw std::runtime_error("task failed");
                 // Never reached, but it makes the lambda a coroutine; without it the exception
                 // would be thrown by the call itself, before run got a task.
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = hex_of(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(decode_hex(hex), all);
  // Either letter case is accepted and whitespace skipped; an odd digit count or a non-hex
  // character gives std::nullopt.
  EXPECT_EQ(decode_hex("E6 b5\na6"), "\xE6\xB5\xA6");
  EXPECT_EQ(decode_hex("abc"), std::nullopt);
  EXPECT_EQ(decode_hex("zz"), std::nullopt);
}

TEST(ExpectAbortedWith, AcceptsOnlyAnAbortWithExactlyThatOutput) {
  expect_aborted_with(run_program("/bin/sh", {"-c", "echo failed; kill -ABRT $$"}), "failed\n");
  EXPECT_NONFATAL_FAILURE(expect_aborted_with(run_program("/bin/sh", {"-c", "echo other; kill -ABRT $$"}), "failed\n"),
                          "r.out");
}

TEST(BackgroundProgram, LinesAsTheyComeThenAStopByProcessId) {
  BackgroundProgram p("/bin/sh", {"-c", "echo first; echo second; echo oops >&2; read -r nothing; sleep 30"});
  ASSERT_GT(p.pid(), 0);
  EXPECT_EQ(p.read_line(), "first");
  EXPECT_EQ(p.read_line(), "second");
  // The shell is still alive but silent, so the wait runs out. Those 50 ms also give it time to
  // write "oops" before the stop.
  EXPECT_EQ(p.read_line(std::chrono::milliseconds(50)), std::nullopt);  // nothing more yet
  const ProgramResult r = p.stop();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  // Lines already handed out by read_line are not repeated in the final result.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oops\n");

  BackgroundProgram missing("/nonexistent/program");
  EXPECT_EQ(missing.pid(), -1);
  EXPECT_NE(missing.spawn_error(), "");
  EXPECT_EQ(missing.read_line(), std::nullopt);
}

}  // namespace
}  // namespace tests::support
