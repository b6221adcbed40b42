#include "cmd/kestrane_market_store/lease.hpp"

#include <chrono>

#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;

boost::asio::awaitable<void> wait_for_provider_lease(ashare::market_store::MarketStore& store,
                                                     std::int32_t requests_per_minute, std::string lease_owner) {
  for (;;) {
    auto lease = store.acquire_provider_request(sina_provider_id, requests_per_minute, program::now_unix_ms(),
                                                lease_owner);
    if (!lease) fail_with("Kestrane Sina rate limiter failed: ", lease.error());
    if (lease->granted) co_return;
    // The whole reported wait, not a poll: the window (or cooldown) cannot
    // open any earlier, and every ask costs the store a write transaction.
    co_await program::sleep_for(std::chrono::milliseconds(lease->wait_ms));
  }
}

}  // namespace kestrane_market_store
