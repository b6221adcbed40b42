// kestrane_sina_actions end to end: the capability line, every argument check
// before any request, and whole fetches against the fake upstream (the five
// requests in order, their headers and pacing, the bundle built from the
// fixture pages, failed categories absorbed into coverage).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using json::Value;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::RecordedRequest;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;

// Namespace-scope strings in one source file are initialised from top to bottom, so this has to
// come before the paths that are built from it.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string factor_dir = fixtures + "/finance.sina.com.cn/realstock/company/sh600000";
const std::string corp_dir = fixtures + "/vip.stock.finance.sina.com.cn/corp";
const std::string unlock_page = fixtures + "/vip.stock.finance.sina.com.cn/q/xsjj-sh600000.html";

// Written out here, not taken from the program, so that a change of the text
// fails the tests.
const std::string usage =
    "Usage: kestrane_sina_actions capability | fetch <sh|sz|bjSYMBOL> [REQUESTS_PER_MINUTE]\n";

const std::string qfq_path = "/realstock/company/sh600000/qfq.js";
const std::string hfq_path = "/realstock/company/sh600000/hfq.js";
const std::string bonus_path = "/corp/go.php/vISSUE_ShareBonus/stockid/600000.phtml";
const std::string structure_path = "/corp/go.php/vCI_StockStructure/stockid/600000.phtml";
const std::string unlock_path = "/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sh600000";
const std::string finance = "finance.sina.com.cn";
const std::string market_centre = "vip.stock.finance.sina.com.cn";

// The five requests a fetch sends, in order, as the fake sees them.
const std::vector<std::string> five_targets = {
    "/" + finance + qfq_path,        "/" + finance + hfq_path,           "/" + market_centre + bonus_path,
    "/" + market_centre + structure_path, "/" + market_centre + unlock_path,
};

// Describes one answer of the fake. An empty body_file leaves the member out altogether, which the
// redirect case uses for an answer without a body.
Value response(std::vector<std::pair<std::string, std::string>> headers, std::string body_file, int status = 200) {
  Value out;
  out.set("status", status);
  Value list = Value(json::Array{});
  // Headers are a list of name and value pairs and not an object, so the spelling of a name
  // reaches the program as given. The test with a lower-case content-type depends on this.
  for (auto& [name, value] : headers) list.push_back(Value(json::Array{Value(name), Value(value)}));
  out.set("headers", std::move(list));
  if (!body_file.empty()) out.set("body_file", std::move(body_file));
  return out;
}

Value route(const std::string& target, Value answer) {
  // A route here holds a single answer, since a fetch is expected to ask for each target once.
  return tests::fake_upstream::get_route(target, json::Array{std::move(answer)});
}

FakeUpstream start(json::Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  // GoogleTest's ASSERT macros work in functions that return void, and this one returns the fake.
  // Throwing ends the test with the reason, where going on would dereference a missing value.
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

ProgramResult run(const std::vector<std::string>& args, const std::string& upstream) {
  return run_program("kestrane_sina_actions", args, {}, {{"KESTRANE_UPSTREAM", upstream}});
}

// A missing or non-string member turns into a visible marker, so a comparison fails with readable
// text and not with a null dereference.
std::string text_of(const Value* v) { return v && v->is_string() ? std::string(v->as_string()) : "<absent>"; }

// A missing member and an empty array both give an empty list, so the tests that use it compare
// against the entries or the count they expect.
std::vector<std::string> strings_of(const Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const Value& item : v->as_array()) out.push_back(text_of(&item));
  return out;
}

// category, state and detail of each coverage entry, joined by "|".
std::vector<std::string> coverage_of(const Value& bundle) {
  std::vector<std::string> out;
  // Keeps the order of the coverage entries. Joining the three fields lets a test state all the
  // categories in one comparison, and a failure then shows category, state and detail together.
  for (const Value& c : bundle.find("coverage")->as_array())
    out.push_back(text_of(c.find("category")) + "|" + text_of(c.find("state")) + "|" + text_of(c.find("detail")));
  return out;
}

// ---- Capability and arguments -------------------------------------------------------

TEST(SinaActionsProgramTest, CapabilityIsOneFixedLine) {
  // The adjacent literals join into one line, and the newline comes from an ordinary literal
  // because a raw string would keep the backslash and the n as two characters.
  const std::string line =
      R"({"contract":"kestrane.sina-actions-capability.v1","provider_id":"sina-finance-permissioned-actions",)"
      R"("source_class":"permissioned-external","default_requests_per_minute":30,"maximum_requests_per_minute":30,)"
      R"("adjustment_factors":true,"dividends_and_bonus_shares":true,"rights_issues":true,)"
      R"("share_structure_changes":true,"restricted_share_unlocks":true,"structured_pledging":false,)"
      R"("permission_status":"operator-attested","investment_ready":false,"recommendation_eligible":false,)"
      R"("readiness_blockers":["single-provider-evidence-requires-independent-review",)"
      R"("structured-pledging-source-unavailable","raw-price-series-not-included",)"
      R"("corporate-action-status-and-share-change-reason-retained-as-gbk-raw","policy-coverage-incomplete"]})"
      "\n";
  // Run twice to show that the line does not vary between runs. No upstream address is passed,
  // since the command needs none.
  for (int i = 0; i < 2; ++i) {
    ProgramResult result = run_program("kestrane_sina_actions", {"capability"});
    EXPECT_EQ(result.shell_status(), 0);
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.err, "");
  }
}

TEST(SinaActionsProgramTest, ArgumentFailuresSendNothing) {
  // The fake has no routes but is running, so a request sent before an argument was refused would
  // still show up in its log.
  FakeUpstream upstream = start({});
  const std::string configuration =
      "Kestrane Sina actions configuration failed: Sina actions requests_per_minute must be between 1 and 30\n";
  const std::string integer = "REQUESTS_PER_MINUTE must be an integer between 1 and 30\n";
  const std::string symbol =
      "Kestrane Sina actions acquisition failed: Sina symbol must use sh, sz, or bj plus six digits\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Together the cases show the order of the checks: command and argument count, then whether the
  // rate is an integer, then its range, then the symbol. So 0x1F is read as hexadecimal 31 and
  // fails the range like 31 does, and -1 is an integer out of range. A suffix, a leading space, an
  // empty string and 2147483648, one more than a 32-bit int holds, are not taken as integers at
  // all.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"bogus"}, usage},
      {{"Capability"}, usage},
      {{"capability", "x"}, usage},
      {{"fetch"}, usage},
      {{"fetch", "sh600000", "30", "x"}, usage},
      {{"fetch", "sh600000", "0"}, configuration},
      {{"fetch", "sh600000", "31"}, configuration},
      {{"fetch", "sh600000", "-1"}, configuration},
      {{"fetch", "sh600000", "0x1F"}, configuration},
      {{"fetch", "sh600000", "30x"}, integer},
      {{"fetch", "sh600000", ""}, integer},
      {{"fetch", "sh600000", " 30"}, integer},
      {{"fetch", "sh600000", "2147483648"}, integer},
      // The rate is checked before the symbol.
      {{"fetch", "SH600000", "31"}, configuration},
      {{"fetch", "SH600000"}, symbol},
      {{"fetch", "sh60000"}, symbol},
      {{"fetch", "sh60000a", "1"}, symbol},
      {{"fetch", "sh600000 "}, symbol},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets make an empty argument or one with a space at its edge visible in the trace.
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    tests::support::expect_aborted_with(run(c.args, upstream.base_url()), c.out);
  }
  // Checked once at the end: none of the runs above may have reached the fake.
  EXPECT_TRUE(tests::fake_upstream::logged(upstream).empty());
}

// ---- Fetches ---------------------------------------------------------------------------

json::Array fixture_routes() {
  // The two content types matter beyond the transport, because the bundle has to repeat the served
  // type as the media_type of each source.
  const std::vector<std::pair<std::string, std::string>> js = {{"Content-Type", "application/x-javascript"}};
  const std::vector<std::pair<std::string, std::string>> html = {{"Content-Type", "text/html; charset=gbk"}};
  return {
      route(five_targets[0], response(js, factor_dir + "/qfq.js")),
      route(five_targets[1], response(js, factor_dir + "/hfq.js")),
      route(five_targets[2], response(html, corp_dir + "/sharebonus-600000.html")),
      route(five_targets[3], response(html, corp_dir + "/stockstructure-600000.html")),
      route(five_targets[4], response(html, unlock_page)),
  };
}

// What the digest of a source must be: that of the fixture's bytes.
std::string sha256_of_file(const std::string& path) { return ashare::digest::sha256_digest_bytes(read_file(path)); }

TEST(SinaActionsProgramTest, FetchSendsFiveRequestsInOrderAndBuildsTheBundle) {
  FakeUpstream upstream = start(fixture_routes());
  // Leaves out the rate, so both the printed value of 30 and the pauses measured below come from
  // the default.
  ProgramResult result = run({"fetch", "sh600000"}, upstream.base_url());
  Value bundle = tests::support::one_document(result);

  const std::vector<RecordedRequest> requests = tests::fake_upstream::logged(upstream);
  ASSERT_EQ(requests.size(), 5u);
  // Compares the complete list in order, so a missing, extra or swapped request fails here.
  EXPECT_EQ(tests::fake_upstream::logged_targets(upstream), five_targets);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "GET");
    // Host names the fake; then exactly the three default headers, in order.
    ASSERT_EQ(r.headers.size(), 4u) << r.target;
    EXPECT_EQ(r.headers[0].first, "Host");
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{
                                "Accept", "text/html,application/javascript;q=0.9,*/*;q=0.1"}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Referer", "https://finance.sina.com.cn/"}));
    EXPECT_EQ(r.headers[3],
              (std::pair<std::string, std::string>{"User-Agent", "kestrane/0.16 permissioned-sina-actions"}));
    if (i > 0) {
      // Every request has its own connection and is paced by 60000 / 30 ms.
      EXPECT_NE(r.connection, requests[i - 1].connection);
      // 30 requests a minute allow one every 60000 / 30 = 2000 ms. The first request has no
      // earlier one to be measured against, so the check starts with the second.
      EXPECT_GE(r.time_unix_ms - requests[i - 1].time_unix_ms, 2000) << r.target;
    }
  }

  EXPECT_EQ(text_of(bundle.find("contract")), "kestrane.sina-actions-evidence-bundle.v1");
  EXPECT_EQ(text_of(bundle.find("symbol")), "sh600000");
  EXPECT_EQ(*bundle.find("requests_per_minute"), Value(30));
  const std::string retrieved = text_of(bundle.find("retrieved_at_unix_ms"));
  // The retrieval time is printed as a string and is taken no later than the first request. The
  // sources below must all carry this same value, so it belongs to the whole fetch and not to
  // single responses.
  EXPECT_LE(std::stoll(retrieved), requests.front().time_unix_ms);
  // Five requests yield six entries. The qfq and hfq streams share one category, the share bonus
  // page feeds both dividends and rights issues, and pledging has no request at all. A page that
  // decodes with no rights rows is observed-empty, which is a finding, while unavailable means
  // there is nothing to go by.
  EXPECT_EQ(coverage_of(bundle),
            (std::vector<std::string>{
                "adjustment-factors|observed|Both qfq and hfq factor event streams were decoded.",
                "dividends-bonus-shares|observed|4 dividend/bonus rows retained.",
                "rights-issues|observed-empty|0 rights-issue rows retained.",
                "share-structure-changes|observed|3 dated share-structure observations retained; GBK reason text "
                "remains raw.",
                "restricted-share-unlocks|observed|1 restricted-share unlock rows retained.",
                "structured-equity-pledging|unavailable|No bounded structured Sina pledge dataset was verified; news "
                "text was not converted into facts.",
            }));
  // The factor category rests on two requests but names a single address, that of the qfq stream.
  EXPECT_EQ(text_of(bundle.find("coverage")->as_array()[0].find("source_uri")), "https://" + finance + qfq_path);
  EXPECT_EQ(text_of(bundle.find("coverage")->as_array()[4].find("source_uri")),
            "https://" + market_centre + unlock_path);
  // Every ex-right date of the page is in both streams.
  EXPECT_EQ(json::write_compact(*bundle.find("conflicts")), "[]");
  // Rights issues are not listed here although they have no rows, because an empty result still
  // counts as available.
  EXPECT_EQ(strings_of(bundle.find("unavailable_categories")), std::vector<std::string>{"structured-equity-pledging"});
  // These five are present even when the fetch succeeds completely. The test with failed
  // categories finds two more after them.
  EXPECT_EQ(strings_of(bundle.find("readiness_blockers")).size(), 5u);

  // Each source is bound to the exact bytes served, under the served type.
  struct Source {
    // One row for each part of the bundle: its key, the fixture served for it, the type it was
    // served under and the date its source must report.
    std::string key;
    std::string file;
    std::string media_type;
    std::string effective_at;
  };
  // The effective date differs in kind from part to part. For the dividend page it is 2024-07-04,
  // the announcement date of its first row and not the ex-right date 2024-07-11. For the unlocks
  // it is the unlock date 2022-11-14 and not the announcement in 2019.
  for (const Source& s : {Source{"qfq_factors", factor_dir + "/qfq.js", "application/x-javascript", "2024-07-11"},
                          Source{"hfq_factors", factor_dir + "/hfq.js", "application/x-javascript", "2024-07-11"},
                          Source{"corporate_actions", corp_dir + "/sharebonus-600000.html", "text/html; charset=gbk",
                                 "2024-07-04"},
                          Source{"share_structure", corp_dir + "/stockstructure-600000.html",
                                 "text/html; charset=gbk", "2024-06-30"},
                          Source{"restricted_share_unlocks", unlock_page, "text/html; charset=gbk", "2022-11-14"}}) {
    const Value* part = bundle.find(s.key);
    // Fatal, because part is dereferenced on the next step and a missing part would end the whole
    // test program.
    ASSERT_NE(part, nullptr) << s.key;
    const Value* source = part->find("source");
    EXPECT_EQ(text_of(source->find("media_type")), s.media_type) << s.key;
    EXPECT_EQ(text_of(source->find("source_effective_at")), s.effective_at) << s.key;
    EXPECT_EQ(text_of(source->find("retrieved_at_unix_ms")), retrieved) << s.key;
    // The digest is taken over the bytes as served. Text converted from GBK before hashing would
    // give another value, and the size check below would differ as well.
    EXPECT_EQ(text_of(source->find("source_digest")), sha256_of_file(s.file)) << s.key;
    EXPECT_EQ(*source->find("payload_size_bytes"), Value(static_cast<std::int64_t>(read_file(s.file).size())));
  }
  // Rows are compared in compact form, which fixes member names, their order and the fact that
  // amounts are strings. As strings they keep the digits of the page, with no rounding by a
  // floating-point type.
  EXPECT_EQ(json::write_compact(bundle.find("restricted_share_unlocks")->find("rows")->as_array()[0]),
            R"({"unlock_date":"2022-11-14","unlocked_shares_ten_thousand":"124831.56",)"
            R"("unlocked_market_value_hundred_million":"88.2556","listing_batch":"1",)"
            R"("announcement_date":"2019-11-14"})");
  // The last of the three observations. Its figures add up: 2810376.48 circulating plus 124831.56
  // restricted shares make the total of 2935208.04. The reason holds a fixed marker in place of
  // the GBK text.
  EXPECT_EQ(json::write_compact(bundle.find("share_structure")->find("changes")->as_array()[2]),
            R"({"effective_date":"2022-12-31","announcement_date":"2023-04-15","reason":"source-text-gbk-retained",)"
            R"("total_shares_ten_thousand":"2935208.04","circulating_a_shares_ten_thousand":"2810376.48",)"
            R"("restricted_a_shares_ten_thousand":"124831.56"})");
  // The dividend of 4.10 keeps its trailing zero because it is carried as text. The status column
  // gets the same fixed marker as the share change reason above.
  EXPECT_EQ(json::write_compact(bundle.find("corporate_actions")->find("dividends")->as_array()[0]),
            R"({"announcement_date":"2024-07-04","bonus_shares_per_ten":"0","capitalisation_shares_per_ten":"0",)"
            R"("cash_dividend_pre_tax_per_ten":"4.10","implementation_status":"source-text-gbk-retained",)"
            R"("ex_right_date":"2024-07-11","record_date":"2024-07-10"})");
}

TEST(SinaActionsProgramTest, FailedCategoriesAreEvidenceNotErrors) {
  // hfq answered 503, the share bonus redirected (a failure, never followed),
  // the structure request answered with a page it cannot decode, the unlocks
  // one byte over the cap; the qfq page alone decodes, typed by a lower-case
  // header.
  const tests::support::TempDir dir;
  // The cap of 2 MiB is 2097152 bytes, and this page has 2097153, the smallest size that must be
  // refused.
  tests::support::write_file(dir / "over.html", std::string(2'097'153, 'x'));
  // Each route fails in its own way, so each coverage detail can be traced to its cause. The 503
  // carries a page with a body, which must not be used, and following the redirect would send a
  // sixth request. The structure request gets the unlock page, a good response with the wrong
  // content.
  json::Array routes = {
      route(five_targets[0], response({{"content-type", "application/javascript"}}, factor_dir + "/qfq.js")),
      route(five_targets[1], response({}, corp_dir + "/sharebonus-600000.html", 503)),
      route(five_targets[2], response({{"Location", "https://" + market_centre + bonus_path + "?moved"}}, "", 302)),
      route(five_targets[3], response({{"Content-Type", "text/html; charset=gbk"}}, unlock_page)),
      route(five_targets[4], response({}, (dir / "over.html").string())),
  };
  FakeUpstream upstream = start(std::move(routes));
  ProgramResult result = run({"fetch", "sh600000", "30"}, upstream.base_url());
  Value bundle = tests::support::one_document(result);
  EXPECT_EQ(tests::fake_upstream::logged(upstream).size(), 5u);  // no retry, no redirect followed

  // The hfq failure alone makes the whole factor category unavailable, even though qfq decoded.
  // Likewise the single 302 is reported twice, because dividends and rights issues come from the
  // same page. Each detail names the address that was asked, not the redirect's target.
  EXPECT_EQ(coverage_of(bundle),
            (std::vector<std::string>{
                "adjustment-factors|unavailable|Sina returned HTTP 503 for https://" + finance + hfq_path,
                "dividends-bonus-shares|unavailable|Sina returned HTTP 302 for https://" + market_centre + bonus_path,
                "rights-issues|unavailable|Sina returned HTTP 302 for https://" + market_centre + bonus_path,
                "share-structure-changes|unavailable|Sina share-structure history contains no observations",
                "restricted-share-unlocks|unavailable|Sina response exceeds 2 MiB for https://" + market_centre +
                    unlock_path,
                "structured-equity-pledging|unavailable|No bounded structured Sina pledge dataset was verified; news "
                "text was not converted into facts.",
            }));
  // The qfq stream stays in the bundle although its category counts as unavailable. Its media type
  // shows that the header name is matched without regard to case.
  ASSERT_NE(bundle.find("qfq_factors"), nullptr);
  EXPECT_EQ(text_of(bundle.find("qfq_factors")->find("source")->find("media_type")), "application/javascript");
  // Parts that failed are left out of the bundle.
  for (std::string_view part : {"hfq_factors", "corporate_actions", "share_structure", "restricted_share_unlocks"}) {
    EXPECT_EQ(bundle.find(part), nullptr) << part;
  }
  // The structure page arrived but did not decode: it is kept raw.
  const auto& unparsed = bundle.find("unparsed_raw_sources")->as_array();
  // The count of one also shows what is not kept: the 503 page, the redirect and the oversized
  // page leave no raw source behind.
  ASSERT_EQ(unparsed.size(), 1u);
  EXPECT_EQ(text_of(unparsed[0].find("source_uri")), "https://" + market_centre + structure_path);
  EXPECT_EQ(text_of(unparsed[0].find("media_type")), "text/html; charset=gbk");
  // The effective date comes from decoding a page, so a page that did not decode has none, while
  // its digest and type are still recorded.
  EXPECT_EQ(unparsed[0].find("source_effective_at"), nullptr);
  EXPECT_EQ(text_of(unparsed[0].find("source_digest")), sha256_of_file(unlock_page));
  // Every qfq date but the placeholder misses from the absent hfq stream.
  std::vector<std::string> conflicts;
  // Shows that conflicts are worked out from the one stream that arrived: the missing hfq stream
  // counts as having no dates, so each dated qfq event is reported, newest first.
  for (const Value& c : bundle.find("conflicts")->as_array())
    conflicts.push_back(text_of(c.find("kind")) + " " + text_of(c.find("effective_date")));
  EXPECT_EQ(conflicts, (std::vector<std::string>{"qfq-date-missing-from-hfq 2024-07-11",
                                                 "qfq-date-missing-from-hfq 2023-07-20",
                                                 "qfq-date-missing-from-hfq 2022-07-21"}));
  std::vector<std::string> blockers = strings_of(bundle.find("readiness_blockers"));
  // Five standing blockers plus two that depend on this fetch. The ASSERT guards the indexes 5 and
  // 6 below, and those positions show that the extra blockers come after the standing ones.
  ASSERT_EQ(blockers.size(), 7u);
  EXPECT_EQ(blockers[5], "corporate-action-adjustment-conflicts-require-review");
  EXPECT_EQ(blockers[6], "one-or-more-sina-categories-unavailable");
}

TEST(SinaActionsProgramTest, NoNetworkStillPrintsABundle) {
  // A fake that is started and stopped leaves a port nobody listens on.
  std::string closed;
  {
    FakeUpstream gone = start({});
    // The address has to be copied out here, because the fake is destroyed at the end of this
    // block while the port number is still needed.
    closed = gone.base_url();
  }
  ProgramResult result = run({"fetch", "sz000001", "30"}, closed);
  Value bundle = tests::support::one_document(result);
  // Nothing reached a server: each category failed to open its client.
  const auto& coverage = bundle.find("coverage")->as_array();
  ASSERT_EQ(coverage.size(), 6u);
  // The sixth entry is left out of the loop: pledging is unavailable without any request and
  // carries its own fixed text, not a connection error.
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string detail = text_of(coverage[i].find("detail"));
    // Just the program's own prefix is compared, since the rest of the message describes the
    // connection failure and can differ between systems.
    EXPECT_TRUE(detail.starts_with("failed to create Sina HTTP client: ")) << detail;
  }
  // The five categories that failed and pledging, which is unavailable in any case.
  EXPECT_EQ(strings_of(bundle.find("unavailable_categories")).size(), 6u);
  // With no response received there is nothing to keep raw, and the member is still printed as an
  // empty array.
  EXPECT_EQ(json::write_compact(*bundle.find("unparsed_raw_sources")), "[]");
}

}  // namespace
