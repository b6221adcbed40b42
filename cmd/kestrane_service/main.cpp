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

namespace app = ashare::app_service;
namespace net = boost::asio;
using tessary::program::Unhandled;

int main(int argc, char** argv) {
  // Options are looked up over the whole command line, the program name
  // included.
  const std::vector<std::string> command_line(argv, argv + argc);
  const app::ServiceOptions options = app::service_options(command_line);
  if (options.port < 1 || options.port > 65535) tessary::program::fatal("Kestrane port must be between 1 and 65535");

  return tessary::program::run_event_loop([&options]() -> net::awaitable<std::expected<void, Unhandled>> {
    auto listener = app::Listener::open(co_await net::this_coro::executor, options.port);
    if (!listener) co_return std::unexpected(Unhandled{listener.error()});
    // Written only once the port is ours: a failed start never leaves a file
    // naming a port that another process may own.
    if (auto written = app::write_runtime_config(options); !written) co_return std::unexpected(Unhandled{written.error()});
    tessary::program::print_line("Kestrane native service: " + app::app_url(options.port));

    app::BlockingPool blocking(2);
    const app::ServiceContext context{options, app::ProcessLimits{}, blocking};
    // Serving ends only when the listener fails.
    auto served = co_await listener->serve(context);
    if (!served) co_return std::unexpected(Unhandled{served.error()});
    co_return std::expected<void, Unhandled>{};
  });
}
