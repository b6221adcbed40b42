// kestrane_sina_fundamentals: one symbol's reported fundamentals from Sina as
// evidence documents: one financial-report dataset, the valuation, or all five
// as one bundle. It opens no market store, writes no file and paces only
// itself.
#include <string>

#include "cmd/kestrane_sina_fundamentals/commands.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;
using namespace kestrane_sina_fundamentals;

int main(int argc, char** argv) {
  // Before the command is chosen: every command sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);
  if (args.empty()) program::fatal_usage(general_usage);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    // Command words match exactly: "Report" is no command.
    const std::string& command = args[0];
    if (command == "report") {
      co_await run_report(args);
    } else if (command == "valuation") {
      co_await run_valuation(args);
    } else if (command == "all") {
      co_await run_all(args);
    } else {
      program::fatal("unknown kestrane_sina_fundamentals command: " + command);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
