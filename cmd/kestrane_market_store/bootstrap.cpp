// `bootstrap-sina-history`: per-symbol daily K-line history for the cached
// universe (or a selection of it), one symbol at a time under the store's
// shared request lease, each fetched history kept as a raw file and ingested.
#include <string>

#include "ashare/selection/selection.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace sina = ashare::sina_provider;
namespace sync = ashare::sina_store_sync;
using ashare::selection::SelectionError;

namespace {

// The program's own line for each way a selection file can fail.
std::string selection_failure(const SelectionError& error) {
  switch (error.kind) {
    case SelectionError::Kind::Unreadable:
      return "Kestrane could not read history selection: " + error.text;
    case SelectionError::Kind::NotJson:
      return "Kestrane history selection is not valid JSON";
    case SelectionError::Kind::NoCandidates:
      return "Kestrane history selection must contain a candidates array";
    case SelectionError::Kind::MissingSymbol:
    case SelectionError::Kind::DuplicateSymbol:  // dropped silently, never reported
      break;
  }
  return "Kestrane history selection candidate is missing symbol";
}

void print_progress(const sync::SinaHistoryBootstrap& so_far) {
  program::print_line("history progress imported=" + std::to_string(so_far.imported) +
                      " attempted=" + std::to_string(so_far.attempted) + " skipped=" + std::to_string(so_far.skipped) +
                      " failures=" + std::to_string(so_far.failures.size()));
}

}  // namespace

AsyncResult run_bootstrap_history(const Args& args) {
  if (args.size() < 4 || args.size() > 8) program::fatal_usage(usage_text);
  // Every argument but the store path (the store's own to judge) is judged
  // before the raw directory is made and the store opened, so a refused
  // command line leaves nothing behind. The directory turns up in failure
  // lines of the summary, the cut-off in the summary, the lease owners and the
  // cursors; a cut-off that is no day would fail every import only after its
  // request.
  sync::HistoryBootstrapRequest request;
  request.raw_dir = tessary::cli::utf8_argument(args[2], "RAW_DIR");
  request.completed_through = tessary::cli::date_argument(args[3], "COMPLETED_THROUGH");
  if (args.size() > 4) request.sessions = tessary::cli::int32_argument(args[4], "SESSIONS");
  if (args.size() > 5) request.requests_per_minute = tessary::cli::int32_argument(args[5], "REQUESTS_PER_MINUTE");
  if (args.size() > 6) request.max_symbols = tessary::cli::int32_argument(args[6], "MAX_SYMBOLS");
  if (request.max_symbols <= 0) program::fatal("MAX_SYMBOLS must be positive");
  if (request.sessions <= 0) program::fatal("SESSIONS must be positive");
  program::must("Kestrane Sina configuration failed: ",
                sina::validate_requests_per_minute(request.requests_per_minute));
  if (args.size() > 7) {
    auto selection = ashare::selection::read_selection_symbols(args[7], ashare::selection::Duplicates::Drop);
    if (!selection) program::fatal(selection_failure(selection.error()));
    request.selection = std::move(*selection);
  }

  if (auto made = sync::make_raw_directory(request.raw_dir); !made) {
    co_return std::unexpected(program::Unhandled{made.error().message()});
  }
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  auto universe = program::must("Kestrane could not read cached universe: ", store.securities(sina::provider_id));
  if (universe.empty()) program::fatal("Kestrane Sina history bootstrap requires a cached security universe");
  const sina::SinaClient client = program::must(
      "Kestrane Sina configuration failed: ",
      sina::SinaClient::new_externally_rate_limited(sina::market_centre_endpoint, request.requests_per_minute,
                                                    sina::kline_endpoint_quotes));
  print(program::must("", co_await sync::bootstrap_history(store, std::move(universe), std::move(request),
                                                           sync::history_attempt(client), print_progress)));
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
