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

#include "ashare/book_store/book_store.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/pack_tool/pack_tool.hpp"
#include "tessary/json/json.hpp"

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

// The runtime file for the host suite and its text ("palvaro.pack-app-runtime.v1",
// indented by two spaces, with a final line feed).
std::string runtime_directory(const ServiceOptions& options);
std::string runtime_file_path(const ServiceOptions& options);
std::string runtime_document_text(const ServiceOptions& options);

// ---- Catalog ------------------------------------------------------------------

// The constant "kestrane.product-catalog.v1" document.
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

  static tessary::json::Decoded<WorkflowRunRequest> from_json(const tessary::json::Value& value,
                                                              std::string_view path);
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

// The stored "kestrane.workflow-run-result.v1" payload and its record.
tessary::json::Value workflow_result_payload(const WorkflowRunRequest& request, const WorkflowRunSubmission& submission,
                                             std::string_view status, const tessary::json::Value& runner_result);
[[nodiscard]] book_store::BookResult<book_store::QuilloryRecord> workflow_result_record(
    const WorkflowRunRequest& request, const WorkflowRunSubmission& submission, tessary::json::Value payload);

// The "kestrane.workflow-run-execution.v1" answer.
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

// The "kestrane.pack-tool-execution.v1" answer.
tessary::json::Value tool_execution_document(const tessary::json::Value& result,
                                             const book_store::QuilloryPersistenceReceipt& persistence);

}  // namespace ashare::app_service
