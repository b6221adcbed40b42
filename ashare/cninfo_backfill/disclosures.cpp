// A symbol's bounded disclosure index: reused whole when the ledger vouches
// for the stored file, else rebuilt page by page from stored pages of the same
// query or fresh search requests, then stored and committed.
#include <cstdio>
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_backfill {

namespace json = tessary::json;
namespace asio = boost::asio;

namespace {

// Goes into each page's query. Together with max_pages it bounds what a run can ask for: 4 pages
// would cover at most 120 entries.
constexpr std::int32_t page_size = 30;

// Either this text or the one below is committed with the index, depending on whether the index is
// complete.
constexpr std::string_view complete_detail =
    "official announcement metadata is complete for the bounded query; title tags are acquisition labels, not "
    "policy conclusions";
constexpr std::string_view partial_detail =
    "official announcement metadata exceeded the configured page budget and remains partial";

// std::unexpected converts to a BackfillResult of any value type, so functions with different
// results can share this helper.
std::unexpected<CninfoBackfillError> fail(std::string text) {
  return std::unexpected(CninfoBackfillError{std::move(text)});
}

std::uint64_t now() { return static_cast<std::uint64_t>(tessary::program::now_unix_ms()); }

// Page 7 becomes "/page-007.json". The 16 bytes hold a page number of up to four digits: 6
// characters before it, 5 after it and the terminator. The name carries no dates, so queries for
// different windows share a file, and the query stored inside must tell them apart.
std::string page_path(const std::string& directory, std::int32_t page) {
  char name[16];
  std::snprintf(name, sizeof name, "/page-%03d.json", static_cast<int>(page));
  return directory + name;
}

// Apart from the page number, the arguments stay the same throughout a run, so its pages belong to
// one search.
BackfillResult<cninfo::CninfoDisclosureQuery> page_query(const std::string& code, const std::string& org_id,
                                                         const BackfillOptions& options, std::int32_t page) {
  auto query = cninfo::CninfoDisclosureQuery::create(code, org_id, options.start, options.end, page, page_size,
                                                     cninfo::policy_evidence_categories());
  if (!query) return fail("Kestrane CNInfo disclosure query failed: " + query.error().message());
  return std::move(*query);
}

// A stored file of the disclosures directory, parsed; an unreadable file counts
// as invalid JSON, as the reader would see it.
BackfillResult<json::Value> stored_json(const std::string& path, std::string_view label,
                                        std::string_view invalid_json) {
  auto text = read_text(path, label);
  if (!text) return fail(std::string(invalid_json));
  auto value = json::parse(*text, 1024);
  if (!value) return fail(std::string(invalid_json));
  return std::move(*value);
}

// The stored index when it may stand for this run unchanged: the ledger's
// cursor is complete through END and names this very file (so the file is
// the one whose commits succeeded), and the index is complete and covers the
// run's identity and window with both counters.
BackfillResult<std::optional<cninfo::CninfoDisclosureIndex>> reusable_index(
    const market_store::EvidenceImportCursor& cursor, const std::string& index_path, const std::string& code,
    const std::string& org_id, const BackfillOptions& options) {
  using tessary::text::compare_text;
  // There are three outcomes: an error ends the symbol's index, an empty optional asks for a
  // rebuild, and a value is used as it stands.
  auto exists = path_exists(index_path);
  if (!exists) return std::unexpected(exists.error());
  // Dates written year first sort as text. A cursor that is complete through 2024-06-30 falls
  // short of an end of 2024-12-31, so the index is rebuilt.
  if (cursor.status != "complete" || compare_text(cursor.last_complete_effective_at, options.end) < 0 || !*exists)
    return std::optional<cninfo::CninfoDisclosureIndex>();

  constexpr std::string_view invalid_json = "Kestrane CNInfo cached index is invalid JSON";
  // The cursor is complete and the file exists, so from here on a file that cannot be read, parsed
  // or decoded is an error and not a reason to rebuild.
  auto text = read_text(index_path, "cached index");
  if (!text) return fail(std::string(invalid_json));
  auto value = json::parse(*text, 1024);
  if (!value) return fail(std::string(invalid_json));
  auto index = json::from_json<cninfo::CninfoDisclosureIndex>(*value, "");
  if (!index) return fail("Kestrane CNInfo cached index is invalid: " + json::decode_error_text(index.error()));

  // The stored window may be wider than the one asked for: an index from 2023-01-01 serves a start
  // of 2024-01-01. It is returned unfiltered, so it can hold entries from before the start. An
  // index that lacks either counter is rebuilt.
  const bool covers = index->symbol == code && index->org_id == org_id &&
                      compare_text(index->source_effective_from, options.start) <= 0 &&
                      compare_text(index->source_effective_through, options.end) >= 0 &&
                      index->raw_entries_seen.has_value() && index->duplicate_entries_dropped.has_value();
  // The digest is taken from the text just read, so a file changed since its commit no longer
  // matches the cursor and is rebuilt without an error.
  const bool vouched = index->complete && file_digest(*text) == cursor.source_digest;
  if (!covers || !vouched) return std::optional<cninfo::CninfoDisclosureIndex>();

  // Its ids become file names and its attachment paths requests.
  for (std::size_t i = 0; i < index->entries.size(); ++i) {
    const cninfo::CninfoAnnouncementIndexEntry& entry = index->entries[i];
    // The attachment path is checked only for entries that require a document. One bad entry
    // refuses the whole index, and the message gives its position counted from zero.
    if (!cninfo::valid_announcement_id(entry.announcement_id) ||
        (entry.requires_document && !cninfo::valid_pdf_adjunct_url(entry.adjunct_url)))
      return fail("Kestrane CNInfo cached index is invalid: entry " + std::to_string(i) +
                  " has an unsafe announcement_id or adjunct_url");
  }
  return std::optional<cninfo::CninfoDisclosureIndex>(std::move(*index));
}

}  // namespace

// The client and the query are held by reference and must outlive the awaited call. The time is
// read after the response has arrived. The request rate is only handed on to the evidence; nothing
// here waits because of it.
asio::awaitable<BackfillResult<cninfo::CninfoDisclosureSearchEvidence>> fetch_disclosure_page(
    const cninfo::CninfoClient& client, const cninfo::CninfoDisclosureQuery& query, int requests_per_minute) {
  auto response = co_await client.query_disclosures(query);
  if (!response) co_return fail("Kestrane CNInfo disclosure request failed: " + response.error().message());
  auto page = cninfo::disclosure_search_evidence(query, now(), requests_per_minute, *response);
  if (!page) co_return fail("Kestrane CNInfo disclosure evidence failed: " + page.error().message());
  co_return std::move(*page);
}

// Works in two stages. It first tries the stored index, then falls back to a loop over pages whose
// result is written and committed. An error at any step returns at once, leaving the pages already
// written on disk for a later run with the same query.
asio::awaitable<BackfillResult<DisclosureIndexOutcome>> disclosure_index(
    market_store::MarketStore& store, const cninfo::CninfoClient& client, const std::string& symbol,
    const std::string& code, const std::string& org_id, const std::string& symbol_directory,
    const BackfillOptions& options) {
  const std::string directory = symbol_directory + "/disclosures";
  if (auto made = ensure_directory(directory); !made) co_return std::unexpected(made.error());
  const std::string index_path = directory + "/index.json";

  // START and END are judged before anything stored is trusted for them.
  auto first_query = page_query(code, org_id, options, 1);
  if (!first_query) co_return std::unexpected(first_query.error());

  auto cursor = store.evidence_import_cursor(cninfo_provider_id, index_dataset, symbol);
  if (!cursor) co_return fail("Kestrane CNInfo backfill cursor read failed: " + cursor.error().message());
  // No cursor means there is no ledger entry to vouch for an index file, so even an existing one
  // is ignored and the pages are gone through.
  if (*cursor) {
    auto stored = reusable_index(**cursor, index_path, code, org_id, options);
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored) {
      DisclosureIndexOutcome reused;
      reused.index = std::move(**stored);
      // Reuse returns before any write or commit, so neither the file nor the ledger changes.
      reused.reused = true;
      co_return reused;
    }
  }

  std::vector<cninfo::CninfoDisclosureSearchEvidence> pages;
  // The page budget stands in until page 1 tells the real total. With a budget of 5, a total of 3
  // stops after page 3, while a total of 9 stops after page 5.
  std::int32_t limit = options.max_pages;
  for (std::int32_t page = 1; page <= options.max_pages && page <= limit; ++page) {
    // The query checked above is moved out for page 1 and must not be used after that.
    auto query = page == 1 ? std::move(first_query) : page_query(code, org_id, options, page);
    if (!query) co_return std::unexpected(query.error());
    const std::string path = page_path(directory, page);

    std::optional<cninfo::CninfoDisclosureSearchEvidence> evidence;
    auto exists = path_exists(path);
    if (!exists) co_return std::unexpected(exists.error());
    // A stored page that cannot be parsed or decoded ends the run for this symbol. One that is
    // valid but answers another query is only passed over: evidence stays empty, the page is
    // fetched, and the file is overwritten.
    if (*exists) {
      auto value =
          stored_json(path, "cached disclosure page", "Kestrane CNInfo cached disclosure page is invalid JSON");
      if (!value) co_return std::unexpected(value.error());
      auto stored = json::from_json<cninfo::CninfoDisclosureSearchEvidence>(*value, "");
      if (!stored)
        co_return fail("Kestrane CNInfo cached disclosure page is invalid: " + json::decode_error_text(stored.error()));
      if (stored->query == *query) evidence = std::move(*stored);
    }
    if (!evidence) {
      auto fetched = co_await fetch_disclosure_page(client, *query, options.requests_per_minute);
      if (!fetched) co_return std::unexpected(fetched.error());
      evidence = std::move(*fetched);
    }
    // Only page 1 sets the limit, so a total that changes on a later page does not alter the loop.
    if (page == 1) limit = evidence->total_pages;
    // Each page is on disk before the next request.
    if (auto written = write_json(path, json::to_json(*evidence)); !written) co_return std::unexpected(written.error());
    // The move comes last because the limit and the file are both taken from this evidence.
    pages.push_back(std::move(*evidence));
    // With a total of 0, page 1 has still been stored and pushed, so the index is built from one
    // page and not from none.
    if (limit == 0) break;
  }

  auto index = cninfo::build_disclosure_index(pages);
  if (!index) co_return fail("Kestrane CNInfo disclosure index failed: " + index.error().message());
  // The file is written before the commits, so the ledger does not name a digest that has yet to
  // reach the disk. If the run stops before the first commit, the cursor keeps its earlier digest,
  // and a changed index is rebuilt next time.
  auto digest = write_json(index_path, json::to_json(*index));
  if (!digest) co_return std::unexpected(digest.error());

  const std::string source_uri = std::string(cninfo::cninfo_web_endpoint) + std::string(cninfo::disclosure_query_path);
  const bool complete = index->complete;
  // The same file and digest are committed under both categories. An incomplete index gets the
  // status "partial", which reusable_index turns down, so the next run goes through the pages
  // again and takes those stored for the same query from disk.
  for (std::string_view category : {"audit-governance-enforcement", "dated-catalysts-and-contradictions"}) {
    auto committed =
        commit_artifact(store, index_dataset, category, symbol, options.end, index->retrieval.retrieved_at_unix_ms,
                        source_uri, index_path, *digest, complete ? "observed" : "unknown",
                        complete ? "complete" : "partial", complete ? complete_detail : partial_detail);
    if (!committed) co_return std::unexpected(committed.error());
  }
  // The index is moved out only now because the commits above still read its retrieval time.
  DisclosureIndexOutcome built;
  built.index = std::move(*index);
  co_return built;
}

}  // namespace ashare::cninfo_backfill
