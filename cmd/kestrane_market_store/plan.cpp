#include "cmd/kestrane_market_store/commands.hpp"

namespace kestrane_market_store {

// Not built yet: answers as an unknown command does.
void run_plan_sina(const Args&) { abort_with_usage(); }

}  // namespace kestrane_market_store
