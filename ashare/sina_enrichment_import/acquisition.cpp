// The acquiring half of the run: the accessibility batch of the shortlist and
// each candidate's provider bundles, every kept document staged, described in
// the ledger and only then put in place.
#include <string>
#include <vector>

#include "ashare/sina_enrichment_import/sina_enrichment_import.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/program/program.hpp"

namespace ashare::sina_enrichment_import {

namespace asio = boost::asio;
namespace gate = ashare::price_acquisition_gate;
namespace sacp = ashare::sina_actions_provider;
namespace sap = ashare::sina_accessibility_provider;
namespace sdp = ashare::sina_disclosure_provider;
namespace sfp = ashare::sina_fundamentals_provider;
using market_store::EvidenceArtifactRecord;
using market_store::MarketStore;

namespace {

// These four names go into the dataset field of the ledger rows. The failure lines use shorter
// words of their own, such as "fundamentals", so a change here does not alter those messages.
constexpr std::string_view accessibility_dataset = "sina-accessibility";
constexpr std::string_view fundamentals_dataset = "sina-fundamentals";
constexpr std::string_view actions_dataset = "sina-actions";
constexpr std::string_view disclosures_dataset = "sina-disclosures";

// The detail texts are stored with each row and state the limits of the evidence. They are fixed
// text, the same whatever was fetched, so they must hold for every bundle; what varies with the
// data belongs in the evidence state.
constexpr std::string_view accessibility_halt_detail =
    "Sina accessibility contains observed facts and explicit inferences; official status remains unknown";
constexpr std::string_view accessibility_liquidity_detail =
    "turnover and market-cap fields are observed but provider units are not machine-documented";
constexpr std::string_view fundamentals_reports_detail =
    "four bounded financial datasets; raw provider fields and publication dates retained";
constexpr std::string_view fundamentals_valuation_detail =
    "current valuation inputs only; historical point-in-time valuation and scenario risk-reward remain unevaluated";
constexpr std::string_view actions_adjusted_detail =
    "QFQ and HFQ factors are stored separately; no adjustment mode is selected silently";
constexpr std::string_view actions_corporate_detail =
    "corporate actions, share structure, and unlocks captured; structured pledging remains unavailable when declared";
constexpr std::string_view disclosures_audit_detail =
    "announcements and noisy search probes are raw evidence, not clearance";
constexpr std::string_view disclosures_catalyst_detail =
    "literal matches are retained but catalyst verification and contradiction resolution remain unknown";

// One artifact of a file just staged; the caller fills what differs.
EvidenceArtifactRecord artifact_of(const StagedRawFile& file, std::string_view dataset, std::string_view symbol,
                                   std::string_view effective_at, std::uint64_t retrieved_at_unix_ms) {
  // Only the fields shared by all rows of one file are set here. Category, source address, state
  // and detail stay at their defaults until with() fills them, so the result is a base and not yet
  // a row to record.
  EvidenceArtifactRecord fields;
  fields.dataset = std::string(dataset);
  fields.symbol = std::string(symbol);
  fields.effective_at = std::string(effective_at);
  fields.retrieved_at_unix_ms = ledger_time(retrieved_at_unix_ms);
  // Path and digest come from the staged file itself, so all rows built from one base point at the
  // same bytes.
  fields.raw_path = file.path;
  fields.source_digest = file.digest;
  return fields;
}

// Takes the record by value and returns the changed copy, which lets one base serve several rows
// without the category or detail of one leaking into the next.
EvidenceArtifactRecord with(EvidenceArtifactRecord fields, std::string_view category, std::string source_uri,
                            std::string_view evidence_state, std::string_view detail) {
  fields.policy_category = std::string(category);
  fields.source_uri = std::move(source_uri);
  fields.evidence_state = std::string(evidence_state);
  fields.detail = std::string(detail);
  return fields;
}

// Commits the file's artifacts in order, then gives it its name; nothing is in
// place unless every artifact is committed.
[[nodiscard]] ImportResult<void> keep(MarketStore& store, const StagedRawFile& file,
                                      const std::vector<EvidenceArtifactRecord>& artifacts) {
  // Rows are recorded one by one and the first failure ends the call before the file is published.
  // If the second of two rows fails, the first has already been handed to the ledger but the file
  // is not in place, so the next run finds no file and fetches the dataset again.
  for (const EvidenceArtifactRecord& artifact : artifacts) {
    if (auto recorded = record_artifact(store, artifact); !recorded) return recorded;
  }
  // Publishing must stay last. The steps treat a file in place as proof that its rows were
  // recorded, so publishing earlier would let a later run skip a dataset whose rows are missing.
  // An empty artifact list goes straight to this call.
  return publish_raw_file(file);
}

// Builds one line of the form "sz000001: actions: message", naming the symbol and the dataset
// ahead of the provider's own text.
std::string failure_line(std::string_view symbol, std::string_view dataset, std::string_view message) {
  return std::string(symbol) + ": " + std::string(dataset) + ": " + std::string(message);
}

std::uint64_t wall_clock_ms() { return static_cast<std::uint64_t>(tessary::program::now_unix_ms()); }

using CandidateStep = asio::awaitable<ImportResult<std::optional<std::string>>>;

// A step has three outcomes. An unexpected value is a local failure in the file check, staging,
// ledger or publishing; a string is a provider failure, carried as a successful result so the
// caller can tell it apart; nullopt means the dataset is in place, whether fetched now or found.
// The arguments are references held across awaits, so they must outlive the coroutine.
CandidateStep fundamentals_step(MarketStore& store, const EnrichmentRoot& root,
                                const gate::PriceAcquisitionCandidate& candidate,
                                const sfp::SinaFundamentalsClient& client) {
  const std::string& symbol = candidate.symbol;
  // The symbol becomes part of a file path here without a check of its own. The step relies on
  // acquire_candidate having refused malformed symbols first.
  const std::string path = root.fundamentals_file(symbol);
  auto present = file_present(path);
  if (!present) co_return std::unexpected(std::move(present.error()));
  // The file's presence alone decides; its content and age are not looked at. An interrupted run
  // therefore resumes at the first dataset without a file, and removing a file makes the next run
  // fetch it again.
  if (*present) co_return std::nullopt;
  auto bundle = co_await client.fetch_bundle(symbol, report_limit);
  // Nothing has been staged or recorded at this point, so a provider failure leaves no trace and
  // the dataset is tried again on a later run.
  if (!bundle) co_return failure_line(symbol, "fundamentals", bundle.error().message());
  const sfp::SinaFundamentalsBundle& fetched = *bundle;
  auto staged = stage_raw_file(path, tessary::json::to_json(fetched));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const EvidenceArtifactRecord base =
      artifact_of(*staged, fundamentals_dataset, symbol, candidate.effective_session,
                  fetched.retrieval.retrieved_at_unix_ms);
  // One file backs two rows, one for each policy category. Their states are worked out separately
  // from the same bundle, so the reports can have one state and the valuation another.
  const std::vector<EvidenceArtifactRecord> artifacts = {
      with(base, "reported-fundamentals", std::string(client.finance_endpoint()) + "/",
           reported_fundamentals_state(fetched), fundamentals_reports_detail),
      with(base, "valuation-and-risk-reward", std::string(client.quote_endpoint()) + "/", valuation_state(fetched),
           fundamentals_valuation_detail),
  };
  if (auto kept = keep(store, *staged, artifacts); !kept) co_return std::unexpected(std::move(kept.error()));
  co_return std::nullopt;
}

CandidateStep actions_step(MarketStore& store, const EnrichmentRoot& root,
                           const gate::PriceAcquisitionCandidate& candidate, const sacp::SinaActionsClient& client) {
  const std::string& symbol = candidate.symbol;
  const std::string path = root.actions_file(symbol);
  auto present = file_present(path);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return std::nullopt;
  // A page that fails is recorded inside the bundle; only refused arguments
  // fail the fetch.
  auto bundle = co_await client.fetch_symbol(symbol, wall_clock_ms());
  // Given that failed pages stay inside the bundle, reaching this line means no bundle exists at
  // all. A bundle with some failed pages goes on to be staged and kept like a full one, and later
  // runs then skip it.
  if (!bundle) co_return failure_line(symbol, "actions", bundle.error().message());
  const sacp::SinaActionsEvidenceBundle& fetched = *bundle;
  auto staged = stage_raw_file(path, tessary::json::to_json(fetched));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const EvidenceArtifactRecord base =
      artifact_of(*staged, actions_dataset, symbol, candidate.effective_session,
                  fetched.retrieval.retrieved_at_unix_ms);
  // The two state functions read the fetched bundle, so each row's state follows from what the
  // bundle holds and not from the mere fact that the fetch returned.
  const std::vector<EvidenceArtifactRecord> artifacts = {
      with(base, "adjusted-daily-history", client.factor_script_base + "/", adjusted_history_state(fetched),
           actions_adjusted_detail),
      with(base, "pledging-and-corporate-actions", client.corporate_page_base + "/", corporate_actions_state(fetched),
           actions_corporate_detail),
  };
  if (auto kept = keep(store, *staged, artifacts); !kept) co_return std::unexpected(std::move(kept.error()));
  co_return std::nullopt;
}

// The start and end strings are references too; they live in the frame of acquire_candidate, which
// waits for this step to finish.
CandidateStep disclosures_step(MarketStore& store, const EnrichmentRoot& root,
                               const gate::PriceAcquisitionCandidate& candidate, const std::string& start,
                               const std::string& end, const sdp::SinaDisclosureClient& client) {
  const std::string& symbol = candidate.symbol;
  const std::string path = root.disclosures_file(symbol);
  auto present = file_present(path);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return std::nullopt;
  // The code is the symbol without its exchange prefix: sz000001 gives 000001.
  const std::string code = symbol.substr(2);
  // The search is bounded by the date window, the page count and the news page size. The clock is
  // read once, just before the fetch, and passed in.
  auto bundle = co_await client.fetch_bundle(code, start, end, announcement_pages, news_page_size, wall_clock_ms());
  if (!bundle) co_return failure_line(symbol, "disclosures", bundle.error().message());
  auto staged = stage_raw_file(path, tessary::json::to_json(*bundle));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // The effective date is the end of the disclosure window, unlike the fundamentals and actions
  // rows, which carry the candidate's effective session.
  const EvidenceArtifactRecord base =
      artifact_of(*staged, disclosures_dataset, symbol, end, bundle->retrieval.retrieved_at_unix_ms);
  // Both states are the fixed word "unknown": fetching announcements and search results settles
  // neither question, so no bundle content can raise the state here.
  const std::vector<EvidenceArtifactRecord> artifacts = {
      with(base, "audit-governance-enforcement", client.announcement_endpoint + "/corp/view/vCB_AllBulletin.php",
           "unknown", disclosures_audit_detail),
      with(base, "dated-catalysts-and-contradictions", client.search_endpoint + "/api/news", "unknown",
           disclosures_catalyst_detail),
  };
  if (auto kept = keep(store, *staged, artifacts); !kept) co_return std::unexpected(std::move(kept.error()));
  co_return std::nullopt;
}

}  // namespace

// ---- Accessibility stage -----------------------------------------------------------

std::vector<std::string> accessibility_symbols(const gate::PriceAcquisitionShortlist& shortlist) {
  // Symbols of the wrong form are left out without an error, while order and repeats are kept.
  // Three candidates with one malformed symbol give two entries. The malformed one is still
  // reported if acquire_candidate is called for it.
  std::vector<std::string> symbols;
  symbols.reserve(shortlist.candidates.size());
  for (const auto& candidate : shortlist.candidates) {
    if (evidence::valid_symbol(candidate.symbol)) symbols.push_back(candidate.symbol);
  }
  return symbols;
}

asio::awaitable<ImportResult<void>> import_accessibility(MarketStore& store, const EnrichmentRoot& root,
                                                         const gate::PriceAcquisitionShortlist& shortlist,
                                                         std::string completed_through, int requests_per_minute) {
  // The check comes before the client is created, so a run that already has the batch file needs
  // neither a valid request rate nor the network.
  auto present = file_present(root.accessibility_file());
  if (!present) co_return std::unexpected(std::move(present.error()));
  // A batch kept by an earlier run is reused whatever shortlist it covered.
  if (*present) co_return ImportResult<void>{};
  std::vector<std::string> symbols = accessibility_symbols(shortlist);
  auto client = sap::SinaAccessibilityClient::create(requests_per_minute, accessibility_maximum_pages,
                                                     sap::SinaAccessibilityDeliverable::EnrichmentImport);
  if (!client) {
    co_return std::unexpected(ImportError{ImportError::Kind::AccessibilityConfiguration,
                                          "Kestrane accessibility configuration failed: " + client.error().message()});
  }
  // The client is a local of this coroutine and is passed by reference. Awaiting here, instead of
  // returning the inner awaitable, keeps it alive until the batch is done.
  co_return co_await acquire_accessibility(store, root, std::move(symbols), std::move(completed_through), *client);
}

// Does not look for an existing file; that check belongs to import_accessibility, and a direct
// call always fetches. Symbols and date are taken by value because they are read again after the
// fetch to build the rows.
asio::awaitable<ImportResult<void>> acquire_accessibility(MarketStore& store, const EnrichmentRoot& root,
                                                          std::vector<std::string> symbols,
                                                          std::string completed_through,
                                                          const sap::SinaAccessibilityClient& client) {
  auto batch = co_await client.fetch_batch(symbols, completed_through);
  if (!batch) {
    co_return std::unexpected(ImportError{ImportError::Kind::AccessibilityImport,
                                          "Kestrane accessibility import failed: " + batch.error().message()});
  }
  // The whole batch goes into a single file, so all the rows below share one path and digest and
  // differ by symbol and category.
  auto staged = stage_raw_file(root.accessibility_file(), tessary::json::to_json(*batch));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const std::string source_uri = client.market_center_base + "/mkt/";
  std::vector<EvidenceArtifactRecord> artifacts;
  artifacts.reserve(symbols.size() * 2);
  // Each symbol asked for gets two rows, so three symbols give six, ordered symbol by symbol. The
  // loop runs over the requested list and not over the batch's content.
  for (const std::string& symbol : symbols) {
    const EvidenceArtifactRecord base =
        artifact_of(*staged, accessibility_dataset, symbol, completed_through, batch->retrieval.retrieved_at_unix_ms);
    artifacts.push_back(with(base, "halt-and-limit-accessibility", source_uri, "unknown", accessibility_halt_detail));
    artifacts.push_back(with(base, "liquidity-and-float-cap", source_uri, "unknown", accessibility_liquidity_detail));
  }
  // One failed row keeps the whole batch file out of place, so the next run fetches the batch for
  // all symbols again.
  co_return keep(store, *staged, artifacts);
}

// ---- Candidate acquisition ---------------------------------------------------------

ImportResult<CandidateClients> candidate_clients(int requests_per_minute) {
  // The clients are built in turn and the first refusal ends the call, so the caller gets all
  // three or an error naming the one that failed. Each receives the full requests_per_minute; the
  // rate is not divided among them here.
  auto fundamentals = sfp::SinaFundamentalsClient::create(sfp::enrichment_import_configuration, requests_per_minute);
  if (!fundamentals) {
    return std::unexpected(
        ImportError{ImportError::Kind::CandidateConfiguration,
                    "Kestrane fundamentals configuration failed: " + fundamentals.error().message()});
  }
  auto actions = sacp::SinaActionsClient::create(requests_per_minute, sacp::SinaActionsHosts::EnrichmentImport);
  if (!actions) {
    return std::unexpected(ImportError{ImportError::Kind::CandidateConfiguration,
                                       "Kestrane actions configuration failed: " + actions.error().message()});
  }
  auto disclosures =
      sdp::SinaDisclosureClient::for_caller(sdp::DisclosureCaller::EnrichmentImport, requests_per_minute);
  if (!disclosures) {
    return std::unexpected(ImportError{ImportError::Kind::CandidateConfiguration,
                                       "Kestrane disclosure configuration failed: " + disclosures.error().message()});
  }
  return CandidateClients{std::move(*fundamentals), std::move(*actions), std::move(*disclosures)};
}

// Runs the three steps one after another and returns the first outcome that is not a plain
// success. A provider's failure line comes back as a value, so the caller can note it and still go
// on to other candidates. The date strings are owned by this frame because the last step reads
// them after earlier awaits.
asio::awaitable<ImportResult<std::optional<std::string>>> acquire_candidate(
    MarketStore& store, const EnrichmentRoot& root, const gate::PriceAcquisitionCandidate& candidate,
    std::string disclosure_start, std::string disclosure_end, const CandidateClients& clients) {
  const std::string& symbol = candidate.symbol;
  // A stored symbol is outside text and could name any file ("../x"): no path
  // is built from one that is not of the Sina form, and the fundamentals
  // provider, which refuses it before any request, gives its failure line.
  if (!evidence::valid_symbol(symbol)) {
    // This call is made for its error message. The fixed text below covers the case where it
    // succeeds, so the symbol is refused either way and the fetched bundle is dropped.
    auto refused = co_await clients.fundamentals.fetch_bundle(symbol, report_limit);
    co_return failure_line(
        symbol, "fundamentals",
        refused ? "symbol is not a Sina symbol and cannot name a raw file" : refused.error().message());
  }
  auto fundamentals = co_await fundamentals_step(store, root, candidate, clients.fundamentals);
  // Tests both kinds of stop: no value means a local error, and a value holding a string means a
  // provider failure. Either one skips the remaining datasets of this candidate.
  if (!fundamentals || *fundamentals) co_return fundamentals;
  auto actions = co_await actions_step(store, root, candidate, clients.actions);
  // Fundamentals kept by the previous step stay in place when this one stops, so a later run
  // passes over them and starts again at actions.
  if (!actions || *actions) co_return actions;
  auto disclosures =
      co_await disclosures_step(store, root, candidate, disclosure_start, disclosure_end, clients.disclosures);
  // The last outcome is returned as it is, so nullopt here means that all three files are in
  // place.
  co_return disclosures;
}

}  // namespace ashare::sina_enrichment_import
