// What the pack workflow runner prints, as the acceptance route takes it:
// trimmed, parsed, its identity checked, its status lowered, and the result
// payload and record built from it. Oracles: the identity check against a
// member-by-member reading, and the status against ASCII lowering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/app_service/app_service.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace app = ashare::app_service;
namespace json = tessary::json;

namespace {

constexpr std::string_view run_id = "kestrane-82a2f1cf126d9d902a7ed176";

bool member_is(const json::Value& v, std::string_view key, std::string_view text) {
  for (const json::Member& m : v.as_object())
    if (m.name == key) return m.value.is_string() && m.value.as_string() == text;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  if (!tessary::text::valid_utf8(out)) return 0;  // the process reader empties such a stream
  auto value = json::parse(tessary::text::trim_blank(out), json::default_max_depth);
  if (!value) return 0;

  const bool expected = value->is_object() && member_is(*value, "contract", "palvaro.pack-workflow-runner-result.v1") &&
                        member_is(*value, "pack_id", "kestrane") &&
                        member_is(*value, "workflow_id", "daily-a-share-ideas") && member_is(*value, "run_id", run_id);
  if (app::valid_runner_result(*value, run_id) != expected) __builtin_trap();

  const std::string status = app::runner_status(*value);
  const json::Value* given = value->is_object() ? value->find("status") : nullptr;
  if (given && given->is_string()) {
    const std::string_view raw = given->as_string();
    if (status.size() != raw.size()) __builtin_trap();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char want = raw[i] >= 'A' && raw[i] <= 'Z' ? static_cast<char>(raw[i] + 32) : raw[i];
      if (status[i] != want) __builtin_trap();
    }
  } else if (status != "failed") {
    __builtin_trap();
  }
  if (!expected) return 0;

  app::WorkflowRunRequest request{"daily-a-share-ideas", "demo-key-1", "2026-07-24T09:30:00+08:00", "2026-07-24",
                                  "fixture", "analyst"};
  auto submission = app::prepare_workflow_run_submission(request);
  if (!submission || submission->run_id != run_id) __builtin_trap();
  json::Value payload = app::workflow_result_payload(request, *submission, status, *value);
  auto record = app::workflow_result_record(request, *submission, payload);
  // Only a lone surrogate in the runner's output can make the record refuse;
  // the writer escapes every such one as "\udXXX".
  if (!record && json::write_compact(*value).find("\\ud") == std::string::npos) __builtin_trap();
  return 0;
}
