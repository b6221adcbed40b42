// `init` creates and migrates a store; `status` reports what it holds. Both
// print the "kestrane.market-store-status.v1" document.
#include "cmd/kestrane_market_store/commands.hpp"

namespace kestrane_market_store {

using tessary::json::Array;
using tessary::json::Value;

namespace {

Value status_head(const Args& args, std::int32_t schema_version) {
  Value document;
  document.set("contract", "kestrane.market-store-status.v1");
  document.set("database", args[2]);
  document.set("schema_version", schema_version);
  return document;
}

}  // namespace

void run_init(const Args& args) {
  if (args.size() != 3) abort_with_usage();
  auto store = open_store(args[2]);
  auto version = store.schema_version();
  if (!version) fail_with("Kestrane could not read schema version: ", version.error());

  Value document = status_head(args, *version);
  document.set("status", "ready");
  print_document(document);
  store.close();
}

void run_status(const Args& args) {
  if (args.size() != 3) abort_with_usage();
  auto store = open_store(args[2]);

  auto cursor = store.provider_cursor(sina_provider_id, daily_dataset);
  if (!cursor) fail_with("Kestrane could not read provider cursor: ", cursor.error());
  auto universe = store.securities(sina_provider_id);
  if (!universe) fail_with("Kestrane could not read cached universe: ", universe.error());
  auto version = store.schema_version();
  if (!version) fail_with("Kestrane could not read schema version: ", version.error());
  auto coverage = store.history_coverage(sina_provider_id);
  if (!coverage) fail_with("Kestrane could not read history coverage: ", coverage.error());

  Value document = status_head(args, *version);
  document.set("provider", sina_provider_id);
  document.set("cached_symbols", static_cast<std::int64_t>(universe->size()));
  // The one place this document writes null: no cursor yet.
  if (*cursor) {
    document.set("cursor", Array{to_json(**cursor)});
  } else {
    document.set("cursor", nullptr);
  }
  document.set("history", to_json(*coverage));
  print_document(document);
  store.close();
}

}  // namespace kestrane_market_store
