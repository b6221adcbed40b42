// coverage and cursor: the two reads of the ledger.
#include "cmd/kestrane_evidence_store/commands.hpp"

namespace kestrane_evidence_store {

void run_coverage(const Args& args) {
  if (args.size() != 5) abort_with_usage();
  auto store = open_store(args[1]);
  auto coverage = store.evidence_dataset_coverage(args[2], args[3], args[4]);
  store.close();
  if (!coverage) fail_with("Kestrane evidence coverage read failed: ", coverage.error());
  print_document(to_json(*coverage));
}

void run_cursor(const Args& args) {
  if (args.size() != 5) abort_with_usage();
  auto store = open_store(args[1]);
  auto cursor = store.evidence_import_cursor(args[2], args[3], args[4]);
  store.close();
  if (!cursor) fail_with("Kestrane evidence cursor read failed: ", cursor.error());
  // The whole document is null when the symbol has no cursor yet.
  print_document(*cursor ? to_json(**cursor) : tessary::json::Value());
}

}  // namespace kestrane_evidence_store
