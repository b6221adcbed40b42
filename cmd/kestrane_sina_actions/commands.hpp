// The fetch command of kestrane_sina_actions and its rate argument.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "tessary/program/program.hpp"

namespace kestrane_sina_actions {

inline constexpr std::string_view usage =
    "Usage: kestrane_sina_actions capability | fetch <sh|sz|bjSYMBOL> [REQUESTS_PER_MINUTE]";

// The rate argument as a signed 32-bit integer, or the failure line
// "REQUESTS_PER_MINUTE must be an integer between 1 and 30" and abort. The
// range is the client's to check.
int parse_rpm(std::string_view text);

// `args` holds "fetch" and what follows it. Prints the bundle of the symbol,
// whatever its coverage says, or one failure line and aborts.
boost::asio::awaitable<void> run_fetch(const tessary::program::Args& args);

}  // namespace kestrane_sina_actions
