// kestrane_sina_enrichment_import: waits until the market store holds complete
// daily history for the candidates, ranks them by price-only acquisition
// priority and fills the enrichment root with the shortlist, one accessibility
// batch and, candidate by candidate, the fundamentals, corporate-actions and
// disclosure bundles, committing two evidence artifacts per kept file. A rerun
// reuses every file already kept and sends no request for it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "ashare/selection/selection.hpp"
#include "ashare/sina_enrichment_import/sina_enrichment_import.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace asio = boost::asio;
namespace ei = ashare::sina_enrichment_import;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;
using ashare::selection::SelectionError;
using program::Unhandled;

namespace {

constexpr std::string_view usage_text =
    "Usage: kestrane_sina_enrichment_import <DB> <RAW_ROOT> <COMPLETED_THROUGH> <MAX_CANDIDATES> <DISCLOSURE_START> "
    "<DISCLOSURE_END> [REQUESTS_PER_MINUTE] [POLL_SECONDS] [SELECTION_JSON]\n"
    "\n"
    "POLL_SECONDS=0 returns before full-universe daily history completes.\n"
    "A positive value waits and rechecks without issuing provider requests.\n"
    "MAX_CANDIDATES is an explicit acquisition budget, not a policy threshold.\n"
    "SELECTION_JSON binds acquisition to its unique candidates[].symbol values.";

constexpr program::Layout layout = program::Layout::Indented;

struct RunArguments {
  std::string db;
  std::string raw_root;
  std::string completed_through;
  std::int32_t maximum_candidates = 0;
  std::string disclosure_start;
  std::string disclosure_end;
  std::int32_t requests_per_minute = 30;
  std::int32_t poll_seconds = 0;
  std::string selection_path;  // "" without a selection
  std::optional<std::vector<std::string>> selection;
};

std::string selection_failure(const SelectionError& error) {
  switch (error.kind) {
    case SelectionError::Kind::Unreadable:
      return "Kestrane could not read enrichment selection: " + error.text;
    case SelectionError::Kind::NotJson:
      return "Kestrane enrichment selection is not valid JSON";
    case SelectionError::Kind::NoCandidates:
      return "Kestrane enrichment selection must contain a candidates array";
    case SelectionError::Kind::MissingSymbol:
      break;
    case SelectionError::Kind::DuplicateSymbol:
      return "Kestrane enrichment selection contains duplicate symbol " + error.text;
  }
  return "Kestrane enrichment selection candidate is missing symbol";
}

// Every argument but the rate is judged here, in this order, before the store
// is opened.
RunArguments read_arguments(const program::Args& args) {
  if (args.size() < 6 || args.size() > 9) program::fatal_usage(usage_text);
  RunArguments run;
  run.db = args[0];
  // The root is part of every raw path the ledger keeps, the selection's path
  // is echoed in the summary.
  run.raw_root = tessary::cli::utf8_argument(args[1], "RAW_ROOT");
  if (args.size() > 8) tessary::cli::utf8_argument(args[8], "SELECTION_JSON");
  run.completed_through = args[2];
  run.maximum_candidates = tessary::cli::int32_argument(args[3], "MAX_CANDIDATES");
  run.disclosure_start = args[4];
  run.disclosure_end = args[5];
  if (args.size() > 6) run.requests_per_minute = tessary::cli::int32_argument(args[6], "REQUESTS_PER_MINUTE");
  if (args.size() > 7) {
    run.poll_seconds = tessary::cli::int32_argument(args[7], "POLL_SECONDS");
    if (run.poll_seconds < 0) program::fatal("POLL_SECONDS must not be negative");
    // The wait is a signed 32-bit count of milliseconds.
    if (run.poll_seconds > ei::maximum_poll_seconds) {
      program::fatal("POLL_SECONDS must be at most " + std::to_string(ei::maximum_poll_seconds));
    }
  }
  // Sessions compare as text, shorter first: any other form would pass or
  // fail every stored session by its length alone.
  tessary::cli::date_argument(run.completed_through, "COMPLETED_THROUGH");
  if (args.size() > 8) {
    run.selection_path = args[8];
    auto symbols = ashare::selection::read_selection_symbols(run.selection_path, ashare::selection::Duplicates::Refuse);
    if (!symbols) program::fatal(selection_failure(symbols.error()));
    if (symbols->empty()) program::fatal("Kestrane enrichment selection must not be empty");
    run.selection = std::move(*symbols);
  }
  return run;
}

// The value of a step; its failure line and an abort, or, for a file-system
// error of the enrichment root, the error left to the event loop (exit 1).
Unhandled unhandled_or_fatal(ei::ImportError error) {
  if (error.kind != ei::ImportError::Kind::FileSystem) program::fatal(error.text);
  return Unhandled{std::move(error.text)};
}

template <class T>
std::expected<T, Unhandled> settle(ei::ImportResult<T> result) {
  if (!result) return std::unexpected(unhandled_or_fatal(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

asio::awaitable<std::expected<void, Unhandled>> import_run(const RunArguments& run,
                                                           const ei::CandidateClients& clients) {
  auto store =
      program::must("Kestrane enrichment store failed to open: ", MarketStore::open(run.db, SchemaTarget::Version3));

  auto readiness = program::must("", ei::history_readiness(store, run.completed_through, run.selection));
  // No request and no write while waiting: another program may be filling
  // the store meanwhile, and each check sees what it has committed.
  while (run.poll_seconds >= 1 && !readiness.blockers.empty()) {
    program::print_line(ei::waiting_line(readiness));
    co_await program::sleep_for(std::chrono::milliseconds(run.poll_seconds * 1000));
    readiness = program::must("", ei::history_readiness(store, run.completed_through, run.selection));
  }
  if (!readiness.blockers.empty()) {
    store.close();
    program::print_document(tessary::json::to_json(ei::blocked_report(readiness)), layout);
    co_return std::expected<void, Unhandled>{};
  }

  const auto shortlist = program::must("", ei::shortlist(store, run.maximum_candidates, run.selection));

  const ei::EnrichmentRoot root(run.raw_root);
  if (auto made = settle(ei::ensure_directories(root)); !made) co_return std::unexpected(std::move(made.error()));
  // Rewritten on every run; no artifact describes it.
  program::must("", ei::write_json(root.price_shortlist_file(), to_json(shortlist)));

  if (auto kept = settle(
          co_await ei::import_accessibility(store, root, shortlist, run.completed_through, run.requests_per_minute));
      !kept) {
    co_return std::unexpected(std::move(kept.error()));
  }

  std::vector<std::string> failures;
  std::int32_t imported = 0;
  for (const auto& candidate : shortlist.candidates) {
    auto outcome = settle(
        co_await ei::acquire_candidate(store, root, candidate, run.disclosure_start, run.disclosure_end, clients));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome) {
      failures.push_back(std::move(**outcome));
      continue;
    }
    ++imported;
    program::print_line(ei::progress_line(imported, shortlist.selected_count, failures.size()));
  }

  const ei::ImportSummary summary{
      run.completed_through, run.maximum_candidates, run.selection_path, shortlist.selected_count, imported,
      std::move(failures)};
  store.close();
  program::print_document(tessary::json::to_json(ei::summary_document(summary)), layout);
  co_return std::expected<void, Unhandled>{};
}

}  // namespace

int main(int argc, char** argv) {
  program::init_tls_client_context();
  const RunArguments run = read_arguments(program::arguments(argc, argv));
  // The rate is the last argument judged, by making the candidates' clients
  // (the accessibility client takes the same range): a refused rate leaves no
  // store and no root behind.
  const ei::CandidateClients clients = program::must("", ei::candidate_clients(run.requests_per_minute));
  return program::run_event_loop([&run, &clients]() { return import_run(run, clients); });
}
