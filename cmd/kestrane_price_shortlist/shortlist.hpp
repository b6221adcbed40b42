// The steps of kestrane_price_shortlist. Each step either returns its result
// or prints the program's failure line for it and aborts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"

namespace kestrane_price_shortlist {

inline constexpr std::string_view usage_text = "Usage: kestrane_price_shortlist <DB> <PROVIDER> <MAX_CANDIDATES>";

// The symbols of the universe that the gate could rank, and one line per
// symbol it could not ("<symbol>: <reason>"), both in universe order.
struct UniverseEvaluation {
  std::vector<ashare::price_acquisition_gate::PriceAcquisitionCandidate> candidates;
  std::vector<std::string> unevaluable_symbols;
};

// A 32-bit command-line integer; its lower bound is the gate's to judge.
std::int32_t parse_max_candidates(std::string_view text);

// Opens the store at schema version 3, creating the file when it is missing.
ashare::market_store::MarketStore open_store(std::string_view path);

std::vector<ashare::market_store::SecurityIdentity> read_universe(ashare::market_store::MarketStore& store,
                                                                  std::string_view provider);

// Reads each security's newest 61 bars and evaluates them, one security after
// another. A security whose bars cannot be read or ranked is recorded as a line
// and the run goes on.
UniverseEvaluation evaluate_universe(ashare::market_store::MarketStore& store, std::string_view provider,
                                     const std::vector<ashare::market_store::SecurityIdentity>& universe);

ashare::price_acquisition_gate::PriceAcquisitionShortlist build_shortlist(std::size_t universe_count,
                                                                          const UniverseEvaluation& evaluation,
                                                                          std::int32_t maximum_candidates);

}  // namespace kestrane_price_shortlist
