// The pack-tool dispatch over any invocation text, as kestrane_tool and the
// service receive it. Oracles: the invocation's identity and tool id read by a
// second JSON reader (nlohmann-json) decide the outcome's kind; a result names
// the invocation's run and tool, reads back through both readers, and is the
// same bytes on a second run; an unsupported tool is named at the end of its
// failure text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/pack_tool/pack_tool.hpp"
#include "fuzz/second_reader.hpp"
#include "tessary/json/json.hpp"

namespace pack = ashare::pack_tool;
namespace json = tessary::json;
using fuzz::check;
using Kind = pack::PackToolError::Kind;

namespace {

const std::string* string_member(const fuzz::Second& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return nullptr;
  return &doc[key].get_ref<const std::string&>();
}

void check_run(std::string_view text, const fuzz::Second& invocation, const pack::PackToolContext& context) {
  const auto result = pack::execute_pack_tool_json(text, context);
  const std::string* contract = string_member(invocation, "contract");
  const std::string* pack_id = string_member(invocation, "pack_id");
  const std::string* run_id = string_member(invocation, "run_id");
  const std::string* tool_id = string_member(invocation, "tool_id");

  if (!result) {
    const Kind kind = result.error().kind;
    check(kind != Kind::Syntax);
    if (kind == Kind::InvalidInvocation) {
      check(contract && pack_id && run_id);
      check(*contract != pack::invocation_contract || *pack_id != pack::kestrane_pack_id || fuzz::blank(*run_id));
    } else if (kind == Kind::UnsupportedTool) {
      check(tool_id && *tool_id != pack::systematic_run_tool && *tool_id != pack::technical_alert_tool);
      check(result.error().message().ends_with(": " + *tool_id + ")"));
    } else if (kind == Kind::RunRejected) {
      check(tool_id && *tool_id == pack::systematic_run_tool);
    }
    return;
  }
  check(contract && *contract == pack::invocation_contract && pack_id && *pack_id == pack::kestrane_pack_id);
  check(run_id && !fuzz::blank(*run_id) && tool_id &&
        (*tool_id == pack::systematic_run_tool || *tool_id == pack::technical_alert_tool));

  const fuzz::Second answer = fuzz::second_parse(*result);
  check(!answer.is_discarded());
  const auto ours = json::parse(*result);
  check(ours.has_value() && fuzz::same_value(*ours, answer));
  auto says = [&](const char* key, std::string_view value) {
    const std::string* member = string_member(answer, key);
    return member != nullptr && *member == value;
  };
  check(says("contract", pack::result_contract) && says("pack_id", pack::kestrane_pack_id));
  check(says("run_id", *run_id) && says("tool_id", *tool_id) && says("status", "succeeded"));

  const auto again = pack::execute_pack_tool_json(text, context);
  check(again.has_value() && *again == *result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!json::parse(text, pack::invocation_max_depth)) {
    const auto result = pack::execute_pack_tool_json(text, pack::tool_program_context());
    check(!result.has_value() && result.error().kind == Kind::Syntax);
    return 0;
  }
  const fuzz::Second invocation = fuzz::second_parse(text);
  // What only the project's reader takes (a lone surrogate, a literal beyond a
  // double) is still run, with nothing to compare it to.
  if (invocation.is_discarded()) {
    (void)pack::execute_pack_tool_json(text, pack::tool_program_context());
    return 0;
  }
  check_run(text, invocation, pack::tool_program_context());
  check_run(text, invocation, pack::service_context());
  return 0;
}
