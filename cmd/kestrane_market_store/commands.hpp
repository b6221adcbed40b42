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
#include <string>
#include <string_view>

#include "ashare/market_store/market_store.hpp"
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
