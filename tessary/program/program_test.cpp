/*
 * Checks the program shell from outside: what a process prints and how it ends. Cases that print
 * or may end the process hand a body to run_in_child, which forks, catches both output streams on
 * pipes and returns them with the wait status as a ChildRun. The expectations stay in the parent,
 * because a failure recorded in the child would vanish with it; a body reports through its output
 * and its exit code. The quiet cases (arguments, timers, time-outs, the clock) run in the test
 * process itself, where coroutines fill captured locals that are read once run_event_loop has
 * returned.
 */
#include "tessary/program/program.hpp"
#include "tessary/program/within.hpp"

#include <utility>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessary::program {
namespace {

struct ChildRun {
  std::string out;
  std::string err;
  // The raw status from waitpid, not an exit code: read it through exited_with or aborted.
  int status = 0;
};

// Reads until end of file, which a pipe reports only once every copy of its write end is closed,
// then closes `fd`. A read error ends the loop too, and the text so far is returned.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs `body` in a forked child with its standard output and error on pipes,
// so that what it prints and how it ends can both be checked. The child exits
// with the value `body` returns.
ChildRun run_in_child(const std::function<int()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Text still buffered here would be copied into the child by fork and flushed there into the
  // pipe, so it would turn up in `run.out`.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Descriptors 1 and 2 now refer to the pipes. The originals must go, so that the write ends
    // close when the child ends.
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    const int code = body();
    // _exit does not flush stdio, so buffered text must be written out first. _exit is used
    // because a normal exit would run the exit handlers of the copied test process.
    std::fflush(stdout);
    _exit(code);
  }
  // While the parent held its own write ends, drain would never see end of file and would block
  // for good.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildRun run;
  run.out = drain(out_pipe[0]);  // the bodies print far less than a pipe holds
  run.err = drain(err_pipe[0]);
  // Waiting comes after draining: a child blocked on a full pipe could not exit while its parent
  // waited for it.
  waitpid(pid, &run.status, 0);
  return run;
}

// False for a child killed by a signal, whatever `code` is, so an abort cannot pass for an exit
// status.
bool exited_with(const ChildRun& run, int code) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code; }
bool aborted(const ChildRun& run) { return WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT; }

TEST(PrintLine, WritesTextAndLineFeed) {
  const ChildRun run = run_in_child([] {
    print_line("first");
    print_line("");
    // The length is given because a plain C string would stop at the NUL: 4 letters, the NUL and 3
    // letters make 8 bytes.
    print_line(std::string_view("with\0nul", 8));
    return 0;
  });
  EXPECT_TRUE(exited_with(run, 0));
  // 16 bytes: 6 for the first line, 1 for the empty one, 9 for the last with its NUL and line
  // feed.
  EXPECT_EQ(run.out, std::string("first\n\nwith\0nul\n", 16));
  EXPECT_EQ(run.err, "");
}

TEST(Fatal, PrintsOneLineAndAborts) {
  const ChildRun run = run_in_child([]() -> int {
    print_line("before");
    fatal("Kestrane market store failed: market-store path must not be blank");
  });
  EXPECT_TRUE(aborted(run));
  EXPECT_EQ(run.out, "before\nKestrane market store failed: market-store path must not be blank\n");
  EXPECT_EQ(run.err, "");
}

TEST(Fatal, EscapedExceptionTakesTheFatalPath) {
  const ChildRun run = run_in_child([] {
    // An exception that leaves a thread's function goes straight to std::terminate. Thrown in the
    // body itself, it could unwind through run_in_child into the test framework's own handler.
    std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
    return 0;
  });
  EXPECT_TRUE(aborted(run));
  EXPECT_EQ(run.out, "escaped from a thread\n");
  EXPECT_EQ(run.err, "");
}

// Whatever a message echoes, the failure line is one line of valid UTF-8;
// the escapes are those of the JSON writer.
TEST(Fatal, EchoedTextStaysOneLineOfUtf8) {
  struct Case {
    std::string echoed;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"x\r\ny", "x\\r\\ny"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b\x0c", "\\u000b\\u000c"},
      {"\x1b[31m", "\\u001b[31m"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"},
      {"\xc2\x85", "\\u0085"},  // NEL, a line break to some readers
      {"\xc2\x9f", "\\u009f"},
      {"\xed\xa0\x80", "\xef\xbf\xbd"},  // a lone surrogate as the JSON reader keeps it
      {"\xed\xbf\xbf)", "\xef\xbf\xbd)"},
      {"\xff", "\xef\xbf\xbd"},
      // Unchanged: plain text, other UTF-8, a backslash already there.
      {"Kestrane tool failed: (x)", "Kestrane tool failed: (x)"},
      {"\xe4\xb8\xad\xc2\xa0\xf0\x9f\x98\x80", "\xe4\xb8\xad\xc2\xa0\xf0\x9f\x98\x80"},
      {"a\\nb", "a\\nb"},
  };
  for (const Case& c : cases) {
    // The text around `echoed` shows that a replaced byte does not swallow its neighbours: after
    // FF the full stop must still come out.
    const ChildRun run = run_in_child([&]() -> int { fatal("failed: " + c.echoed + "."); });
    EXPECT_TRUE(aborted(run));
    EXPECT_EQ(run.out, "failed: " + c.written + ".\n") << testing::PrintToString(c.echoed);
    EXPECT_EQ(run.err, "");
  }
}

// The other roads to a failure line take the same writer.
TEST(Fatal, EveryFailureRoadWritesOneLine) {
  const ChildRun thrown = run_in_child([] {
    std::thread([] { throw std::runtime_error("bad\nthread"); }).join();
    return 0;
  });
  EXPECT_TRUE(aborted(thrown));
  EXPECT_EQ(thrown.out, "bad\\nthread\n");

  // An error left to the loop is no abort: run_event_loop returns 1, and the child passes that on
  // as its exit code.
  const ChildRun left = run_in_child([] {
    return run_event_loop([]() -> boost::asio::awaitable<std::expected<void, Unhandled>> {
      co_return std::unexpected(Unhandled{"bad\r\nloop"});
    });
  });
  EXPECT_TRUE(exited_with(left, 1));
  EXPECT_EQ(left.out, "bad\\r\\nloop\n");

  const ChildRun escaped = run_in_child([] {
    return run_event_loop([]() -> boost::asio::awaitable<std::expected<void, Unhandled>> {
      throw std::runtime_error("bad\x01task");
      // Never reached, but needed: co_return is what makes this lambda a coroutine. Without it the
      // exception would be thrown by the call itself, not while the task is awaited.
      co_return std::expected<void, Unhandled>{};
    });
  });
  EXPECT_TRUE(exited_with(escaped, 1));
  EXPECT_EQ(escaped.out, "bad\\u0001task\n");
}

TEST(FatalUsage, PrintsTheUsageLinesAsTheyStandAndAborts) {
  const ChildRun run = run_in_child([]() -> int { fatal_usage("Usage:\n  tool init <DB>\n  tool status <DB>"); });
  EXPECT_TRUE(aborted(run));
  EXPECT_EQ(run.out, "Usage:\n  tool init <DB>\n  tool status <DB>\n");
  EXPECT_EQ(run.err, "");
}

// The least that must asks of an error type: a message() it can append to a std::string.
struct StepError {
  std::string text;
  const std::string& message() const { return text; }
};

TEST(Must, GivesTheValueOrPrintsPrefixAndMessageAndAborts) {
  const ChildRun passed = run_in_child([] {
    const int value = must("never printed: ", std::expected<int, StepError>(41)) + 1;
    // Covers the void form, where must has no value to move out and simply returns.
    must("never printed: ", std::expected<void, StepError>());
    print_line(std::to_string(value));
    return 0;
  });
  EXPECT_TRUE(exited_with(passed, 0));
  EXPECT_EQ(passed.out, "42\n");

  const ChildRun failed = run_in_child([]() -> int {
    must("Kestrane market store failed: ",
         std::expected<void, StepError>(std::unexpect, StepError{"market-store path must not be blank"}));
    print_line("not reached");
    return 0;
  });
  EXPECT_TRUE(aborted(failed));
  EXPECT_EQ(failed.out, "Kestrane market store failed: market-store path must not be blank\n");
  EXPECT_EQ(failed.err, "");
}

// Ends the child when SIGABRT arrives, with 100 + whether it was still
// dumpable then: the flag is read at the very moment a core would be made,
// and none is, whatever this machine's limits and core pattern.
extern "C" void exit_with_dumpable(int) { _exit(100 + prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); }

TEST(Fatal, EveryAbortOfTheShellComesFromAProcessThatCannotDumpCore) {
  struct Road {
    std::string name;
    std::function<int()> body;
    int status;  // 100 + PR_GET_DUMPABLE at the abort
  };
  // A status of 100 means the dumpable flag was already 0 when SIGABRT arrived. The plain abort,
  // at 100 + 1, proves that the handler can tell the difference.
  const std::vector<Road> roads = {
      {"fatal", []() -> int { fatal("Kestrane market store failed: x"); }, 100},
      {"fatal_usage", []() -> int { fatal_usage("Usage:\n  tool init <DB>"); }, 100},
      {"must",
       []() -> int { must("failed: ", std::expected<void, StepError>(std::unexpect, StepError{"x"})); return 0; },
       100},
      {"escaped exception",
       [] {
         std::thread([] { throw std::runtime_error("escaped"); }).join();
         return 0;
       },
       100},
      // What the handler sees of an abort outside the shell.
      {"plain abort", []() -> int { std::abort(); }, 101},
  };
  for (const Road& road : roads) {
    const ChildRun run = run_in_child([&road] {
      // Installed in the child only, so the parent's handling of SIGABRT stays as it was. The
      // handler leaves through _exit, which is why these roads are checked with exited_with and
      // not aborted.
      std::signal(SIGABRT, exit_with_dumpable);
      return road.body();
    });
    EXPECT_TRUE(exited_with(run, road.status)) << road.name << " " << run.status;
    EXPECT_EQ(run.err, "") << road.name;
  }
}

TEST(Arguments, AreTheOnesAfterTheProgramName) {
  char program[] = "kestrane_x";
  char command[] = "init";
  char path[] = "store.sqlite";
  char* argv[] = {program, command, path, nullptr};
  EXPECT_EQ(arguments(3, argv), (Args{"init", "store.sqlite"}));
  // `argv` still holds the other entries here, so the count alone must decide where the arguments
  // end. A count of 0, without even a program name, also gives none.
  EXPECT_EQ(arguments(1, argv), Args{});
  EXPECT_EQ(arguments(0, argv), Args{});
}

TEST(PrintDocument, CompactOrIndentedByTwoSpaces) {
  const ChildRun run = run_in_child([] {
    tessary::json::Value document;
    document.set("contract", "c");
    document.set("list", tessary::json::Array{tessary::json::Value(1)});
    document.set("empty", tessary::json::Array{});
    print_document(document, Layout::Compact);
    print_document(document, Layout::Indented);
    return 0;
  });
  EXPECT_TRUE(exited_with(run, 0));
  // Members come out in the order they were set, not sorted, and an empty array stays "[]" on its
  // line even when indented.
  EXPECT_EQ(run.out,
            "{\"contract\":\"c\",\"list\":[1],\"empty\":[]}\n"
            "{\n  \"contract\": \"c\",\n  \"list\": [\n    1\n  ],\n  \"empty\": []\n}\n");
}

TEST(TlsClientContext, InitialisesQuietlyAndOnlyOnce) {
  const ChildRun run = run_in_child([] {
    init_tls_client_context();
    // A repeated call must neither print nor abort.
    init_tls_client_context();
    return 0;
  });
  EXPECT_TRUE(exited_with(run, 0));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

using MainResult = boost::asio::awaitable<std::expected<void, Unhandled>>;

TEST(EventLoop, ExitStatusAndUnhandledText) {
  struct Case {
    const char* what;
    std::function<MainResult()> main;
    int status;
    std::string out;
  };
  // The sleeps make a main suspend first, so its result or exception arises after the timer has
  // resumed it. The empty main throws std::bad_function_call when called; the expected text is
  // libstdc++'s what() for it.
  const std::vector<Case> cases = {
      {"success", []() -> MainResult { co_return std::expected<void, Unhandled>{}; }, 0, ""},
      {"success after printing",
       []() -> MainResult {
         print_line("progress");
         co_await sleep_for(std::chrono::milliseconds(1));
         co_return std::expected<void, Unhandled>{};
       },
       0, "progress\n"},
      {"unhandled error",
       []() -> MainResult {
         co_await sleep_for(std::chrono::milliseconds(1));
         co_return std::unexpected(Unhandled{"could not create raw directory /nope"});
       },
       1, "could not create raw directory /nope\n"},
      {"exception",
       []() -> MainResult {
         co_await sleep_for(std::chrono::milliseconds(1));
         throw std::runtime_error("boom");
       },
       1, "boom\n"},
      {"empty main", nullptr, 1, "bad_function_call\n"},
  };
  for (const Case& c : cases) {
    const ChildRun run = run_in_child([&] { return run_event_loop(c.main); });
    EXPECT_TRUE(exited_with(run, c.status)) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

// The spawned task sleeps for an hour, so a loop that ran until no work was left would hang this
// test.
TEST(EventLoop, ReturnsOnceMainIsDoneEvenWithTasksLeft) {
  const int status = run_event_loop([]() -> MainResult {
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor, []() -> boost::asio::awaitable<void> {
          co_await sleep_for(std::chrono::hours(1));
        },
        boost::asio::detached);
    co_return std::expected<void, Unhandled>{};
  });
  EXPECT_EQ(status, 0);
}

TEST(SleepFor, OtherTasksRunWhileMainSleeps) {
  std::vector<std::string> order;
  std::chrono::steady_clock::duration slept{};
  const int status = run_event_loop([&]() -> MainResult {
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          order.push_back("other task");
          co_return;
        },
        boost::asio::detached);
    order.push_back("main before sleep");
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(std::chrono::milliseconds(20));
    slept = std::chrono::steady_clock::now() - start;
    order.push_back("main after sleep");
    co_return std::expected<void, Unhandled>{};
  });
  EXPECT_EQ(status, 0);
  // The spawned task does not start inside co_spawn: it gets the one thread when main suspends in
  // sleep_for.
  EXPECT_EQ(order, (std::vector<std::string>{"main before sleep", "other task", "main after sleep"}));
  // Only a lower bound: a busy machine may wake the task late, but not early.
  EXPECT_GE(slept, std::chrono::milliseconds(20));
}


// Sleeps, then yields `value`, or throws when it is negative. Its parameters are held by value in
// the coroutine, so it can outlive the within call that gave up on it.
boost::asio::awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  if (value < 0) throw std::runtime_error("operation failed");
  co_return value;
}

TEST(Within, TheOperationsValueOrNothingOnceTheLimitRanOut) {
  std::optional<int> early, late;
  std::string thrown;
  const int status = run_event_loop([&]() -> MainResult {
    // The operation ends after about 1 ms and cancels the 5000 ms timer, so within returns then
    // and not at the limit.
    early = co_await within(answer_after(std::chrono::milliseconds(1), 7), std::chrono::milliseconds(5000));
    // The timer wins at 5 ms and the result stays empty. The operation is still asleep when main
    // finishes, and the loop does not wait for it.
    late = co_await within(answer_after(std::chrono::milliseconds(5000), 8), std::chrono::milliseconds(5));
    try {
      // The exception is stored by the operation's own task and rethrown in the awaiting
      // coroutine, so a try around the co_await catches it.
      co_await within(answer_after(std::chrono::milliseconds(1), -1), std::chrono::milliseconds(5000));
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_return std::expected<void, Unhandled>{};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(early, 7);
  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(thrown, "operation failed");
}

TEST(Clock, NowIsUnixMilliseconds) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Taken between two readings cut to whole milliseconds in the same way; all three may be equal,
  // hence the inclusive bounds.
  const std::int64_t now = now_unix_ms();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(now, before.count());
  EXPECT_LE(now, after.count());
  EXPECT_GT(now, 1'600'000'000'000);  // milliseconds, not seconds
}

}  // namespace
}  // namespace tessary::program
