// The run's one description of the market regime from the saved breadth,
// broad-market and benchmark evidence. It raises an alert but decides nothing.
#include "ashare/policy_filter/policy_filter.hpp"
#include "ashare/regime_provider/records.hpp"
#include "ashare/sina_regime_provider/records.hpp"

namespace ashare::policy_filter {
namespace json = tessary::json;
using regime_provider::CsiAllShareRegimeEvidence;
using sina_regime_provider::SinaBreadthEvidence;
using sina_regime_provider::SinaBroadMarketEvidence;
using sina_regime_provider::SinaProxyEvidence;

// breadth.json is either program's breadth record; both name the share alike.
static_assert(json::key<&SinaBreadthEvidence::advancing_share_of_directional> ==
              json::key<&regime_provider::FullMarketBreadthEvidence::advancing_share_of_directional>);
// Breadth, every proxy and the benchmark carry the one completeness block.
constexpr std::string_view component_complete_key = json::key<&evidence::Completeness::component_complete>;

// regime_alert returns this without reading a file when no regime root is given. Only alert_class
// is set, so the other fields keep their RegimeObservation defaults. A root whose files are
// missing goes through regime_observation instead and gets a different alert_class.
json::Value unbound_regime_observation() {
  RegimeObservation out;
  out.alert_class = "regime-artifacts-not-bound";
  return json::to_json(out);
}

// An empty argument means read_json found no usable document. Its part then stays incomplete with
// zero or empty values, and the other two are still evaluated.
json::Value regime_observation(const std::optional<json::Value>& breadth,
                               const std::optional<json::Value>& broad_market,
                               const std::optional<json::Value>& benchmark) {
  // A share without a "component_complete" key is not reported at all.
  std::optional<double> breadth_ratio;
  // Turns true only where breadth_ratio is set as well, which is what lets the alert test below
  // dereference the ratio.
  bool breadth_complete = false;
  if (breadth) {
    const std::optional<double> share =
        document_number(breadth->find(json::key<&SinaBreadthEvidence::advancing_share_of_directional>));
    const json::Value* complete = breadth->find(component_complete_key);
    // The flag must be present, not true: a share marked incomplete is still reported, with
    // breadth_complete false.
    if (share && complete) {
      breadth_ratio = share;
      breadth_complete = document_true(complete);
    }
  }

  std::int32_t proxy_count = 0;
  std::int32_t proxies_below = 0;
  if (broad_market) {
    const json::Value* proxies = broad_market->find(json::key<&SinaBroadMarketEvidence::proxies>);
    if (proxies && proxies->is_array()) {
      for (const json::Value& proxy : proxies->as_array()) {
        const std::optional<double> close = document_number(proxy.find(json::key<&SinaProxyEvidence::current_close>));
        const std::optional<double> average = document_number(proxy.find(json::key<&SinaProxyEvidence::average_60d>));
        // A proxy lacking either number, or not marked complete, is left out of both counts, so it
        // neither supports nor prevents the alert.
        if (!close || !average || !document_true(proxy.find(component_complete_key))) continue;
        ++proxy_count;
        // Strictly below: a close equal to its average counts in proxy_count only.
        if (*close < *average) ++proxies_below;
      }
    }
  }

  std::string benchmark_session;
  bool benchmark_complete = false;
  if (benchmark) {
    const json::Value* complete = benchmark->find(component_complete_key);
    const json::Value* provenance = benchmark->find(json::key<&CsiAllShareRegimeEvidence::provenance>);
    const json::Value* session =
        provenance ? provenance->find(json::key<&evidence::Provenance::source_effective_session>) : nullptr;
    // The session is reported even when the flag is false. A true flag without a string session
    // leaves the benchmark incomplete and the session empty.
    if (complete && session && session->is_string()) {
      benchmark_session = session->as_string();
      benchmark_complete = document_true(complete);
    }
  }

  // Every counted proxy must be below its average: 2 of 2 can alert, 2 of 3 cannot. The
  // proxy_count >= 1 test is needed because with no usable proxy 0 == 0 would hold.
  // breadth_complete must come first, since it guards the dereference.
  const bool alert = breadth_complete && *breadth_ratio < breadth_policy_threshold && proxy_count >= 1 &&
                     proxies_below == proxy_count;
  // Proxies play no part here and the benchmark plays none in the alert, so an alert can be raised
  // while the regime is incomplete.
  const bool regime_complete = breadth_complete && benchmark_complete;

  RegimeObservation out;
  out.policy_regime_complete = regime_complete;
  out.csi_all_share_complete = benchmark_complete;
  out.csi_all_share_source_session = benchmark_session;
  out.breadth_complete = breadth_complete;
  out.breadth_ratio.emplace(breadth_ratio);  // written, null when not reported
  out.breadth_policy_threshold = breadth_policy_threshold;
  out.broad_proxy_count = proxy_count;
  out.broad_proxies_below_60d = proxies_below;
  out.proxy_risk_off_alert = alert;
  out.alert_class = alert ? "risk-off-proxy-alert" : "incomplete-or-non-risk-off-proxy-observation";
  out.policy_effect = regime_complete ? "eligible-for-deterministic-regime-evaluation"
                                      : "blocks-policy-qualification-and-does-not-authorize-capacity";
  return json::to_json(out);
}

}  // namespace ashare::policy_filter
