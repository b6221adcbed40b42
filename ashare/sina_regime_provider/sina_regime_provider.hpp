// Sina market-regime evidence: full-market breadth, the first-level industry
// node catalog and industry node pages from the market centre, three
// broad-market index histories from the K-line endpoint, and the bundle that
// packs them for one run. Every record carries its provenance, says what it
// cannot vouch for (`missing_components`) and decides nothing.
//
// One client serves one command: market-centre requests are paced and retried
// here, index histories go through the Sina market-data client, and, when the
// client holds a market store, every request first waits for the store's
// shared per-minute lease so that several processes on one store file draw on
// one budget. Requests are strictly sequential; nothing here prints.
//
// The records are in records.hpp, which needs nothing of the client.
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
#include "ashare/market_store/market_store.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_regime_provider/records.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_regime_provider {

// ---- Settings ---------------------------------------------------------------

inline constexpr std::string_view market_center_endpoint = sina_provider::market_centre_endpoint;
// The K-line base the index histories are read from (and named by in records).
inline constexpr std::string_view kline_endpoint = sina_provider::kline_endpoint_quotes;
// The finance home page's address, without the trailing "/" of the Referer form.
inline constexpr std::string_view finance_home_address =
    sina_provider::finance_home_page.substr(0, sina_provider::finance_home_page.size() - 1);
inline constexpr std::string_view user_agent = "kestrane/0.16 permissioned-research";

inline constexpr std::string_view provider_id = sina_provider::provider_id;
inline constexpr std::string_view source_class = sina_provider::source_class;
inline constexpr std::string_view permission_status = sina_provider::permission_status;
// The lease is taken under the provider id, shared with the market store's own
// Sina requests.
inline constexpr std::string_view lease_provider = sina_provider::provider_id;

inline constexpr std::string_view node_catalog_path = "/quotes_service/api/json_v2.php/Market_Center.getHQNodes";
inline constexpr std::string_view industry_classification = "Sina-published 申万一级 node";

inline constexpr int minimum_requests_per_minute = 1;
inline constexpr int maximum_requests_per_minute = 30;
inline constexpr int default_requests_per_minute = 30;
inline constexpr int market_center_attempts = 3;
inline constexpr int node_page_size = 100;
inline constexpr int last_node_page = 100;
inline constexpr int minimum_proxy_sessions = 61;
inline constexpr int maximum_proxy_sessions = 1023;
inline constexpr std::chrono::milliseconds request_timeout{30'000};
// No single sleep of the lease wait is longer: a cooldown or window far off
// (another program's row, a clock that jumped) is asked about again instead of
// being slept out whole.
inline constexpr std::chrono::milliseconds longest_lease_sleep{60'000};

inline constexpr std::string_view catalog_contract = "kestrane.sina-industry-catalog-evidence.v1";
inline constexpr std::string_view industry_contract = "kestrane.sina-industry-evidence.v1";
inline constexpr std::string_view proxy_contract = "kestrane.sina-broad-market-proxy-evidence.v1";
inline constexpr std::string_view broad_market_contract = "kestrane.sina-broad-market-evidence.v1";
inline constexpr std::string_view breadth_contract = "kestrane.sina-full-a-share-breadth-evidence.v1";
inline constexpr std::string_view bundle_contract = "kestrane.sina-regime-industry-bundle.v1";

// ---- Errors -----------------------------------------------------------------

enum class SinaRegimeErrorKind {
  RequestFailed,         // a request or the shared lease failed
  InvalidResponse,       // a response or its rows cannot be used
  InvalidInput,          // a session, node, page or count out of form
  InvalidConfiguration,  // the request rate or the store
};
struct SinaRegimeError : evidence::Error<SinaRegimeErrorKind> {
  static SinaRegimeError request_failed(std::string text);
  static SinaRegimeError invalid_response(std::string text);
  static SinaRegimeError invalid_input(std::string text);
  static SinaRegimeError invalid_configuration(std::string text);
};

template <class T>
using RegimeResult = std::expected<T, SinaRegimeError>;

// ---- Provenance ---------------------------------------------------------------

// The package's provider id, source class and permission status with the
// record's own values; Sina's nodes cite no separate definition.
evidence::Provenance evidence_provenance(std::string source_uri, std::string_view attribution,
                                         std::string source_effective_session, std::uint64_t retrieved_at_unix_ms,
                                         std::string_view digest_scope, std::string source_digest);

// ---- Small parsers ------------------------------------------------------------

// A decimal number (optional sign, digits, optional fraction, optional
// exponent) once spaces, tabs, CR and LF are trimmed from both ends; nothing
// for any other text, and nothing for a value no finite double holds
// ("inf", "nan", "1e999").
std::optional<double> parse_number(std::string_view text);
// parse_number, and only a value above 0.
std::optional<double> parse_positive(std::string_view text);

// "sw1_" and six ASCII digits.
bool valid_industry_node(std::string_view text) noexcept;

// ---- Market-centre pages ------------------------------------------------------

struct SinaMarketCenterPages {
  tessary::json::Array rows;  // every row of every page, in page order
  int pages_observed = 0;
  bool pagination_complete = false;       // a page of fewer than 100 rows arrived
  std::vector<std::string> page_digests;  // the Digest of each page's text
};

// The node-page path of `node` ("hs_a" or an industry node), page 1..100.
[[nodiscard]] RegimeResult<std::string> market_center_page_path(std::string_view node, int page);

// One market-centre GET on a fresh connection: the body text of a 2xx
// response, read (at most to the transport's cap) and checked as UTF-8 before
// the status is judged. `timeout` bounds the whole request, connection
// set-up included.
[[nodiscard]] boost::asio::awaitable<RegimeResult<std::string>> request_market_center(
    std::string path, std::chrono::milliseconds timeout = request_timeout);

// ---- Industry catalog and industry evidence -----------------------------------

// The definition of a node named by the operator.
SinaIndustryDefinition industry_definition(std::string node, std::string industry_name);

// The first array, depth first in pre-order, whose first element is the
// string `name`; arrays inside objects are not searched.
const tessary::json::Value* find_named_array(const tessary::json::Value& json, std::string_view name) noexcept;

// The "申万一级" section of a node-catalog response.
[[nodiscard]] RegimeResult<SinaIndustryCatalogEvidence> decode_sina_industry_catalog(
    std::string_view text, std::uint64_t retrieved_at_unix_ms);

[[nodiscard]] RegimeResult<SinaIndustryEvidence> normalize_industry_rows(
    const SinaIndustryDefinition& definition, std::string_view session, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute, int pages_observed, bool pagination_complete, const std::vector<std::string>& page_digests,
    const tessary::json::Array& rows);

// ---- Broad-market proxies -----------------------------------------------------

// Shanghai Composite, Shenzhen Component, ChiNext: the order of fetching and
// of every list.
const std::vector<SinaProxyDefinition>& broad_market_proxy_catalog();

// The K-line address of `count` bars of `symbol`, as records name it.
std::string history_uri(std::string_view symbol, std::size_t count);

// Mean close of the last n bars; nothing with fewer bars.
std::optional<double> average_tail(const std::vector<SinaRegimeBar>& bars, std::size_t n);
// Last close / close n bars earlier − 1; nothing with n or fewer bars.
std::optional<double> return_over_sessions(const std::vector<SinaRegimeBar>& bars, std::size_t n);

[[nodiscard]] RegimeResult<SinaProxyEvidence> normalize_proxy_history(
    const SinaProxyDefinition& definition, std::string_view completed_through_session,
    std::uint64_t retrieved_at_unix_ms, int requests_per_minute, const std::vector<sina_provider::SinaDailyBar>& bars);

SinaBroadMarketEvidence broad_market_evidence(std::string completed_through_session, int requests_per_minute,
                                              std::vector<SinaProxyEvidence> proxies,
                                              std::vector<std::string> acquisition_failures);

// ---- Full-market breadth ------------------------------------------------------

struct BreadthSource {
  bool pagination_complete = false;
  std::vector<std::string> page_digests;  // none: the rows themselves are digested
  bool session_explicit = false;
};

[[nodiscard]] RegimeResult<SinaBreadthEvidence> normalize_breadth(std::string_view session,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  int requests_per_minute,
                                                                  const tessary::json::Array& rows,
                                                                  const BreadthSource& source);

// Breadth from a saved permissioned snapshot document. Every stage but the
// last is the operator's input at fault and ends the program; a Normalize
// failure is the normaliser's error, which the program leaves unhandled.
enum class SnapshotBreadthStage { Session, Read, Json, Contract, Provenance, Normalize };
struct SnapshotBreadthFailure : evidence::Error<SnapshotBreadthStage> {
  using Stage = SnapshotBreadthStage;
};

// The checks on SESSION alone, then the file read whole as strict UTF-8.
[[nodiscard]] std::expected<SinaBreadthEvidence, SnapshotBreadthFailure> breadth_from_snapshot_file(
    std::string_view session, std::string_view snapshot_path);
// The same once the file's text is at hand.
[[nodiscard]] std::expected<SinaBreadthEvidence, SnapshotBreadthFailure> breadth_from_snapshot_text(
    std::string_view session, std::string_view text);

// ---- The bundle ---------------------------------------------------------------

SinaRegimeIndustryBundle regime_industry_bundle(std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                std::optional<SinaBroadMarketEvidence> broad_market,
                                                std::optional<SinaBreadthEvidence> breadth,
                                                std::optional<SinaIndustryCatalogEvidence> catalog,
                                                std::vector<SinaIndustryEvidence> industries,
                                                std::vector<std::string> acquisition_failures);

// ---- Client -------------------------------------------------------------------

// One command's client. It owns the store connection, when it has one; the
// inner market-data client holds none. Move-only, because of the store.
struct SinaRegimeClient {
  sina_provider::SinaClient sina_client;  // index histories, paced with delay_ms
  std::optional<market_store::MarketStore> market_store;
  int requests_per_minute = 0;
  int delay_ms = 0;  // slept before every request, after its lease
  // The bounds of one request and of the retry pauses (k × retry_pause after
  // failed attempt k). They are the system's fixed values; tests shorten them.
  std::chrono::milliseconds request_timeout = sina_regime_provider::request_timeout;
  std::chrono::milliseconds retry_pause{1000};

  // Checks the rate (1..30), then opens the store when a path is given.
  [[nodiscard]] static RegimeResult<SinaRegimeClient> create(int requests_per_minute,
                                                             std::optional<std::string> market_store_path);

  // Closes the store connection, if there is one. Idempotent.
  void close() noexcept;

  // Returns at once without a store; otherwise once the store has granted one
  // request to `lease_owner`.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<void>> wait_for_provider_lease(std::string lease_owner);

  // The body of one market-centre GET, with lease, pacing and three attempts.
  // Lease owners are label + "-attempt-" + k.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<std::string>> get_market_center(std::string path,
                                                                                    std::string label);

  // Pages 1..max_pages of one node, stopping after the first short page. A
  // failure returns nothing of what was received.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<SinaMarketCenterPages>> fetch_market_center_pages(std::string node,
                                                                                                      int max_pages);

  [[nodiscard]] boost::asio::awaitable<RegimeResult<SinaIndustryCatalogEvidence>> fetch_industry_catalog();

  // The session is checked after the pages are fetched.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<SinaIndustryEvidence>> fetch_industry(
      SinaIndustryDefinition definition, std::string session, int max_pages);

  // Fails only for a sessions value outside 61..1023 (before any request) or
  // the lease; a proxy that fails is listed in acquisition_failures.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<SinaBroadMarketEvidence>> fetch_broad_market(
      std::string completed_through_session, int sessions);

  // Every "hs_a" page (at most 100); the session is checked after them.
  [[nodiscard]] boost::asio::awaitable<RegimeResult<SinaBreadthEvidence>> fetch_breadth(std::string session);
};

}  // namespace ashare::sina_regime_provider
