// The commands of kestrane_market_store and the argument operations they
// share. Each command checks its own argument count, prints one document and
// returns, or prints one failure line and aborts.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_market_store {

using tessary::program::Args;
using AsyncResult = boost::asio::awaitable<std::expected<void, tessary::program::Unhandled>>;

inline constexpr std::string_view usage_text =
    "Usage:\n"
    "  kestrane_market_store init <DB>\n"
    "  kestrane_market_store ingest-sina-universe <DB> <SNAPSHOT_JSON>\n"
    "  kestrane_market_store ingest-sina-snapshot <DB> <SNAPSHOT_JSON>\n"
    "  kestrane_market_store plan-sina <DB> <YYYY-MM-DD> [BATCH_SIZE]\n"
    "  kestrane_market_store sync-sina <DB> <YYYY-MM-DD> [REQUESTS_PER_MINUTE] [BATCH_SIZE]\n"
    "  kestrane_market_store bootstrap-sina-history <DB> <RAW_DIR> <COMPLETED_THROUGH> [SESSIONS] "
    "[REQUESTS_PER_MINUTE] [MAX_SYMBOLS] [SELECTION_JSON]\n"
    "  kestrane_market_store status <DB>";

// The line before the store's message when the store cannot be opened
// (created and migrated when needed).
inline constexpr std::string_view open_failure = "Kestrane market store failed: ";

// Every document of the program is indented by two spaces.
inline constexpr tessary::program::Layout document_layout = tessary::program::Layout::Indented;

template <tessary::json::Described R>
void print(const R& document) {
  tessary::program::print_document(tessary::json::to_json(document), document_layout);
}

// ---- The status document "kestrane.market-store-status.v1" ---------------------

// The keys that `init` and `status` both begin with.
struct StatusHead {
  std::string contract = "kestrane.market-store-status.v1";
  std::string database;  // the store path as typed
  std::int32_t schema_version = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = StatusHead;
    return json::describe("StatusHead", json::field("contract", &R::contract), json::field("database", &R::database),
                          json::field("schema_version", &R::schema_version));
  }
  friend bool operator==(const StatusHead&, const StatusHead&) = default;
};

// What `init` prints.
struct InitStatus {
  StatusHead head;
  std::string status = "ready";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = InitStatus;
    return json::describe("InitStatus", json::include(&R::head), json::field("status", &R::status));
  }
  friend bool operator==(const InitStatus&, const InitStatus&) = default;
};

// What `status` prints.
struct StoreStatus {
  StatusHead head;
  std::string provider;
  std::int64_t cached_symbols = 0;
  // The one place this document writes null: no cursor yet. Otherwise the
  // one cursor in an array.
  std::optional<std::vector<ashare::market_store::ProviderCursor>> cursor;
  ashare::market_store::MarketHistoryCoverage history;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = StoreStatus;
    return json::describe(
        "StoreStatus", json::include(&R::head), json::field("provider", &R::provider),
        json::field("cached_symbols", &R::cached_symbols, json::integer<std::int64_t>),
        json::field("cursor", &R::cursor,
                    json::nullable(json::list_of(json::record<ashare::market_store::ProviderCursor>))),
        json::field("history", &R::history));
  }
  friend bool operator==(const StoreStatus&, const StoreStatus&) = default;
};

// 300 when `args` has no element at `position`, else that element as the
// integer BATCH_SIZE.
std::int32_t batch_size_argument(const Args& args, std::size_t position);

void run_init(const Args& args);
void run_status(const Args& args);
void run_plan_sina(const Args& args);
AsyncResult run_ingest_universe(const Args& args);
AsyncResult run_ingest_snapshot(const Args& args);
AsyncResult run_sync_sina(const Args& args);
AsyncResult run_bootstrap_history(const Args& args);

}  // namespace kestrane_market_store
