// Workflow-run requests, their run ids and records, and what the runner gives
// back: pure functions over values.
#include <string>
#include <utility>

#include "ashare/app_service/app_service.hpp"
#include "ashare/digest/digest.hpp"
#include "ashare/systematic_run/systematic_run.hpp"
#include "tessary/text/text.hpp"

namespace ashare::app_service {

namespace json = tessary::json;
namespace text = tessary::text;
namespace sr = systematic_run;

namespace {

constexpr std::string_view runner_result_contract = "palvaro.pack-workflow-runner-result.v1";
constexpr std::string_view decision_class = "fixture-research-alert";
constexpr std::string_view policy_evaluation = "partial";

std::unexpected<AppServiceContractError> rejected(std::string text) {
  return std::unexpected(AppServiceContractError{AppServiceContractError::Kind::InvalidRunRequest, std::move(text)});
}

bool text_member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

}  // namespace

json::Decoded<WorkflowRunRequest> WorkflowRunRequest::from_json(const json::Value& value, std::string_view path) {
  WorkflowRunRequest out;
  json::RecordReader r(value, path, "WorkflowRunRequest");
  r.field("workflow_id", out.workflow_id, json::read_string);
  r.field("idempotency_key", out.idempotency_key, json::read_string);
  r.field("requested_at", out.requested_at, json::read_string);
  r.field("target_session", out.target_session, json::read_string);
  r.field("mode", out.mode, json::read_string);
  r.field("reviewer", out.reviewer, json::read_string);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::string workflow_declaration_path(std::string_view workflow_id) {
  return "workflows/" + std::string(workflow_id) + ".workflow.json";
}

std::expected<void, AppServiceContractError> validate_run_request(const WorkflowRunRequest& request) {
  if (request.workflow_id != declared_workflow_id) return rejected("workflow_id is not declared by the Kestrane pack");
  if (text::is_blank(request.idempotency_key) || text::utf16_length(request.idempotency_key) > 160)
    return rejected("idempotency_key must contain 1 to 160 characters");
  if (text::is_blank(request.requested_at)) return rejected("requested_at must not be blank");
  // Only the length here; the fixture check below compares the whole text.
  if (text::utf16_length(request.target_session) != 10) return rejected("target_session must use YYYY-MM-DD");
  if (request.mode != executable_mode)
    return rejected("only fixture mode is executable until a licensed provider is configured");
  if (request.target_session != fixture_target_session)
    return rejected("fixture mode is bound to session " + std::string(fixture_target_session));
  if (text::is_blank(request.reviewer) || text::utf16_length(request.reviewer) > 120)
    return rejected("reviewer must contain 1 to 120 characters");
  return {};
}

std::string derive_run_id(std::string_view workflow_id, std::string_view idempotency_key) {
  std::string derivation = "kestrane.workflow-run.v1\n";
  derivation += workflow_id;
  derivation += '\n';
  derivation += idempotency_key;
  return "kestrane-" + digest::sha256_hex(derivation).substr(0, 24);
}

std::expected<WorkflowRunSubmission, SubmissionError> prepare_workflow_run_submission(const WorkflowRunRequest& request) {
  if (auto valid = validate_run_request(request); !valid) return std::unexpected(SubmissionError(valid.error()));
  // The key is hashed as UTF-8, which a lone surrogate (from a JSON escape)
  // does not have; the digest helper would hash it as U+FFFD and so give two
  // different keys one run id.
  if (text::holds_surrogate(request.idempotency_key))
    return std::unexpected(SubmissionError(AppServiceContractError{AppServiceContractError::Kind::InvalidRunRequest,
                                                                   "idempotency_key must be well-formed text"}));

  WorkflowRunSubmission submission;
  submission.run_id = derive_run_id(request.workflow_id, request.idempotency_key);
  submission.declaration_path = workflow_declaration_path(request.workflow_id);

  json::Value payload{json::Object{}};
  payload.set("contract", "kestrane.workflow-run-request.v1");
  payload.set("pack_id", pack_id);
  payload.set("run_id", submission.run_id);
  payload.set("workflow_id", request.workflow_id);
  payload.set("workflow_declaration_path", submission.declaration_path);
  payload.set("target_session", request.target_session);
  payload.set("mode", request.mode);
  payload.set("reviewer", request.reviewer);
  payload.set("requested_at", request.requested_at);
  json::Value& policy = payload.set("trading_policy", json::Object{});
  policy.set("id", sr::required_trading_policy_id);
  policy.set("version", sr::required_trading_policy_version);
  policy.set("sha256", sr::required_trading_policy_sha256);
  json::Value& objective = payload.set("research_objective", json::Object{});
  objective.set("id", sr::required_objective_id);
  objective.set("aspirational_target_multiple", sr::required_target_multiple);
  objective.set("target_period_quarters", sr::required_target_period_quarters);
  objective.set("minimum_horizon_sessions", sr::required_minimum_horizon_sessions);
  objective.set("maximum_horizon_sessions", sr::required_maximum_horizon_sessions);
  objective.set("guaranteed", sr::required_guaranteed);
  payload.set("investment_ready", false);
  payload.set("decision_class", decision_class);
  payload.set("follows_policy", false);
  payload.set("policy_evaluation", policy_evaluation);
  payload.set("unknown_metric_handling", unknown_metric_handling);
  payload.set("recommendation_eligible", false);
  payload.set("execution_owner", execution_owner);
  payload.set("persistence_owner", persistence_owner);
  payload.set("status", "accepted");

  auto record = book_store::quillory_record(submission.run_id, "kestrane-workflow-run-request@1", submission.run_id,
                                            "records/runs/" + submission.run_id + ".json", request.idempotency_key,
                                            request.requested_at, std::move(payload));
  if (!record) return std::unexpected(SubmissionError(std::move(record.error())));
  submission.record = std::move(*record);
  return submission;
}

bool valid_runner_result(const json::Value& value, std::string_view run_id) {
  return value.is_object() && text_member_equals(value, "contract", runner_result_contract) &&
         text_member_equals(value, "pack_id", pack_id) &&
         text_member_equals(value, "workflow_id", declared_workflow_id) && text_member_equals(value, "run_id", run_id);
}

std::string runner_status(const json::Value& value) {
  const json::Value* status = value.is_object() ? value.find("status") : nullptr;
  if (status == nullptr || !status->is_string()) return "failed";
  std::string out(status->as_string());
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

json::Value workflow_result_payload(const WorkflowRunRequest& request, const WorkflowRunSubmission& submission,
                                    std::string_view status, const json::Value& runner_result) {
  json::Value payload{json::Object{}};
  payload.set("contract", "kestrane.workflow-run-result.v1");
  payload.set("pack_id", pack_id);
  payload.set("run_id", submission.run_id);
  payload.set("workflow_id", request.workflow_id);
  payload.set("workflow_declaration_path", submission.declaration_path);
  payload.set("target_session", request.target_session);
  payload.set("mode", request.mode);
  payload.set("reviewer", request.reviewer);
  payload.set("requested_at", request.requested_at);
  payload.set("status", status);
  payload.set("decision_class", decision_class);
  payload.set("follows_policy", false);
  payload.set("policy_evaluation", policy_evaluation);
  payload.set("unknown_metric_handling", unknown_metric_handling);
  payload.set("recommendation_eligible", false);
  payload.set("execution_owner", execution_owner);
  payload.set("persistence_owner", persistence_owner);
  payload.set("harrowick_result", runner_result);
  return payload;
}

book_store::BookResult<book_store::QuilloryRecord> workflow_result_record(const WorkflowRunRequest& request,
                                                                          const WorkflowRunSubmission& submission,
                                                                          json::Value payload) {
  const std::string id = submission.run_id + ":harrowick-result";
  return book_store::quillory_record(id, "kestrane-workflow-run-result@1", submission.run_id,
                                     "records/job-results/" + submission.run_id + ".json", id, request.requested_at,
                                     std::move(payload));
}

json::Value workflow_execution_document(const WorkflowRunSubmission& submission, std::string_view status,
                                        const book_store::QuilloryPersistenceReceipt& request_persistence,
                                        const book_store::QuilloryPersistenceReceipt& result_persistence,
                                        const json::Value& runner_result) {
  json::Value doc{json::Object{}};
  doc.set("contract", "kestrane.workflow-run-execution.v1");
  doc.set("run_id", submission.run_id);
  doc.set("status", status);
  doc.set("decision_class", decision_class);
  doc.set("follows_policy", false);
  doc.set("policy_evaluation", policy_evaluation);
  doc.set("recommendation_eligible", false);
  doc.set("workflow_declaration_path", submission.declaration_path);
  doc.set("execution_owner", execution_owner);
  doc.set("persistence_owner", persistence_owner);
  doc.set("request_persistence", json::to_json(request_persistence));
  doc.set("result_persistence", json::to_json(result_persistence));
  doc.set("harrowick_result", runner_result);
  return doc;
}

}  // namespace ashare::app_service
