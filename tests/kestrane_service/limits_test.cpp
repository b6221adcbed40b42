// The built service under many, slow and repeated clients: one runner per run
// id, the time limits on heads, bodies and idle connections, the connection
// cap, the body budget and the memory it bounds, the runner's end with the
// service, and the pack tool computing off the event loop. The limits are set
// short through their options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ashare/app_service/app_service.hpp"
#include "tessary/json/json.hpp"
#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::support::read_file;
using tests::support::write_file;

std::string run_request(std::string_view key) {
  json::Value r{json::Object{}};
  r.set("workflow_id", "daily-a-share-ideas");
  r.set("idempotency_key", key);
  r.set("requested_at", "2026-07-24T09:30:00+08:00");
  r.set("target_session", "2026-07-24");
  r.set("mode", "fixture");
  r.set("reviewer", "analyst");
  return json::write_compact(r);
}

// VmRSS of a process in bytes; 0 when it cannot be read.
std::int64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// The processes of a group that still run (a zombie has ended; only its
// reaping is left to whoever adopted it).
int live_members(pid_t group) {
  int live = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the command: state, parent, group.
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') ++live;
  }
  return live;
}

// A thread joined whichever way the test leaves.
struct JoinedThread {
  std::thread thread;
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
};

std::chrono::milliseconds since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
}

// A health request on a fresh connection, timed.
std::chrono::milliseconds timed_health(int port) {
  const Clock::time_point from = Clock::now();
  auto r = get(port, "/api/health");
  EXPECT_TRUE(r && r->status == 200);
  return since(from);
}

std::vector<std::string> with(const ServiceFiles& files, std::vector<std::string> limits) {
  std::vector<std::string> args = files.options();
  args.insert(args.end(), limits.begin(), limits.end());
  return args;
}

std::string head_of_post(std::string_view target, int port, std::string_view framing) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(framing) + "\r\n\r\n";
}

TEST(OneRunnerPerRun, FiftyIdenticalSubmissionsStartOneRunnerAndShareItsResult) {
  ServiceFiles files;
  files.install_all();
  // A runner whose every start gives another result: a second start could
  // only conflict with the first.
  write_file(files.workspace / ".stand-in/mode", "slow-unique\n");
  auto service = RunningService::start(files.options(), {{"STAND_IN_SLEEP", "1"}});
  ASSERT_TRUE(service);
  const std::string body = run_request("fifty-at-once");
  std::vector<std::optional<RawResponse>> answers(50);
  std::vector<std::thread> clients;
  for (auto& answer : answers)
    clients.emplace_back([&answer, &service, &body] { answer = service->post("/api/v1/runs", body); });
  for (std::thread& c : clients) c.join();

  EXPECT_EQ(files.runner_starts().size(), 1u);
  std::string shared;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // The runner's submission gets the execution document, the others the
    // stored result as a replay does: one runner result in all of them.
    const json::Value doc = parsed(answer->body);
    const std::string result = json::write_compact(*doc.find("harrowick_result"));
    if (shared.empty()) shared = result;
    EXPECT_EQ(result, shared);
  }
  // Afterwards the book answers; still the one start.
  auto again = service->post("/api/v1/runs", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(files.runner_starts().size(), 1u);
}

TEST(OneRunnerPerRun, SubmissionsThatWaitedForAFailedRunnerGetItsAnswerAndALaterOneRetries) {
  ServiceFiles files;
  files.install_all();
  // The runner sleeps a second and prints nothing.
  write_file(fs::path(files.runner),
             "#!/bin/sh\nprintf '{\"argv\":[]}\\n' >> \"$2/.stand-in/starts.jsonl\"\nsleep 1\nexit 0\n");
  fs::create_directories(files.workspace / ".stand-in");
  auto service = RunningService::start(files.options());
  ASSERT_TRUE(service);
  const std::string body = run_request("failing-run");
  std::vector<std::optional<RawResponse>> answers(5);
  std::vector<std::thread> clients;
  for (auto& answer : answers)
    clients.emplace_back([&answer, &service, &body] { answer = service->post("/api/v1/runs", body); });
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(files.runner_starts().size(), 1u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body, error_body("bad_gateway", "Harrowick runner returned no valid result"));
  }
  // Once it has ended, the same request may run it again.
  auto retried = service->post("/api/v1/runs", body);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 502);
  EXPECT_EQ(files.runner_starts().size(), 2u);
}

TEST(RunnerLifetime, TheRunnersGroupEndsWithAKilledService) {
  ServiceFiles files;
  files.install_all();
  write_file(files.workspace / ".stand-in/mode", "sleep\n");
  auto service = RunningService::start(files.options(), {{"STAND_IN_SLEEP", "60"}});
  ASSERT_TRUE(service);
  JoinedThread submitter{
      std::thread([&service] { (void)service->post("/api/v1/runs", run_request("killed-service")); })};
  pid_t runner = 0;
  for (const Clock::time_point from = Clock::now(); runner == 0 && since(from) < 20s;
       std::this_thread::sleep_for(20ms)) {
    const std::vector<json::Value> starts = files.runner_starts();
    if (!starts.empty()) runner = static_cast<pid_t>(starts[0].find("pid")->as_double());
  }
  ASSERT_NE(runner, 0);
  ASSERT_EQ(live_members(runner), 1);  // the runner leads its own group
  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  const Clock::time_point killed = Clock::now();
  while (live_members(runner) != 0 && since(killed) < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_members(runner), 0);
  EXPECT_LT(since(killed), 1000ms);
  (void)service->stop();
}

class TimeLimits : public ::testing::Test {
 protected:
  static constexpr auto head = 800ms;
  static constexpr auto body_read = 600ms;
  static constexpr auto body_whole = 2000ms;
  static constexpr auto idle = 1000ms;
  void SetUp() override {
    files_.install_all();
    service_ = RunningService::start(with(files_, {"--head-timeout-ms", std::to_string(head.count()),
                                                   "--body-read-timeout-ms", std::to_string(body_read.count()),
                                                   "--body-timeout-ms", std::to_string(body_whole.count()),
                                                   "--idle-timeout-ms", std::to_string(idle.count())}));
    ASSERT_TRUE(service_);
  }
  int port() const { return service_->port(); }

  // Drives `client` on its own thread while health is asked for meanwhile;
  // each health answer must come within 100 ms.
  template <class Client>
  void with_health_meanwhile(Client client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    while (!done) {
      EXPECT_LT(timed_health(port()), 100ms);
      std::this_thread::sleep_for(50ms);
    }
    t.join();
  }

  void expect_408_then_closed(RawConnection& c) {
    auto r = c.read_response(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->reason, "Request Timeout");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->body, error_body("request_timeout", "request was not received in time"));
    EXPECT_TRUE(c.closed_by_peer());
  }

  ServiceFiles files_;
  std::optional<RunningService> service_;
};

TEST_F(TimeLimits, AConnectionThatSendsNothingIsClosedSilentlyAtTheHeadLimit) {
  with_health_meanwhile([&] {
    RawConnection c(port());
    const Clock::time_point from = Clock::now();
    EXPECT_TRUE(c.closed_by_peer(10s));
    EXPECT_GE(since(from), head - 100ms);
    EXPECT_LT(since(from), head + 1000ms);
    EXPECT_FALSE(c.read_response(false, 100ms));  // nothing was said
  });
}

TEST_F(TimeLimits, AKeptAliveConnectionIsClosedSilentlyAtTheIdleLimit) {
  with_health_meanwhile([&] {
    RawConnection c(port());
    c.send(request_text("GET", "/api/health", port()));
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const Clock::time_point from = Clock::now();
    EXPECT_TRUE(c.closed_by_peer(10s));
    EXPECT_GE(since(from), idle - 100ms);
    EXPECT_LT(since(from), idle + 1000ms);
  });
  // Asked again within the idle limit, it answers: the limit runs from the
  // last answer.
  RawConnection c(port());
  for (int i = 0; i < 3; ++i) {
    c.send(request_text("GET", "/api/health", port()));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(idle / 2);
  }
}

TEST_F(TimeLimits, AHeadSentSlowlyIs408AtTheHeadLimit) {
  with_health_meanwhile([&] {
    RawConnection c(port());
    const Clock::time_point from = Clock::now();
    const std::string request = request_text("GET", "/api/health", port());
    // One byte every 100 ms: the whole head would take seconds. (Sending stops
    // before the limit: bytes sent to a closed connection would reset it and
    // take the answer with it.)
    for (std::size_t i = 0; i < request.size() && since(from) < head - 200ms; ++i) {
      c.send(request.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
    expect_408_then_closed(c);
    EXPECT_LT(since(from), head + 1500ms);
  });
}

TEST_F(TimeLimits, ABodyThatStallsOrTricklesIs408) {
  struct Case {
    std::string name;
    std::string framing;
    std::string first;                    // sent at once after the head
    std::chrono::milliseconds every;      // then one more byte this often
    std::chrono::milliseconds limit;      // the limit that ends it
  };
  const std::vector<Case> cases = {
      {"stalled body", "Content-Length: 100", "{\"a\":", 0ms, body_read},
      {"stalled chunk", "Transfer-Encoding: chunked", "5\r\n{\"a\":\r\n", 0ms, body_read},
      {"trickling body", "Content-Length: 100000", "{", 200ms, body_whole},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    with_health_meanwhile([&] {
      RawConnection c(port());
      c.send(head_of_post("/api/v1/runs", port(), k.framing) + k.first);
      const Clock::time_point from = Clock::now();
      if (k.every > 0ms) {
        while (since(from) < k.limit - 300ms) {
          std::this_thread::sleep_for(k.every);
          c.send(" ");
        }
      }
      expect_408_then_closed(c);
      EXPECT_GE(since(from), k.limit - 100ms);
      EXPECT_LT(since(from), k.limit + 1500ms);
    });
  }
  EXPECT_FALSE(fs::exists(files_.book));  // nothing of them was stored
}

TEST(ConnectionCap, PastTheCapHealthIsServedOnceTheLimitsFreeSlots) {
  ServiceFiles files;
  files.install_all();
  constexpr int cap = 20;
  auto service = RunningService::start(with(files, {"--max-connections", std::to_string(cap), "--head-timeout-ms",
                                                    "500", "--idle-timeout-ms", "500"}));
  ASSERT_TRUE(service);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < cap + 200; ++i) {
    idle.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Behind every idle connection in the listen queue; each round of the head
  // limit frees the cap's worth of slots.
  const Clock::time_point from = Clock::now();
  RawConnection late(service->port());
  late.send(request_text("GET", "/api/health", service->port()));
  auto r = late.read_response(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(since(from), 400ms);  // it had to wait for a slot
  // The idle ones were closed without a word.
  int closed = 0;
  for (auto& c : idle) {
    if (c->closed_by_peer(100ms)) ++closed;
    EXPECT_FALSE(c->read_response(false, 10ms));
  }
  EXPECT_GE(closed, cap);
}

TEST(BodyBudget, ABodyPastTheBudgetIs503WithRetryAfterBeforeItIsRead) {
  ServiceFiles files;
  files.install_all();
  auto service = RunningService::start(with(files, {"--body-budget-bytes", "1000"}));
  ASSERT_TRUE(service);
  const int port = service->port();
  // One body of 600 bytes held half sent: a second of 600 would pass 1,000.
  RawConnection holding(port);
  holding.send(head_of_post("/api/v1/runs", port, "Content-Length: 600") + "{");
  std::this_thread::sleep_for(200ms);
  RawConnection refused(port);
  refused.send(head_of_post("/api/v1/runs", port, "Content-Length: 600"));
  auto r = refused.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->reason, "Service Unavailable");
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, error_body("service_unavailable", "request bodies in progress fill the service's budget"));
  EXPECT_TRUE(refused.closed_by_peer());
  // A body of unknown length counts as the route's cap; 400 bytes still fit.
  RawConnection chunked(port);
  chunked.send(head_of_post("/api/v1/runs", port, "Transfer-Encoding: chunked"));
  auto c = chunked.read_response();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  auto small = service->post("/api/v1/runs", std::string(400, ' '));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);  // read and judged
  // Once the held body is gone, its bytes are free again.
  holding.send(std::string(599, ' '));
  auto held = holding.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 400);
  auto after = service->post("/api/v1/runs", std::string(600, ' '));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 400);
}

TEST(BodyBudget, AThousandPartlySentBodiesKeepResidentMemoryBoundedAndItComesBack) {
  ServiceFiles files;
  files.install_all();
  // The default budget (64 MiB); bodies left unfinished end at the read limit.
  auto service = RunningService::start(with(files, {"--body-read-timeout-ms", "3000"}));
  ASSERT_TRUE(service);
  const int port = service->port();
  ASSERT_TRUE(service->get("/api/health"));
  const std::int64_t start = resident_bytes(service->pid());
  ASSERT_GT(start, 0);

  std::atomic<bool> sampling{true};
  std::atomic<std::int64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<std::int64_t>(peak, resident_bytes(service->pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr std::int64_t declared = 3 * 1048576;
  const std::string part(3000000, ' ');
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->send(head_of_post("/api/v1/tools/systematic.run", port,
                                      "Content-Length: " + std::to_string(declared)));
    clients.back()->send(part);
  }
  // Those past the budget are answered 503 before their body is read; the
  // others take theirs in, wait for the rest and end at the read limit.
  int refused = 0;
  int timed_out = 0;
  for (auto& c : clients) {
    auto r = c->read_response(false, 20s);
    if (r && r->status == 503) ++refused;
    if (r && r->status == 408) ++timed_out;
  }
  EXPECT_GT(refused, 800);
  EXPECT_EQ(refused + timed_out, 1000);
  clients.clear();
  sampling = false;
  sampler.join();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed memory in quarantine on
  // purpose and adds its shadow: resident sizes say nothing of the service's
  // own allocator there.
  (void)start;
#else
  constexpr std::int64_t budget = std::int64_t{64} << 20;
  EXPECT_LT(peak.load(), budget + (std::int64_t{64} << 20)) << "start " << start;

  // After they have gone, the memory goes back to the system.
  std::int64_t now = resident_bytes(service->pid());
  for (const Clock::time_point from = Clock::now(); now - start >= (32 << 20) && since(from) < 10s;
       std::this_thread::sleep_for(100ms))
    now = resident_bytes(service->pid());
  EXPECT_LT(now - start, std::int64_t{32} << 20) << "start " << start << ", peak " << peak.load();
#endif
  auto health = service->get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(ToolOffTheLoop, ALargeInvocationDoesNotHoldHealthBack) {
  ServiceFiles files;
  files.install_all();
  auto service = RunningService::start(files.options());
  ASSERT_TRUE(service);
  // The demo's systematic run with its securities repeated under new symbols
  // to about 1 MiB.
  json::Value invocation = parsed(read_file(fs::path(KESTRANE_SOURCE_DIR) / "demo/tool/systematic-run.json"));
  json::Array& securities = invocation.find("input")->find("securities")->as_array();
  const json::Array originals = securities;
  for (int i = 0; json::write_compact(invocation).size() < 1000000; ++i) {
    json::Value copy = originals[static_cast<std::size_t>(i) % originals.size()];
    copy.set("symbol", "sh6" + std::to_string(10000 + i));
    securities.push_back(std::move(copy));
  }
  const std::string body = json::write_compact(invocation);
  auto result_of = [](const std::optional<RawResponse>& r) {
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::write_compact(*parsed(r->body).find("result")) : std::string();
  };
  const std::string alone = result_of(service->post("/api/v1/tools/systematic.run", body));

  RawConnection tool(service->port());
  const Clock::time_point from = Clock::now();
  tool.send(request_text("POST", "/api/v1/tools/systematic.run", service->port(), body));
  std::this_thread::sleep_for(20ms);
  std::chrono::milliseconds slowest{0};
  std::optional<RawResponse> answer;
  std::thread reader([&] { answer = tool.read_response(false, 60s); });
  for (int i = 0; i < 5; ++i) slowest = std::max(slowest, timed_health(service->port()));
  reader.join();
  const auto took = since(from);
  EXPECT_LT(slowest, 100ms) << "the invocation took " << took.count() << " ms";
  EXPECT_EQ(result_of(answer), alone);  // the same result (stored as a replay, this time)
}

}  // namespace
}  // namespace tests::service
