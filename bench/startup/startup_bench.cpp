// Start-up of commands that send no request: each program is started as a
// shell would start it (standard output to /dev/null) and timed from spawn to
// exit, the median of 21 runs, against /bin/true and against a bare program
// that only opens the same store with sqlite3_open_v2. Every TLS program
// creates its TLS client context before it chooses a command, so these
// figures carry that cost too. The runs of the commands are interleaved, so
// that a change in the machine's load falls on all of them alike.
//
//   bench_startup
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 21;

[[noreturn]] void fail(const std::string& what) {
  std::printf("bench_startup failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::abort();
}

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// Runs the command once with standard output to /dev/null; its wall time in
// milliseconds. A command that does not exit with status 0 ends the bench.
double run_once(const Command& command) {
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start " + command.argv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("cannot wait for " + command.argv[0]);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(command.name + " did not succeed");
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kestrane-bench-startup-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("cannot create a temporary directory");
  const fs::path dir = pattern;
  const std::string store = (dir / "market.db").string();

  // An empty store, made once: every later open finds it at the current schema.
  run_once(Command{"init", {KESTRANE_MARKET_STORE, "init", store}, {}});

  std::vector<Command> commands = {
      {"/bin/true", {"/bin/true"}, {}},
      {"bare sqlite3_open_v2 program", {BARE_SQLITE_OPEN, store}, {}},
      {"kestrane_market_store status", {KESTRANE_MARKET_STORE, "status", store}, {}},
      {"kestrane_market_store plan-sina", {KESTRANE_MARKET_STORE, "plan-sina", store, "2024-03-05"}, {}},
      {"kestrane_sina_actions capability", {KESTRANE_SINA_ACTIONS, "capability"}, {}},
  };
  for (const Command& command : commands) run_once(command);  // warm the file cache
  for (int run = 0; run < kRuns; ++run)
    for (Command& command : commands) command.ms.push_back(run_once(command));

  const double bin_true = median(commands[0].ms);
  const double bare_open = median(commands[1].ms);
  std::printf("start-up on an empty store, median of %d runs (spawn to exit, standard output to /dev/null)\n", kRuns);
  for (const Command& command : commands) {
    const double ms = median(command.ms);
    std::printf("%-36s %7.2f ms", command.name.c_str(), ms);
    if (&command != &commands[0]) std::printf("  %5.2fx /bin/true", ms / bin_true);
    if (&command > &commands[1]) std::printf("  %5.2fx bare open", ms / bare_open);
    if (command.argv.size() > 1 && command.argv[1] == "status") std::printf("  (target under 10 ms)");
    std::printf("\n");
  }
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
