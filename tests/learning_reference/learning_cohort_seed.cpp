// learning_cohort_seed: prepares a store for the learning programs from the
// universe of another store. Every security of the source store (provider
// "sina-finance-permissioned") gets SESSIONS weekdays of seeded synthetic
// daily history ending on the source store's latest session, written into DB
// through the store's own ingest, and an actions bundle with its adjustment
// sessions under ACTIONS_ROOT. A test and demo tool: the prices are made up.
//
//   learning_cohort_seed <SOURCE_DB> <DB> <ACTIONS_ROOT> <SESSIONS> <SEED>
#include <string>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tests/learning_reference/learning_reference.hpp"

namespace program = tessary::program;
namespace ref = tests::learning_reference;
using ashare::market_store::MarketStore;

int main(int argc, char** argv) {
  const program::Args args = program::arguments(argc, argv);
  if (args.size() != 5) program::fatal("Usage: learning_cohort_seed <SOURCE_DB> <DB> <ACTIONS_ROOT> <SESSIONS> <SEED>");
  const std::int32_t sessions = tessary::cli::int32_argument(args[3], "SESSIONS");
  const std::int32_t seed = tessary::cli::int32_argument(args[4], "SEED");
  if (sessions < 1 || sessions > 5000) program::fatal("SESSIONS must be between 1 and 5000");

  MarketStore source = program::must("learning_cohort_seed: source store: ", MarketStore::open(args[0]));
  const auto securities =
      program::must("learning_cohort_seed: source universe: ", source.securities("sina-finance-permissioned"));
  const auto coverage =
      program::must("learning_cohort_seed: source history: ", source.history_coverage("sina-finance-permissioned"));
  source.close();
  if (securities.empty() || ref::weekday_index(coverage.latest_session) < 0)
    program::fatal("learning_cohort_seed: the source store holds no universe ending on a weekday");

  auto cohort = ref::random_cohort(
      {static_cast<int>(securities.size()), sessions, static_cast<std::uint64_t>(seed), 0.002, 1, true},
      coverage.latest_session);
  for (std::size_t i = 0; i < cohort.size(); ++i) {
    cohort[i].symbol = securities[i].symbol;
    cohort[i].name = securities[i].name;
  }
  program::must("learning_cohort_seed: ", tessary::fs::make_directories(tessary::fs::parent_directory(args[1]), 0755));
  ref::seed_store(args[1], cohort);

  program::must("learning_cohort_seed: ", tessary::fs::make_directories(args[2], 0755));
  int bundles = 0;
  for (const ref::RandomSeries& s : cohort) {
    if (s.adjustment_sessions.empty()) continue;
    program::must("learning_cohort_seed: ",
                  tessary::fs::write_file_atomic(args[2] + "/" + s.symbol + ".json", ref::actions_bundle(s), 0644));
    ++bundles;
  }

  tessary::json::Value summary;
  summary.set("store", args[1]);
  summary.set("actions_root", args[2]);
  summary.set("symbols", static_cast<int>(cohort.size()));
  summary.set("sessions", sessions);
  summary.set("latest_session", coverage.latest_session);
  summary.set("actions_bundles", bundles);
  program::print_document(summary, program::Layout::Indented);
  return 0;
}
