// Start-ups that fall back to the default port 4317 and to the defaults built
// from the current directory. They run one at a time (one port).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
using tests::support::Environment;
using tests::support::read_file;

// None of the service's variables from the test's own environment.
Environment without_settings(Environment extra = {}) {
  Environment env = {{"KESTRANE_PORT", std::nullopt},         {"KESTRANE_BOOK_ROOT", std::nullopt},
                     {"KESTRANE_PACK_ROOT", std::nullopt},    {"KESTRANE_INVOCATION_POLICY", std::nullopt},
                     {"HARROWICK_PACK_RUNNER", std::nullopt}, {"PALVARO_WORKSPACE_ROOT", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(ServiceDefaults, NoSettingsAtAll) {
  ServiceFiles files;
  fs::create_directories(files.workspace);
  auto service = RunningService::start({}, without_settings(), files.workspace, false);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->port(), 4317);
  EXPECT_EQ(read_file(files.workspace / ".palvaro/pack-apps/kestrane.json"),
            "{\n  \"contract\": \"palvaro.pack-app-runtime.v1\",\n  \"pack_id\": \"kestrane\",\n  \"app_url\": "
            "\"http://127.0.0.1:4317/apps/kestrane/daily\",\n  \"service_url\": \"http://127.0.0.1:4317\"\n}\n");
  // The pack root is the current directory's "tolvane", which is not there.
  auto page = service->get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
}

TEST(ServiceDefaults, UnusablePortTextsFallBackTo4317) {
  ServiceFiles files;
  const std::vector<std::pair<std::vector<std::string>, Environment>> cases = {
      {{"--port", "abc"}, {{"KESTRANE_PORT", "5000"}}},  // the option's text is not replaced by the variable
      {{"--port", ""}, {}},
      {{"--port", "99999999999"}, {}},
      {{"--port", " 4318"}, {}},
      {{"--port"}, {}},  // the last argument: no value
      {{}, {{"KESTRANE_PORT", "not-a-port"}}},
  };
  for (const auto& [args, env] : cases) {
    std::vector<std::string> argv = {"--workspace-root", files.workspace.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto service = RunningService::start(argv, without_settings(env), {}, false);
    ASSERT_TRUE(service) << (args.empty() ? "" : args.back());
    EXPECT_EQ(service->port(), 4317);
    EXPECT_EQ(service->stop().out, "");
  }
}

}  // namespace
}  // namespace tests::service
