// What the end-to-end tests need to run a built program and inspect its
// traces: its output and exit status, the files it wrote and the store rows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/json.hpp"

namespace tests::support {

// How a program run ended. `out` and `err` are everything it wrote to
// standard output and standard error.
struct ProgramResult {
  std::string out;
  std::string err;
  bool exited = false;   // ended through exit: exit_code is valid
  int exit_code = -1;
  bool signaled = false; // killed by a signal (abort: SIGABRT): signal is valid
  int signal = 0;
  bool core_dumped = false;  // the system made a core of it as it ended (a file or a collector's report)
  bool timed_out = false;    // killed by run_program after the time-out
  std::string spawn_error;   // non-empty when the program could not be started

  // The status a POSIX shell reports: the exit code, or 128 + the signal
  // (134 after an abort); -1 when the program never ran.
  int shell_status() const;
};

// Checks the fatal path's traces: exactly `out` on standard output (its line
// feeds included), nothing on standard error, and an abort that made no core.
void expect_aborted_with(const ProgramResult& r, std::string_view out);

// The one compact JSON line of a run that succeeded, parsed: nothing on
// standard error, exit status 0, exactly one line. Anything else is a test
// failure (and null).
tessary::json::Value one_document(const ProgramResult& r);

// The same for a document indented by two spaces and ended by a line feed.
tessary::json::Value indented_document(const ProgramResult& r);

// The member names of an object, in order (none for any other value).
std::vector<std::string> keys_of(const tessary::json::Value& object);

// Environment changes for a run: a value sets the variable, std::nullopt
// removes it from the inherited environment.
using Environment = std::map<std::string, std::optional<std::string>>;

// The built program `name` in the build tree's bin directory.
std::filesystem::path bin_path(std::string_view name);

// Runs a program to completion. `program` is a path when it holds a "/",
// otherwise the name of a built program (bin_path). `args` excludes argv[0].
// `stdin_bytes` is written to its standard input, which is then closed. It
// runs in its own process group, in `working_dir` when that is not empty; on
// time-out the whole group is killed.
ProgramResult run_program(std::string_view program, const std::vector<std::string>& args = {},
                          std::string_view stdin_bytes = {}, const Environment& extra_env = {},
                          const std::filesystem::path& working_dir = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A program left running while a test talks to it (a service), in a process
// group of its own with /dev/null as its standard input. Its standard output
// is taken line by line as the test asks for it; it is stopped by a signal to
// its process id, and killed with its group if the object goes first.
class BackgroundProgram {
 public:
  BackgroundProgram(std::string_view program, const std::vector<std::string>& args = {},
                    const Environment& extra_env = {}, const std::filesystem::path& working_dir = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const;  // -1 when it could not be started
  const std::string& spawn_error() const;
  // The next line of standard output without its line feed; none when the
  // program ended or the time ran out first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` to the process id and waits for it to end (killing its
  // group after the time-out). `out` is the standard output not yet taken as
  // lines, `err` all of its standard error.
  ProgramResult stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file reads and writes. A failure is reported as a test failure (read
// then returns ""). write_file creates missing parent directories.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Rows of a query over an SQLite file, opened read-only: each value as SQLite's
// text form (integers in decimal, blobs as their bytes), NULL as std::nullopt.
// A failure is reported as a test failure and gives no rows.
using Row = std::vector<std::optional<std::string>>;
std::vector<Row> sqlite_rows(const std::filesystem::path& db_path, std::string_view sql);

}  // namespace tests::support
