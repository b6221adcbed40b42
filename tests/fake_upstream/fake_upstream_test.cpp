// The harness every provider test stands on: sequences, matching, body
// sources, the request log and the program's lifetime.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessary/http/http.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace tests::fake_upstream {
namespace {

using tessary::http::Client;
using tessary::http::Result;

using tests::support::run;

// Throws where the tests would assert, because gtest's ASSERT macros need a function returning
// void and this one returns a value. An exception that leaves a test body is reported as that
// test's failure, with the program's message. The result is moved out since FakeUpstream cannot be
// copied.
FakeUpstream start(const std::string& scenario) {
  auto started = FakeUpstream::start(scenario);
  if (!started) throw std::runtime_error(started.error().message());
  return std::move(*started);
}

// The client's base address is the fake itself, so paths such as "/h/seq" reach it as the whole
// target. The client holds only the address: `upstream` must stay alive while requests are made.
Client client_for(const FakeUpstream& upstream, std::vector<tessary::http::Header> headers = {}) {
  auto client = Client::create(upstream.base_url(), std::move(headers));
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// One reply reduced to what the tests compare. The defaulted equality lets a whole sequence of
// replies be checked in one EXPECT_EQ.
struct Answer {
  int status;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Found by gtest when a comparison fails, so the message shows "500 two" and not the object's raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << " " << a.body; }

// A request that got no response becomes status -1 with the error text as body. No real reply has
// that status, so the comparison fails and prints the reason.
Answer answer(Client& client, std::string path) {
  Result result = run(client.get(std::move(path)));
  if (!result) return Answer{-1, result.error().message()};
  return Answer{result->status, result->body};
}

// Each route keeps its own place in its list. The "/h/other" request between the first two
// "/h/seq" requests does not advance the latter, whose four requests give "one", "two", "three"
// and "three" again. A response without a status is sent as 200.
TEST(FakeUpstream, ServesEachRouteItsSequenceAndRepeatsTheLast) {
  FakeUpstream upstream = start(R"({"routes": [
    {"method": "GET", "target": "/h/seq", "responses": [
      {"body": "one"}, {"status": 500, "body": "two"}, {"body": "three"}]},
    {"method": "GET", "target": "/h/other", "responses": [{"body": "other"}]}]})");
  Client client = client_for(upstream);
  std::vector<Answer> answers;
  for (const char* path : {"/h/seq", "/h/other", "/h/seq", "/h/seq", "/h/seq", "/h/other"})
    answers.push_back(answer(client, path));
  // The answers are in request order, so the two routes appear interleaved exactly as they were
  // asked for.
  EXPECT_EQ(answers, (std::vector<Answer>{
                         {200, "one"}, {200, "other"}, {500, "two"}, {200, "three"}, {200, "three"}, {200, "other"}}));
}

// Routes are tried in the order written, so the narrow ones must come first. With the "/h/" prefix
// at the top, "/h/list=sh600000" would get "catch-all" and neither list route would ever answer.
TEST(FakeUpstream, MatchesMethodAndTargetExactlyOrByPrefixFirstRouteFirst) {
  FakeUpstream upstream = start(R"({"routes": [
    {"method": "GET", "target": "/h/list=sh600000", "responses": [{"body": "exact"}]},
    {"method": "GET", "target": "/h/list=", "match": "prefix", "responses": [{"body": "prefix"}]},
    {"method": "GET", "target": "/h/", "match": "prefix", "responses": [{"body": "catch-all"}]},
    {"method": "POST", "target": "/h/form", "responses": [{"body": "posted"}]}]})");
  Client client = client_for(upstream);
  struct Case {
    const char* path;
    Answer expected;
  };
  // The last path matches no route, and the fake then answers 404 with a body naming the method
  // and target, which makes a missing route easy to spot in a failing test.
  const std::vector<Case> cases = {
      {"/h/list=sh600000", {200, "exact"}},
      {"/h/list=sh600000,sz000001", {200, "prefix"}},  // exact means the whole target
      {"/h/list=", {200, "prefix"}},
      {"/h/anything?x=1", {200, "catch-all"}},
      {"/h/form", {200, "catch-all"}},  // the POST route does not answer a GET
      {"/elsewhere", {404, "fake_upstream: no route for GET /elsewhere\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(client, c.path), c.expected) << c.path;
}

// Serves the same eight bytes from three sources and expects identical bodies, so no source may
// re-encode or trim them. The hex form may contain spaces between groups of digits.
TEST(FakeUpstream, BodiesFromFilesBase64AndHexAreServedAsRawBytes) {
  const std::string gbk("\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0", 8);  // GBK bytes, not UTF-8
  const tests::support::TempDir dir;
  tests::support::write_file(dir / "fixtures/h/page.gbk", gbk);
  tests::support::write_file(dir / "scenario.json", R"({"routes": [
    {"method": "GET", "target": "/h/file", "responses": [{"body_file": "fixtures/h/page.gbk"}]},
    {"method": "GET", "target": "/h/base64", "responses": [{"body_base64": "xta3otL40NA="}]},
    {"method": "GET", "target": "/h/hex", "responses": [{"body_hex": "c6d6 b7a2 d2f8 d0d0"}]},
    {"method": "GET", "target": "/h/text", "responses": [{"body": "var hq_str_sh600000=\"\";\n"}]}]})");
  // Started from the file and not from text, because body_file is relative here and is looked up
  // beside scenario.json, where the fixture was written.
  auto started = FakeUpstream::start_file(dir / "scenario.json");
  ASSERT_TRUE(started) << started.error().message();
  Client client = client_for(*started);
  EXPECT_EQ(answer(client, "/h/file"), (Answer{200, gbk}));
  EXPECT_EQ(answer(client, "/h/base64"), (Answer{200, gbk}));
  EXPECT_EQ(answer(client, "/h/hex"), (Answer{200, gbk}));
  EXPECT_EQ(answer(client, "/h/text"), (Answer{200, "var hq_str_sh600000=\"\";\n"}));
}

// Asks twice for the same slow body: first with a 150 ms bound, shorter than the 400 ms pause,
// then without one. The route repeats its only response, so both requests meet the same delay.
TEST(FakeUpstream, ABodyDelayHoldsTheBodyBackAfterTheHead) {
  FakeUpstream upstream = start(R"({"routes": [
    {"method": "GET", "target": "/h/slow-body", "responses": [
      {"headers": [["Content-Type", "text/plain"]], "body_delay_ms": 400, "body": "late"}]}]})");
  Client client = client_for(upstream);
  // The head arrives at once, so only a bound on the body sees the pause.
  Result cut = run(client.get("/h/slow-body", {.body_timeout = std::chrono::milliseconds(150)}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, tessary::http::HttpError::Kind::Timeout);
  // The status is known although the request failed, which shows that the head had arrived before
  // the body ran out of time.
  EXPECT_EQ(cut.error().status, 200);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(client, "/h/slow-body"), (Answer{200, "late"}));
  // Only the lower bound is checked, as a busy machine can add any amount of time on top. The
  // steady clock is used so that a change of the system time cannot upset the difference.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
}

// Sends text, raw bytes and a target with no route, then reads all three back from the log. The
// last get still counts as a success for the client, since a 404 is a response.
TEST(FakeUpstream, LogsEveryRequestAsReceived) {
  FakeUpstream upstream = start(R"({"routes": [
    {"method": "POST", "target": "/h/form", "responses": [{"body": "ok"}]}]})");
  Client client = client_for(upstream, {{"Accept", "*/*"}, {"referer", "https://h/"}});
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  const std::string binary("\x00\xff\xfe", 3);
  ASSERT_TRUE(run(client.post_form_body("/h/form", "a=1&b=%2C")));
  ASSERT_TRUE(run(client.post_form_body("/h/form", binary)));
  ASSERT_TRUE(run(client.get("/h/missing?b=2&a=1")));

  std::vector<RecordedRequest> requests = logged(upstream);
  ASSERT_EQ(requests.size(), 3u);
  std::string host = "127.0.0.1:" + std::to_string(upstream.port());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/h/form");
  EXPECT_EQ(requests[0].body, "a=1&b=%2C");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Compared as an ordered list, so order and spelling count: "referer" stays in lower case as the
  // client was given it. The length 9 is that of "a=1&b=%2C", counted with the escape left as
  // three characters.
  EXPECT_EQ(requests[0].headers, (Pairs{{"Host", host},
                                        {"Accept", "*/*"},
                                        {"referer", "https://h/"},
                                        {"Content-Length", "9"},
                                        {"Content-Type", "application/x-www-form-urlencoded"}}));
  // Looked up in another letter case than it was sent in. The null check must be fatal, since the
  // next line dereferences the pointer.
  ASSERT_NE(requests[0].header("REFERER"), nullptr);
  EXPECT_EQ(*requests[0].header("REFERER"), "https://h/");
  EXPECT_EQ(requests[1].body, binary);  // bytes that are not UTF-8 survive the log
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/h/missing?b=2&a=1");  // unmatched requests are logged too
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.connection, 1);  // one kept-alive connection
    // The bound is a moment in 2020 counted in milliseconds. A time logged in seconds would be
    // about a thousand times smaller and fail here.
    EXPECT_GT(r.time_unix_ms, 1'600'000'000'000);
  }
  // Equal times are allowed, because requests may arrive within the same millisecond.
  EXPECT_LE(requests[0].time_unix_ms, requests[2].time_unix_ms);
}

// Covers both ways a body is logged, as text under "body" and as digits under "body_hex". The time
// is a string in the log and a number once parsed.
TEST(FakeUpstream, ParsesTheLogFormat) {
  auto parsed = parse_log(
      R"({"time_unix_ms":"1700000000123","connection":2,"method":"GET","target":"/h/x?a=1","headers":[["Host","h"],["Accept","*/*"]],"body":""})"
      "\n"
      R"({"time_unix_ms":"1700000000456","connection":2,"method":"POST","target":"/h/y","headers":[],"body_hex":"00ff"})"
      "\n"
      R"({"time_unix_ms":"17000)");  // a line still being written is not read
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].time_unix_ms, 1700000000123);
  EXPECT_EQ((*parsed)[0].connection, 2);
  EXPECT_EQ((*parsed)[0].headers.size(), 2u);
  EXPECT_EQ((*parsed)[1].body, std::string("\x00\xff", 2));

  // This line ends in a newline, so it counts as complete, and its missing fields are an error and
  // not a tail to skip. The message counts lines from 1.
  auto bad = parse_log("{\"method\":\"GET\"}\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("log line 1"), std::string::npos);
}

// A bad scenario must make start itself fail, with a message that names the faulty member by its
// path: "/routes/0/responses/0/status" is the status of the first response of the first route.
TEST(FakeUpstream, RefusesAnInvalidScenarioNamingThePlace) {
  struct Case {
    const char* scenario;
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"{", "not valid JSON"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": [{"status": 42}]}]})",
       "/routes/0/responses/0/status"},
      {R"({"routes": [{"method": "GET", "target": "h", "responses": [{}]}]})", "/routes/0/target"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": []}]})", "/routes/0/responses"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": [{"body": "a", "body_hex": "00"}]}]})",
       "/routes/0/responses/0/body_hex"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": [{"body_file": "/nonexistent/x"}]}]})",
       "cannot read /nonexistent/x"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": [{"close": true, "body_delay_ms": 5}]}]})",
       "/routes/0/responses/0/body_delay_ms"},
      {R"({"routes": [{"method": "GET", "target": "/h", "responses": [{"body_delay_ms": -1}]}]})",
       "/routes/0/responses/0/body_delay_ms"},
  };
  // The check is a substring search, so the rest of each message may be reworded freely.
  for (const Case& c : cases) {
    auto started = FakeUpstream::start(c.scenario);
    ASSERT_FALSE(started) << c.scenario;
    EXPECT_NE(started.error().message().find(c.mentions), std::string::npos) << started.error().message();
  }
}

// Checks both ways the program ends: by the holder's destructor, and by end of input alone.
TEST(FakeUpstream, StopsWithItsHolderAndWhenItsInputCloses) {
  int port = 0;
  {
    FakeUpstream upstream = start(R"({"routes": []})");
    port = upstream.port();
  }
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port was copied out before the block ended, because the object that knew it is gone by
  // now. Port and address are stored in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The connection must be refused: the destructor has run, so nothing may be listening on that
  // port any more.
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);

  // Run by hand with --until-stdin-closes, it ends once its input is closed.
  const tests::support::TempDir dir;
  tests::support::write_file(dir / "scenario.json", R"({"routes": []})");
  // The program's standard output is thrown away because popen in "w" mode redirects only the
  // input and would leave the output mixed into the test's own.
  std::string command = FakeUpstream::program().string() + " --scenario " + (dir / "scenario.json").string() +
                        " --log " + (dir / "log.jsonl").string() + " --until-stdin-closes >/dev/null";
  // The stream is the write end of the program's input. Nothing is written, so pclose delivers end
  // of input and then waits for the program to finish.
  std::FILE* input = ::popen(command.c_str(), "w");
  ASSERT_NE(input, nullptr);
  int status = ::pclose(input);
  // The exit code has a meaning only after a normal exit, so death by a signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tests::fake_upstream
