// serve_app and its guard on a connection of the test's own, where the
// runner's bounds can be short.
#include "ashare/app_service/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace ashare::app_service {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::run;

// Plays one request from memory. The request is fixed at construction and each response sent
// without failure is kept in `sent`, so a test can check how many answers were given as well as
// what they say.
class FakeConnection final : public Connection {
 public:
  FakeConnection(std::string method, std::string target, std::string body = {}) : body_(std::move(body)) {
    head_.method = std::move(method);
    head_.target = std::move(target);
    // Matches the port `Service` sets below, since `request_allowed` accepts a Host only with the
    // service's own port. No Origin is added, so there is none to refuse.
    head_.hosts = {"127.0.0.1:4317"};
    head_.has_body = !body_.empty();
  }
  const RequestHead& head() const override { return head_; }
  net::awaitable<BodyRead> read_body(std::size_t byte_cap) override {
    // A body of exactly `byte_cap` bytes is still read; one byte more gives TooLarge with no
    // bytes, as the interface promises for a body left unread.
    if (body_.size() > byte_cap) co_return BodyRead{BodyRead::Status::TooLarge, {}};
    co_return BodyRead{BodyRead::Status::Read, body_};
  }
  net::awaitable<Sent> send(Response response) override {
    // Set before the `broken` check, so a write that fails still counts as a response begun. The
    // guard relies on this to tell a failure before the answer from one after it.
    started_ = true;
    if (broken) co_return std::unexpected(SendFailure{"Broken pipe"});
    sent.push_back(std::move(response));
    co_return Sent{};
  }
  bool response_started() const override { return started_; }

  bool broken = false;
  std::vector<Response> sent;

 private:
  RequestHead head_;
  std::string body_;
  bool started_ = false;
};

// The settings and shared state of one service, fresh for each test, so no stored run or run in
// flight carries over. `dir` is declared first and therefore destroyed last, after the pool whose
// file work uses paths below it.
struct Service {
  tests::support::TempDir dir;
  ServiceOptions options;
  BlockingPool blocking{1};
  RunsInFlight runs;

  Service() {
    options.port = 4317;
    options.workspace_root = (dir / "workspace").string();
    options.book_root = (dir / "book").string();
    options.pack_root = (dir / "pack").string();
    options.runner = KESTRANE_SOURCE_DIR "/tests/stand_in_runner/pack_workflow_runner";
    options.invocation_policy = (dir / "policy.json").string();
    tests::support::write_file(options.invocation_policy, "{}");
  }
  bool serve(FakeConnection& c, ProcessLimits limits = {}) {
    // The context holds references, and `serve_guarded` takes it by reference too, so it must live
    // until the task has ended; `run` returns the task's result before this frame goes.
    const ServiceContext context{options, limits, blocking, runs};
    return run(serve_guarded(context, c));
  }
};

// The deadline test derives the run id from this workflow id and idempotency key, so they must
// change together there.
const std::string run_body =
    "{\"workflow_id\":\"daily-a-share-ideas\",\"idempotency_key\":\"slow-run\",\"requested_at\":\"t\","
    "\"target_session\":\"2026-07-24\",\"mode\":\"fixture\",\"reviewer\":\"r\"}";

TEST(ServeApp, ARunnerPastItsDeadlineIsEndedAnd502) {
  Service s;
  tests::support::write_file(fs::path(s.options.workspace_root) / ".stand-in/mode", "sleep\n");
  ProcessLimits limits;
  // Deadline and grace add up to 600 ms, which leaves the 10 s check below ample room on a loaded
  // machine.
  limits.deadline = 400ms;
  limits.kill_grace = 200ms;
  FakeConnection c("POST", "/api/v1/runs", run_body);
  const auto start = std::chrono::steady_clock::now();
  // True means the connection may go on, not that the run succeeded: a 502 is a complete answer.
  EXPECT_TRUE(s.serve(c, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // An ASSERT, because indexing an empty `sent` would be undefined.
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].status, 502);
  EXPECT_EQ(c.sent[0].reason, "Bad Gateway");
  EXPECT_EQ(c.sent[0].body,
            "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"bad_gateway\",\"message\":\"Harrowick runner "
            "failed: timed out\"}}");
  // The request is kept; the next submission may run it again.
  EXPECT_TRUE(fs::exists(fs::path(s.options.book_root) / "records/runs" /
                         (derive_run_id("daily-a-share-ideas", "slow-run") + ".json")));
}

TEST(ServeApp, OutputPastTheCapIsEndedAnd502) {
  Service s;
  tests::support::write_file(fs::path(s.options.workspace_root) / ".stand-in/mode", "huge-output\n");
  ProcessLimits limits;
  limits.output_cap = 1 << 20;
  FakeConnection c("POST", "/api/v1/runs", run_body);
  EXPECT_TRUE(s.serve(c, limits));
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].status, 502);
  EXPECT_NE(c.sent[0].body.find("Harrowick runner failed: output exceeds 64 MiB"), std::string::npos);
}

TEST(AbsoluteFormTarget, ASchemeWhereAPathShouldBegin) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"GET", "http://other.host/api/health", true},
      {"GET", "HTTP://127.0.0.1:4317/", true},
      {"POST", "https://x/api/v1/runs", true},
      {"GET", "urn:kestrane", true},
      {"GET", "/api/health", false},
      {"GET", "/http://x/", false},
      {"OPTIONS", "*", false},
      {"GET", "1http://x/", false},
      {"GET", "", false},
      {"CONNECT", "127.0.0.1:4317", false},
  };
  for (const auto& [method, target, absolute] : cases)
    EXPECT_EQ(absolute_form_target(method, target), absolute) << method << " " << target;

  Service s;
  // The Host is still the service's own, so the 400 comes from the target alone.
  FakeConnection c("GET", "http://other.host/api/health");
  EXPECT_TRUE(s.serve(c));
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].status, 400);
  EXPECT_EQ(c.sent[0].body,
            "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"bad_request\",\"message\":\"request target "
            "must be a path\"}}");
}

TEST(ServiceFiles, AFailureNamesItsKindAndKeepsThePlatformText) {
  Service service;
  // A file where the runtime directory and the run records should be.
  tests::support::write_file(fs::path(service.options.workspace_root) / ".palvaro", "x");
  // A plain file in a directory's place fails even for a privileged user, whom permission bits
  // would not stop.
  tests::support::write_file(fs::path(service.options.book_root) / "records" / "runs", "x");

  auto written = write_runtime_config(service.options);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, AppServiceError::Kind::RuntimeFile);
  EXPECT_NE(written.error().message().find(".palvaro"), std::string::npos) << written.error().message();

  auto listed = read_runs(service.options.book_root);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, AppServiceError::Kind::RunListing);
  EXPECT_NE(listed.error().message().find("records/runs"), std::string::npos) << listed.error().message();
}

TEST(ServeGuarded, AFailureBeforeTheAnswerIs500AndOneAfterItEndsTheConnection) {
  Service s;
  // The byte FF never occurs in UTF-8, so the page exists but is not valid text. The failure comes
  // before anything is sent, which leaves the guard free to answer 500.
  tests::support::write_file(fs::path(s.options.pack_root) / "apps/daily/index.html", "\xFF");
  FakeConnection page("GET", "/");
  EXPECT_TRUE(s.serve(page));  // answered, the connection goes on
  ASSERT_EQ(page.sent.size(), 1u);
  EXPECT_EQ(page.sent[0].status, 500);
  EXPECT_EQ(page.sent[0].reason, "Internal Server Error");

  FakeConnection broken("GET", "/api/health");
  broken.broken = true;
  EXPECT_FALSE(s.serve(broken));  // no second answer once one has begun
  EXPECT_TRUE(broken.sent.empty());
}

}  // namespace
}  // namespace ashare::app_service
