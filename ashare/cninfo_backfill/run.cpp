// The run's shared security directory, the per-symbol pipeline and the
// summary.
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tessary/program/program.hpp"

namespace ashare::cninfo_backfill {

namespace json = tessary::json;
namespace asio = boost::asio;

namespace {

// Wraps a message as the package's error so that each `co_return fail(...)` converts to whichever
// result type the coroutine returns.
std::unexpected<CninfoBackfillError> fail(std::string text) {
  return std::unexpected(CninfoBackfillError{std::move(text)});
}

// Worth keeping for later runs: an object whose stockList is an array of
// records of the directory's shape.
bool well_formed_directory(const json::Value& directory) {
  // A value that is not an object becomes a null list here, so it takes the same refusal as an
  // object without the member. An empty array passes, because the loop then finds nothing to
  // refuse.
  const json::Value* list = directory.is_object() ? directory.find("stockList") : nullptr;
  if (list == nullptr || !list->is_array()) return false;
  for (const json::Value& record : list->as_array())
    if (!cninfo::well_formed_directory_record(record)) return false;
  return true;
}

}  // namespace

// The file under raw_root is shared by later runs and is never refreshed here: a newer directory
// is requested only once the file is gone. A failed existence check, request, parse or write ends
// the call with an error.
asio::awaitable<BackfillResult<std::string>> security_directory_text(const cninfo::CninfoClient& client,
                                                                     const std::string& raw_root) {
  const std::string path = raw_root + "/security-directory.json";
  auto exists = path_exists(path);
  if (!exists) co_return std::unexpected(exists.error());
  // A stored copy is used as it is; each symbol's resolution judges it.
  if (*exists) co_return read_text(path, "security directory");

  auto text = co_await client.query_security_directory();
  if (!text) co_return fail("Kestrane CNInfo security directory failed: " + text.error().message());
  auto parsed = json::parse(*text, 1024);
  if (!parsed) co_return fail("Kestrane CNInfo security directory is invalid JSON");
  // A reply that is no directory is not kept: every later run would trust it.
  if (well_formed_directory(*parsed)) {
    // A failed write fails the call even though the text is already in hand.
    if (auto written = write_json(path, *parsed); !written) co_return std::unexpected(written.error());
  }
  // The reply goes back as received, even when it was not stored, so this run's symbols are
  // resolved against it. The stored file is written from the parsed value, so its bytes may differ
  // from this text.
  co_return std::move(*text);
}

// The steps run in a fixed order because each feeds the next: the resolution gives org_id for the
// disclosure index, and the index is needed by both facts and documents. The first step to return
// an error ends the symbol, and files already written stay on disk.
asio::awaitable<BackfillResult<BackfillSymbolResult>> backfill_symbol(market_store::MarketStore& store,
                                                                      const cninfo::CninfoClient& client,
                                                                      const std::string& directory_text,
                                                                      const std::string& symbol,
                                                                      const BackfillOptions& options) {
  // Drops a two-character prefix, so "sh600000" gives "600000". A symbol shorter than two
  // characters would make substr throw instead of returning an error.
  const std::string code = symbol.substr(2);
  const std::string directory = options.raw_root + "/" + symbol;
  if (auto made = ensure_directory(directory); !made) co_return std::unexpected(made.error());

  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  auto resolution = cninfo::security_resolution_evidence(code, retrieved_at, directory_text);
  if (!resolution) co_return fail("Kestrane CNInfo security resolution failed: " + resolution.error().message());
  // Written before the disclosure step, so the evidence is on disk even if a later step fails.
  if (auto written = write_json(directory + "/security-resolution.json", json::to_json(*resolution)); !written)
    co_return std::unexpected(written.error());

  auto disclosures = co_await disclosure_index(store, client, symbol, code, resolution->org_id, directory, options);
  if (!disclosures) co_return std::unexpected(disclosures.error());
  // A reference into `disclosures`, which must stay alive and unmoved until the result is filled
  // in below.
  const cninfo::CninfoDisclosureIndex& index = disclosures->index;
  auto facts = co_await import_facts(store, client, symbol, code, directory, options.end, options.requests_per_minute,
                                     options.facts_mode, index);
  // Only an error stops the symbol here. Failures listed inside a successful `facts` let the
  // documents go ahead and are carried into the result.
  if (!facts) co_return std::unexpected(facts.error());
  auto documents = co_await import_documents(store, client, symbol, directory, index, options.requests_per_minute,
                                             options.max_documents);
  if (!documents) co_return std::unexpected(documents.error());

  BackfillSymbolResult result;
  result.symbol = symbol;
  result.security_name = resolution->security_name;
  result.disclosure_complete = index.complete;
  result.disclosure_pages = index.pages_fetched;
  result.disclosure_entries = static_cast<std::int32_t>(index.entries.size());
  result.fact_datasets = facts->count;
  result.documents = *documents;
  result.skipped = disclosures->reused;
  result.failures = std::move(facts->failures);
  co_return result;
}

// Strict on purpose: with 3 symbols selected and 2 results the run is incomplete, and so is one
// with 3 results of which one lists a failure. A run with nothing selected, no results and no
// failures counts as complete.
bool backfill_complete(const BackfillRun& run) {
  if (!run.failures.empty() || static_cast<std::int64_t>(run.results.size()) != run.selected_symbols) return false;
  for (const BackfillSymbolResult& result : run.results)
    if (!result.disclosure_complete || !result.failures.empty()) return false;
  return true;
}

BackfillSummary backfill_summary(const BackfillOptions& options, const BackfillRun& run) {
  BackfillSummary out;
  out.selection_contract = run.selection_contract;
  out.selection_digest = run.selection_digest;
  out.source_effective_from = options.start;
  out.source_effective_through = options.end;
  out.requests_per_minute = options.requests_per_minute;
  out.maximum_pages_per_symbol = options.max_pages;
  out.maximum_documents_per_symbol = options.max_documents;
  out.facts_mode = options.facts_mode;
  out.selected_symbols = run.selected_symbols;
  // Counts every symbol that produced a result, including those with listed failures or an
  // incomplete index, so it can equal selected_symbols while `complete` is false.
  out.completed_symbols = static_cast<std::int64_t>(run.results.size());
  out.complete = backfill_complete(run);
  out.results = run.results;
  out.failures = run.failures;
  return out;
}

// `processed` comes from the caller, while the other numbers are read from the run as it stands,
// for example "processed=5/10 completed=4 failures=1".
std::string progress_line(std::size_t processed, const BackfillRun& run) {
  return "cninfo backfill progress processed=" + std::to_string(processed) + "/" +
         std::to_string(run.selected_symbols) + " completed=" + std::to_string(run.results.size()) +
         " failures=" + std::to_string(run.failures.size());
}

}  // namespace ashare::cninfo_backfill
