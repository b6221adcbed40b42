#include "ashare/app_service/process.hpp"

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "tessary/text/text.hpp"

extern char** environ;

namespace ashare::app_service {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What the three activities of one run share. Owned jointly, so that no task
// can outlive it whatever path the run takes.
struct Run {
  explicit Run(net::any_io_executor ex) : wake(ex) {}
  net::steady_timer wake;  // cancelled whenever something below changes
  int pending = 0;         // tasks still running
  bool exceeded = false;
  bool exited = false;
  int exit_code = -1;
  void notify() { wake.cancel(); }
};

struct Stream {
  explicit Stream(net::any_io_executor ex) : descriptor(ex) {}
  net::posix::stream_descriptor descriptor;
  std::string bytes;
  bool failed = false;
};

net::awaitable<void> drain(std::shared_ptr<Run> run, std::shared_ptr<Stream> stream, std::size_t cap) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream->descriptor.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
    stream->bytes.append(chunk.data(), n);
    if (stream->bytes.size() > cap) {
      run->exceeded = true;
      stream->failed = true;
      break;
    }
    if (ec == net::error::eof) break;
    if (ec) {
      stream->failed = true;
      break;
    }
  }
  boost::system::error_code ignored;
  stream->descriptor.close(ignored);
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return -1;
}

// Waits until the child has exited, leaving it unreaped: while its zombie
// stands, its process id (and so its group id) cannot be taken by another
// process, so signalling the group later cannot reach a stranger.
net::awaitable<void> await_exit(std::shared_ptr<Run> run, pid_t pid) {
  auto ex = co_await net::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    net::posix::stream_descriptor watch(ex, pidfd);
    boost::system::error_code ec;
    co_await watch.async_wait(net::posix::stream_descriptor::wait_read, net::redirect_error(net::use_awaitable, ec));
  }
  // Without a process descriptor (old kernels), or to be sure after one,
  // ask until the child has exited.
  net::steady_timer poll(ex);
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      run->exit_code = exit_code_of(info);
      break;
    }
    if (r != 0 && errno != EINTR) {
      run->exit_code = -1;
      break;
    }
    poll.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await poll.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  run->exited = true;
}

// What the child does between fork and exec touches only values prepared
// before the fork and calls only async-signal-safe functions: the service has
// worker threads, whose locks a forked child may find held.
struct ChildPlan {
  std::vector<std::string> candidates;  // the program's path, or each PATH entry joined with its name
  std::vector<char*> argv;
  pid_t parent = 0;
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;  // close-on-exec; the child writes its errno here when exec fails
};

// The signals a service might ignore or block, back to their defaults.
constexpr int reset_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

// A descriptor as the child's standard stream `target`: dup2 clears
// close-on-exec on the copy, but leaves it set when the two are one.
bool as_stream(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void child_failed(const ChildPlan& plan, int error) {
  while (::write(plan.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  auto fail = [&plan](int error) { child_failed(plan, error); };
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : reset_signals) ::sigaction(sig, &defaults, nullptr);
  // Killed with the service, whichever way the service ends; a service that
  // died before this line was set is caught by the parent check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(errno);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail(errno);
  if (!as_stream(null_fd, 0) || !as_stream(plan.out_fd, 1) || !as_stream(plan.err_fd, 2)) fail(errno);
  // Nothing of the service's beyond the three streams, and the report pipe
  // until exec closes it.
  if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // As execvp: the first candidate that exists and may be run; otherwise the
  // failure of the last one that was there at all.
  int failure = ENOENT;
  for (const std::string& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), environ);
    if (errno != ENOENT && errno != ENOTDIR) failure = errno;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  child_failed(plan, failure);
}

// Starts the child: the pipes as its output streams, /dev/null as its input,
// every other descriptor closed, its own process group, a parent-death signal,
// and default signal handling. None when it could not be started (the program
// missing or not executable included).
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd) {
  if (program.empty()) return std::nullopt;
  ChildPlan plan;
  if (program.find('/') != std::string::npos) {
    plan.candidates.push_back(program);
  } else {
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = dirs.find(':', from);
      const std::string_view dir = dirs.substr(from, colon == std::string_view::npos ? dirs.npos : colon - from);
      plan.candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
  }
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.parent = ::getpid();
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  std::optional<Pipe> report = make_pipe();
  if (!report) return std::nullopt;
  plan.report_fd = report->write.get();

  // No signal handler of the service's may run in the child before the
  // defaults are back.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  report->write.reset();
  if (pid < 0) return std::nullopt;
  // The report pipe closes at exec: end of stream means the program runs.
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// The process groups of the programs running now, by their leaders' ids. A
// leader leaves it before it is reaped, so its id is never a stranger's.
std::set<pid_t>& running_groups() {
  static std::set<pid_t> groups;
  return groups;
}

template <class Done>
net::awaitable<void> wait_for(Run& run, Clock::time_point until, Done& done) {
  while (!done()) {
    if (Clock::now() >= until) co_return;
    run.wake.expires_at(until);
    boost::system::error_code ec;
    co_await run.wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

net::awaitable<ProcessCapture> run_process_capture(std::string program, std::vector<std::string> args,
                                                   ProcessLimits limits) {
  ProcessCapture result;
  auto ex = co_await net::this_coro::executor;
  std::optional<Pipe> out_pipe = make_pipe();
  std::optional<Pipe> err_pipe = out_pipe ? make_pipe() : std::nullopt;
  if (!out_pipe || !err_pipe) co_return result;

  auto run = std::make_shared<Run>(ex);
  auto out = std::make_shared<Stream>(ex);
  auto err = std::make_shared<Stream>(ex);
  const std::optional<pid_t> pid = spawn(program, args, out_pipe->write.get(), err_pipe->write.get());
  // Only the child may hold the write ends now, so the readers see the end of
  // each stream once it (and whatever inherited them) has closed them.
  out_pipe->write.reset();
  err_pipe->write.reset();
  boost::system::error_code ec;
  out->descriptor.assign(out_pipe->read.release(), ec);
  err->descriptor.assign(err_pipe->read.release(), ec);

  auto finished = [run](std::exception_ptr) {
    --run->pending;
    run->notify();
  };
  run->pending = 2;
  net::co_spawn(ex, drain(run, out, limits.output_cap), finished);
  net::co_spawn(ex, drain(run, err, limits.output_cap), finished);
  if (pid) {
    running_groups().insert(*pid);
    ++run->pending;
    net::co_spawn(ex, await_exit(run, *pid), finished);
  } else {
    run->exited = true;
  }

  // Named: g++ 12 destroys a lambda temporary inside co_await twice.
  auto settled = [&run] { return run->pending == 0 || run->exceeded; };
  auto exited = [&run] { return run->exited; };
  auto all_done = [&run] { return run->pending == 0; };
  co_await wait_for(*run, Clock::now() + limits.deadline, settled);
  if (run->pending != 0 || run->exceeded) {
    result.outcome = run->exceeded ? ProcessOutcome::OutputExceeded : ProcessOutcome::TimedOut;
    if (pid) {
      ::kill(-*pid, SIGTERM);
      co_await wait_for(*run, Clock::now() + limits.kill_grace, exited);
      // Also after the leader has gone: what it left in its group goes too.
      ::kill(-*pid, SIGKILL);
      co_await wait_for(*run, Clock::time_point::max(), exited);
    }
    // A descendant outside the group may still hold a write end: stop reading
    // instead of waiting for it.
    out->descriptor.cancel(ec);
    err->descriptor.cancel(ec);
    co_await wait_for(*run, Clock::time_point::max(), all_done);
  }
  if (pid) {
    running_groups().erase(*pid);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  result.exit_code = pid ? run->exit_code : -1;
  if (result.outcome == ProcessOutcome::Completed) {
    if (!out->failed && tessary::text::valid_utf8(out->bytes)) result.out = std::move(out->bytes);
    if (!err->failed && tessary::text::valid_utf8(err->bytes)) result.err = std::move(err->bytes);
  }
  co_return result;
}

net::awaitable<void> end_running_processes(std::chrono::milliseconds grace) {
  if (running_groups().empty()) co_return;
  for (const pid_t leader : running_groups()) ::kill(-leader, SIGTERM);
  // The runs themselves see their programs exit and leave the set.
  net::steady_timer poll(co_await net::this_coro::executor);
  const Clock::time_point until = Clock::now() + grace;
  while (!running_groups().empty() && Clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await poll.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  for (const pid_t leader : running_groups()) ::kill(-leader, SIGKILL);
}

}  // namespace ashare::app_service
