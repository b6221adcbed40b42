// The policy-tagged announcement PDFs of a symbol: up to the maximum, in index
// order, each present as its PDF and its record, the record written only after
// the document's commits.
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tessary/program/program.hpp"

namespace ashare::cninfo_backfill {

namespace json = tessary::json;
namespace asio = boost::asio;

namespace {

// Stored as the detail of both the evidence row and the cursor, through commit_artifact.
constexpr std::string_view document_detail =
    "official PDF bytes observed and digested; extracted text and policy interpretation remain unknown";

std::unexpected<CninfoBackfillError> fail(std::string text) {
  return std::unexpected(CninfoBackfillError{std::move(text)});
}

std::uint64_t now() { return static_cast<std::uint64_t>(tessary::program::now_unix_ms()); }

}  // namespace

// Walks the index entries in their own order. The count returned covers documents already on disk
// as well as those fetched now. The first error ends the whole call, but documents finished before
// it keep their PDF and record, so a later run counts them without a new request.
asio::awaitable<BackfillResult<std::int32_t>> import_documents(market_store::MarketStore& store,
                                                               const cninfo::CninfoClient& client,
                                                               const std::string& symbol,
                                                               const std::string& symbol_directory,
                                                               const cninfo::CninfoDisclosureIndex& index,
                                                               int requests_per_minute, int max_documents) {
  std::int32_t counted = 0;
  // Returns before the directory is made, so a maximum of zero or less touches neither disk nor
  // network.
  if (max_documents <= 0) co_return counted;
  const std::string directory = symbol_directory + "/documents";
  if (auto made = ensure_directory(directory); !made) co_return std::unexpected(made.error());

  for (const cninfo::CninfoAnnouncementIndexEntry& entry : index.entries) {
    // Kept documents use up the maximum too. With a maximum of 2 and three qualifying entries, the
    // third is not fetched on a later run of the same index either.
    if (counted >= max_documents) break;
    if (!entry.requires_document) continue;
    // The id was checked when the index was built or reused: it is a file name.
    const std::string pdf_path = directory + "/" + entry.announcement_id + ".pdf";
    const std::string record_path = directory + "/" + entry.announcement_id + ".json";
    auto pdf_exists = path_exists(pdf_path);
    if (!pdf_exists) co_return std::unexpected(pdf_exists.error());
    auto record_exists = path_exists(record_path);
    if (!record_exists) co_return std::unexpected(record_exists.error());
    // The record is written only after the commits, so with both files here
    // the document is whole and committed.
    if (*pdf_exists && *record_exists) {
      ++counted;
      continue;
    }

    auto fetched = co_await client.fetch_document(entry.adjunct_url);
    if (!fetched) co_return fail("Kestrane CNInfo document request failed: " + fetched.error().message());
    // Judged before the PDF is written, so a body refused here leaves no file behind.
    auto evidence = cninfo::document_evidence(entry.adjunct_url, entry.announcement_effective_at_unix_ms, now(),
                                              requests_per_minute, *fetched);
    if (!evidence) co_return fail("Kestrane CNInfo document evidence failed: " + evidence.error().message());
    // Written before the commits because the ledger rows name this path. If a commit then fails,
    // the PDF stays without its record, and the next run fetches it again.
    if (auto written = write_bytes(pdf_path, fetched->bytes); !written) co_return std::unexpected(written.error());

    StoredDocumentRecord record;
    record.provider_id = evidence->provider_id;
    record.symbol = symbol;
    record.announcement_id = entry.announcement_id;
    record.title = entry.title;
    record.announcement_effective_at_unix_ms = entry.announcement_effective_at_unix_ms;
    record.source_uri = evidence->source_uri;
    record.media_type = evidence->media_type;
    record.payload_size_bytes = evidence->payload.payload_size_bytes;
    record.raw_path = pdf_path;
    record.source_digest = evidence->payload.source_digest;
    record.policy_tags = entry.policy_tags;
    // The record waits under its pending name, so a failed write of it shows before the ledger has
    // been touched.
    auto staged = stage_json(record_path, json::to_json(record));
    if (!staged) co_return std::unexpected(staged.error());

    // For a document the effective time is milliseconds in decimal text, not a session date as for
    // the facts.
    const std::string effective_at = std::to_string(entry.announcement_effective_at_unix_ms);
    // One row per category, all for the same PDF. The commits are separate calls, so a failure can
    // leave the earlier rows in place; the missing record makes the next run repeat them all.
    for (const std::string& category : document_policy_categories(entry.policy_tags)) {
      auto committed = commit_artifact(store, document_dataset, category, symbol, effective_at,
                                       evidence->retrieval.retrieved_at_unix_ms, evidence->source_uri, pdf_path,
                                       evidence->payload.source_digest, "observed", "complete", document_detail);
      if (!committed) co_return std::unexpected(committed.error());
    }
    if (auto published = publish(*staged); !published) co_return std::unexpected(published.error());
    ++counted;
  }
  co_return counted;
}

}  // namespace ashare::cninfo_backfill
