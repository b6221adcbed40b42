// The permissioned A-share spot snapshot: every market-centre page, then the
// document for the operator's trade date.
#include "cmd/kestrane_sina/commands.hpp"

#include "tessary/cli/cli.hpp"

namespace kestrane_sina {

namespace sina = ashare::sina_provider;

boost::asio::awaitable<void> run_snapshot(const Args& args) {
  if (args.size() != 1 && args.size() != 2) tessary::program::fatal_usage(snapshot_usage);
  const std::string& trade_date = args[0];
  int requests_per_minute = sina::default_requests_per_minute;
  if (args.size() == 2) {
    requests_per_minute = tessary::cli::int32_argument(args[1], "REQUESTS_PER_MINUTE");
    check_requests_per_minute(requests_per_minute);
  }
  const sina::SinaClient client = make_client(requests_per_minute);

  // The trade date is judged only when the document is built, after the fetch:
  // the snapshot builder is the one place that knows its form.
  auto rows = tessary::program::must("Kestrane Sina acquisition failed: ", co_await client.query_a_share_spot());

  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  const auto snapshot = tessary::program::must(
      "Kestrane Sina snapshot failed: ",
      sina::permissioned_snapshot(trade_date, retrieved_at, requests_per_minute, std::move(rows)));
  tessary::program::print_document(tessary::json::to_json(snapshot), document_layout);
}

}  // namespace kestrane_sina
