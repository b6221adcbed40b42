// The shell every Kestrane program runs in: start-up, the fatal path, and the
// single-threaded event loop that asynchronous commands run on.
//
// Nothing is ever written to standard error. A fatal failure prints one line
// (a usage text may take several) on standard output, flushes it and aborts.
// An exception that escapes to std::terminate takes the same path with its
// what() text.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessary::program {

// Prints `text` and a line feed on standard output and flushes it.
void print_line(std::string_view text);

// Prints `text` as one line on standard output, flushes, and aborts the process.
[[noreturn]] void fatal(std::string_view text);

// Loads the system TLS library and creates the TLS client context that the
// program's HTTPS requests rely on. Prints "failed to initialize SSL client
// context" and aborts when it cannot.
void init_tls_client_context();

// An error that a command leaves to the event loop: its text is printed as one
// line and the process exits with status 1.
struct Unhandled {
  std::string text;
};

using AsyncMain = std::function<boost::asio::awaitable<std::expected<void, Unhandled>>()>;

// Runs `main` to completion on one single-threaded event loop and returns the
// process exit status: 0 on success, 1 after printing an unhandled error.
int run_event_loop(AsyncMain main);

// Sleeps on the running event loop.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Wall clock as Unix milliseconds.
std::int64_t now_unix_ms();

}  // namespace tessary::program
