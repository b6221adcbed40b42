// kestrane_cninfo_backfill: official CNInfo evidence for a fixed cohort, into
// a backfill root and the store's evidence-artifact ledger. It reads the
// options and the selection, makes the root, opens the store and the client,
// takes the security directory once, runs every symbol's pipeline in
// selection order (a symbol's failure is recorded and the run goes on),
// writes and prints the summary and closes the store.
#include <string>
#include <string_view>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace {

namespace backfill = ashare::cninfo_backfill;
namespace cninfo = ashare::cninfo_provider;
namespace program = tessary::program;
using program::must;

constexpr std::string_view usage =
    "Usage: kestrane_cninfo_backfill <DB> <SELECTION_JSON> <RAW_ROOT> <START_YYYY-MM-DD> <END_YYYY-MM-DD> "
    "[REQUESTS_PER_MINUTE] [MAX_PAGES_PER_SYMBOL] [MAX_DOCUMENTS_PER_SYMBOL] [FACTS_MODE]\n"
    "\n"
    "FACTS_MODE is none, core, or all. Default: all.\n"
    "The selection must be an immutable post-basic-filter cohort.\n"
    "Documents are restricted to policy-tagged PDFs. Default maximum: 0.";

// The command line is judged here, before the root is made, the store opened
// or a request sent (the store path is the store's own to judge). The root is
// part of every raw path the ledger keeps and the summary lists; START and END
// are echoed in the summary, and a text that is no day would fail every symbol
// after the directory request. Whether the window itself holds (its order, its
// length) is each symbol's first disclosure query's to judge.
backfill::BackfillOptions parse_options(const program::Args& args) {
  if (args.size() < 5 || args.size() > 9) program::fatal_usage(usage);
  backfill::BackfillOptions options;
  options.db = args[0];
  options.selection = args[1];
  options.raw_root = tessary::cli::utf8_argument(args[2], "RAW_ROOT");
  options.start = tessary::cli::date_argument(args[3], "START");
  options.end = tessary::cli::date_argument(args[4], "END");
  // Every integer is read before any range is judged.
  if (args.size() > 5) options.requests_per_minute = tessary::cli::int32_argument(args[5], "REQUESTS_PER_MINUTE");
  if (args.size() > 6) options.max_pages = tessary::cli::int32_argument(args[6], "MAX_PAGES_PER_SYMBOL");
  if (args.size() > 7) options.max_documents = tessary::cli::int32_argument(args[7], "MAX_DOCUMENTS_PER_SYMBOL");
  if (options.requests_per_minute < 1 || options.requests_per_minute > 60 || options.max_pages < 1 ||
      options.max_pages > 100 || options.max_documents < 0 || options.max_documents > 30)
    program::fatal_usage(usage);
  if (args.size() > 8) {
    const auto mode = backfill::parse_facts_mode(args[8]);
    if (!mode) program::fatal_usage(usage);
    options.facts_mode = *mode;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command line is read: the run sends HTTPS requests.
  program::init_tls_client_context();
  const backfill::BackfillOptions options = parse_options(program::arguments(argc, argv));

  return program::run_event_loop([&options]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    const std::string selection_text = must("", backfill::read_text(options.selection, "selection"));
    const auto selection_document = tessary::json::parse(selection_text, 1024);
    if (!selection_document) program::fatal("Kestrane CNInfo backfill selection is invalid JSON");
    const backfill::BackfillSelection selection = must("", backfill::selection_symbols(*selection_document));

    must("", backfill::ensure_directory(options.raw_root));
    auto store = must("Kestrane CNInfo backfill store failed: ", ashare::market_store::MarketStore::open(options.db));
    const cninfo::CninfoClient client =
        must("Kestrane CNInfo backfill configuration failed: ",
             cninfo::CninfoClient::create(cninfo::cninfo_web_endpoint, cninfo::cninfo_document_endpoint,
                                          options.requests_per_minute));
    const std::string directory = must("", co_await backfill::security_directory_text(client, options.raw_root));

    backfill::BackfillRun run;
    run.selection_contract = selection.contract;
    run.selection_digest = ashare::digest::sha256_digest(selection_text);
    run.selected_symbols = static_cast<std::int32_t>(selection.symbols.size());
    for (std::size_t i = 0; i < selection.symbols.size(); ++i) {
      const std::string& symbol = selection.symbols[i];
      auto result = co_await backfill::backfill_symbol(store, client, directory, symbol, options);
      if (result) {
        run.results.push_back(std::move(*result));
      } else {
        run.failures.push_back(symbol + ": " + result.error().message());
      }
      program::print_line(backfill::progress_line(i + 1, run));
    }

    const tessary::json::Value summary = tessary::json::to_json(backfill::backfill_summary(options, run));
    must("", backfill::write_json(options.raw_root + "/backfill-summary.json", summary));
    program::print_document(summary, program::Layout::Indented);
    store.close();
    co_return std::expected<void, program::Unhandled>{};
  });
}
