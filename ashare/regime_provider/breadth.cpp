// Full-market breadth of one session from the spot rows of every A-share:
// advancers, decliners and unchanged shares against their previous
// settlement price.
#include <limits>
#include <optional>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/regime_provider/regime_provider.hpp"

namespace ashare::regime_provider {

namespace json = tessary::json;
namespace asio = boost::asio;
namespace sina = ashare::sina_provider;

namespace {

// Carries the node but no page number, because the record describes the whole walk rather than one
// page. It is joined to the market centre endpoint for the record's URIs.
constexpr std::string_view node_uri_path = "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?node=hs_a";

// The text of a member that is a JSON string, else nothing.
std::optional<std::string_view> string_member(const json::Value& row, std::string_view key) {
  // The returned view does not copy the text, so the row has to outlive it. A number or null under
  // the key counts as nothing, the same as an absent key.
  const json::Value* member = row.find(key);
  if (member && member->is_string()) return member->as_string();
  return std::nullopt;
}

// Saturates instead of wrapping: the comparison is made in size_t before the cast, so 3000000000
// becomes 2147483647 rather than a negative count.
std::int32_t count32(std::size_t count) {
  constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(count < largest ? count : largest);
}

// The compact form of {"session", "coverage_complete", "rows"}, rows as the
// JSON writer reproduces them (not the response bytes). Written here rather
// than as a record, so that the whole market's rows are not copied for it.
std::string breadth_digest(std::string_view session, bool coverage_complete, const json::Array& rows) {
  // Key order and the lack of spaces are part of what is hashed, so any change to these literals
  // changes the digest of unchanged data.
  std::string text = "{\"session\":";
  json::write_compact(json::Value(session), text);
  text += ",\"coverage_complete\":";
  text += coverage_complete ? "true" : "false";
  text += ",\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ',';
    json::write_compact(rows[i], text);
  }
  text += "]}";
  return digest::sha256_digest(text);
}

// Both parameters are taken by value so that they live in the coroutine frame across the await,
// even when the caller's client was a temporary.
[[nodiscard]] asio::awaitable<RegimeResult<FullMarketBreadthEvidence>> breadth_request(RegimeEvidenceClient client,
                                                                                       std::string session) {
  // One attempt per page; the transport bounds each request.
  auto walk = co_await client.sina.walk_a_share_spot(sina::SpotPageFetch::SingleAttempt);
  // The session is not looked at until the walk has ended, so a malformed one still costs all the
  // page requests. The clock is read after the walk too, so the recorded time follows the last
  // page.
  if (!walk) {
    co_return std::unexpected(
        RegimeEvidenceError::invalid_response("breadth retrieval failed: " + walk.error().message()));
  }
  // A walk cut at its last allowed page, that page full, may have missed rows.
  co_return normalize_full_market_breadth(session, unix_ms_now(), client.requests_per_minute,
                                          !walk->stopped_at_page_limit, walk->rows);
}

}  // namespace

asio::awaitable<RegimeResult<FullMarketBreadthEvidence>> RegimeEvidenceClient::fetch_breadth(
    std::string session) const {
  return breadth_request(*this, std::move(session));
}

RegimeResult<FullMarketBreadthEvidence> normalize_full_market_breadth(std::string_view session,
                                                                      std::uint64_t retrieved_at_unix_ms,
                                                                      int requests_per_minute, bool coverage_complete,
                                                                      const json::Array& rows) {
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!evidence::session_date_form(session)) {
    return std::unexpected(RegimeEvidenceError::invalid_input("breadth session must use YYYY-MM-DD"));
  }
  if (rows.empty()) {
    return std::unexpected(RegimeEvidenceError::invalid_response("breadth snapshot must contain quote rows"));
  }

  // Each stage narrows the one before: priced <= identity <= rows.size(), and advancing +
  // declining + unchanged equals priced.
  std::size_t identity = 0, priced = 0, advancing = 0, declining = 0, unchanged = 0;
  for (const json::Value& row : rows) {
    if (!row.is_object()) continue;
    const auto symbol = string_member(row, "symbol");
    const auto trade = string_member(row, "trade");
    const auto settlement = string_member(row, "settlement");
    // A row that fails here is skipped without an error and ends up in missing_or_unpriced.
    if (!symbol || !trade || !settlement || !evidence::valid_symbol(*symbol)) continue;
    ++identity;
    const auto price = parse_positive_number(*trade);
    const auto previous = parse_positive_number(*settlement);
    if (!price || !previous) continue;
    ++priced;
    if (*price > *previous) {
      ++advancing;
    } else if (*price < *previous) {
      ++declining;
    } else {
      ++unchanged;
    }
  }

  FullMarketBreadthEvidence record;
  record.contract = "kestrane.full-market-breadth-evidence.v1";
  record.schema_id = "kestrane.schema.full-market-breadth-evidence.v1";
  record.coverage_scope = "sina-hs-a-node";
  record.coverage_complete = coverage_complete;
  record.requests_per_minute = requests_per_minute;
  record.rows_observed = count32(rows.size());
  record.valid_identity_rows = count32(identity);
  record.priced_rows = count32(priced);
  record.advancing = count32(advancing);
  record.declining = count32(declining);
  record.unchanged = count32(unchanged);
  // Cannot wrap, since priced never exceeds rows.size(). It takes in rows without identity as well
  // as unpriced ones: 100 rows with 98 identified and 95 priced give 5.
  record.missing_or_unpriced = count32(rows.size() - priced);
  record.directional_breadth_definition = "advancing/(advancing+declining)";
  // Unchanged shares are left out of this share but not of the next one: 60 advancing, 30
  // declining and 10 unchanged give 60/90 = 0.667 here and 60/100 = 0.6 there. With no directional
  // row the division is skipped.
  if (advancing + declining > 0) {
    record.advancing_share_of_directional = static_cast<double>(advancing) / static_cast<double>(advancing + declining);
  }
  if (priced > 0) record.advancing_share_of_priced = static_cast<double>(advancing) / static_cast<double>(priced);

  std::vector<std::string>& missing = record.completeness.missing_components;
  if (!coverage_complete) missing.emplace_back("full-sina-hs-a-pagination");
  if (!record.advancing_share_of_directional) missing.emplace_back("directional-market-breadth");

  const std::string source_uri = std::string(sina::market_centre_endpoint) + std::string(node_uri_path);
  evidence::Provenance& provenance = record.provenance;
  provenance.provider_id = std::string(sina::provider_id);
  provenance.source_class = std::string(sina::source_class);
  provenance.source_uri = source_uri;
  provenance.definition_uri = source_uri;
  provenance.attribution = "Full A-share quote snapshot: Sina Finance hs_a market node";
  provenance.permission_status = std::string(sina::permission_status);
  provenance.source_effective_session = std::string(session);
  provenance.retrieved_at_unix_ms = retrieved_at_unix_ms;
  provenance.digest_scope = "normalized-sina-hs-a-rows";
  // The retrieval time and request rate are not hashed, so the same rows for the same session and
  // coverage give the same digest whenever they are fetched.
  provenance.source_digest = breadth_digest(session, coverage_complete, rows);

  // Read after both components could have been added. Unpriced rows alone do not make the record
  // incomplete.
  record.completeness.component_complete = missing.empty();
  return record;
}

}  // namespace ashare::regime_provider
