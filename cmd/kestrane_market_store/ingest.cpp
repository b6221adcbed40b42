#include "cmd/kestrane_market_store/commands.hpp"

namespace kestrane_market_store {

// Not built yet: answers as an unknown command does.
AsyncResult run_ingest_universe(const Args&) { abort_with_usage(); }
AsyncResult run_ingest_snapshot(const Args&) { abort_with_usage(); }

}  // namespace kestrane_market_store
