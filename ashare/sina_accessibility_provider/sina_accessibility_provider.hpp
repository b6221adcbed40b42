// The Sina next-session accessibility provider: for a batch of 1 to 300
// A-share symbols and one requested session, the market-centre rows of the
// exchange nodes that hold them ("sh_a", "sz_a", "bj_a", read as sorted pages
// of 100 rows) and their quote-list assignments (batches of at most 100), each
// response kept whole as a receipt, turned into one evidence batch that keeps
// what the sources showed (observed facts), what fixed rules conclude from it
// (inferences: name markers, trading presence, candidate daily-limit state) and
// what stays unknown and why.
//
// One component serves two callers that differ only in the market-centre host:
// kestrane_sina_accessibility reads the nodes from the market-centre host, the
// enrichment import from the finance-data host. A failed node or batch is kept
// as one failure line and the run goes on; only a bad request fails a call.
// Nothing here prints or ends the process.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_accessibility_provider/records.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_accessibility_provider {

// ---- Settings -----------------------------------------------------------------

// Market-centre bases: the program's and the enrichment import's. Both serve the
// same node pages.
inline constexpr std::string_view market_centre_endpoint = sina_provider::market_centre_endpoint;
inline constexpr std::string_view finance_data_endpoint = "https://money.finance.sina.com.cn";
inline constexpr std::string_view quote_list_endpoint = sina_provider::quote_list_endpoint;
// Referers: the market-centre page for node pages (whichever host serves them),
// the finance home page for quote lists.
inline constexpr std::string_view market_centre_referer = "https://vip.stock.finance.sina.com.cn/mkt/";
inline constexpr std::string_view finance_home_page = sina_provider::finance_home_page;
inline constexpr std::string_view user_agent = "kestrane-sina-accessibility/0.1 permissioned-research";

inline constexpr int maximum_requests_per_minute = 30;
inline constexpr int maximum_pages_per_node = 100;
inline constexpr int maximum_symbols_per_batch = 300;
inline constexpr int rows_per_page = 100;
inline constexpr int symbols_per_quote_batch = 100;

inline constexpr std::string_view provider_id = "sina-finance-permissioned-accessibility";
inline constexpr std::string_view source_class = "permissioned-external";
inline constexpr std::string_view batch_contract = "kestrane.sina-accessibility-evidence-batch.v1";
inline constexpr std::string_view batch_schema_id = "kestrane.schema.sina-accessibility-evidence-batch.v1";
inline constexpr std::string_view symbol_contract = "kestrane.sina-symbol-accessibility-evidence.v1";
inline constexpr std::string_view symbol_schema_id = "kestrane.schema.sina-symbol-accessibility-evidence.v1";
inline constexpr std::string_view capability_contract = "kestrane.sina-accessibility-capability.v1";
inline constexpr std::string_view policy_evaluation = "not-evaluated-evidence-acquisition-only";

// The exchange nodes, in the order a batch reads them.
inline constexpr std::string_view nodes[] = {"sh_a", "sz_a", "bj_a"};

// Which deliverable a client is built for; it decides the market-centre base.
enum class SinaAccessibilityDeliverable { Program, EnrichmentImport };

// ---- Errors -------------------------------------------------------------------

enum class SinaAccessibilityErrorKind {
  InvalidAccessibilityConfiguration,  // requests_per_minute or maximum_pages out of range
  InvalidAccessibilityRequest,        // symbols, effective session, the cut into batches
  AccessibilityRequestFailed,         // client, GET, body, status, time-out
  InvalidAccessibilityResponse,       // a page or quote list that does not decode
};
struct SinaAccessibilityError : evidence::Error<SinaAccessibilityErrorKind> {
  static SinaAccessibilityError invalid_configuration(std::string text);
  static SinaAccessibilityError invalid_request(std::string text);
  static SinaAccessibilityError request_failed(std::string text);
  static SinaAccessibilityError invalid_response(std::string text);
};

template <class T>
using AccessibilityResult = std::expected<T, SinaAccessibilityError>;

// ---- Pages and quote batches --------------------------------------------------
//
// The documents' records (receipts, facts, the per-symbol evidence, the batch
// and the capability) are in records.hpp.

// One market-centre page of one node: its rows as decoded, in page order.
struct SinaAccessibilitySpotPageV1 {
  std::string node;
  int page = 0;
  tessary::json::Array rows;
  SinaAccessibilityRawPayloadV1 raw_payload;
};

// One quote-list batch: its symbols in request order, its quotes in body order
// (possibly none).
struct SinaAccessibilityAggregateBatchV1 {
  std::vector<std::string> symbols;
  std::vector<sina_provider::SinaAggregatedQuote> quotes;
  SinaAccessibilityRawPayloadV1 raw_payload;
};

// What the provider can and cannot establish.
SinaAccessibilityCapabilityV1 sina_accessibility_capability_v1();

// The four readiness blockers of every per-symbol record, in order.
const std::vector<std::string>& symbol_readiness_blockers();

// ---- Request check and node paging --------------------------------------------

// requests_per_minute (1..30), maximum_pages (1..100), the symbol count
// (1..300), the session's YYYY-MM-DD shape, then each symbol's form and
// repetition; the first failure wins.
[[nodiscard]] AccessibilityResult<void> validate_accessibility_request(const std::vector<std::string>& symbols,
                                                                       std::string_view effective_at,
                                                                       int requests_per_minute, int maximum_pages);

// The market-centre path of one page (from 1) of one node; nothing checked.
std::string market_center_path(std::string_view node, int page);

// "sh_a" for "sh…", "sz_a" for "sz…", "bj_a" for every other symbol.
std::string_view node_for_symbol(std::string_view symbol) noexcept;

// The symbols of the node, in request order.
std::vector<std::string> targets_for_node(const std::vector<std::string>& symbols, std::string_view node);

// The greatest target in the system's text order. Precondition: not empty.
std::string maximum_symbol(const std::vector<std::string>& targets);

// The row's "symbol" member when the row is an object and it is a string.
std::optional<std::string_view> row_symbol(const tessary::json::Value& row);

// Whether every target is the row_symbol of some row of the pages.
bool all_targets_found(const std::vector<std::string>& targets, const std::vector<SinaAccessibilitySpotPageV1>& pages);

// Whether a node's paging ends after `pages` (the node's pages so far, the
// newest last): a short newest page, every target seen, or a newest page whose
// last row reaches the greatest target. The page limit is the caller's.
bool node_pages_complete(const std::vector<std::string>& targets, std::string_view greatest,
                         const std::vector<SinaAccessibilitySpotPageV1>& pages);

// ---- Receipts -------------------------------------------------------------------

std::string market_center_receipt_id(std::string_view node, int page);
std::string aggregate_receipt_id(int batch_number);

// A market-centre page: the decoded text, digested as its UTF-8 bytes.
SinaAccessibilityRawPayloadV1 text_payload(std::string receipt_id, std::string source_uri, std::string_view text,
                                           std::uint64_t retrieved_at_unix_ms);
// A quote list: the Base64 of the exact bytes, digested as that Base64 text.
SinaAccessibilityRawPayloadV1 binary_payload(std::string receipt_id, std::string source_uri, std::string_view bytes,
                                             std::uint64_t retrieved_at_unix_ms);

// ---- Normalisation --------------------------------------------------------------

// What a symbol's market-centre row yields for the rules; all absent when there
// is no row or the row lacks a required member.
struct SpotSummary {
  std::optional<std::string> name;
  std::optional<double> trade;
  std::optional<double> volume;
  std::optional<double> amount;
  std::optional<double> change_percent;
  std::optional<double> turnover_ratio;
};

// The first row (pages in order, rows in order) whose row_symbol is the symbol,
// with its page's receipt id. The pointers point into `pages`.
struct FoundRow {
  const tessary::json::Value* row;
  const std::string* receipt_id;
};
std::optional<FoundRow> row_for_symbol(std::string_view symbol, const std::vector<SinaAccessibilitySpotPageV1>& pages);

// The first quote (batches in order, quotes in order) of the symbol, with its
// batch's receipt id. The pointers point into `batches`.
struct FoundQuote {
  const sina_provider::SinaAggregatedQuote* quote;
  const std::string* receipt_id;
};
std::optional<FoundQuote> quote_for_symbol(std::string_view symbol,
                                           const std::vector<SinaAccessibilityAggregateBatchV1>& batches);

// Appends the spot facts of a found row and returns its summary.
SpotSummary add_spot_facts(const tessary::json::Value& row, std::string_view receipt_id, std::string_view effective_at,
                           std::vector<SinaAccessibilityObservedFactV1>& facts);

// A JSON number's value, or a JSON string's trimmed text read as a decimal
// number; nothing for other kinds, for text that does not parse and for values
// that are not finite.
std::optional<double> json_number(const tessary::json::Value& value);

// The trimmed name, ASCII letters upper-cased, begins with "ST" or "*ST".
bool name_has_st_marker(std::string_view name);
// The untrimmed name contains U+9000 (the Chinese delisting character).
bool name_has_delisting_marker(std::string_view name);

// 30 for "bj…", 20 for codes beginning 300, 301, 688 or 689, else 5 with the
// ST marker and 10 without.
int candidate_limit_percent(std::string_view symbol, bool st);
// "candidate-upper-limit", "candidate-lower-limit" or "not-at-candidate-limit"
// within 0.15 percentage points of the board's limit; "unknown" without a
// reading (or with a reading that is not a number).
std::string_view candidate_limit_state(std::string_view symbol, bool st, std::optional<double> change_percent);

SinaSymbolAccessibilityEvidenceV1 normalize_symbol(const std::string& symbol, std::string_view effective_at,
                                                   std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                   const std::vector<SinaAccessibilitySpotPageV1>& pages,
                                                   const std::vector<SinaAccessibilityAggregateBatchV1>& batches);

// The evidence batch of one run. Fails only on the request check (with one
// page as the page limit).
[[nodiscard]] AccessibilityResult<SinaAccessibilityEvidenceBatchV1> normalize_sina_accessibility_batch_v1(
    const std::vector<std::string>& symbols, std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute, const std::vector<SinaAccessibilitySpotPageV1>& pages,
    const std::vector<SinaAccessibilityAggregateBatchV1>& batches, const std::vector<std::string>& failure_lines);

// The text the batch digest is taken over: "<receipt id>=<source digest>" per
// payload, then "failure=<line>" per failure line, joined by "\n".
std::string batch_digest_text(const std::vector<SinaAccessibilityRawPayloadV1>& payloads,
                              const std::vector<std::string>& failure_lines);

// ---- Client ---------------------------------------------------------------------

// A plain record, created once per run and only read afterwards; it holds no
// connection. Every request opens its own and closes it before returning, and
// no two requests are ever in flight.
struct SinaAccessibilityClient {
  std::string market_center_base;  // market_centre_endpoint or finance_data_endpoint
  std::string quote_list_base;     // quote_list_endpoint
  int requests_per_minute = 0;     // 1..30
  int delay_ms = 0;                // ceil(60000 / requests_per_minute), slept before every request
  int maximum_pages = 0;           // 1..100 pages per exchange node
  // The bound of each request after its pause: the connection, the GET, the
  // whole body and its decoding. Only tests shorten it.
  std::chrono::milliseconds request_timeout = sina_provider::request_timeout;

  // Checks the two settings (requests_per_minute first) and fills the bases of
  // the deliverable.
  [[nodiscard]] static AccessibilityResult<SinaAccessibilityClient> create(
      int requests_per_minute, int maximum_pages,
      SinaAccessibilityDeliverable deliverable = SinaAccessibilityDeliverable::Program);

  // The operations copy the client, so a temporary client is safe to await.

  // The evidence batch of 1 to 300 symbols for the requested session: the
  // pages of each node that holds a symbol ("sh_a", "sz_a", "bj_a" in that
  // order), then the quote lists of the symbols in batches of 100, then the
  // normalisation. Fails only for a bad request, before any request is sent; a
  // failed node or batch becomes one line of `acquisition_failures`.
  [[nodiscard]] boost::asio::awaitable<AccessibilityResult<SinaAccessibilityEvidenceBatchV1>> fetch_batch(
      std::vector<std::string> symbols, std::string effective_at) const;

  // The pages of one node from page 1, until a stop rule or maximum_pages;
  // the first failed page fails the node and its pages are dropped. No request
  // for an empty target list.
  [[nodiscard]] boost::asio::awaitable<AccessibilityResult<std::vector<SinaAccessibilitySpotPageV1>>> fetch_node_pages(
      std::string node, std::vector<std::string> targets) const;

  // One market-centre page. A time-out fails with the text "TimeoutError".
  [[nodiscard]] boost::asio::awaitable<AccessibilityResult<SinaAccessibilitySpotPageV1>> fetch_market_center_page(
      std::string node, int page) const;

  // One quote-list batch (numbered from 1). A body with no usable assignment
  // is a batch without quotes. A time-out fails with the text "TimeoutError".
  [[nodiscard]] boost::asio::awaitable<AccessibilityResult<SinaAccessibilityAggregateBatchV1>> fetch_aggregate_batch(
      std::vector<std::string> symbols, int batch_number) const;
};

}  // namespace ashare::sina_accessibility_provider
