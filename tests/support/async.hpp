// Runs one awaitable to its end from a plain test body.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tests::support {

// Runs `task` on a fresh single-threaded event loop until the loop runs out of
// work, and returns what the task yielded. An exception of the task reaches
// the caller; a task that never finished is std::logic_error, never a read of
// a value that is not there.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr thrown) { error = thrown; });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!out) throw std::logic_error("the awaited task never finished");
  return std::move(*out);
}

}  // namespace tests::support
