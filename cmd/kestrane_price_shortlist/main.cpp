// kestrane_price_shortlist: ranks the stored universe of one provider by the
// price acquisition gate and prints the price-only acquisition shortlist.
// Synchronous: it sends no request, so it needs neither TLS nor an event loop.
#include <string>
#include <string_view>

#include "ashare/market_store/market_store.hpp"
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/program/program.hpp"

namespace gate = ashare::price_acquisition_gate;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

namespace {

constexpr std::string_view usage_text = "Usage: kestrane_price_shortlist <DB> <PROVIDER> <MAX_CANDIDATES>";

}  // namespace

int main(int argc, char** argv) {
  const program::Args args = program::arguments(argc, argv);
  if (args.size() != 3) program::fatal_usage(usage_text);
  const std::string& db = args[0];
  const std::string& provider = args[1];

  // Parsed before the store is touched, so a typo never creates a file. Its
  // lower bound is the gate's to judge.
  const std::int32_t maximum_candidates = tessary::cli::int32_argument(args[2], "MAX_CANDIDATES");

  auto store = program::must("Kestrane price shortlist failed to open: ", MarketStore::open(db, SchemaTarget::Version3));
  const auto universe = program::must("Kestrane price shortlist universe failed: ", store.securities(provider));
  const gate::UniverseEvaluation evaluation = gate::evaluate_universe(store, provider, universe);
  const auto shortlist = program::must(
      "Kestrane price shortlist failed: ",
      gate::build_price_acquisition_shortlist(static_cast<std::int32_t>(universe.size()), evaluation.candidates,
                                              evaluation.unevaluable_symbols, maximum_candidates));

  program::print_document(to_json(shortlist), program::Layout::Indented);
  store.close();
  return 0;
}
