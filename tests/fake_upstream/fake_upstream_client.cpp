/*
 * Runs the fake upstream server as a child process for a test, waits for the port it prints and
 * reads back the requests it logged. start puts a scenario text in a temporary file and passes it
 * to start_file, which makes a directory for the log and spawns the child with pipes on its
 * standard input and output. The returned object owns the child, the pipe that keeps it alive and
 * that directory. stop, which the destructor also calls, releases them, so the log must be read
 * before then. The functions at the end build scenario JSON and shorten common log checks.
 */
#include "tests/fake_upstream/fake_upstream_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "tessary/json/json.hpp"
#include "tests/fake_upstream/json_integer.hpp"
#include "tests/support/hex.hpp"

// Handed to posix_spawn so that the child gets the same environment as the test.
extern char** environ;

namespace tests::fake_upstream {

namespace json = tessary::json;

namespace {

std::unexpected<FakeUpstreamError> fail(std::string text) { return std::unexpected(FakeUpstreamError{std::move(text)}); }

// Must be called straight after the failing call, before another one can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Folds ASCII letters only, whatever the locale, which suits header names; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A pipe whose ends do not leak into other children.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Setting the descriptor to -1 makes a second call harmless; otherwise it could close an unrelated
// file that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[nodiscard]] std::expected<std::filesystem::path, FakeUpstreamError> make_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kestrane-fake-upstream-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
  // holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text("cannot create a temporary directory"));
  return std::filesystem::path(pattern);
}

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

// Gives the first header of that name, or null. The pointer refers into this request, and repeated
// headers have to be read from the list itself.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return &value;
  return nullptr;
}

std::filesystem::path FakeUpstream::program() { return KESTRANE_FAKE_UPSTREAM_PROGRAM; }

// The scenario is written to its own temporary directory, which becomes the base for relative
// paths in members such as body_file. A scenario given as text should therefore name its files by
// absolute paths.
std::expected<FakeUpstream, FakeUpstreamError> FakeUpstream::start(std::string_view scenario_json) {
  auto dir = make_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path scenario = *dir / "scenario.json";
  if (!write_file(scenario, scenario_json)) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return fail("cannot write " + scenario.string());
  }
  auto started = start_file(scenario);
  if (!started) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return started;
  }
  // The log already lives in its own directory; the scenario's goes too.
  std::error_code ec;
  // This can go already because start_file returns only once the port is known, and the server
  // prints that after it has read the scenario and the files it names.
  std::filesystem::remove(scenario, ec);
  std::filesystem::remove(*dir, ec);
  return started;
}

std::expected<FakeUpstream, FakeUpstreamError> FakeUpstream::start_file(const std::filesystem::path& scenario) {
  // Created first so that each early return below runs its destructor, which clears away whatever
  // has been stored in it so far.
  FakeUpstream upstream;
  auto dir = make_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  upstream.temp_dir_ = *dir;
  upstream.log_ = *dir / "requests.jsonl";
  if (!write_file(upstream.log_, "")) return fail("cannot create " + upstream.log_.string());

  int in[2], out[2];
  if (!make_pipe(in)) return fail(errno_text("pipe"));
  if (!make_pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(errno_text("pipe"));
  }
  std::string program_path = program().string();
  std::string scenario_path = scenario.string();
  std::string log_path = upstream.log_.string();
  // posix_spawn wants a null-terminated array of writable pointers. They point into the local
  // strings above, which must stay alive and unchanged until the call returns.
  std::vector<char*> argv = {program_path.data(),     const_cast<char*>("--scenario"),
                             scenario_path.data(),    const_cast<char*>("--log"),
                             log_path.data(),         const_cast<char*>("--until-stdin-closes"),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but copies made by dup2 are not, so the child keeps just these
  // two ends, as its standard input and output.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below uses that value and not
  // errno.
  int spawned = ::posix_spawn(&pid, program_path.c_str(), &actions, nullptr, argv.data(), environ);
  // The child's ends are closed in the parent next. If the parent kept its copy of out[1], the
  // read below would see no end of file when the child dies early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail("cannot start " + program_path + ": " + std::strerror(spawned));
  }
  // From here on the destructor also ends the child, so the failure return below leaves no process
  // behind.
  upstream.pid_ = pid;
  // Kept open for as long as the server should run, since the child was told to exit when its
  // standard input closes.
  upstream.stdin_fd_ = in[1];

  // The first line is the port, or the program's one failure line.
  std::string line;
  bool complete = false;
  while (!complete) {
    pollfd wait{out[0], POLLIN, 0};
    // Generous bound so that a wedged program fails the test instead of hanging it.
    int ready = ::poll(&wait, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    // Zero means that the wait ran out. The limit holds for each wait, so it starts afresh
    // whenever some output arrives.
    if (ready <= 0) break;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A pipe may deliver the line in pieces: "43" and then "817\n" are joined and cut at the
    // newline to give "43817".
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto newline = line.find('\n'); newline != std::string::npos) {
      line.resize(newline);
      complete = true;
    }
  }
  ::close(out[0]);
  char* end = nullptr;
  long port = complete ? std::strtol(line.c_str(), &end, 10) : 0;
  // A failure line such as "fake_upstream: cannot read scenario ..." stops strtol at its first
  // letter, so it lands here and becomes the error text. end is still null when no full line came,
  // which is why complete is tested first.
  if (!complete || line.empty() || *end != '\0' || port <= 0 || port > 65535)
    return fail("fake_upstream did not start: " + (line.empty() ? std::string("no output") : line));
  upstream.port_ = static_cast<int>(port);
  return upstream;
}

// The source must be left without process, pipe or directory, or its destructor would stop the
// server that has just moved here. The path is reset explicitly because a moved-from path has no
// guaranteed value.
FakeUpstream::FakeUpstream(FakeUpstream&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      port_(other.port_),
      temp_dir_(std::exchange(other.temp_dir_, {})),
      log_(std::move(other.log_)) {}

FakeUpstream& FakeUpstream::operator=(FakeUpstream&& other) noexcept {
  // Without this test, assigning an object to itself would stop its own server.
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    port_ = other.port_;
    temp_dir_ = std::exchange(other.temp_dir_, {});
    log_ = std::move(other.log_);
  }
  return *this;
}

FakeUpstream::~FakeUpstream() { stop(); }

// The steps run in this order so that the child is gone before its log directory is deleted. Each
// resets its field, so a repeated call does nothing.
void FakeUpstream::stop() noexcept {
  close_fd(stdin_fd_);
  // The test matters because kill with a pid of -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child so that no zombie stays behind; a signal that interrupts the wait
    // just repeats it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

std::string FakeUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the whole log anew on each call, so the result holds every request completely logged so
// far, not just those since the last call.
std::expected<std::vector<RecordedRequest>, FakeUpstreamError> FakeUpstream::requests() const {
  std::ifstream in(log_, std::ios::binary);
  if (!in) return fail("cannot read " + log_.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_log(text);
}

// Stops at the first bad line and returns an error with its number, counted from 1, instead of the
// lines already parsed.
std::expected<std::vector<RecordedRequest>, FakeUpstreamError> parse_log(std::string_view text) {
  using tessary::json::Value;
  std::vector<RecordedRequest> out;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    // A line without its newline is still being written; it is not a request yet.
    if (newline == std::string_view::npos) break;
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++number;
    auto bad = [&](std::string_view what) { return fail("log line " + std::to_string(number) + ": " + std::string(what)); };
    auto parsed = tessary::json::parse(line);
    if (!parsed) return bad("not JSON");
    const Value& v = *parsed;
    RecordedRequest r;
    const Value* time = v.find("time_unix_ms");
    const Value* connection = v.find("connection");
    const Value* method = v.find("method");
    const Value* target = v.find("target");
    const Value* headers = v.find("headers");
    if (!time || !time->is_string() || !connection || !integer(*connection) || !method || !method->is_string() ||
        !target || !target->is_string() || !headers || !headers->is_array())
      return bad("missing or mistyped member");
    // The time is text in the log, and it is copied to a std::string because strtoll needs a
    // terminating null.
    r.time_unix_ms = std::strtoll(std::string(time->as_string()).c_str(), nullptr, 10);
    r.connection = static_cast<int>(*integer(*connection));
    r.method = method->as_string();
    r.target = target->as_string();
    for (const Value& pair : headers->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string())
        return bad("header is not a [name, value] pair");
      // Names and values are taken as logged, so a header byte that was not valid UTF-8 shows up
      // here in its Latin-1 form, as two bytes.
      r.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    }
    // The server writes either body or body_hex, depending on whether the bytes are valid UTF-8.
    // Both end up in the same field as the original bytes.
    if (const Value* body = v.find("body"); body && body->is_string()) {
      r.body = body->as_string();
    } else if (const Value* body_hex = v.find("body_hex"); body_hex && body_hex->is_string()) {
      auto bytes = tests::support::decode_hex(body_hex->as_string());
      if (!bytes) return bad("body_hex is not hexadecimal");
      r.body = std::move(*bytes);
    } else {
      return bad("no body");
    }
    out.push_back(std::move(r));
  }
  return out;
}

json::Value get_route(std::string_view target, json::Array responses, bool prefix) {
  json::Value route;
  route.set("method", "GET");
  route.set("target", target);
  // Left out for an exact route, as that is what the server assumes without it.
  if (prefix) route.set("match", "prefix");
  route.set("responses", json::Value(std::move(responses)));
  return route;
}

json::Value post_route(std::string_view target, json::Array responses) {
  json::Value route;
  route.set("method", "POST");
  route.set("target", target);
  route.set("responses", json::Value(std::move(responses)));
  return route;
}

json::Value bytes_response(int status, std::string_view bytes,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  json::Value response;
  response.set("status", status);
  if (!headers.empty()) {
    json::Array list;
    for (const auto& [name, value] : headers) list.push_back(json::Value(json::Array{name, value}));
    response.set("headers", json::Value(std::move(list)));
  }
  // Hexadecimal carries any bytes through JSON, including nulls and invalid UTF-8.
  response.set("body_hex", tests::support::hex_of(bytes));
  return response;
}

// The bytes replace the whole response, status line included, and the server closes the connection
// after them.
json::Value raw_response(std::string_view bytes) {
  json::Value response;
  response.set("raw_hex", tests::support::hex_of(bytes));
  return response;
}

json::Value file_response(const std::filesystem::path& path, int status) {
  json::Value response;
  response.set("status", status);
  // The server reads this file while it starts, so the file must exist by then. Use an absolute
  // path together with start_routes, which goes through a temporary directory.
  response.set("body_file", path.string());
  return response;
}

std::expected<FakeUpstream, FakeUpstreamError> start_routes(json::Array routes) {
  json::Value scenario;
  scenario.set("routes", json::Value(std::move(routes)));
  return FakeUpstream::start(json::write_compact(scenario));
}

// A log that cannot be read is recorded as a test failure without ending the test, and the caller
// goes on with an empty list.
std::vector<RecordedRequest> logged(const FakeUpstream& upstream) {
  auto requests = upstream.requests();
  if (!requests) ADD_FAILURE() << requests.error().message();
  return requests ? std::move(*requests) : std::vector<RecordedRequest>{};
}

// The targets come in the order in which the server finished reading the requests, which may vary
// when several connections are used at once.
std::vector<std::string> logged_targets(const FakeUpstream& upstream) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : logged(upstream)) targets.push_back(request.target);
  return targets;
}

}  // namespace tests::fake_upstream
