// kestrane_candidate_learning: learns the candidate parameters of one cohort
// from its stored daily history and prints the candidate learning report.
// Research output only; it sends nothing and writes no file.
//
//   kestrane_candidate_learning <DB> <SELECTION_JSON> <ACTIONS_ROOT> [HISTORY_LIMIT]

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "ashare/candidate_learning/candidate_learning.hpp"
#include "ashare/cohort_history/cohort_history.hpp"
#include "ashare/market_store/market_store.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace {

namespace cand = ashare::candidate_learning;
namespace ch = ashare::cohort_history;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

constexpr std::string_view usage_text =
    "Usage: kestrane_candidate_learning <DB> <SELECTION_JSON> <ACTIONS_ROOT> [HISTORY_LIMIT]";
// One rule set serves the limit, the selection and the loading, so the three steps cannot
// disagree.
const ch::CohortRules& rules = ch::candidate_rules;

// Takes args by reference, so the caller must keep them alive until the coroutine ends.
boost::asio::awaitable<std::expected<void, program::Unhandled>> run(const program::Args& args) {
  // Parsed before any file is read; without a fourth argument the maximum limit applies.
  const std::int32_t history_limit =
      args.size() == 4 ? program::must("", ch::parse_history_limit(args[3], rules)) : ch::maximum_history_limit;

  const std::string text =
      program::must("Kestrane candidate learning selection failed: ", ch::read_document_text(args[1]));
  const auto document = tessary::json::parse(text);
  // The dereference of document below relies on fatal not returning.
  if (!document) program::fatal("Kestrane candidate learning selection is invalid JSON");
  // The selection is checked before the store is opened, so a bad one never touches the database.
  const ch::CohortSelection selection = program::must("", ch::selection_symbols(*document, rules));

  MarketStore store =
      program::must("Kestrane candidate learning store failed: ", MarketStore::open(args[0], SchemaTarget::Version4));
  auto loaded = ch::load_cohort_series(store, selection.symbols, history_limit, args[2], rules);
  // Only the Unhandled kind is returned to the event loop, after closing the store. Any other load
  // error falls through to must below, which also unwraps the successful result.
  if (!loaded && loaded.error().kind == ch::CohortHistoryError::Kind::Unhandled) {
    store.close();
    co_return std::unexpected(program::Unhandled{loaded.error().text});
  }
  const std::vector<ch::CohortSeries> cohort = program::must("", std::move(loaded));

  std::vector<cand::CohortLearningSeries> series;
  // Room for one entry per cohort series, so the loop below does not reallocate.
  series.reserve(cohort.size());
  for (const ch::CohortSeries& s : cohort) series.push_back({s.symbol, s.bars, s.adjustment_sessions});
  // The contract comes from the selection document, while the series come from the store.
  const cand::CandidateLearningResult result =
      program::must("", cand::learn_candidate_cohort_parameters(series, selection.contract));

  program::print_document(tessary::json::to_json(result), program::Layout::Indented);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace

int main(int argc, char** argv) {
  const program::Args args = program::arguments(argc, argv);
  // The arguments exclude the program name: three are required and the history limit is the
  // optional fourth. Checking here lets run index args[0] to args[2] freely.
  if (args.size() != 3 && args.size() != 4) program::fatal_usage(usage_text);
  // Capturing by reference works because args is a local of main and outlives the event loop call.
  return program::run_event_loop([&args] { return run(args); });
}
