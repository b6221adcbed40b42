// kestrane_sina_accessibility: the next-session accessibility provider on the
// command line. Prints the provider's capability, or acquires the evidence of
// one symbol or of a batch and prints the evidence batch as one compact line.
// Every argument is checked before the first request; a node or quote batch
// that fails during acquisition is a line of the printed batch, not a failure
// of the program.
#include <string>
#include <string_view>
#include <vector>

#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace json = tessary::json;
namespace program = tessary::program;
namespace accessibility = ashare::sina_accessibility_provider;
using program::Args;

namespace {

constexpr std::string_view usage =
    "Usage:\n"
    "  kestrane_sina_accessibility capability\n"
    "  kestrane_sina_accessibility symbol <sh|sz|bj######> <YYYY-MM-DD> [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_accessibility batch <YYYY-MM-DD> <MAX_PAGES> <REQUESTS_PER_MINUTE> <symbol...>";

constexpr int default_maximum_pages = 40;

int parse_int(std::string_view text, std::string_view name) { return tessary::cli::int32_argument(text, name); }

accessibility::SinaAccessibilityClient client(int maximum_pages, int requests_per_minute) {
  return program::must("Kestrane Sina accessibility configuration failed: ",
                       accessibility::SinaAccessibilityClient::create(requests_per_minute, maximum_pages));
}

void print_batch(const accessibility::SinaAccessibilityEvidenceBatchV1& batch) {
  program::print_document(json::to_json(batch), program::Layout::Compact);
}

// symbol SYMBOL YYYY-MM-DD [MAX_PAGES] [REQUESTS_PER_MINUTE]
boost::asio::awaitable<void> run_symbol(const Args& args) {
  if (args.size() < 3 || args.size() > 5) program::fatal_usage(usage);
  const int maximum_pages = args.size() > 3 ? parse_int(args[3], "MAX_PAGES") : default_maximum_pages;
  const int requests_per_minute =
      args.size() > 4 ? parse_int(args[4], "REQUESTS_PER_MINUTE") : accessibility::maximum_requests_per_minute;
  const accessibility::SinaAccessibilityClient provider = client(maximum_pages, requests_per_minute);
  // A named list: g++ 12 mishandles a braced temporary inside co_await.
  std::vector<std::string> symbols = {args[1]};
  print_batch(program::must("Kestrane Sina accessibility acquisition failed: ",
                            co_await provider.fetch_batch(std::move(symbols), args[2])));
}

// batch YYYY-MM-DD MAX_PAGES REQUESTS_PER_MINUTE SYMBOL...
boost::asio::awaitable<void> run_batch(const Args& args) {
  if (args.size() < 5) program::fatal_usage(usage);
  const int maximum_pages = parse_int(args[2], "MAX_PAGES");
  const int requests_per_minute = parse_int(args[3], "REQUESTS_PER_MINUTE");
  const accessibility::SinaAccessibilityClient provider = client(maximum_pages, requests_per_minute);
  std::vector<std::string> symbols(args.begin() + 4, args.end());
  print_batch(program::must("Kestrane Sina accessibility batch acquisition failed: ",
                            co_await provider.fetch_batch(std::move(symbols), args[1])));
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is chosen, as in every program that sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    // Command words match exactly, in lower case.
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "capability" && args.size() == 1) {
      program::print_document(json::to_json(accessibility::sina_accessibility_capability_v1()),
                              program::Layout::Compact);
    } else if (command == "symbol") {
      co_await run_symbol(args);
    } else if (command == "batch") {
      co_await run_batch(args);
    } else {
      program::fatal_usage(usage);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
