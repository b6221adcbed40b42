// Full-market breadth from the rows of the A-share quote list: from the live
// "hs_a" pages, or from a saved permissioned snapshot whose trade date is
// explicit.
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_regime_provider {

namespace asio = boost::asio;
namespace json = tessary::json;

namespace {

// What the breadth digest covers when there are no page digests: the rows
// themselves, with the session they are taken for.
struct RowsDigestScope {
  std::string session;
  json::Value rows;  // the array of rows

  // The field names given here go into the hashed text, so renaming one changes the digest of
  // otherwise identical rows.
  static constexpr auto json_description() {
    using R = RowsDigestScope;
    return json::describe("RowsDigestScope", json::field("session", &R::session), json::field("rows", &R::rows));
  }
};

}  // namespace

// Works in one pass: tally the rows, derive the shares, list what is missing, then hash the input
// and attach provenance. Only a bad session or an empty row list is an error; an unusable row just
// lowers the counts, so a partly bad list still yields evidence.
RegimeResult<SinaBreadthEvidence> normalize_breadth(std::string_view session, std::uint64_t retrieved_at_unix_ms,
                                                    int requests_per_minute, const json::Array& rows,
                                                    const BreadthSource& source) {
  if (!evidence::session_date_form(session)) {
    return std::unexpected(SinaRegimeError::invalid_input("breadth session must use YYYY-MM-DD"));
  }
  if (rows.empty()) return std::unexpected(SinaRegimeError::invalid_response("Sina breadth snapshot is empty"));

  SinaBreadthEvidence evidence;
  // Counts each row received, usable or not, so rows skipped below still show up in
  // missing_or_unpriced.
  evidence.rows_observed = static_cast<int>(rows.size());
  for (const json::Value& row : rows) {
    // A numeric trade or settlement fails the identity check like a missing one.
    const json::Value* symbol = detail::string_member(row, "symbol");
    const json::Value* trade = detail::string_member(row, "trade");
    const json::Value* settlement = detail::string_member(row, "settlement");
    if (!symbol || !trade || !settlement || !evidence::valid_symbol(symbol->as_string())) continue;
    evidence.valid_identity_rows += 1;
    // A row dropped here has already been counted as a valid identity, which keeps "unknown
    // symbol" and "known but unpriced" apart: priced_rows never exceeds valid_identity_rows, nor
    // that rows_observed.
    const auto current = parse_positive(trade->as_string());
    const auto previous = parse_positive(settlement->as_string());
    if (!current || !previous) continue;
    evidence.priced_rows += 1;
    // Each priced row lands in exactly one bucket, so the three sum to priced_rows. A trade of
    // 10.50 against a settlement of 10.00 is advancing; 10.00 against 10.00 is unchanged.
    if (*current > *previous) {
      evidence.advancing += 1;
    } else if (*current < *previous) {
      evidence.declining += 1;
    } else {
      evidence.unchanged += 1;
    }
  }
  // Covers both kinds of skipped row: with 5 observed, 4 identified and 3 priced, this is 2.
  evidence.missing_or_unpriced = evidence.rows_observed - evidence.priced_rows;
  // Unchanged rows are left out of this share but count in the next one: 6 advancing, 2 declining
  // and 2 unchanged give 6/8 = 0.75 here and 6/10 = 0.6 there. With no mover the share stays unset
  // instead of dividing by zero.
  if (const int directional = evidence.advancing + evidence.declining; directional >= 1) {
    evidence.advancing_share_of_directional = static_cast<double>(evidence.advancing) / directional;
  }
  if (evidence.priced_rows >= 1) {
    evidence.advancing_share_of_priced = static_cast<double>(evidence.advancing) / evidence.priced_rows;
  }

  std::vector<std::string>& missing = evidence.completeness.missing_components;
  if (!source.session_explicit) missing.push_back("source-session-date-not-explicit-in-sina-hs-a-rows");
  if (!source.pagination_complete) missing.push_back("complete-sina-hs-a-pagination");
  if (!evidence.advancing_share_of_directional) missing.push_back("directional-a-share-breadth");
  // Must follow the last push_back, since completeness means that no gap was listed.
  evidence.completeness.component_complete = missing.empty();

  std::string digest_scope;
  std::string source_digest;
  // Page digests take precedence over the rows when present. They are joined in the order given,
  // so the same pages in another order hash differently; digest_scope records which input was
  // hashed.
  if (!source.page_digests.empty()) {
    digest_scope = "ordered-raw-sina-hs-a-page-digests";
    source_digest = digest::sha256_digest(detail::join_lines(source.page_digests));
  } else {
    digest_scope = "normalized-sina-hs-a-rows";
    const RowsDigestScope digested{std::string(session), json::Value(rows)};
    source_digest = digest::sha256_digest(json::write_compact(json::to_json(digested)));
  }

  evidence.contract = std::string(breadth_contract);
  evidence.coverage_scope =
      source.pagination_complete ? "complete Sina hs_a pagination" : "bounded incomplete Sina hs_a pagination";
  evidence.source_effective_session = std::string(session);
  evidence.requests_per_minute = requests_per_minute;
  evidence.provenance = evidence_provenance(
      std::string(market_center_endpoint) + "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?node=hs_a",
      "A-share quote snapshot: Sina Finance hs_a node", std::string(session), retrieved_at_unix_ms, digest_scope,
      std::move(source_digest));
  evidence.recommendation_eligible = false;
  return evidence;
}

// The result is never component-complete: the live rows carry no explicit session date, so the
// caller's session is only a label and that gap is always listed.
asio::awaitable<RegimeResult<SinaBreadthEvidence>> SinaRegimeClient::fetch_breadth(std::string session) {
  auto pages = co_await fetch_market_center_pages("hs_a", last_node_page);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  // Read once the page fetch has finished, so the stamp marks the end of the retrieval, not its
  // start.
  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  BreadthSource source;
  source.pagination_complete = pages->pagination_complete;
  source.page_digests = std::move(pages->page_digests);
  source.session_explicit = false;
  co_return normalize_breadth(session, retrieved_at, requests_per_minute, pages->rows, source);
}

// ---- From a saved snapshot ---------------------------------------------------------

namespace {

using Stage = SnapshotBreadthFailure::Stage;

std::unexpected<SnapshotBreadthFailure> snapshot_failure(Stage stage, std::string text) {
  return std::unexpected(SnapshotBreadthFailure{{stage, std::move(text)}});
}

// The session's eight other characters: 2026-07-24 becomes 20260724.
std::string without_hyphens(const std::u16string& session) {
  // Needs a session already checked for shape, because substr throws when its start lies past the
  // end. Positions count UTF-16 units, not UTF-8 bytes.
  std::u16string out = session.substr(0, 4) + session.substr(5, 2) + session.substr(8, 2);
  return tessary::text::to_utf8(out);
}

}  // namespace

// Checks run from session to JSON, contract, provenance and normalisation; the first to fail ends
// the call and its stage is reported.
std::expected<SinaBreadthEvidence, SnapshotBreadthFailure> breadth_from_snapshot_text(std::string_view session,
                                                                                      std::string_view text) {
  // Only the shape is judged here; what stands between the hyphens is the
  // normaliser's to judge.
  if (!evidence::session_shaped(session)) {
    return snapshot_failure(Stage::Session, "breadth snapshot session must use YYYY-MM-DD");
  }
  const std::u16string units = tessary::text::to_utf16(session);
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return snapshot_failure(Stage::Json, "Sina breadth snapshot is not valid JSON");
  auto snapshot = json::from_json<sina_provider::SinaPermissionedSnapshot>(*parsed, "");
  if (!snapshot) return snapshot_failure(Stage::Contract, "Sina breadth snapshot does not match its contract");
  // The snapshot's own session is written without hyphens, so a request for 2026-07-24 matches
  // only "20260724". Requiring rows here means the normaliser's empty-list error cannot arise on
  // this path.
  const bool provenance_holds =
      snapshot->contract == sina_provider::permissioned_snapshot_contract && snapshot->provider_id == provider_id &&
      snapshot->source_class == source_class && snapshot->source_effective_session == without_hyphens(units) &&
      snapshot->retrieved_at_unix_ms != 0 && !snapshot->rows.empty() && !snapshot->readiness.investment_ready;
  if (!provenance_holds) {
    return snapshot_failure(Stage::Provenance, "Sina breadth snapshot provenance contract is invalid");
  }

  BreadthSource source;
  // No page digests are set on this source, so the normaliser hashes the rows together with the
  // session.
  source.pagination_complete = true;
  source.session_explicit = true;
  // The retrieval time and request rate come from the snapshot, so the evidence describes the
  // original fetch and not this read.
  auto evidence =
      normalize_breadth(session, snapshot->retrieved_at_unix_ms, snapshot->requests_per_minute, snapshot->rows, source);
  if (!evidence) return snapshot_failure(Stage::Normalize, evidence.error().message());
  return std::move(*evidence);
}

std::expected<SinaBreadthEvidence, SnapshotBreadthFailure> breadth_from_snapshot_file(std::string_view session,
                                                                                      std::string_view snapshot_path) {
  // The session is judged before the file is touched.
  if (!evidence::session_shaped(session)) {
    return snapshot_failure(Stage::Session, "breadth snapshot session must use YYYY-MM-DD");
  }
  auto text = tessary::fs::read_file(snapshot_path);
  if (!text) return snapshot_failure(Stage::Read, "Sina breadth snapshot read failed: " + text.error().message());
  // Checked before parsing so that badly encoded bytes are reported as a read failure, not as
  // invalid JSON.
  if (!tessary::text::valid_utf8(*text)) {
    return snapshot_failure(Stage::Read, "Sina breadth snapshot read failed: " + std::string(snapshot_path) +
                                             ": stream did not contain valid UTF-8");
  }
  return breadth_from_snapshot_text(session, *text);
}

}  // namespace ashare::sina_regime_provider
