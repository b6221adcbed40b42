// `sync-sina`: one trading session of the cached universe from Sina aggregate
// quotes, batch by batch under the store's shared request lease, with retries
// and a fall-back to batches of 100, stored in one write or not at all.
#include <string>
#include <variant>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace sina = ashare::sina_provider;
namespace sync = ashare::sina_store_sync;

AsyncResult run_sync_sina(const Args& args) {
  if (args.size() < 3 || args.size() > 5) program::fatal_usage(usage_text);
  // A text that is no day could never be ingested: judged before the store is
  // opened and any batch is fetched for it.
  const std::string session(tessary::cli::date_argument(args[2], "SESSION"));
  const std::int32_t requests_per_minute = args.size() > 3
                                               ? tessary::cli::int32_argument(args[3], "REQUESTS_PER_MINUTE")
                                               : sina::default_requests_per_minute;
  const std::int32_t batch_size = batch_size_argument(args, 4);

  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  auto prepared = program::must("", sync::prepare_session_sync(store, session, batch_size));
  if (const auto* skipped = std::get_if<sync::SinaSyncSkipped>(&prepared)) {
    print(*skipped);
    store.close();
    co_return std::expected<void, program::Unhandled>{};
  }
  // The batch size has been judged by now, the requests-per-minute value only
  // here.
  const sina::SinaClient client = program::must(
      "Kestrane Sina configuration failed: ",
      sina::SinaClient::new_externally_rate_limited(sina::market_centre_endpoint, requests_per_minute,
                                                    sina::kline_endpoint_quotes));
  print(program::must("", co_await sync::sync_session(store, std::get<sync::PendingSession>(std::move(prepared)),
                                                      requests_per_minute, sync::aggregate_attempt(client))));
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
