// `plan-sina`: what `sync-sina` would do for one session, without a request:
// skip a committed session, fetch the cached universe in aggregate batches, or
// wait for a universe first.
#include <string>

#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;

void run_plan_sina(const Args& args) {
  if (args.size() != 3 && args.size() != 4) program::fatal_usage(usage_text);
  // Both read before the store is opened, so a typo creates no file. A text
  // that is no day would only ever find no commit.
  const std::string session(tessary::cli::date_argument(args[2], "SESSION"));
  const std::int32_t batch_size = batch_size_argument(args, 3);

  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  print(program::must("", ashare::sina_store_sync::plan_session(store, session, batch_size)));
  store.close();
}

}  // namespace kestrane_market_store
