// Runs the fake_upstream program for a test and reads back what it received.
//
//   auto upstream = tests::fake_upstream::FakeUpstream::start(R"({"routes": [...]})");
//   ASSERT_TRUE(upstream) << upstream.error().message();
//   setenv("KESTRANE_UPSTREAM", upstream->base_url().c_str(), 1);
//   ... run the code under test ...
//   auto requests = upstream->requests();
//
// The program is stopped and its temporary files removed when the object goes
// away. It also exits by itself once the test process is gone (its standard
// input is a pipe held here), so a crashing test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/json/json.hpp"

namespace tests::fake_upstream {

struct FakeUpstreamError {
  std::string text;
  const std::string& message() const noexcept { return text; }
};

// One logged request.
struct RecordedRequest {
  std::int64_t time_unix_ms = 0;
  int connection = 0;  // TCP connections numbered from 1 in the order accepted
  std::string method;
  std::string target;  // as received: /HOST/PATH?QUERY
  std::vector<std::pair<std::string, std::string>> headers;  // received order and spelling
  std::string body;  // raw bytes

  // Value of the first header of that name, letter case ignored; null if none.
  const std::string* header(std::string_view name) const;
};

class FakeUpstream {
 public:
  // Scenario given as JSON text (a built tessary::json::Value goes through
  // write_compact); it is written to a temporary directory, so a relative
  // body_file would be looked up there: give fixture files with absolute paths,
  // or use start_file.
  [[nodiscard]] static std::expected<FakeUpstream, FakeUpstreamError> start(std::string_view scenario_json);
  // Scenario file used in place; relative file names in it are resolved
  // against its directory.
  [[nodiscard]] static std::expected<FakeUpstream, FakeUpstreamError> start_file(const std::filesystem::path& scenario);

  FakeUpstream(FakeUpstream&& other) noexcept;
  FakeUpstream& operator=(FakeUpstream&& other) noexcept;
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;
  ~FakeUpstream();

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT", the value for KESTRANE_UPSTREAM.
  std::string base_url() const;
  const std::filesystem::path& log_path() const noexcept { return log_; }

  // Every request received so far, in arrival order. A request is logged before
  // its response is sent, so whatever a client has seen answered is here.
  [[nodiscard]] std::expected<std::vector<RecordedRequest>, FakeUpstreamError> requests() const;

  // Where the program is taken from (fixed at build time).
  static std::filesystem::path program();

 private:
  FakeUpstream() = default;
  void stop() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::filesystem::path temp_dir_;  // removed on stop; empty when none was made
  std::filesystem::path log_;
};

// Parses the log text (one JSON object a line) into requests.
[[nodiscard]] std::expected<std::vector<RecordedRequest>, FakeUpstreamError> parse_log(std::string_view text);

// ---- Scenarios built in code ----------------------------------------------

// A GET route for `target`, matched exactly or as a prefix, answering with
// `responses` in turn (the last one repeated).
tessary::json::Value get_route(std::string_view target, tessary::json::Array responses, bool prefix = false);
// A POST route for `target`, matched exactly (the body is not matched).
tessary::json::Value post_route(std::string_view target, tessary::json::Array responses);
// A response whose body is exactly `bytes` (sent as hex digits, so any bytes
// pass, GBK and broken UTF-8 included), with these headers before its length.
tessary::json::Value bytes_response(int status, std::string_view bytes,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {});
// Bytes written to the socket in place of a response (a malformed head, a body
// cut short); the connection is closed after them.
tessary::json::Value raw_response(std::string_view bytes);
// A response served from a file: give an absolute path.
tessary::json::Value file_response(const std::filesystem::path& path, int status = 200);
// A fake serving {"routes": routes}.
[[nodiscard]] std::expected<FakeUpstream, FakeUpstreamError> start_routes(tessary::json::Array routes);

// ---- What a fake received -------------------------------------------------

// Every request logged so far; a log that cannot be read is a test failure and
// gives none.
std::vector<RecordedRequest> logged(const FakeUpstream& upstream);
// Their targets, in arrival order.
std::vector<std::string> logged_targets(const FakeUpstream& upstream);

}  // namespace tests::fake_upstream
