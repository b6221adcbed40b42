#include "cmd/kestrane_market_store/commands.hpp"

#include "tessary/cli/cli.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
using ashare::market_store::MarketStore;
using ashare::market_store::MarketStoreError;

std::string usage_text() {
  return "Usage:\n"
         "  kestrane_market_store init <DB>\n"
         "  kestrane_market_store ingest-sina-universe <DB> <SNAPSHOT_JSON>\n"
         "  kestrane_market_store ingest-sina-snapshot <DB> <SNAPSHOT_JSON>\n"
         "  kestrane_market_store plan-sina <DB> <YYYY-MM-DD> [BATCH_SIZE]\n"
         "  kestrane_market_store sync-sina <DB> <YYYY-MM-DD> [REQUESTS_PER_MINUTE] [BATCH_SIZE]\n"
         "  kestrane_market_store bootstrap-sina-history <DB> <RAW_DIR> <COMPLETED_THROUGH> [SESSIONS] "
         "[REQUESTS_PER_MINUTE] [MAX_SYMBOLS] [SELECTION_JSON]\n"
         "  kestrane_market_store status <DB>";
}

void abort_with_usage() { program::fatal(usage_text()); }

void fail_with(std::string_view prefix, const MarketStoreError& error) {
  std::string line(prefix);
  line += error.message();
  program::fatal(line);
}

MarketStore open_store(const std::string& path) {
  auto store = MarketStore::open(path);
  if (!store) fail_with("Kestrane market store failed: ", store.error());
  return std::move(*store);
}

std::int32_t parse_int(std::string_view text, std::string_view name) {
  return tessary::cli::int32_argument(text, name);
}

std::int32_t batch_size_argument(const Args& args, std::size_t position) {
  if (args.size() <= position) return 300;
  return parse_int(args[position], "BATCH_SIZE");
}

void print_document(const tessary::json::Value& document) {
  program::print_line(tessary::json::write_indented(document, 2));
}

}  // namespace kestrane_market_store
