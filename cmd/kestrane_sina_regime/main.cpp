// kestrane_sina_regime: Sina market-regime evidence, one compact line per
// command: the industry catalog, one industry node, the broad-market proxies,
// full-market breadth (live or from a saved snapshot), and the bundles of a
// bounded probe and of a whole import. With KESTRANE_MARKET_DB set, every
// request waits for that store's shared per-minute lease.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace program = tessary::program;
namespace srp = ashare::sina_regime_provider;
using program::Args;

namespace {

using CommandResult = std::expected<void, program::Unhandled>;

constexpr std::string_view usage =
    "Usage:\n"
    "  kestrane_sina_regime catalog [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime broad <YYYY-MM-DD> [SESSIONS] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime breadth <YYYY-MM-DD> [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime breadth-snapshot <YYYY-MM-DD> <SNAPSHOT_JSON>\n"
    "  kestrane_sina_regime industry <YYYY-MM-DD> <NODE> <NAME> [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime probe <YYYY-MM-DD> <NODE> <NAME> [SESSIONS] [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime import <YYYY-MM-DD> [MAX_INDUSTRIES] [MAX_PAGES] [SESSIONS] [REQUESTS_PER_MINUTE]";

constexpr int default_sessions = 80;
constexpr int default_industry_pages = 10;
constexpr int default_probe_pages = 2;
constexpr int default_max_industries = 31;

// Argument `index` read as a 32-bit integer when it was given, else the default.
int int_arg(const Args& args, std::size_t index, int fallback, std::string_view name) {
  return index < args.size() ? tessary::cli::int32_argument(args[index], name) : fallback;
}

// Argument counts after the program name, the command word included.
void require_count(const Args& args, std::size_t least, std::size_t most) {
  if (args.size() < least || args.size() > most) program::fatal_usage(usage);
}

srp::SinaRegimeClient client(int requests_per_minute) {
  std::optional<std::string> store_path;
  // Set at all, even to the empty text, means "share this store's budget".
  if (const char* value = std::getenv("KESTRANE_MARKET_DB")) store_path = std::string(value);
  return program::must("Kestrane Sina regime configuration failed: ",
                       srp::SinaRegimeClient::create(requests_per_minute, std::move(store_path)));
}

template <class Record>
void print(const Record& record) {
  program::print_document(tessary::json::to_json(record), program::Layout::Compact);
}

std::uint64_t now() { return static_cast<std::uint64_t>(program::now_unix_ms()); }

// The store is closed before an error reaches main.
template <class T>
std::optional<program::Unhandled> failed(srp::SinaRegimeClient& regime, const srp::RegimeResult<T>& result) {
  if (result) return std::nullopt;
  regime.close();
  return program::Unhandled{result.error().message()};
}

// catalog [RPM]
boost::asio::awaitable<CommandResult> run_catalog(const Args& args) {
  require_count(args, 1, 2);
  const int rpm = int_arg(args, 1, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  srp::SinaRegimeClient regime = client(rpm);
  auto catalog = program::must("Sina industry catalog failed: ", co_await regime.fetch_industry_catalog());
  print(catalog);
  regime.close();
  co_return CommandResult{};
}

// broad SESSION [SESSIONS] [RPM]
boost::asio::awaitable<CommandResult> run_broad(const Args& args) {
  require_count(args, 2, 4);
  // Echoed in the record even when every proxy fails on its form.
  tessary::cli::utf8_argument(args[1], "SESSION");
  const int sessions = int_arg(args, 2, default_sessions, "SESSIONS");
  const int rpm = int_arg(args, 3, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  srp::SinaRegimeClient regime = client(rpm);
  auto broad = co_await regime.fetch_broad_market(args[1], sessions);
  if (auto error = failed(regime, broad)) co_return std::unexpected(std::move(*error));
  print(*broad);
  regime.close();
  co_return CommandResult{};
}

// breadth SESSION [RPM]
boost::asio::awaitable<CommandResult> run_breadth(const Args& args) {
  require_count(args, 2, 3);
  const int rpm = int_arg(args, 2, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  srp::SinaRegimeClient regime = client(rpm);
  auto breadth = co_await regime.fetch_breadth(args[1]);
  if (auto error = failed(regime, breadth)) co_return std::unexpected(std::move(*error));
  print(*breadth);
  regime.close();
  co_return CommandResult{};
}

// breadth-snapshot SESSION SNAPSHOT_JSON: no client, no store, no request.
CommandResult run_breadth_snapshot(const Args& args) {
  require_count(args, 3, 3);
  auto breadth = srp::breadth_from_snapshot_file(args[1], args[2]);
  if (!breadth) {
    if (breadth.error().kind == srp::SnapshotBreadthStage::Normalize) {
      return std::unexpected(program::Unhandled{breadth.error().message()});
    }
    program::fatal(breadth.error().message());
  }
  print(*breadth);
  return CommandResult{};
}

// industry SESSION NODE NAME [MAX_PAGES] [RPM]
boost::asio::awaitable<CommandResult> run_industry(const Args& args) {
  require_count(args, 4, 6);
  // Echoed in every mapping of the record.
  tessary::cli::utf8_argument(args[3], "NAME");
  const int max_pages = int_arg(args, 4, default_industry_pages, "MAX_PAGES");
  const int rpm = int_arg(args, 5, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  srp::SinaRegimeClient regime = client(rpm);
  auto industry = co_await regime.fetch_industry(srp::industry_definition(args[2], args[3]), args[1], max_pages);
  if (auto error = failed(regime, industry)) co_return std::unexpected(std::move(*error));
  print(*industry);
  regime.close();
  co_return CommandResult{};
}

// probe SESSION NODE NAME [SESSIONS] [MAX_PAGES] [RPM]: one industry node and
// no breadth.
boost::asio::awaitable<CommandResult> run_probe(const Args& args) {
  require_count(args, 4, 7);
  tessary::cli::utf8_argument(args[1], "SESSION");
  tessary::cli::utf8_argument(args[3], "NAME");
  const int sessions = int_arg(args, 4, default_sessions, "SESSIONS");
  const int max_pages = int_arg(args, 5, default_probe_pages, "MAX_PAGES");
  const int rpm = int_arg(args, 6, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  srp::SinaRegimeClient regime = client(rpm);
  auto broad = co_await regime.fetch_broad_market(args[1], sessions);
  if (auto error = failed(regime, broad)) co_return std::unexpected(std::move(*error));
  auto catalog = co_await regime.fetch_industry_catalog();
  if (auto error = failed(regime, catalog)) co_return std::unexpected(std::move(*error));
  auto industry = co_await regime.fetch_industry(srp::industry_definition(args[2], args[3]), args[1], max_pages);
  if (auto error = failed(regime, industry)) co_return std::unexpected(std::move(*error));
  std::vector<srp::SinaIndustryEvidence> industries;
  industries.push_back(std::move(*industry));
  const auto bundle = srp::regime_industry_bundle(now(), rpm, std::move(*broad), std::nullopt, std::move(*catalog),
                                                  std::move(industries), {"breadth-not-requested-by-bounded-probe"});
  print(bundle);
  regime.close();
  co_return CommandResult{};
}

// import SESSION [MAX_INDUSTRIES] [MAX_PAGES] [SESSIONS] [RPM]: every regime
// input and the first MAX_INDUSTRIES industries of the catalog.
boost::asio::awaitable<CommandResult> run_import(const Args& args) {
  require_count(args, 2, 6);
  tessary::cli::utf8_argument(args[1], "SESSION");
  const int max_industries = int_arg(args, 2, default_max_industries, "MAX_INDUSTRIES");
  const int max_pages = int_arg(args, 3, default_industry_pages, "MAX_PAGES");
  const int sessions = int_arg(args, 4, default_sessions, "SESSIONS");
  const int rpm = int_arg(args, 5, srp::default_requests_per_minute, "REQUESTS_PER_MINUTE");
  // Checked only once every argument has been read.
  if (max_industries < 1 || max_industries > default_max_industries) {
    program::fatal("MAX_INDUSTRIES must be between 1 and 31");
  }
  srp::SinaRegimeClient regime = client(rpm);
  auto broad = co_await regime.fetch_broad_market(args[1], sessions);
  if (auto error = failed(regime, broad)) co_return std::unexpected(std::move(*error));
  auto breadth = co_await regime.fetch_breadth(args[1]);
  if (auto error = failed(regime, breadth)) co_return std::unexpected(std::move(*error));
  auto catalog = co_await regime.fetch_industry_catalog();
  if (auto error = failed(regime, catalog)) co_return std::unexpected(std::move(*error));

  // An industry that fails is recorded and the import goes on.
  const std::size_t listed = catalog->industries.size();
  const std::size_t bound = std::min(static_cast<std::size_t>(max_industries), listed);
  std::vector<srp::SinaIndustryEvidence> industries;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < bound; ++i) {
    const srp::SinaIndustryDefinition& definition = catalog->industries[i];
    auto industry = co_await regime.fetch_industry(definition, args[1], max_pages);
    if (industry) {
      industries.push_back(std::move(*industry));
    } else {
      failures.push_back(definition.node + ": " + industry.error().message());
    }
  }
  if (bound < listed) failures.push_back("bounded-import-did-not-request-all-industries");

  const auto bundle = srp::regime_industry_bundle(now(), rpm, std::move(*broad), std::move(*breadth),
                                                  std::move(*catalog), std::move(industries), std::move(failures));
  print(bundle);
  regime.close();
  co_return CommandResult{};
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is chosen: every command but breadth-snapshot sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);
  if (args.empty()) program::fatal_usage(usage);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<CommandResult> {
    const std::string& command = args[0];
    if (command == "catalog") co_return co_await run_catalog(args);
    if (command == "broad") co_return co_await run_broad(args);
    if (command == "breadth") co_return co_await run_breadth(args);
    if (command == "breadth-snapshot") co_return run_breadth_snapshot(args);
    if (command == "industry") co_return co_await run_industry(args);
    if (command == "probe") co_return co_await run_probe(args);
    if (command == "import") co_return co_await run_import(args);
    program::fatal("unknown kestrane_sina_regime command: " + command);
  });
}
