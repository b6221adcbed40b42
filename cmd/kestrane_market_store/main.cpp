// kestrane_market_store: creates, fills and reports the SQLite market store.
#include "cmd/kestrane_market_store/commands.hpp"

namespace program = tessary::program;
using namespace kestrane_market_store;

int main(int argc, char** argv) {
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  // The lambda holds `args` by reference across suspensions, which works because `args` belongs to
  // main and outlives the loop.
  return program::run_event_loop([&args]() -> AsyncResult {
    // Must precede the read of args[0], which an empty list does not have.
    if (args.empty()) program::fatal_usage(usage_text);
    const std::string& command = args[0];
    if (command == "init") {
      // The three plain calls (init, status, plan-sina) fall through to the shared success result
      // at the end; the awaited commands return their own.
      run_init(args);
    } else if (command == "status") {
      run_status(args);
    } else if (command == "plan-sina") {
      run_plan_sina(args);
    } else if (command == "ingest-sina-universe") {
      co_return co_await run_ingest_universe(args);
    } else if (command == "ingest-sina-snapshot") {
      co_return co_await run_ingest_snapshot(args);
    } else if (command == "sync-sina") {
      co_return co_await run_sync_sina(args);
    } else if (command == "bootstrap-sina-history") {
      co_return co_await run_bootstrap_history(args);
    } else {
      program::fatal_usage(usage_text);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
