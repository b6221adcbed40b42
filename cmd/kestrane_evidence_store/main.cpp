// kestrane_evidence_store: records evidence artifacts in the market store's
// ledger and reads back dataset coverage and import cursors. Synchronous: it
// sends no request, so it needs neither TLS nor an event loop.
//
// The ledger accepts the policy-evidence categories of
// ashare::policy_evidence::required_categories, a list fixed at compile time,
// so it is in place before any argument is read.
#include <string>

#include "cmd/kestrane_evidence_store/commands.hpp"

namespace program = tessary::program;
using namespace kestrane_evidence_store;

int main(int argc, char** argv) {
  const Args args = program::arguments(argc, argv);
  if (args.empty()) program::fatal_usage(usage_text);
  const std::string& command = args[0];
  if (command == "record") {
    run_record(args);
  } else if (command == "coverage") {
    run_coverage(args);
  } else if (command == "cursor") {
    run_cursor(args);
  } else {
    program::fatal_usage(usage_text);
  }
  return 0;
}
