/*
 * Supplies the batch size for commands where that argument is optional.
 */
#include "cmd/kestrane_market_store/commands.hpp"

#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {


std::int32_t batch_size_argument(const Args& args, std::size_t position) {
  // With position 3, three arguments give the default and four read args[3], whose range is not
  // judged here.
  if (args.size() <= position) return ashare::sina_provider::aggregate_batch_limit;
  return tessary::cli::int32_argument(args[position], "BATCH_SIZE");
}

}  // namespace kestrane_market_store
