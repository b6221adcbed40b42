// Aggregate quotes of up to 300 named symbols from the quote list.
#include "cmd/kestrane_sina/commands.hpp"

#include "tessary/cli/cli.hpp"
#include "tessary/text/text.hpp"

namespace kestrane_sina {

namespace sina = ashare::sina_provider;

boost::asio::awaitable<void> run_aggregate(const Args& args) {
  if (args.size() != 2 && args.size() != 3) tessary::program::fatal_usage(aggregate_usage);
  int requests_per_minute = sina::default_requests_per_minute;
  if (args.size() == 3) requests_per_minute = tessary::cli::int32_argument(args[2], "REQUESTS_PER_MINUTE");
  // Every comma splits, and no piece is trimmed: an empty piece stays in the
  // list for the client to refuse.
  std::vector<std::string> symbols = tessary::text::split(args[1], ',');
  check_requests_per_minute(requests_per_minute);
  const sina::SinaClient client = make_client(requests_per_minute);

  auto quotes = tessary::program::must("Kestrane Sina aggregate acquisition failed: ",
                                       co_await client.query_aggregate_quote_batch(std::move(symbols)));

  AggregateQuotes document;
  document.retrieved_at_unix_ms = tessary::program::now_unix_ms();
  document.requests_per_minute = requests_per_minute;
  document.quotes = std::move(quotes);
  tessary::program::print_document(tessary::json::to_json(document), document_layout);
}

}  // namespace kestrane_sina
