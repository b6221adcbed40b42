/*
 * Opens the market store at schema version 3, writes result documents in compact form, and ends
 * the run with either the usage text or a store error behind a prefix.
 */
#include "cmd/kestrane_evidence_store/commands.hpp"

#include <utility>

#include "tessary/program/program.hpp"

namespace kestrane_evidence_store {

namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::MarketStoreError;
using ashare::market_store::SchemaTarget;

std::string usage_text() {
  return "Usage:\n"
         "  kestrane_evidence_store record <DB> <PROVIDER> <DATASET> <CATEGORY> <SYMBOL> <EFFECTIVE_AT> "
         "<RETRIEVED_UNIX_MS> <SOURCE_URI> <RAW_PATH> <SHA256> <EVIDENCE_STATE> <CURSOR_STATUS> <DETAIL> "
         "<CURSOR_DETAIL>\n"
         "  kestrane_evidence_store coverage <DB> <PROVIDER> <DATASET> <CATEGORY>\n"
         "  kestrane_evidence_store cursor <DB> <PROVIDER> <DATASET> <SYMBOL>";
}

void abort_with_usage() { program::fatal(usage_text()); }

// The prefix and the store's message are joined with nothing between them, so the prefix must
// bring its own colon and space.
void fail_with(std::string_view prefix, const MarketStoreError& error) {
  std::string line(prefix);
  line += error.message();
  program::fatal(line);
}

MarketStore open_store(std::string_view path) {
  auto store = MarketStore::open(path, SchemaTarget::Version3);
  // fail_with must not return: a failed open holds no store, and the next line dereferences it.
  if (!store) fail_with("Kestrane evidence store failed to open: ", store.error());
  return std::move(*store);
}

void print_document(const tessary::json::Value& document) {
  program::print_line(tessary::json::write_compact(document));
}

}  // namespace kestrane_evidence_store
