// The local research service's contracts: its settings and runtime file, the
// product catalog, the workflow-run request with its run id and records, and
// the checks on what the pack workflow runner gives back. Everything here is a
// pure function over values; serving is server.hpp, the child process
// process.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ashare/book_store/book_store.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/pack_tool/pack_tool.hpp"
#include "ashare/systematic_run/systematic_run.hpp"
#include "ashare/technical_alert/technical_alert.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::app_service {

inline constexpr std::string_view pack_id = "kestrane";
inline constexpr std::string_view declared_workflow_id = "daily-a-share-ideas";
inline constexpr std::string_view executable_mode = "fixture";
inline constexpr std::string_view fixture_target_session = "2026-07-24";
inline constexpr std::string_view app_path = "/apps/kestrane/daily";
inline constexpr std::int32_t default_port = 4317;
inline constexpr std::string_view unknown_metric_handling = "unknown-or-unverified-inputs-block-qualification";
inline constexpr std::string_view execution_owner = "harrowick";
inline constexpr std::string_view persistence_owner = "quillory";
// What every fixture run discloses of its standing.
inline constexpr std::string_view run_decision_class = "fixture-research-alert";
inline constexpr std::string_view run_policy_evaluation = "partial";

// ---- Settings -----------------------------------------------------------------

// What the service holds for its clients, and for how long. A local client
// may open any number of connections and send as slowly as it likes; these
// bound the time, the connections and the body bytes it can take.
inline constexpr std::int64_t default_head_timeout_ms = 30000;
inline constexpr std::int64_t default_body_read_timeout_ms = 30000;
inline constexpr std::int64_t default_body_timeout_ms = 120000;
inline constexpr std::int64_t default_idle_timeout_ms = 60000;
inline constexpr std::int64_t default_max_connections = 1024;
inline constexpr std::int64_t default_body_budget_bytes = std::int64_t{64} << 20;

struct ServiceOptions {
  std::int32_t port = default_port;  // 1 to 65535 once start-up has checked it
  std::string workspace_root;
  std::string book_root;
  std::string pack_root;
  std::string runner;
  std::string invocation_policy;
  // A request head must be whole this long after the connection's start, the
  // previous response or (on a kept-alive connection) its first byte.
  std::int64_t head_timeout_ms = default_head_timeout_ms;
  // Each read of a body must bring bytes within the first, the whole body
  // arrive within the second.
  std::int64_t body_read_timeout_ms = default_body_read_timeout_ms;
  std::int64_t body_timeout_ms = default_body_timeout_ms;
  // A kept-alive connection with no request begun, or one that takes no part
  // of its answer, is closed after this long.
  std::int64_t idle_timeout_ms = default_idle_timeout_ms;
  // Open connections; past it the service accepts no more until one closes.
  std::int64_t max_connections = default_max_connections;
  // Request-body bytes held across all connections at once.
  std::int64_t body_budget_bytes = default_body_budget_bytes;

  friend bool operator==(const ServiceOptions&, const ServiceOptions&) = default;
};

// A numeric setting: its option, its variable, its default and its range.
struct NumericSetting {
  std::string_view option;
  std::string_view variable;
  std::string_view label;  // as the range message names it
  std::int64_t ServiceOptions::*field;
  std::int64_t default_value;
  std::int64_t min;
  std::int64_t max;
};

// The service's limits, in the order they are resolved and checked.
std::span<const NumericSetting> numeric_settings();

// The range message of the first setting outside its range ("Kestrane head
// timeout must be between 1 and 86400000 milliseconds"), or none.
std::optional<std::string> settings_range_failure(const ServiceOptions& options);

// The value after the first argument (the program name included) equal to
// `name` that is not the last one, whatever that value is.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name);

// A port text as a signed 64-bit integer (sign, decimal or a 0x/0o/0b prefix);
// 4317 when it does not parse or lies outside the signed 32-bit range. The
// range 1 to 65535 is checked by the caller.
std::int32_t port_from_text(std::string_view text);

// Environment lookup: the value of a variable that is set (empty included).
using Environment = std::function<std::optional<std::string>(std::string_view)>;

// Option, then environment variable, then default, per field; defaults built
// from another field use its resolved value. `current_directory` is "." when
// it could not be read.
ServiceOptions resolve_service_options(std::span<const std::string> args, const Environment& environment,
                                       std::string_view current_directory);

// resolve_service_options over the process's environment and working
// directory.
ServiceOptions service_options(std::span<const std::string> args);

// "http://127.0.0.1:" + port, and that followed by the app path.
std::string service_url(std::int32_t port);
std::string app_url(std::int32_t port);

// "palvaro.pack-app-runtime.v1": where the host suite finds the service.
struct PackAppRuntime {
  std::string contract = "palvaro.pack-app-runtime.v1";
  std::string pack_id = std::string(app_service::pack_id);
  std::string app_url;
  std::string service_url;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PackAppRuntime;
    return json::describe("PackAppRuntime", json::field("contract", &R::contract), json::field("pack_id", &R::pack_id),
                          json::field("app_url", &R::app_url), json::field("service_url", &R::service_url));
  }
  friend bool operator==(const PackAppRuntime&, const PackAppRuntime&) = default;
};

// The runtime file for the host suite and its text (indented by two spaces,
// with a final line feed).
std::string runtime_directory(const ServiceOptions& options);
std::string runtime_file_path(const ServiceOptions& options);
std::string runtime_document_text(const ServiceOptions& options);

// ---- Catalog ------------------------------------------------------------------
//
// "kestrane.product-catalog.v1" is a constant document: each part's default
// value is its content, except the data sources (the providers' own
// declarations) and the workflow's declaration path, which product_catalog()
// fills in.

struct CatalogTradingPolicy {
  std::string id = std::string(systematic_run::required_trading_policy_id);
  std::string version = std::string(systematic_run::required_trading_policy_version);
  std::string objective_id = std::string(systematic_run::required_objective_id);
  double aspirational_target_multiple = systematic_run::required_target_multiple;
  std::int32_t target_period_quarters = systematic_run::required_target_period_quarters;
  std::vector<std::int32_t> horizon_sessions = {systematic_run::required_minimum_horizon_sessions,
                                                systematic_run::required_maximum_horizon_sessions};
  bool guaranteed = systematic_run::required_guaranteed;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CatalogTradingPolicy;
    return json::describe("CatalogTradingPolicy", json::field("id", &R::id), json::field("version", &R::version),
                          json::field("objective_id", &R::objective_id),
                          json::field("aspirational_target_multiple", &R::aspirational_target_multiple),
                          json::field("target_period_quarters", &R::target_period_quarters),
                          json::field("horizon_sessions", &R::horizon_sessions),
                          json::field("guaranteed", &R::guaranteed));
  }
  friend bool operator==(const CatalogTradingPolicy&, const CatalogTradingPolicy&) = default;
};

struct TechnicalAlertDisclosure {
  std::string version = std::string(technical_alert::technical_alert_version);
  bool investment_score = false;
  bool recommendation_eligible = false;
  bool follows_policy = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = TechnicalAlertDisclosure;
    return json::describe("TechnicalAlertDisclosure", json::field("version", &R::version),
                          json::field("investment_score", &R::investment_score),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("follows_policy", &R::follows_policy));
  }
  friend bool operator==(const TechnicalAlertDisclosure&, const TechnicalAlertDisclosure&) = default;
};

struct DecisionDisclosure {
  bool required = true;
  std::vector<std::string> fields = {"decision_class", "follows_policy", "policy_evaluation",
                                     "unknown_metric_handling", "recommendation_eligible"};
  std::string unknown_metric_handling = std::string(app_service::unknown_metric_handling);
  TechnicalAlertDisclosure technical_alert;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = DecisionDisclosure;
    return json::describe("DecisionDisclosure", json::field("required", &R::required),
                          json::field("fields", &R::fields),
                          json::field("unknown_metric_handling", &R::unknown_metric_handling),
                          json::field("technical_alert", &R::technical_alert));
  }
  friend bool operator==(const DecisionDisclosure&, const DecisionDisclosure&) = default;
};

struct CatalogArea {
  std::string id = "finance.kestrane";
  std::string category = "finance";
  std::string label = "Finance";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CatalogArea;
    return json::describe("CatalogArea", json::field("id", &R::id), json::field("category", &R::category),
                          json::field("label", &R::label));
  }
  friend bool operator==(const CatalogArea&, const CatalogArea&) = default;
};

struct CatalogWorkflow {
  std::string id = std::string(declared_workflow_id);
  std::string label = "Daily A-share research";
  std::string version = "9.0.0";
  std::string declaration_path;
  bool review_required = true;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CatalogWorkflow;
    return json::describe("CatalogWorkflow", json::field("id", &R::id), json::field("label", &R::label),
                          json::field("version", &R::version), json::field("declaration_path", &R::declaration_path),
                          json::field("review_required", &R::review_required));
  }
  friend bool operator==(const CatalogWorkflow&, const CatalogWorkflow&) = default;
};

// Which neighbouring product owns each concern.
struct CatalogBoundaries {
  std::string model_gateway = "sarnick";
  std::string execution = std::string(execution_owner);
  std::string records = std::string(persistence_owner);
  std::string operator_shell = "plenwick";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = CatalogBoundaries;
    return json::describe("CatalogBoundaries", json::field("model_gateway", &R::model_gateway),
                          json::field("execution", &R::execution), json::field("records", &R::records),
                          json::field("operator_shell", &R::operator_shell));
  }
  friend bool operator==(const CatalogBoundaries&, const CatalogBoundaries&) = default;
};

struct ProductCatalog {
  std::string contract = "kestrane.product-catalog.v1";
  std::string pack_id = std::string(app_service::pack_id);
  std::string display_name = "Kestrane Systematic A-Share Research";
  CatalogTradingPolicy trading_policy;
  std::string fixture_target_session = std::string(app_service::fixture_target_session);
  DecisionDisclosure decision_disclosure;
  tessary::json::Value external_data_sources{tessary::json::Array{}};  // each provider's capability declaration
  CatalogArea area;
  std::vector<CatalogWorkflow> workflows;
  CatalogBoundaries boundaries;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ProductCatalog;
    return json::describe("ProductCatalog", json::field("contract", &R::contract), json::field("pack_id", &R::pack_id),
                          json::field("display_name", &R::display_name),
                          json::field("trading_policy", &R::trading_policy),
                          json::field("fixture_target_session", &R::fixture_target_session),
                          json::field("decision_disclosure", &R::decision_disclosure),
                          json::field("external_data_sources", &R::external_data_sources),
                          json::field("area", &R::area), json::field("workflows", &R::workflows),
                          json::field("boundaries", &R::boundaries));
  }
  friend bool operator==(const ProductCatalog&, const ProductCatalog&) = default;
};

// The catalog document, the same for every request and every service process.
tessary::json::Value product_catalog();

// ---- Workflow-run requests ----------------------------------------------------

enum class AppServiceContractErrorKind { InvalidRunRequest };
using AppServiceContractError = evidence::Error<AppServiceContractErrorKind>;

struct WorkflowRunRequest {
  std::string workflow_id;
  std::string idempotency_key;
  std::string requested_at;
  std::string target_session;
  std::string mode;
  std::string reviewer;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WorkflowRunRequest;
    return json::describe("WorkflowRunRequest", json::field("workflow_id", &R::workflow_id),
                          json::field("idempotency_key", &R::idempotency_key),
                          json::field("requested_at", &R::requested_at),
                          json::field("target_session", &R::target_session), json::field("mode", &R::mode),
                          json::field("reviewer", &R::reviewer));
  }
  friend bool operator==(const WorkflowRunRequest&, const WorkflowRunRequest&) = default;
};

// The run a request and its result payload belong to: the keys both carry
// after their contract.
struct RunIdentity {
  std::string pack_id = std::string(app_service::pack_id);
  std::string run_id;
  std::string workflow_id;
  std::string workflow_declaration_path;
  std::string target_session;
  std::string mode;
  std::string reviewer;
  std::string requested_at;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RunIdentity;
    return json::describe("RunIdentity", json::field("pack_id", &R::pack_id), json::field("run_id", &R::run_id),
                          json::field("workflow_id", &R::workflow_id),
                          json::field("workflow_declaration_path", &R::workflow_declaration_path),
                          json::field("target_session", &R::target_session), json::field("mode", &R::mode),
                          json::field("reviewer", &R::reviewer), json::field("requested_at", &R::requested_at));
  }
  friend bool operator==(const RunIdentity&, const RunIdentity&) = default;
};

// A run's standing and who executes and records it: the same keys in the
// request and the result payload.
struct RunDisclosure {
  std::string decision_class = std::string(run_decision_class);
  bool follows_policy = false;
  std::string policy_evaluation = std::string(run_policy_evaluation);
  std::string unknown_metric_handling = std::string(app_service::unknown_metric_handling);
  bool recommendation_eligible = false;
  std::string execution_owner = std::string(app_service::execution_owner);
  std::string persistence_owner = std::string(app_service::persistence_owner);

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RunDisclosure;
    return json::describe("RunDisclosure", json::field("decision_class", &R::decision_class),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("unknown_metric_handling", &R::unknown_metric_handling),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("execution_owner", &R::execution_owner),
                          json::field("persistence_owner", &R::persistence_owner));
  }
  friend bool operator==(const RunDisclosure&, const RunDisclosure&) = default;
};

// The installed policy a request runs under.
struct RequestTradingPolicy {
  std::string id = std::string(systematic_run::required_trading_policy_id);
  std::string version = std::string(systematic_run::required_trading_policy_version);
  std::string sha256 = std::string(systematic_run::required_trading_policy_sha256);

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RequestTradingPolicy;
    return json::describe("RequestTradingPolicy", json::field("id", &R::id), json::field("version", &R::version),
                          json::field("sha256", &R::sha256));
  }
  friend bool operator==(const RequestTradingPolicy&, const RequestTradingPolicy&) = default;
};

struct ResearchObjective {
  std::string id = std::string(systematic_run::required_objective_id);
  double aspirational_target_multiple = systematic_run::required_target_multiple;
  std::int32_t target_period_quarters = systematic_run::required_target_period_quarters;
  std::int32_t minimum_horizon_sessions = systematic_run::required_minimum_horizon_sessions;
  std::int32_t maximum_horizon_sessions = systematic_run::required_maximum_horizon_sessions;
  bool guaranteed = systematic_run::required_guaranteed;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = ResearchObjective;
    return json::describe("ResearchObjective", json::field("id", &R::id),
                          json::field("aspirational_target_multiple", &R::aspirational_target_multiple),
                          json::field("target_period_quarters", &R::target_period_quarters),
                          json::field("minimum_horizon_sessions", &R::minimum_horizon_sessions),
                          json::field("maximum_horizon_sessions", &R::maximum_horizon_sessions),
                          json::field("guaranteed", &R::guaranteed));
  }
  friend bool operator==(const ResearchObjective&, const ResearchObjective&) = default;
};

// "kestrane.workflow-run-request.v1": the payload of a request's record.
struct WorkflowRunRequestPayload {
  std::string contract = "kestrane.workflow-run-request.v1";
  RunIdentity identity;
  RequestTradingPolicy trading_policy;
  ResearchObjective research_objective;
  bool investment_ready = false;
  RunDisclosure disclosure;
  std::string status = "accepted";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WorkflowRunRequestPayload;
    return json::describe("WorkflowRunRequestPayload", json::field("contract", &R::contract),
                          json::include(&R::identity), json::field("trading_policy", &R::trading_policy),
                          json::field("research_objective", &R::research_objective),
                          json::field("investment_ready", &R::investment_ready), json::include(&R::disclosure),
                          json::field("status", &R::status));
  }
  friend bool operator==(const WorkflowRunRequestPayload&, const WorkflowRunRequestPayload&) = default;
};

struct WorkflowRunSubmission {
  std::string run_id;
  std::string declaration_path;
  book_store::QuilloryRecord record;
};

// Why preparation refused a request: its own check, or the record book's
// identity rules.
using SubmissionError = std::variant<AppServiceContractError, book_store::QuilloryRecordError>;

std::string workflow_declaration_path(std::string_view workflow_id);

// The seven checks in their order; the first failing one gives the message.
[[nodiscard]] std::expected<void, AppServiceContractError> validate_run_request(const WorkflowRunRequest& request);

// "kestrane-" and the first 24 hex digits of the SHA-256 of the derivation
// text over the workflow id and the key, untrimmed. The key must hold no lone
// surrogate.
std::string derive_run_id(std::string_view workflow_id, std::string_view idempotency_key);

// Validates, derives the run id, builds the request payload and its record.
[[nodiscard]] std::expected<WorkflowRunSubmission, SubmissionError> prepare_workflow_run_submission(
    const WorkflowRunRequest& request);

// ---- Runner results -----------------------------------------------------------

// True for an object whose contract, pack id, workflow id and run id are the
// runner contract's, the pack's, the declared workflow's and `run_id`.
bool valid_runner_result(const tessary::json::Value& value, std::string_view run_id);

// The result's `status` text with A-Z lowered, or "failed" when there is none.
std::string runner_status(const tessary::json::Value& value);

// "kestrane.workflow-run-result.v1": the payload of a result's record, the
// runner's result as it came.
struct WorkflowRunResultPayload {
  std::string contract = "kestrane.workflow-run-result.v1";
  RunIdentity identity;
  std::string status;
  RunDisclosure disclosure;
  tessary::json::Value harrowick_result;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WorkflowRunResultPayload;
    return json::describe("WorkflowRunResultPayload", json::field("contract", &R::contract),
                          json::include(&R::identity), json::field("status", &R::status),
                          json::include(&R::disclosure), json::field("harrowick_result", &R::harrowick_result));
  }
  friend bool operator==(const WorkflowRunResultPayload&, const WorkflowRunResultPayload&) = default;
};

// "kestrane.workflow-run-execution.v1": the answer to a run that executed.
struct WorkflowRunExecution {
  std::string contract = "kestrane.workflow-run-execution.v1";
  std::string run_id;
  std::string status;
  std::string decision_class = std::string(run_decision_class);
  bool follows_policy = false;
  std::string policy_evaluation = std::string(run_policy_evaluation);
  bool recommendation_eligible = false;
  std::string workflow_declaration_path;
  std::string execution_owner = std::string(app_service::execution_owner);
  std::string persistence_owner = std::string(app_service::persistence_owner);
  book_store::QuilloryPersistenceReceipt request_persistence;
  book_store::QuilloryPersistenceReceipt result_persistence;
  tessary::json::Value harrowick_result;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WorkflowRunExecution;
    return json::describe("WorkflowRunExecution", json::field("contract", &R::contract),
                          json::field("run_id", &R::run_id), json::field("status", &R::status),
                          json::field("decision_class", &R::decision_class),
                          json::field("follows_policy", &R::follows_policy),
                          json::field("policy_evaluation", &R::policy_evaluation),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("workflow_declaration_path", &R::workflow_declaration_path),
                          json::field("execution_owner", &R::execution_owner),
                          json::field("persistence_owner", &R::persistence_owner),
                          json::field("request_persistence", &R::request_persistence),
                          json::field("result_persistence", &R::result_persistence),
                          json::field("harrowick_result", &R::harrowick_result));
  }
  friend bool operator==(const WorkflowRunExecution&, const WorkflowRunExecution&) = default;
};

// The stored result payload and its record.
tessary::json::Value workflow_result_payload(const WorkflowRunRequest& request, const WorkflowRunSubmission& submission,
                                             std::string_view status, const tessary::json::Value& runner_result);
[[nodiscard]] book_store::BookResult<book_store::QuilloryRecord> workflow_result_record(
    const WorkflowRunRequest& request, const WorkflowRunSubmission& submission, tessary::json::Value payload);

// The execution answer.
tessary::json::Value workflow_execution_document(const WorkflowRunSubmission& submission, std::string_view status,
                                                 const book_store::QuilloryPersistenceReceipt& request_persistence,
                                                 const book_store::QuilloryPersistenceReceipt& result_persistence,
                                                 const tessary::json::Value& runner_result);

// ---- Pack-tool results --------------------------------------------------------

// True when a caller's identity may become part of a record path: no
// whitespace at either end and no control character anywhere. (The record
// book's own rule trims surrounding whitespace and would keep it in the file
// name.)
bool path_safe_identity(std::string_view value) noexcept;

// The record of one tool result under the invocation's run id.
[[nodiscard]] book_store::BookResult<book_store::QuilloryRecord> tool_result_record(
    const pack_tool::PackToolInvocation& invocation, const pack_tool::PackToolResult& result);

// "kestrane.pack-tool-execution.v1": the answer to a tool run, the tool's
// result document as stored and its receipt.
struct PackToolExecution {
  std::string contract = "kestrane.pack-tool-execution.v1";
  tessary::json::Value result;
  book_store::QuilloryPersistenceReceipt persistence;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PackToolExecution;
    return json::describe("PackToolExecution", json::field("contract", &R::contract), json::field("result", &R::result),
                          json::field("persistence", &R::persistence));
  }
  friend bool operator==(const PackToolExecution&, const PackToolExecution&) = default;
};

// The tool execution answer.
tessary::json::Value tool_execution_document(const tessary::json::Value& result,
                                             const book_store::QuilloryPersistenceReceipt& persistence);

}  // namespace ashare::app_service
