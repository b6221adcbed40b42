// A workflow-run request body as the acceptance route reads it: JSON, the
// request record, validation, run id and the request record. Oracles: the run
// id is the derivation's digest, and the record's digest is that of its body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ashare/app_service/app_service.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace app = ashare::app_service;
namespace json = tessary::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tessary::text::valid_utf8(text)) return 0;
  auto value = json::parse(text, json::default_max_depth);
  if (!value) return 0;
  auto request = json::from_json<app::WorkflowRunRequest>(*value, "");
  if (!request) return 0;
  auto submission = app::prepare_workflow_run_submission(*request);
  if (!submission) {
    // A request that validates is refused only by the record book or for a
    // lone surrogate in its key.
    if (app::validate_run_request(*request) && std::holds_alternative<app::AppServiceContractError>(submission.error()) &&
        !tessary::text::holds_surrogate(request->idempotency_key))
      __builtin_trap();
    return 0;
  }
  const std::string expected_id =
      "kestrane-" + ashare::digest::sha256_hex_bytes("kestrane.workflow-run.v1\n" + request->workflow_id + "\n" +
                                                    request->idempotency_key)
                        .substr(0, 24);
  if (submission->run_id != expected_id) __builtin_trap();
  const auto& r = submission->record;
  const std::string body = json::write_compact(
      ashare::book_store::record_body(r.record_id, r.schema_id, r.run_id, r.relative_path, r.idempotency_key,
                                      r.recorded_at, r.payload));
  if (r.content_digest != ashare::digest::sha256_digest_bytes(body)) __builtin_trap();
  if (r.relative_path != "records/runs/" + expected_id + ".json") __builtin_trap();
  return 0;
}
