// kestrane_policy_filter: judges a selection of candidates against the
// research trading policy's 33 rules from the market store, the enrichment
// root and the regime root, and prints the filter report. It sends no request
// and writes no file.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ashare/market_store/market_store.hpp"
#include "ashare/policy_filter/policy_filter.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/program/program.hpp"

namespace {

namespace pf = ashare::policy_filter;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

constexpr std::string_view usage_text =
    "Usage: kestrane_policy_filter <DB> <SELECTION_JSON> <ENRICHMENT_ROOT> <COMPLETED_THROUGH> [REGIME_ROOT] "
    "[ANNOUNCEMENT_START]";

struct RunArguments {
  std::string db;
  std::string selection;
  std::string enrichment_root;
  std::string completed_through;
  std::optional<std::string> regime_root;
  std::string announcement_start;
};

// Sessions are compared as texts throughout, where a text of another form
// would slip through every comparison: both are refused before anything is
// read.
RunArguments read_arguments(const program::Args& args) {
  if (args.size() < 4 || args.size() > 6) program::fatal_usage(usage_text);
  RunArguments run{args[0], args[1], args[2], std::string(tessary::cli::date_argument(args[3], "COMPLETED_THROUGH")),
                   std::nullopt, ""};
  if (args.size() >= 5) run.regime_root = args[4];
  run.announcement_start = args.size() == 6 ? std::string(tessary::cli::date_argument(args[5], "ANNOUNCEMENT_START"))
                                            : run.completed_through;
  return run;
}

// A step's failure line aborts the run with the store left open; a file whose
// existence could not be told leaves the run unhandled, with the store closed
// first.
template <class T>
std::expected<T, program::Unhandled> settle(pf::FilterResult<T> result, MarketStore* store = nullptr) {
  if (result) return std::move(*result);
  if (result.error().kind != pf::PolicyFilterError::Kind::ExistenceTestFailed) program::fatal(result.error().message());
  if (store) store->close();
  return std::unexpected(program::Unhandled{result.error().message()});
}

std::expected<void, program::Unhandled> run_filter(const RunArguments& run) {
  auto symbols = settle(pf::read_selection(run.selection));
  if (!symbols) return std::unexpected(symbols.error());
  auto batch = settle(pf::read_accessibility_batch(run.enrichment_root));
  if (!batch) return std::unexpected(batch.error());
  MarketStore store =
      program::must("Kestrane policy filter store failed: ", MarketStore::open(run.db, SchemaTarget::Version3));

  // One candidate after another, in selection order.
  const pf::GatheringContext context{run.completed_through, run.announcement_start, std::move(*batch)};
  pf::PolicyFilterTally tally;
  for (const std::string& symbol : *symbols) {
    auto evidence = settle(pf::read_candidate_evidence(store, run.enrichment_root, symbol), &store);
    if (!evidence) return std::unexpected(evidence.error());
    const pf::GatheredCandidate candidate = pf::gather_candidate(symbol, context, *evidence);
    tally.add(candidate, pf::observed_candidate_policy_rules(candidate.facts));
  }

  auto regime = settle(pf::regime_alert(run.regime_root), &store);
  if (!regime) return std::unexpected(regime.error());
  program::print_document(
      pf::filter_report(tally, pf::ReportInputs{symbols->size(), run.completed_through, run.announcement_start,
                                                std::move(*regime)}),
      program::Layout::Indented);
  store.close();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const RunArguments run = read_arguments(program::arguments(argc, argv));
  return program::run_event_loop([&]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    co_return run_filter(run);
  });
}
