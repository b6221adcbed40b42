/*
 * Pins what the service's pure functions return, mostly by comparing whole serialized texts, so
 * key order, default values and number formatting count as contract. Settings tests go through
 * resolve, which feeds made-up arguments and variables to the real resolution. Request tests start
 * from good_request and change one or two fields, then follow the value through validation, run
 * id, payload and record. Result tests continue from a prepared submission to the result record
 * and the execution answer. No state is shared between tests; each builds its own values, so they
 * can run in any order.
 */
#include "ashare/app_service/app_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/systematic_run/systematic_run.hpp"

namespace ashare::app_service {
namespace {

namespace json = tessary::json;

// A text that does not parse records a non-fatal failure and yields a default Value, so the
// calling test goes on and the printed text shows which input was at fault.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// ---- Settings -----------------------------------------------------------------

ServiceOptions resolve(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // The program name has to come first because the option lookup skips the first argument.
  // {"--port", "6000"} becomes {"kestrane_service", "--port", "6000"}; without the insertion
  // "--port" would sit in the skipped place and never be found.
  args.insert(args.begin(), "kestrane_service");
  // Captures the map by reference, which holds because the lookup is used only during this call
  // and the resolved options own their strings.
  const Environment lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // An absent variable gives nullopt, while one set to the empty text gives an empty string.
    // Resolution treats the two differently, so the fake environment has to keep them apart.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // A fixed directory keeps the expected paths independent of where the test is run.
  return resolve_service_options(args, lookup, "/cwd");
}

// With no arguments and no variables, each path is built from the current directory, either
// directly or through the workspace root or pack root derived from it.
TEST(ServiceOptions, Defaults) {
  const ServiceOptions o = resolve({});
  EXPECT_EQ(o.port, 4317);
  EXPECT_EQ(o.workspace_root, "/cwd");
  EXPECT_EQ(o.book_root, "/cwd/.palvaro/books/kestrane");
  EXPECT_EQ(o.pack_root, "/cwd/tolvane");
  EXPECT_EQ(o.runner, "/cwd/.palvaro/products/harrowick/bin/pack_workflow_runner");
  EXPECT_EQ(o.invocation_policy, "/cwd/tolvane/policies/harrowick-invocation-policy.json");
  EXPECT_EQ(runtime_file_path(o), "/cwd/.palvaro/pack-apps/kestrane.json");
}

TEST(ServiceOptions, DerivedDefaultsFollowTheResolvedField) {
  // Moving the workspace root carries along the book root, the runner and the runtime file, since
  // their defaults are built from its resolved value and not from the current directory.
  const ServiceOptions w = resolve({"--workspace-root", "/w"});
  EXPECT_EQ(w.book_root, "/w/.palvaro/books/kestrane");
  EXPECT_EQ(w.runner, "/w/.palvaro/products/harrowick/bin/pack_workflow_runner");
  EXPECT_EQ(w.pack_root, "/cwd/tolvane");  // the pack root follows the current directory
  EXPECT_EQ(runtime_file_path(w), "/w/.palvaro/pack-apps/kestrane.json");

  // The base field may come from a variable as well as an option: the policy path is built on
  // whatever pack root was resolved.
  const ServiceOptions p = resolve({}, {{"KESTRANE_PACK_ROOT", "/p"}});
  EXPECT_EQ(p.invocation_policy, "/p/policies/harrowick-invocation-policy.json");

  // The empty book root stops the fallback, so "/env-w/.palvaro/books/kestrane" is not used. The
  // runner still follows the workspace root because it does not depend on the book root.
  const ServiceOptions e = resolve({}, {{"PALVARO_WORKSPACE_ROOT", "/env-w"}, {"KESTRANE_BOOK_ROOT", ""}});
  EXPECT_EQ(e.book_root, "");  // a variable set to the empty text is present
  EXPECT_EQ(e.runner, "/env-w/.palvaro/products/harrowick/bin/pack_workflow_runner");
}

TEST(ServiceOptions, OptionsBeforeVariablesAndHowTheyAreFound) {
  EXPECT_EQ(resolve({"--port", "6000"}, {{"KESTRANE_PORT", "5000"}}).port, 6000);
  // The option's unusable text is not replaced by the variable.
  EXPECT_EQ(resolve({"--port", "abc"}, {{"KESTRANE_PORT", "5000"}}).port, 4317);
  EXPECT_EQ(resolve({}, {{"KESTRANE_PORT", "5000"}}).port, 5000);
  // An option as the last argument has no value.
  EXPECT_EQ(resolve({"--port"}, {{"KESTRANE_PORT", "5000"}}).port, 5000);
  // With neither a usable option nor a variable, the lookup falls through to the default.
  EXPECT_EQ(resolve({"--port"}).port, 4317);
  // Whatever follows is the value, even another option name (which each
  // option's own lookup still finds).
  const ServiceOptions o = resolve({"--book-root", "--pack-root", "/p"});
  EXPECT_EQ(o.book_root, "--pack-root");
  EXPECT_EQ(o.pack_root, "/p");
  // "name=value" is an unknown argument; a repeated option takes its first value.
  EXPECT_EQ(resolve({"--port=5001"}).port, 4317);
  EXPECT_EQ(resolve({"--port", "5001", "--port", "5002"}).port, 5001);
  // Each option is searched for by its own name, so other options and their values around it do
  // not disturb the result.
  EXPECT_EQ(resolve({"--harrowick-runner", "/r", "--invocation-policy", "/i", "--book-root", "/b"}).runner, "/r");
}

TEST(PortFromText, FormsAndFallbacks) {
  // Parsing and range checking are separate steps. 0, -1 and 65536 come back unchanged, though no
  // port may have them, because the caller checks 1 to 65535. 4317 stands in only for text that
  // does not parse (blanks around the digits, a bare "0x") or a value beyond 32 bits: 2147483647
  // is kept, 2147483648 is not. Prefixes choose the base: 0x10F1 is 4096 + 241 = 4337.
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"4318", 4318},   {"+4318", 4318},        {"0x10F1", 4337}, {"0X10f1", 4337}, {"0o10", 8},
      {"0b101", 5},     {"65535", 65535},       {"0", 0},         {"-1", -1},       {"65536", 65536},
      {"abc", 4317},    {"", 4317},             {" 4318", 4317},  {"4318 ", 4317},  {"99999999999", 4317},
      {"2147483647", 2147483647}, {"2147483648", 4317}, {"-2147483648", -2147483648}, {"0x", 4317},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(port_from_text(text), port) << text;
}

TEST(ServiceOptions, LimitsComeFromOptionsThenVariablesThenDefaults) {
  const ServiceOptions d = resolve({});
  EXPECT_EQ(d.head_timeout_ms, 30000);
  EXPECT_EQ(d.body_read_timeout_ms, 30000);
  EXPECT_EQ(d.body_timeout_ms, 120000);
  EXPECT_EQ(d.idle_timeout_ms, 60000);
  EXPECT_EQ(d.max_connections, 1024);
  // 64 * 1048576 is 67108864 bytes, the same value the header writes as 64 shifted left by 20.
  EXPECT_EQ(d.body_budget_bytes, 64 * 1048576);
  // The defaults must pass the range check themselves, or a service started without any settings
  // would be refused.
  EXPECT_EQ(settings_range_failure(d), std::nullopt);

  // Mixes sources and number forms in one call: the option's 250 wins over the variable's 999,
  // 0x10 is 16, 0x3E8 is 1000, 0b11 is 3 and a leading plus sign is accepted.
  const ServiceOptions o = resolve({"--head-timeout-ms", "250", "--max-connections", "0x10", "--body-budget-bytes",
                                    "0x3E8"},
                                   {{"KESTRANE_HEAD_TIMEOUT_MS", "999"}, {"KESTRANE_IDLE_TIMEOUT_MS", "+1500"},
                                    {"KESTRANE_BODY_READ_TIMEOUT_MS", "0b11"}, {"KESTRANE_BODY_TIMEOUT_MS", "7"}});
  EXPECT_EQ(o.head_timeout_ms, 250);
  EXPECT_EQ(o.idle_timeout_ms, 1500);
  EXPECT_EQ(o.body_read_timeout_ms, 3);
  EXPECT_EQ(o.body_timeout_ms, 7);
  EXPECT_EQ(o.max_connections, 16);
  EXPECT_EQ(o.body_budget_bytes, 1000);
  // As with the port: an unusable text gives the default, not the variable.
  EXPECT_EQ(resolve({"--idle-timeout-ms", "soon"}, {{"KESTRANE_IDLE_TIMEOUT_MS", "5"}}).idle_timeout_ms, 60000);
  // An empty variable counts as set but is no number, so the default applies. This differs from
  // the path settings, where the empty text itself is kept.
  EXPECT_EQ(resolve({}, {{"KESTRANE_MAX_CONNECTIONS", ""}}).max_connections, 1024);
}

// Resolution lets out-of-range numbers through unchanged; settings_range_failure is the separate
// step that reports them.
TEST(ServiceOptions, LimitsOutsideTheirRangesNameTheFirstOne) {
  // Both bounds are inclusive: 1 and 86400000 pass, 0 and 86400001 do not. In the last case the
  // arguments name the idle timeout first, yet the head timeout is reported, because the order is
  // that of the settings table and not of the command line.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"--head-timeout-ms", "1"}, std::nullopt},
      {{"--head-timeout-ms", "86400000"}, std::nullopt},
      {{"--head-timeout-ms", "0"}, "Kestrane head timeout must be between 1 and 86400000 milliseconds"},
      {{"--body-read-timeout-ms", "-5"}, "Kestrane body read timeout must be between 1 and 86400000 milliseconds"},
      {{"--body-timeout-ms", "86400001"}, "Kestrane body timeout must be between 1 and 86400000 milliseconds"},
      {{"--idle-timeout-ms", "0"}, "Kestrane idle timeout must be between 1 and 86400000 milliseconds"},
      {{"--max-connections", "0"}, "Kestrane connection cap must be between 1 and 1048576"},
      {{"--max-connections", "1048576"}, std::nullopt},
      {{"--body-budget-bytes", "0"}, "Kestrane body budget must be between 1 and 1099511627776 bytes"},
      {{"--idle-timeout-ms", "0", "--head-timeout-ms", "0"},
       "Kestrane head timeout must be between 1 and 86400000 milliseconds"},
  };
  for (const auto& [args, failure] : cases) EXPECT_EQ(settings_range_failure(resolve(args)), failure) << args[0];
}

TEST(RuntimeDocument, ExactText) {
  // Only the port needs setting, since both URLs are derived from it and no path enters the text.
  // The comparison covers the key order, the two-space indent and the final line feed, so a change
  // in any of them alters the file the host suite reads.
  ServiceOptions o;
  o.port = 4317;
  EXPECT_EQ(runtime_document_text(o),
            "{\n  \"contract\": \"palvaro.pack-app-runtime.v1\",\n  \"pack_id\": \"kestrane\",\n  \"app_url\": "
            "\"http://127.0.0.1:4317/apps/kestrane/daily\",\n  \"service_url\": \"http://127.0.0.1:4317\"\n}\n");
}

// ---- Catalog ------------------------------------------------------------------

TEST(ProductCatalog, ExactDocument) {
  const std::string text = json::write_compact(product_catalog());
  // A second call must serialize to the same bytes, which rules out anything in the catalog that
  // varies by time or by call.
  EXPECT_EQ(text, json::write_compact(product_catalog()));
  const json::Value doc = parsed(text);
  // Names are collected in document order, so moving a field in json_description fails here even
  // if the set of keys stays the same.
  std::vector<std::string> keys;
  for (const json::Member& m : doc.as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "pack_id", "display_name", "trading_policy",
                                            "fixture_target_session", "decision_disclosure", "external_data_sources",
                                            "area", "workflows", "boundaries"}));
  // One unbroken stretch from the trading policy to the first provider id, so a key added or moved
  // inside it breaks the match. The target multiple is a double but is written as 10, without a
  // fraction.
  EXPECT_NE(text.find("\"trading_policy\":{\"id\":\"kestrane-a-share-trading-policy\",\"version\":\"2.0.0\","
                      "\"objective_id\":\"quarterly-extreme-upside\",\"aspirational_target_multiple\":10,"
                      "\"target_period_quarters\":1,\"horizon_sessions\":[40,65],\"guaranteed\":false},"
                      "\"fixture_target_session\":\"2026-07-24\",\"decision_disclosure\":{\"required\":true,"
                      "\"fields\":[\"decision_class\",\"follows_policy\",\"policy_evaluation\","
                      "\"unknown_metric_handling\",\"recommendation_eligible\"],\"unknown_metric_handling\":"
                      "\"unknown-or-unverified-inputs-block-qualification\",\"technical_alert\":{\"version\":"
                      "\"kestrane-technical-alert-v1@1.0.0\",\"investment_score\":false,\"recommendation_eligible\":"
                      "false,\"follows_policy\":false}},\"external_data_sources\":[{\"provider_id\":"
                      "\"sina-finance-permissioned\""),
            std::string::npos)
      << text;
  // Fixes everything after the data sources. Their own content comes from the providers'
  // declarations, so it is checked below by count and id instead of being spelled out.
  EXPECT_TRUE(text.ends_with(
      "\"area\":{\"id\":\"finance.kestrane\",\"category\":\"finance\",\"label\":\"Finance\"},\"workflows\":[{\"id\":"
      "\"daily-a-share-ideas\",\"label\":\"Daily A-share research\",\"version\":\"9.0.0\",\"declaration_path\":"
      "\"workflows/daily-a-share-ideas.workflow.json\",\"review_required\":true}],\"boundaries\":{\"model_gateway\":"
      "\"sarnick\",\"execution\":\"harrowick\",\"records\":\"quillory\",\"operator_shell\":\"plenwick\"}}"))
      << text;
  const json::Array& sources = doc.find("external_data_sources")->as_array();
  // Stops the test here on a wrong count, before sources[0] and sources[1] are indexed.
  ASSERT_EQ(sources.size(), 2u);
  // Counts the keys of the first provider's declaration, so a key added there shows up as a change
  // to this catalog.
  EXPECT_EQ(sources[0].as_object().size(), 15u);
  EXPECT_EQ(sources[1].find("provider_id")->as_string(), "tushare-community-free");
}

// ---- Workflow-run requests ----------------------------------------------------

WorkflowRunRequest good_request() {
  // Values are given by position in the order the struct declares its fields. All six are strings,
  // so a swapped pair or a reordered struct would still compile and only show as failing
  // expectations.
  return WorkflowRunRequest{"daily-a-share-ideas", "demo-key-1", "2026-07-24T09:30:00+08:00", "2026-07-24", "fixture",
                            "analyst"};
}

TEST(WorkflowRunRequest, DecodingNeedsSixStrings) {
  // Folds success and failure into one text so that each case is a single comparison.
  auto decode = [](std::string_view text) {
    auto r = json::from_json<WorkflowRunRequest>(parsed(text), "");
    return r ? std::string("ok") : r.error().message;
  };
  // Left without its closing brace, so each case can append a member or cut the tail before
  // closing the object.
  const std::string full =
      "{\"workflow_id\":\"w\",\"idempotency_key\":\"k\",\"requested_at\":\"t\",\"target_session\":\"s\",\"mode\":"
      "\"m\",\"reviewer\":\"r\"";
  // Members the request does not know are ignored, whatever their type.
  EXPECT_EQ(decode(full + ",\"extra\":[1]}"), "ok");
  EXPECT_EQ(decode("[]"), "Expected object to deserialize WorkflowRunRequest");
  // Cutting at the comma before "reviewer" removes the whole member and leaves valid JSON.
  EXPECT_EQ(decode(full.substr(0, full.find(",\"reviewer\"")) + "}"), "Missing field reviewer");
  // Drops the last three characters, the quoted r, and puts null in their place. A null member is
  // not a missing one: the string decoder refuses it, with a message that does not name the field.
  EXPECT_EQ(decode(full.substr(0, full.size() - 3) + "null}"), "String::from_json: expected string");
}

TEST(ValidateRunRequest, ChecksInOrder) {
  // One edit to an otherwise valid request, with the message it must produce or "ok".
  struct Case {
    std::function<void(WorkflowRunRequest&)> change;
    std::string expected;
  };
  // Exactly the longest accepted key. It is declared before the table because two of the lambdas
  // hold it by reference.
  const std::string key160(160, 'k');
  // Cases with two faults fix the order of the checks: a bad workflow id hides a blank key, and a
  // wrong mode hides a wrong session. "2026/07/24" gets past the format check and is stopped by
  // the session comparison, so its message differs from that of the nine-character "2026-7-24". A
  // key with a leading blank is accepted as long as something other than whitespace remains.
  const std::vector<Case> cases = {
      {[](WorkflowRunRequest&) {}, "ok"},
      {[](WorkflowRunRequest& r) { r.workflow_id = "other"; r.idempotency_key = " "; },
       "workflow_id is not declared by the Kestrane pack"},
      {[&](WorkflowRunRequest& r) { r.idempotency_key = key160; }, "ok"},
      {[&](WorkflowRunRequest& r) { r.idempotency_key = key160 + "k"; },
       "idempotency_key must contain 1 to 160 characters"},
      {[](WorkflowRunRequest& r) { r.idempotency_key = " \t "; }, "idempotency_key must contain 1 to 160 characters"},
      {[](WorkflowRunRequest& r) { r.idempotency_key = " abcdefghij"; }, "ok"},
      {[](WorkflowRunRequest& r) { r.requested_at = "\r\n"; }, "requested_at must not be blank"},
      {[](WorkflowRunRequest& r) { r.target_session = "2026-7-24"; }, "target_session must use YYYY-MM-DD"},
      {[](WorkflowRunRequest& r) { r.target_session = "2026/07/24"; }, "fixture mode is bound to session 2026-07-24"},
      {[](WorkflowRunRequest& r) { r.mode = "licensed"; r.target_session = "2026-07-25"; },
       "only fixture mode is executable until a licensed provider is configured"},
      {[](WorkflowRunRequest& r) { r.mode = "Fixture"; }, "only fixture mode is executable until a licensed provider is configured"},
      {[](WorkflowRunRequest& r) { r.reviewer = std::string(120, 'r'); }, "ok"},
      {[](WorkflowRunRequest& r) { r.reviewer = std::string(121, 'r'); }, "reviewer must contain 1 to 120 characters"},
      {[](WorkflowRunRequest& r) { r.reviewer = "\n\n"; }, "reviewer must contain 1 to 120 characters"},
      // 60 astral characters are 120 units; one more is 122.
      {[](WorkflowRunRequest& r) { r.reviewer.clear(); for (int i = 0; i < 61; ++i) r.reviewer += "\xF0\x9F\x98\x80"; },
       "reviewer must contain 1 to 120 characters"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh request for each case keeps one case's edit from leaking into the next.
    WorkflowRunRequest r = good_request();
    cases[i].change(r);
    auto v = validate_run_request(r);
    EXPECT_EQ(v ? std::string("ok") : v.error().text, cases[i].expected) << "case " << i;
  }
}

TEST(PrepareSubmission, RunIdPayloadAndRecord) {
  // Run ids computed independently (Python's hashlib) over the derivation text.
  EXPECT_EQ(derive_run_id("daily-a-share-ideas", "demo-key-1"), "kestrane-82a2f1cf126d9d902a7ed176");
  // Together with the next line this shows that the key is hashed untrimmed: a leading blank
  // passes validation and leads to a different run.
  EXPECT_EQ(derive_run_id("daily-a-share-ideas", " abcdefghij"), "kestrane-e369fecdad73d62f8489dee2");
  EXPECT_EQ(derive_run_id("daily-a-share-ideas", "abcdefghij"), "kestrane-ef9c5e9713d9f4ccebc94ce9");

  auto s = prepare_workflow_run_submission(good_request());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->run_id, "kestrane-82a2f1cf126d9d902a7ed176");
  EXPECT_EQ(s->declaration_path, "workflows/daily-a-share-ideas.workflow.json");
  const book_store::QuilloryRecord& rec = s->record;
  // The request's record is filed under the run id itself, which also names the file. The result
  // record therefore needs an id of its own.
  EXPECT_EQ(rec.record_id, s->run_id);
  EXPECT_EQ(rec.schema_id, "kestrane-workflow-run-request@1");
  EXPECT_EQ(rec.relative_path, "records/runs/kestrane-82a2f1cf126d9d902a7ed176.json");
  EXPECT_EQ(rec.idempotency_key, "demo-key-1");
  EXPECT_EQ(rec.recorded_at, "2026-07-24T09:30:00+08:00");
  // The identity and disclosure parts are inlined by json::include, so their keys stand at the top
  // level and not in nested objects. The policy digest is taken from its constant, so the text
  // follows the installed policy.
  EXPECT_EQ(json::write_compact(rec.payload),
            "{\"contract\":\"kestrane.workflow-run-request.v1\",\"pack_id\":\"kestrane\",\"run_id\":"
            "\"kestrane-82a2f1cf126d9d902a7ed176\",\"workflow_id\":\"daily-a-share-ideas\","
            "\"workflow_declaration_path\":\"workflows/daily-a-share-ideas.workflow.json\",\"target_session\":"
            "\"2026-07-24\",\"mode\":\"fixture\",\"reviewer\":\"analyst\",\"requested_at\":"
            "\"2026-07-24T09:30:00+08:00\",\"trading_policy\":{\"id\":\"kestrane-a-share-trading-policy\","
            "\"version\":\"2.0.0\",\"sha256\":\"" +
                std::string(systematic_run::required_trading_policy_sha256) + "\"},"
            "\"research_objective\":{\"id\":\"quarterly-extreme-upside\",\"aspirational_target_multiple\":10,"
            "\"target_period_quarters\":1,\"minimum_horizon_sessions\":40,\"maximum_horizon_sessions\":65,"
            "\"guaranteed\":false},\"investment_ready\":false,\"decision_class\":\"fixture-research-alert\","
            "\"follows_policy\":false,\"policy_evaluation\":\"partial\",\"unknown_metric_handling\":"
            "\"unknown-or-unverified-inputs-block-qualification\",\"recommendation_eligible\":false,"
            "\"execution_owner\":\"harrowick\",\"persistence_owner\":\"quillory\",\"status\":\"accepted\"}");

  // The same key with another reviewer: the same run id, another digest.
  WorkflowRunRequest other = good_request();
  // The reviewer is part of the payload but not of the run id derivation, so a reused key with
  // changed content can be told from a true repeat by its digest.
  other.reviewer = "second analyst";
  auto t = prepare_workflow_run_submission(other);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->run_id, s->run_id);
  EXPECT_NE(t->record.content_digest, s->record.content_digest);
}

TEST(PrepareSubmission, RefusalsBuildNothing) {
  // Prefixes the message with the stage that refused the request: "contract" for this module's own
  // checks, "record" for the record book's rules.
  auto kind_of = [](WorkflowRunRequest r) -> std::string {
    auto s = prepare_workflow_run_submission(r);
    if (s) return "ok";
    if (auto* e = std::get_if<AppServiceContractError>(&s.error())) return "contract: " + e->text;
    return "record: " + std::get<book_store::QuilloryRecordError>(s.error()).text;
  };
  WorkflowRunRequest spaced = good_request();
  spaced.idempotency_key = "key with spaces";  // passes the length check, not the identity rule
  EXPECT_EQ(kind_of(spaced), "record: idempotency_key contains an unsafe character");
  WorkflowRunRequest surrogate = good_request();
  // These bytes encode the lone high surrogate U+D800. The key is refused before a record exists,
  // because derive_run_id requires a key without lone surrogates.
  surrogate.idempotency_key = "key\xED\xA0\x80";
  EXPECT_EQ(kind_of(surrogate), "contract: idempotency_key must be well-formed text");
  WorkflowRunRequest surrogate_reviewer = good_request();
  // A lone low surrogate, U+DC00. The reviewer takes no part in the run id, so this one is caught
  // only when the record body is built.
  surrogate_reviewer.reviewer = "a\xED\xB0\x80";
  EXPECT_EQ(kind_of(surrogate_reviewer), "record: record body holds a lone surrogate");
  WorkflowRunRequest mode = good_request();
  mode.mode = "licensed";
  EXPECT_EQ(kind_of(mode), "contract: only fixture mode is executable until a licensed provider is configured");
}

// ---- Runner results -----------------------------------------------------------

TEST(RunnerResult, IdentityAndStatus) {
  const std::string id = "kestrane-82a2f1cf126d9d902a7ed176";
  // Ends right after the run_id colon, so each case supplies the value and closes the object.
  const std::string head =
      "{\"contract\":\"palvaro.pack-workflow-runner-result.v1\",\"pack_id\":\"kestrane\",\"workflow_id\":"
      "\"daily-a-share-ideas\",\"run_id\":";
  EXPECT_TRUE(valid_runner_result(parsed(head + "\"" + id + "\"}"), id));
  EXPECT_FALSE(valid_runner_result(parsed(head + "\"kestrane-other\"}"), id));
  // A run id of another JSON type counts as a mismatch and gives false, not an error. The same
  // holds for an array around a valid object and for missing keys.
  EXPECT_FALSE(valid_runner_result(parsed(head + "7}"), id));
  EXPECT_FALSE(valid_runner_result(parsed("[" + head + "\"" + id + "\"}]"), id));
  EXPECT_FALSE(valid_runner_result(parsed("{\"contract\":\"palvaro.pack-workflow-runner-result.v1\"}"), id));

  EXPECT_EQ(runner_status(parsed("{\"status\":\"SUCCEEDED\"}")), "succeeded");
  EXPECT_EQ(runner_status(parsed("{\"status\":\"Ok-\xC3\x89tat\"}")), "ok-\xC3\x89tat");  // only A-Z lowered
  // A status that is not a string, is missing, or sits in a value that is not an object reads as
  // "failed", so a malformed answer cannot pass for success.
  EXPECT_EQ(runner_status(parsed("{\"status\":7}")), "failed");
  EXPECT_EQ(runner_status(parsed("{}")), "failed");
  EXPECT_EQ(runner_status(parsed("\"SUCCEEDED\"")), "failed");
}

TEST(RunnerResult, ResultPayloadRecordAndExecutionDocument) {
  const WorkflowRunRequest request = good_request();
  auto s = prepare_workflow_run_submission(request);
  ASSERT_TRUE(s);
  // Keys out of alphabetical order and a 1.0 beside a 1 show whether the runner's document is
  // carried through without reordering.
  const json::Value runner = parsed("{\"z\":1,\"a\":1.0,\"status\":\"Done\"}");
  json::Value payload = workflow_result_payload(request, *s, runner_status(runner), runner);
  std::vector<std::string> keys;
  for (const json::Member& m : payload.as_object()) keys.emplace_back(m.name);
  // Here the status stands between the identity and the disclosure, whereas the request payload
  // has it last.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "pack_id", "run_id", "workflow_id", "workflow_declaration_path",
                                            "target_session", "mode", "reviewer", "requested_at", "status",
                                            "decision_class", "follows_policy", "policy_evaluation",
                                            "unknown_metric_handling", "recommendation_eligible", "execution_owner",
                                            "persistence_owner", "harrowick_result"}));
  // The payload's own status is the lowered text passed in, while the nested runner result keeps
  // its "Done".
  EXPECT_EQ(payload.find("status")->as_string(), "done");
  // Member order survives. The 1.0 appears as 1 because the compact writer prints whole numbers
  // without a fraction.
  EXPECT_EQ(json::write_compact(*payload.find("harrowick_result")), "{\"z\":1,\"a\":1,\"status\":\"Done\"}");

  auto record = workflow_result_record(request, *s, payload);
  ASSERT_TRUE(record);
  // The suffix keeps this id apart from the request record, whose id is the bare run id.
  EXPECT_EQ(record->record_id, s->run_id + ":harrowick-result");
  // The result does not reuse the client's key, which already belongs to the request record; its
  // key is its own record id.
  EXPECT_EQ(record->idempotency_key, record->record_id);
  // The file name uses the run id without the suffix, and the separate directory keeps it from
  // meeting the request's file.
  EXPECT_EQ(record->relative_path, "records/job-results/" + s->run_id + ".json");
  EXPECT_EQ(record->schema_id, "kestrane-workflow-run-result@1");
  // The time comes from the request and not from a clock, so it adds no difference between
  // repeated builds of the same result.
  EXPECT_EQ(record->recorded_at, request.requested_at);

  // The two receipts get different statuses so that swapping request and result persistence would
  // change the text compared below.
  const auto first = book_store::receipt(s->record, book_store::QuilloryPersistenceStatus::Persisted);
  const auto second = book_store::receipt(*record, book_store::QuilloryPersistenceStatus::IdempotentReplay);
  const json::Value doc = workflow_execution_document(*s, "done", first, second, runner);
  // The receipts are spliced in through their own serialization, so this fixes their position and
  // not their content. Unlike the stored payloads, the answer carries no unknown_metric_handling.
  EXPECT_EQ(json::write_compact(doc),
            "{\"contract\":\"kestrane.workflow-run-execution.v1\",\"run_id\":\"" + s->run_id +
                "\",\"status\":\"done\",\"decision_class\":\"fixture-research-alert\",\"follows_policy\":false,"
                "\"policy_evaluation\":\"partial\",\"recommendation_eligible\":false,\"workflow_declaration_path\":"
                "\"workflows/daily-a-share-ideas.workflow.json\",\"execution_owner\":\"harrowick\","
                "\"persistence_owner\":\"quillory\",\"request_persistence\":" +
                json::write_compact(json::to_json(first)) + ",\"result_persistence\":" +
                json::write_compact(json::to_json(second)) + ",\"harrowick_result\":{\"z\":1,\"a\":1,\"status\":\"Done\"}}");
}

// ---- Pack-tool results --------------------------------------------------------

TEST(ToolResultRecord, IdentitiesAndDefaults) {
  // The first invocation leaves the key and the time unset, to see what is filled in for them.
  pack_tool::PackToolInvocation invocation;
  invocation.run_id = "run-7";
  invocation.tool_id = "technical-alert.score";
  pack_tool::PackToolResult result{"run-7", "technical-alert.score", parsed("{\"x\":1}")};
  auto plain = tool_result_record(invocation, result);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->record_id, "run-7:technical-alert.score");
  EXPECT_EQ(plain->idempotency_key, plain->record_id);
  // The default time is a label made from the run id and not a timestamp, so the same invocation
  // and result give the same record again.
  EXPECT_EQ(plain->recorded_at, "run:run-7");
  // The run id becomes the file name, which is why a caller's identity has to satisfy
  // path_safe_identity.
  EXPECT_EQ(plain->relative_path, "records/systematic-runs/run-7.json");
  EXPECT_EQ(plain->schema_id, "kestrane-pack-tool-result@1");
  EXPECT_EQ(plain->payload, json::to_json(result));

  invocation.idempotency_key = "k-1";
  invocation.recorded_at = "2026-07-24T09:30:00Z";
  auto given = tool_result_record(invocation, result);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->idempotency_key, "k-1");
  EXPECT_EQ(given->recorded_at, "2026-07-24T09:30:00Z");
  // Payload, record id and path are the same as before, so the digest must also depend on the key
  // or the recorded time.
  EXPECT_NE(given->content_digest, plain->content_digest);

  // With "systematic.run", 145 identity characters make a record id of 160
  // and 146 one of 161, which the book refuses.
  invocation.tool_id = "systematic.run";
  // 145 + 1 for the colon + 14 for "systematic.run" makes 160. The result still says "run-7", so
  // the id is built from the invocation and not from the result.
  invocation.run_id = std::string(145, 'a');
  EXPECT_TRUE(tool_result_record(invocation, result));
  invocation.run_id = std::string(146, 'a');
  auto long_id = tool_result_record(invocation, result);
  // Stops here if a record was built after all, since error() may only be read when there is no
  // value.
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().text, "record_id must contain 1 to 160 characters");
}

TEST(PathSafeIdentity, NoSurroundingWhitespaceNoControls) {
  // Blanks and a no-break space are fine inside the text, and so are other multi-byte characters.
  // The empty text passes too, as this check looks only at whitespace and controls and not at
  // length. The "b" is a separate literal because a hex escape takes every hex digit that follows,
  // and \xA0b would be read as one number.
  for (const char* ok : {"run-1", "run 1", "\xE6\xB5\xA6", "a\xC2\xA0" "b", ""})
    EXPECT_TRUE(path_safe_identity(ok)) << ok;
  // A control character is refused anywhere, including mid-text. That covers DEL (0x7F) and the
  // two-byte control U+0085, so the check cannot stop at bytes below 0x20.
  for (const char* bad : {" run", "run ", "\trun", "run\n", "ru\rn", "r\x01n", "r\x7Fn", "r\xC2\x85n"})
    EXPECT_FALSE(path_safe_identity(bad)) << bad;
}

}  // namespace
}  // namespace ashare::app_service
