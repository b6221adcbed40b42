// The run's files and store rows. Files are optional evidence: a missing or
// malformed one becomes an unknown of its step, never a failure of the run.
#include "ashare/policy_filter/policy_filter.hpp"
#include "tessary/fs/fs.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;
using market_store::MarketStore;
using market_store::RevisionRule;

PolicyFilterError store_failed(std::string_view prefix, const market_store::MarketStoreError& error) {
  return PolicyFilterError{PolicyFilterError::Kind::StoreFailed, std::string(prefix) + error.message()};
}

}  // namespace

FilterResult<std::optional<json::Value>> read_json(const std::string& path) {
  // A path through a regular file is a failed test, not a missing file: the
  // roots the names are appended to must be directories.
  auto exists = tessary::fs::path_exists(path, tessary::fs::ThroughFile::Fails);
  if (!exists)
    return std::unexpected(PolicyFilterError{PolicyFilterError::Kind::ExistenceTestFailed, exists.error().message()});
  if (!*exists) return std::optional<json::Value>();
  // From here on every fault is an absent document: the step that wanted it
  // records its unknown.
  auto text = tessary::fs::read_file(path);
  if (!text) return std::optional<json::Value>();
  auto value = json::parse(*text, json::default_max_depth);
  if (!value) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*value));
}

FilterResult<std::vector<std::string>> read_selection(const std::string& path) {
  auto document = read_json(path);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document)
    return std::unexpected(PolicyFilterError{PolicyFilterError::Kind::InvalidSelection,
                                             "Kestrane policy filter could not read selection"});
  return selection_symbols(**document);
}

FilterResult<std::optional<json::Value>> read_accessibility_batch(std::string_view enrichment_root) {
  return read_json(std::string(enrichment_root) + "/accessibility/selected-batch.json");
}

FilterResult<CandidateEvidence> read_candidate_evidence(MarketStore& store, std::string_view enrichment_root,
                                                        std::string_view symbol) {
  CandidateEvidence evidence;
  auto identity = store.security_identity(provider_id, symbol);
  if (!identity) return std::unexpected(store_failed("Kestrane policy filter identity failed: ", identity.error()));
  evidence.identity = std::move(*identity);
  // The filter keeps files at schema version 3, which has no requested depth.
  auto cursor = store.symbol_history_cursor(provider_id, symbol, market_store::CursorColumns::WithoutRequestedSessions);
  if (!cursor) return std::unexpected(store_failed("Kestrane policy filter history failed: ", cursor.error()));
  evidence.history_cursor = std::move(*cursor);
  auto bars = store.recent_daily_bars(provider_id, symbol, median_amount_sessions, RevisionRule::Latest);
  if (!bars) return std::unexpected(store_failed("Kestrane policy filter liquidity failed: ", bars.error()));
  evidence.recent_bars = std::move(*bars);

  const std::string root(enrichment_root);
  const std::string name = std::string(symbol) + ".json";
  for (auto [directory, document] : {std::pair{"/fundamentals/", &evidence.fundamentals},
                                     std::pair{"/actions/", &evidence.actions},
                                     std::pair{"/disclosures/", &evidence.disclosures}}) {
    auto read = read_json(root + directory + name);
    if (!read) return std::unexpected(std::move(read.error()));
    *document = std::move(*read);
  }
  return evidence;
}

FilterResult<json::Value> regime_alert(const std::optional<std::string>& regime_root) {
  if (!regime_root) return unbound_regime_observation();
  std::optional<json::Value> documents[3];
  const char* names[3] = {"/breadth.json", "/broad-market.json", "/benchmark.json"};
  for (int i = 0; i < 3; ++i) {
    auto read = read_json(*regime_root + names[i]);
    if (!read) return std::unexpected(std::move(read.error()));
    documents[i] = std::move(*read);
  }
  return regime_observation(documents[0], documents[1], documents[2]);
}

}  // namespace ashare::policy_filter
