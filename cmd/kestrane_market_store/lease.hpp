// The wait for a request lease from the store's shared Sina request budget,
// and the time-out that the sync and bootstrap commands put around a request.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ashare/market_store/market_store.hpp"

namespace kestrane_market_store {

// Returns once the store has granted one Sina request to `lease_owner` under a
// quota of `requests_per_minute`; the caller sends its request right after.
// A refused request sleeps the wait the store reported and asks again, without
// limit. A store failure prints "Kestrane Sina rate limiter failed: " with the
// store's message and aborts.
boost::asio::awaitable<void> wait_for_provider_lease(ashare::market_store::MarketStore& store,
                                                     std::int32_t requests_per_minute, std::string lease_owner);

// Awaits `operation` for at most `limit`; nothing when the limit ran out first.
//
// The operation runs as a task of its own, so an expired one is left to finish
// in the background: it must own everything it touches (the Sina requests copy
// their client), and what it yields then is dropped.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::milliseconds limit) {
  struct Race {
    explicit Race(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::optional<T> result;
    std::exception_ptr error;
    bool settled = false;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_after(limit);
  boost::asio::co_spawn(executor, std::move(operation), [race](std::exception_ptr error, T value) {
    if (race->settled) return;
    race->settled = true;
    if (error) {
      race->error = error;
    } else {
      race->result.emplace(std::move(value));
    }
    race->timer.cancel();
  });
  // A cancel that came before the wait began would be lost; on one thread
  // nothing can settle the race between this test and the wait.
  if (!race->settled) {
    boost::system::error_code ignored;
    co_await race->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  race->settled = true;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->result);
}

}  // namespace kestrane_market_store
