// The first-level industry node catalog and the same-session evidence of one
// industry node.
#include <string>
#include <unordered_set>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_regime_provider {

namespace asio = boost::asio;
namespace json = tessary::json;

namespace {

// Matched byte for byte against the first string of an array in the response. The error messages
// below spell the same text out again, so a change here does not reach them.
constexpr std::string_view section_name = "申万一级";
// Sina lists 31 first-level industries; a catalog of fewer cannot be whole.
constexpr std::size_t complete_catalog_size = 31;

}  // namespace

// ---- Definitions ----------------------------------------------------------------------

SinaIndustryDefinition industry_definition(std::string node, std::string industry_name) {
  // The aggregate is filled by position as classification, industry name, node, while the
  // parameters arrive node first. All three are strings, so a swapped pair would still compile.
  return {std::string(industry_classification), std::move(industry_name), std::move(node)};
}

// ---- The catalog ----------------------------------------------------------------------

const json::Value* find_named_array(const json::Value& json, std::string_view name) noexcept {
  // Scalars and objects both end the recursion here, which is why a match nested inside an object
  // is not seen.
  if (!json.is_array()) return nullptr;
  const json::Array& items = json.as_array();
  // The emptiness test must come before front(). The array itself is tested before its children,
  // so an outer match wins over an inner one, and the returned pointer refers into the caller's
  // document.
  if (!items.empty() && items.front().is_string() && items.front().as_string() == name) return &json;
  // Looking for "X" in [["a", ["X", 1]], ["X", 2]] returns ["X", 1]: the first child is searched
  // to its full depth before the second is looked at.
  for (const json::Value& item : items) {
    if (const json::Value* found = find_named_array(item, name)) return found;
  }
  return nullptr;
}

// Damage to the document's outer structure fails the whole decode, while a malformed entry is
// merely skipped. Skipped entries show up only through the count check at the end.
RegimeResult<SinaIndustryCatalogEvidence> decode_sina_industry_catalog(std::string_view text,
                                                                       std::uint64_t retrieved_at_unix_ms) {
  auto document = json::parse(text, json::default_max_depth);
  if (!document) return std::unexpected(SinaRegimeError::invalid_response("Sina industry catalog is not valid JSON"));
  // The section points into the parsed document, so the document has to stay alive until the loop
  // below has copied what it needs.
  const json::Value* section = find_named_array(*document, section_name);
  if (section == nullptr) {
    return std::unexpected(SinaRegimeError::invalid_response("Sina industry catalog has no 申万一级 section"));
  }
  const json::Array& parts = section->as_array();
  // The section is read as [name, entries, ...]. A bare one-element array holding just the name is
  // found by the search but rejected here, and no later match is tried.
  if (parts.size() < 2 || !parts[1].is_array()) {
    return std::unexpected(SinaRegimeError::invalid_response("Sina 申万一级 catalog entries are missing"));
  }

  SinaIndustryCatalogEvidence catalog;
  // Insertion is the last test in the skip condition, so an entry with a blank name does not claim
  // its node, and a later well-formed entry for that node is still accepted.
  std::unordered_set<std::string> taken;
  for (const json::Value& entry : parts[1].as_array()) {
    if (!entry.is_array()) continue;
    const json::Array& fields = entry.as_array();
    // An entry carries its name at index 0 and its node at index 2; index 1 is not examined. The
    // size and type tests must precede the as_string calls below.
    if (fields.size() < 3 || !fields[0].is_string() || !fields[2].is_string()) continue;
    const std::string_view name = fields[0].as_string();
    const std::string node(fields[2].as_string());
    // The first entry of a node wins; the name is kept as given, untrimmed.
    if (tessary::text::is_blank(name) || !valid_industry_node(node) || !taken.insert(node).second) continue;
    catalog.industries.push_back(industry_definition(node, std::string(name)));
  }
  // Without this check an empty catalog would pass as a merely incomplete one, because 0 is also
  // below the expected size.
  if (catalog.industries.empty()) {
    return std::unexpected(SinaRegimeError::invalid_response("Sina 申万一级 catalog contains no valid nodes"));
  }

  catalog.contract = std::string(catalog_contract);
  catalog.classification = std::string(industry_classification);
  std::vector<std::string>& missing = catalog.completeness.missing_components;
  // Duplicates are already gone, so this counts distinct nodes: 30 marks the catalog incomplete,
  // 31 or more does not. The flag below is derived from the list and must be set after it.
  if (catalog.industries.size() < complete_catalog_size) missing.push_back("complete-sina-sw1-node-catalog");
  catalog.completeness.component_complete = missing.empty();
  // The digest covers the response text as received, so a change in a skipped entry also changes
  // it.
  catalog.provenance = evidence_provenance(std::string(market_center_endpoint) + std::string(node_catalog_path),
                                           "Industry node catalog: Sina Finance", "", retrieved_at_unix_ms,
                                           "raw-sina-market-center-node-catalog", digest::sha256_digest(text));
  catalog.recommendation_eligible = false;
  return catalog;
}

asio::awaitable<RegimeResult<SinaIndustryCatalogEvidence>> SinaRegimeClient::fetch_industry_catalog() {
  auto text = co_await get_market_center(std::string(node_catalog_path), "sina-regime-industry-catalog");
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Stamped after the awaited request returns, so time spent on the lease, pacing and retries
  // comes before it.
  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  co_return decode_sina_industry_catalog(*text, retrieved_at);
}

// ---- One industry node ---------------------------------------------------------------

RegimeResult<SinaIndustryEvidence> normalize_industry_rows(const SinaIndustryDefinition& definition,
                                                           std::string_view session, std::uint64_t retrieved_at_unix_ms,
                                                           int requests_per_minute, int pages_observed,
                                                           bool pagination_complete,
                                                           const std::vector<std::string>& page_digests,
                                                           const json::Array& rows) {
  if (!evidence::session_date_form(session)) {
    return std::unexpected(SinaRegimeError::invalid_input("industry session must use YYYY-MM-DD"));
  }
  // A market-wide node such as "hs_a" has a valid page path but is refused here.
  if (!valid_industry_node(definition.node)) {
    return std::unexpected(SinaRegimeError::invalid_input("industry node must use sw1_ plus six digits"));
  }

  SinaIndustryEvidence evidence;
  double change_sum = 0;
  // Each row passes two gates: identity, which yields a mapping, then prices, which feed the
  // counts. Rows are not deduplicated, so a symbol repeated across pages counts each time.
  for (const json::Value& row : rows) {
    const json::Value* symbol = detail::string_member(row, "symbol");
    const json::Value* name = detail::string_member(row, "name");
    const json::Value* trade = detail::string_member(row, "trade");
    const json::Value* settlement = detail::string_member(row, "settlement");
    // All four members must be JSON strings, so a numeric "trade" drops the row entirely, while an
    // unparsable string still leaves a mapping.
    if (!symbol || !name || !trade || !settlement || !evidence::valid_symbol(symbol->as_string())) continue;

    std::optional<double> change;
    if (const json::Value* percent = row.find("changepercent")) {
      if (percent->is_string()) {
        change = parse_number(percent->as_string());
      } else if (percent->is_number()) {
        // A literal beyond the double range is no number at all.
        change = detail::finite(percent->as_double());
      }
    }

    SinaStockIndustryMapping mapping;
    mapping.symbol = symbol->as_string();
    mapping.security_name = name->as_string();
    mapping.classification = definition.classification;
    mapping.industry_name = definition.industry_name;
    mapping.industry_node = definition.node;
    mapping.observed_trade = trade->as_string();
    mapping.observed_previous_close = settlement->as_string();
    mapping.observed_change_percent = change;
    evidence.mappings.push_back(std::move(mapping));

    const auto current = parse_positive(trade->as_string());
    const auto previous = parse_positive(settlement->as_string());
    // A trade of "0.00" fails parse_positive, so the row keeps its mapping but enters neither the
    // counts nor the mean.
    if (!current || !previous || !change) continue;
    evidence.priced_rows += 1;
    change_sum += *change;
    // Direction comes from the two prices, not from the sign of the reported change: "10.50"
    // against "10.00" is advancing whatever changepercent says.
    if (*current > *previous) {
      evidence.advancing += 1;
    } else if (*current < *previous) {
      evidence.declining += 1;
    } else {
      evidence.unchanged += 1;
    }
  }
  // The guard avoids dividing by zero. Changes of 1.0, -0.5 and 2.5 sum to 3.0 and give 1.0 over
  // three rows; a sum that overflows leaves the figure absent.
  if (evidence.priced_rows >= 1) {
    evidence.equal_weight_change_percent = detail::finite(change_sum / evidence.priced_rows);
  }
  // Unchanged rows stay out of the denominator: 6 advancing, 2 declining and 4 unchanged give 6 /
  // 8 = 0.75. The cast prevents integer division.
  if (const int directional = evidence.advancing + evidence.declining; directional >= 1) {
    evidence.advancing_share_of_directional = static_cast<double>(evidence.advancing) / directional;
  }

  std::vector<std::string>& missing = evidence.completeness.missing_components;
  // This entry and the two return entries below are added unconditionally, so component_complete
  // is false for every record built here.
  missing.push_back("source-session-date-not-explicit-in-sina-industry-rows");
  if (!pagination_complete) missing.push_back("complete-industry-node-pagination");
  if (evidence.mappings.empty()) missing.push_back("explicit-stock-to-industry-mappings");
  if (!evidence.equal_weight_change_percent) missing.push_back("same-session-industry-performance");
  missing.push_back("industry-return-20d");
  missing.push_back("industry-return-60d");
  evidence.completeness.component_complete = missing.empty();

  evidence.contract = std::string(industry_contract);
  evidence.definition = definition;
  evidence.source_effective_session = std::string(session);
  evidence.requests_per_minute = requests_per_minute;
  evidence.pages_observed = pages_observed;
  evidence.pagination_complete = pagination_complete;
  evidence.rows_observed = static_cast<int>(rows.size());
  // The digest is taken over the page digests joined in page order, so the same pages in another
  // order give another digest. The address names the node without a page because the record spans
  // them all.
  evidence.provenance = evidence_provenance(
      std::string(market_center_endpoint) +
          "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?node=" + definition.node,
      "Industry membership and quotes: Sina Finance Market Center", std::string(session), retrieved_at_unix_ms,
      "ordered-raw-sina-industry-page-digests", digest::sha256_digest(detail::join_lines(page_digests)));
  evidence.recommendation_eligible = false;
  return evidence;
}

asio::awaitable<RegimeResult<SinaIndustryEvidence>> SinaRegimeClient::fetch_industry(SinaIndustryDefinition definition,
                                                                                     std::string session,
                                                                                     int max_pages) {
  // The node is passed from a definition that is needed again afterwards, so it must not be moved
  // out here.
  auto pages = co_await fetch_market_center_pages(definition.node, max_pages);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
  co_return normalize_industry_rows(definition, session, retrieved_at, requests_per_minute, pages->pages_observed,
                                    pages->pagination_complete, pages->page_digests, pages->rows);
}

}  // namespace ashare::sina_regime_provider
