#include "ashare/app_service/process.hpp"

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <memory>
#include <optional>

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

// Sets up the child's side: the pipes as its output streams, /dev/null as its
// input, every other descriptor closed, its own process group, and default
// signal handling for the signals a service might ignore or block.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  bool ready = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ready = ready && ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF) == 0 &&
          ::posix_spawnattr_setpgroup(&attributes, 0) == 0 && ::posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;

  std::optional<pid_t> child;
  if (ready) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp uses a path holding "/" as it stands and looks a bare name
    // up on PATH.
    if (::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0) child = pid;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return child;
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

}  // namespace ashare::app_service
