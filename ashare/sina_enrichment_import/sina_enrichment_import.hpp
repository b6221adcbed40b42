// The Sina selective enrichment import: the steps of one run of
// kestrane_sina_enrichment_import, which fills an enrichment root for a
// price-gated cohort. It waits for complete daily history (the readiness
// gate), ranks the universe or a selection by the price acquisition gate,
// keeps one accessibility batch for the whole shortlist and, candidate by
// candidate, its fundamentals, corporate-actions and disclosure bundles, each
// as a raw JSON file described by two evidence artifacts in the ledger.
//
// A raw file and its artifacts belong together: the file is written whole
// under its pending name, its artifacts are committed, and only then does it
// take its name. A file found at its name is therefore whole and committed,
// and a rerun reuses it without a request; a crash or a failed commit leaves
// nothing at its name, so the rerun fetches and commits it again.
//
// Every step returns its failure as a value whose text is the program's whole
// failure line; the program prints it and aborts, except for a failed
// existence test or directory creation (`FileSystem`), which it prints and
// exits with status 1. Nothing here prints or ends the process.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "ashare/price_acquisition_gate/price_acquisition_gate.hpp"
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_enrichment_import {

// ---- Constants -------------------------------------------------------------------

inline constexpr std::string_view import_contract = "kestrane.sina-selective-enrichment-import.v1";
inline constexpr std::string_view blocked_state = "blocked-on-price-history";
inline constexpr std::string_view summary_policy_evaluation = "price-gated-data-acquisition-only";
// The provider under which bars, cursors and artifacts are read and written:
// the Sina market-data provider's own id.
using sina_provider::provider_id;
// A selected symbol with fewer stored bars than this is not ready.
inline constexpr std::int32_t minimum_history_bars = 120;
// The most POLL_SECONDS whose milliseconds fit the signed 32-bit timer count.
inline constexpr std::int32_t maximum_poll_seconds = 2147483;
inline constexpr int report_limit = 20;
inline constexpr int announcement_pages = 3;
inline constexpr int news_page_size = 10;
inline constexpr int accessibility_maximum_pages = 60;
// What every commit of the import sets the import cursor to.
inline constexpr std::string_view cursor_status = "complete";
inline constexpr std::string_view cursor_detail =
    "bounded provider request completed; evidence state is evaluated separately";

// ---- Errors ----------------------------------------------------------------------

// The error's text is the whole failure line.
enum class ImportErrorKind {
  HistoryCheck,                // a store read of the readiness gate
  Universe,                    // the universe read of the shortlist
  UnknownSymbols,              // selected symbols the universe lacks
  Shortlist,                   // the shortlist builder refused
  FileSystem,                  // an existence test or a directory creation
  RawWrite,                    // a raw file could not be written or put in place
  EvidenceCommit,              // a ledger commit failed
  AccessibilityConfiguration,  // the accessibility client refused its settings
  AccessibilityImport,         // the accessibility batch failed
  CandidateConfiguration,      // a candidate client refused its settings
};
using ImportError = evidence::Error<ImportErrorKind>;

template <class T>
using ImportResult = std::expected<T, ImportError>;

// ---- Readiness gate --------------------------------------------------------------

struct HistoryReadiness {
  std::int32_t ready = 0;
  std::int32_t expected = 0;
  std::vector<std::string> blockers;  // in the order found; empty when ready
  friend bool operator==(const HistoryReadiness&, const HistoryReadiness&) = default;
};

// The one blocker of a selected symbol, or nothing when it is ready: its cursor
// missing, a status other than "complete", a last complete session below
// `completed_through` in the system's text order, or fewer than 120 bars; the
// first failing check decides.
std::optional<std::string> symbol_history_blocker(std::string_view symbol,
                                                  const std::optional<market_store::SymbolHistoryCursor>& cursor,
                                                  std::string_view completed_through);

// With a selection, each selected symbol against its own cursor, in selection
// order; without one, whether every security of the universe has a cursor.
// Only reads the store. Failures: "Kestrane enrichment history check failed
// for <symbol>: <message>" or "Kestrane enrichment history check failed:
// <message>".
[[nodiscard]] ImportResult<HistoryReadiness> history_readiness(
    market_store::MarketStore& store, std::string_view completed_through,
    const std::optional<std::vector<std::string>>& selection);

// "enrichment waiting history=<ready>/<expected>".
std::string waiting_line(const HistoryReadiness& readiness);

// The blocked-on-price-history report.
struct BlockedReport {
  std::string contract;
  std::string state;
  std::int32_t history_ready = 0;
  std::int32_t history_expected = 0;
  std::vector<std::string> history_blockers;
  bool follows_policy = false;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = BlockedReport;
    return json::describe("BlockedReport", json::field("contract", &R::contract), json::field("state", &R::state),
                          json::field("history_ready", &R::history_ready),
                          json::field("history_expected", &R::history_expected),
                          json::field("history_blockers", &R::history_blockers),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const BlockedReport&, const BlockedReport&) = default;
};

BlockedReport blocked_report(const HistoryReadiness& readiness);

// ---- Shortlist -------------------------------------------------------------------

// Ranks the universe, or exactly the selected symbols of it, by the price
// acquisition gate over each security's newest 61 bars. Failures: "Kestrane
// enrichment universe failed: ...", "Kestrane enrichment selection contains
// unknown symbols: a,b", "Kestrane enrichment shortlist failed: ...".
[[nodiscard]] ImportResult<price_acquisition_gate::PriceAcquisitionShortlist> shortlist(
    market_store::MarketStore& store, std::int32_t maximum_candidates,
    const std::optional<std::vector<std::string>>& selection);

// ---- The enrichment root ---------------------------------------------------------

// Every path by plain concatenation on the root as given (a root ending in "/"
// gives "//"). Candidate paths are built only from symbols that passed
// evidence::valid_symbol.
struct EnrichmentRoot {
  std::string root;
  std::string fundamentals;
  std::string actions;
  std::string disclosures;
  std::string accessibility;

  explicit EnrichmentRoot(std::string raw_root);

  std::string price_shortlist_file() const { return root + "/price-shortlist.json"; }
  std::string accessibility_file() const { return accessibility + "/selected-batch.json"; }
  std::string fundamentals_file(std::string_view symbol) const;
  std::string actions_file(std::string_view symbol) const;
  std::string disclosures_file(std::string_view symbol) const;
};

// The root and its four dataset directories, in that order, each created with
// its missing parents (mode 0755) unless something is there already. A failure
// is FileSystem with the file layer's own text.
[[nodiscard]] ImportResult<void> ensure_directories(const EnrichmentRoot& root);

// Whether anything is at `path`. A failed test (a part of the path that is a
// file included) is FileSystem with the file layer's own text.
[[nodiscard]] ImportResult<bool> file_present(const std::string& path);

// ---- Raw files and artifacts -----------------------------------------------------

// The bytes of a raw file: the document's compact JSON text and one line feed.
std::string raw_file_text(const tessary::json::Value& document);
// "sha256:" + the SHA-256 of the compact JSON text (without the line feed).
std::string raw_file_digest(const tessary::json::Value& document);

// A raw file written whole under its pending name beside its path
// (tessary::fs::pending_path), with its digest; publish_raw_file gives it its
// own name. A pending file left by a failure is replaced by the next staging
// and is never taken for the raw file.
struct StagedRawFile {
  std::string path;
  std::string pending;
  std::string digest;
};

// Failures: "Kestrane enrichment raw write failed: <file layer's text>".
[[nodiscard]] ImportResult<StagedRawFile> stage_raw_file(std::string path, const tessary::json::Value& document);
[[nodiscard]] ImportResult<void> publish_raw_file(const StagedRawFile& staged);

// The document written whole at `path` at once, replacing any file there (the
// price shortlist, which no artifact describes); returns the digest.
[[nodiscard]] ImportResult<std::string> write_json(const std::string& path, const tessary::json::Value& document);

// Commits one artifact under the provider "sina-finance-permissioned" (the
// record's own provider is not looked at), with the cursor status "complete"
// and the import's cursor detail. Failures: "Kestrane enrichment evidence
// commit failed: " + the store's message.
[[nodiscard]] ImportResult<void> record_artifact(market_store::MarketStore& store,
                                                 market_store::EvidenceArtifactRecord artifact);

// A provider's retrieval time as the ledger's signed 64-bit time; 0 (which the
// ledger refuses) for a time beyond its range.
std::int64_t ledger_time(std::uint64_t retrieved_at_unix_ms) noexcept;

// ---- Evidence states of a fetched document -----------------------------------------

std::string_view reported_fundamentals_state(const sina_fundamentals_provider::SinaFundamentalsBundle& bundle);
std::string_view valuation_state(const sina_fundamentals_provider::SinaFundamentalsBundle& bundle);
// "observed" exactly when both factor streams are present.
std::string_view adjusted_history_state(const sina_actions_provider::SinaActionsEvidenceBundle& bundle);
// "unknown" with a conflict, or with structured pledging declared unavailable.
std::string_view corporate_actions_state(const sina_actions_provider::SinaActionsEvidenceBundle& bundle);

// ---- Accessibility stage -----------------------------------------------------------

// The symbols the batch is asked for: the shortlist's, in rank order, less any
// that is no Sina symbol (such a candidate gets its failure line in the
// candidate loop instead).
std::vector<std::string> accessibility_symbols(const price_acquisition_gate::PriceAcquisitionShortlist& shortlist);

// Skipped when the batch file is present; otherwise makes the client and
// acquires, keeps and commits the batch. Failures: "Kestrane accessibility
// configuration failed: ...", and those of acquire_accessibility.
[[nodiscard]] boost::asio::awaitable<ImportResult<void>> import_accessibility(
    market_store::MarketStore& store, const EnrichmentRoot& root,
    const price_acquisition_gate::PriceAcquisitionShortlist& shortlist, std::string completed_through,
    int requests_per_minute);

// One batch for `symbols` with `client`: fetched ("Kestrane accessibility
// import failed: ..."), staged, two artifacts per symbol in order
// ("halt-and-limit-accessibility", "liquidity-and-float-cap"), then in place.
[[nodiscard]] boost::asio::awaitable<ImportResult<void>> acquire_accessibility(
    market_store::MarketStore& store, const EnrichmentRoot& root, std::vector<std::string> symbols,
    std::string completed_through, const sina_accessibility_provider::SinaAccessibilityClient& client);

// ---- Candidate acquisition ---------------------------------------------------------

struct CandidateClients {
  sina_fundamentals_provider::SinaFundamentalsClient fundamentals;
  sina_actions_provider::SinaActionsClient actions;
  sina_disclosure_provider::SinaDisclosureClient disclosures;
};

// The three clients of the enrichment import's configurations. Failures:
// "Kestrane fundamentals configuration failed: " + the provider's message
// (the others accept the same range).
[[nodiscard]] ImportResult<CandidateClients> candidate_clients(int requests_per_minute);

// Fundamentals, corporate actions and disclosures of one candidate, in this
// order, each skipped when its file is present and otherwise fetched, staged,
// committed and put in place. Yields nothing when all three are kept, or the
// failure line of the first that failed ("<symbol>: fundamentals: <message>",
// ": actions: ", ": disclosures: "), after which the rest are not attempted.
// A symbol that is no Sina symbol builds no path: the fundamentals provider
// refuses it before any request.
[[nodiscard]] boost::asio::awaitable<ImportResult<std::optional<std::string>>> acquire_candidate(
    market_store::MarketStore& store, const EnrichmentRoot& root,
    const price_acquisition_gate::PriceAcquisitionCandidate& candidate, std::string disclosure_start,
    std::string disclosure_end, const CandidateClients& clients);

// ---- Output ----------------------------------------------------------------------

// "enrichment progress imported=<n> selected=<n> failures=<n>".
std::string progress_line(std::int32_t imported, std::int32_t selected, std::size_t failures);

struct ImportSummary {
  std::string completed_through;
  std::int32_t maximum_candidates = 0;
  std::string selection_artifact;  // "" without a selection
  std::int32_t selected = 0;
  std::int32_t imported = 0;
  std::vector<std::string> failures;
};

// The closing report of a run.
struct SummaryDocument {
  std::string contract;
  std::string completed_through;
  std::int32_t maximum_candidates = 0;
  std::string selection_artifact;
  std::int32_t selected = 0;
  std::int32_t imported = 0;
  std::vector<std::string> failures;
  bool follows_policy = false;
  std::string policy_evaluation;
  bool recommendation_eligible = false;
  bool investment_score = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SummaryDocument;
    return json::describe("SummaryDocument", json::field("contract", &R::contract),
                          json::field("completed_through", &R::completed_through),
                          json::field("maximum_candidates", &R::maximum_candidates),
                          json::field("selection_artifact", &R::selection_artifact),
                          json::field("selected", &R::selected), json::field("imported", &R::imported),
                          json::field("failures", &R::failures), json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("investment_score", &R::investment_score));
  }
  friend bool operator==(const SummaryDocument&, const SummaryDocument&) = default;
};

SummaryDocument summary_document(const ImportSummary& summary);

}  // namespace ashare::sina_enrichment_import
