#include "cmd/kestrane_sina/commands.hpp"

#include "tessary/cli/cli.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_sina {

namespace program = tessary::program;
namespace sina = ashare::sina_provider;

void fail_with(std::string_view prefix, const sina::SinaProviderError& error) {
  std::string line(prefix);
  line += error.message();
  program::fatal(line);
}

void check_requests_per_minute(int requests_per_minute) {
  if (auto valid = sina::validate_requests_per_minute(requests_per_minute); !valid) {
    fail_with("Kestrane Sina configuration failed: ", valid.error());
  }
}

sina::SinaClient make_client(int requests_per_minute) {
  auto client = sina::SinaClient::create(sina::market_centre_endpoint, requests_per_minute, sina::kline_endpoint_money);
  if (!client) fail_with("Kestrane Sina configuration failed: ", client.error());
  return std::move(*client);
}

void print_document(const tessary::json::Value& document) {
  program::print_line(tessary::json::write_compact(document));
}

}  // namespace kestrane_sina
