// `bootstrap-sina-history`: per-symbol daily K-line history for the cached
// universe (or a selection of it), one symbol at a time under the store's
// shared request lease. Each fetched history is kept as a raw file and then
// ingested; a symbol that fails is reported and the run goes on, and the
// symbol cursors make a rerun skip whatever is already complete.
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ashare/selection/selection.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/program/within.hpp"
#include "tessary/text/text.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace json = tessary::json;
namespace sina = ashare::sina_provider;
namespace adapter = ashare::sina_store_adapter;
using ashare::market_store::SymbolHistoryCursor;
using ashare::selection::SelectionError;
using ashare::sina_provider::SinaClient;

namespace {

constexpr std::int64_t progress_every = 25;

// The program's own line for each way a selection file can fail.
std::string selection_failure(const SelectionError& error) {
  switch (error.kind) {
    case SelectionError::Kind::Unreadable:
      return "Kestrane could not read history selection: " + error.text;
    case SelectionError::Kind::NotJson:
      return "Kestrane history selection is not valid JSON";
    case SelectionError::Kind::NoCandidates:
      return "Kestrane history selection must contain a candidates array";
    case SelectionError::Kind::MissingSymbol:
    case SelectionError::Kind::DuplicateSymbol:  // dropped silently, never reported
      break;
  }
  return "Kestrane history selection candidate is missing symbol";
}

// Creates the raw directory and its missing parents with mode 0755. An
// existing path is taken as it is, whatever its kind; a path that cannot be
// examined or made is the caller's unhandled error.
[[nodiscard]] std::expected<void, program::Unhandled> ensure_raw_directory(const std::string& raw_dir) {
  auto made = tessary::fs::make_directories(raw_dir, 0755);
  if (made) return {};
  const std::string_view verb = made.error().kind == tessary::fs::FsError::Kind::Examine ? "examine" : "create";
  return std::unexpected(program::Unhandled{"cannot " + std::string(verb) + " raw directory " + made.error().path +
                                            ": " + made.error().reason()});
}

// A symbol needs no request when its cursor is complete through the cut-off
// and covers at least the requested depth.
bool history_request_satisfied(const std::optional<SymbolHistoryCursor>& cursor, std::string_view completed_through,
                               std::int32_t sessions) {
  return cursor && cursor->status == "complete" &&
         tessary::text::compare_text(cursor->last_complete_session, completed_through) >= 0 &&
         cursor->requested_sessions.value_or(0) >= sessions;
}

}  // namespace

AsyncResult run_bootstrap_history(const Args& args) {
  if (args.size() < 4 || args.size() > 8) program::fatal_usage(usage_text);
  // Every argument but the store path (the store's own to judge) is judged
  // before the raw directory is made and the store opened, so a refused
  // command line leaves nothing behind. The directory turns up in failure
  // lines of the summary, the cut-off in the summary, the lease owners and the
  // cursors; a cut-off that is no day would fail every import only after its
  // request.
  const std::string raw_dir(tessary::cli::utf8_argument(args[2], "RAW_DIR"));
  const std::string completed_through(tessary::cli::date_argument(args[3], "COMPLETED_THROUGH"));
  const std::int32_t sessions =
      args.size() > 4 ? tessary::cli::int32_argument(args[4], "SESSIONS") : sina::default_history_sessions;
  const std::int32_t requests_per_minute = args.size() > 5
                                               ? tessary::cli::int32_argument(args[5], "REQUESTS_PER_MINUTE")
                                               : sina::default_requests_per_minute;
  const std::int32_t max_symbols = args.size() > 6 ? tessary::cli::int32_argument(args[6], "MAX_SYMBOLS")
                                                   : std::numeric_limits<std::int32_t>::max();
  if (max_symbols <= 0) program::fatal("MAX_SYMBOLS must be positive");
  if (sessions <= 0) program::fatal("SESSIONS must be positive");
  program::must("Kestrane Sina configuration failed: ", sina::validate_requests_per_minute(requests_per_minute));

  std::optional<std::unordered_set<std::string>> selected;
  std::int64_t selection_count = 0;
  if (args.size() > 7) {
    auto selection = ashare::selection::read_selection_symbols(args[7], ashare::selection::Duplicates::Drop);
    if (!selection) program::fatal(selection_failure(selection.error()));
    selection_count = static_cast<std::int64_t>(selection->size());
    selected.emplace(selection->begin(), selection->end());
  }

  if (auto made = ensure_raw_directory(raw_dir); !made) co_return std::unexpected(std::move(made.error()));

  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const auto universe = program::must("Kestrane could not read cached universe: ", store.securities(sina::provider_id));
  if (universe.empty()) program::fatal("Kestrane Sina history bootstrap requires a cached security universe");
  const SinaClient client = program::must(
      "Kestrane Sina configuration failed: ",
      SinaClient::new_externally_rate_limited(sina::market_centre_endpoint, requests_per_minute,
                                              sina::kline_endpoint_quotes));
  if (!selected) selection_count = static_cast<std::int64_t>(universe.size());

  std::int64_t skipped = 0;
  std::int64_t attempted = 0;
  std::int64_t imported = 0;
  std::int64_t inserted_revisions = 0;
  json::Array failures;

  for (const auto& identity : universe) {
    const std::string& symbol = identity.symbol;
    if (selected && !selected->contains(symbol)) continue;
    const auto cursor = program::must("Kestrane could not read history cursor: ",
                                      store.symbol_history_cursor(sina::provider_id, symbol));
    if (history_request_satisfied(cursor, completed_through, sessions)) {
      ++skipped;
      continue;
    }
    if (attempted >= max_symbols) break;

    ++attempted;
    program::must("Kestrane Sina rate limiter failed: ",
                  co_await ashare::market_store::wait_for_provider_lease(
                      store, std::string(sina::provider_id), requests_per_minute,
                      "history-" + completed_through + "-" + symbol));
    // The time-out starts once the lease is granted: the wait for the budget
    // is not the provider's slowness. The transfer's own bound ends an expired
    // request soon after, so it cannot hold up the next symbol; it is a little
    // longer than the time-out so that an expiry is always reported as the
    // time-out, never as whichever of the two clocks happened to fire first.
    constexpr std::chrono::milliseconds transfer_margin{1'000};
    auto bars = co_await program::within(
        client.query_daily_history(symbol, sessions, sina::request_timeout + transfer_margin), sina::request_timeout);
    if (!bars) {
      failures.push_back(symbol + ": acquisition failed: TimeoutError");
      continue;
    }
    if (!*bars) {
      failures.push_back(symbol + ": acquisition failed: " + bars->error().message());
      continue;
    }
    auto snapshot = sina::daily_history_snapshot(symbol, static_cast<std::uint64_t>(program::now_unix_ms()),
                                                 requests_per_minute, std::move(**bars));
    if (!snapshot) {
      failures.push_back(symbol + ": snapshot failed: " + snapshot.error().message());
      continue;
    }
    const std::string text = json::write_compact(snapshot->to_json());
    if (auto written = adapter::write_daily_history_file(raw_dir, symbol, text); !written) {
      failures.push_back(symbol + ": raw write failed: " + written.error().message());
      continue;
    }
    // The digest is taken over the document without the file's line feed.
    auto ingested = adapter::ingest_daily_history(store, text, completed_through, sessions);
    if (!ingested) {
      failures.push_back(symbol + ": import failed: " + ingested.error().message());
      continue;
    }
    ++imported;
    inserted_revisions += ingested->inserted_revisions;
    if (imported % progress_every == 0) {
      program::print_line("history progress imported=" + std::to_string(imported) +
                          " attempted=" + std::to_string(attempted) + " skipped=" + std::to_string(skipped) +
                          " failures=" + std::to_string(failures.size()));
    }
  }

  json::Value document;
  document.set("contract", "kestrane.sina-history-bootstrap.v1");
  document.set("provider", sina::provider_id);
  document.set("completed_through", completed_through);
  document.set("requested_sessions", sessions);
  document.set("requests_per_minute", requests_per_minute);
  document.set("universe_count", static_cast<std::int64_t>(universe.size()));
  document.set("selection_count", selection_count);
  document.set("skipped", skipped);
  document.set("attempted", attempted);
  document.set("imported", imported);
  document.set("inserted_revisions", inserted_revisions);
  document.set("failures", std::move(failures));
  program::print_document(document, document_layout);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
