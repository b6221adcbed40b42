// kestrane_sina: the operator's direct line to the Sina market-data client: the
// permissioned A-share spot snapshot, aggregate quotes of named symbols, or the
// daily history of one symbol. It opens no market store and paces only itself.
#include <string>

#include "cmd/kestrane_sina/commands.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;
using namespace kestrane_sina;

int main(int argc, char** argv) {
  // Before the command is chosen: every command sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    // Command words match exactly; anything else, "History" included, is a
    // trade date.
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "history") {
      co_await run_history(args);
    } else if (command == "aggregate") {
      co_await run_aggregate(args);
    } else {
      if (args.empty()) program::fatal_usage(snapshot_usage);
      co_await run_snapshot(args);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
