// `init` creates and migrates a store; `status` reports what it holds. Both
// print the "kestrane.market-store-status.v1" document.
#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
using ashare::sina_provider::provider_id;

// There is no separate creation step: opening the store is all the work, and the schema version
// read back afterwards shows what the opened store holds. Both argument checks come before the
// open, so a refused command line never reaches the store.
void run_init(const Args& args) {
  if (args.size() != 2) program::fatal_usage(usage_text);
  // The path is echoed in the document.
  tessary::cli::utf8_argument(args[1], "DB");
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  InitStatus document;
  document.head.database = args[1];
  document.head.schema_version = program::must("Kestrane could not read schema version: ", store.schema_version());
  print(document);
  store.close();
}

// Makes every read before the first print, so a read that fails aborts with its own message and no
// partial document.
void run_status(const Args& args) {
  if (args.size() != 2) program::fatal_usage(usage_text);
  tessary::cli::utf8_argument(args[1], "DB");
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));

  // The cursor is looked up by provider and dataset, while the universe and coverage reads below
  // take the provider alone.
  const auto cursor = program::must("Kestrane could not read provider cursor: ",
                                    store.provider_cursor(provider_id, ashare::sina_store_adapter::daily_dataset));
  const auto universe = program::must("Kestrane could not read cached universe: ", store.securities(provider_id));
  StoreStatus document;
  document.head.database = args[1];
  document.head.schema_version = program::must("Kestrane could not read schema version: ", store.schema_version());
  document.history = program::must("Kestrane could not read history coverage: ", store.history_coverage(provider_id));
  document.provider = std::string(provider_id);
  // Counts the securities cached for the provider, whether or not they have bars.
  document.cached_symbols = static_cast<std::int64_t>(universe.size());
  // A store without a cursor is no failure: the read succeeds with nothing in it, and the field
  // stays as it was constructed.
  if (cursor) document.cursor.emplace(1, *cursor);
  print(document);
  store.close();
}

}  // namespace kestrane_market_store
