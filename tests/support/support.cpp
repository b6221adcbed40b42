/*
 * Starts programs with posix_spawn, collects their output through pipes, and gives tests helpers
 * for checking results, files and SQLite rows. run_program and BackgroundProgram share
 * spawn_child, which gives the child its own process group, so that a kill of -pid also reaches
 * processes it started there. Both fill a ProgramResult: the first in one blocking call, the
 * second through a State that read_line, stop and the destructor work on. After a spawn the parent
 * must close its copies of the child's pipe ends, or end of file would never arrive.
 */
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "tessary/fs/fs.hpp"

// POSIX leaves this declaration to the program; child_environment reads the inherited variables
// through it.
extern char** environ;

namespace tests::support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Fd = tessary::fs::FileDescriptor;

// The ends are owned separately so that one can be closed alone. The poll loops take an end that
// tests true as still open.
struct Pipe {
  Fd read_end;
  Fd write_end;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so that no other child started meanwhile holds our ends
  // open; dup2 onto 0, 1 and 2 clears the flag for the child's own copies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = Fd(fds[0]);
  p.write_end = Fd(fds[1]);
  return true;
}

// Merges by name: inherited entries first, then the changes on top. With A=1 and PATH=/bin
// inherited, removing A and setting B to 2 gives B=2 and PATH=/bin, in name order.
std::vector<std::string> child_environment(const Environment& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so A=b=c gives the name A and the value b=c. emplace keeps
    // the first of two entries with one name.
    merged.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Borrows from `texts`, which must outlive the result and stay unchanged. The null at the end is
// how posix_spawn finds the end of the list, hence the extra slot.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Writing to a child that has already closed its input must fail with EPIPE,
// not kill the test. Children get SIGPIPE back at its default.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Ties the two posix_spawn objects to a scope, so they are released even if building the argument
// lists throws. A copy would destroy them twice, so copying is deleted.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts `path` with `args` and the test's environment changed by `extra_env`,
// in `working_dir` when that is not empty, in a process group of its own,
// with the three descriptors as its standard streams (-1 for /dev/null as
// input). Returns posix_spawn's result.
int spawn_child(const std::string& path, const std::vector<std::string>& args, const Environment& extra_env,
                const fs::path& working_dir, int in_fd, int out_fd, int err_fd, pid_t& pid) {
  SpawnSetup setup;
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  // File actions run before the new program is loaded, so a relative `path` is looked up from
  // `working_dir`.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  // An ignored signal stays ignored in a new program, so the SIGPIPE setting made by
  // ignore_sigpipe has to be undone explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  // The mask is inherited too; an empty one keeps signals blocked in the calling thread from being
  // blocked in the child.
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &no_mask);
  // Zero makes the child's process id its group id as well, which is what lets callers signal
  // -pid.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // Each attribute set above takes effect only if its flag is named here.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(path);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(extra_env);
  // Taken only once both text lists are complete, since a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  return posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
}

// A slash decides: "./tool" is used as it stands, while "tool" becomes bin_path("tool").
std::string program_path(std::string_view program) {
  return program.find('/') != std::string_view::npos ? std::string(program) : bin_path(program).string();
}

// Decodes a waitpid status. An exit with 3 sets exited and exit_code 3; a death by SIGKILL sets
// signaled and signal 9. The other fields keep their values.
void finish_status(ProgramResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
}

// Rounds up, so 0.3 ms left gives 1 and 0 means that the deadline is reached. The cap of 2^30 ms,
// about 12 days, keeps the result within poll's int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// sqlite3_close refuses while a statement is still open, so the statement must be released first;
// sqlite_rows gets this by declaring the database before it.
struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

// Uses EXPECT throughout, so a wrong ending shows every trace that differs, not just the first.
void expect_aborted_with(const ProgramResult& r, std::string_view out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_FALSE(r.core_dumped);
}

tessary::json::Value one_document(const ProgramResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out;
  // The first line feed must be the last byte: "{}\n" has it at index 2 of 3 bytes, while
  // "{}\n{}\n" has an earlier one and fails.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line";
  auto parsed = tessary::json::parse(r.out);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << r.out.substr(0, 200);
    return {};
  }
  return std::move(*parsed);
}

tessary::json::Value indented_document(const ProgramResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out.substr(0, 300);
  auto parsed = tessary::json::parse(r.out);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << r.out.substr(0, 300);
    return {};
  }
  // Writing the parsed value again and comparing bytes checks the layout and the final line feed,
  // which parsing alone would let pass.
  EXPECT_EQ(r.out, tessary::json::write_indented(*parsed, 2) + "\n");
  return std::move(*parsed);
}

std::vector<std::string> keys_of(const tessary::json::Value& object) {
  std::vector<std::string> out;
  if (object.is_object())
    for (const auto& member : object.as_object()) out.emplace_back(member.name);
  return out;
}

int ProgramResult::shell_status() const {
  if (exited) return exit_code;
  if (signaled) return 128 + signal;
  return -1;
}

fs::path bin_path(std::string_view name) { return fs::path(KESTRANE_BIN_DIR) / name; }

// Works in two phases under one deadline: feed and drain the pipes until all are closed, then wait
// for the exit. A time-out or a poll failure leaves either phase for the group kill at the end.
// Since the first phase ends at end of file, a descendant that holds an output open delays the
// return even after the program itself has exited.
ProgramResult run_program(std::string_view program, const std::vector<std::string>& args,
                          std::string_view stdin_bytes, const Environment& extra_env,
                          const fs::path& working_dir, std::chrono::milliseconds timeout) {
  ignore_sigpipe();
  ProgramResult result;
  const std::string path = program_path(program);

  Pipe in;
  Pipe out;
  Pipe err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    result.spawn_error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  pid_t pid = -1;
  const int spawned = spawn_child(path, args, extra_env, working_dir, in.read_end.get(), out.write_end.get(),
                                  err.write_end.get(), pid);
  (void)in.read_end.close();
  (void)out.write_end.close();
  (void)err.write_end.close();
  // posix_spawn returns its error number rather than setting errno, so the message is made from
  // `spawned`.
  if (spawned != 0) {
    result.spawn_error = "cannot start " + path + ": " + std::strerror(spawned);
    return result;
  }

  const Clock::time_point deadline = Clock::now() + timeout;
  bool give_up = false;  // the child is killed rather than waited for
  std::size_t written = 0;
  // Without input the child sees end of file at once. Otherwise the end is made non-blocking:
  // POLLOUT promises room for some bytes, and a blocking write of a long input could stop the
  // draining of the outputs.
  if (stdin_bytes.empty()) {
    (void)in.write_end.close();
  } else {
    ::fcntl(in.write_end.get(), F_SETFL, ::fcntl(in.write_end.get(), F_GETFL) | O_NONBLOCK);
  }

  // Both outputs are drained while the input is fed, so a child that fills one
  // pipe never waits on us while we wait on it.
  while (in.write_end || out.read_end || err.read_end) {
    // Checked on each turn, so a child that writes without pause still meets the deadline.
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      result.timed_out = give_up = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    // Closed ends are left out, so positions in `fds` shift from turn to turn and the loop below
    // matches by descriptor instead.
    auto watch = [&](const Fd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(in.write_end, POLLOUT);
    watch(out.read_end, POLLIN);
    watch(err.read_end, POLLIN);
    const int ready = ::poll(fds, count, wait_ms);
    // A result of 0 needs no case of its own: no revents are set, and the next turn finds the
    // deadline reached.
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.spawn_error = std::string("poll: ") + std::strerror(errno);
      give_up = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write_end.get()) {
        const ssize_t n = ::write(fds[i].fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
        // A write may take only part of the input; `written` carries the position to the next
        // turn.
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing after the last byte gives the child its end of file. An error such as EPIPE,
        // from a child that stopped reading, ends the feeding without failing the run.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_bytes.size()) (void)in.write_end.close();
        continue;
      }
      Fd& source = fds[i].fd == out.read_end.get() ? out.read_end : err.read_end;
      std::string& sink = fds[i].fd == out.read_end.get() ? result.out : result.err;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A hang-up also sets revents while bytes may remain in the pipe, so the end is closed on a
      // read of 0 and not on the event.
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (void)source.close();
      }
    }
  }

  int status = 0;
  // Closed outputs do not prove an exit. Asking with WNOHANG keeps the deadline in force, where a
  // blocking wait could hang on a child that runs on.
  while (!give_up) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      finish_status(result, status);
      return result;
    }
    if (done < 0 && errno != EINTR) {
      result.spawn_error = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
    if (remaining_ms(deadline) == 0) {
      result.timed_out = give_up = true;
      break;
    }
    ::poll(nullptr, 0, 5);  // outputs closed, the exit follows shortly
  }
  ::kill(-pid, SIGKILL);
  // Takes the status so that no zombie stays. The child may have ended just before the kill, so
  // timed_out can come together with an ordinary exit code.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finish_status(result, status);
  return result;
}

// ---- BackgroundProgram ------------------------------------------------------

struct BackgroundProgram::State {
  // Stays -1 when nothing was started; the other methods take that as nothing to read, signal or
  // wait for.
  pid_t pid = -1;
  // Set once the exit status is taken, which waitpid hands out only once; later calls of reap and
  // stop then leave the process alone.
  bool reaped = false;
  ProgramResult result;
  Pipe out;
  Pipe err;
  std::string pending;  // standard output not yet taken as lines

  // Reads what is there until `done` or the deadline; false at the deadline.
  template <class Done>
  bool pump(Clock::time_point deadline, Done done) {
    // Standard error is drained along with standard output, so a program that logs much does not
    // block on it while a line is awaited.
    while (!done()) {
      // With both ends closed nothing more can arrive, so the last answer of `done` stands.
      if (!out.read_end && !err.read_end) return done();
      pollfd fds[2];
      nfds_t count = 0;
      if (out.read_end) fds[count++] = pollfd{out.read_end.get(), POLLIN, 0};
      if (err.read_end) fds[count++] = pollfd{err.read_end.get(), POLLIN, 0};
      const int wait_ms = remaining_ms(deadline);
      if (wait_ms == 0) return false;
      const int ready = ::poll(fds, count, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == out.read_end.get();
        char buffer[65536];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (is_out ? pending : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          (void)(is_out ? out.read_end : err.read_end).close();
        }
      }
    }
    return true;
  }

  // Waits politely until the deadline, then kills the group and waits without limit, as SIGKILL
  // cannot be caught. If waitpid itself fails, the state stays not reaped.
  void reap(Clock::time_point deadline) {
    if (reaped || pid < 0) return;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return;
      if (remaining_ms(deadline) == 0) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::poll(nullptr, 0, 5);
    }
    reaped = true;
    finish_status(result, status);
  }
};

// Does not throw when the start fails: pid() is then -1 and spawn_error() says why. Success means
// started, not ready, so a test should wait for a line it expects.
BackgroundProgram::BackgroundProgram(std::string_view program, const std::vector<std::string>& args,
                                     const Environment& extra_env, const fs::path& working_dir)
    : state_(std::make_unique<State>()) {
  const std::string path = program_path(program);
  if (!make_pipe(state_->out) || !make_pipe(state_->err)) {
    state_->result.spawn_error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const int spawned = spawn_child(path, args, extra_env, working_dir, -1, state_->out.write_end.get(),
                                  state_->err.write_end.get(), state_->pid);
  (void)state_->out.write_end.close();
  (void)state_->err.write_end.close();
  if (spawned != 0) {
    // After a failed spawn the value of pid is unspecified, so the mark is put back.
    state_->pid = -1;
    state_->result.spawn_error = "cannot start " + path + ": " + std::strerror(spawned);
  }
}

// Kills the whole group without a gentler signal first; reap then collects the status so that no
// zombie is left.
BackgroundProgram::~BackgroundProgram() {
  if (state_ && state_->pid > 0 && !state_->reaped) {
    ::kill(-state_->pid, SIGKILL);
    state_->reap(Clock::now() + std::chrono::seconds(10));
  }
}

pid_t BackgroundProgram::pid() const { return state_->pid; }

const std::string& BackgroundProgram::spawn_error() const { return state_->result.spawn_error; }

// One read can bring several lines: after "a\nb\n" the first call returns "a" and the next finds
// "b" in `pending` without reading. An unfinished last line stays there and comes out through
// stop.
std::optional<std::string> BackgroundProgram::read_line(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.pid < 0) return std::nullopt;
  // The result is not needed, as the search below tells whether a line came, even when it arrived
  // at the deadline.
  s.pump(Clock::now() + timeout, [&] { return s.pending.find('\n') != std::string::npos; });
  const std::size_t end = s.pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = s.pending.substr(0, end);
  s.pending.erase(0, end + 1);
  return line;
}

ProgramResult BackgroundProgram::stop(int signal, std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.pid > 0 && !s.reaped) {
    ::kill(s.pid, signal);
    const Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
      // The condition is never met, so pump reads until its 10 ms are up or both outputs are
      // closed. Reading between the checks keeps a program that writes while shutting down from
      // blocking on a full pipe.
      s.pump(Clock::now() + std::chrono::milliseconds(10), [] { return false; });
      const pid_t done = ::waitpid(s.pid, &status, WNOHANG);
      if (done == s.pid) {
        s.reaped = true;
        finish_status(s.result, status);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (remaining_ms(deadline) == 0) {
        // `reaped` stays false here, so the group kill below ends the program and the final reap
        // takes its status.
        s.result.timed_out = true;
        break;
      }
    }
    // What it wrote before it ended is in the pipes; whatever it left behind
    // in its group is not waited for.
    s.pump(Clock::now() + std::chrono::milliseconds(50), [] { return false; });
    ::kill(-s.pid, SIGKILL);
    s.reap(Clock::now() + std::chrono::seconds(10));
  }
  // Works on a copy, so a second call, which skips the block above, reports the same ending. For a
  // program that never started it carries spawn_error.
  ProgramResult result = s.result;
  result.out = s.pending;
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so `pattern` must be
  // writable and afterwards holds the real path.
  std::string pattern = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) +
                        "/kestrane-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

// An empty path means a failed creation or a moved-from object, with nothing to remove. The
// error_code form reports a failed removal without throwing from the destructor.
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// A moved-from path has no specified value, so it is cleared to leave exactly one object that
// removes the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test a self-move would delete the directory the object still needs.
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream bytes;
  // An empty file sets the fail bit of `bytes` but leaves its text empty, so it gives "" without a
  // test failure.
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  // The error is not looked at here: if the directory is missing, the open fails and the check at
  // the end reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check after it also sees write errors that come late, such
  // as a full disk.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<Row> sqlite_rows(const fs::path& db_path, std::string_view sql) {
  sqlite3* raw_db = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
  // A failed open can still return a handle that must be closed, so it is owned before the result
  // is checked. Without one, the message comes from the error code.
  std::unique_ptr<sqlite3, SqliteClose> db(raw_db);
  if (opened != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
    return {};
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* raw_statement = nullptr;
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in a null byte.
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw_statement, &tail) != SQLITE_OK) {
    ADD_FAILURE() << "cannot prepare \"" << sql << "\": " << sqlite3_errmsg(db.get());
    return {};
  }
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> statement(raw_statement);
  // Empty or comment-only text prepares successfully but yields no statement.
  if (statement == nullptr) {
    ADD_FAILURE() << "no statement in \"" << sql << "\"";
    return {};
  }
  // `tail` points just past the first statement: "SELECT 1; SELECT 2" leaves " SELECT 2" and is
  // refused, while trailing blanks and semicolons pass.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    ADD_FAILURE() << "only one statement is run, but \"" << sql << "\" holds more";
    return {};
  }
  std::vector<Row> rows;
  const int columns = sqlite3_column_count(statement.get());
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // Asked before any conversion, so that NULL stays distinct from an empty text.
      if (sqlite3_column_type(statement.get(), c) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
        continue;
      }
      // Integers and reals come out in SQLite's own text form. The pointer
      // must be taken before the size, which it may convert.
      const bool blob = sqlite3_column_type(statement.get(), c) == SQLITE_BLOB;
      const void* bytes = blob ? sqlite3_column_blob(statement.get(), c)
                               : static_cast<const void*>(sqlite3_column_text(statement.get(), c));
      const int size = sqlite3_column_bytes(statement.get(), c);
      // SQLite gives a null pointer for a zero-length blob, which std::string must not be built
      // from; NULL itself was handled above.
      if (bytes == nullptr) {
        row.emplace_back(std::string());
        continue;
      }
      row.emplace_back(std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size)));
    }
    rows.push_back(std::move(row));
  }
  // Any other ending drops the rows gathered so far, so a test never compares a partial result.
  if (step != SQLITE_DONE) {
    ADD_FAILURE() << "query \"" << sql << "\" failed: " << sqlite3_errmsg(db.get());
    return {};
  }
  return rows;
}

}  // namespace tests::support
