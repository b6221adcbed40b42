// kestrane_regime: CSI regime evidence on the command line. Prints the CSI All
// Share benchmark, full-market breadth, or a bundle of the benchmark, the
// eleven industry indices relative to it and (for `all`) breadth, each as one
// compact line. It decides nothing, and uses no store, file or lease. Every
// argument but the date is checked before the first request; the date's form
// is judged only once the data it applies to has been fetched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/regime_provider/regime_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;
namespace regime = ashare::regime_provider;
using program::Args;

namespace {

constexpr std::string_view top_usage = "Usage: kestrane_regime <benchmark|breadth|industry|all> [arguments]";
constexpr std::string_view benchmark_usage =
    "Usage: kestrane_regime benchmark <COMPLETED_THROUGH> [SESSIONS] [REQUESTS_PER_MINUTE]";
constexpr std::string_view breadth_usage = "Usage: kestrane_regime breadth <YYYY-MM-DD> [REQUESTS_PER_MINUTE]";
constexpr std::string_view industry_usage =
    "Usage: kestrane_regime industry <COMPLETED_THROUGH> [SESSIONS] [REQUESTS_PER_MINUTE]";
constexpr std::string_view all_usage = "Usage: kestrane_regime all <YYYY-MM-DD> [SESSIONS] [REQUESTS_PER_MINUTE]";

constexpr std::string_view benchmark_failed = "Kestrane benchmark evidence failed: ";
constexpr std::string_view breadth_failed = "Kestrane breadth evidence failed: ";

struct Settings {
  std::string date;
  int sessions = regime::default_sessions;
  int requests_per_minute = regime::default_requests_per_minute;
};

// DATE [SESSIONS] [REQUESTS_PER_MINUTE] after the command word (breadth: no
// SESSIONS). SESSIONS is the Sina client's to range-check.
Settings settings(const Args& args, std::string_view usage, bool takes_sessions) {
  const std::size_t most = takes_sessions ? 4 : 3;
  if (args.size() < 2 || args.size() > most) program::fatal_usage(usage);
  Settings out;
  out.date = args[1];
  std::size_t next = 2;
  if (takes_sessions && args.size() > next) out.sessions = tessary::cli::int32_argument(args[next++], "SESSIONS");
  if (args.size() > next) out.requests_per_minute = tessary::cli::int32_argument(args[next], "REQUESTS_PER_MINUTE");
  return out;
}

regime::RegimeEvidenceClient client(const Settings& s) {
  return program::must("Kestrane regime configuration failed: ",
                       regime::RegimeEvidenceClient::create(s.requests_per_minute));
}

template <class Record>
void print(const Record& record) {
  program::print_document(tessary::json::to_json(record), program::Layout::Compact);
}

boost::asio::awaitable<void> run_benchmark(const Args& args) {
  const Settings s = settings(args, benchmark_usage, true);
  const regime::RegimeEvidenceClient provider = client(s);
  print(program::must(benchmark_failed, co_await provider.fetch_benchmark(s.date, s.sessions)));
}

boost::asio::awaitable<void> run_breadth(const Args& args) {
  const Settings s = settings(args, breadth_usage, false);
  const regime::RegimeEvidenceClient provider = client(s);
  print(program::must(breadth_failed, co_await provider.fetch_breadth(s.date)));
}

// The benchmark is required: without it no industry is fetched.
boost::asio::awaitable<void> run_industry(const Args& args) {
  const Settings s = settings(args, industry_usage, true);
  const regime::RegimeEvidenceClient provider = client(s);
  regime::CsiAllShareRegimeEvidence benchmark =
      program::must(benchmark_failed, co_await provider.fetch_benchmark(s.date, s.sessions));
  regime::IndustryFetch industries = co_await provider.fetch_industries(s.date, benchmark, s.sessions);
  print(regime::regime_industry_bundle(regime::unix_ms_now(), s.requests_per_minute, std::move(benchmark), std::nullopt,
                                       std::move(industries.records), industries.failures));
}

// Never fails once its arguments and client are accepted: each source that
// fails is named in the bundle and the rest go on.
boost::asio::awaitable<void> run_all(const Args& args) {
  const Settings s = settings(args, all_usage, true);
  const regime::RegimeEvidenceClient provider = client(s);
  std::vector<std::string> failures;

  std::optional<regime::CsiAllShareRegimeEvidence> benchmark;
  auto fetched_benchmark = co_await provider.fetch_benchmark(s.date, s.sessions);
  if (fetched_benchmark) {
    benchmark = std::move(*fetched_benchmark);
  } else {
    failures.push_back("csi-all-share-benchmark: " + fetched_benchmark.error().message());
  }

  std::optional<regime::FullMarketBreadthEvidence> breadth;
  auto fetched_breadth = co_await provider.fetch_breadth(s.date);
  if (fetched_breadth) {
    breadth = std::move(*fetched_breadth);
  } else {
    failures.push_back("full-market-breadth: " + fetched_breadth.error().message());
  }

  std::vector<regime::IndustryRelativeEvidence> records;
  if (benchmark) {
    regime::IndustryFetch industries = co_await provider.fetch_industries(s.date, *benchmark, s.sessions);
    records = std::move(industries.records);
    failures.insert(failures.end(), industries.failures.begin(), industries.failures.end());
  } else {
    failures.emplace_back("csi-industry-index-family: benchmark unavailable");
  }

  print(regime::regime_industry_bundle(regime::unix_ms_now(), s.requests_per_minute, std::move(benchmark),
                                       std::move(breadth), std::move(records), failures));
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is chosen, as in every program that sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    if (args.empty()) program::fatal_usage(top_usage);
    // Command words match exactly, in lower case.
    const std::string& command = args[0];
    if (command == "benchmark") {
      co_await run_benchmark(args);
    } else if (command == "breadth") {
      co_await run_breadth(args);
    } else if (command == "industry") {
      co_await run_industry(args);
    } else if (command == "all") {
      co_await run_all(args);
    } else {
      program::fatal("unknown kestrane_regime command: " + command);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
