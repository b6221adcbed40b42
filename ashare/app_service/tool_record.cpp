// Pack-tool results as record-book records.
#include <string>

#include "ashare/app_service/app_service.hpp"

namespace ashare::app_service {

namespace json = tessary::json;

bool path_safe_identity(std::string_view value) noexcept {
  auto whitespace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!value.empty() && (whitespace(value.front()) || whitespace(value.back()))) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

book_store::BookResult<book_store::QuilloryRecord> tool_result_record(const pack_tool::PackToolInvocation& invocation,
                                                                      const pack_tool::PackToolResult& result) {
  const std::string record_id = invocation.run_id + ":" + invocation.tool_id;
  // No clock: without the caller's time of recording the record carries one
  // built from the run id, so an identical invocation gives an identical record.
  return book_store::quillory_record(record_id, "kestrane-pack-tool-result@1", invocation.run_id,
                                     "records/systematic-runs/" + invocation.run_id + ".json",
                                     invocation.idempotency_key.value_or(record_id),
                                     invocation.recorded_at.value_or("run:" + invocation.run_id), json::to_json(result));
}

json::Value tool_execution_document(const json::Value& result, const book_store::QuilloryPersistenceReceipt& persistence) {
  return json::to_json(PackToolExecution{.result = result, .persistence = persistence});
}

}  // namespace ashare::app_service
