// Start-up of the built service: the address line, the runtime file, option
// and environment precedence, port forms, unusable ports and failed starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;
using tests::support::write_file;

// The exact bytes expected in the runtime file, with the indentation and the final newline. Both
// addresses carry the same port.
std::string runtime_text(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  return "{\n  \"contract\": \"palvaro.pack-app-runtime.v1\",\n  \"pack_id\": \"kestrane\",\n  \"app_url\": \"" + url +
         "/apps/kestrane/daily\",\n  \"service_url\": \"" + url + "\"\n}\n";
}

fs::path runtime_file(const fs::path& workspace) { return workspace / ".palvaro/pack-apps/kestrane.json"; }

// A port the test holds open with a listener of its own.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port stays 0 if any step fails, and the test checks for that before using it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ServiceStartUp, AddressLineRuntimeFileAndAQuietStop) {
  ServiceFiles files;
  files.install_all();
  auto service = RunningService::start(files.options());
  ASSERT_TRUE(service);
  EXPECT_EQ(service->address_line(),
            "Kestrane native service: http://127.0.0.1:" + std::to_string(service->port()) + "/apps/kestrane/daily");
  EXPECT_EQ(read_file(runtime_file(files.workspace)), runtime_text(service->port()));
  // The mask leaves only the nine read, write and execute bits, which have to be 0644.
  EXPECT_EQ(fs::status(runtime_file(files.workspace)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto health = service->get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const ProgramResult stopped = service->stop();
  EXPECT_EQ(stopped.out, "");  // the address line is its only output
  EXPECT_EQ(stopped.err, "");
  // The process ends by the signal itself and not by an exit of its own, so no clean-up step runs
  // and the runtime file is left in place.
  EXPECT_TRUE(stopped.signaled);
  EXPECT_EQ(stopped.signal, SIGTERM);
  // The file stays, naming the port of the last start.
  EXPECT_EQ(read_file(runtime_file(files.workspace)), runtime_text(service->port()));

  // A second start in the same workspace rewrites it with its own port.
  auto again = RunningService::start(files.options());
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(runtime_file(files.workspace)), runtime_text(again->port()));
}

TEST(ServiceStartUp, OptionsComeBeforeVariablesAndPortsTakeEveryIntegerForm) {
  ServiceFiles files;
  // Both ports are chosen here because the test has to know them. RunningService::start does not
  // retry a port that its arguments name.
  const int option_port = free_port();
  const int variable_port = free_port();
  auto service = RunningService::start({"--workspace-root", files.workspace.string(), "--port",
                                        std::to_string(option_port)},
                                       {{"KESTRANE_PORT", std::to_string(variable_port)}});
  ASSERT_TRUE(service);
  EXPECT_EQ(service->port(), option_port);
  // The port from the variable must not be opened in addition to the one from the option.
  EXPECT_FALSE(RawConnection(variable_port).connected());
  service->stop();

  // The last argument keeps start() from adding a "--port" of its own, which would win over the
  // variable under test.
  auto from_variable = RunningService::start({"--workspace-root", files.workspace.string()},
                                             {{"KESTRANE_PORT", std::to_string(variable_port)}}, {}, false);
  ASSERT_TRUE(from_variable);
  EXPECT_EQ(from_variable->port(), variable_port);
  from_variable->stop();

  char hex[16];
  // Port 43121 becomes "0xA871". The service must accept this form and the one with a plus sign,
  // yet write the port in decimal in its address line and runtime file.
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(option_port));
  for (const std::string& text : {std::string(hex), "+" + std::to_string(option_port)}) {
    // Both rounds use the same port, which works because the service of the first round is gone
    // when its object leaves the loop body.
    auto s = RunningService::start({"--workspace-root", files.workspace.string(), "--port", text});
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->port(), option_port) << text;
    EXPECT_EQ(read_file(runtime_file(files.workspace)), runtime_text(option_port));
  }
}

TEST(ServiceStartUp, WorkspaceAndPackRootsMoveTheirDefaults) {
  ServiceFiles files;
  // The runner's default lies in the workspace, the policy's in the pack root.
  write_file(files.workspace / ".palvaro/products/harrowick/bin/pack_workflow_runner", "#!/bin/sh\n");
  // An empty object is enough for the policy to count as ready, so the health answer here does not
  // depend on what the policy says.
  write_file(files.pack / "policies/harrowick-invocation-policy.json", "{}");
  const fs::path other_workspace = files.root / "from-variable";
  // Neither the runner nor the policy is named, so "ready" can only come from the defaults below
  // these two roots.
  auto service = RunningService::start({"--workspace-root", files.workspace.string(), "--pack-root", files.pack.string()},
                                       {{"PALVARO_WORKSPACE_ROOT", other_workspace.string()}});
  ASSERT_TRUE(service);
  auto health = service->get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"status\":\"ready\""), std::string::npos) << health->body;
  EXPECT_TRUE(fs::exists(runtime_file(files.workspace)));
  // The option wins so completely that the directory named by the variable is not even created.
  EXPECT_FALSE(fs::exists(other_workspace));
  service->stop();

  // The variable, when no option is given.
  auto from_variable = RunningService::start({"--pack-root", files.pack.string()},
                                             {{"PALVARO_WORKSPACE_ROOT", other_workspace.string()}});
  ASSERT_TRUE(from_variable);
  EXPECT_EQ(read_file(runtime_file(other_workspace)), runtime_text(from_variable->port()));
  auto degraded = from_variable->get("/api/health");
  ASSERT_TRUE(degraded);
  // The runner's default has moved to the other workspace, where none was written, while the
  // policy is still found through the pack root. This shows that the two defaults follow different
  // roots.
  EXPECT_NE(degraded->body.find("\"harrowick_runner_ready\":false,\"invocation_policy_ready\":true"),
            std::string::npos)
      << degraded->body;
}

// The values 0 and 65536 lie just outside the range on either side, and the last case shows that a
// port from the environment meets the same check. run_program is used because
// RunningService::start would report the missing address line as a failure.
TEST(ServiceStartUp, PortsOutsideTheRangeAbortBeforeAnythingIsWritten) {
  ServiceFiles files;
  const std::vector<std::pair<std::vector<std::string>, tests::support::Environment>> cases = {
      {{"--port", "0"}, {}},
      {{"--port", "-1"}, {}},
      {{"--port", "65536"}, {}},
      {{}, {{"KESTRANE_PORT", "70000"}}},
  };
  for (const auto& [args, env] : cases) {
    // The workspace is named in every case, so anything written would appear there and be caught
    // by the check after the loop.
    std::vector<std::string> argv = {"--workspace-root", files.workspace.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramResult r = run_program("kestrane_service", argv, {}, env);
    EXPECT_EQ(r.out, "Kestrane port must be between 1 and 65535\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.signaled);
    // The program ends by abort and not with an exit code; its message is on standard output and
    // nothing is on standard error.
    EXPECT_EQ(r.signal, SIGABRT);
  }
  EXPECT_FALSE(fs::exists(files.workspace));
}

TEST(ServiceStartUp, APortInUseFailsWithoutTouchingTheRuntimeFile) {
  ServiceFiles files;
  const HeldPort held;
  // A port of 0 would be refused for its range, and the test would then pass through the wrong
  // error.
  ASSERT_NE(held.port(), 0);
  const std::vector<std::string> args = {"--workspace-root", files.workspace.string(), "--port",
                                         std::to_string(held.port())};
  // Run twice: first with no runtime file, which must not appear, then with one from an earlier
  // start, which must survive unchanged. Both require the port to be bound before the file is
  // written.
  ProgramResult r = run_program("kestrane_service", args);
  EXPECT_EQ(r.out, "Address already in use\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  // Never a file naming a port another process owns, nor a new file at all.
  EXPECT_FALSE(fs::exists(runtime_file(files.workspace)));
  write_file(runtime_file(files.workspace), runtime_text(1234));
  r = run_program("kestrane_service", args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(runtime_file(files.workspace)), runtime_text(1234));
}

TEST(ServiceStartUp, ARuntimeFileThatCannotBeWrittenEndsTheStart) {
  ServiceFiles files;
  // With a regular file in the place of the workspace, the directory for the runtime file cannot
  // be created below it.
  write_file(files.workspace, "a file where the workspace directory should be");
  const int port = free_port();
  const ProgramResult r =
      run_program("kestrane_service", {"--workspace-root", files.workspace.string(), "--port", std::to_string(port)});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  // One line: the platform's own text of the failed step.
  ASSERT_FALSE(r.out.empty());
  // The first newline must also be the last character, which allows exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_NE(r.out.find("Not a directory"), std::string::npos) << r.out;
  // The failed start must not leave the port open.
  EXPECT_FALSE(RawConnection(port).connected());
}

}  // namespace
}  // namespace tests::service
