// The commands of kestrane_sina and the argument operations they share. Each
// command checks its own arguments before any request, fetches through one
// Sina client that paces itself, and prints one compact document, or prints
// one failure line and aborts.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_sina {

// For history and aggregate the command word is element 0; a snapshot's
// arguments begin with its trade date.
using tessary::program::Args;

inline constexpr std::string_view snapshot_usage = "Usage: kestrane_sina <YYYYMMDD> [REQUESTS_PER_MINUTE]";
inline constexpr std::string_view aggregate_usage =
    "Usage: kestrane_sina aggregate <SYMBOL[,SYMBOL...]> [REQUESTS_PER_MINUTE]";
inline constexpr std::string_view history_usage =
    "Usage: kestrane_sina history <SYMBOL> [SESSIONS] [REQUESTS_PER_MINUTE]";

inline constexpr std::string_view aggregate_contract = "kestrane.sina-aggregate-quotes.v1";

// The aggregate command's document: the quotes of one quote-list request.
struct AggregateQuotes {
  std::string contract = std::string(aggregate_contract);
  std::string provider_id = std::string(ashare::sina_provider::provider_id);
  std::int64_t retrieved_at_unix_ms = 0;
  int requests_per_minute = 0;
  std::vector<ashare::sina_provider::SinaAggregatedQuote> quotes;
  bool investment_ready = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = AggregateQuotes;
    return json::describe("AggregateQuotes", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("requests_per_minute", &R::requests_per_minute),
                          json::field("quotes", &R::quotes), json::field("investment_ready", &R::investment_ready));
  }
  friend bool operator==(const AggregateQuotes&, const AggregateQuotes&) = default;
};

// Aborts with "Kestrane Sina configuration failed: " and the client's message
// when the value is outside 1 to 600.
void check_requests_per_minute(int requests_per_minute);

// The client of this program: the market-centre, quote-list and money K-line
// endpoints, pausing ceil(60000 / requests_per_minute) ms before each request.
ashare::sina_provider::SinaClient make_client(int requests_per_minute);

// Every document of the program is one compact line.
inline constexpr tessary::program::Layout document_layout = tessary::program::Layout::Compact;

boost::asio::awaitable<void> run_snapshot(const Args& args);
boost::asio::awaitable<void> run_aggregate(const Args& args);
boost::asio::awaitable<void> run_history(const Args& args);

}  // namespace kestrane_sina
