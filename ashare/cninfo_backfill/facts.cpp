// The reported-facts datasets of a symbol: the company identity on every run,
// then each dataset of the facts mode kept, or fetched, committed and only
// then given its file name.
#include <algorithm>
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tessary/program/program.hpp"

namespace ashare::cninfo_backfill {

namespace asio = boost::asio;

namespace {

constexpr std::string_view facts_detail =
    "official reported records and source dates observed; provider field codes remain uninterpreted policy evidence";

std::unexpected<CninfoBackfillError> fail(std::string text) {
  return std::unexpected(CninfoBackfillError{std::move(text)});
}

std::uint64_t now() { return static_cast<std::uint64_t>(tessary::program::now_unix_ms()); }

// A newer announcement of a kind that changes the dataset. Times compare as
// signed 64-bit values, as the ledger holds them.
bool triggered(const cninfo::CninfoDisclosureIndex& index, std::string_view dataset, std::int64_t retrieved_at) {
  const std::vector<std::string_view> triggers = fact_trigger_tags(dataset);
  for (const cninfo::CninfoAnnouncementIndexEntry& entry : index.entries) {
    if (static_cast<std::int64_t>(entry.announcement_effective_at_unix_ms) <= retrieved_at) continue;
    for (std::string_view tag : triggers)
      if (std::find(entry.policy_tags.begin(), entry.policy_tags.end(), tag) != entry.policy_tags.end()) return true;
  }
  return false;
}

struct DatasetContext {
  market_store::MarketStore& store;
  const cninfo::CninfoClient& client;
  const std::string& symbol;
  const std::string& code;
  const std::string& facts_directory;
  const std::string& end;
  int requests_per_minute;
  const cninfo::CninfoDisclosureIndex& index;
  const std::string& identity_text;
  std::int32_t sign;
};

asio::awaitable<BackfillResult<void>> import_fact_dataset(const DatasetContext& c, const std::string& dataset) {
  const std::string path = c.facts_directory + "/" + dataset + ".json";
  const std::string ledger_dataset = "cninfo-" + dataset;
  auto cursor = c.store.evidence_import_cursor(cninfo_provider_id, ledger_dataset, c.symbol);
  if (!cursor) co_return fail("Kestrane CNInfo facts cursor failed: " + cursor.error().message());
  auto exists = path_exists(path);
  if (!exists) co_return std::unexpected(exists.error());

  bool fetch = !*cursor || (*cursor)->status != "complete" ||
               triggered(c.index, dataset, (*cursor)->retrieved_at_unix_ms) || !*exists;
  if (!fetch) {
    // The file kept must be the one the cursor's commit describes; any other
    // (say one left behind between a commit and its rename) is fetched again.
    auto text = read_text(path, "stored facts");
    fetch = !text || file_digest(*text) != (*cursor)->source_digest;
  }
  if (!fetch) co_return BackfillResult<void>();

  auto response = co_await c.client.query_reported_facts(c.code, c.sign, dataset);
  if (!response) co_return fail("Kestrane CNInfo facts request failed: " + response.error().message());
  auto record =
      cninfo::reported_facts_evidence(c.code, dataset, now(), c.requests_per_minute, c.identity_text, *response);
  if (!record) co_return fail("Kestrane CNInfo facts evidence failed: " + record.error().message());

  auto staged = stage_json(path, tessary::json::to_json(*record));
  if (!staged) co_return std::unexpected(staged.error());
  const std::string effective_at = record->latest_source_effective_session.value_or(c.end);
  auto committed = commit_artifact(c.store, ledger_dataset, fact_policy_category(dataset), c.symbol, effective_at,
                                   record->retrieval.retrieved_at_unix_ms, record->source_uri, path, staged->digest,
                                   "observed", "complete", facts_detail);
  if (!committed) co_return std::unexpected(committed.error());
  co_return publish(*staged);
}

}  // namespace

asio::awaitable<BackfillResult<FactsImport>> import_facts(market_store::MarketStore& store,
                                                          const cninfo::CninfoClient& client, const std::string& symbol,
                                                          const std::string& code, const std::string& symbol_directory,
                                                          const std::string& end, int requests_per_minute,
                                                          FactsMode mode, const cninfo::CninfoDisclosureIndex& index) {
  FactsImport out;
  const std::vector<std::string> datasets = fact_datasets(mode);
  if (datasets.empty()) co_return out;

  const std::string directory = symbol_directory + "/facts";
  if (auto made = ensure_directory(directory); !made) co_return std::unexpected(made.error());
  // Asked on every run: it gives the sign the financial datasets need, and a
  // kept dataset was bound to an identity response of its own run.
  auto identity_text = co_await client.query_company_identity(code);
  if (!identity_text) co_return fail("Kestrane CNInfo company identity failed: " + identity_text.error().message());
  auto identity = cninfo::company_identity(code, *identity_text);
  if (!identity) co_return fail("Kestrane CNInfo company identity is invalid: " + identity.error().message());
  // company_identity has parsed this very text already.
  auto parsed = cninfo::parse_json_payload(*identity_text, cninfo::company_identity_label);
  if (!parsed) co_return fail("Kestrane CNInfo company identity is invalid: " + parsed.error().message());
  if (auto written = write_json(directory + "/company-identity.json", *parsed); !written)
    co_return std::unexpected(written.error());

  const DatasetContext context{store, client,         symbol,        code, directory, end, requests_per_minute,
                               index, *identity_text, identity->sign};
  for (const std::string& dataset : datasets) {
    auto imported = co_await import_fact_dataset(context, dataset);
    if (imported) {
      ++out.count;
    } else {
      out.failures.push_back(dataset + ": " + imported.error().message());
    }
  }
  co_return out;
}

}  // namespace ashare::cninfo_backfill
