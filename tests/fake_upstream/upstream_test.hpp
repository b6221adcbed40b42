// A test fixture for code that sends outside requests in-process: each test
// starts its own fake upstream and points the transport at it through
// KESTRANE_UPSTREAM, so nothing can reach a real host even when a route is
// missing.
//
//   class MyClientTest : public tests::fake_upstream::UpstreamTest {};
//   TEST_F(MyClientTest, Sends) {
//     start({get_route("/host.example/path", {bytes_response(200, "[]")})});
//     ... run the client ...
//     EXPECT_EQ(targets(), ...);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"

namespace tests::fake_upstream {

class UpstreamTest : public ::testing::Test {
 protected:
  // Until a fake is serving (and should starting one fail), requests go to a
  // loopback port where nothing listens.
  void SetUp() override { ::setenv("KESTRANE_UPSTREAM", "http://127.0.0.1:1", 1); }

  // A fake serving {"routes": routes}, replacing the test's earlier one.
  void start(tessary::json::Array routes) {
    auto started = start_routes(std::move(routes));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    upstream_.emplace(std::move(*started));
    ::setenv("KESTRANE_UPSTREAM", upstream_->base_url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KESTRANE_UPSTREAM"); }

  // Every request the fake has received, and their targets, in arrival order.
  std::vector<RecordedRequest> requests() const { return logged(*upstream_); }
  std::vector<std::string> targets() const { return logged_targets(*upstream_); }

  std::optional<FakeUpstream> upstream_;
};

}  // namespace tests::fake_upstream
