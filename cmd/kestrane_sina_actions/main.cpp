// kestrane_sina_actions: one symbol's corporate actions from Sina (adjustment
// factors, dividends and rights issues, share structure, restricted-share
// unlocks) as one evidence bundle, or the provider's capability declaration.
// It takes no files and writes none.
#include <string>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "cmd/kestrane_sina_actions/commands.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;

int main(int argc, char** argv) {
  // Before the command is chosen, as in every program that sends HTTPS requests.
  program::init_tls_client_context();
  const program::Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    if (args.size() == 1 && args[0] == "capability") {
      program::print_document(tessary::json::to_json(ashare::sina_actions_provider::sina_actions_capability()),
                              program::Layout::Compact);
    } else if (!args.empty() && args[0] == "fetch") {
      co_await kestrane_sina_actions::run_fetch(args);
    } else {
      program::fatal_usage(kestrane_sina_actions::usage);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
