// The wait for a lease from the store's shared request budget.
#include <chrono>

#include "ashare/market_store/market_store.hpp"
#include "tessary/program/program.hpp"

namespace ashare::market_store {

boost::asio::awaitable<StoreResult<void>> wait_for_provider_lease(MarketStore& store, std::string provider,
                                                                  std::int32_t requests_per_minute,
                                                                  std::string lease_owner,
                                                                  std::optional<std::chrono::milliseconds> longest_sleep,
                                                                  tessary::program::Clock clock) {
  for (;;) {
    auto lease = store.acquire_provider_request(provider, requests_per_minute, clock.now_unix_ms(), lease_owner);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    if (lease->granted) co_return StoreResult<void>{};
    // The whole reported wait, not a poll: the window (or cooldown) cannot
    // open any earlier, and every ask costs the store a write transaction.
    std::chrono::milliseconds wait(lease->wait_ms);
    if (longest_sleep && wait > *longest_sleep) wait = *longest_sleep;
    co_await clock.sleep_for(wait);
  }
}

}  // namespace ashare::market_store
