#include "ashare/app_service/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace ashare::app_service {
namespace {

using namespace std::chrono_literals;

using tests::support::run;

ProcessCapture capture(const std::string& script, ProcessLimits limits = {}, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(run_process_capture("/bin/sh", args, limits));
}

TEST(RunProcessCapture, CapturesBothStreamsAndTheExitCode) {
  const ProcessCapture r = capture("printf '{\"a\":1}\\n'; printf 'note' >&2; exit 3");
  EXPECT_EQ(r.outcome, ProcessOutcome::Completed);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "{\"a\":1}\n");
  EXPECT_EQ(r.err, "note");
}

TEST(RunProcessCapture, ArgumentsReachTheProgramUnchanged) {
  const ProcessCapture r =
      capture("for a in \"$@\"; do printf '[%s]' \"$a\"; done", {}, {"run id with spaces", "a;b", "$HOME", "'q'"});
  EXPECT_EQ(r.out, "[run id with spaces][a;b][$HOME]['q']");
}

TEST(RunProcessCapture, StartFailuresAreValues) {
  for (ProcessCapture r : {run(run_process_capture("/nonexistent/runner", {"x"})), run(run_process_capture("/tmp", {}))}) {
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(RunProcessCapture, InvalidUtf8EmptiesOnlyItsStream) {
  const ProcessCapture r = capture("printf 'ok\\377' ; printf 'still here' >&2");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "still here");
  const ProcessCapture bom = capture("printf '\\357\\273\\277{}'");
  EXPECT_EQ(bom.out, "\xEF\xBB\xBF{}");  // the mark is kept
}

TEST(RunProcessCapture, BothPipesAreDrainedWhileTheChildRuns) {
  // Four megabytes to standard error before the result: a child that waited
  // for its error pipe to be read would never get to print it.
  const ProcessCapture r = capture("head -c 4194304 /dev/zero | tr '\\0' x >&2; printf done");
  EXPECT_EQ(r.outcome, ProcessOutcome::Completed);
  EXPECT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out, "done");
}

TEST(RunProcessCapture, IsolatedFromTheService) {
  // A descriptor the service left inheritable is not passed on; standard input
  // is /dev/null; the child leads its own process group.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  const ProcessCapture r = capture(
      "ls /proc/self/fd | tr '\\n' ' '; readlink /proc/self/fd/0; read -r line < /proc/self/stat; set -- $line; "
      "[ \"$1\" = \"$5\" ] && echo leader; cat");
  ::close(leaked);
  // ls sees 0, 1, 2 and the descriptor of the directory it lists.
  EXPECT_EQ(r.out, "0 1 2 3 /dev/null\nleader\n");
}

TEST(RunProcessCapture, DeadlineEndsTheGroup) {
  ProcessLimits limits;
  limits.deadline = 300ms;
  limits.kill_grace = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
  const ProcessCapture r = capture("trap '' TERM; printf partial; sleep 30; sleep 30", limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.outcome, ProcessOutcome::TimedOut);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
}

TEST(RunProcessCapture, ADescendantHoldingAPipeDoesNotHoldTheRun) {
  ProcessLimits limits;
  limits.deadline = 300ms;
  limits.kill_grace = 100ms;
  const auto start = std::chrono::steady_clock::now();
  // The runner exits at once; a descendant in a session of its own keeps its
  // standard output open for half a minute.
  const ProcessCapture r = capture("setsid sleep 30 & printf x; exit 0", limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.outcome, ProcessOutcome::TimedOut);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EndRunningProcesses, EndsEveryGroupAsAtTheDeadline) {
  // Two programs, one of which ignores SIGTERM; both leave a descendant in
  // their group. Ending them takes the grace period at most.
  boost::asio::io_context io;
  std::vector<ProcessCapture> captures;
  auto start = [&](std::string script) {
    boost::asio::co_spawn(io, run_process_capture("/bin/sh", {"-c", script}),
                          [&captures](std::exception_ptr, ProcessCapture c) { captures.push_back(std::move(c)); });
  };
  start("sleep 30 & wait");
  start("trap '' TERM; sleep 30 & while :; do wait; done");
  const auto began = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, 300ms);
        co_await settle.async_wait(boost::asio::use_awaitable);
        co_await end_running_processes(500ms);
      },
      boost::asio::detached);
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_EQ(captures.size(), 2u);
  std::vector<int> codes = {captures[0].exit_code, captures[1].exit_code};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{128 + SIGKILL, 128 + SIGTERM}));
  // Nothing is left running to end.
  boost::asio::io_context again;
  bool returned = false;
  boost::asio::co_spawn(again, end_running_processes(10s), [&returned](std::exception_ptr) { returned = true; });
  again.run();
  EXPECT_TRUE(returned);
}

TEST(RunProcessCapture, OutputCapEndsTheGroup) {
  ProcessLimits limits;
  limits.output_cap = 1 << 20;
  const ProcessCapture over = capture("head -c 2097152 /dev/zero; sleep 30", limits);
  EXPECT_EQ(over.outcome, ProcessOutcome::OutputExceeded);
  EXPECT_EQ(over.out, "");
  const ProcessCapture at = capture("head -c 1048576 /dev/zero | tr '\\0' y", limits);
  EXPECT_EQ(at.outcome, ProcessOutcome::Completed);
  EXPECT_EQ(at.out.size(), 1048576u);
}

}  // namespace
}  // namespace ashare::app_service
