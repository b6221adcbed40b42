// Errors, the capability, receipts, the request check and the node-paging
// rules.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_accessibility_provider {

namespace json = tessary::json;

// ---- Errors -------------------------------------------------------------------

SinaAccessibilityError SinaAccessibilityError::invalid_configuration(std::string text) {
  // These four factories fix the kind, so a caller supplies the text alone. The request check uses
  // this one for the two run settings, the rate and the page limit.
  return {Kind::InvalidAccessibilityConfiguration, std::move(text)};
}
SinaAccessibilityError SinaAccessibilityError::invalid_request(std::string text) {
  // The request check uses this kind for faults in the batch itself: symbol count, session shape,
  // symbol form and repetition.
  return {Kind::InvalidAccessibilityRequest, std::move(text)};
}
SinaAccessibilityError SinaAccessibilityError::request_failed(std::string text) {
  return {Kind::AccessibilityRequestFailed, std::move(text)};
}
SinaAccessibilityError SinaAccessibilityError::invalid_response(std::string text) {
  return {Kind::InvalidAccessibilityResponse, std::move(text)};
}

// ---- Capability -----------------------------------------------------------------

SinaAccessibilityCapabilityV1 sina_accessibility_capability_v1() {
  SinaAccessibilityCapabilityV1 capability;
  capability.contract = std::string(capability_contract);
  capability.provider_id = std::string(provider_id);
  capability.source_class = std::string(source_class);
  capability.supported_exchanges = {"SSE", "SZSE", "BSE"};
  // The two limits come from the constants that validate_accessibility_request tests, so the
  // published capability and the enforced bounds change together.
  capability.maximum_requests_per_minute = maximum_requests_per_minute;
  capability.maximum_symbols_per_batch = maximum_symbols_per_batch;
  capability.symbol_name = "observed-market-center-field";
  capability.st_and_delisting_risk = "name-marker-inference-only";
  capability.suspension = "trading-presence-inference-only";
  capability.daily_limit_accessibility = "candidate-board-rule-inference-only";
  capability.liquidity_and_turnover = "observed-source-fields";
  capability.total_and_float_market_cap = "observed-source-fields-with-undocumented-unit";
  capability.complete_policy_evidence = false;
  capability.investment_ready = false;
  capability.limitations = {
      "sina-market-center-endpoint-is-undocumented",
      "symbol-query-parameter-is-ignored-so-sorted-node-pagination-is-required",
      "source-name-markers-are-not-authoritative-exchange-status",
      "missing-or-zero-quote-does-not-prove-suspension",
      "candidate-price-limit-rules-do-not-cover-ipo-relisting-or-no-limit-sessions",
      "mktcap-nmc-and-turnoverratio-units-are-not-machine-documented-by-the-endpoint",
      "market-center-snapshot-does-not-provide-historical-liquidity-distributions",
      "rate-limit-is-process-local-and-requires-suite-level-coordination",
      "no-policy-score-or-investment-decision",
  };
  return capability;
}

const std::vector<std::string>& symbol_readiness_blockers() {
  // Built on the first call and shared afterwards, so the returned reference stays valid without
  // the caller keeping a copy.
  static const std::vector<std::string> blockers = {
      "complete-trading-policy-not-evaluated",
      "official-listing-halt-and-risk-status-not-established",
      "adjusted-history-fundamentals-governance-catalysts-and-review-not-covered",
      "daily-limit-state-is-candidate-inference-only",
  };
  return blockers;
}

// ---- Request check --------------------------------------------------------------

AccessibilityResult<void> validate_accessibility_request(const std::vector<std::string>& symbols,
                                                         std::string_view effective_at, int requests_per_minute,
                                                         int maximum_pages) {
  // The settings are tested before the batch, so a rate of 0 with an empty symbol list is reported
  // as a configuration error, not a request error.
  if (requests_per_minute < 1 || requests_per_minute > maximum_requests_per_minute) {
    return std::unexpected(SinaAccessibilityError::invalid_configuration(
        "Sina accessibility requests_per_minute must be between 1 and 30"));
  }
  if (maximum_pages < 1 || maximum_pages > maximum_pages_per_node) {
    return std::unexpected(
        SinaAccessibilityError::invalid_configuration("Sina accessibility maximum_pages must be between 1 and 100"));
  }
  // The cast lets the signed limit be compared with size() in one unsigned type. A batch of 300
  // symbols passes, while 0 or 301 fails before any symbol is examined.
  if (symbols.empty() || symbols.size() > static_cast<std::size_t>(maximum_symbols_per_batch)) {
    return std::unexpected(
        SinaAccessibilityError::invalid_request("Sina accessibility batch must contain between 1 and 300 symbols"));
  }
  if (!evidence::session_date_form(effective_at)) {
    return std::unexpected(
        SinaAccessibilityError::invalid_request("Sina accessibility effective_at must use YYYY-MM-DD"));
  }
  // The set holds views into the strings of symbols, which outlive it, so no text is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    // Form comes before repetition, so the duplicate message below can only quote a symbol that
    // has passed this test.
    if (!evidence::valid_symbol(symbol)) {
      return std::unexpected(
          SinaAccessibilityError::invalid_request("Sina accessibility symbol must use sh, sz, or bj plus six digits"));
    }
    // The second member is false when the symbol is already in the set. With sh600000, sz000001,
    // sh600000 the third entry fails.
    if (!seen.insert(symbol).second) {
      return std::unexpected(
          SinaAccessibilityError::invalid_request("Sina accessibility batch contains duplicate symbol " + symbol));
    }
  }
  return {};
}

// ---- Node paging ----------------------------------------------------------------

std::string market_center_path(std::string_view node, int page) {
  std::string path = "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=";
  path += std::to_string(page);
  // The paging rules depend on these values. num must equal rows_per_page: with num=50 a full page
  // would count as short and end the node after page 1. The ascending symbol sort is what lets the
  // last row of a page stand for all later ones.
  path += "&num=100&sort=symbol&asc=1&node=";
  path += node;
  path += "&symbol=&_s_r_a=page";
  return path;
}

std::string_view node_for_symbol(std::string_view symbol) noexcept {
  // The prefix alone decides, and the indexes rely on the order of the nodes array. Anything but
  // sh or sz lands in the third node, so the symbol's form has to be checked beforehand.
  if (symbol.starts_with("sh")) return nodes[0];
  if (symbol.starts_with("sz")) return nodes[1];
  return nodes[2];
}

std::vector<std::string> targets_for_node(const std::vector<std::string>& symbols, std::string_view node) {
  // Stays empty when no symbol belongs to the node; such a list must not go on to maximum_symbol.
  std::vector<std::string> targets;
  for (const std::string& symbol : symbols) {
    if (node_for_symbol(symbol) == node) targets.push_back(symbol);
  }
  return targets;
}

std::string maximum_symbol(const std::vector<std::string>& targets) {
  // For an empty list max_element returns end(), which must not be dereferenced. The ordering has
  // to be the one node_pages_complete uses, or paging could stop too early. From sh600000,
  // sh601318 and sh600519 it picks sh601318.
  return *std::max_element(targets.begin(), targets.end(), [](const std::string& a, const std::string& b) {
    return tessary::text::compare_text(a, b) < 0;
  });
}

std::optional<std::string_view> row_symbol(const json::Value& row) {
  const json::Value* symbol = row.find("symbol");  // null for a row that is no object
  if (symbol == nullptr || !symbol->is_string()) return std::nullopt;
  // The view points into the row, so it is valid only while the row lives unchanged.
  return std::string_view(symbol->as_string());
}

bool all_targets_found(const std::vector<std::string>& targets, const std::vector<SinaAccessibilitySpotPageV1>& pages) {
  // Rebuilt from all pages at each call, because targets may be spread over earlier pages. Rows
  // without a usable symbol are skipped.
  std::unordered_set<std::string_view> seen;
  for (const SinaAccessibilitySpotPageV1& page : pages) {
    for (const json::Value& row : page.rows) {
      if (auto symbol = row_symbol(row)) seen.insert(*symbol);
    }
  }
  return std::all_of(targets.begin(), targets.end(),
                     [&seen](const std::string& target) { return seen.contains(target); });
}

bool node_pages_complete(const std::vector<std::string>& targets, std::string_view greatest,
                         const std::vector<SinaAccessibilitySpotPageV1>& pages) {
  // Nothing is known before the first page, and back() needs at least one element.
  if (pages.empty()) return false;
  const json::Array& rows = pages.back().rows;
  // Only a full page can be followed by another, so the two rules below are
  // asked only of full pages.
  if (rows.size() < static_cast<std::size_t>(rows_per_page)) return true;
  // Ends the node early when the targets sit on the first pages, even if the last row is still
  // below the greatest target or has no symbol.
  if (all_targets_found(targets, pages)) return true;
  // The node is sorted by symbol: once its last row reaches the greatest
  // target, no later page can hold a target.
  auto last = row_symbol(rows.back());
  // With greatest target sh600519, a last row of sh600600 ends paging and one of sh600300 asks for
  // another page. A target the node does not list therefore cannot force a read to the end. A last
  // row without a symbol proves nothing, so paging goes on.
  return last && tessary::text::compare_text(*last, greatest) >= 0;
}

// ---- Receipts -------------------------------------------------------------------

std::string market_center_receipt_id(std::string_view node, int page) {
  // Page 2 of sh_a gives "sina-market-center-sh_a-page-2". Node and page together keep the ids of
  // one run distinct.
  return "sina-market-center-" + std::string(node) + "-page-" + std::to_string(page);
}

std::string aggregate_receipt_id(int batch_number) { return "sina-aggregate-batch-" + std::to_string(batch_number); }

SinaAccessibilityRawPayloadV1 text_payload(std::string receipt_id, std::string source_uri, std::string_view text,
                                           std::uint64_t retrieved_at_unix_ms) {
  SinaAccessibilityRawPayloadV1 payload;
  payload.receipt_id = std::move(receipt_id);
  payload.source_uri = std::move(source_uri);
  payload.media_type = "application/json";
  payload.payload_encoding = "utf-8";
  payload.raw_payload = std::string(text);
  payload.retrieved_at_unix_ms = retrieved_at_unix_ms;
  payload.digest_scope = "exact-utf-8-response-text";
  // Taken over the same bytes that raw_payload stores, so hashing the stored text again reproduces
  // it.
  payload.source_digest = digest::sha256_digest(text);
  return payload;
}

SinaAccessibilityRawPayloadV1 binary_payload(std::string receipt_id, std::string source_uri, std::string_view bytes,
                                             std::uint64_t retrieved_at_unix_ms) {
  SinaAccessibilityRawPayloadV1 payload;
  payload.receipt_id = std::move(receipt_id);
  payload.source_uri = std::move(source_uri);
  payload.media_type = "text/plain";
  payload.payload_encoding = "base64";
  // Response bytes need not be valid UTF-8, which JSON text requires, so they are stored as plain
  // ASCII. The bytes "abc" become "YWJj", and the digest below covers those four characters.
  payload.raw_payload = tessary::text::base64_encode(bytes);
  payload.retrieved_at_unix_ms = retrieved_at_unix_ms;
  payload.digest_scope = "base64-of-exact-response-bytes";
  // Over the Base64 text, not the bytes: a reader checks the digest against
  // the stored text without decoding it.
  payload.source_digest = digest::sha256_digest(payload.raw_payload);
  return payload;
}

}  // namespace ashare::sina_accessibility_provider
