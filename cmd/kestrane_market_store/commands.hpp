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
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_market_store {

// The provider id under which the program reads and writes all Sina data, and
// the dataset of Sina daily sessions.
inline constexpr std::string_view sina_provider_id = "sina-finance-permissioned";
inline constexpr std::string_view daily_dataset = "daily";

// The whole argument vector, program name at position 0.
using Args = std::vector<std::string>;
using AsyncResult = boost::asio::awaitable<std::expected<void, tessary::program::Unhandled>>;

std::string usage_text();
[[noreturn]] void abort_with_usage();

// Opens (creating and migrating) the store, or prints "Kestrane market store
// failed: " with the store's message and aborts.
ashare::market_store::MarketStore open_store(const std::string& path);

// A command-line integer in the signed 32-bit range, or "<name> must be an
// integer" and abort. Ranges are the caller's to check.
std::int32_t parse_int(std::string_view text, std::string_view name);

// 300 when `args` has no element at `position`, else parse_int(.., "BATCH_SIZE").
std::int32_t batch_size_argument(const Args& args, std::size_t position);

// Prints a document indented by two spaces, followed by a line feed.
void print_document(const tessary::json::Value& document);

// Fatal line: `prefix` followed by the error's message.
[[noreturn]] void fail_with(std::string_view prefix, const ashare::market_store::MarketStoreError& error);

void run_init(const Args& args);
void run_status(const Args& args);
void run_plan_sina(const Args& args);
AsyncResult run_ingest_universe(const Args& args);
AsyncResult run_ingest_snapshot(const Args& args);
AsyncResult run_sync_sina(const Args& args);
AsyncResult run_bootstrap_history(const Args& args);

}  // namespace kestrane_market_store
