// kestrane_exchange_evidence: the SSE and SZSE official evidence of one
// six-digit symbol at a caller-given effective date, printed as one compact
// line, or the provider's fixed capability. The symbol and the date go to the
// provider exactly as typed; it checks them before the first request.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;
namespace exchange = ashare::exchange_evidence_provider;
using program::Args;

namespace {

constexpr std::string_view usage = "Usage: kestrane_exchange_evidence <sse|szse|capability> [symbol effective_at]";

// Read once per run, after the command is chosen and before the fetch; every
// record of the run carries it.
std::uint64_t retrieved_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, program::now_unix_ms())); }

}  // namespace

int main(int argc, char** argv) {
  // Before the command line is looked at, as in every program that sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    // Command words match exactly, in lower case.
    if (args.size() == 1 && args[0] == "capability") {
      program::print_document(tessary::json::to_json(exchange::exchange_official_capability_v1()),
                              program::Layout::Compact);
    } else if (args.size() == 3 && (args[0] == "sse" || args[0] == "szse")) {
      const bool sse = args[0] == "sse";
      const std::uint64_t retrieved = retrieved_now();
      std::string symbol = args[1];
      std::string effective_at = args[2];
      // One co_await a statement: g++ 12 mishandles the result of co_await
      // inside a conditional expression.
      exchange::ExchangeResult<exchange::ExchangeOfficialEvidenceV1> evidence;
      if (sse) {
        evidence =
            co_await exchange::fetch_sse_official_evidence_v1(std::move(symbol), std::move(effective_at), retrieved);
      } else {
        evidence =
            co_await exchange::fetch_szse_official_evidence_v1(std::move(symbol), std::move(effective_at), retrieved);
      }
      const std::string_view prefix = sse ? "Kestrane SSE official evidence acquisition failed: "
                                          : "Kestrane SZSE official evidence acquisition failed: ";
      program::print_document(tessary::json::to_json(program::must(prefix, std::move(evidence))),
                              program::Layout::Compact);
    } else {
      program::fatal(usage);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
