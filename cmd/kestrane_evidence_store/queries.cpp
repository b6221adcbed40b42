// coverage and cursor: the two reads of the ledger.
#include "ashare/market_store/market_store.hpp"
#include "cmd/kestrane_evidence_store/commands.hpp"

namespace kestrane_evidence_store {

namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

void run_coverage(const Args& args) {
  // The count includes the command word: args[0] is "coverage", args[1] the store path, and the
  // three ledger keys follow.
  if (args.size() != 5) program::fatal_usage(usage_text);
  require_utf8_texts(args, {{2, "PROVIDER"}, {3, "DATASET"}, {4, "CATEGORY"}});
  auto store = program::must(open_failure, MarketStore::open(args[1], SchemaTarget::Version3));
  auto coverage = store.evidence_dataset_coverage(args[2], args[3], args[4]);
  // The result is held unjudged until the store is closed, because must ends the program on a
  // failed read and a close placed after it would be skipped.
  store.close();
  program::print_document(to_json(program::must("Kestrane evidence coverage read failed: ", std::move(coverage))),
                          program::Layout::Compact);
}

void run_cursor(const Args& args) {
  if (args.size() != 5) program::fatal_usage(usage_text);
  // The store path at args[1] is left out of this check; it is neither a ledger key nor echoed.
  require_utf8_texts(args, {{2, "PROVIDER"}, {3, "DATASET"}, {4, "SYMBOL"}});
  auto store = program::must(open_failure, MarketStore::open(args[1], SchemaTarget::Version3));
  auto cursor = store.evidence_import_cursor(args[2], args[3], args[4]);
  store.close();
  // must stops only on a failed read. A symbol without a cursor is a successful read holding an
  // empty optional, so it passes through here.
  const auto found = program::must("Kestrane evidence cursor read failed: ", std::move(cursor));
  // The whole document is null when the symbol has no cursor yet.
  program::print_document(found ? to_json(*found) : tessary::json::Value(), program::Layout::Compact);
}

}  // namespace kestrane_evidence_store
