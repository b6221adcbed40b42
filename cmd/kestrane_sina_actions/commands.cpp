/*
 * Reads the optional rate, creates a client with it, fetches one symbol's bundle and prints it. A
 * failure at any of the first three steps aborts, so each later step works on a good value.
 */
#include "cmd/kestrane_sina_actions/commands.hpp"

#include <cstdint>
#include <string>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"

namespace kestrane_sina_actions {

namespace program = tessary::program;
namespace actions = ashare::sina_actions_provider;

int parse_rpm(std::string_view text) {
  // Only the form is judged here: "abc" aborts, while "31" is returned and left to the client's
  // creation.
  auto value = tessary::cli::parse_int32(text);
  if (!value) program::fatal("REQUESTS_PER_MINUTE must be an integer between 1 and 30");
  return *value;
}

boost::asio::awaitable<void> run_fetch(const program::Args& args) {
  if (args.size() < 2 || args.size() > 3) program::fatal_usage(usage);
  const int requests_per_minute = args.size() == 3 ? parse_rpm(args[2]) : actions::default_requests_per_minute;
  const actions::SinaActionsClient client = program::must("Kestrane Sina actions configuration failed: ",
                                                          actions::SinaActionsClient::create(requests_per_minute));
  // Read before the fetch because the client takes it as an argument; it marks the start of the
  // acquisition, not its end.
  const auto retrieved_at = static_cast<std::uint64_t>(program::now_unix_ms());
  // The symbol is checked by the client, before any request.
  auto bundle = co_await client.fetch_symbol(args[1], retrieved_at);
  const auto document = program::must("Kestrane Sina actions acquisition failed: ", std::move(bundle));
  // Unavailable categories are evidence, not a failure of the program.
  program::print_document(tessary::json::to_json(document), program::Layout::Compact);
}

}  // namespace kestrane_sina_actions
