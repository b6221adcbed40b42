/*
 * Runs the application service's catalog, run, error and health records through the shared JSON
 * round-trip suite, once per listed type.
 */
#include "ashare/app_service/server.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace app = ashare::app_service;
using AppServiceRecords =
    ::testing::Types<app::PackAppRuntime, app::CatalogTradingPolicy, app::TechnicalAlertDisclosure,
                     app::DecisionDisclosure, app::CatalogArea, app::CatalogWorkflow, app::CatalogBoundaries,
                     app::ProductCatalog, app::WorkflowRunRequest, app::RunIdentity, app::RunDisclosure,
                     app::RequestTradingPolicy, app::ResearchObjective, app::WorkflowRunRequestPayload,
                     app::WorkflowRunResultPayload, app::WorkflowRunExecution, app::PackToolExecution, app::AppError,
                     app::AppErrorDocument, app::AppHealth, app::WorkflowRunList>;
// GoogleTest numbers the cases by list position, so PackAppRuntime is AppService/DescribedRecord/0
// and WorkflowRunList is /20; inserting a type in the middle renumbers those after it.
INSTANTIATE_TYPED_TEST_SUITE_P(AppService, DescribedRecord, AppServiceRecords);
}  // namespace tests::records
