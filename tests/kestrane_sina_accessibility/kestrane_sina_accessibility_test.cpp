// kestrane_sina_accessibility against the fake upstream: the capability, every
// refused command line (before any request), one symbol with the default rate
// and its 2 s pauses, a batch across the three nodes with a failed node, and a
// run in which every request fails but the program still prints its batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Array;
using json::Value;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::expect_aborted_with;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

// Namespace-scope strings in one source file are initialised from top to bottom, so this one has
// to stay above the paths built from it.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string sh_page = fixtures + "/vip.stock.finance.sina.com.cn/accessibility/sh_a-short-page-upper-limit.json";
const std::string bj_page = fixtures + "/vip.stock.finance.sina.com.cn/accessibility/bj_a-short-page-suspended.json";
// sh600000 and sz000001 quoted, bj830799 an empty assignment; GBK names.
const std::string three_quotes = fixtures + "/hq.sinajs.cn/list-sh600000-sz000001-bj830799.gbk";

const std::string usage =
    "Usage:\n"
    "  kestrane_sina_accessibility capability\n"
    "  kestrane_sina_accessibility symbol <sh|sz|bj######> <YYYY-MM-DD> [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_accessibility batch <YYYY-MM-DD> <MAX_PAGES> <REQUESTS_PER_MINUTE> <symbol...>\n";

// The fake upstream takes the real host name as the first part of the path. The query is spelled
// out in full because routes and logged requests are matched against this exact text, for page 1
// with 100 rows.
std::string node_target(const std::string& node) {
  return "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100"
         "&sort=symbol&asc=1&node=" +
         node + "&symbol=&_s_r_a=page";
}

// Unix time from the system clock, so that it can be compared with the time_unix_ms the fake
// records for each request. A steady clock would have no common starting point with it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The one document a good run prints: one line, nothing on stderr, status 0.
Value document(const ProgramResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
  // The first newline must also be the last character, which rules out a second line. On empty
  // output both sides would be npos and agree, so the check for non-empty output above is needed
  // too.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto parsed = json::parse(r.out);
  EXPECT_TRUE(parsed.has_value()) << r.out;
  // The expectations above do not stop the test, so a failed parse still has to return something:
  // an empty value stands in for the document.
  return parsed.value_or(Value());
}

std::vector<std::string> strings(const Value& array) {
  std::vector<std::string> out;
  for (const Value& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// Collects one string member from each record, in order. The key must be present in all of them,
// since the result of find is dereferenced unchecked.
std::vector<std::string> members(const Value& records, std::string_view key) {
  std::vector<std::string> out;
  for (const Value& record : records.as_array()) out.emplace_back(record.find(key)->as_string());
  return out;
}

// Returns the value of the first fact with this metric, or null if there is none. Null is a
// meaningful answer that some tests expect. The pointer leads into the record, so the parsed batch
// has to outlive it.
const Value* fact(const Value& record, std::string_view metric) {
  for (const Value& f : record.find("observed_facts")->as_array()) {
    if (f.find("metric")->as_string() == metric) return f.find("value");
  }
  return nullptr;
}

// Returns a copy, with the empty string for a metric that was not inferred. Tests use that to
// assert that no conclusion was drawn.
std::string inference(const Value& record, std::string_view metric) {
  for (const Value& i : record.find("inferences")->as_array()) {
    if (i.find("metric")->as_string() == metric) return std::string(i.find("value")->as_string());
  }
  return "";
}

// Each test calls start with its own routes before run or requests, because both dereference
// upstream_. The fake then lives until the fixture is destroyed, so its log can be read after the
// program has exited.
class AccessibilityProgramTest : public ::testing::Test {
 protected:
  void start(Array routes) {
    auto started = tests::fake_upstream::start_routes(std::move(routes));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    upstream_.emplace(std::move(*started));
  }

  ProgramResult run(const std::vector<std::string>& args) {
    // The environment variable points the program at the fake, so the real host names appear
    // merely as the first part of each logged target.
    return run_program("kestrane_sina_accessibility", args, {}, {{"KESTRANE_UPSTREAM", upstream_->base_url()}});
  }

  std::vector<RecordedRequest> requests() {
    auto got = upstream_->requests();
    EXPECT_TRUE(got.has_value());
    // If the log cannot be read, the expectation above has already failed the test, and the empty
    // list just lets it finish.
    return got ? *got : std::vector<RecordedRequest>{};
  }

  std::optional<FakeUpstream> upstream_;
};

TEST_F(AccessibilityProgramTest, CapabilityAndEveryRefusedCommandLineSendNothing) {
  // No routes are needed, but the fake still has to run: a request sent by mistake would be logged
  // there and caught at the end of the test.
  start({});
  Value capability = document(run({"capability"}));
  EXPECT_EQ(capability.find("contract")->as_string(), "kestrane.sina-accessibility-capability.v1");
  EXPECT_EQ(capability.find("maximum_requests_per_minute")->as_double(), 30);
  EXPECT_EQ(capability.find("limitations")->as_array().size(), 9u);

  // A bad rate or page limit is reported under the same prefix for both commands, whereas a bad
  // date or symbol is reported under the prefix of the command that was given.
  const std::string config = "Kestrane Sina accessibility configuration failed: ";
  const std::string symbol_failed = "Kestrane Sina accessibility acquisition failed: ";
  const std::string batch_failed = "Kestrane Sina accessibility batch acquisition failed: ";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Cases with two faults fix the order of the checks. Forty with thirty reports MAX_PAGES, so it
  // is parsed first. Zero for both reports the rate, so its range is checked before the page
  // range. A bad date with SH600000 reports the date, so that precedes the symbols. The number
  // 2147483648 is one more than a 32-bit int holds and counts as no integer, while 0x65 is read as
  // hexadecimal 101 and fails the page range instead.
  const Case cases[] = {
      {{}, usage},
      {{"capability", "x"}, usage},
      {{"Capability"}, usage},
      {{"quote", "sh600000"}, usage},
      {{"symbol", "sh600000"}, usage},
      {{"symbol", "sh600000", "2025-01-02", "5", "6", "7"}, usage},
      {{"batch", "2025-01-02", "40", "30"}, usage},
      {{"batch", "2025-01-02", "forty", "30", "sh600000"}, "MAX_PAGES must be an integer\n"},
      {{"batch", "2025-01-02", "forty", "thirty", "sh600000"}, "MAX_PAGES must be an integer\n"},
      {{"symbol", "sh600000", "2025-01-02", "40", "thirty"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"symbol", "sh600000", "2025-01-02", "2147483648"}, "MAX_PAGES must be an integer\n"},
      {{"batch", "2025-01-02", "40", "31", "sh600000"},
       config + "Sina accessibility requests_per_minute must be between 1 and 30\n"},
      {{"batch", "2025-01-02", "0", "0", "SH600000"},
       config + "Sina accessibility requests_per_minute must be between 1 and 30\n"},
      {{"symbol", "sh600000", "2025-01-02", "0x65"},
       config + "Sina accessibility maximum_pages must be between 1 and 100\n"},
      {{"symbol", "sh60000", "2025-01-02"},
       symbol_failed + "Sina accessibility symbol must use sh, sz, or bj plus six digits\n"},
      {{"symbol", "sh600000", "2025/01/02"}, symbol_failed + "Sina accessibility effective_at must use YYYY-MM-DD\n"},
      {{"batch", "2025-01-02", "40", "30", "sh600000", "sh600000"},
       batch_failed + "Sina accessibility batch contains duplicate symbol sh600000\n"},
      {{"batch", "2025-1-02", "40", "30", "SH600000"},
       batch_failed + "Sina accessibility effective_at must use YYYY-MM-DD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_aborted_with(run(c.args), c.out);
  }
  std::vector<std::string> too_many = {"batch", "2025-01-02", "40", "30"};
  // Runs from sz300000 to sz300300, 301 different symbols of the right form, so neither the
  // duplicate check nor the symbol check can be what refuses them.
  for (int i = 0; i < 301; ++i) too_many.push_back("sz" + std::to_string(300000 + i));
  expect_aborted_with(run(too_many),
                      batch_failed + "Sina accessibility batch must contain between 1 and 300 symbols\n");
  // One look at the log after all the runs covers the capability command and each refused command
  // line together.
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccessibilityProgramTest, OneSymbolTakesTheDefaultRateAndPausesTwoSecondsBeforeEachRequest) {
  // Written here instead of read from a fixture, so the expected price, volume and amount below
  // can be compared with the quote directly. The name is ASCII, which is the same in GBK.
  const std::string quote =
      "var hq_str_sh600000=\"PF,10.120,10.090,11.090,11.090,10.150,11.090,0.000,35123400,359876543.210," +
      std::string("100,11.090,100,11.090,100,11.090,100,11.090,100,11.090,100,11.090,100,11.090,100,11.090,") +
      "100,11.090,100,11.090,2024-06-14,15:00:00,00\";\n";
  start({get_route(node_target("sh_a"), {file_response(sh_page)}),
         get_route("/hq.sinajs.cn/list=sh600000", {bytes_response(200, quote)})});
  // Taken before the program is launched, so that the wait before the first request can be
  // measured as well as the one between the two.
  const std::int64_t started = now_ms();
  // Gives a page limit and no rate, which is what makes the program fall back on its default.
  Value batch = document(run({"symbol", "sh600000", "2024-06-14", "5"}));

  EXPECT_EQ(batch.find("requests_per_minute")->as_double(), 30);
  EXPECT_EQ(strings(*batch.find("requested_symbols")), std::vector<std::string>{"sh600000"});
  EXPECT_TRUE(batch.find("acquisition_failures")->as_array().empty());
  ASSERT_EQ(batch.find("evidence")->as_array().size(), 1u);
  const Value& record = batch.find("evidence")->as_array()[0];
  EXPECT_EQ(inference(record, "candidate_daily_limit_state"), "candidate-upper-limit");  // 9.850 at the 10 % board
  EXPECT_EQ(inference(record, "trading_presence"), "priced-and-active-in-snapshot");
  // The price stays a decimal string, so its trailing zero survives, while the volume becomes a
  // JSON number. Comparing whole values checks the type as well as the content.
  EXPECT_EQ(*fact(record, "trade_price"), Value("11.090"));
  EXPECT_EQ(*fact(record, "volume"), Value(35123400));
  EXPECT_EQ(*fact(record, "aggregate_amount"), Value("359876543.210"));

  auto sent = requests();
  // Five pages were allowed, yet the node is asked for page 1 alone before the quote is fetched. A
  // second page request would make the count three.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, node_target("sh_a"));
  EXPECT_EQ(sent[1].target, "/hq.sinajs.cn/list=sh600000");
  // The default of 30 requests a minute gives 60000 / 30 = 2000 ms, and the first request waits
  // too. The time needed to launch the program can only lengthen this interval, so a lower bound
  // is a sound check.
  EXPECT_GE(sent[0].time_unix_ms - started, 2000);
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 2000);
  EXPECT_EQ(*sent[0].header("User-Agent"), "kestrane-sina-accessibility/0.1 permissioned-research");
}

TEST_F(AccessibilityProgramTest, ABatchAcrossTheNodesKeepsGoingPastAFailedNode) {
  // One node route for each exchange prefix in the batch, and a single quote route that takes all
  // three symbols in the order they were given.
  start({get_route(node_target("sh_a"), {file_response(sh_page)}),
         get_route(node_target("sz_a"), {bytes_response(503, "busy")}),
         get_route(node_target("bj_a"), {file_response(bj_page)}),
         get_route("/hq.sinajs.cn/list=sh600000,sz000001,bj830799", {file_response(three_quotes)})});
  Value batch = document(run({"batch", "2024-06-14", "2", "30", "sh600000", "sz000001", "bj830799"}));

  EXPECT_EQ(strings(*batch.find("acquisition_failures")),
            std::vector<std::string>{"sz_a-market-center: Sina market-center endpoint returned HTTP 503"});
  const Value& payloads = *batch.find("raw_payloads");
  // Receipts follow the order of the requests. The failed sz_a page leaves no receipt behind, just
  // its line among the failures.
  EXPECT_EQ(members(payloads, "receipt_id"),
            (std::vector<std::string>{"sina-market-center-sh_a-page-1", "sina-market-center-bj_a-page-1",
                                      "sina-aggregate-batch-1"}));
  // Receipts hold the exact responses: the page text, the Base64 of the GBK bytes.
  const std::string page_text = read_file(sh_page);
  EXPECT_EQ(payloads.as_array()[0].find("raw_payload")->as_string(), page_text);
  EXPECT_EQ(payloads.as_array()[0].find("source_digest")->as_string(), ashare::digest::sha256_digest_bytes(page_text));
  // GBK bytes are not valid UTF-8 in general and so cannot stand in a JSON string as they are. The
  // digest is taken over the Base64 text, not the original bytes, so it can be checked against
  // raw_payload exactly as printed.
  const std::string base64 = tessary::text::base64_encode(read_file(three_quotes));
  EXPECT_EQ(payloads.as_array()[2].find("raw_payload")->as_string(), base64);
  EXPECT_EQ(payloads.as_array()[2].find("source_digest")->as_string(), ashare::digest::sha256_digest_bytes(base64));
  // The receipt names the public address, although the bytes came from the fake.
  EXPECT_EQ(payloads.as_array()[2].find("source_uri")->as_string(),
            "https://hq.sinajs.cn/list=sh600000,sz000001,bj830799");

  // The batch digest over the printed receipts and failure lines.
  std::string lines;
  // Rebuilds the digest input from the printed document: each receipt as id=digest with a newline,
  // in printed order, and then the failure line without a newline after it. A changed order or
  // separator would give another digest.
  for (const Value& p : payloads.as_array()) {
    lines += std::string(p.find("receipt_id")->as_string()) + "=" + std::string(p.find("source_digest")->as_string()) +
             "\n";
  }
  lines += "failure=sz_a-market-center: Sina market-center endpoint returned HTTP 503";
  EXPECT_EQ(batch.find("batch_digest")->as_string(), ashare::digest::sha256_digest_bytes(lines));

  const Array& evidence = batch.find("evidence")->as_array();
  // One entry for each requested symbol in the order of the command line, including the one whose
  // node failed. The indexes below rely on that order.
  ASSERT_EQ(evidence.size(), 3u);
  EXPECT_EQ(inference(evidence[0], "candidate_daily_limit_state"), "candidate-upper-limit");
  // The failed node's symbol has its quote and nothing of the node.
  EXPECT_EQ(strings(*evidence[1].find("raw_receipt_ids")), std::vector<std::string>{"sina-aggregate-batch-1"});
  EXPECT_EQ(*fact(evidence[1], "aggregate_quote_present"), Value(true));
  // Null means that the fact is missing, which is not the same as a fact with the value false:
  // after the failed request nothing is known about the row.
  EXPECT_EQ(fact(evidence[1], "market_center_row_present"), nullptr);
  // The suspended row with an empty assignment: present, not shown trading.
  EXPECT_EQ(strings(*evidence[2].find("raw_receipt_ids")), std::vector<std::string>{"sina-market-center-bj_a-page-1"});
  EXPECT_EQ(inference(evidence[2], "trading_presence"), "");
  // The node's row alone is enough for the limit state, while trading presence is left out because
  // there is no quote to support it.
  EXPECT_EQ(inference(evidence[2], "candidate_daily_limit_state"), "not-at-candidate-limit");
  EXPECT_EQ(fact(evidence[2], "aggregate_quote_present"), nullptr);
  // Three node pages and one shared quote request. A retry of the 503 or a second page would raise
  // the count.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(AccessibilityProgramTest, EveryRequestFailingStillPrintsTheBatch) {
  start({});  // every request is answered 404
  Value batch = document(run({"symbol", "bj830799", "2024-06-14"}));
  // The failures keep the order of the requests, the node first and the quote second, so a failed
  // node does not keep the quote from being tried.
  EXPECT_EQ(strings(*batch.find("acquisition_failures")),
            (std::vector<std::string>{"bj_a-market-center: Sina market-center endpoint returned HTTP 404",
                                      "aggregate-batch-1: Sina aggregate endpoint returned HTTP 404"}));
  EXPECT_TRUE(batch.find("raw_payloads")->as_array().empty());
  // The symbol still gets its evidence entry when nothing was fetched for it. Facts and inferences
  // are empty, and the gaps are listed as explicit unknowns instead.
  const Value& record = batch.find("evidence")->as_array()[0];
  EXPECT_TRUE(record.find("observed_facts")->as_array().empty());
  EXPECT_TRUE(record.find("inferences")->as_array().empty());
  EXPECT_EQ(record.find("explicit_unknowns")->as_array().size(), 15u);
  // One request for each source: a 404 is neither retried nor followed by a request for the next
  // page.
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
