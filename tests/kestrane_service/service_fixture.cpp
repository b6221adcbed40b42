/*
 * Launches the built service for a test, prepares the files it works on and reads back what it and
 * its runner left there. ServiceFiles keeps the paths below one temporary root, and options()
 * turns them into arguments for RunningService::start, which learns the port from the first line
 * the program prints. Later requests go to that port. Paths may be changed until options() is
 * called, since it reads them at that moment. The free functions build or recompute the texts that
 * answers and records are compared with.
 */
#include "tests/kestrane_service/service_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ashare/digest/digest.hpp"

namespace tests::service {

namespace fs = std::filesystem;
using tests::support::read_file;
using tests::support::write_file;

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back. The socket
// is closed before returning, so another process can take the port at once; RunningService::start
// allows for that. Returns 0 when binding or reading back fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

tessary::json::Value parsed(std::string_view text) {
  auto v = tessary::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 300);
  return v ? std::move(*v) : tessary::json::Value();
}

// Neither value is escaped, so both must be free of quotes, backslashes and control characters.
std::string error_body(std::string_view code, std::string_view message) {
  return "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"" + std::string(code) + "\",\"message\":\"" +
         std::string(message) + "\"}}";
}

std::string digest_of_record_file(const fs::path& file) {
  namespace json = tessary::json;
  json::Value record = parsed(read_file(file));
  json::Object body;
  // Members keep the order of the file, on which the digest depends; the file's indentation does
  // not matter, as the text is written anew. The members are moved out, so the record is used up
  // afterwards.
  for (json::Member& m : record.as_object())
    if (m.name != "content_digest") body.push_back(std::move(m));
  return ashare::digest::sha256_digest(json::write_compact(json::Value(std::move(body))));
}

void ServiceFiles::install_page(std::optional<std::string> page) const {
  // Only an absent page selects the repository's own; an empty string installs an empty page.
  const std::string text = page ? *page : read_file(fs::path(KESTRANE_SOURCE_DIR) / "tolvane/apps/daily/index.html");
  write_file(pack / "apps/daily/index.html", text);
}

void ServiceFiles::install_runner() const {
  write_file(runner, read_file(fs::path(KESTRANE_SOURCE_DIR) / "tests/stand_in_runner/pack_workflow_runner"));
  // The copy is written as a plain file and needs its execute bits set before the service can
  // start it.
  fs::permissions(runner, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void ServiceFiles::install_policy() const {
  write_file(policy, "{\"contract\":\"harrowick.invocation-policy.v1\",\"pack_id\":\"kestrane\"}\n");
}

void ServiceFiles::install_all() const {
  install_page();
  install_runner();
  install_policy();
}

std::vector<std::string> ServiceFiles::options() const {
  return {"--workspace-root", workspace.string(), "--book-root",         book.string(),
          "--pack-root",      pack.string(),      "--harrowick-runner", runner.string(),
          "--invocation-policy", policy.string()};
}

std::vector<tessary::json::Value> ServiceFiles::runner_starts() const {
  std::vector<tessary::json::Value> starts;
  const fs::path log = workspace / ".stand-in/starts.jsonl";
  // No log means that the runner has not been started yet, which is a normal answer and not a
  // failure.
  if (!fs::exists(log)) return starts;
  const std::string text = read_file(log);
  std::size_t from = 0;
  // Takes complete lines only; text after the last newline is not counted as a start.
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    starts.push_back(parsed(text.substr(from, end - from)));
  return starts;
}

std::optional<RunningService> RunningService::start(std::vector<std::string> args,
                                                    const tests::support::Environment& env,
                                                    const fs::path& working_dir, bool choose_port) {
  // Treating the port as given keeps "--port" out of the arguments, so that a test can leave the
  // choice to an environment variable.
  bool port_given = !choose_port;
  for (const std::string& a : args) port_given = port_given || a == "--port";
  constexpr std::string_view prefix = "Kestrane native service: http://127.0.0.1:";
  constexpr std::string_view suffix = "/apps/kestrane/daily";
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A new copy for each attempt; otherwise the port of the failed attempt would stay in the
    // arguments.
    std::vector<std::string> argv = args;
    if (!port_given) {
      argv.push_back("--port");
      argv.push_back(std::to_string(free_port()));
    }
    auto process = std::make_unique<tests::support::BackgroundProgram>("kestrane_service", argv, env, working_dir);
    const std::optional<std::string> line = process->read_line();
    if (line && line->starts_with(prefix) && line->ends_with(suffix)) {
      RunningService s;
      s.address_line_ = *line;
      // Cuts out what lies between prefix and suffix: from
      // "...127.0.0.1:43121/apps/kestrane/daily" it takes "43121".
      s.port_ = std::atoi(line->substr(prefix.size(), line->size() - prefix.size() - suffix.size()).c_str());
      s.process_ = std::move(process);
      return s;
    }
    // The program may still be running after printing some other line, so it is killed before its
    // remaining output is gathered. The first line was already read and is joined to the rest for
    // the search below.
    const tests::support::ProgramResult ended = process->stop(SIGKILL);
    const std::string said = line.value_or("") + "\n" + ended.out;
    // Another test took the free port between the asking and the binding.
    if (!port_given && said.find("Address already in use") != std::string::npos) continue;
    ADD_FAILURE() << "kestrane_service did not start: " << said << ended.err;
    return std::nullopt;
  }
  ADD_FAILURE() << "kestrane_service found no free port";
  return std::nullopt;
}

tests::support::ProgramResult RunningService::stop() { return process_->stop(SIGTERM); }

}  // namespace tests::service
