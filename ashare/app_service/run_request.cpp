// Workflow-run requests, their run ids and records, and what the runner gives
// back: pure functions over values.
#include <string>
#include <utility>

#include "ashare/app_service/app_service.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/text/text.hpp"

namespace ashare::app_service {

namespace json = tessary::json;
namespace text = tessary::text;

namespace {

// Compared exactly by valid_runner_result, so a runner that reports any other contract text has
// its result refused and accept_run answers 502.
constexpr std::string_view runner_result_contract = "palvaro.pack-workflow-runner-result.v1";

std::unexpected<AppServiceContractError> rejected(std::string text) {
  return std::unexpected(AppServiceContractError{AppServiceContractError::Kind::InvalidRunRequest, std::move(text)});
}

// The runner's result is the runner's document, not one of ours: its keys
// are read by name.
bool text_member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  // An absent key, a value that is not a string and a different text all give false. The caller
  // has already checked that the value is an object.
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

// Both the request payload and the result payload take their identity from here, so the two
// records of one run agree field by field.
RunIdentity run_identity(const WorkflowRunRequest& request, std::string run_id, std::string declaration_path) {
  RunIdentity identity;
  identity.run_id = std::move(run_id);
  identity.workflow_id = request.workflow_id;
  identity.workflow_declaration_path = std::move(declaration_path);
  identity.target_session = request.target_session;
  identity.mode = request.mode;
  identity.reviewer = request.reviewer;
  identity.requested_at = request.requested_at;
  return identity;
}

}  // namespace

// The id goes into the path as it stands. prepare_workflow_run_submission calls this only after
// validation has pinned the id to declared_workflow_id.
std::string workflow_declaration_path(std::string_view workflow_id) {
  return "workflows/" + std::string(workflow_id) + ".workflow.json";
}

// The checks run in order and the first failure supplies the text, so a request with several
// faults reports one. accept_run answers 400 with a fixed message of its own instead of this text.
std::expected<void, AppServiceContractError> validate_run_request(const WorkflowRunRequest& request) {
  if (request.workflow_id != declared_workflow_id) return rejected("workflow_id is not declared by the Kestrane pack");
  // Length is counted in UTF-16 units, not bytes or code points: a character outside the basic
  // plane counts as two, so 80 of them fit and 81 (162 units) are refused.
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

// The same workflow and key give the same run id, which is how accept_run finds the stored result
// of a repeated request. The newline keeps the two parts apart: "ab" with "c" and "a" with "bc"
// hash differently.
std::string derive_run_id(std::string_view workflow_id, std::string_view idempotency_key) {
  std::string derivation = "kestrane.workflow-run.v1\n";
  derivation += workflow_id;
  derivation += '\n';
  derivation += idempotency_key;
  // 24 hex digits keep 96 bits of the digest and make an id of 33 characters. Changing the prefix,
  // the derivation text or the cut gives known requests new ids, so their runs would be executed
  // again.
  return "kestrane-" + digest::sha256_hex(derivation).substr(0, 24);
}

// Only the workflow id and the key shape the run id. Two requests that share a key but differ in
// reviewer therefore aim at the same record path with different payloads.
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

  WorkflowRunRequestPayload payload;
  payload.identity = run_identity(request, submission.run_id, submission.declaration_path);

  // The time comes from the request and not from a clock, so repeating a request builds the record
  // from the same values.
  auto record = book_store::quillory_record(submission.run_id, "kestrane-workflow-run-request@1", submission.run_id,
                                            "records/runs/" + submission.run_id + ".json", request.idempotency_key,
                                            request.requested_at, json::to_json(payload));
  if (!record) return std::unexpected(SubmissionError(std::move(record.error())));
  submission.record = std::move(*record);
  return submission;
}

// The object test comes first because the member lookups rely on it. Matching run_id keeps the
// result of another run from being stored under this one. The status is not judged here.
bool valid_runner_result(const json::Value& value, std::string_view run_id) {
  return value.is_object() && text_member_equals(value, "contract", runner_result_contract) &&
         text_member_equals(value, "pack_id", pack_id) &&
         text_member_equals(value, "workflow_id", declared_workflow_id) && text_member_equals(value, "run_id", run_id);
}

// A missing or non-string status reads as "failed". Otherwise only ASCII capitals change, so
// "Completed" becomes "completed"; the word is not checked against a list, and an empty string
// stays empty.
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
  WorkflowRunResultPayload payload;
  payload.identity = run_identity(request, submission.run_id, submission.declaration_path);
  payload.status = status;
  // The runner's document is kept whole, so its own spelling of the status survives beside the
  // lowercased one.
  payload.harrowick_result = runner_result;
  return json::to_json(payload);
}

book_store::BookResult<book_store::QuilloryRecord> workflow_result_record(const WorkflowRunRequest& request,
                                                                          const WorkflowRunSubmission& submission,
                                                                          json::Value payload) {
  // The suffix sets this record's id apart from the request record's, which is the bare run id.
  // The path below must match the one accept_run reads before starting a runner, or finished runs
  // would not be found.
  const std::string id = submission.run_id + ":harrowick-result";
  return book_store::quillory_record(id, "kestrane-workflow-run-result@1", submission.run_id,
                                     "records/job-results/" + submission.run_id + ".json", id, request.requested_at,
                                     std::move(payload));
}

// Answers the submission that ran the runner. Repeats and waiting submissions get the stored
// result payload instead, which carries no persistence receipts.
json::Value workflow_execution_document(const WorkflowRunSubmission& submission, std::string_view status,
                                        const book_store::QuilloryPersistenceReceipt& request_persistence,
                                        const book_store::QuilloryPersistenceReceipt& result_persistence,
                                        const json::Value& runner_result) {
  WorkflowRunExecution doc;
  doc.run_id = submission.run_id;
  doc.status = status;
  doc.workflow_declaration_path = submission.declaration_path;
  doc.request_persistence = request_persistence;
  doc.result_persistence = result_persistence;
  doc.harrowick_result = runner_result;
  return json::to_json(doc);
}

}  // namespace ashare::app_service
