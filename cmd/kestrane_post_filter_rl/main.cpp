// kestrane_post_filter_rl: checks a criteria catalog and a tuning-start form,
// searches the 5,832-action post-filter grid over one cohort's stored daily
// history and prints the full-policy post-filter learning report with its
// proposal and current research ranking. Research output only; it sends
// nothing and writes no file.
//
//   kestrane_post_filter_rl <DB> <SELECTION_JSON> <ACTIONS_ROOT> <POLICY_CATALOG_JSON> <TUNING_FORM_JSON>
//                           <NEXT_SESSION> [HISTORY_LIMIT]

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "ashare/cohort_history/cohort_history.hpp"
#include "ashare/digest/digest.hpp"
#include "ashare/market_store/market_store.hpp"
#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace {

namespace ch = ashare::cohort_history;
namespace post = ashare::post_filter_rl;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

constexpr std::string_view usage_text =
    "Usage: kestrane_post_filter_rl <DB> <SELECTION_JSON> <ACTIONS_ROOT> <POLICY_CATALOG_JSON> <TUNING_FORM_JSON> "
    "<NEXT_SESSION> [HISTORY_LIMIT]";
// One rule set for the limit, the selection and the cohort load, so all three are judged alike.
const ch::CohortRules& rules = ch::post_filter_rules;

std::string read_document(const std::string& path, std::string_view label) {
  return program::must("Kestrane post-filter RL " + std::string(label) + " read failed: ",
                       ch::read_document_text(path));
}

// A parse failure names only the document's label; the parser's own error is dropped.
tessary::json::Value parse_document(const std::string& text, std::string_view label) {
  auto document = tessary::json::parse(text);
  if (!document) program::fatal("Kestrane post-filter RL " + std::string(label) + " is invalid JSON");
  return std::move(*document);
}

// Works in stages: history limit, documents, store, cohort, training, report. Everything that can
// be refused from the command line and the documents alone is refused before the store is opened.
// Relies on main having checked the argument count, since it indexes up to args[5] without a test.
boost::asio::awaitable<std::expected<void, program::Unhandled>> run(const program::Args& args) {
  // Seven arguments mean that the optional limit is present at args[6]; with six, the run uses the
  // maximum rather than some smaller default.
  const std::int32_t history_limit =
      args.size() == 7 ? program::must("", ch::parse_history_limit(args[6], rules)) : ch::maximum_history_limit;

  // All three documents are read, then all three parsed, before any is judged.
  const std::string selection_text = read_document(args[1], "selection");
  const std::string catalog_text = read_document(args[3], "policy catalog");
  const std::string form_text = read_document(args[4], "tuning form");
  const tessary::json::Value selection_document = parse_document(selection_text, "selection");
  const tessary::json::Value catalog_document = parse_document(catalog_text, "policy catalog");
  const tessary::json::Value form_document = parse_document(form_text, "tuning form");

  // Judged in the order selection, catalog, form. The first refusal ends the run, so when two
  // documents are bad only the earlier one is reported.
  const ch::CohortSelection selection = program::must("", ch::selection_symbols(selection_document, rules));
  const std::vector<std::string> criterion_ids = program::must("", post::policy_criterion_ids(catalog_document));
  const post::PolicyTuningAction starting_action = program::must("", post::validate_tuning_form(form_document));

  MarketStore store =
      program::must("Kestrane post-filter RL store failed: ", MarketStore::open(args[0], SchemaTarget::Version4));
  // Takes the symbols from the selection and the actions root from args[2]; the limit is the one
  // settled at the top.
  auto loaded = ch::load_cohort_series(store, selection.symbols, history_limit, args[2], rules);
  // This kind has to be picked out before the `must` below, which would abort on it like any other
  // failure. Here the store is closed and the error goes back to the event loop as unhandled;
  // other kinds abort with the store left open.
  if (!loaded && loaded.error().kind == ch::CohortHistoryError::Kind::Unhandled) {
    store.close();
    co_return std::unexpected(program::Unhandled{loaded.error().text});
  }
  const std::vector<ch::CohortSeries> cohort = program::must("", std::move(loaded));

  // Repacks the cohort into the trainer's own type, one entry per series and in the same order.
  std::vector<post::PostFilterSeries> series;
  series.reserve(cohort.size());
  for (const ch::CohortSeries& s : cohort) series.push_back({s.symbol, s.name, s.bars, s.adjustment_sessions});
  // The digests cover the texts as read, not the parsed values, so a change of whitespace alone
  // gives another digest. That is why both texts are kept after parsing.
  const std::string selection_digest = ashare::digest::sha256_digest(selection_text);
  const std::string catalog_digest = ashare::digest::sha256_digest(catalog_text);
  const post::PostFilterRlInput input{series,  selection.contract, selection_digest, catalog_digest, criterion_ids,
                                      args[5], starting_action};
  // Training gets its data through `input` alone and is not handed the store.
  const post::PostFilterRlResult result = program::must("", post::train_full_policy_post_filter(input));

  program::print_document(tessary::json::to_json(result), program::Layout::Indented);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace

// The count check here is what lets `run` index its arguments freely and read a count of seven as
// a given history limit. `args` lives in main because `run` is a coroutine that takes it by
// reference and must find it alive after each suspension.
int main(int argc, char** argv) {
  const program::Args args = program::arguments(argc, argv);
  if (args.size() != 6 && args.size() != 7) program::fatal_usage(usage_text);
  // Echoed in the report; judged before any document is read.
  tessary::cli::date_argument(args[5], "NEXT_SESSION");
  return program::run_event_loop([&args] { return run(args); });
}
