// The pack-tool route of the built service and its record book: the
// execution document, persisted records with their digests, replay, conflict,
// the size limit in UTF-16 units and in bytes, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/pack_tool/pack_tool.hpp"
#include "tessary/json/json.hpp"
#include "tests/kestrane_service/service_fixture.hpp"

namespace tests::service {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using tests::support::read_file;
using tests::support::write_file;

// Both the systematic and the technical-alert demos are posted to this one path, so the tool that
// runs is taken from the invocation's own text and not from the URL. The raw-connection tests
// below spell the path out again because they write the request head by hand.
constexpr std::string_view tool_path = "/api/v1/tools/systematic.run";

// Reads the demo from the source tree, so these tests depend on the exact text and layout of the
// demo files: the helpers and cases below edit them by searching for literal fragments.
std::string demo_invocation(std::string_view name) {
  return read_file(fs::path(KESTRANE_SOURCE_DIR) / "demo/tool" / name);
}

// The demo's technical-alert invocation under another run id (and tool).
std::string alert_invocation(std::string_view run_id, std::string_view extra_members = {}) {
  std::string text = demo_invocation("technical-alert.json");
  // The 33 replaced characters are the 31 of the demo's run id plus its two quotes. write_compact
  // brings its own quotes and escapes, so a run id holding a tab, a newline or a control character
  // still makes valid JSON and reaches the run id check. If the demo's id ever changes, find gives
  // npos and replace throws.
  text.replace(text.find("\"demo-technical-alert-2026-07-24\""), 33, json::write_compact(json::Value(run_id)));
  // Extra members go in right after the opening brace, and the comma joins them to what follows.
  // The caller passes complete name and value pairs without a trailing comma.
  if (!extra_members.empty()) text.insert(text.find('{') + 1, std::string(extra_members) + ",");
  return text;
}

// Gives each test its own installed files and its own running service, so a record persisted by
// one test cannot turn into a replay or a conflict in another.
class ToolRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.install_all();
    service_ = RunningService::start(files_.options());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use service_
    // without checking it again.
    ASSERT_TRUE(service_);
  }
  std::optional<RawResponse> post(std::string_view body) { return service_->post(tool_path, body); }
  // The file name comes from the run id alone, with no part for the tool. That is why two tools
  // under one run id meet in the same file, as ARunIdNamesOneRecordWhateverTheTool shows.
  fs::path record_file(std::string_view run_id) const {
    return files_.book / "records/systematic-runs" / (std::string(run_id) + ".json");
  }
  // Compares the whole error body, so a changed code, message or member order fails the test. The
  // ASSERT leaves this helper alone, not the calling test.
  void expect_error(const std::optional<RawResponse>& r, int status, std::string_view reason, std::string_view code,
                    std::string_view message) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->reason, reason);
    EXPECT_EQ(r->body, error_body(code, message));
  }
  // Declared before service_ and therefore destroyed after it: the service object is gone before
  // the files it was started on.
  ServiceFiles files_;
  std::optional<RunningService> service_;
};

TEST_F(ToolRoute, PersistsThenReplaysTheRecord) {
  const std::string invocation = demo_invocation("systematic-run.json");
  auto first = post(invocation);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->header("Content-Type"), "application/json; charset=utf-8");

  // The result is the dispatcher's, with the service's policy notes.
  const auto expected = ashare::pack_tool::execute_pack_tool_json(invocation, ashare::pack_tool::service_context());
  ASSERT_TRUE(expected);
  const fs::path file = record_file("demo-systematic-2026-07-24");
  // The digest is worked out from the file on disk and then expected in two places, the receipt in
  // the response and the record's own content_digest, which ties all three together.
  const std::string digest = digest_of_record_file(file);
  const std::string receipt = "{\"status\":\"Persisted\",\"record_id\":\"demo-systematic-2026-07-24:systematic.run\","
                              "\"relative_path\":\"records/systematic-runs/demo-systematic-2026-07-24.json\","
                              "\"content_digest\":\"" + digest + "\",\"idempotency_key\":\"demo-systematic-2026-07-24:"
                              "systematic.run\"}";
  // The body is compared as one string, so the order of the members and the absence of whitespace
  // are part of what is checked. The result must also be the same text that the dispatcher gives
  // when called directly.
  EXPECT_EQ(first->body, "{\"contract\":\"kestrane.pack-tool-execution.v1\",\"result\":" + *expected +
                             ",\"persistence\":" + receipt + "}");

  // The file: the record indented, its identities and defaults.
  const std::string bytes = read_file(file);
  const json::Value record = parsed(bytes);
  // Parsing the file and writing it again with an indent of two must give back the same bytes.
  // This fixes the layout, the member order and the single final newline without spelling out the
  // record here.
  EXPECT_EQ(bytes, json::write_indented(record, 2) + "\n");
  EXPECT_EQ(record.find("schema_id")->as_string(), "kestrane-pack-tool-result@1");
  EXPECT_EQ(record.find("run_id")->as_string(), "demo-systematic-2026-07-24");
  EXPECT_EQ(record.find("recorded_at")->as_string(), "run:demo-systematic-2026-07-24");
  EXPECT_EQ(json::write_compact(*record.find("payload")), *expected);
  EXPECT_EQ(record.find("content_digest")->as_string(), digest);
  // Taken between the two posts, as the baseline for the check that a replay leaves the file
  // alone. The struct keyword is needed because the function stat has the same name.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  auto second = post(invocation);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  std::string replay_receipt = receipt;
  // The replay receipt differs from the first in its status alone: the 9 characters of Persisted
  // give way, while digest, path and key stay as they were.
  replay_receipt.replace(replay_receipt.find("Persisted"), 9, "IdempotentReplay");
  EXPECT_EQ(second->body, "{\"contract\":\"kestrane.pack-tool-execution.v1\",\"result\":" + *expected +
                              ",\"persistence\":" + replay_receipt + "}");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(read_file(file), bytes);
  // Equal bytes alone would not reveal a rewrite with the same content. Writing in place would
  // move the modification time, and renaming a new file over the old one would change the inode,
  // so time and inode are both compared.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ToolRoute, TheCallersKeyAndTimeAndAnyToolOnThisPath) {
  auto r = post(alert_invocation("alert-1", "\"idempotency_key\":\"caller-key\",\"recorded_at\":\"2026-07-24T09:30:00Z\""));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json::Value record = parsed(read_file(record_file("alert-1")));
  // A caller's key replaces the default idempotency key but not the record id, which is still the
  // run id, a colon and the tool name.
  EXPECT_EQ(record.find("record_id")->as_string(), "alert-1:technical-alert.score");
  EXPECT_EQ(record.find("idempotency_key")->as_string(), "caller-key");
  EXPECT_EQ(record.find("recorded_at")->as_string(), "2026-07-24T09:30:00Z");
  EXPECT_EQ(record.find("content_digest")->as_string(), digest_of_record_file(record_file("alert-1")));
}

TEST_F(ToolRoute, ARunIdNamesOneRecordWhateverTheTool) {
  ASSERT_EQ(post(alert_invocation("shared-run"))->status, 200);
  const std::string bytes = read_file(record_file("shared-run"));
  std::string other_input = alert_invocation("shared-run");
  // Run id and tool stay the same and one input number changes, so the record id is equal but the
  // content is not. That makes it a conflict and not a replay.
  other_input.replace(other_input.find("18.5"), 4, "19.5");
  expect_error(post(other_input), 409, "Conflict", "conflict", "pack tool result conflicts");
  std::string other_tool = demo_invocation("systematic-run.json");
  // The 28 characters are the systematic demo's id with its quotes. The tool, and with it the
  // record id, now differs from the stored record, yet the run id leads to the same file.
  other_tool.replace(other_tool.find("\"demo-systematic-2026-07-24\""), 28, "\"shared-run\"");
  expect_error(post(other_tool), 409, "Conflict", "conflict", "pack tool result conflicts");
  // Checked after both refusals: neither conflicting invocation replaced or altered the first
  // record.
  EXPECT_EQ(read_file(record_file("shared-run")), bytes);
}

TEST_F(ToolRoute, RefusalsInTheirOrder) {
  const std::string invalid = "invalid pack tool invocation";
  const std::string rejected = "pack tool invocation was rejected";
  std::string no_input = alert_invocation("r-1");
  // Cuts the text just before the input member and closes the object again, leaving well-formed
  // JSON that lacks a required member. The searched text includes the demo's line break and
  // two-space indent.
  no_input = no_input.substr(0, no_input.find(",\n  \"input\"")) + "}";
  std::string wrong_contract = alert_invocation("r-2");
  wrong_contract.replace(wrong_contract.find("palvaro.pack-tool-invocation.v1"), 31, "palvaro.pack-tool-invocation.v2");
  std::string unknown_tool = alert_invocation("r-3");
  unknown_tool.replace(unknown_tool.find("technical-alert.score"), 21, "technical-alert.other");
  // The two messages separate two stages. Text that is not JSON, is not an object or lacks input
  // is invalid; a complete invocation with a wrong contract, tool or run id is rejected. The
  // control-character literal is split in two because a hex escape would otherwise take the
  // following 1 as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"contract\":", invalid},
      {"[]", invalid},
      {"\xEF\xBB\xBF{}", invalid},  // a byte-order mark is no JSON whitespace
      {no_input, invalid},
      {wrong_contract, rejected},
      {unknown_tool, rejected},
      {alert_invocation(" \t"), rejected},               // blank run id
      {alert_invocation("run-1 "), rejected},            // whitespace the file name would keep
      {alert_invocation(" run-1"), rejected},
      {alert_invocation("run-1\n"), rejected},
      {alert_invocation("run\x01" "1"), rejected},       // a control character
  };
  for (const auto& [body, message] : cases) {
    // The first 60 bytes are enough to tell the cases apart in a failure message without printing
    // a whole invocation.
    SCOPED_TRACE(body.substr(0, 60));
    expect_error(post(body), 400, "Bad Request", "bad_request", message);
  }
  // Accepted by the dispatcher, refused by the record book: 500.
  for (const std::string& run_id : {std::string(146, 'a'), std::string("run/1"), std::string("run 1")}) {
    SCOPED_TRACE(run_id);
    expect_error(post(alert_invocation(run_id)), 500, "Internal Server Error", "internal_server_error",
                 "native service failure");
  }
  // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the body is not
  // valid UTF-8. This gives 500, unlike the malformed JSON above, which gives 400.
  expect_error(post("{\"run_id\":\"caf\xE9\"}"), 500, "Internal Server Error", "internal_server_error",
               "native service failure");
  // Runs after every refusal in this test, so it also shows that the book does not create its
  // directories before it has accepted a run id.
  EXPECT_FALSE(fs::exists(files_.book / "records"));
}

TEST_F(ToolRoute, TheLimitCountsUtf16UnitsOfTheDecodedText) {
  constexpr std::size_t limit = 1048576;
  const std::string base = alert_invocation("limit-run");
  const std::string cjk = "\xE6\xB5\xA6";      // one unit, three bytes
  const std::string pair = "\xF0\x9F\x98\x80";  // two units, four bytes
  // Builds an invocation of exactly the given number of UTF-16 units by growing a leading note
  // member. Filler is added while a whole one still fits, then single x characters close the gap.
  // With the two-unit filler the loop can stop one unit short, and one x makes up the difference.
  auto padded = [&](std::size_t units, const std::string& filler, std::size_t filler_units) {
    // {"note":"<filler>...", ...rest of the invocation
    const std::string head = "{\"note\":\"";
    const std::string tail = "\"," + base.substr(base.find('{') + 1);
    // Bytes and units are the same number for ASCII, so size() can serve as the unit count here.
    // That would stop being true if the demo invocation gained other characters.
    const std::size_t fixed = head.size() + tail.size();  // all ASCII
    std::string text = head;
    std::size_t n = fixed;
    while (n + filler_units <= units) {
      text += filler;
      n += filler_units;
    }
    while (n < units) {
      text += 'x';
      ++n;
    }
    return text + tail;
  };
  // All bodies here carry the run id limit-run, so the book is removed before each post. Otherwise
  // a record left by the previous body could decide the answer instead of the size.
  auto run_with = [&](const std::string& body) {
    fs::remove_all(files_.book);
    return post(body);
  };
  // The three-byte filler shows that units are counted and not bytes: a body of 1048576 units is
  // then nearly 3 MiB long and still accepted. Even one unit more stays under the 3 MiB byte cap,
  // since the ASCII parts take one byte per unit, so its 413 comes from the unit count.
  for (const auto& [filler, units] : std::vector<std::pair<std::string, std::size_t>>{{"x", 1}, {cjk, 1}, {pair, 2}}) {
    SCOPED_TRACE(filler);
    auto at = run_with(padded(limit, filler, units));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->status, 200);
    expect_error(run_with(padded(limit + 1, filler, units)), 413, "Payload Too Large", "payload_too_large",
                 "tool input exceeds 1 MiB");
  }
  // A surrogate pair straddling the limit: one unit too many.
  std::string straddle = padded(limit - 1, "x", 1);
  // The first quote followed by a comma is the end of the note. The text has 1048575 units before
  // the insert and 1048577 after it. Counting code points would give 1048576 and let it through.
  straddle.insert(straddle.find("\","), pair);
  expect_error(run_with(straddle), 413, "Payload Too Large", "payload_too_large", "tool input exceeds 1 MiB");
}

TEST_F(ToolRoute, ABodyOverTheByteCapIsRefusedUnread) {
  constexpr std::size_t cap = 3 * 1048576;
  // Only the head is sent: the answer comes without the body being read.
  RawConnection c(service_->port());
  // Declares 3145729 bytes, one over the cap, and sends none of them. A service that waited for
  // the body before judging its length would not answer here.
  c.send("POST /api/v1/tools/systematic.run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
         "\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n");
  auto r = c.read_response();
  expect_error(r, 413, "Payload Too Large", "payload_too_large", "tool input exceeds 1 MiB");
  // With the body unread, the service could not tell where a next request would begin on this
  // connection, so it announces the close and then carries it out.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());

  // A chunked body is cut off once it passes the cap.
  RawConnection chunked(service_->port());
  std::string request = "POST /api/v1/tools/systematic.run HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(service_->port()) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, ' ');
  // Each chunk is 1048576 bytes, 100000 in hexadecimal. Three reach the cap exactly and the fourth
  // passes it. The closing zero-size chunk is left out, so the answer has to come before the body
  // is complete.
  for (int i = 0; i < 4; ++i) request += "100000\r\n" + chunk + "\r\n";
  chunked.send(request);
  expect_error(chunked.read_response(), 413, "Payload Too Large", "payload_too_large", "tool input exceeds 1 MiB");
}

TEST_F(ToolRoute, AChunkSizeLineOrTrailerThatNeverEndsIsCutOff) {
  // Neither is body, so no body cap stops them; the connection's own bound
  // does, long before its memory grows.
  const std::string endless(200 * 1024, 'a');
  // The first case never ends the line that holds the chunk size. The second sends a one-byte body
  // and the final zero chunk, then a trailer line without an end. Each carries 200 KiB of text
  // that does not count as body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chunk extension", "1;" + endless},
      {"trailer", "1\r\n{\r\n0\r\nX-Note: " + endless},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    RawConnection c(service_->port());
    c.send("POST /api/v1/tools/systematic.run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    auto r = c.read_response(false, std::chrono::seconds(5));
    expect_error(r, 500, "Internal Server Error", "internal_server_error", "native service failure");
    EXPECT_TRUE(c.closed_by_peer());
  }
  // Asked of the same service after both cut-offs: dropping those connections has not stopped it
  // from serving others.
  auto health = service_->get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Uses no fixture because it needs two services with different options, the first with a relative
// book root and the second with a symbolic link already inside its book. Both refusals take the
// form of a conflict, not of a server error.
TEST(ToolRouteBook, ARelativeBookRootOrALinkOutOfTheBookWritesNothing) {
  ServiceFiles files;
  files.install_all();
  fs::create_directories(files.workspace);
  auto relative = RunningService::start({"--book-root", "relative/book", "--workspace-root", files.workspace.string()},
                                        {}, files.workspace);
  ASSERT_TRUE(relative);
  auto r = relative->post(tool_path, alert_invocation("rel-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, error_body("conflict", "pack tool result conflicts"));
  // Looks under the workspace, the directory also handed to start as its last argument, for a book
  // created from the relative root.
  EXPECT_FALSE(fs::exists(files.workspace / "relative"));

  const fs::path outside = files.root / "outside";
  fs::create_directories(outside);
  fs::create_directories(files.book / "records");
  // The link stands exactly where the record files belong, so an ordinary open or create on the
  // record path would follow it and write into outside.
  fs::create_directory_symlink(outside, files.book / "records/systematic-runs");
  auto linked = RunningService::start(files.options());
  ASSERT_TRUE(linked);
  auto refused = linked->post(tool_path, alert_invocation("out-1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // The status alone would not prove that nothing was written before the refusal, so the target of
  // the link is inspected as well.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace tests::service
