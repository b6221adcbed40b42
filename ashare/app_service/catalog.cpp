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
  ProductCatalog catalog;
  catalog.external_data_sources = json::Array{json::to_json(sina_capability::permissioned_capability()),
                                              json::to_json(tushare_provider::free_tier_capability())};
  CatalogWorkflow workflow;
  workflow.declaration_path = workflow_declaration_path(declared_workflow_id);
  catalog.workflows = {std::move(workflow)};
  return json::to_json(catalog);
}

}  // namespace ashare::app_service
