/*
 * Runs a named tool on a decoded invocation, with a second entry point that takes and returns JSON
 * text. The text route parses, decodes the envelope, calls the typed route and serialises what
 * comes back, so both share one set of identity checks and one dispatch. The typed route decodes
 * `input` only once the tool is known, because each tool has its own input type. The first failing
 * stage ends the call with a kind and a finished text.
 */
#include "ashare/pack_tool/pack_tool.hpp"

#include <cstddef>
#include <utility>

#include "ashare/systematic_run/systematic_run.hpp"
#include "tessary/text/text.hpp"

namespace ashare::pack_tool {

namespace json = tessary::json;

namespace {

// The locations are part of the failure texts hosts match on.
constexpr std::string_view invalid_invocation_location = "ashare/pack_tool/execute:29:5-29:50@orbalt/kestrane";
constexpr std::string_view unsupported_tool_location = "ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane";

// Only the identity and unknown-tool failures get this wrapper; decode, syntax and run failures
// carry their own wording.
PackToolError pack_tool_failure(PackToolError::Kind kind, std::string_view location, std::string_view message) {
  std::string text = "Failure(";
  text += location;
  text += " FAILED: ";
  text += message;
  text += ")";
  return PackToolError{kind, std::move(text)};
}

PackToolError decode_failure(const json::DecodeError& error) {
  return PackToolError{PackToolError::Kind::Decode, json::decode_error_text(error)};
}

// Line and column (1-based, columns in code points) of a byte offset.
std::string syntax_failure_text(std::string_view text, const json::ParseError& error) {
  const std::size_t end = error.offset < text.size() ? error.offset : text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are skipped, so a multi-byte character counts once, at
      // its lead byte.
      ++column;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

PackToolContext tool_program_context() { return PackToolContext{technical_alert::tool_program_policy_notes()}; }
PackToolContext service_context() { return PackToolContext{technical_alert::service_policy_notes()}; }

std::expected<PackToolResult, PackToolError> execute_pack_tool(const PackToolInvocation& invocation,
                                                               const PackToolContext& context) {
  // Identity before the tool id, so a foreign invocation never learns which
  // tools exist.
  if (invocation.contract != invocation_contract || invocation.pack_id != kestrane_pack_id ||
      tessary::text::is_blank(invocation.run_id)) {
    return std::unexpected(pack_tool_failure(PackToolError::Kind::InvalidInvocation, invalid_invocation_location,
                                             "invalid Kestrane pack tool invocation"));
  }

  // Contract, pack id and status come from the member defaults. The run id is echoed exactly as
  // received, since the blank check above doesn't trim it.
  PackToolResult result;
  result.run_id = invocation.run_id;
  result.tool_id = invocation.tool_id;

  if (invocation.tool_id == technical_alert_tool) {
    // The empty path makes the input its own root, so a bad `pb` is reported as /pb.
    auto input = json::from_json<technical_alert::TechnicalAlertInput>(invocation.input, "");
    if (!input) return std::unexpected(decode_failure(input.error()));
    result.output = json::to_json(technical_alert::score_technical_alert(*input, context.technical_alert_notes));
    return result;
  }
  if (invocation.tool_id == systematic_run_tool) {
    auto input = json::from_json<systematic_run::SystematicRunInput>(invocation.input, "");
    if (!input) return std::unexpected(decode_failure(input.error()));
    // Input that decodes can still be refused here, and the run's message is passed on unwrapped.
    auto run = systematic_run::run_systematic_research(*input);
    if (!run) return std::unexpected(PackToolError{PackToolError::Kind::RunRejected, run.error().message()});
    result.output = json::to_json(*run);
    return result;
  }
  // The joined string is a temporary that outlives the call, and the callee copies it, so passing
  // it as a view is sound.
  return std::unexpected(pack_tool_failure(PackToolError::Kind::UnsupportedTool, unsupported_tool_location,
                                           "unsupported Kestrane pack tool: " + invocation.tool_id));
}

std::expected<std::string, PackToolError> execute_pack_tool_json(std::string_view text,
                                                                 const PackToolContext& context) {
  auto document = json::parse(text, invocation_max_depth);
  if (!document) return std::unexpected(PackToolError{PackToolError::Kind::Syntax, syntax_failure_text(text, document.error())});
  auto invocation = json::from_json<PackToolInvocation>(*document, "");
  if (!invocation) return std::unexpected(decode_failure(invocation.error()));
  auto result = execute_pack_tool(*invocation, context);
  if (!result) return std::unexpected(std::move(result.error()));
  return json::write_compact(json::to_json(*result));
}

}  // namespace ashare::pack_tool
