// A time-out around one awaitable, on the running event loop.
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
#include <exception>
#include <memory>
#include <optional>

namespace tessary::program {

// Awaits `operation` for at most `limit`; nothing when the limit ran out first.
// An exception of the operation reaches the caller.
//
// The operation runs as a task of its own, so an expired one is left to finish
// in the background: it must own everything it touches (copy its client, as
// the Sina requests do), and what it yields then is dropped. A request that
// must really end at the limit is also given the limit as its own time-out.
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

}  // namespace tessary::program
