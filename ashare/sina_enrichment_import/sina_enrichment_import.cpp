// The readiness gate, the shortlist, the enrichment root's paths and files,
// the ledger commits and the two printed documents.
#include "ashare/sina_enrichment_import/sina_enrichment_import.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "ashare/digest/digest.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_enrichment_import {

namespace json = tessary::json;
namespace gate = ashare::price_acquisition_gate;
using market_store::CursorColumns;
using market_store::MarketStore;
using market_store::SymbolHistoryCursor;

namespace {

ImportError error(ImportError::Kind kind, std::string text) { return ImportError{kind, std::move(text)}; }

// A count of a list the run holds, as the documents' 32-bit numbers.
std::int32_t count_of(std::size_t n) {
  // Caps the count at 2147483647, so a longer list reads as that maximum instead of wrapping to a
  // negative number in the cast.
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// Shared by stage_raw_file, publish_raw_file and write_json, so a failed rename gives the same
// kind and prefix as a failed write; only the file layer's message tells them apart.
ImportError raw_write_failure(const tessary::fs::FsError& failure) {
  return error(ImportError::Kind::RawWrite, "Kestrane enrichment raw write failed: " + failure.message());
}

}  // namespace

// ---- Readiness gate --------------------------------------------------------------

std::optional<std::string> symbol_history_blocker(std::string_view symbol,
                                                  const std::optional<SymbolHistoryCursor>& cursor,
                                                  std::string_view completed_through) {
  // An owned copy, because the messages below are joined with +, which a string_view does not
  // offer against a literal.
  const std::string code(symbol);
  // Has to come first: every later check reads through the cursor.
  if (!cursor) return code + ":history-cursor-missing";
  if (cursor->status != "complete") return code + ":history-status-" + cursor->status;
  // Only a session that sorts before completed_through blocks; an equal or later one passes. The
  // sessions are compared as text, so both sides must be written in the same format.
  if (tessary::text::compare_text(cursor->last_complete_session, completed_through) < 0) {
    return code + ":history-complete-through-" + cursor->last_complete_session;
  }
  // The minimum itself is enough: 119 stored bars give "<symbol>:history-bars-119", while 120 bars
  // pass.
  if (cursor->bars_stored < minimum_history_bars) return code + ":history-bars-" + std::to_string(cursor->bars_stored);
  return std::nullopt;
}

ImportResult<HistoryReadiness> history_readiness(MarketStore& store, std::string_view completed_through,
                                                 const std::optional<std::vector<std::string>>& selection) {
  HistoryReadiness readiness;
  // An empty selection still counts as a selection: it reads no cursor and yields 0 of 0 with no
  // blockers, without falling through to the whole-universe check.
  if (selection) {
    for (const std::string& symbol : *selection) {
      // The store is kept at schema version 3, which has no requested-sessions column.
      auto cursor = store.symbol_history_cursor(provider_id, symbol, CursorColumns::WithoutRequestedSessions);
      // Two layers are told apart here. A store read that failed ends the whole check and drops
      // the blockers gathered so far; a read that worked but found no cursor is an empty optional
      // inside the result, which the next step turns into a blocker.
      if (!cursor) {
        return std::unexpected(error(ImportError::Kind::HistoryCheck, "Kestrane enrichment history check failed for " +
                                                                          symbol + ": " + cursor.error().message()));
      }
      // The loop carries on after a blocked symbol, so the report names every selected symbol that
      // is not ready and not just the first.
      if (auto blocker = symbol_history_blocker(symbol, *cursor, completed_through)) {
        readiness.blockers.push_back(std::move(*blocker));
      }
    }
    readiness.expected = count_of(selection->size());
    // A symbol adds at most one blocker, so the difference cannot go negative: 5 selected symbols
    // with 2 blockers give 3 ready of 5.
    readiness.ready = readiness.expected - count_of(readiness.blockers.size());
    return readiness;
  }
  auto coverage = store.history_coverage(provider_id);
  if (!coverage) {
    return std::unexpected(error(ImportError::Kind::HistoryCheck,
                                 "Kestrane enrichment history check failed: " + coverage.error().message()));
  }
  // Both counts are filled in before the verdict, so the waiting line and the blocked report show
  // real progress even when the gate stays closed.
  readiness.expected = coverage->universe_count;
  readiness.ready = coverage->history_cursors;
  // The test for fewer than 1 is needed because an empty universe would otherwise match, 0 cursors
  // for 0 securities, and pass as ready. This branch adds one blocker for the whole universe and
  // names no symbols.
  if (coverage->universe_count < 1 || coverage->history_cursors != coverage->universe_count) {
    readiness.blockers.emplace_back("global-history-cursors-incomplete");
  }
  return readiness;
}

std::string waiting_line(const HistoryReadiness& readiness) {
  return "enrichment waiting history=" + std::to_string(readiness.ready) + "/" + std::to_string(readiness.expected);
}

// Only the counts and the blockers come from the gate; the contract, the state and the two false
// flags are the same in every report.
BlockedReport blocked_report(const HistoryReadiness& readiness) {
  return {.contract = std::string(import_contract),
          .state = std::string(blocked_state),
          .history_ready = readiness.ready,
          .history_expected = readiness.expected,
          .history_blockers = readiness.blockers,
          .follows_policy = false,
          .recommendation_eligible = false};
}

// ---- Shortlist -------------------------------------------------------------------

ImportResult<gate::PriceAcquisitionShortlist> shortlist(MarketStore& store, std::int32_t maximum_candidates,
                                                        const std::optional<std::vector<std::string>>& selection) {
  // The whole universe is read even when there is a selection, since it is what shows which
  // selected symbols are unknown.
  auto universe = store.securities(provider_id);
  if (!universe) {
    return std::unexpected(
        error(ImportError::Kind::Universe, "Kestrane enrichment universe failed: " + universe.error().message()));
  }
  if (selection) {
    const std::unordered_set<std::string> wanted(selection->begin(), selection->end());
    // Filtering in place keeps the survivors in the order the store returned them, not in
    // selection order.
    std::erase_if(*universe, [&](const market_store::SecurityIdentity& s) { return !wanted.contains(s.symbol); });
    if (universe->size() < selection->size()) {
      std::unordered_set<std::string> kept;
      for (const auto& security : *universe) kept.insert(security.symbol);
      std::string unknown;
      // Walks the selection instead of the set, so the message lists names in a stable order: a
      // selection of A,X,B,Y with A and B kept reports "X,Y".
      for (const std::string& symbol : *selection) {
        if (kept.contains(symbol)) continue;
        if (!unknown.empty()) unknown += ',';
        unknown += symbol;
      }
      return std::unexpected(error(ImportError::Kind::UnknownSymbols,
                                   "Kestrane enrichment selection contains unknown symbols: " + unknown));
    }
  }
  const gate::UniverseEvaluation evaluation = gate::evaluate_universe(store, provider_id, *universe);
  // The universe size passed on is the one left after filtering: 30 selected out of 5000
  // securities count as 30. The securities that could not be evaluated go along with the
  // candidates, and a refusal by the builder becomes the Shortlist error.
  auto built = gate::build_price_acquisition_shortlist(count_of(universe->size()), evaluation.candidates,
                                                       evaluation.unevaluable_symbols, maximum_candidates);
  if (!built) {
    return std::unexpected(
        error(ImportError::Kind::Shortlist, "Kestrane enrichment shortlist failed: " + built.error().message()));
  }
  return std::move(*built);
}

// ---- The enrichment root ---------------------------------------------------------

EnrichmentRoot::EnrichmentRoot(std::string raw_root)
    : root(std::move(raw_root)),
      fundamentals(root + "/fundamentals"),
      actions(root + "/actions"),
      disclosures(root + "/disclosures"),
      accessibility(root + "/accessibility") {}

std::string EnrichmentRoot::fundamentals_file(std::string_view symbol) const {
  return fundamentals + "/" + std::string(symbol) + ".json";
}
std::string EnrichmentRoot::actions_file(std::string_view symbol) const {
  return actions + "/" + std::string(symbol) + ".json";
}
std::string EnrichmentRoot::disclosures_file(std::string_view symbol) const {
  return disclosures + "/" + std::string(symbol) + ".json";
}

// Stops at the first failure and leaves the directories already made in place; a later call
// accepts those as they are.
ImportResult<void> ensure_directories(const EnrichmentRoot& root) {
  for (const std::string* directory :
       {&root.root, &root.fundamentals, &root.actions, &root.disclosures, &root.accessibility}) {
    // Anything already there is taken as it is: a file in a directory's place
    // fails the first write into it instead.
    if (auto made = tessary::fs::make_directories(*directory, 0755); !made) {
      return std::unexpected(error(ImportError::Kind::FileSystem, made.error().message()));
    }
  }
  return {};
}

// The result has two levels: testing it for truth says only that the check worked, and the answer
// is the bool inside. A caller that tests only the outer value would take an absent file for a
// present one.
ImportResult<bool> file_present(const std::string& path) {
  // A file where a directory of the path should be is a failed test, not an
  // absence: otherwise the run would fetch a document it cannot keep.
  auto present = tessary::fs::path_exists(path, tessary::fs::ThroughFile::Fails);
  if (!present) return std::unexpected(error(ImportError::Kind::FileSystem, present.error().message()));
  return *present;
}

// ---- Raw files and artifacts -----------------------------------------------------

std::string raw_file_text(const json::Value& document) { return json::write_compact(document) + "\n"; }

// Hashing the stored file as it stands gives a different value, because the file ends in a line
// feed that is left out here; drop that last byte before comparing.
std::string raw_file_digest(const json::Value& document) {
  return digest::sha256_digest(json::write_compact(document));
}

ImportResult<StagedRawFile> stage_raw_file(std::string path, const json::Value& document) {
  // Serialized once, so the digest and the bytes written come from the same text.
  const std::string compact = json::write_compact(document);
  // The path is copied, not moved: the initializers run left to right, and pending_path still
  // needs the path after the first member is built.
  StagedRawFile staged{path, tessary::fs::pending_path(path), digest::sha256_digest(compact)};
  if (auto written = tessary::fs::write_file_atomic(staged.pending, compact + "\n", 0644); !written) {
    return std::unexpected(raw_write_failure(written.error()));
  }
  return staged;
}

ImportResult<void> publish_raw_file(const StagedRawFile& staged) {
  if (auto placed = tessary::fs::rename_file(staged.pending, staged.path); !placed) {
    return std::unexpected(raw_write_failure(placed.error()));
  }
  return {};
}

// For a file with no ledger commit to wait for, so there is no separate staging and publishing.
// The digest follows the same rule as raw_file_digest.
ImportResult<std::string> write_json(const std::string& path, const json::Value& document) {
  const std::string compact = json::write_compact(document);
  if (auto written = tessary::fs::write_file_atomic(path, compact + "\n", 0644); !written) {
    return std::unexpected(raw_write_failure(written.error()));
  }
  return digest::sha256_digest(compact);
}

ImportResult<void> record_artifact(MarketStore& store, market_store::EvidenceArtifactRecord artifact) {
  // The record was taken by value, so overwriting its provider leaves the caller's own record
  // unchanged.
  artifact.provider = std::string(provider_id);
  // Whether the row was new is not looked at: the same artifact again only
  // refreshes the cursor.
  if (auto committed = store.commit_evidence_artifact(artifact, cursor_status, cursor_detail); !committed) {
    return std::unexpected(error(ImportError::Kind::EvidenceCommit,
                                 "Kestrane enrichment evidence commit failed: " + committed.error().message()));
  }
  return {};
}

std::int64_t ledger_time(std::uint64_t retrieved_at_unix_ms) noexcept {
  // The comparison is made in unsigned form before the cast: 9223372036854775807 passes unchanged,
  // and one more gives 0 instead of a negative time.
  if (retrieved_at_unix_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(retrieved_at_unix_ms);
}

// ---- Evidence states -------------------------------------------------------------

std::string_view reported_fundamentals_state(const sina_fundamentals_provider::SinaFundamentalsBundle& bundle) {
  // A single missing component is enough for "unknown". The states here are views of string
  // literals, so they stay valid after the bundle is gone.
  return bundle.missing_components.empty() ? "observed" : "unknown";
}

std::string_view valuation_state(const sina_fundamentals_provider::SinaFundamentalsBundle& bundle) {
  // Looks only at whether the valuation is present; the list of missing components is not
  // consulted.
  return bundle.valuation ? "observed" : "unknown";
}

std::string_view adjusted_history_state(const sina_actions_provider::SinaActionsEvidenceBundle& bundle) {
  return bundle.qfq_factors && bundle.hfq_factors ? "observed" : "unknown";
}

std::string_view corporate_actions_state(const sina_actions_provider::SinaActionsEvidenceBundle& bundle) {
  // Any conflict settles the state before the unavailable categories are looked at.
  if (!bundle.conflicts.empty()) return "unknown";
  const auto& unavailable = bundle.unavailable_categories;
  // Only this one category counts: a bundle that lists other categories as unavailable, but not
  // this one, is still "observed".
  return std::find(unavailable.begin(), unavailable.end(), "structured-equity-pledging") != unavailable.end()
             ? "unknown"
             : "observed";
}

// ---- Output ----------------------------------------------------------------------

std::string progress_line(std::int32_t imported, std::int32_t selected, std::size_t failures) {
  return "enrichment progress imported=" + std::to_string(imported) + " selected=" + std::to_string(selected) +
         " failures=" + std::to_string(failures);
}

SummaryDocument summary_document(const ImportSummary& summary) {
  // The flags and the policy text are fixed and do not depend on the outcome: a run with failures
  // differs only in its counts and its failure list.
  return {.contract = std::string(import_contract),
          .completed_through = summary.completed_through,
          .maximum_candidates = summary.maximum_candidates,
          .selection_artifact = summary.selection_artifact,
          .selected = summary.selected,
          .imported = summary.imported,
          .failures = summary.failures,
          .follows_policy = false,
          .policy_evaluation = std::string(summary_policy_evaluation),
          .recommendation_eligible = false,
          .investment_score = false};
}

}  // namespace ashare::sina_enrichment_import
