// The product catalog: a constant document, the same for every request and
// every service process.
#include "ashare/app_service/app_service.hpp"
#include "ashare/sina_capability/sina_capability.hpp"
#include "ashare/systematic_run/systematic_run.hpp"
#include "ashare/technical_alert/technical_alert.hpp"
#include "ashare/tushare_provider/tushare_provider.hpp"

namespace ashare::app_service {

namespace json = tessary::json;

json::Value product_catalog() {
  json::Value catalog{json::Object{}};
  catalog.set("contract", "kestrane.product-catalog.v1");
  catalog.set("pack_id", pack_id);
  catalog.set("display_name", "Kestrane Systematic A-Share Research");

  json::Value& policy = catalog.set("trading_policy", json::Object{});
  policy.set("id", systematic_run::required_trading_policy_id);
  policy.set("version", systematic_run::required_trading_policy_version);
  policy.set("objective_id", systematic_run::required_objective_id);
  policy.set("aspirational_target_multiple", systematic_run::required_target_multiple);
  policy.set("target_period_quarters", systematic_run::required_target_period_quarters);
  policy.set("horizon_sessions", json::Array{json::Value(systematic_run::required_minimum_horizon_sessions),
                                             json::Value(systematic_run::required_maximum_horizon_sessions)});
  policy.set("guaranteed", systematic_run::required_guaranteed);

  catalog.set("fixture_target_session", fixture_target_session);

  json::Value& disclosure = catalog.set("decision_disclosure", json::Object{});
  disclosure.set("required", true);
  disclosure.set("fields", json::Array{json::Value("decision_class"), json::Value("follows_policy"),
                                       json::Value("policy_evaluation"), json::Value("unknown_metric_handling"),
                                       json::Value("recommendation_eligible")});
  disclosure.set("unknown_metric_handling", unknown_metric_handling);
  json::Value& alert = disclosure.set("technical_alert", json::Object{});
  alert.set("version", technical_alert::technical_alert_version);
  alert.set("investment_score", false);
  alert.set("recommendation_eligible", false);
  alert.set("follows_policy", false);

  catalog.set("external_data_sources", json::Array{json::to_json(sina_capability::permissioned_capability()),
                                                   json::to_json(tushare_provider::free_tier_capability())});

  json::Value& area = catalog.set("area", json::Object{});
  area.set("id", "finance.kestrane");
  area.set("category", "finance");
  area.set("label", "Finance");

  json::Value workflow{json::Object{}};
  workflow.set("id", declared_workflow_id);
  workflow.set("label", "Daily A-share research");
  workflow.set("version", "9.0.0");
  workflow.set("declaration_path", workflow_declaration_path(declared_workflow_id));
  workflow.set("review_required", true);
  catalog.set("workflows", json::Array{std::move(workflow)});

  json::Value& boundaries = catalog.set("boundaries", json::Object{});
  boundaries.set("model_gateway", "sarnick");
  boundaries.set("execution", execution_owner);
  boundaries.set("records", persistence_owner);
  boundaries.set("operator_shell", "plenwick");
  return catalog;
}

}  // namespace ashare::app_service
