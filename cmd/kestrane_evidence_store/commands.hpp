// The commands of kestrane_evidence_store and what they share. Each command
// checks its own argument count, opens the store, runs its one ledger
// operation, closes the store and prints one compact document, or prints one
// failure line and aborts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"

namespace kestrane_evidence_store {

// The arguments after the program name; the command word is element 0.
using Args = std::vector<std::string>;

std::string usage_text();
[[noreturn]] void abort_with_usage();

// Opens the store at schema version 3, creating the file when it is missing, or
// prints "Kestrane evidence store failed to open: " and the store's message.
ashare::market_store::MarketStore open_store(std::string_view path);

// Prints `prefix` and the store's message, and aborts.
[[noreturn]] void fail_with(std::string_view prefix, const ashare::market_store::MarketStoreError& error);

void print_document(const tessary::json::Value& document);

void run_record(const Args& args);
void run_coverage(const Args& args);
void run_cursor(const Args& args);

}  // namespace kestrane_evidence_store
