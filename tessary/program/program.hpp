// The shell every Kestrane program runs in: start-up, its arguments, its one
// document, the fatal path, and the single-threaded event loop that
// asynchronous commands run on.
//
// Nothing is ever written to standard error. A fatal failure prints one line
// on standard output, flushes it and aborts. An exception that escapes to
// std::terminate takes the same path with its what() text. One function writes
// every such failure line, whichever way it comes (fatal, must, an escaped
// exception, an error left to the event loop), and it writes one line of
// valid UTF-8 whatever the text holds (tessary::text::one_line): a line feed
// in an echoed symbol comes out as the two characters \n. Only a program's
// own usage text, which echoes nothing, takes several lines (fatal_usage).
//
// Only programs end the process: `fatal` and `must` are for `cmd/`, never for
// a package, whose steps return their errors so that a second program or the
// long-running service can call them.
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
#include <type_traits>
#include <vector>

#include "tessary/json/json.hpp"

namespace tessary::program {

// A program's arguments after its name: the command word, where it has one,
// is element 0.
using Args = std::vector<std::string>;

Args arguments(int argc, char** argv);

// How a program prints its one document.
enum class Layout {
  Compact,   // one line
  Indented,  // indented by two spaces
};

// Prints the document in `layout`, followed by a line feed, and flushes it.
void print_document(const tessary::json::Value& document, Layout layout);

// Prints `text` and a line feed on standard output and flushes it.
void print_line(std::string_view text);

// Prints `text` as one line on standard output, flushes, and aborts the process.
// Every abort of the shell (these two, and an escaped exception) first marks
// the process not dumpable, so it leaves no core file behind.
[[noreturn]] void fatal(std::string_view text);

// Prints the program's usage text as it stands (it may take several lines),
// flushes, and aborts the process. For compiled-in usage texts only.
[[noreturn]] void fatal_usage(std::string_view usage);

// The value of a step that succeeded; otherwise the failure line `prefix`
// followed by the error's message, and abort. For programs only, like LLVM's
// ExitOnError: `must(prefix, step(...))` is the one line where a program turns
// a step's error into its own failure line.
template <class T, class E>
T must(std::string_view prefix, std::expected<T, E> result) {
  if (!result) {
    std::string line(prefix);
    line += result.error().message();
    fatal(line);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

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

// The clock a step that waits reads and sleeps on (retry pauses, lease waits):
// the wall clock and the event loop's timer unless a test gives its own, so
// that a wait of minutes is tested without a moment passing. A coroutine
// defaults its Clock parameter as `Clock()`, never `= {}`: g++ 12 destroys a
// braced default argument of a coroutine twice.
struct Clock {
  std::function<std::int64_t()> now_unix_ms = &tessary::program::now_unix_ms;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep_for = &tessary::program::sleep_for;
};

}  // namespace tessary::program
