// One outside program run to completion with its standard output and standard
// error captured as text, on the service's event loop.
//
// The program gets its argument vector directly (no shell), the service's
// environment and working directory, /dev/null as standard input, and no
// descriptor of the service's beyond the two pipes. It runs in a process group
// of its own, so that at its deadline or when an output stream passes its cap
// the whole group is ended: SIGTERM, then SIGKILL after a grace period. It never
// outlives the service: it is killed (SIGKILL) when the service dies, however
// the service dies, and end_running_processes ends every group still running
// when the service leaves on its own. Nothing
// here fails towards the caller: a pipe, start or read failure becomes exit
// code -1 and empty texts, a stream that is not UTF-8 an empty text.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ashare::app_service {

struct ProcessLimits {
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
  std::size_t output_cap = std::size_t{64} << 20;  // per stream
};

enum class ProcessOutcome {
  Completed,       // the program exited and both streams reached their end
  TimedOut,        // the deadline came first; the group was ended
  OutputExceeded,  // a stream passed the cap; the group was ended
};

struct ProcessCapture {
  int exit_code = -1;  // 128 + the signal for a program ended by one
  std::string out;
  std::string err;
  ProcessOutcome outcome = ProcessOutcome::Completed;
};

// A path holding "/" is used as it stands; a bare name is looked up on PATH.
boost::asio::awaitable<ProcessCapture> run_process_capture(std::string program, std::vector<std::string> args,
                                                           ProcessLimits limits = {});

// Ends the group of every program run_process_capture is still running, as at
// a deadline: SIGTERM, then SIGKILL to the groups still there after `grace`.
boost::asio::awaitable<void> end_running_processes(std::chrono::milliseconds grace);

}  // namespace ashare::app_service
