// Every ledger row the backfill writes, and how its datasets and documents map
// onto the policy-evidence categories.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"

namespace ashare::cninfo_backfill {

namespace {

// These must stay the leading entries of cninfo::facts_datasets(): the core mode takes as many
// from the front of that list as this array holds. Adding a name here changes the core mode, the
// policy category and the trigger tags together.
constexpr std::array<std::string_view, 4> financial_datasets = {"main_indicators", "income_statement",
                                                                "cash_flow_statement", "balance_sheet"};

bool financial(std::string_view dataset) {
  return std::find(financial_datasets.begin(), financial_datasets.end(), dataset) != financial_datasets.end();
}

struct DocumentCategory {
  std::string_view category;
  std::array<std::string_view, 3> tags;  // empty entries never match
};

// The order of the rows is the order of the categories returned, and so of a document's ledger
// rows. A tag may stand in two rows: "audit-and-internal-control" gives both of the first two
// categories.
constexpr std::array<DocumentCategory, 4> document_categories = {{
    {"reported-fundamentals", {"periodic-financial-report", "audit-and-internal-control", ""}},
    {"audit-governance-enforcement",
     {"audit-and-internal-control", "governance-and-shareholder-treatment", "enforcement-listing-and-compliance"}},
    {"pledging-and-corporate-actions", {"pledge-unlock-dilution-and-capital-action", "", ""}},
    {"dated-catalysts-and-contradictions",
     {"orders-products-projects-and-approvals", "contradiction-delay-and-risk", ""}},
}};

}  // namespace

// Hands the store one evidence row together with the new state of the cursor. evidence_state
// describes the row and cursor_status the cursor, while detail goes to both. The string views need
// to last just for the call.
BackfillResult<void> commit_artifact(market_store::MarketStore& store, std::string_view dataset,
                                     std::string_view policy_category, std::string_view symbol,
                                     std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
                                     std::string_view source_uri, std::string_view raw_path,
                                     std::string_view source_digest, std::string_view evidence_state,
                                     std::string_view cursor_status, std::string_view detail) {
  market_store::EvidenceArtifactRecord record;
  record.provider = cninfo_provider_id;
  record.dataset = dataset;
  record.policy_category = policy_category;
  record.symbol = symbol;
  record.effective_at = effective_at;
  // A time beyond the store's signed range (only a stored page could carry
  // one) is left at 0, which the store refuses as incomplete metadata.
  if (retrieved_at_unix_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    record.retrieved_at_unix_ms = static_cast<std::int64_t>(retrieved_at_unix_ms);
  record.source_uri = source_uri;
  record.raw_path = raw_path;
  record.source_digest = source_digest;
  record.evidence_state = evidence_state;
  record.detail = detail;
  auto committed = store.commit_evidence_artifact(record, cursor_status, detail);
  if (!committed)
    return std::unexpected(
        CninfoBackfillError{"Kestrane CNInfo backfill evidence commit failed: " + committed.error().message()});
  return {};
}

std::vector<std::string> fact_datasets(FactsMode mode) {
  const std::vector<std::string>& all = cninfo::facts_datasets();
  switch (mode) {
    case FactsMode::None:
      // An empty list makes import_facts return before it makes a directory or asks for the
      // identity.
      return {};
    case FactsMode::Core:
      // Copies the first four names, which needs the full list to hold at least four.
      return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(financial_datasets.size())};
    case FactsMode::All:
      break;
  }
  return all;
}

// Any name outside the financial four, an unknown one included, falls to the second category.
std::string_view fact_policy_category(std::string_view dataset) {
  return financial(dataset) ? "reported-fundamentals" : "pledging-and-corporate-actions";
}

// The tags must be spelled as in the index entries' policy_tags, since they are compared as plain
// strings. A newer announcement with either tag makes a kept dataset be fetched again.
std::vector<std::string_view> fact_trigger_tags(std::string_view dataset) {
  if (financial(dataset)) return {"periodic-financial-report", "audit-and-internal-control"};
  return {"pledge-unlock-dilution-and-capital-action", "governance-and-shareholder-treatment"};
}

// Follows the table, not the order of the tags, and gives a category once however many of its tags
// match. Tags for orders and then for a pledge still give the pledging category first. No match
// gives an empty list.
std::vector<std::string> document_policy_categories(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const DocumentCategory& row : document_categories) {
    const bool matched = std::any_of(row.tags.begin(), row.tags.end(), [&](std::string_view tag) {
      // Without the test for empty, an empty string among the document's tags would match the
      // padding of the shorter rows.
      return !tag.empty() && std::find(tags.begin(), tags.end(), tag) != tags.end();
    });
    if (matched) out.emplace_back(row.category);
  }
  return out;
}

}  // namespace ashare::cninfo_backfill
