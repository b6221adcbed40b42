// `ingest-sina-universe` and `ingest-sina-snapshot`: a saved permissioned
// snapshot document becomes the security universe of its date, or one daily
// session of bars, in one store transaction.
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/text/text.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace adapter = ashare::sina_store_adapter;

namespace {

constexpr std::string_view unreadable = "Kestrane could not read Sina snapshot: ";

// Checks the argument count and reads the document as strict UTF-8, both
// before the store is opened: a refused run leaves no store file behind.
std::string snapshot_text_or_abort(const Args& args) {
  if (args.size() != 3) program::fatal_usage(usage_text);
  const std::string& path = args[2];
  std::string text = program::must(unreadable, tessary::fs::read_file(path));
  if (!tessary::text::valid_utf8(text)) {
    program::fatal(std::string(unreadable) + path + ": stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

// The store has rolled a failed ingest back; the connection is left to the
// abort.
AsyncResult run_ingest_universe(const Args& args) {
  const std::string text = snapshot_text_or_abort(args);
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const auto result = program::must("Kestrane Sina universe ingestion failed: ",
                                    adapter::ingest_permissioned_universe(store, text));
  print(result);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

AsyncResult run_ingest_snapshot(const Args& args) {
  const std::string text = snapshot_text_or_abort(args);
  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const auto result = program::must("Kestrane Sina snapshot ingestion failed: ",
                                    adapter::ingest_permissioned_snapshot(store, text));
  print(result);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
