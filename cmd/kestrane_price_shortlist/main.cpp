// kestrane_price_shortlist: ranks the stored universe of one provider by the
// price acquisition gate and prints the price-only acquisition shortlist.
// Synchronous: it sends no request, so it needs neither TLS nor an event loop.
#include <string>
#include <vector>

#include "cmd/kestrane_price_shortlist/shortlist.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"

using namespace kestrane_price_shortlist;
namespace program = tessary::program;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3) program::fatal(usage_text);
  const std::string& db = args[0];
  const std::string& provider = args[1];

  // Parsed before the store is touched, so a typo never creates a file.
  const std::int32_t maximum_candidates = parse_max_candidates(args[2]);

  auto store = open_store(db);
  const auto universe = read_universe(store, provider);
  const UniverseEvaluation evaluation = evaluate_universe(store, provider, universe);
  const auto shortlist = build_shortlist(universe.size(), evaluation, maximum_candidates);

  program::print_line(tessary::json::write_indented(to_json(shortlist), 2));
  store.close();
  return 0;
}
