// `init` creates and migrates a store; `status` reports what it holds. Both
// print the "kestrane.market-store-status.v1" document.
#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
using ashare::sina_provider::provider_id;
using tessary::json::Array;
using tessary::json::Value;

namespace {

Value status_head(const Args& args, std::int32_t schema_version) {
  Value document;
  document.set("contract", "kestrane.market-store-status.v1");
  document.set("database", args[1]);
  document.set("schema_version", schema_version);
  return document;
}

}  // namespace

void run_init(const Args& args) {
  if (args.size() != 2) program::fatal_usage(usage_text);
  // The path is echoed in the document.
  tessary::cli::utf8_argument(args[1], "DB");
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const std::int32_t version = program::must("Kestrane could not read schema version: ", store.schema_version());

  Value document = status_head(args, version);
  document.set("status", "ready");
  program::print_document(document, document_layout);
  store.close();
}

void run_status(const Args& args) {
  if (args.size() != 2) program::fatal_usage(usage_text);
  tessary::cli::utf8_argument(args[1], "DB");
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));

  const auto cursor = program::must("Kestrane could not read provider cursor: ",
                                    store.provider_cursor(provider_id, ashare::sina_store_adapter::daily_dataset));
  const auto universe = program::must("Kestrane could not read cached universe: ", store.securities(provider_id));
  const std::int32_t version = program::must("Kestrane could not read schema version: ", store.schema_version());
  const auto coverage = program::must("Kestrane could not read history coverage: ", store.history_coverage(provider_id));

  Value document = status_head(args, version);
  document.set("provider", provider_id);
  document.set("cached_symbols", static_cast<std::int64_t>(universe.size()));
  // The one place this document writes null: no cursor yet.
  if (cursor) {
    document.set("cursor", Array{to_json(*cursor)});
  } else {
    document.set("cursor", nullptr);
  }
  document.set("history", to_json(coverage));
  program::print_document(document, document_layout);
  store.close();
}

}  // namespace kestrane_market_store
