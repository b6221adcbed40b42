// The commands of kestrane_sina_fundamentals and the argument operations they
// share. Each command reads its integer arguments (REPORT_LIMIT before
// REQUESTS_PER_MINUTE), builds the program's client, which checks the rate,
// and leaves the symbol, dataset and report limit to the provider, which
// checks them before its first pause. It prints one compact document, or one
// failure line and aborts.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_sina_fundamentals {

// The command word is element 0.
using tessary::program::Args;

inline constexpr std::string_view general_usage =
    "Usage: kestrane_sina_fundamentals <report|valuation|all> [arguments]";
inline constexpr std::string_view report_usage =
    "Usage: kestrane_sina_fundamentals report <SYMBOL> <DATASET> [REPORT_LIMIT] [REQUESTS_PER_MINUTE]";
inline constexpr std::string_view valuation_usage =
    "Usage: kestrane_sina_fundamentals valuation <SYMBOL> [REQUESTS_PER_MINUTE]";
inline constexpr std::string_view all_usage =
    "Usage: kestrane_sina_fundamentals all <SYMBOL> [REPORT_LIMIT] [REQUESTS_PER_MINUTE]";

// The argument as a signed 32-bit integer, or "<name> must be an integer" and
// abort.
std::int32_t parse_int_argument(std::string_view text, std::string_view name);

// The client of this program (the current quotes API host, the quote list, no
// time-out of its own), or the configuration failure line and abort.
ashare::sina_fundamentals_provider::SinaFundamentalsClient configured_client(int requests_per_minute);

boost::asio::awaitable<void> run_report(const Args& args);
boost::asio::awaitable<void> run_valuation(const Args& args);
boost::asio::awaitable<void> run_all(const Args& args);

}  // namespace kestrane_sina_fundamentals
