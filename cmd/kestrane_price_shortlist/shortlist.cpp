/*
 * Turns a provider's stored securities into a price shortlist in separate steps. The opened store
 * is passed by reference to the universe read and then to the evaluation, which splits the
 * securities into ranked candidates and lines for those it could not rank. The last step needs
 * only that evaluation, the universe count and the candidate limit, not the store. A failure tied
 * to one security is recorded and passed over, while a failure of a whole step ends the program.
 */
#include "cmd/kestrane_price_shortlist/shortlist.hpp"

#include <utility>

#include "tessary/cli/cli.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_price_shortlist {

namespace gate = ashare::price_acquisition_gate;
namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::RevisionRule;
using ashare::market_store::SchemaTarget;
using ashare::market_store::SecurityIdentity;

std::int32_t parse_max_candidates(std::string_view text) {
  return tessary::cli::int32_argument(text, "MAX_CANDIDATES");
}

MarketStore open_store(std::string_view path) {
  auto store = MarketStore::open(path, SchemaTarget::Version3);
  if (!store) program::fatal("Kestrane price shortlist failed to open: " + store.error().message());
  return std::move(*store);
}

std::vector<SecurityIdentity> read_universe(MarketStore& store, std::string_view provider) {
  auto universe = store.securities(provider);
  if (!universe) program::fatal("Kestrane price shortlist universe failed: " + universe.error().message());
  return std::move(*universe);
}

// Each security lands in exactly one of the two lists: of five securities, one with unreadable
// bars and one the gate refuses leave three candidates and two lines. An empty universe gives two
// empty lists.
UniverseEvaluation evaluate_universe(MarketStore& store, std::string_view provider,
                                     const std::vector<SecurityIdentity>& universe) {
  UniverseEvaluation out;
  for (const SecurityIdentity& security : universe) {
    // Asks for no more sessions than the gate requires; a history the gate cannot evaluate comes
    // back as its error below.
    auto bars = store.recent_daily_bars(provider, security.symbol, gate::required_sessions, RevisionRule::Latest);
    if (!bars) {
      out.unevaluable_symbols.push_back(security.symbol + ": " + bars.error().message());
      continue;
    }
    auto evaluation = gate::price_acquisition_metrics(security.symbol, *bars);
    if (!evaluation) {
      out.unevaluable_symbols.push_back(security.symbol + ": " + evaluation.error().message());
      continue;
    }
    out.candidates.push_back(gate::make_candidate(security.symbol, *evaluation));
  }
  return out;
}

// `universe_count` should be the size of the whole universe, including the securities that could
// not be ranked.
gate::PriceAcquisitionShortlist build_shortlist(std::size_t universe_count, const UniverseEvaluation& evaluation,
                                                std::int32_t maximum_candidates) {
  auto shortlist = gate::build_price_acquisition_shortlist(static_cast<std::int32_t>(universe_count),
                                                           evaluation.candidates, evaluation.unevaluable_symbols,
                                                           maximum_candidates);
  if (!shortlist) program::fatal("Kestrane price shortlist failed: " + shortlist.error().message());
  return std::move(*shortlist);
}

}  // namespace kestrane_price_shortlist
