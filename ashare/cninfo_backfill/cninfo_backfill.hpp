// The CNInfo selective backfill: for a fixed cohort of at most 100 symbols,
// official CNInfo evidence written under a backfill root and committed to the
// market store's evidence-artifact ledger: the security directory once per
// root, and per symbol its security resolution, a bounded disclosure index
// built from cached search pages, the reported-facts datasets of the facts
// mode and the policy-tagged announcement PDFs.
//
// A later run reuses what the root and the ledger show to be whole and
// committed, and nothing else: a stored index only when its import cursor is
// complete through the run's end and names the file's exact digest, a facts
// file only with its complete cursor and matching digest, a document only when
// its record (written after its commits) is there. Files that belong with a
// commit take their final names only once the commit has succeeded.
//
// Every failure is a CninfoBackfillError whose message begins with "Kestrane
// CNInfo" and names the step; the program decides which end the run and which
// only one symbol.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::cninfo_backfill {

namespace cninfo = ashare::cninfo_provider;

inline constexpr std::string_view summary_contract = "kestrane.cninfo-selective-backfill.v1";
inline constexpr std::string_view stored_document_contract = "kestrane.cninfo-stored-document.v1";
inline constexpr std::string_view cohort_contract = "kestrane.post-basic-filter-candidate-cohort.v1";
inline constexpr std::string_view queue_contract = "kestrane.price-next-stage-main-board-queue.v1";
// The provider of every artifact and import cursor the backfill writes.
inline constexpr std::string_view cninfo_provider_id = cninfo::provider_id;

inline constexpr std::string_view index_dataset = "cninfo-disclosure-index";
inline constexpr std::string_view document_dataset = "cninfo-disclosure-document";

// ---- Options and errors ---------------------------------------------------------

enum class FactsMode { None, Core, All };

// "none", "core" or "all", exactly.
std::optional<FactsMode> parse_facts_mode(std::string_view text);
std::string_view facts_mode_name(FactsMode mode);

// A facts mode written as its name.
struct FactsModeCodec {
  using type = FactsMode;
  tessary::json::Value write(FactsMode mode) const { return tessary::json::Value(facts_mode_name(mode)); }
  [[nodiscard]] tessary::json::Decoded<FactsMode> read(const tessary::json::Value& value, std::string_view path) const;
};

// Whether a symbol's disclosure index is complete, written as its state:
// "complete" or "partial".
struct DisclosureStateCodec {
  using type = bool;
  tessary::json::Value write(bool complete) const { return tessary::json::Value(complete ? "complete" : "partial"); }
  [[nodiscard]] tessary::json::Decoded<bool> read(const tessary::json::Value& value, std::string_view path) const;
};

struct BackfillOptions {
  std::string db;
  std::string selection;
  std::string raw_root;
  std::string start;  // checked by each symbol's first disclosure query
  std::string end;
  std::int32_t requests_per_minute = 6;
  std::int32_t max_pages = 10;
  std::int32_t max_documents = 0;
  FactsMode facts_mode = FactsMode::All;
};

struct CninfoBackfillError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const CninfoBackfillError&, const CninfoBackfillError&) = default;
};

template <class T>
using BackfillResult = std::expected<T, CninfoBackfillError>;

// ---- Selection --------------------------------------------------------------------

struct BackfillSelection {
  std::string contract;
  std::vector<std::string> symbols;  // in selection order, distinct
};

// "sh" or "sz" and six ASCII digits: evidence::valid_symbol without "bj",
// which the cohort queues never name.
bool valid_cohort_symbol(std::string_view symbol) noexcept;

// The contract and the symbols of a parsed selection: one of the two cohort
// contracts, 1 to 100 candidates, each a distinct valid symbol.
[[nodiscard]] BackfillResult<BackfillSelection> selection_symbols(const tessary::json::Value& selection);

// ---- Files ---------------------------------------------------------------------------
//
// Raw JSON files are the value indented by two spaces and one final line feed;
// their digest is that of the text without the line feed. Files are written
// whole (temporary, flush, rename) with mode 0644, directories with 0755.

// "sha256:" + the SHA-256 of a raw JSON file's text without its final line
// feed.
std::string file_digest(std::string_view file_text);

[[nodiscard]] BackfillResult<std::string> write_json(const std::string& path, const tessary::json::Value& value);
// The whole file as strict UTF-8 (a byte-order mark stays).
[[nodiscard]] BackfillResult<std::string> read_text(const std::string& path, std::string_view label);
[[nodiscard]] BackfillResult<void> write_bytes(const std::string& path, std::string_view bytes);
// Absence is only "no such file or directory"; any other failed test fails.
[[nodiscard]] BackfillResult<bool> path_exists(const std::string& path);
[[nodiscard]] BackfillResult<void> ensure_directory(const std::string& path);

// A raw JSON file written whole under a name of its own beside `path`, which it
// takes only at publish: for files that may be trusted only once their ledger
// commit has succeeded.
struct StagedJson {
  std::string path;
  std::string staged_path;
  std::string digest;
};
[[nodiscard]] BackfillResult<StagedJson> stage_json(const std::string& path, const tessary::json::Value& value);
[[nodiscard]] BackfillResult<void> publish(const StagedJson& staged);

// ---- Ledger -------------------------------------------------------------------------

// One artifact and its import cursor (the detail serves as both details).
[[nodiscard]] BackfillResult<void> commit_artifact(market_store::MarketStore& store, std::string_view dataset,
                                                   std::string_view policy_category, std::string_view symbol,
                                                   std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
                                                   std::string_view source_uri, std::string_view raw_path,
                                                   std::string_view source_digest, std::string_view evidence_state,
                                                   std::string_view cursor_status, std::string_view detail);

// The datasets of a facts mode, in processing order.
std::vector<std::string> fact_datasets(FactsMode mode);
// The policy-evidence category of a reported-facts dataset.
std::string_view fact_policy_category(std::string_view dataset);
// The policy tags whose newer announcements make a dataset stale.
std::vector<std::string_view> fact_trigger_tags(std::string_view dataset);
// The policy-evidence categories of a document, from its tags, in fixed order.
std::vector<std::string> document_policy_categories(const std::vector<std::string>& tags);

// ---- The run ---------------------------------------------------------------------------

// The security directory text of the run: the stored copy in the root when
// there is one, else the response, which is stored (for later runs) only when
// it holds a well-formed stockList.
[[nodiscard]] boost::asio::awaitable<BackfillResult<std::string>> security_directory_text(
    const cninfo::CninfoClient& client, const std::string& raw_root);

struct DisclosureIndexOutcome {
  cninfo::CninfoDisclosureIndex index;
  bool reused = false;  // the stored index, returned without any request, write or commit
};

[[nodiscard]] boost::asio::awaitable<BackfillResult<DisclosureIndexOutcome>> disclosure_index(
    market_store::MarketStore& store, const cninfo::CninfoClient& client, const std::string& symbol,
    const std::string& code, const std::string& org_id, const std::string& symbol_directory,
    const BackfillOptions& options);

[[nodiscard]] boost::asio::awaitable<BackfillResult<cninfo::CninfoDisclosureSearchEvidence>> fetch_disclosure_page(
    const cninfo::CninfoClient& client, const cninfo::CninfoDisclosureQuery& query, int requests_per_minute);

struct FactsImport {
  std::int32_t count = 0;             // datasets kept or fetched without failure
  std::vector<std::string> failures;  // "<dataset>: <message>", in dataset order
};

[[nodiscard]] boost::asio::awaitable<BackfillResult<FactsImport>> import_facts(
    market_store::MarketStore& store, const cninfo::CninfoClient& client, const std::string& symbol,
    const std::string& code, const std::string& symbol_directory, const std::string& end, int requests_per_minute,
    FactsMode mode, const cninfo::CninfoDisclosureIndex& index);

struct StoredDocumentRecord {
  std::string contract = std::string(stored_document_contract);
  std::string provider_id;
  std::string symbol;
  std::string announcement_id;
  std::string title;
  std::uint64_t announcement_effective_at_unix_ms = 0;
  std::string source_uri;
  std::string media_type;
  std::int64_t payload_size_bytes = 0;
  std::string raw_path;
  std::string source_digest;
  std::vector<std::string> policy_tags;
  std::string extracted_text_state = "unknown-native-pdf-text-extractor-unavailable";
  evidence::PolicyEligibility eligibility;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = StoredDocumentRecord;
    return json::describe(
        "StoredDocumentRecord", json::field("contract", &R::contract), json::field("provider_id", &R::provider_id),
        json::field("symbol", &R::symbol), json::field("announcement_id", &R::announcement_id),
        json::field("title", &R::title),
        json::field("announcement_effective_at_unix_ms", &R::announcement_effective_at_unix_ms, json::decimal_text),
        json::field("source_uri", &R::source_uri), json::field("media_type", &R::media_type),
        json::field("payload_size_bytes", &R::payload_size_bytes, json::integer<std::int64_t>),
        json::field("raw_path", &R::raw_path), json::field("source_digest", &R::source_digest),
        json::field("policy_tags", &R::policy_tags), json::field("extracted_text_state", &R::extracted_text_state),
        json::include(&R::eligibility));
  }
};

// The documents counted: present from an earlier run or stored now.
[[nodiscard]] boost::asio::awaitable<BackfillResult<std::int32_t>> import_documents(
    market_store::MarketStore& store, const cninfo::CninfoClient& client, const std::string& symbol,
    const std::string& symbol_directory, const cninfo::CninfoDisclosureIndex& index, int requests_per_minute,
    int max_documents);

struct BackfillSymbolResult {
  std::string symbol;
  std::string security_name;
  bool disclosure_complete = false;
  std::int32_t disclosure_pages = 0;
  std::int32_t disclosure_entries = 0;
  std::int32_t fact_datasets = 0;
  std::int32_t documents = 0;
  bool skipped = false;
  std::vector<std::string> failures;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = BackfillSymbolResult;
    return json::describe("BackfillSymbolResult", json::field("symbol", &R::symbol),
                          json::field("security_name", &R::security_name),
                          json::field("disclosure_state", &R::disclosure_complete, DisclosureStateCodec{}),
                          json::field("disclosure_pages", &R::disclosure_pages),
                          json::field("disclosure_entries", &R::disclosure_entries),
                          json::field("fact_datasets", &R::fact_datasets), json::field("documents", &R::documents),
                          json::field("skipped", &R::skipped), json::field("failures", &R::failures));
  }
};

[[nodiscard]] boost::asio::awaitable<BackfillResult<BackfillSymbolResult>> backfill_symbol(
    market_store::MarketStore& store, const cninfo::CninfoClient& client, const std::string& directory_text,
    const std::string& symbol, const BackfillOptions& options);

struct BackfillRun {
  std::string selection_contract;
  std::string selection_digest;
  std::int32_t selected_symbols = 0;
  std::vector<BackfillSymbolResult> results;
  std::vector<std::string> failures;  // "<symbol>: <message>"
};

// True when no symbol failed and every result is complete without failures.
bool backfill_complete(const BackfillRun& run);

// The summary document "kestrane.cninfo-selective-backfill.v1".
struct BackfillSummary {
  std::string contract = std::string(summary_contract);
  std::string provider_id = std::string(cninfo_provider_id);
  std::string source_class = std::string(cninfo::source_class);
  std::string selection_contract;
  std::string selection_digest;
  // The usage text demands an immutable cohort; nothing here can verify it.
  bool selection_immutable = true;
  std::string source_effective_from;
  std::string source_effective_through;
  std::int32_t requests_per_minute = 0;
  std::int32_t maximum_pages_per_symbol = 0;
  std::int32_t maximum_documents_per_symbol = 0;
  FactsMode facts_mode = FactsMode::All;
  std::int32_t selected_symbols = 0;
  std::int64_t completed_symbols = 0;
  bool complete = false;
  std::vector<BackfillSymbolResult> results;
  std::vector<std::string> failures;  // "<symbol>: <message>"
  std::string permission_status = "public-web-terms-require-deployment-owner-assessment";
  std::string policy_interpretation = "title-tags-and-raw-reported-fields-are-evidence-routing-only";
  evidence::PolicyEligibility eligibility;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = BackfillSummary;
    return json::describe(
        "BackfillSummary", json::field("contract", &R::contract), json::field("provider_id", &R::provider_id),
        json::field("source_class", &R::source_class), json::field("selection_contract", &R::selection_contract),
        json::field("selection_digest", &R::selection_digest),
        json::field("selection_immutable", &R::selection_immutable),
        json::field("source_effective_from", &R::source_effective_from),
        json::field("source_effective_through", &R::source_effective_through),
        json::field("requests_per_minute", &R::requests_per_minute),
        json::field("maximum_pages_per_symbol", &R::maximum_pages_per_symbol),
        json::field("maximum_documents_per_symbol", &R::maximum_documents_per_symbol),
        json::field("facts_mode", &R::facts_mode, FactsModeCodec{}),
        json::field("selected_symbols", &R::selected_symbols),
        json::field("completed_symbols", &R::completed_symbols, json::integer<std::int64_t>),
        json::field("complete", &R::complete), json::field("results", &R::results),
        json::field("failures", &R::failures), json::field("permission_status", &R::permission_status),
        json::field("policy_interpretation", &R::policy_interpretation), json::include(&R::eligibility));
  }
};
BackfillSummary backfill_summary(const BackfillOptions& options, const BackfillRun& run);
// "cninfo backfill progress processed=<i>/<n> completed=<c> failures=<f>".
std::string progress_line(std::size_t processed, const BackfillRun& run);

}  // namespace ashare::cninfo_backfill
