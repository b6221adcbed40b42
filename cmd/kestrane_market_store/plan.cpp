// `plan-sina`: what `sync-sina` would do for one session, without a request:
// skip a committed session, fetch the cached universe in aggregate batches, or
// wait for a universe first.
#include <string>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "cmd/kestrane_market_store/commands.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
using tessary::json::Value;

void run_plan_sina(const Args& args) {
  if (args.size() != 4 && args.size() != 5) abort_with_usage();
  // Read before the store is opened, so a malformed batch size creates no file.
  const std::int32_t batch_size = batch_size_argument(args, 4);
  const std::string& session = args[3];

  auto store = open_store(args[2]);
  auto commit = store.session_commit(sina_provider_id, daily_dataset, session);
  if (!commit) fail_with("Kestrane could not read session state: ", commit.error());
  auto universe = store.securities(sina_provider_id);
  if (!universe) fail_with("Kestrane could not read cached universe: ", universe.error());

  // A committed session still reports the batches a fresh sync would need, so
  // a bad batch size is refused whatever the commit state. Only an empty
  // universe leaves the batch size unchecked.
  std::int64_t estimated_requests = 0;
  if (!universe->empty()) {
    std::vector<std::string> symbols;
    symbols.reserve(universe->size());
    for (const auto& identity : *universe) symbols.push_back(identity.symbol);
    auto batches = ashare::sina_provider::aggregate_quote_batches(symbols, batch_size);
    if (!batches) program::fatal("Kestrane Sina batching failed: " + batches.error().message());
    estimated_requests = static_cast<std::int64_t>(batches->size());
  }

  std::string_view action = *commit            ? "skip-committed"
                            : !universe->empty() ? "fetch-aggregate-batches"
                                                 : "bootstrap-required";
  Value document;
  document.set("contract", "kestrane.sina-incremental-plan.v1");
  document.set("provider", sina_provider_id);
  document.set("session", session);
  document.set("action", action);
  document.set("cached_symbols", static_cast<std::int64_t>(universe->size()));
  document.set("batch_size", batch_size);
  document.set("estimated_requests", estimated_requests);
  print_document(document);
  store.close();
}

}  // namespace kestrane_market_store
