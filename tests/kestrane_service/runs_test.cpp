// Workflow runs through the built service and the stand-in runner: the
// runner's argument vector, both records and the execution document, replay
// from the record book, conflicts, every refusal with its message, the run
// listing and the product catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ashare/app_service/app_service.hpp"
#include "ashare/book_store/book_store.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using tests::support::read_file;
using tests::support::write_file;

// Builds a request in which the caller can vary key, reviewer and mode while everything else stays
// fixed. The run id is derived from the workflow id and the key alone, so a new key means a new
// run, while a new reviewer keeps the run id and changes only the content. The reviewer is set
// last because RefusedRequestsWriteNothing cuts the text from that member to the end.
std::string run_request(std::string_view key = "daily-2026-07-24", std::string_view reviewer = "analyst",
                        std::string_view mode = "fixture") {
  json::Value r{json::Object{}};
  r.set("workflow_id", "daily-a-share-ideas");
  r.set("idempotency_key", key);
  r.set("requested_at", "2026-07-24T09:30:00+08:00");
  r.set("target_session", "2026-07-24");
  r.set("mode", mode);
  r.set("reviewer", reviewer);
  return json::write_compact(r);
}

// gtest builds a new fixture for each test, so every test has its own root, book and service, and
// the count of runner starts begins at zero.
class Runs : public ::testing::Test {
 protected:
  // A workspace whose path holds a space, so the runner's arguments show
  // whether it reached the runner as one argument.
  void SetUp() override {
    // Has to happen before start(), because options() reads the path at launch. The book, pack,
    // runner and policy paths were already derived from the root and do not move with it.
    files_.workspace = files_.root / "work space";
    files_.install_all();
    start();
  }
  // A failed assertion here leaves only start(), but a fatal failure during SetUp makes gtest skip
  // the test body. The tests can therefore use service_ without checking it first.
  void start() {
    service_ = RunningService::start(files_.options());
    ASSERT_TRUE(service_);
  }
  // The mode lives in a file of the workspace, so it can change between two requests to the same
  // running service. It stays in force until the next call: a test that wants an ordinary run
  // after a failing one has to set "ok" again.
  void runner_mode(std::string_view mode) const { write_file(files_.workspace / ".stand-in/mode", std::string(mode) + "\n"); }
  std::vector<json::Value> runner_starts() const { return files_.runner_starts(); }
  std::optional<RawResponse> submit(std::string_view body) { return service_->post("/api/v1/runs", body); }
  // Compares the whole body, so an additional member or another member order fails as well. The
  // assertion on a missing answer ends only this helper, and the calling test goes on.
  void expect_error(const std::optional<RawResponse>& r, int status, std::string_view reason, std::string_view code,
                    std::string_view message) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(r->reason, reason);
    EXPECT_EQ(r->body, error_body(code, message));
  }
  fs::path request_file(std::string_view id) const { return files_.book / "records/runs" / (std::string(id) + ".json"); }
  // The file is named by the plain run id, although the record id stored inside it carries the
  // suffix ":harrowick-result".
  fs::path result_file(std::string_view id) const {
    return files_.book / "records/job-results" / (std::string(id) + ".json");
  }

  // Declared before service_ and so destroyed after it: the service object goes first, while its
  // directories are still there.
  ServiceFiles files_;
  std::optional<RunningService> service_;
};

TEST_F(Runs, AnAcceptedRunItsRunnerItsRecordsAndTheExecutionDocument) {
  // Derived with the service's own function, so the test does not fix the value of the id, only
  // that the runner's arguments, the file names and the answers all carry the same one.
  const std::string run_id = ashare::app_service::derive_run_id("daily-a-share-ideas", "daily-2026-07-24");
  auto r = submit(run_request());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  const std::vector<json::Value> starts = runner_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Comparing the array as compact text checks the order and the splitting at once. A workspace
  // path broken at its space would show up as two elements.
  EXPECT_EQ(json::write_compact(*starts[0].find("argv")),
            json::write_compact(json::Value(json::Array{
                "--workspace", files_.workspace.string(), "--pack-id", "kestrane", "--workflow-id",
                "daily-a-share-ideas", "--run-id", run_id, "--policy", files_.policy.string()})));

  // Both records, each with the digest of its own body.
  const std::string request_digest = digest_of_record_file(request_file(run_id));
  // The runner's result is stored as a second record with a digest of its own, so each file can be
  // checked without the other.
  const std::string result_digest = digest_of_record_file(result_file(run_id));
  const json::Value request_record = parsed(read_file(request_file(run_id)));
  const json::Value result_record = parsed(read_file(result_file(run_id)));
  EXPECT_EQ(request_record.find("content_digest")->as_string(), request_digest);
  EXPECT_EQ(result_record.find("content_digest")->as_string(), result_digest);
  EXPECT_EQ(request_record.find("schema_id")->as_string(), "kestrane-workflow-run-request@1");
  EXPECT_EQ(request_record.find("idempotency_key")->as_string(), "daily-2026-07-24");
  EXPECT_EQ(result_record.find("record_id")->as_string(), run_id + ":harrowick-result");
  EXPECT_EQ(result_record.find("idempotency_key")->as_string(), run_id + ":harrowick-result");
  // The time of the result record is the requested_at of the request, not the moment of writing,
  // which is why a fixed text can be expected here.
  EXPECT_EQ(result_record.find("recorded_at")->as_string(), "2026-07-24T09:30:00+08:00");
  const json::Value& result_payload = *result_record.find("payload");
  EXPECT_EQ(result_payload.find("contract")->as_string(), "kestrane.workflow-run-result.v1");
  EXPECT_EQ(result_payload.find("status")->as_string(), "succeeded");
  const json::Value& runner_result = *result_payload.find("harrowick_result");
  EXPECT_EQ(runner_result.find("runner")->as_string(), "stand-in");

  // Expected receipt of one stored record, in the member order of the answer. The values go in as
  // they are, without JSON escaping.
  auto receipt = [](std::string_view id, std::string_view path, const std::string& digest, std::string_view key) {
    return "{\"status\":\"Persisted\",\"record_id\":\"" + std::string(id) + "\",\"relative_path\":\"" +
           std::string(path) + "\",\"content_digest\":\"" + digest + "\",\"idempotency_key\":\"" + std::string(key) +
           "\"}";
  };
  // The answer is compared as text, so member order is part of what is checked. Both digests were
  // recomputed from the files, which means a receipt naming a digest other than that of the stored
  // body fails here.
  EXPECT_EQ(r->body,
            "{\"contract\":\"kestrane.workflow-run-execution.v1\",\"run_id\":\"" + run_id +
                "\",\"status\":\"succeeded\",\"decision_class\":\"fixture-research-alert\",\"follows_policy\":false,"
                "\"policy_evaluation\":\"partial\",\"recommendation_eligible\":false,\"workflow_declaration_path\":"
                "\"workflows/daily-a-share-ideas.workflow.json\",\"execution_owner\":\"harrowick\","
                "\"persistence_owner\":\"quillory\",\"request_persistence\":" +
                receipt(run_id, "records/runs/" + run_id + ".json", request_digest, "daily-2026-07-24") +
                ",\"result_persistence\":" +
                receipt(run_id + ":harrowick-result", "records/job-results/" + run_id + ".json", result_digest,
                        run_id + ":harrowick-result") +
                ",\"harrowick_result\":" + json::write_compact(runner_result) + "}");

  // The same request again: answered from the book, the runner not started.
  const std::string stored = read_file(result_file(run_id));
  // A replay has another shape than the first answer: it is the payload of the stored result
  // alone, without the execution document and its two receipts around it.
  auto again = submit(run_request());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, json::write_compact(result_payload));
  EXPECT_EQ(runner_starts().size(), 1u);
  EXPECT_EQ(read_file(result_file(run_id)), stored);

  // The same key with another reviewer: one run id, another request.
  expect_error(submit(run_request("daily-2026-07-24", "second analyst")), 409, "Conflict", "conflict",
               "workflow run record conflicts");
  // The conflict is found before the runner is launched, so the count stays at the one start of
  // the first request.
  EXPECT_EQ(runner_starts().size(), 1u);
}

// Two kinds of refusal share status 400. A body that cannot be read as a request document (an
// array, a missing member, a leading byte order mark, cut-off JSON) is "invalid"; a complete
// request with an unacceptable value is "rejected". The modes "licensed" and "Fixture" belong to
// the second kind, so the comparison of modes is case-sensitive.
TEST_F(Runs, RefusedRequestsWriteNothing) {
  const std::string invalid = "invalid workflow run request";
  const std::string rejected = "workflow run request was rejected";
  std::string no_reviewer = run_request();
  // Cuts from the comma before the last member and closes the object again, so the text ends in
  // "mode":"fixture"} and is still valid JSON that merely lacks a required member.
  no_reviewer = no_reviewer.substr(0, no_reviewer.find(",\"reviewer\"")) + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + run_request() + "]", invalid},
      {no_reviewer, invalid},
      {"\xEF\xBB\xBF" + run_request(), invalid},
      {"{\"workflow_id\":", invalid},
      {run_request("k", "analyst", "licensed"), rejected},
      {run_request("k", "analyst", "Fixture"), rejected},
      {run_request("key with spaces"), rejected},
      {run_request("key\\ud800"), rejected},
      {run_request(" \t"), rejected},
  };
  // The pair is copied, not referenced, because one body is patched below. The JSON writer doubles
  // the backslash in that key, which would make it an ordinary backslash followed by letters;
  // replacing the seven characters with six restores a real escape.
  for (auto [body, message] : cases) {
    // A JSON escape of a lone surrogate, as a client would send it.
    if (auto at = body.find("\\\\ud800"); at != std::string::npos) body.replace(at, 7, "\\ud800");
    SCOPED_TRACE(body.substr(0, 80));
    expect_error(submit(body), 400, "Bad Request", "bad_request", message);
  }
  // No test step creates the book root, so its absence after the loop covers all the cases
  // together.
  EXPECT_FALSE(fs::exists(files_.book));
  EXPECT_TRUE(runner_starts().empty());
}

// Two limits are at work: one on the length of the text, 65,536 units, and one on the bytes of the
// body, 196,608, which is three bytes for each unit.
TEST_F(Runs, TheSizeLimitAndTheByteCap) {
  const std::string base = run_request("size-key");
  std::string at_limit = base;
  // Padding after the opening brace is whitespace to JSON, so the request keeps its meaning while
  // its length becomes exact. A base of 200 bytes would get 65,336 spaces and end at 65,536, the
  // largest size accepted.
  at_limit.insert(1, 65536 - base.size(), ' ');
  auto accepted = submit(at_limit);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  std::string over = base;
  over.insert(1, 65537 - base.size(), ' ');
  // This is the request just accepted with one more space. Without the size check it would be
  // answered from the book with 200, so the 413 can only come from its length.
  expect_error(submit(over), 413, "Payload Too Large", "payload_too_large", "run request exceeds 64 KiB");
  // 65,536 units of CJK text pass the size check (and fail as JSON).
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8 but counts as one unit, giving 196,608
  // bytes for 65,536 units. A limit counted in bytes would refuse this body with 413 instead of
  // letting it reach the parser.
  for (int i = 0; i < 65536; ++i) cjk += "\xE6\xB5\xA6";
  expect_error(submit(cjk), 400, "Bad Request", "bad_request", "invalid workflow run request");
  // One character more makes 65,537 units and 196,611 bytes, which is past both limits.
  expect_error(submit(cjk + "\xE6\xB5\xA6"), 413, "Payload Too Large", "payload_too_large", "run request exceeds 64 KiB");

  RawConnection c(service_->port());
  // Announces one byte more than 196,608 and sends no body at all. The answer has to come from the
  // header alone; a service that waited for the body first would not reply here.
  c.send("POST /api/v1/runs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
         "\r\nContent-Length: 196609\r\n\r\n");
  expect_error(c.read_response(), 413, "Payload Too Large", "payload_too_large", "run request exceeds 64 KiB");
  // The refusal also ends the connection, since the announced body was never read from it.
  EXPECT_TRUE(c.closed_by_peer());
}

// With both files gone the answer names the runner, so the runner is checked first, and the policy
// message appears only once the runner is back. Both checks come before the request record is
// written.
TEST_F(Runs, AMissingRunnerOrPolicyIs503WithNothingWritten) {
  fs::remove(files_.runner);
  fs::remove(files_.policy);
  expect_error(submit(run_request()), 503, "Service Unavailable", "service_unavailable",
               "Harrowick pack workflow runner is not installed");
  files_.install_runner();
  expect_error(submit(run_request()), 503, "Service Unavailable", "service_unavailable",
               "Kestrane invocation policy is missing");
  EXPECT_FALSE(fs::exists(files_.book));

  // A directory at the runner path passes the check but cannot be started.
  fs::remove(files_.runner);
  fs::create_directories(files_.runner);
  files_.install_policy();
  const std::string run_id = ashare::app_service::derive_run_id("daily-a-share-ideas", "daily-2026-07-24");
  expect_error(submit(run_request()), 502, "Bad Gateway", "bad_gateway", "Harrowick runner returned no valid result");
  // The request is recorded before the runner is launched. A launch that fails therefore leaves
  // the request behind without a result, unlike the two refusals above.
  EXPECT_TRUE(fs::exists(request_file(run_id)));
  EXPECT_FALSE(fs::exists(result_file(run_id)));
}

// Runs one request for each runner mode and checks both the answer and which records remain. A 200
// leaves a result record; a 502 or 500 leaves the request alone, so that the same request can be
// tried again.
TEST_F(Runs, WhatTheRunnerPrintsDecides) {
  struct Case {
    std::string mode;
    int status;
    std::string message_or_status;  // the error message, or the stored status for a 200
  };
  const std::string identity = "Harrowick runner result identity was invalid";
  const std::string no_result = "Harrowick runner returned no valid result";
  // The expectations separate a failed run from a failed exchange. Modes "no-status" and
  // "numeric-status" still give 200 and a stored result, with the status "failed", and "exit-1"
  // counts as succeeded. Output that is not a single acceptable result, or that names another run,
  // gives 502 and no result record.
  const std::vector<Case> cases = {
      {"ok", 200, "succeeded"},
      {"padded", 200, "succeeded"},
      {"exit-1", 200, "succeeded"},
      {"status-upper", 200, "succeeded"},
      {"no-status", 200, "failed"},
      {"numeric-status", 200, "failed"},
      {"big-stderr", 200, "succeeded"},
      {"log-line", 502, no_result},
      {"two-results", 502, no_result},
      {"bom", 502, no_result},
      {"wrong-run-id", 502, identity},
      {"numeric-run-id", 502, identity},
      {"stderr", 502, "Harrowick runner failed: runner crashed"},
      {"blank-stderr", 502, no_result},
      {"invalid-utf8", 502, no_result},
      {"silent", 502, no_result},
      {"huge-output", 502, "Harrowick runner failed: output exceeds 64 MiB"},
      {"lone-surrogate", 500, "native service failure"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    runner_mode(c.mode);
    // A key of its own gives every case a new run id. With a shared key, the result stored by "ok"
    // would answer the later cases from the book and their modes would never be tried.
    const std::string key = "mode-" + std::to_string(n++);
    const std::string run_id = ashare::app_service::derive_run_id("daily-a-share-ideas", key);
    auto r = submit(run_request(key));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(parsed(r->body).find("status")->as_string(), c.message_or_status);
      EXPECT_TRUE(fs::exists(result_file(run_id)));
    } else {
      // The single 500 case carries the general message of an internal failure; every other
      // refusal in the table is a 502.
      const std::string code = c.status == 500 ? "internal_server_error" : "bad_gateway";
      EXPECT_EQ(r->body, error_body(code, c.message_or_status));
      EXPECT_TRUE(fs::exists(request_file(run_id)));  // the request stays
      EXPECT_FALSE(fs::exists(result_file(run_id)));
    }
  }
  // After a failed run the same request starts the runner again.
  runner_mode("ok");
  // Counted here and not written as a number, so that the check does not depend on how many cases
  // ran before.
  const std::size_t before = runner_starts().size();
  // The number is the position in the table, counted from zero: "ok" is mode-0 and "log-line" is
  // mode-7. Moving cases around changes which run this retries, and it must be one without a
  // stored result, or the answer would be a replay and no start would follow.
  auto retried = submit(run_request("mode-7"));  // the log-line case
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200) << retried->body;
  EXPECT_EQ(runner_starts().size(), before + 1);
  const json::Value execution = parsed(retried->body);
  // The request record is still there from the failed attempt and equals the new one, so it counts
  // as a replay, while the result is written for the first time.
  EXPECT_EQ(execution.find("request_persistence")->find("status")->as_string(), "IdempotentReplay");
  EXPECT_EQ(execution.find("result_persistence")->find("status")->as_string(), "Persisted");
}

TEST_F(Runs, TheListingOrderWhatItShowsAndWhatItSkips) {
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
  // one. On a missing answer the empty response makes the comparisons after it fail.
  auto list = [&] {
    auto r = service_->get("/api/v1/runs");
    EXPECT_TRUE(r);
    return r ? *r : RawResponse{};
  };
  const RawResponse empty = list();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"contract\":\"kestrane.workflow-run-list.v1\",\"runs\":[]}");
  // A directory without records has to give the same listing as a book that does not exist yet.
  fs::create_directories(files_.book / "records/runs");
  EXPECT_EQ(list().body, empty.body);

  // Two runs: one with its result, one whose runner failed.
  ASSERT_EQ(submit(run_request("listed-a"))->status, 200);
  // Makes the runner fail for the second run, which leaves a request record without a result. The
  // listing has to show that run too.
  runner_mode("silent");
  ASSERT_EQ(submit(run_request("listed-b"))->status, 502);
  const std::string id_a = ashare::app_service::derive_run_id("daily-a-share-ideas", "listed-a");
  const std::string id_b = ashare::app_service::derive_run_id("daily-a-share-ideas", "listed-b");

  // A record with a shorter name and no run id in its payload, and files the
  // listing skips.
  auto stray = ashare::book_store::quillory_record("zz", "note@1", "zz", "records/runs/zz.json", "zz", "t",
                                                   parsed("{\"contract\":\"a-note\"}"));
  ASSERT_TRUE(stray);
  // Stored through the book store, so it is a proper record that merely has another schema; the
  // listing takes it in and shows its payload.
  ASSERT_TRUE(ashare::book_store::persist_quillory_record(files_.book.string(), *stray));
  write_file(files_.book / "records/runs/notes.txt", "not a record");
  // Its content is broken JSON, so the listing would fail if it read this file. It has to be
  // passed over by its name, which ends in .tmp and not in .json.
  write_file(files_.book / "records/runs/.zz.json.1.tmp", "{");

  const json::Value doc = parsed(list().body);
  const json::Array& runs = doc.find("runs")->as_array();
  // Two runs and the note; the text file and the temporary file add nothing.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(json::write_compact(runs[0]), "{\"contract\":\"a-note\"}");  // the shorter name first
  // Which of the two run files comes first depends on the derived ids, so the order is worked out
  // here instead of being assumed.
  const bool a_first = id_a < id_b;
  const json::Value& a = runs[a_first ? 1 : 2];
  const json::Value& b = runs[a_first ? 2 : 1];
  EXPECT_EQ(a.find("run_id")->as_string(), id_a);
  // A run with a result is shown by the result's payload, and one without by the payload of its
  // request, so each run appears once.
  EXPECT_EQ(a.find("contract")->as_string(), "kestrane.workflow-run-result.v1");
  EXPECT_EQ(b.find("run_id")->as_string(), id_b);
  EXPECT_EQ(b.find("contract")->as_string(), "kestrane.workflow-run-request.v1");

  // A file named like a record that is none fails the whole listing.
  write_file(files_.book / "records/runs/bad.json", "[1,2]");
  auto failed = service_->get("/api/v1/runs");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, error_body("internal_server_error", "native service failure"));
}

// The listing looks up a result by the run id stored in the payload. Taken as a C string,
// "records/job-results/a", NUL, "b.json" would end at the NUL and name the planted file. The
// listing has to fail instead of showing that file's payload.
TEST_F(Runs, AStoredRunIdBecomesPartOfAPathOnlyAsAnIdentity) {
  // A request record whose payload names the run "a", a NUL byte and "b", and
  // a record at "records/job-results/a", which no record path can name.
  auto request = ashare::book_store::quillory_record("nul-run", "note@1", "nul-run", "records/runs/nul-run.json",
                                                     "nul-run", "t", parsed("{\"contract\":\"a-note\",\"run_id\":\"a\\u0000b\"}"));
  ASSERT_TRUE(request);
  ASSERT_TRUE(ashare::book_store::persist_quillory_record(files_.book.string(), *request));
  auto planted = ashare::book_store::quillory_record("a", "note@1", "a", "records/job-results/a.json", "a", "t",
                                                     parsed("{\"contract\":\"planted\"}"));
  ASSERT_TRUE(planted);
  // Written directly, because the record itself names a.json and the file must be called just "a".
  // In everything else it is a well-formed record, so a listing that opened it would have
  // something to show.
  write_file(files_.book / "records/job-results/a", json::write_indented(json::to_json(*planted), 2) + "\n");

  auto listed = service_->get("/api/v1/runs");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 500) << listed->body;
  EXPECT_EQ(listed->body, error_body("internal_server_error", "native service failure"));
}

// Nothing is installed beforehand: the catalog needs no page, runner or policy. Both services run
// at the same time on the same directories, and only the second has the token in its environment.
TEST(Catalog, TheSameBytesFromEveryProcessWhateverTheToken) {
  ServiceFiles files;
  auto one = RunningService::start(files.options());
  auto two = RunningService::start(files.options(), {{"TUSHARE_TOKEN", "secret-token-value"}});
  ASSERT_TRUE(one && two);
  auto a = one->get("/api/v1/catalog");
  auto b = two->get("/api/v1/catalog");
  // A query string must not change the answer.
  auto c = one->get("/api/v1/catalog?again");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->body, c->body);
  // The catalog is also built inside the test process, which makes a third process that has to
  // produce the same bytes.
  EXPECT_EQ(a->body, json::write_compact(ashare::app_service::product_catalog()));
  // This body comes from the service without the token, but the other one was found equal to it
  // above, so the check holds for both.
  EXPECT_EQ(a->body.find("secret-token-value"), std::string::npos);
}

}  // namespace
}  // namespace tests::service
