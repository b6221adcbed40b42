// kestrane_regime against the fake upstream: every refused command line
// (before any request), the benchmark with its defaults and 2 s pause, breadth,
// the `all` bundle with every source, with a benchmark refused before any
// request and with a malformed date, `industry` with two failing indices, and
// the failure lines of each command. Digests are recomputed here from what the
// program printed and from the fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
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

// The root is a macro that the build must define. This constant has to stay above the paths built
// from it, because namespace-scope objects of one file are initialized in the order they are
// written.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
// 65 weekday bars through 2024-12-20.
const std::string benchmark_history = fixtures + "/quotes.sina.cn/csi/kline-sh000985-65.json";
// One file of closes answers for all eleven industry indices, so their bars are equal and a record
// can be told from its neighbours just by its symbol.
const std::string industry_history = fixtures + "/quotes.sina.cn/csi/kline-industry-65.json";
// 100 rows (60 up, 30 down, 10 flat), then 5 odd ones (1 up, 1 down, 1
// suspended, 1 without settlement, 1 upper-case prefix).
const std::string full_page = fixtures + "/vip.stock.finance.sina.com.cn/csi/hs_a-page-1-full.json";
// Five rows where the request asks for 100 (num=100). The tests expect no request for a page 3
// after it.
const std::string short_page = fixtures + "/vip.stock.finance.sina.com.cn/csi/hs_a-page-2-short.json";

// The order is part of the expectation, and it is not sorted: the sh932 symbols stand among the
// sh000 ones. Tests compare both the request log and the printed industries with this list
// position by position, so sorting it would break them.
const std::vector<std::string> industry_symbols = {"sh000986", "sh000987", "sh000988", "sh000989",
                                                   "sh000990", "sh000991", "sh932075", "sh000993",
                                                   "sh000994", "sh000995", "sh932076"};

// The path begins with the host name, so that one fake server can stand for several hosts. The
// text is compared as a whole with the logged target, so the order of the query parameters counts
// too. The 65 sessions are what the program asks for when SESSIONS is not given.
std::string kline_target(std::string_view symbol, int sessions = 65) {
  return "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" +
         std::string(symbol) + "&scale=240&ma=no&datalen=" + std::to_string(sessions);
}

// Pages count from 1. The empty symbol parameter belongs to the target and has to stay for the
// route to match.
std::string page_target(int page) {
  return "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=" +
         std::to_string(page) + "&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page";
}

// Every source answering from the fixtures, unless a route before it says
// otherwise (the first matching route wins).
Array routes_with(Array first = {}) {
  Array routes = std::move(first);
  routes.push_back(get_route(kline_target("sh000985"), {file_response(benchmark_history)}));
  for (const std::string& symbol : industry_symbols) {
    routes.push_back(get_route(kline_target(symbol), {file_response(industry_history)}));
  }
  routes.push_back(get_route(page_target(1), {file_response(full_page)}));
  routes.push_back(get_route(page_target(2), {file_response(short_page)}));
  return routes;
}

// Wall-clock time, because the result is subtracted from the time_unix_ms of the request log. A
// steady clock has another starting point and could not be compared with it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The one document a good run prints, in the compact layout.
Value document(const ProgramResult& r) {
  Value parsed = tests::support::one_document(r);
  // Writing the parsed value again must give the output byte for byte, with one newline at the
  // end. Extra spaces, a second line or another number format would fail here, even though the
  // JSON itself parses.
  EXPECT_EQ(json::write_compact(parsed) + "\n", r.out);
  return parsed;
}

std::vector<std::string> strings(const Value* array) {
  std::vector<std::string> out;
  // find gives a null pointer for an absent member. It becomes an empty list here, so a comparison
  // with expected names fails with a readable message instead of crashing the test program.
  if (!array) return out;
  for (const Value& v : array->as_array()) out.emplace_back(v.as_string());
  return out;
}

// A fixture read whole and parsed, as a value of its own (a reference into the
// parse result would not outlive the statement).
Value fixture(const std::string& path) { return json::parse(read_file(path)).value(); }

std::string source_digest(const Value& record) {
  // Both lookups are dereferenced unchecked, so the record must carry provenance.source_digest.
  // The text is copied into a string of its own and does not depend on the record's lifetime.
  return std::string(record.find("provenance")->find("source_digest")->as_string());
}

// The history digest worked out again from the printed bars.
std::string history_digest_of(const Value& record, std::string_view symbol) {
  Value scope{json::Object{}};
  // The symbol has to be hashed along with the bars: the industries are all served the same bars,
  // and without it their eleven digests would be equal.
  scope.set("symbol", symbol);
  scope.set("bars", *record.find("bars"));
  return "sha256:" + ashare::digest::sha256_hex(json::write_compact(scope));
}

// The breadth digest worked out again from the fixture pages' rows.
std::string breadth_digest_of(std::string_view session) {
  Array rows;
  // The rows go in page by page and unfiltered: all 105 count for the digest, including the three
  // that the breadth figures report as missing or unpriced. Filtering or reordering them here
  // would give another hash.
  for (const std::string& page : {full_page, short_page}) {
    const Value parsed = fixture(page);
    for (const Value& row : parsed.as_array()) rows.push_back(row);
  }
  Value scope{json::Object{}};
  scope.set("session", session);
  // Fixed to true, so this helper suits just those runs that read both pages to the end.
  scope.set("coverage_complete", true);
  scope.set("rows", Value(std::move(rows)));
  return "sha256:" + ashare::digest::sha256_hex(json::write_compact(scope));
}

std::string bundle_digest_of(const std::vector<std::string>& lines) {
  std::string text;
  // The separator goes between lines and not after the last one: {"a", "b"} is hashed as a,
  // newline, b. The order of the lines therefore changes the digest.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return "sha256:" + ashare::digest::sha256_hex(text);
}

// Each test calls start first with its own routes. Until then upstream_ is empty, and both run and
// targets dereference it.
class RegimeProgramTest : public ::testing::Test {
 protected:
  void start(Array routes) {
    auto started = tests::fake_upstream::start_routes(std::move(routes));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    upstream_.emplace(std::move(*started));
  }

  ProgramResult run(const std::vector<std::string>& args) {
    // The environment variable sends the program to the fake server, whose base URL is known only
    // after it has started.
    return run_program("kestrane_regime", args, {}, {{"KESTRANE_UPSTREAM", upstream_->base_url()}});
  }

  // The log covers the whole life of the server, so after several runs in one test it lists the
  // requests of all of them in order.
  std::vector<std::string> targets() const { return tests::fake_upstream::logged_targets(*upstream_); }

  std::optional<FakeUpstream> upstream_;
};

TEST_F(RegimeProgramTest, RefusedCommandLinesSendNothing) {
  // Every route is in place although none should be used: a request sent by mistake would be
  // answered and show up in the log.
  start(routes_with());
  const std::string top = "Usage: kestrane_regime <benchmark|breadth|industry|all> [arguments]\n";
  const std::string benchmark =
      "Usage: kestrane_regime benchmark <COMPLETED_THROUGH> [SESSIONS] [REQUESTS_PER_MINUTE]\n";
  const std::string breadth = "Usage: kestrane_regime breadth <YYYY-MM-DD> [REQUESTS_PER_MINUTE]\n";
  const std::string industry = "Usage: kestrane_regime industry <COMPLETED_THROUGH> [SESSIONS] [REQUESTS_PER_MINUTE]\n";
  const std::string all = "Usage: kestrane_regime all <YYYY-MM-DD> [SESSIONS] [REQUESTS_PER_MINUTE]\n";
  const std::string rate = "Kestrane regime configuration failed: Sina requests_per_minute must be between 1 and 600\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The rows also settle which complaint wins. With both numbers unreadable, SESSIONS is named
  // first; a rate out of range is reported before a bad date. 2147483648 is one more than a signed
  // 32-bit integer holds, and " 30" fails for its leading space. "-30" does read as an integer, so
  // it gets the range message, as do 0 and 601 on either side of 1 to 600.
  const Case cases[] = {
      {{}, top},
      {{"Benchmark", "2024-12-20"}, "unknown kestrane_regime command: Benchmark\n"},
      {{"regime"}, "unknown kestrane_regime command: regime\n"},
      {{"benchmark"}, benchmark},
      {{"benchmark", "2024-12-20", "65", "30", "x"}, benchmark},
      {{"breadth"}, breadth},
      {{"breadth", "2024-12-20", "65", "30"}, breadth},
      {{"industry"}, industry},
      {{"all", "2024-12-20", "65", "30", "x"}, all},
      {{"all"}, all},
      {{"benchmark", "2024-12-20", "sixty"}, "SESSIONS must be an integer\n"},
      {{"all", "2024-12-20", "x", "y"}, "SESSIONS must be an integer\n"},
      {{"industry", "2024-12-20", "65", "2147483648"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"breadth", "2024-12-20", " 30"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"breadth", "2024-12-20", "0"}, rate},
      {{"all", "2024-12-20", "65", "601"}, rate},
      {{"industry", "bad-date", "1", "-30"}, rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " with " + std::to_string(c.args.size()) + " arguments");
    expect_aborted_with(run(c.args), c.out);
  }
  // One check after the loop is enough, since the log would still hold a request from any of the
  // runs.
  EXPECT_TRUE(targets().empty());
}

TEST_F(RegimeProgramTest, BenchmarkWithDefaultsAfterItsTwoSecondPause) {
  start(routes_with());
  // Taken before the program is launched, so its start-up time can only lengthen the measured gap
  // and a slow machine cannot fail the lower bound.
  const std::int64_t started = now_ms();
  Value record = document(run({"benchmark", "2024-12-20"}));
  auto sent = tests::fake_upstream::logged(*upstream_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kline_target("sh000985", 65));
  // 60 seconds divided by the default 30 requests a minute is 2,000 ms, and the pause comes even
  // before the first request. The other tests that fetch pass 600, which makes it 100 ms.
  EXPECT_GE(sent[0].time_unix_ms - started, 2000);

  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.csi-all-share-regime-evidence.v1");
  EXPECT_EQ(record.find("requests_per_minute")->as_double(), 30);
  EXPECT_EQ(record.find("bars")->as_array().size(), 65u);
  const Array& inputs = record.find("average_60d_inputs")->as_array();
  ASSERT_EQ(inputs.size(), 60u);
  // The mean of the fixture's last 60 closes, added oldest first.
  const Value history = fixture(benchmark_history);
  const Array& bars = history.as_array();
  double sum = 0;
  // 65 bars less the 60 wanted leaves the first five out, hence the start at index 5.
  // Floating-point addition depends on its order, so summing newest first could differ in the last
  // digit and fail the exact comparison below.
  for (std::size_t i = 5; i < 65; ++i) sum += std::stod(std::string(bars[i].find("close")->as_string()));
  EXPECT_EQ(record.find("average_60d")->as_double(), sum / 60);
  // The fixture holds its closes as text while the record prints numbers, so the text is converted
  // before comparing. Index 64 is the last of the 65 bars.
  EXPECT_EQ(record.find("current_close")->as_double(), std::stod(std::string(bars[64].find("close")->as_string())));
  EXPECT_TRUE(record.find("component_complete")->as_bool());
  EXPECT_TRUE(strings(record.find("missing_components")).empty());
  const Value& provenance = *record.find("provenance");
  EXPECT_EQ(provenance.find("source_effective_session")->as_string(), "2024-12-20");
  EXPECT_TRUE(provenance.find("retrieved_at_unix_ms")->is_string());
  EXPECT_EQ(source_digest(record), history_digest_of(record, "sh000985"));
}

TEST_F(RegimeProgramTest, BreadthOfTheSpotPages) {
  start(routes_with());
  // The rate is accepted in hexadecimal: 0x258 is 2 * 256 + 5 * 16 + 8 = 600.
  Value record = document(run({"breadth", "2024-12-20", "0x258"}));  // 600 a minute
  EXPECT_EQ(targets(), (std::vector<std::string>{page_target(1), page_target(2)}));
  EXPECT_EQ(record.find("contract")->as_string(), "kestrane.full-market-breadth-evidence.v1");
  EXPECT_EQ(record.find("requests_per_minute")->as_double(), 600);
  EXPECT_EQ(record.find("rows_observed")->as_double(), 105);
  EXPECT_EQ(record.find("valid_identity_rows")->as_double(), 103);
  // 102 is 61 up, 31 down and 10 unchanged, and the 3 missing are 105 less 102. It is one below
  // the 103 valid identities, so a row may be identified and still have no price.
  EXPECT_EQ(record.find("priced_rows")->as_double(), 102);
  EXPECT_EQ(record.find("advancing")->as_double(), 61);
  EXPECT_EQ(record.find("declining")->as_double(), 31);
  EXPECT_EQ(record.find("unchanged")->as_double(), 10);
  EXPECT_EQ(record.find("missing_or_unpriced")->as_double(), 3);
  // Directional leaves the unchanged rows out: 61 / (61 + 31), about 0.663. The share of priced
  // rows divides by 102 instead and gives about 0.598.
  EXPECT_EQ(record.find("advancing_share_of_directional")->as_double(), 61.0 / 92.0);
  EXPECT_EQ(record.find("advancing_share_of_priced")->as_double(), 61.0 / 102.0);
  // Coverage is about having read the pages to the end; the three unpriced rows do not make it
  // false.
  EXPECT_TRUE(record.find("coverage_complete")->as_bool());
  EXPECT_TRUE(record.find("component_complete")->as_bool());
  EXPECT_EQ(source_digest(record), breadth_digest_of("2024-12-20"));
}

TEST_F(RegimeProgramTest, AllWithEverySource) {
  start(routes_with());
  Value bundle = document(run({"all", "2024-12-20", "65", "600"}));
  // Fourteen requests in a fixed order: the benchmark, the two breadth pages, then the indices.
  // The benchmark has to come first because the industries depend on it.
  std::vector<std::string> expected_targets = {kline_target("sh000985"), page_target(1), page_target(2)};
  for (const std::string& symbol : industry_symbols) expected_targets.push_back(kline_target(symbol));
  EXPECT_EQ(targets(), expected_targets);

  EXPECT_EQ(bundle.find("contract")->as_string(), "kestrane.regime-industry-evidence-bundle.v1");
  EXPECT_EQ(bundle.find("schema_id")->as_string(), "kestrane.schema.regime-industry-evidence-bundle.v1");
  EXPECT_TRUE(bundle.find("retrieved_at_unix_ms")->is_string());
  EXPECT_EQ(bundle.find("requests_per_minute")->as_double(), 600);
  const Value& benchmark = *bundle.find("benchmark");
  const Value& breadth = *bundle.find("breadth");
  const Array& industries = bundle.find("industries")->as_array();
  ASSERT_EQ(industries.size(), 11u);
  EXPECT_TRUE(bundle.find("regime_gate_inputs_complete")->as_bool());
  // Stays false although all eleven indices arrived, and the bundle lists industry inputs that are
  // still missing. The gate above it does not wait for them.
  EXPECT_FALSE(bundle.find("industry_relative_inputs_complete")->as_bool());
  EXPECT_FALSE(bundle.find("recommendation_eligible")->as_bool());
  // Nothing failed, so the list holds component names and no failure texts in front of them.
  EXPECT_EQ(strings(bundle.find("missing_components")),
            (std::vector<std::string>{"complete-industry-policy-inputs", "security-to-csi-industry-membership",
                                      "industry-constituent-breadth"}));

  EXPECT_EQ(source_digest(breadth), breadth_digest_of("2024-12-20"));
  // The bundle digest is built from the digests of its parts: benchmark, breadth, then the
  // industries in printed order. These first two are worked out afresh; the industry lines can be
  // taken from the output because the loop checks each one just before adding it.
  std::vector<std::string> lines = {history_digest_of(benchmark, "sh000985"), breadth_digest_of("2024-12-20")};
  for (std::size_t i = 0; i < industries.size(); ++i) {
    const Value& record = industries[i];
    EXPECT_EQ(record.find("definition")->find("sina_symbol")->as_string(), industry_symbols[i]);
    EXPECT_EQ(source_digest(record), history_digest_of(record, industry_symbols[i]));
    lines.push_back(source_digest(record));
    // Same sessions in both fixtures: every window is there.
    EXPECT_EQ(strings(record.find("missing_components")),
              (std::vector<std::string>{"industry-constituent-breadth-20d", "industry-constituent-breadth-60d"}));
  }
  EXPECT_EQ(bundle.find("bundle_digest")->as_string(), bundle_digest_of(lines));

  // One industry's relative return by hand from the fixtures' closes.
  auto closes = [](const std::string& path) {
    std::vector<double> out;
    const Value bars = fixture(path);
    for (const Value& bar : bars.as_array()) out.push_back(std::stod(std::string(bar.find("close")->as_string())));
    return out;
  };
  const std::vector<double> index = closes(industry_history);
  const std::vector<double> csi = closes(benchmark_history);
  // The return over 20 sessions compares the last close with the one 20 places earlier, 64 - 20 =
  // 44. For 60 sessions that is index 4, so 61 bars are needed and the 65 suffice.
  const double index_20d = index[64] / index[44] - 1;
  const double csi_20d = csi[64] / csi[44] - 1;
  EXPECT_EQ(industries[0].find("return_20d")->as_double(), index_20d);
  EXPECT_EQ(industries[0].find("benchmark_return_20d")->as_double(), csi_20d);
  // Relative means the difference of the two returns, not their ratio. The comparison is exact, so
  // the formula must keep this shape: (a - b) / b can round differently from a / b - 1.
  EXPECT_EQ(industries[0].find("relative_return_20d")->as_double(), index_20d - csi_20d);
  EXPECT_EQ(industries[0].find("relative_return_60d")->as_double(),
            (index[64] / index[4] - 1) - (csi[64] / csi[4] - 1));
}

TEST_F(RegimeProgramTest, AllGoesOnWithoutABenchmarkRefusedBeforeAnyRequest) {
  start(routes_with());
  // "1" is a valid integer, so the command line lets it through and the limit of 2 to 1023 stops
  // it later. By then the bundle is under way, and it records the failure instead of aborting.
  Value bundle = document(run({"all", "2024-12-20", "1", "600"}));
  // No K-line request at all: the benchmark fails inside the Sina client and
  // no industry is asked for.
  EXPECT_EQ(targets(), (std::vector<std::string>{page_target(1), page_target(2)}));
  const std::vector<std::string> failures = {
      "csi-all-share-benchmark: benchmark retrieval failed: Sina daily history sessions must be between 2 and 1023",
      "csi-industry-index-family: benchmark unavailable"};
  // Failure texts come first, in the order they arose, followed by the names of the components
  // that are missing.
  EXPECT_EQ(strings(bundle.find("missing_components")),
            (std::vector<std::string>{failures[0], failures[1], "csi-all-share-benchmark",
                                      "complete-csi-industry-index-family", "security-to-csi-industry-membership",
                                      "industry-constituent-breadth"}));
  // A part that could not be had is left out of the document, whereas industries stays as an empty
  // array.
  EXPECT_EQ(bundle.find("benchmark"), nullptr);
  EXPECT_NE(bundle.find("breadth"), nullptr);
  EXPECT_TRUE(bundle.find("industries")->as_array().empty());
  EXPECT_FALSE(bundle.find("regime_gate_inputs_complete")->as_bool());
  // "missing:benchmark" holds the benchmark's place, so breadth remains the second line. The
  // failure texts follow at the end, which makes the digest depend on why something is missing.
  EXPECT_EQ(bundle.find("bundle_digest")->as_string(),
            bundle_digest_of({"missing:benchmark", breadth_digest_of("2024-12-20"), "missing:" + failures[0],
                              "missing:" + failures[1]}));
}

TEST_F(RegimeProgramTest, AllWithAMalformedDateStillFetchesThenNamesEveryFailure) {
  start(routes_with());
  Value bundle = document(run({"all", "2024-12-2", "65", "600"}));
  // The date is judged after the data has arrived: the benchmark and both pages are fetched for
  // nothing. The benchmark then counts as unavailable, so no index is requested.
  EXPECT_EQ(targets(), (std::vector<std::string>{kline_target("sh000985"), page_target(1), page_target(2)}));
  const std::vector<std::string> failures = {"csi-all-share-benchmark: completed-through session must use YYYY-MM-DD",
                                             "full-market-breadth: breadth session must use YYYY-MM-DD",
                                             "csi-industry-index-family: benchmark unavailable"};
  EXPECT_EQ(strings(bundle.find("missing_components")),
            (std::vector<std::string>{failures[0], failures[1], failures[2], "csi-all-share-benchmark",
                                      "full-market-breadth", "complete-csi-industry-index-family",
                                      "security-to-csi-industry-membership", "industry-constituent-breadth"}));
  EXPECT_EQ(bundle.find("benchmark"), nullptr);
  EXPECT_EQ(bundle.find("breadth"), nullptr);
  EXPECT_EQ(bundle.find("bundle_digest")->as_string(),
            bundle_digest_of({"missing:benchmark", "missing:breadth", "missing:" + failures[0],
                              "missing:" + failures[1], "missing:" + failures[2]}));
}

TEST_F(RegimeProgramTest, IndustryWithTwoFailingIndices) {
  // Two different ways to fail: an error status, and a good answer whose list is empty. They stand
  // before the fixture routes for the same targets and so take precedence.
  start(routes_with({get_route(kline_target("sh000987"), {bytes_response(500, "down")}),
                     get_route(kline_target("sh932076"), {bytes_response(200, "[]")})}));
  Value bundle = document(run({"industry", "2024-12-20", "65", "600"}));
  // No breadth is asked for.
  std::vector<std::string> expected_targets = {kline_target("sh000985")};
  for (const std::string& symbol : industry_symbols) expected_targets.push_back(kline_target(symbol));
  // sh000987 is second in the list, so the requests after it show that a failed index does not end
  // the loop. Its target appears once: the HTTP 500 is not tried again.
  EXPECT_EQ(targets(), expected_targets);

  EXPECT_EQ(bundle.find("industries")->as_array().size(), 9u);
  EXPECT_EQ(bundle.find("breadth"), nullptr);
  EXPECT_FALSE(bundle.find("regime_gate_inputs_complete")->as_bool());
  const std::vector<std::string> failures = {"industry-000987: Sina daily endpoint returned HTTP 500",
                                             "industry-932076: Sina returned no daily history"};
  // Breadth is named as missing but has no failure text, because this command does not attempt it.
  EXPECT_EQ(strings(bundle.find("missing_components")),
            (std::vector<std::string>{failures[0], failures[1], "full-market-breadth",
                                      "complete-csi-industry-index-family", "complete-industry-policy-inputs",
                                      "security-to-csi-industry-membership", "industry-constituent-breadth"}));
  // Thirteen lines: the benchmark, the placeholder for breadth, nine industries and two failures.
  // A failed index leaves no gap among the industries; its text goes to the end.
  std::vector<std::string> lines = {source_digest(*bundle.find("benchmark")), "missing:breadth"};
  for (const Value& record : bundle.find("industries")->as_array()) lines.push_back(source_digest(record));
  for (const std::string& failure : failures) lines.push_back("missing:" + failure);
  EXPECT_EQ(bundle.find("bundle_digest")->as_string(), bundle_digest_of(lines));
}

TEST_F(RegimeProgramTest, FailureLinesOfEachCommand) {
  // The second route answers 200 with a page that is not JSON, so breadth gets past the status
  // check and fails in parsing.
  start({get_route(kline_target("sh000985"), {bytes_response(503, "busy")}),
         get_route(page_target(1), {bytes_response(200, "<html>maintenance</html>")})});
  const std::string benchmark_line =
      "Kestrane benchmark evidence failed: benchmark retrieval failed: Sina daily endpoint returned HTTP 503\n";
  expect_aborted_with(run({"benchmark", "2024-12-20", "65", "600"}), benchmark_line);
  // Without its benchmark, `industry` asks for no index.
  expect_aborted_with(run({"industry", "2024-12-20", "65", "600"}), benchmark_line);
  expect_aborted_with(run({"breadth", "2024-12-20", "600"}),
                      "Kestrane breadth evidence failed: breadth retrieval failed: Sina response is not valid JSON\n");
  // Three runs, three requests: neither the 503 nor the unreadable page is retried, and breadth
  // does not go on to page 2.
  EXPECT_EQ(targets(), (std::vector<std::string>{kline_target("sh000985"), kline_target("sh000985"), page_target(1)}));
}

}  // namespace
