/*
 * Pins the observable contract of the dispatcher: which failure wins when several apply, the exact
 * failure texts, and the shape of a successful result. The tests move outwards, from decoding the
 * envelope, through the typed call, to the call that takes and returns text. Two helpers build an
 * otherwise valid invocation, one as a value and one as JSON, so that a case needs to state only
 * what it changes. Messages are mostly compared whole, so a change of wording or location in the
 * dispatcher shows up here.
 */
#include "ashare/pack_tool/pack_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/systematic_run/systematic_run.hpp"
#include "tessary/json/json.hpp"

namespace ashare::pack_tool {
namespace {

namespace json = tessary::json;

// Spelled out in full rather than built from the dispatcher's constants, so that a change to the
// location or the wrapper fails the tests.
const std::string invalid_invocation =
    "Failure(ashare/pack_tool/execute:29:5-29:50@orbalt/kestrane FAILED: invalid Kestrane pack tool invocation)";

// The pieces are pasted in without escaping: `input` must already be JSON text, and the two ids
// must hold no quotes, backslashes or control characters.
std::string invocation_text(std::string_view tool_id, std::string_view input, std::string_view run_id = "run-1") {
  return "{\"contract\":\"palvaro.pack-tool-invocation.v1\",\"pack_id\":\"kestrane\",\"run_id\":\"" +
         std::string(run_id) + "\",\"tool_id\":\"" + std::string(tool_id) + "\",\"input\":" + std::string(input) + "}";
}

// Passes the identity check as built; the idempotency key and recording time stay unset, which the
// dispatcher accepts.
PackToolInvocation invocation(std::string_view tool_id, json::Value input) {
  PackToolInvocation inv;
  inv.contract = std::string(invocation_contract);
  inv.pack_id = std::string(kestrane_pack_id);
  inv.run_id = "run-1";
  inv.tool_id = std::string(tool_id);
  inv.input = std::move(input);
  return inv;
}

// Covers the envelope reader alone, so values such as contract "c" are fine here: it checks kinds
// and presence, while the dispatcher judges the contents.
TEST(PackToolInvocationReader, FailuresInPrecedenceOrder) {
  struct Case {
    const char* text;
    const char* path;
    const char* message;
  };
  // With several keys absent, the greatest name is reported: {} lacks all five required keys and
  // names tool_id, which sorts after run_id, pack_id, input and contract. Field order means the
  // order of the record's description, not of the text, so the case with recorded_at written first
  // still fails on pack_id. The two optional fields may be absent, but an explicit null is
  // rejected as a wrong kind.
  const Case cases[] = {
      {"[1]", "", "Expected object to deserialize PackToolInvocation"},
      {"{}", "", "Missing field tool_id"},
      {"{\"contract\":\"c\",\"pack_id\":\"p\",\"input\":1}", "", "Missing field tool_id"},
      {"{\"contract\":\"c\",\"pack_id\":\"p\",\"tool_id\":\"t\",\"input\":1}", "", "Missing field run_id"},
      {"{\"contract\":\"c\",\"run_id\":\"r\",\"tool_id\":\"t\",\"input\":1}", "", "Missing field pack_id"},
      {"{\"contract\":\"c\",\"pack_id\":\"p\",\"run_id\":\"r\",\"tool_id\":\"t\"}", "", "Missing field input"},
      {"{\"pack_id\":\"p\",\"run_id\":\"r\",\"tool_id\":\"t\",\"input\":1}", "", "Missing field contract"},
      // A wrong kind of value comes before any absent key, in field order.
      {"{\"tool_id\":5}", "/tool_id", "String::from_json: expected string"},
      {"{\"recorded_at\":1,\"pack_id\":null}", "/pack_id", "String::from_json: expected string"},
      {"{\"contract\":\"c\",\"pack_id\":\"p\",\"run_id\":\"r\",\"tool_id\":\"t\",\"idempotency_key\":null,\"input\":1}",
       "/idempotency_key", "String::from_json: expected string"},
      {"{\"contract\":\"c\",\"pack_id\":\"p\",\"run_id\":\"r\",\"tool_id\":\"t\",\"recorded_at\":[],\"input\":1}",
       "/recorded_at", "String::from_json: expected string"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    // The assertion has to come before the dereference below; it leaves the test at once when a
    // case text doesn't parse.
    ASSERT_TRUE(value.has_value()) << c.text;
    const auto read = json::from_json<PackToolInvocation>(*value, "");
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), (json::DecodeError{c.path, c.message})) << c.text;
  }

  // The accepting side: unknown keys are ignored, spaces around the run id are kept, and a null
  // `input` counts as present, because its meaning is left to the tool.
  auto value = json::parse(
      "{\"contract\":\"c\",\"pack_id\":\"p\",\"run_id\":\" r \",\"tool_id\":\"t\",\"idempotency_key\":\"k\","
      "\"recorded_at\":\"2026-07-24T00:00:00Z\",\"input\":null,\"extra\":1}");
  ASSERT_TRUE(value.has_value());
  const auto read = json::from_json<PackToolInvocation>(*value, "");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->run_id, " r ");
  EXPECT_EQ(read->idempotency_key, std::optional<std::string>("k"));
  EXPECT_EQ(read->recorded_at, std::optional<std::string>("2026-07-24T00:00:00Z"));
  EXPECT_TRUE(read->input.is_null());
}

TEST(ExecutePackTool, IdentityIsCheckedBeforeTheTool) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(PackToolInvocation&);
    std::string text;
  };
  // The rows follow the dispatcher's order: identity, then tool id, then the tool's input.
  // Matching is exact, so a change of letter case alone is enough for a refusal, and a run id made
  // up only of whitespace is treated like an empty one.
  const Case cases[] = {
      {"wrong contract", [](PackToolInvocation& inv) { inv.contract = "palvaro.pack-tool-invocation.v2"; },
       invalid_invocation},
      {"capitalised pack id", [](PackToolInvocation& inv) { inv.pack_id = "Kestrane"; }, invalid_invocation},
      {"blank run id", [](PackToolInvocation& inv) { inv.run_id = " \t\r\n "; }, invalid_invocation},
      {"empty run id", [](PackToolInvocation& inv) { inv.run_id = ""; }, invalid_invocation},
      {"wrong contract and unknown tool",
       [](PackToolInvocation& inv) {
         // Both faults are present at once; getting the identity text shows that the tool id was
         // not looked at first.
         inv.contract = "x";
         inv.tool_id = "nothing";
       },
       invalid_invocation},
      {"tool id in other case", [](PackToolInvocation& inv) { inv.tool_id = "Systematic.Run"; },
       "Failure(ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane FAILED: unsupported Kestrane pack tool: "
       "Systematic.Run)"},
      {"null systematic input", [](PackToolInvocation& inv) { inv.input = json::Value(); },
       "JsonDecodeError((, Expected object to deserialize SystematicRunInput))"},
      {"systematic input without securities",
       [](PackToolInvocation& inv) { inv.input = json::Value(json::Object{}); },
       "JsonDecodeError((, Missing field target_session))"},
  };
  for (const Case& c : cases) {
    // The base input, 1, is itself invalid for this tool. The identity and tool id rows therefore
    // also show that those checks come before the input is decoded.
    PackToolInvocation inv = invocation(systematic_run_tool, json::Value(1));
    c.edit(inv);
    const auto result = execute_pack_tool(inv, tool_program_context());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.text) << c.what;
  }
}

TEST(ExecutePackTool, TechnicalAlertRunsWithTheProgramsNotes) {
  auto input = json::parse("{\"symbol\":\"sh600519\",\"main_board\":true}");
  ASSERT_TRUE(input.has_value());
  PackToolInvocation inv = invocation(technical_alert_tool, *input);
  // Not blank, so it is accepted; the surrounding whitespace must come back unchanged in the
  // result.
  inv.run_id = "  run 7\t";
  const auto tool = execute_pack_tool(inv, tool_program_context());
  const auto service = execute_pack_tool(inv, service_context());
  ASSERT_TRUE(tool.has_value());
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(tool->run_id, "  run 7\t");
  EXPECT_EQ(tool->tool_id, "technical-alert.score");
  const json::Value doc = json::to_json(*tool);
  std::vector<std::string> keys;
  for (const json::Member& m : doc.as_object()) keys.emplace_back(m.name);
  // A vector comparison, so the order of the keys is pinned as well as their names. The order
  // comes from the result's description, not from the order of its struct members, where `output`
  // precedes `contract`.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "pack_id", "run_id", "tool_id", "status", "output"}));
  EXPECT_EQ(doc.find("contract")->as_string(), "palvaro.pack-tool-result.v1");
  EXPECT_EQ(doc.find("status")->as_string(), "succeeded");
  // The same invocation gives one reused rule under the tool program's notes and three under the
  // service's, so the difference comes from the context alone.
  EXPECT_EQ(doc.find("output")->find("policy_rules_reused")->as_array().size(), 1u);
  EXPECT_EQ(service->output.find("policy_rules_reused")->as_array().size(), 3u);
  EXPECT_EQ(service->output.find("policy_gaps")->as_array().size(), 8u);

  PackToolInvocation bad = invocation(technical_alert_tool, json::Value(json::Object{}));
  const auto missing = execute_pack_tool(bad, tool_program_context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "JsonDecodeError((, Missing field symbol))");
  EXPECT_EQ(missing.error().kind, PackToolError::Kind::Decode);
}

TEST(ExecutePackToolJson, TextInTextOut) {
  // A run refused by its validation shows the run's own message.
  json::Value input{json::Object{}};
  // Each field is given with a usable kind, so that decoding succeeds and the refusal comes from
  // the run itself.
  input.set("target_session", json::Value("2026-07-24"));
  input.set("evidence_mode", json::Value("fixture"));
  input.set("point_in_time_evidence_complete", json::Value(false));
  input.set("named_review_complete", json::Value(false));
  systematic_run::TradingPolicyBinding binding = systematic_run::installed_policy_binding();
  // One changed value in an otherwise installed binding is enough for the run to refuse it.
  binding.target_multiple = 10.5;
  input.set("policy", json::to_json(binding));
  input.set("benchmark_close", json::Value(1.0));
  input.set("benchmark_average_60d", json::Value(1.0));
  input.set("breadth_ratio", json::Value(0.5));
  input.set("securities", json::Value(json::Array{}));
  const auto refused = execute_pack_tool_json(invocation_text("systematic.run", json::write_compact(input)),
                                              tool_program_context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "trading policy binding does not match the installed Kestrane policy");
  EXPECT_EQ(refused.error().kind, PackToolError::Kind::RunRejected);

  // A path below `input` is rooted at the input itself.
  const auto decode = execute_pack_tool_json(
      invocation_text("technical-alert.score", "{\"symbol\":\"a\",\"pe/x\":1,\"pb\":\"x\"}"), tool_program_context());
  // The unknown key "pe/x" is passed over and the failure names `pb`, which has the wrong kind.
  ASSERT_FALSE(decode.has_value());
  EXPECT_EQ(decode.error().message(), "JsonDecodeError((/pb, Double::from_json: expected number))");

  const auto shape = execute_pack_tool_json("{\"contract\":1}", tool_program_context());
  ASSERT_FALSE(shape.has_value());
  // Four required keys are absent too, but the wrong kind of `contract` is reported first.
  EXPECT_EQ(shape.error().message(), "JsonDecodeError((/contract, String::from_json: expected string))");

  for (const std::string& text : {std::string(), std::string("\xEF\xBB\xBF{}"), std::string("{} x"),
                                 std::string(1025, '[') + std::string(1025, ']')}) {
    const auto syntax = execute_pack_tool_json(text, tool_program_context());
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind, PackToolError::Kind::Syntax) << text.size();
    EXPECT_NE(syntax.error().message().find(" at line 1 column "), std::string::npos) << syntax.error().message();
  }
  // 1024 levels of nesting are within the limit and reach the invocation reader.
  const auto deep = execute_pack_tool_json(std::string(1024, '[') + std::string(1024, ']'), tool_program_context());
  ASSERT_FALSE(deep.has_value());
  // Decode rather than Syntax shows that parsing succeeded and the reader then refused an array
  // where it needs an object.
  EXPECT_EQ(deep.error().kind, PackToolError::Kind::Decode);

  const auto ok = execute_pack_tool_json(invocation_text("technical-alert.score", "{\"symbol\":\"a/b\"}", "r/1"),
                                         tool_program_context());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
  // on a match, npos otherwise. The prefix also fixes the key order and shows that slashes are
  // written unescaped; the rest of the output is not compared.
  EXPECT_EQ(ok->rfind("{\"contract\":\"palvaro.pack-tool-result.v1\",\"pack_id\":\"kestrane\",\"run_id\":\"r/1\","
                      "\"tool_id\":\"technical-alert.score\",\"status\":\"succeeded\",\"output\":{\"contract\":"
                      "\"kestrane.technical-alert-result.v1\",\"version\":\"kestrane-technical-alert-v1@1.0.0\","
                      "\"symbol\":\"a/b\",",
                      0),
            0u);
  EXPECT_EQ(ok->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ashare::pack_tool
