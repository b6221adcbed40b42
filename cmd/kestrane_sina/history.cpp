// Unadjusted daily history of one symbol from the K-line endpoint.
#include "cmd/kestrane_sina/commands.hpp"

#include "tessary/cli/cli.hpp"

namespace kestrane_sina {

namespace sina = ashare::sina_provider;

// `args` is a reference held across the co_await, and `symbol` points into it, so the caller must
// keep the vector alive until this coroutine finishes.
boost::asio::awaitable<void> run_history(const Args& args) {
  // The command word counts: "history SYMBOL 20" has size 3, which sets sessions to 20 and keeps
  // the default rate.
  if (args.size() < 2 || args.size() > 4) tessary::program::fatal_usage(history_usage);
  const std::string& symbol = args[1];
  int sessions = sina::default_history_sessions;
  int requests_per_minute = sina::default_requests_per_minute;
  if (args.size() >= 3) sessions = tessary::cli::int32_argument(args[2], "SESSIONS");
  // Arguments are positional, so a rate can be given only after SESSIONS.
  if (args.size() == 4) {
    requests_per_minute = tessary::cli::int32_argument(args[3], "REQUESTS_PER_MINUTE");
    check_requests_per_minute(requests_per_minute);
  }
  const sina::SinaClient client = make_client(requests_per_minute);

  // The client checks the symbol and the session count before it sends.
  auto bars = tessary::program::must("Kestrane Sina daily acquisition failed: ",
                                     co_await client.query_daily_history(symbol, sessions));

  // Read after the bars arrive, so the time marks the end of the fetch.
  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  const auto history = tessary::program::must(
      "Kestrane Sina daily snapshot failed: ",
      sina::daily_history_snapshot(symbol, retrieved_at, requests_per_minute, std::move(bars)));
  tessary::program::print_document(tessary::json::to_json(history), document_layout);
}

}  // namespace kestrane_sina
