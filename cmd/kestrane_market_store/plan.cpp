// `plan-sina`: what `sync-sina` would do for one session, without a request:
// skip a committed session, fetch the cached universe in aggregate batches, or
// wait for a universe first.
#include <string>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
using ashare::sina_provider::provider_id;
using tessary::json::Value;

void run_plan_sina(const Args& args) {
  if (args.size() != 3 && args.size() != 4) program::fatal_usage(usage_text);
  // Both read before the store is opened, so a typo creates no file. A text
  // that is no day would only ever find no commit.
  const std::string session(tessary::cli::date_argument(args[2], "SESSION"));
  const std::int32_t batch_size = batch_size_argument(args, 3);

  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const auto commit =
      program::must("Kestrane could not read session state: ",
                    store.session_commit(provider_id, ashare::sina_store_adapter::daily_dataset, session));
  const auto universe = program::must("Kestrane could not read cached universe: ", store.securities(provider_id));

  // A committed session still reports the batches a fresh sync would need, so
  // a bad batch size is refused whatever the commit state. Only an empty
  // universe leaves the batch size unchecked.
  std::int64_t estimated_requests = 0;
  if (!universe.empty()) {
    std::vector<std::string> symbols;
    symbols.reserve(universe.size());
    for (const auto& identity : universe) symbols.push_back(identity.symbol);
    const auto batches = program::must("Kestrane Sina batching failed: ",
                                       ashare::sina_provider::aggregate_quote_batches(symbols, batch_size));
    estimated_requests = static_cast<std::int64_t>(batches.size());
  }

  std::string_view action = commit            ? "skip-committed"
                            : !universe.empty() ? "fetch-aggregate-batches"
                                                : "bootstrap-required";
  Value document;
  document.set("contract", "kestrane.sina-incremental-plan.v1");
  document.set("provider", provider_id);
  document.set("session", session);
  document.set("action", action);
  document.set("cached_symbols", static_cast<std::int64_t>(universe.size()));
  document.set("batch_size", batch_size);
  document.set("estimated_requests", estimated_requests);
  program::print_document(document, document_layout);
  store.close();
}

}  // namespace kestrane_market_store
