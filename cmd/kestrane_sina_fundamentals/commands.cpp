/*
 * Turns a command's words into one provider fetch and one printed JSON document. The three
 * coroutines take the same path: check the word count, fill in defaults, build a client, await the
 * fetch, then convert the record and print it. Usage, number and configuration errors therefore
 * end the program before a fetch begins. Nothing is shared between commands; the client lives in
 * the coroutine's own frame, across the await.
 */
#include "cmd/kestrane_sina_fundamentals/commands.hpp"

#include <string>

#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"

namespace kestrane_sina_fundamentals {

namespace program = tessary::program;
namespace provider = ashare::sina_fundamentals_provider;

namespace {

void print(const tessary::json::Value& document) { program::print_document(document, program::Layout::Compact); }

}  // namespace

std::int32_t parse_int_argument(std::string_view text, std::string_view name) {
  return tessary::cli::int32_argument(text, name);
}

provider::SinaFundamentalsClient configured_client(int requests_per_minute) {
  return program::must("Kestrane Sina fundamentals configuration failed: ",
                       provider::SinaFundamentalsClient::create(provider::program_configuration,
                                                                provider::quotes_api_endpoint,
                                                                provider::quote_list_endpoint, requests_per_minute));
}

// Args is held by reference across the await, so the caller must keep it alive until the coroutine
// finishes, as main does by awaiting it.
boost::asio::awaitable<void> run_report(const Args& args) {
  // The count includes the command word: 3 is symbol and dataset alone, 5 adds both numbers.
  if (args.size() < 3 || args.size() > 5) program::fatal_usage(report_usage);
  int report_limit = provider::maximum_report_limit;
  int requests_per_minute = provider::default_requests_per_minute;
  // Optional words go by position, so a rate can be given only after a limit: with 4 words the
  // last is the limit and the rate keeps its default.
  if (args.size() >= 4) report_limit = parse_int_argument(args[3], "REPORT_LIMIT");
  if (args.size() == 5) requests_per_minute = parse_int_argument(args[4], "REQUESTS_PER_MINUTE");
  const provider::SinaFundamentalsClient client = configured_client(requests_per_minute);
  auto record = program::must("Kestrane Sina financial report failed: ",
                              co_await client.fetch_report_evidence(args[1], args[2], report_limit));
  print(tessary::json::to_json(record));
}

boost::asio::awaitable<void> run_valuation(const Args& args) {
  if (args.size() < 2 || args.size() > 3) program::fatal_usage(valuation_usage);
  int requests_per_minute = provider::default_requests_per_minute;
  // No report limit here, so element 2 is the rate; in run_all the same position is the limit.
  if (args.size() == 3) requests_per_minute = parse_int_argument(args[2], "REQUESTS_PER_MINUTE");
  const provider::SinaFundamentalsClient client = configured_client(requests_per_minute);
  auto record = program::must("Kestrane Sina valuation failed: ", co_await client.fetch_valuation_evidence(args[1]));
  print(tessary::json::to_json(record));
}

boost::asio::awaitable<void> run_all(const Args& args) {
  if (args.size() < 2 || args.size() > 4) program::fatal_usage(all_usage);
  int report_limit = provider::maximum_report_limit;
  int requests_per_minute = provider::default_requests_per_minute;
  // Without a dataset word, both numbers sit one place earlier than in run_report.
  if (args.size() >= 3) report_limit = parse_int_argument(args[2], "REPORT_LIMIT");
  if (args.size() == 4) requests_per_minute = parse_int_argument(args[3], "REQUESTS_PER_MINUTE");
  const provider::SinaFundamentalsClient client = configured_client(requests_per_minute);
  auto bundle = program::must("Kestrane Sina fundamentals bundle failed: ",
                              co_await client.fetch_bundle(args[1], report_limit));
  print(tessary::json::to_json(bundle));
}

}  // namespace kestrane_sina_fundamentals
