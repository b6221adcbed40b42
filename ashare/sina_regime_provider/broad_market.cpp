// Three index histories standing in for the broad market: each fetched
// through the Sina market-data client, cut at the completed-through session,
// and summarised by its close, 60-session average and 20- and 60-session
// returns. A proxy that fails is named in the set and the others go on.
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/detail.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/program/program.hpp"
#include "tessary/program/within.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_regime_provider {

namespace asio = boost::asio;
namespace json = tessary::json;
using std::chrono::milliseconds;

namespace {

SinaProxyDefinition proxy(std::string_view id, std::string_view name, std::string_view symbol, std::string_view role) {
  return {std::string(id), std::string(name), std::string(symbol), std::string(role),
          std::string(finance_home_address) + "/realstock/company/" + std::string(symbol) + "/nc.shtml"};
}

// What a proxy's digest covers: the normalised history, so that it names what
// was kept.
struct ProxyDigestScope {
  SinaProxyDefinition definition;
  std::string completed_through_session;
  std::vector<SinaRegimeBar> bars;

  static constexpr auto json_description() {
    using R = ProxyDigestScope;
    return json::describe("ProxyDigestScope", json::field("definition", &R::definition),
                          json::field("completed_through_session", &R::completed_through_session),
                          json::field("bars", &R::bars));
  }
};

}  // namespace

const std::vector<SinaProxyDefinition>& broad_market_proxy_catalog() {
  static const std::vector<SinaProxyDefinition> catalog = {
      proxy("sina-shanghai-composite", "Shanghai Composite", "sh000001", "Shanghai-listed broad-market proxy"),
      proxy("sina-shenzhen-component", "Shenzhen Component", "sz399001", "Shenzhen-listed broad-market proxy"),
      proxy("sina-chinext", "ChiNext Index", "sz399006", "Growth-board market proxy"),
  };
  return catalog;
}

std::string history_uri(std::string_view symbol, std::size_t count) {
  return std::string(kline_endpoint) +
         "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" + std::string(symbol) +
         "&scale=240&ma=no&datalen=" + std::to_string(count);
}

std::optional<double> average_tail(const std::vector<SinaRegimeBar>& bars, std::size_t n) {
  if (n == 0 || bars.size() < n) return std::nullopt;
  double sum = 0;
  for (std::size_t i = bars.size() - n; i < bars.size(); ++i) {
    const auto close = parse_positive(bars[i].close);
    if (!close) return std::nullopt;
    sum += *close;
  }
  return detail::finite(sum / static_cast<double>(n));
}

std::optional<double> return_over_sessions(const std::vector<SinaRegimeBar>& bars, std::size_t n) {
  if (bars.size() <= n) return std::nullopt;
  const auto last = parse_positive(bars.back().close);
  const auto earlier = parse_positive(bars[bars.size() - 1 - n].close);
  if (!last || !earlier) return std::nullopt;
  return detail::finite(*last / *earlier - 1);
}

RegimeResult<SinaProxyEvidence> normalize_proxy_history(const SinaProxyDefinition& definition,
                                                        std::string_view completed_through_session,
                                                        std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                        const std::vector<sina_provider::SinaDailyBar>& bars) {
  if (!evidence::session_date_form(completed_through_session)) {
    return std::unexpected(SinaRegimeError::invalid_input("completed-through session must use YYYY-MM-DD"));
  }
  std::vector<SinaRegimeBar> kept;
  for (const sina_provider::SinaDailyBar& bar : bars) {
    // A bar after the session (the day's own, already published) is not yet
    // completed history.
    if (tessary::text::compare_text(bar.day, completed_through_session) > 0) continue;
    if (!evidence::session_date_form(bar.day) || !parse_positive(bar.open) || !parse_positive(bar.high) ||
        !parse_positive(bar.low) || !parse_positive(bar.close)) {
      return std::unexpected(SinaRegimeError::invalid_response("Sina proxy history contains an invalid bar"));
    }
    // Two valid sessions are ten ASCII characters each: byte order is date order.
    if (!kept.empty() && !(bar.day > kept.back().session)) {
      return std::unexpected(SinaRegimeError::invalid_response("Sina proxy history is not uniquely ascending"));
    }
    kept.push_back({bar.day, bar.open, bar.high, bar.low, bar.close, bar.volume});
  }
  if (kept.empty()) {
    return std::unexpected(SinaRegimeError::invalid_response("Sina proxy history has no completed-session bar"));
  }

  SinaProxyEvidence evidence;
  evidence.current_close = parse_positive(kept.back().close);
  evidence.average_60d = average_tail(kept, 60);
  evidence.return_20d = return_over_sessions(kept, 20);
  evidence.return_60d = return_over_sessions(kept, 60);
  std::vector<std::string>& missing = evidence.completeness.missing_components;
  if (kept.back().session != completed_through_session) missing.push_back("proxy-history-through-completed-session");
  if (!evidence.average_60d) missing.push_back("proxy-60-session-average");
  if (!evidence.return_20d) missing.push_back("proxy-return-20d");
  if (!evidence.return_60d) missing.push_back("proxy-return-60d");
  evidence.completeness.component_complete = missing.empty();

  const ProxyDigestScope digested{definition, std::string(completed_through_session), kept};
  std::string source_digest = digest::sha256_digest(json::write_compact(json::to_json(digested)));
  std::string last_session = kept.back().session;

  evidence.contract = std::string(proxy_contract);
  evidence.definition = definition;
  evidence.completed_through_session = std::string(completed_through_session);
  evidence.requests_per_minute = requests_per_minute;
  evidence.bars = std::move(kept);
  evidence.provenance = evidence_provenance(history_uri(definition.symbol, bars.size()), "Index history: Sina Finance",
                                            std::move(last_session), retrieved_at_unix_ms,
                                            "normalized-sina-index-history", std::move(source_digest));
  evidence.recommendation_eligible = false;
  return evidence;
}

SinaBroadMarketEvidence broad_market_evidence(std::string completed_through_session, int requests_per_minute,
                                              std::vector<SinaProxyEvidence> proxies,
                                              std::vector<std::string> acquisition_failures) {
  SinaBroadMarketEvidence evidence;
  std::vector<std::string>& missing = evidence.completeness.missing_components;
  missing = acquisition_failures;
  if (proxies.size() != broad_market_proxy_catalog().size()) missing.push_back("complete-sina-broad-market-proxy-set");
  for (const SinaProxyEvidence& proxy : proxies) {
    if (!proxy.completeness.component_complete) {
      missing.push_back("current-complete-sina-proxy-inputs");
      break;
    }
  }
  evidence.completeness.component_complete = missing.empty();

  std::vector<std::string> lines;
  lines.reserve(proxies.size() + acquisition_failures.size());
  for (const SinaProxyEvidence& proxy : proxies) lines.push_back(proxy.provenance.source_digest);
  for (const std::string& failure : acquisition_failures) lines.push_back("missing:" + failure);
  evidence.bundle_digest = digest::sha256_digest(detail::join_lines(lines));

  evidence.contract = std::string(broad_market_contract);
  evidence.completed_through_session = std::move(completed_through_session);
  evidence.requests_per_minute = requests_per_minute;
  evidence.proxies = std::move(proxies);
  evidence.acquisition_failures = std::move(acquisition_failures);
  evidence.recommendation_eligible = false;
  return evidence;
}

asio::awaitable<RegimeResult<SinaBroadMarketEvidence>> SinaRegimeClient::fetch_broad_market(
    std::string completed_through_session, int sessions) {
  if (sessions < minimum_proxy_sessions || sessions > maximum_proxy_sessions) {
    co_return std::unexpected(SinaRegimeError::invalid_input("proxy sessions must be between 61 and 1023"));
  }
  // The market-data client's pause is taken here, before the time-out starts,
  // so that a slow rate (a pause of 30 or 60 s) cannot use up the request's
  // own bound. The request is copied into its task, so an expired one owns
  // what it touches. Its transfer's own bound ends it soon after the time-out,
  // well within the next proxy's pause (at least 2 s), so it cannot hold up
  // the next request; that bound is a little longer, so that an expiry is
  // always reported as the time-out, never as whichever of the two clocks
  // happened to fire first.
  constexpr milliseconds transfer_margin{1'000};
  sina_provider::SinaClient unpaced = sina_client;
  unpaced.delay_ms = 0;
  std::vector<SinaProxyEvidence> proxies;
  std::vector<std::string> failures;
  for (const SinaProxyDefinition& definition : broad_market_proxy_catalog()) {
    auto lease = co_await wait_for_provider_lease("sina-regime-" + definition.proxy_id);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_await tessary::program::sleep_for(milliseconds(sina_client.delay_ms));
    auto bars = co_await tessary::program::within(
        unpaced.query_daily_history(definition.symbol, sessions, request_timeout + transfer_margin), request_timeout);
    if (!bars) {
      failures.push_back(definition.proxy_id + ": TimeoutError");
      continue;
    }
    if (!*bars) {
      failures.push_back(definition.proxy_id + ": " + bars->error().message());
      continue;
    }
    const auto retrieved_at = static_cast<std::uint64_t>(tessary::program::now_unix_ms());
    auto evidence =
        normalize_proxy_history(definition, completed_through_session, retrieved_at, requests_per_minute, **bars);
    if (!evidence) {
      failures.push_back(definition.proxy_id + ": " + evidence.error().message());
      continue;
    }
    proxies.push_back(std::move(*evidence));
  }
  co_return broad_market_evidence(std::move(completed_through_session), requests_per_minute, std::move(proxies),
                                  std::move(failures));
}

}  // namespace ashare::sina_regime_provider
