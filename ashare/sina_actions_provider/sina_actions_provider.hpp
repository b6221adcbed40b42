// The Sina corporate-actions provider: for one A-share symbol it fetches five
// public pages (the forward and backward adjustment-factor scripts, the
// share-bonus page, the share-structure history and the restricted-share
// unlock schedule), decodes what it can and assembles one provenance-bound
// evidence bundle, "kestrane.sina-actions-evidence-bundle.v1".
//
// A page that fails to arrive or to decode never fails the bundle: the
// category is reported unavailable with the failure text, and an undecodable
// page is kept as raw evidence. Only bad input (the symbol, a zero retrieval
// time, the request rate) is an error of the caller.
//
// The three HTML pages are GBK and are never converted: they are scanned as
// bytes for ASCII markers, and a cell keeps only its ASCII bytes outside tags.
// Numbers stay the cleaned text of the page; nothing here parses them into
// values that are written back.
//
// Nothing here prints or ends the process.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_actions_provider/records.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/http/http.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_actions_provider {

// ---- Settings ---------------------------------------------------------------

// The Sina finance site, which serves the adjustment-factor scripts; its home
// page (sina_provider::finance_home_page) is the Referer of every request.
inline constexpr std::string_view finance_site_endpoint =
    sina_provider::finance_home_page.substr(0, sina_provider::finance_home_page.size() - 1);
// The corporate-page bases of the two configurations are
// sina_provider::market_centre_endpoint for kestrane_sina_actions and
// sina_provider::finance_data_endpoint for the enrichment import.

inline constexpr std::string_view accept_header = "text/html,application/javascript;q=0.9,*/*;q=0.1";
inline constexpr std::string_view user_agent = "kestrane/0.16 permissioned-sina-actions";

inline constexpr std::string_view bundle_contract = "kestrane.sina-actions-evidence-bundle.v1";
inline constexpr std::string_view capability_contract = "kestrane.sina-actions-capability.v1";
inline constexpr std::string_view provider_id = "sina-finance-permissioned-actions";
inline constexpr std::string_view source_class = "permissioned-external";
inline constexpr std::string_view permission_status = "operator-attested";

// The response head must arrive within 30 s of the request, and the body then
// within 30 s of the head; the connection has the transport's own bound.
inline constexpr std::chrono::milliseconds head_timeout{30'000};
inline constexpr std::chrono::milliseconds body_timeout{30'000};

inline constexpr int default_requests_per_minute = 30;
inline constexpr int maximum_requests_per_minute = 30;
// A body of exactly this many bytes is accepted.
inline constexpr std::size_t max_body_bytes = 2'097'152;

// Categories of the fetch (first element of a failure pair).
inline constexpr std::string_view category_qfq = "adjustment-qfq";
inline constexpr std::string_view category_hfq = "adjustment-hfq";
inline constexpr std::string_view category_corporate_actions = "corporate-actions";
inline constexpr std::string_view category_share_structure = "share-structure";
inline constexpr std::string_view category_unlocks = "restricted-share-unlocks";

// The five readiness blockers of every bundle and of the capability, in order.
const std::vector<std::string>& base_readiness_blockers();

// ---- Errors -----------------------------------------------------------------

enum class SinaActionsErrorKind { InvalidConfiguration, InvalidRequest, RequestFailed, InvalidResponse };
struct SinaActionsError : evidence::Error<SinaActionsErrorKind> {
  static SinaActionsError invalid_configuration(std::string text);
  static SinaActionsError invalid_request(std::string text);
  static SinaActionsError request_failed(std::string text);
  static SinaActionsError invalid_response(std::string text);
};

template <class T>
using SinaActionsResult = std::expected<T, SinaActionsError>;

// ---- Fetched pages and failures ---------------------------------------------

// One successful request: the URI as requested (base + path, the real host
// even when a mirror served it), the response's media type and the body.
struct FetchedPage {
  std::string source_uri;
  std::string media_type;
  std::string body;  // raw bytes, 1 to max_body_bytes

  friend bool operator==(const FetchedPage&, const FetchedPage&) = default;
};

// One failed page, fetched or decoded: its category and the failure text.
struct AcquisitionFailure {
  std::string category;
  std::string text;

  friend bool operator==(const AcquisitionFailure&, const AcquisitionFailure&) = default;
};
using FailureList = std::vector<AcquisitionFailure>;

// ---- Page parsers -----------------------------------------------------------

// Each parser takes the whole page and either decodes it whole or fails with
// one InvalidResponse message; there are no partial results. The records they
// produce, the bundle and the capability are in records.hpp.

// kind is "qfq" or "hfq"; it only names the stream in the record and messages.
[[nodiscard]] SinaActionsResult<SinaAdjustmentFactorEvidence> parse_factor_response(const FetchedPage& page,
                                                                                   std::string_view kind,
                                                                                   std::uint64_t retrieved_at_unix_ms);
[[nodiscard]] SinaActionsResult<SinaCorporateActionEvidence> parse_corporate_actions(
    const FetchedPage& page, std::uint64_t retrieved_at_unix_ms);
[[nodiscard]] SinaActionsResult<SinaShareStructureEvidence> parse_share_structure(const FetchedPage& page,
                                                                                std::uint64_t retrieved_at_unix_ms);
// Keeps the rows of the symbol's six-digit code only.
[[nodiscard]] SinaActionsResult<SinaUnlockEvidence> parse_unlocks(const FetchedPage& page, std::string_view symbol,
                                                                std::uint64_t retrieved_at_unix_ms);

// The wrappers the bundle uses: nothing (and nothing recorded) for an absent
// page; the record when the parser succeeds; otherwise nothing, with
// (category, message) appended to `failures`.
std::optional<SinaAdjustmentFactorEvidence> parse_factor_optional(const std::optional<FetchedPage>& page,
                                                                  std::string_view kind,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  FailureList& failures);
std::optional<SinaCorporateActionEvidence> parse_actions_optional(const std::optional<FetchedPage>& page,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  FailureList& failures);
std::optional<SinaShareStructureEvidence> parse_structure_optional(const std::optional<FetchedPage>& page,
                                                                   std::uint64_t retrieved_at_unix_ms,
                                                                   FailureList& failures);
std::optional<SinaUnlockEvidence> parse_unlocks_optional(const std::optional<FetchedPage>& page,
                                                         std::string_view symbol,
                                                         std::uint64_t retrieved_at_unix_ms, FailureList& failures);

// The page as raw evidence: Base64 body, size and digest.
SinaRawEvidence raw_evidence(const FetchedPage& page, std::optional<std::string> source_effective_at,
                             std::uint64_t retrieved_at_unix_ms);

// ---- Byte and text rules of the parsers -------------------------------------

std::optional<std::string> optional_date(std::string_view text);

// The text without "," and without surrounding spaces, tabs, CR and LF, when
// that is a finite, non-negative plain decimal number (digits, an optional
// point and fraction, an optional exponent; no sign); otherwise nothing. The
// cleaned text is returned, never a reformatted value. share_number is the
// same rule under the name the share-structure columns use.
std::optional<std::string> normalized_number(std::string_view text);
inline std::optional<std::string> share_number(std::string_view text) { return normalized_number(text); }

// First occurrence of `needle` in body[from, limit), or npos. The parsers only
// ever need a match that begins before a known end, so bounding the search
// keeps every scan linear in the page.
std::size_t find_bytes_from(std::string_view body, std::string_view needle, std::size_t from,
                            std::size_t limit = std::string_view::npos) noexcept;
bool bytes_match_at(std::string_view body, std::string_view needle, std::size_t position) noexcept;

// The ASCII bytes of body[start, end) outside tags ("<" opens one, ">" closes
// it), bytes of 128 and above dropped, stripped of spaces, tabs, CR and LF at
// both ends. Entities stay as written.
std::string ascii_text(std::string_view body, std::size_t start, std::size_t end);

struct ByteRegion {
  std::size_t begin = 0;  // the marker's position
  std::size_t end = 0;    // just after the "</table>" that closes it
};
// The first region from `marker` (at or after `from`) to the next "</table>".
std::optional<ByteRegion> table_region(std::string_view body, std::string_view marker, std::size_t from = 0);

// The rows of body[start, end) that hold at least one "<td" cell, each as its
// cells' ascii_text, in page order. Header rows of "<th" cells are dropped.
using HtmlRow = std::vector<std::string>;
std::vector<HtmlRow> html_rows(std::string_view body, std::size_t start, std::size_t end);

// The cells after the first (the label) when the row has exactly n + 1 cells.
std::optional<std::vector<std::string>> row_values(const HtmlRow& row, std::size_t n);

// ---- Bundle -----------------------------------------------------------------

// The five pages of one symbol, each absent where its fetch failed.
struct SinaActionsPages {
  std::optional<FetchedPage> qfq;
  std::optional<FetchedPage> hfq;
  std::optional<FetchedPage> share_bonus;
  std::optional<FetchedPage> share_structure;
  std::optional<FetchedPage> unlocks;
};

// Decodes the pages and assembles the bundle. Fails only on a bad symbol or a
// zero retrieval time; every page failure is absorbed into coverage.
[[nodiscard]] SinaActionsResult<SinaActionsEvidenceBundle> build_sina_actions_bundle(
    std::string_view symbol, std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
    const SinaActionsPages& pages, const FailureList& failures);

SinaEvidenceCoverage coverage(std::string category, std::string state, std::string detail,
                              std::optional<std::string> source_uri = std::nullopt);
// The text of the first failure of `category`, else "source unavailable".
std::string failure_detail(const FailureList& failures, std::string_view category);
std::vector<std::string> factor_dates(const std::optional<SinaAdjustmentFactorEvidence>& factors);
// Distinct ex-right dates: the dividends' in row order, then the rights
// issues' not already listed.
std::vector<std::string> action_dates(const std::optional<SinaCorporateActionEvidence>& actions);
std::vector<SinaEvidenceConflict> reconcile_conflicts(const std::optional<SinaAdjustmentFactorEvidence>& qfq,
                                                      const std::optional<SinaAdjustmentFactorEvidence>& hfq,
                                                      const std::optional<SinaCorporateActionEvidence>& actions);

// ---- Client -----------------------------------------------------------------

// The two configurations of the client differ only in the corporate-page base.
enum class SinaActionsHosts {
  Program,           // kestrane_sina_actions: the market-centre host
  EnrichmentImport,  // kestrane_sina_enrichment_import: the finance-data host
};

// A plain record, made once per run and never changed. It holds no
// connection: every request opens its own and closes it before returning, and
// nothing is cached between symbols.
struct SinaActionsClient {
  int requests_per_minute = 0;
  int delay_ms = 0;  // slept before every request: ceil(60000 / requests_per_minute)
  std::string factor_script_base;
  std::string corporate_page_base;
  // The two bounds of every request after its pause. Only tests shorten them.
  std::chrono::milliseconds request_head_timeout = head_timeout;
  std::chrono::milliseconds request_body_timeout = body_timeout;

  // "Sina actions requests_per_minute must be between 1 and 30" outside 1..30.
  [[nodiscard]] static SinaActionsResult<SinaActionsClient> create(int requests_per_minute,
                                                                 SinaActionsHosts hosts = SinaActionsHosts::Program);

  // The five pages of one symbol, strictly one after another, and the bundle
  // built from them. Fails only on bad input (the symbol, a zero time), before
  // anything is sent; a page that fails is recorded and the next one fetched.
  // The caller takes the retrieval time from the wall clock before the call.
  [[nodiscard]] boost::asio::awaitable<SinaActionsResult<SinaActionsEvidenceBundle>> fetch_symbol(
      std::string symbol, std::uint64_t retrieved_at_unix_ms) const;

  // One page: the pause, then one GET of base + path with the three default
  // headers, no retry and no redirect. source_uri is base + path as requested.
  [[nodiscard]] boost::asio::awaitable<SinaActionsResult<FetchedPage>> get_raw(std::string base, std::string path,
                                                                             std::string source_uri) const;
};

// Runs one category's fetch: its page, or nothing after appending (category,
// failure text) to `failures`.
boost::asio::awaitable<std::optional<FetchedPage>> acquisition_result(
    std::string category, boost::asio::awaitable<SinaActionsResult<FetchedPage>> fetch, FailureList& failures);

// The value of the header named exactly "content-type", else of one named
// exactly "Content-Type", else "application/octet-stream"; kept as received,
// parameters included (bytes that are not UTF-8 become U+FFFD, so the
// documents stay UTF-8).
std::string response_content_type(const tessary::http::Response& response);

// The five request paths of one symbol (symbol as given, code its six digits).
std::string qfq_path(std::string_view symbol);
std::string hfq_path(std::string_view symbol);
std::string share_bonus_path(std::string_view code);
std::string share_structure_path(std::string_view code);
std::string unlocks_path(std::string_view symbol);

// ---- Capability -------------------------------------------------------------

SinaActionsCapability sina_actions_capability();

}  // namespace ashare::sina_actions_provider
