// Routing and responses of the built service over a raw socket: exact status
// lines and header lines, the health document, the UI page, the 404 cases,
// the request guard, keep-alive, and the Host/Origin check.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
using tests::support::read_file;
using tests::support::write_file;

// Error bodies are compared as whole strings, so key order and spacing are part of what the tests
// fix.
const std::string not_found =
    "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"not_found\",\"message\":\"Kestrane route not "
    "found\"}}";
const std::string internal_failure =
    "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"internal_server_error\",\"message\":\"native "
    "service failure\"}}";
const std::string forbidden =
    "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"forbidden\",\"message\":\"request host or origin is "
    "not allowed\"}}";

// The three headers in this order and no others. An answer that also carries "Connection: close"
// does not match, so a test that expects one has to look at its headers singly.
std::string head_of(int status, std::string_view reason, std::string_view type, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
         "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The expected length comes from the expected body, so a wrong Content-Length fails even when the
// text is right. A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
void expect_json(const std::optional<RawResponse>& r, int status, std::string_view reason, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head, head_of(status, reason, "application/json; charset=utf-8", body.size()));
  EXPECT_EQ(r->body, body);
}

// The status is "ready" only when both flags hold: (true, false) gives "degraded" with the runner
// still reported as true.
std::string health_body(bool runner, bool policy) {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return std::string("{\"contract\":\"kestrane.app-health.v1\",\"status\":\"") + (runner && policy ? "ready" : "degraded") +
         "\",\"pack_id\":\"kestrane\",\"app_area\":\"finance.kestrane\",\"runtime\":\"kestrane-native-asio\","
         "\"execution_owner\":\"harrowick\",\"persistence_owner\":\"quillory\",\"harrowick_runner_ready\":" +
         flag(runner) + ",\"invocation_policy_ready\":" + flag(policy) + "}";
}

// Each test calls start() itself, so it can first install the files it wants or leave them out.
// files_ is declared before service_ and is therefore destroyed after it, so the files outlast the
// running service.
class Routes : public ::testing::Test {
 protected:
  void start() {
    service_ = RunningService::start(files_.options());
    ASSERT_TRUE(service_);
  }
  // Needs a start() that succeeded, as service_ is empty before.
  int port() const { return service_->port(); }
  ServiceFiles files_;
  std::optional<RunningService> service_;
};

TEST(RoutesExistence, AnExistenceTestThatFailsIsNoAbsenceBut500) {
  // A runner path through a regular file: the test fails (not a directory),
  // which tells nothing about the runner.
  ServiceFiles files;
  files.install_all();
  // The first occurrence of an option wins, so this one goes first.
  std::vector<std::string> args = {"--harrowick-runner", (files.policy / "runner").string()};
  const std::vector<std::string> rest = files.options();
  args.insert(args.end(), rest.begin(), rest.end());
  auto failing = RunningService::start(args);
  ASSERT_TRUE(failing);
  // The service is expected to start with such a path, so the failure belongs to the request. A
  // 500 keeps a check that could not be made apart from a runner that is simply missing, which
  // gives 200 and "degraded".
  expect_json(failing->get("/api/health"), 500, "Internal Server Error", internal_failure);
}

TEST_F(Routes, HealthReadyAndDegraded) {
  files_.install_all();
  start();
  expect_json(service_->get("/api/health"), 200, "OK", health_body(true, true));
  // The query takes no part in choosing the route.
  expect_json(service_->get("/api/health?probe=1&x"), 200, "OK", health_body(true, true));

  // A directory at the runner path counts as present; a missing policy does not.
  fs::remove(files_.runner);
  // Whatever file had this name is removed first, since a directory cannot be created over it. The
  // service keeps running through these changes, so each answer has to reflect the disk at the
  // time of its request.
  fs::create_directories(files_.runner);
  fs::remove(files_.policy);
  expect_json(service_->get("/api/health"), 200, "OK", health_body(true, false));
  // remove() deletes a directory only when it is empty, as this one is.
  fs::remove(files_.runner);
  expect_json(service_->get("/api/health"), 200, "OK", health_body(false, false));
}

TEST_F(Routes, ThePageAsInstalledReadAnewForEveryRequest) {
  files_.install_all();
  start();
  const std::string page = read_file(files_.pack / "apps/daily/index.html");
  // Without this check an empty file and an empty answer would agree and prove nothing.
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/", "/apps/kestrane/daily", "/?from=host", "/apps/kestrane/daily?x=1"}) {
    auto r = service_->get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->head, head_of(200, "OK", "text/html; charset=utf-8", page.size())) << target;
    EXPECT_EQ(r->body, page) << target;
  }
  // A byte-order mark is part of the page's text.
  const std::string with_mark = "\xEF\xBB\xBF<!doctype html><p>\xE6\xB5\xA6\xE5\x8F\x91</p>";
  // The page is replaced under the running service, so a copy kept from the earlier requests would
  // show up here.
  files_.install_page(with_mark);
  auto r = service_->get("/");
  ASSERT_TRUE(r);
  // The text is 31 bytes but 25 characters, counting the mark as one. read_response() cuts the
  // body by Content-Length, so a length counted in characters would lose the end of the page.
  EXPECT_EQ(r->body, with_mark);
}

TEST_F(Routes, AMissingPageIs503AndABrokenOne500WhileTheConnectionGoesOn) {
  start();  // no pack root at all
  expect_json(service_->get("/"), 503, "Service Unavailable",
              "{\"error\":{\"contract\":\"kestrane.app-error.v1\",\"code\":\"service_unavailable\",\"message\":\"pack "
              "UI asset is missing\"}}");

  files_.install_page("<p>caf\xE9</p>");  // Latin-1, not UTF-8
  // One connection carries both requests, to show that a 500 does not end it.
  RawConnection c(port());
  c.send(request_text("GET", "/apps/kestrane/daily", port()));
  expect_json(c.read_response(), 500, "Internal Server Error", internal_failure);
  c.send(request_text("GET", "/api/health", port()));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  fs::remove_all(files_.pack / "apps/daily");
  // A directory in the page's place exists but cannot be read as a page, so the answer is 500 and
  // not the 503 of a missing asset.
  fs::create_directories(files_.pack / "apps/daily/index.html");
  expect_json(service_->get("/"), 500, "Internal Server Error", internal_failure);
}

// Targets are matched as written, apart from the query: "/%61pi/health" would decode to
// "/api/health" and is still unknown, as are a trailing slash, a dot segment, another letter case
// and a fragment. A known path with the wrong method gives 404 too, not 405, and "get" is not
// "GET".
TEST_F(Routes, EverythingElseIs404) {
  files_.install_all();
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "/api/health"},
      {"GET", "/api/health/"},
      {"GET", "/API/health"},
      {"GET", "/api/v1/tools/systematic.run"},
      {"GET", "/apps/kestrane/daily/"},
      {"GET", "/apps/kestrane/./daily"},
      {"GET", "/%61pi/health"},
      {"GET", "/api/health#top"},
      {"PUT", "/api/v1/runs"},
      {"DELETE", "/api/v1/runs"},
      {"OPTIONS", "/"},
      {"PATCH", "/api/health"},
      {"get", "/api/health"},
      {"GET", "/nothing/here"},
  };
  for (const auto& [method, target] : cases) {
    auto r = round_trip(port(), request_text(method, target, port()));
    SCOPED_TRACE(method + " " + target);
    expect_json(r, 404, "Not Found", not_found);
  }
}

TEST_F(Routes, HeadIsAnUnknownRouteAndKeepsTheConnection) {
  files_.install_all();
  start();
  RawConnection c(port());
  c.send(request_text("HEAD", "/api/health", port()));
  // Without to_head the reader would wait for the body that Content-Length announces, or take the
  // next answer's bytes for it.
  auto head = c.read_response(/*to_head=*/true);
  ASSERT_TRUE(head);
  // The length the body would have; no body follows.
  EXPECT_EQ(head->head, head_of(404, "Not Found", "application/json; charset=utf-8", not_found.size()));
  c.send(request_text("HEAD", "/", port()));
  auto second = c.read_response(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  c.send(request_text("GET", "/api/health", port()));
  // This also proves that no body followed the HEAD answers: stray bytes would stand in the buffer
  // ahead of this status line and spoil the comparison.
  expect_json(c.read_response(), 200, "OK", health_body(true, true));
}

TEST_F(Routes, KeepAliveAndPipelinedRequests) {
  files_.install_all();
  start();
  RawConnection c(port());
  // All three requests go out in one send, before any answer is read. The 404 in the middle tells
  // the answers apart, so a lost or misplaced one is noticed.
  c.send(request_text("GET", "/api/health", port()) + request_text("GET", "/nope", port()) +
         request_text("GET", "/api/health", port()));
  expect_json(c.read_response(), 200, "OK", health_body(true, true));
  expect_json(c.read_response(), 404, "Not Found", not_found);
  expect_json(c.read_response(), 200, "OK", health_body(true, true));
  // A request that asks to close is answered, then the connection ends.
  c.send(request_text("GET", "/api/health", port(), {}, {"Connection: close"}));
  auto last = c.read_response();
  ASSERT_TRUE(last);
  // A missing header is an empty optional, which never equals "close", so absence fails as well.
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Routes, ABodyAGetRouteDoesNotReadClosesTheConnectionAfterTheAnswer) {
  files_.install_all();
  start();
  RawConnection c(port());
  // request_text() adds "Content-Length: 11" for this body. On a connection that stayed open, the
  // 11 unread bytes would be taken for the start of the next request.
  c.send(request_text("GET", "/api/health", port(), "unread body"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Routes, ForeignHostsAndOriginsAreRefusedBeforeRouting) {
  files_.install_all();
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  // A neighbouring port, such as 8081 for 8080. 65535 has none above it and falls back to 1, so
  // the result stays a valid port and differs from the service's own.
  const std::string other_port = "127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::string name;
    std::string request;
  };
  // Method and target are those of a request that otherwise gets 200, so the Host and the extra
  // headers alone decide the outcome. An empty host leaves the Host line out.
  auto with_host = [&](std::string host, std::vector<std::string> headers = {}) {
    return request_text("GET", "/api/health", port(), {}, headers, std::move(host));
  };
  // Where a header is doubled the good value comes first, so a check that looked only at the first
  // would let the request through. The HTTP/1.0 request is written by hand because request_text()
  // always says HTTP/1.1. The last two cases aim at other routes, where a 403 shows that the check
  // runs ahead of routing.
  const std::vector<Case> refused = {
      {"rebinding host", with_host("rebind.example:" + std::to_string(port()))},
      {"other port", with_host(other_port)},
      {"no port", with_host("127.0.0.1")},
      {"no host", with_host("")},
      {"no host, HTTP/1.0", "GET /api/health HTTP/1.0\r\n\r\n"},
      {"two hosts", with_host(own, {"Host: rebind.example"})},
      {"foreign origin", with_host(own, {"Origin: http://evil.example"})},
      {"null origin", with_host(own, {"Origin: null"})},
      {"https origin", with_host(own, {"Origin: https://" + own})},
      {"origin of another port", with_host(own, {"Origin: http://" + other_port})},
      {"a second, foreign origin", with_host(own, {"Origin: http://" + own, "Origin: http://evil.example"})},
      {"refused before a POST route", request_text("POST", "/api/v1/runs", port(), "{}", {"Origin: http://evil.example"})},
      {"refused before a 404", request_text("GET", "/nope", 0, {}, {}, "evil.example")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = round_trip(port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->reason, "Forbidden");
    // Framing aside (a body left unread closes the connection), the two
    // headers of every answer.
    std::vector<std::string> names = r->header_names();
    std::erase(names, "Connection");
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Length"}));
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->body, forbidden);
  }
  // This request has no body, so here the whole head can be compared, including that no Connection
  // header is sent.
  expect_json(round_trip(port(), refused.front().request), 403, "Forbidden", forbidden);
  // Host names match in either letter case, and a request without an Origin passes. In the last
  // case Host and Origin name the service differently, so each is judged by itself and they need
  // not agree.
  const std::vector<Case> accepted = {
      {"own address", with_host(own)},
      {"localhost", with_host("localhost:" + std::to_string(port()))},
      {"LOCALHOST", with_host("LOCALHOST:" + std::to_string(port()))},
      {"own origin", with_host(own, {"Origin: http://" + own})},
      {"localhost origin", with_host(own, {"Origin: http://localhost:" + std::to_string(port())})},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    expect_json(round_trip(port(), c.request), 200, "OK", health_body(true, true));
  }
}

TEST(RoutesDescriptors, RunningOutOfDescriptorsPausesAcceptingAndTheServiceGoesOn) {
  ServiceFiles files;
  files.install_all();
  // The service inherits a small descriptor limit; the test keeps its own.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so raising the soft one again
  // needs no privilege.
  small.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  auto service = RunningService::start(files.options());
  // The limit is restored before the service is checked, so a failed start does not leave later
  // tests with 32 descriptors. This test also needs more than that itself, for 41 client sockets.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(service);

  // More idle connections than the service has descriptors for; the last
  // waits in the listen queue with a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 40 connections exceed the limit of 32 whatever else the service holds open. connect() still
  // succeeds for those not yet accepted, because the kernel completes the handshake for the listen
  // queue.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RawConnection waiting(service->port());
  ASSERT_TRUE(waiting.connected());
  waiting.send(request_text("GET", "/api/health", service->port()));
  // Closing the idle sockets lets the service free their descriptors and reach the waiting
  // connection. Its request was sent before this, while the shortage lasted, so the answer shows
  // that accepting resumes without a new connection to prompt it.
  idle.clear();
  expect_json(waiting.read_response(), 200, "OK", health_body(true, true));
  // A fresh connection shows that accepting goes on beyond the one that was queued.
  expect_json(service->get("/api/health"), 200, "OK", health_body(true, true));
  const tests::support::ProgramResult stopped = service->stop();
  EXPECT_EQ(stopped.out, "");
  EXPECT_TRUE(stopped.signaled);
}

}  // namespace
}  // namespace tests::service
