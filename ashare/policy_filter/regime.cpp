// The run's one description of the market regime from the saved breadth,
// broad-market and benchmark evidence. It raises an alert but decides nothing.
#include "ashare/policy_filter/policy_filter.hpp"

namespace ashare::policy_filter {
namespace json = tessary::json;

json::Value unbound_regime_observation() {
  json::Value out{json::Object{}};
  out.set("policy_regime_complete", json::Value(false));
  out.set("alert_class", json::Value("regime-artifacts-not-bound"));
  return out;
}

json::Value regime_observation(const std::optional<json::Value>& breadth,
                               const std::optional<json::Value>& broad_market,
                               const std::optional<json::Value>& benchmark) {
  // A share without a "component_complete" key is not reported at all.
  std::optional<double> breadth_ratio;
  bool breadth_complete = false;
  if (breadth) {
    const std::optional<double> share = document_number(breadth->find("advancing_share_of_directional"));
    const json::Value* complete = breadth->find("component_complete");
    if (share && complete) {
      breadth_ratio = share;
      breadth_complete = document_true(complete);
    }
  }

  std::int32_t proxy_count = 0;
  std::int32_t proxies_below = 0;
  if (broad_market) {
    const json::Value* proxies = broad_market->find("proxies");
    if (proxies && proxies->is_array()) {
      for (const json::Value& proxy : proxies->as_array()) {
        const std::optional<double> close = document_number(proxy.find("current_close"));
        const std::optional<double> average = document_number(proxy.find("average_60d"));
        if (!close || !average || !document_true(proxy.find("component_complete"))) continue;
        ++proxy_count;
        if (*close < *average) ++proxies_below;
      }
    }
  }

  std::string benchmark_session;
  bool benchmark_complete = false;
  if (benchmark) {
    const json::Value* complete = benchmark->find("component_complete");
    const json::Value* provenance = benchmark->find("provenance");
    const json::Value* session = provenance ? provenance->find("source_effective_session") : nullptr;
    if (complete && session && session->is_string()) {
      benchmark_session = session->as_string();
      benchmark_complete = document_true(complete);
    }
  }

  const bool alert = breadth_complete && *breadth_ratio < breadth_policy_threshold && proxy_count >= 1 &&
                     proxies_below == proxy_count;
  const bool regime_complete = breadth_complete && benchmark_complete;

  json::Value out{json::Object{}};
  out.set("policy_regime_complete", json::Value(regime_complete));
  out.set("csi_all_share_complete", json::Value(benchmark_complete));
  out.set("csi_all_share_source_session", json::Value(benchmark_session));
  out.set("breadth_complete", json::Value(breadth_complete));
  out.set("breadth_ratio", breadth_ratio ? json::Value(*breadth_ratio) : json::Value(nullptr));
  out.set("breadth_policy_threshold", json::Value(breadth_policy_threshold));
  out.set("broad_proxy_count", json::Value(proxy_count));
  out.set("broad_proxies_below_60d", json::Value(proxies_below));
  out.set("proxy_risk_off_alert", json::Value(alert));
  out.set("alert_class", json::Value(alert ? "risk-off-proxy-alert" : "incomplete-or-non-risk-off-proxy-observation"));
  out.set("policy_effect", json::Value(regime_complete ? "eligible-for-deterministic-regime-evaluation"
                                                       : "blocks-policy-qualification-and-does-not-authorize-"
                                                         "capacity"));
  return out;
}

}  // namespace ashare::policy_filter
