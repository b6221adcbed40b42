// A built kestrane_service running on a free port of its own, with its own
// workspace, book root and pack root, stopped by its process id.
#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"
#include "tests/kestrane_service/raw_http.hpp"
#include "tests/support/support.hpp"

namespace tests::service {

// A port nothing listens on at the moment of asking.
int free_port();

// The JSON of a text; a test failure (and null) when it is none.
tessary::json::Value parsed(std::string_view text);

// The compact error document of an answer with this code and message.
std::string error_body(std::string_view code, std::string_view message);

// A stored record's content digest recomputed from its file: the SHA-256 of
// the compact text of every member but the digest.
std::string digest_of_record_file(const std::filesystem::path& file);

// The directories and files one service runs on, below one temporary root.
struct ServiceFiles {
  tests::support::TempDir root;
  std::filesystem::path workspace = root / "workspace";
  std::filesystem::path book = root / "book";
  std::filesystem::path pack = root / "pack";
  std::filesystem::path runner = root / "bin" / "pack_workflow_runner";
  std::filesystem::path policy = root / "pack" / "policies" / "harrowick-invocation-policy.json";

  // The pack's UI page (the repository's own, unless `page` is given), the
  // stand-in runner and an invocation policy.
  void install_page(std::optional<std::string> page = std::nullopt) const;
  void install_runner() const;
  void install_policy() const;
  void install_all() const;

  // The options naming all of the above.
  std::vector<std::string> options() const;

  // What the stand-in runner logged of each start, in order (its arguments
  // and process id).
  std::vector<tessary::json::Value> runner_starts() const;
};

class RunningService {
 public:
  // Starts the service with `args` and, unless the args name one or
  // `choose_port` is false, "--port" of a free port; waits for its address
  // line. A start that fails because the chosen port was taken meanwhile is
  // retried on another.
  static std::optional<RunningService> start(std::vector<std::string> args,
                                             const tests::support::Environment& env = {},
                                             const std::filesystem::path& working_dir = {}, bool choose_port = true);

  int port() const { return port_; }
  const std::string& address_line() const { return address_line_; }
  pid_t pid() const { return process_->pid(); }

  // SIGTERM to the process id; what it wrote (stdout after the address line,
  // stderr) and how it ended.
  tests::support::ProgramResult stop();

  std::optional<RawResponse> get(std::string_view target) const { return tests::service::get(port_, target); }
  std::optional<RawResponse> post(std::string_view target, std::string_view body) const {
    return tests::service::post(port_, target, body);
  }

 private:
  RunningService() = default;
  int port_ = 0;
  std::string address_line_;
  std::unique_ptr<tests::support::BackgroundProgram> process_;
};

}  // namespace tests::service
