// `sync-sina`: one trading session of the cached universe from Sina aggregate
// quotes, batch by batch under the store's shared request lease, with retries
// and a fall-back to batches of 100, stored in one write or not at all.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/program/within.hpp"

namespace kestrane_market_store {

namespace asio = boost::asio;
namespace program = tessary::program;
namespace sina = ashare::sina_provider;
using ashare::market_store::MarketStore;
using ashare::sina_provider::SinaAggregatedQuote;
using ashare::sina_provider::SinaClient;
using tessary::json::Value;

namespace {

using Quotes = std::vector<SinaAggregatedQuote>;
using Symbols = std::vector<std::string>;

constexpr int attempts_per_batch = 3;
// A short reply from a batch larger than this is fetched again in sub-batches
// of this size; a batch this small has nothing smaller to fall back to.
constexpr std::size_t fallback_batch_size = 100;

struct BatchFetch {
  Quotes quotes;
  // 1 for a batch that came back whole (however many attempts it took), else
  // 1 plus its sub-batches; attempts are never counted.
  std::int64_t requests = 0;
};

// The quotes of the first attempt that succeeded, or nothing after three.
// Errors of single attempts are dropped unseen: only the outcome of the batch
// is reported.
asio::awaitable<std::optional<Quotes>> fetch_sina_aggregate_with_retries(MarketStore& store, const SinaClient& client,
                                                                        const Symbols& batch,
                                                                        std::int32_t requests_per_minute,
                                                                        const std::string& owner) {
  for (int attempt = 1; attempt <= attempts_per_batch; ++attempt) {
    program::must("Kestrane Sina rate limiter failed: ",
                  co_await ashare::market_store::wait_for_provider_lease(
                      store, std::string(sina::provider_id), requests_per_minute,
                      owner + "-attempt-" + std::to_string(attempt)));
    auto quotes = co_await program::within(client.query_aggregate_quote_batch(batch), sina::request_timeout);
    if (quotes && *quotes) co_return std::move(**quotes);
    if (attempt < attempts_per_batch) co_await program::sleep_for(std::chrono::milliseconds(attempt * 1000));
  }
  co_return std::nullopt;
}

asio::awaitable<BatchFetch> fetch_sina_fallback_batches(MarketStore& store, const SinaClient& client,
                                                        const Symbols& batch, std::int32_t requests_per_minute,
                                                        const std::string& owner, std::int64_t requests) {
  const auto sub_batches = program::must("Kestrane Sina fallback batching failed: ",
                                         sina::aggregate_quote_batches(batch, static_cast<int>(fallback_batch_size)));
  BatchFetch fetched;
  for (std::size_t j = 0; j < sub_batches.size(); ++j) {
    const Symbols& sub_batch = sub_batches[j];
    auto quotes = co_await fetch_sina_aggregate_with_retries(store, client, sub_batch, requests_per_minute,
                                                             owner + "-fallback-" + std::to_string(j));
    if (!quotes) program::fatal("Kestrane Sina fallback request failed after 3 attempts");
    ++requests;
    if (quotes->size() != sub_batch.size()) {
      program::fatal("Kestrane Sina fallback response returned " + std::to_string(quotes->size()) + " of " +
                     std::to_string(sub_batch.size()) + " symbols");
    }
    fetched.quotes.insert(fetched.quotes.end(), std::make_move_iterator(quotes->begin()),
                          std::make_move_iterator(quotes->end()));
  }
  fetched.requests = requests;
  co_return fetched;
}

asio::awaitable<BatchFetch> fetch_sina_batch(MarketStore& store, const SinaClient& client, const Symbols& batch,
                                             std::int32_t requests_per_minute, const std::string& owner) {
  auto quotes = co_await fetch_sina_aggregate_with_retries(store, client, batch, requests_per_minute, owner);
  // Only the count is compared here; which symbols came back is the
  // normalisation's check.
  if (quotes && quotes->size() == batch.size()) co_return BatchFetch{std::move(*quotes), 1};
  if (batch.size() <= fallback_batch_size) {
    program::fatal(quotes ? "Kestrane Sina aggregate response was truncated for a 100-symbol batch"
                          : "Kestrane Sina aggregate request failed at fallback batch size");
  }
  co_return co_await fetch_sina_fallback_batches(store, client, batch, requests_per_minute, owner, 1);
}

}  // namespace

AsyncResult run_sync_sina(const Args& args) {
  if (args.size() < 3 || args.size() > 5) program::fatal_usage(usage_text);
  // A text that is no day could never be ingested: judged before the store is
  // opened and any batch is fetched for it.
  const std::string session(tessary::cli::date_argument(args[2], "SESSION"));
  const std::int32_t requests_per_minute = args.size() > 3
                                               ? tessary::cli::int32_argument(args[3], "REQUESTS_PER_MINUTE")
                                               : sina::default_requests_per_minute;
  const std::int32_t batch_size = batch_size_argument(args, 4);

  auto store = program::must(open_failure, ashare::market_store::MarketStore::open(args[1]));
  const auto commit =
      program::must("Kestrane could not read session state: ",
                    store.session_commit(sina::provider_id, ashare::sina_store_adapter::daily_dataset, session));
  if (commit) {
    Value document;
    document.set("contract", "kestrane.sina-incremental-sync.v1");
    document.set("status", "skipped");
    document.set("reason", "session-already-committed");
    document.set("commit", to_json(*commit));
    document.set("requests", 0);
    program::print_document(document, document_layout);
    store.close();
    co_return std::expected<void, program::Unhandled>{};
  }

  const auto universe = program::must("Kestrane could not read cached universe: ", store.securities(sina::provider_id));
  if (universe.empty()) program::fatal("Kestrane Sina sync requires a full permissioned snapshot bootstrap first");

  Symbols symbols;
  symbols.reserve(universe.size());
  for (const auto& identity : universe) symbols.push_back(identity.symbol);
  // The batch size is judged before the requests-per-minute value.
  const auto batches =
      program::must("Kestrane Sina batching failed: ", sina::aggregate_quote_batches(symbols, batch_size));
  const SinaClient client = program::must(
      "Kestrane Sina configuration failed: ",
      SinaClient::new_externally_rate_limited(sina::market_centre_endpoint, requests_per_minute,
                                              sina::kline_endpoint_quotes));

  Quotes quotes;
  quotes.reserve(symbols.size());
  std::int64_t requests = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto fetched = co_await fetch_sina_batch(store, client, batches[i], requests_per_minute,
                                             "sync-" + session + "-" + std::to_string(i));
    quotes.insert(quotes.end(), std::make_move_iterator(fetched.quotes.begin()),
                  std::make_move_iterator(fetched.quotes.end()));
    requests += fetched.requests;
  }

  const auto retrieved_at = static_cast<std::uint64_t>(program::now_unix_ms());
  const auto result = program::must(
      "Kestrane Sina aggregate ingestion failed: ",
      ashare::sina_store_adapter::ingest_aggregate_session(store, universe, quotes, session, retrieved_at));

  Value document;
  document.set("contract", "kestrane.sina-incremental-sync.v1");
  document.set("status", "committed");
  document.set("requests", requests);
  document.set("quotes", static_cast<std::int64_t>(quotes.size()));
  document.set("result", to_json(result));
  program::print_document(document, document_layout);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
