// kestrane_service: the local research service on 127.0.0.1. Resolves its
// settings, checks the port, listens, writes the runtime file for the host
// suite, prints its address and serves until it is stopped from outside.
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "ashare/app_service/app_service.hpp"
#include "ashare/app_service/server.hpp"
#include "tessary/program/program.hpp"

#if KESTRANE_MIMALLOC
#include <mimalloc.h>
#endif

namespace app = ashare::app_service;
namespace net = boost::asio;
using tessary::program::Unhandled;

namespace {

// Request bodies come and go in bursts of megabytes. mimalloc by default
// delays giving freed pages back, and gives them back only when the thread
// allocates again: a burst of large bodies that ended with the service idle
// stayed resident whole (about 64 MiB after a full body budget). With no
// delay, pages go back to the system as they become free.
void return_freed_memory_promptly() {
#if KESTRANE_MIMALLOC
  mi_option_set(mi_option_decommit_delay, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Options are looked up over the whole command line, the program name
  // included.
  const std::vector<std::string> command_line(argv, argv + argc);
  const app::ServiceOptions options = app::service_options(command_line);
  if (options.port < 1 || options.port > 65535) tessary::program::fatal("Kestrane port must be between 1 and 65535");
  if (const auto failure = app::settings_range_failure(options)) tessary::program::fatal(*failure);
  return_freed_memory_promptly();

  // What the connection tasks share lives outside the loop's tasks: a task
  // the loop leaves behind when it stops still finds it as it unwinds.
  app::BlockingPool blocking(2);
  app::RunsInFlight runs;
  const app::ServiceContext context{options, app::ProcessLimits{}, blocking, runs};
  return tessary::program::run_event_loop([&context]() -> net::awaitable<std::expected<void, Unhandled>> {
    const app::ServiceOptions& options = context.options;
    auto listener = app::Listener::open(co_await net::this_coro::executor, options.port);
    if (!listener) co_return std::unexpected(Unhandled{listener.error().text});
    // Written only once the port is ours: a failed start never leaves a file
    // naming a port that another process may own.
    if (auto written = app::write_runtime_config(options); !written)
      co_return std::unexpected(Unhandled{written.error().text});
    tessary::program::print_line("Kestrane native service: " + app::app_url(options.port));

    // Serving ends only when the listener fails; no runner outlives it.
    auto served = co_await listener->serve(context);
    co_await app::end_running_processes(context.runner_limits.kill_grace);
    if (!served) co_return std::unexpected(Unhandled{served.error().text});
    co_return std::expected<void, Unhandled>{};
  });
}
