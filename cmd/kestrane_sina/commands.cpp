/*
 * Turns a refused rate or a failed client creation into one failure line and an abort, so callers
 * go on only with a usable value.
 */
#include "cmd/kestrane_sina/commands.hpp"

namespace kestrane_sina {

namespace program = tessary::program;
namespace sina = ashare::sina_provider;

namespace {

// One prefix for both functions, so a configuration failure reads alike from either.
constexpr std::string_view configuration_failure = "Kestrane Sina configuration failed: ";

}  // namespace

void check_requests_per_minute(int requests_per_minute) {
  program::must(configuration_failure, sina::validate_requests_per_minute(requests_per_minute));
}

sina::SinaClient make_client(int requests_per_minute) {
  return program::must(configuration_failure, sina::SinaClient::create(sina::market_centre_endpoint,
                                                                       requests_per_minute,
                                                                       sina::kline_endpoint_money));
}

}  // namespace kestrane_sina
