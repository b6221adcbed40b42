// The pack-tool dispatcher: makes the systematic research run and the
// technical-alert pre-screen callable by name by the host suite. Shared by
// `kestrane_tool` and `kestrane_service`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ashare/evidence/evidence.hpp"
#include "ashare/technical_alert/technical_alert.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::pack_tool {

inline constexpr std::string_view invocation_contract = "palvaro.pack-tool-invocation.v1";
inline constexpr std::string_view result_contract = "palvaro.pack-tool-result.v1";
inline constexpr std::string_view kestrane_pack_id = "kestrane";
inline constexpr std::string_view systematic_run_tool = "systematic.run";
inline constexpr std::string_view technical_alert_tool = "technical-alert.score";
inline constexpr int invocation_max_depth = 1024;

struct PackToolInvocation {
  std::string contract;
  std::string pack_id;
  std::string run_id;
  std::string tool_id;
  std::optional<std::string> idempotency_key;  // for the service's record book
  std::optional<std::string> recorded_at;      // for the service's record book
  tessary::json::Value input;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PackToolInvocation;
    return json::describe("PackToolInvocation", json::MissingKeyOrder::GreatestKey,
                          json::field("contract", &R::contract), json::field("pack_id", &R::pack_id),
                          json::field("run_id", &R::run_id), json::field("tool_id", &R::tool_id),
                          json::field("idempotency_key", &R::idempotency_key),
                          json::field("recorded_at", &R::recorded_at), json::field("input", &R::input));
  }
  friend bool operator==(const PackToolInvocation&, const PackToolInvocation&) = default;
};

struct PackToolResult {
  std::string run_id;
  std::string tool_id;
  tessary::json::Value output;
  // The same for every result; after the members a caller gives, so that
  // {run_id, tool_id, output} still builds one.
  std::string contract = std::string(result_contract);
  std::string pack_id = std::string(kestrane_pack_id);
  std::string status = "succeeded";

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PackToolResult;
    return json::describe("PackToolResult", json::field("contract", &R::contract),
                          json::field("pack_id", &R::pack_id), json::field("run_id", &R::run_id),
                          json::field("tool_id", &R::tool_id), json::field("status", &R::status),
                          json::field("output", &R::output));
  }
  friend bool operator==(const PackToolResult&, const PackToolResult&) = default;
};

// What differs between the programs that run the dispatcher: the policy notes
// the technical alert publishes.
struct PackToolContext {
  technical_alert::TechnicalAlertPolicyNotes technical_alert_notes;
};

PackToolContext tool_program_context();  // kestrane_tool
PackToolContext service_context();       // kestrane_service

// A rejected invocation. `text` is the failure as the tool program shows it.
enum class PackToolErrorKind {
  InvalidInvocation,  // wrong contract or pack id, blank run id
  UnsupportedTool,
  Decode,             // a document of the wrong shape
  Syntax,             // text that is not one JSON value
  RunRejected,        // the systematic run refused its input
};
using PackToolError = evidence::Error<PackToolErrorKind>;

// Checks the invocation's identity, runs the named tool on its input and wraps
// the tool's result document.
[[nodiscard]] std::expected<PackToolResult, PackToolError> execute_pack_tool(const PackToolInvocation& invocation,
                                                                             const PackToolContext& context);

// Parses the text (nesting limit 1024), reads the invocation, runs it and
// returns the result written compactly.
[[nodiscard]] std::expected<std::string, PackToolError> execute_pack_tool_json(std::string_view text,
                                                                               const PackToolContext& context);

}  // namespace ashare::pack_tool
