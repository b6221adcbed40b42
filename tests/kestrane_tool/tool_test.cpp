/*
 * Runs the kestrane_tool program as a child process, feeding it one JSON invocation on standard
 * input and checking the single line it prints and the way it ends. Most tests build their input
 * with the invocation helper or read a demo document, then hand the result to one of two checks:
 * success is a line and exit status 0, failure is a line on standard output followed by an abort.
 * The remaining tests cover the size limit, how much input is consumed and an input that cannot be
 * read. One test also runs the library in-process and requires the program to print the same text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ashare/pack_tool/pack_tool.hpp"
#include "tessary/json/json.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

// A compile-time path to the source tree, from which the demo documents are read as they are.
const std::string source_dir = KESTRANE_SOURCE_DIR;

std::string invocation(std::string_view tool_id, std::string_view input, std::string_view contract =
                                                                             "palvaro.pack-tool-invocation.v1") {
  return "{\"contract\":\"" + std::string(contract) + "\",\"pack_id\":\"kestrane\",\"run_id\":\"e2e-1\",\"tool_id\":\"" +
         std::string(tool_id) + "\",\"input\":" + std::string(input) + "}";
}

// The whole output is compared, so member order and number formatting are part of the contract,
// and a second line would fail.
void expect_result_line(const ProgramResult& r, const std::string& line) {
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// The message is expected on standard output even though the program failed. Checking for the
// abort signal keeps this ending apart from a plain exit with a nonzero status.
void expect_failure_line(const ProgramResult& r, const std::string& line) {
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
}

TEST(KestraneTool, TechnicalAlertInvocation) {
  // With these inputs stage one is 5*0.40 + 3*0.30 + 5*0.15 + (130/150)*1.50 = 2 + 0.9 + 0.75 +
  // 1.3 = 4.95. The alert score is 2.5 + 7 + 7.5 - 0.5 + 0.125 = 16.625, where the negative
  // distance from the high lowers it and only the volume ratio above 1 counts.
  const std::string input =
      "{\"symbol\":\"sh600519\",\"main_board\":true,\"non_st\":true,\"trade_price_cny\":12.5,"
      "\"float_market_cap_cny\":8e9,\"daily_amount_cny\":5e8,\"turnover_pct\":3,\"daily_change_pct\":5,\"pe\":20,"
      "\"pb\":2.5,\"return_5d_pct\":10,\"return_20d_pct\":20,\"return_60d_pct\":30,"
      "\"distance_from_20d_high_pct\":-5,\"volume_ratio_20d\":1.5}";
  expect_result_line(
      run_program("kestrane_tool", {}, invocation("technical-alert.score", input)),
      "{\"contract\":\"palvaro.pack-tool-result.v1\",\"pack_id\":\"kestrane\",\"run_id\":\"e2e-1\",\"tool_id\":"
      "\"technical-alert.score\",\"status\":\"succeeded\",\"output\":{\"contract\":\"kestrane.technical-alert-result."
      "v1\",\"version\":\"kestrane-technical-alert-v1@1.0.0\",\"symbol\":\"sh600519\",\"decision_class\":\"technical-"
      "momentum-risk-alert\",\"alert_direction\":\"higher-means-stronger-momentum-and-chase-risk-attention\","
      "\"stage_one_score\":4.95,\"alert_score\":16.625,\"passed_alert_filters\":true,\"failed_filters\":[],"
      "\"unknown_metrics\":[],\"formulas\":[\"stage_one=daily_change_pct*0.40+turnover_pct*0.30+min(daily_amount_cny/"
      "100000000,10)*0.15+((150-pe)/150)*1.50\",\"alert=return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+"
      "distance_from_20d_high_pct*0.10+(volume_ratio_20d-1)*0.25\"],\"metric_authority\":\"declared-technical-alert-"
      "v1; no inferred inputs\",\"follows_policy\":false,\"policy_evaluation\":\"partial-prescreen-only\","
      "\"policy_rules_reused\":[\"minimum-float-market-cap-rmb-5bn\"],\"policy_gaps\":[\"main-board-scope-is-an-"
      "operator-filter-not-a-policy-rule\",\"name-based-st-filter-does-not-establish-official-listing-status\","
      "\"daily-amount-is-not-policy-required-median-20d-amount\",\"adjusted-history-not-established\",\"fundamentals-"
      "not-evaluated\",\"governance-audit-enforcement-not-evaluated\",\"dated-catalyst-score-not-evaluated\",\"market-"
      "regime-not-evaluated\",\"quarterly-10x-feasibility-not-evaluated\",\"named-review-not-complete\"],"
      "\"recommendation_eligible\":false,\"investment_score\":false}}");
}

TEST(KestraneTool, SystematicRunOfTheDemoUniverse) {
  const std::string text = read_file(source_dir + "/demo/tool/systematic-run.json");
  ASSERT_FALSE(text.empty());
  const ProgramResult r = run_program("kestrane_tool", {}, text);
  // The expected text comes from the library itself, so this comparison shows that the program
  // adds only a line feed. The checks below then pin down the content, which the comparison alone
  // would not.
  const auto expected = ashare::pack_tool::execute_pack_tool_json(text, ashare::pack_tool::tool_program_context());
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  expect_result_line(r, *expected);

  // Drops the final line feed, leaving just the document.
  auto doc = json::parse(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const json::Member& m : doc->as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "pack_id", "run_id", "tool_id", "status", "output"}));
  const json::Value& output = *doc->find("output");
  EXPECT_EQ(output.find("contract")->as_string(), "kestrane.systematic-run-result.v4");
  EXPECT_EQ(output.find("ranked")->as_array().size(), 8u);
  EXPECT_EQ(output.find("decision_class")->as_string(), "monitor-only");
  ASSERT_NE(output.find("focus_candidate"), nullptr);
  // The focus candidate repeats the first entry of the watchlist in full, and it is present even
  // though the decision is only to monitor.
  EXPECT_EQ(json::write_compact(*output.find("focus_candidate")),
            json::write_compact(output.find("watchlist")->as_array()[0]));
  EXPECT_EQ(json::write_compact(*output.find("readiness_blockers")),
            "[\"fixture-evidence\",\"point-in-time-evidence-incomplete\",\"named-review-incomplete\",\"owner-risk-"
            "parameters-incomplete\"]");
}

TEST(KestraneTool, DemoTechnicalAlertSucceeds) {
  const ProgramResult r = run_program("kestrane_tool", {}, read_file(source_dir + "/demo/tool/technical-alert.json"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"decision_class\":\"technical-momentum-risk-alert\""), std::string::npos) << r.out;
}

TEST(KestraneTool, FailureLines) {
  struct Case {
    const char* what;
    std::string stdin_bytes;
    std::string line;
  };
  // Everything at the top level is present, so decoding gets as far as the policy and fails inside
  // it. That is why the expected error carries the path /policy.
  const std::string security_input =
      "{\"target_session\":\"2026-07-24\",\"evidence_mode\":\"fixture\",\"point_in_time_evidence_complete\":false,"
      "\"named_review_complete\":false,\"policy\":{},\"benchmark_close\":1,\"benchmark_average_60d\":1,"
      "\"breadth_ratio\":0.5,\"securities\":[]}";
  // The cases follow the order of the program's checks. Encoding comes first: "{}" followed by a
  // cut-off sequence is refused for its bytes, although a complete document precedes them. Next
  // come the fields of the invocation, where only one missing field is reported even if two are
  // absent. The contract is judged before the tool id, so an input wrong in both gets the
  // contract's message. The tool's own input is decoded last. A lone surrogate is echoed as
  // U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"not UTF-8", "{\"a\":\"\xC0\xAF\"}", "Kestrane tool input is not UTF-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "Kestrane tool input is not UTF-8"},
      {"truncated sequence", "{}\xE6\x97", "Kestrane tool input is not UTF-8"},
      {"overlong three-byte form", "\"\xE0\x80\xAF\"", "Kestrane tool input is not UTF-8"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "Kestrane tool input is not UTF-8"},
      {"stray continuation byte", "\"\x80\"", "Kestrane tool input is not UTF-8"},
      // Well-formed, so decoding passes and the invocation reader sees a string.
      {"noncharacters and the last code point", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"",
       "Kestrane tool failed: JsonDecodeError((, Expected object to deserialize PackToolInvocation))"},
      {"missing tool id and run id", "{\"contract\":\"c\",\"pack_id\":\"p\",\"input\":1}",
       "Kestrane tool failed: JsonDecodeError((, Missing field tool_id))"},
      {"null idempotency key",
       "{\"contract\":\"c\",\"pack_id\":\"p\",\"run_id\":\"r\",\"tool_id\":\"t\",\"idempotency_key\":null,\"input\":1}",
       "Kestrane tool failed: JsonDecodeError((/idempotency_key, String::from_json: expected string))"},
      {"wrong contract and unknown tool", invocation("nothing", "{}", "palvaro.pack-tool-invocation.v0"),
       "Kestrane tool failed: Failure(ashare/pack_tool/execute:29:5-29:50@orbalt/kestrane FAILED: invalid Kestrane "
       "pack tool invocation)"},
      {"unknown tool", invocation("systematic.Run", "{}"),
       "Kestrane tool failed: Failure(ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane FAILED: unsupported "
       "Kestrane pack tool: systematic.Run)"},
      // The tool id is echoed; whatever it holds, the failure stays one line of UTF-8.
      {"line feed as the tool id", invocation("\\n", "{}"),
       "Kestrane tool failed: Failure(ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane FAILED: unsupported "
       "Kestrane pack tool: \\n)"},
      {"control characters in the tool id", invocation("a\\r\\u0000\\u001f\\tb", "{}"),
       "Kestrane tool failed: Failure(ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane FAILED: unsupported "
       "Kestrane pack tool: a\\r\\u0000\\u001f\\tb)"},
      {"lone surrogate in the tool id", invocation("\\ud800", "{}"),
       "Kestrane tool failed: Failure(ashare/pack_tool/execute:44:10-44:71@orbalt/kestrane FAILED: unsupported "
       "Kestrane pack tool: \xEF\xBF\xBD)"},
      {"null systematic input", invocation("systematic.run", "null"),
       "Kestrane tool failed: JsonDecodeError((, Expected object to deserialize SystematicRunInput))"},
      {"empty binding", invocation("systematic.run", security_input),
       "Kestrane tool failed: JsonDecodeError((/policy, Missing field version))"},
      {"technical alert without symbol", invocation("technical-alert.score", "{\"pe\":1}"),
       "Kestrane tool failed: JsonDecodeError((, Missing field symbol))"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure message, which would otherwise point at the same
    // line for all of them.
    SCOPED_TRACE(c.what);
    expect_failure_line(run_program("kestrane_tool", {}, c.stdin_bytes), c.line);
  }
}

TEST(KestraneTool, RunValidationFailure) {
  const std::string text = read_file(source_dir + "/demo/tool/systematic-run.json");
  // Starts from the valid demo run and changes one member, so nothing else can be the cause of the
  // failure. The string "Infinity" is accepted as a number by the decoder; the range check then
  // refuses it, which is why the message names the range and not a type.
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  *doc->find("input")->find("breadth_ratio") = json::Value("Infinity");
  expect_failure_line(run_program("kestrane_tool", {}, json::write_compact(*doc)),
                      "Kestrane tool failed: breadth_ratio must be between 0 and 1");
}

TEST(KestraneTool, SyntaxFailuresPrintTheReadersDescription) {
  // No input at all, a byte order mark before the document, and a second document after the first.
  // The wording of the reader's message is left open; only its shape is checked.
  for (const std::string& text : {std::string(), std::string("\xEF\xBB\xBF{}"), std::string("{} {}")}) {
    const ProgramResult r = run_program("kestrane_tool", {}, text);
    // A search from the end limited to position 0 can match only at the start, so this tests for a
    // prefix.
    EXPECT_EQ(r.out.rfind("Kestrane tool failed: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("JsonDecodeError"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // The first line feed is also the last character, so the message takes exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGABRT);
  }
}

TEST(KestraneTool, InputAllowance) {
  const std::string document = invocation("technical-alert.score", "{\"symbol\":\"sz000001\"}");
  const std::size_t limit = 1048576;
  // Pads with spaces, which JSON permits after a document, up to 1048575 bytes. The content stays
  // valid, so size is all that separates this input from the refused one.
  std::string largest = document + std::string(limit - 1 - document.size(), ' ');
  ASSERT_EQ(largest.size(), limit - 1);
  const ProgramResult accepted = run_program("kestrane_tool", {}, largest);
  EXPECT_EQ(accepted.exit_code, 0);
  EXPECT_EQ(accepted.out.rfind("{\"contract\":\"palvaro.pack-tool-result.v1\",", 0), 0u);

  // One more space makes exactly 1048576 bytes, and that is already refused: the largest accepted
  // input is one byte less than 1 MiB.
  expect_failure_line(run_program("kestrane_tool", {}, largest + " "), "Kestrane tool input exceeds 1 MiB");
  // Far more than the allowance: the program stops reading and refuses.
  expect_failure_line(run_program("kestrane_tool", {}, std::string(3 * limit, ' ')),
                      "Kestrane tool input exceeds 1 MiB");
}

// Standard input is a file shared with a shell, which counts what the program
// left unread: it stops at the allowance and never reads past it.
TEST(KestraneTool, ReadsNoMoreThanTheAllowance) {
  tests::support::TempDir dir;
  const std::size_t limit = 1048576;
  const std::filesystem::path input = dir / "input";
  tests::support::write_file(input, std::string(limit + 10, ' '));
  // The braces give the program and wc one redirected input with a shared file position, so wc
  // counts what the program left behind. It must be the ten bytes beyond the limit; a reader that
  // filled a larger buffer would leave fewer. Status 134 is 128 plus signal 6, the abort, and tr
  // removes the padding some versions of wc print.
  const ProgramResult r =
      run_program("/bin/sh", {"-c", "{ \"$0\"; echo \"status $?\"; wc -c | tr -d ' '; } < \"$1\"",
                              tests::support::bin_path("kestrane_tool").string(), input.string()});
  EXPECT_EQ(r.out, "Kestrane tool input exceeds 1 MiB\nstatus 134\n10\n");
}

TEST(KestraneTool, UnreadableStandardInputExitsWithStatusOne) {
  tests::support::TempDir dir;
  // The shell can open a directory for reading, but the program's first read from it fails. With
  // exec the program replaces the shell, so the exit status seen here is its own.
  const ProgramResult r = run_program(
      "/bin/sh", {"-c", "exec \"$0\" < \"$1\"", tests::support::bin_path("kestrane_tool").string(), dir.path().string()});
  // Only the system's text for the error, without the prefix of the other failures, and with a
  // normal exit in place of an abort.
  EXPECT_EQ(r.out, "Is a directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
