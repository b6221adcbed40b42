// kestrane_sina_regime against the fake upstream: usage and argument lines,
// configuration failures, the two endings (abort and exit status 1), breadth
// from a saved snapshot, each live command with the fixtures, the probe and
// import bundles, and two processes drawing on one store's request budget.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using ashare::digest::sha256_digest;
using json::Array;
using json::Value;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::file_response;
using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;
using tests::fake_upstream::RecordedRequest;
using tests::support::Environment;
using tests::support::expect_aborted_with;
using tests::support::one_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::run_program;
using tests::support::TempDir;
using Strings = std::vector<std::string>;

// The directory comes from a compile-time macro, so the tests find their data whatever directory
// they are run from.
const std::string fixtures = KESTRANE_FIXTURES_DIR;
const std::string market_fixtures = fixtures + "/vip.stock.finance.sina.com.cn";
const std::string catalog_file = market_fixtures + "/getHQNodes-sw1-31.json";
const std::string bank_page_file = market_fixtures + "/sw1_480000-page-1.json";
const std::string hs_a_file = market_fixtures + "/hs_a-page-three-rows.json";
const std::string snapshot_file = fixtures + "/snapshots/a-share-20240115.json";
const Strings index_symbols = {"sh000001", "sz399001", "sz399006"};

// Compared as the complete output of a refused call, including its final newline. The other
// expected lines in these tests are written without one and have it added where they are compared.
const std::string usage =
    "Usage:\n"
    "  kestrane_sina_regime catalog [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime broad <YYYY-MM-DD> [SESSIONS] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime breadth <YYYY-MM-DD> [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime breadth-snapshot <YYYY-MM-DD> <SNAPSHOT_JSON>\n"
    "  kestrane_sina_regime industry <YYYY-MM-DD> <NODE> <NAME> [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime probe <YYYY-MM-DD> <NODE> <NAME> [SESSIONS] [MAX_PAGES] [REQUESTS_PER_MINUTE]\n"
    "  kestrane_sina_regime import <YYYY-MM-DD> [MAX_INDUSTRIES] [MAX_PAGES] [SESSIONS] [REQUESTS_PER_MINUTE]\n";

// The host name is the first segment of the path, which lets one fake upstream on one base URL
// stand for both hosts the program talks to.
const std::string market = "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/";
const std::string catalog_target = market + "Market_Center.getHQNodes";

// Serves both as a route key and as an expected log entry, so the order and spelling of the query
// parameters matter. A change in how the program builds this request shows up as a mismatch here.
std::string page_target(const std::string& node, int page) {
  return market + "Market_Center.getHQNodeData?page=" + std::to_string(page) +
         "&num=100&sort=symbol&asc=1&node=" + node + "&symbol=&_s_r_a=page";
}

// The default of 80 is the history length the program asks for when SESSIONS is left out; the
// probe and import tests depend on that.
std::string kline_target(const std::string& symbol, int sessions = 80) {
  return "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" + symbol +
         "&scale=240&ma=no&datalen=" + std::to_string(sessions);
}

// Each route gets a list with a single response. The two-process test asks for each index history
// twice, so it relies on that one response answering repeated requests.
Value route(const std::string& target, Value response, bool prefix = false) {
  return tests::fake_upstream::get_route(target, Array{std::move(response)}, prefix);
}

// Every source of the program from the fixtures: the catalog, the hs_a page,
// the bank industry page (every other industry node an empty page) and the
// three index histories.
Array fixture_routes() {
  // The bank's target also begins with the sw1_ prefix of the last route. The exact route is
  // listed before it, and the bank tests need the exact one to win, or they would receive an empty
  // page. The prefix includes page=1, so a second page of an industry has no route.
  Array routes = {route(catalog_target, file_response(catalog_file)),
                  route(page_target("hs_a", 1), file_response(hs_a_file)),
                  route(page_target("sw1_480000", 1), file_response(bank_page_file)),
                  route(market + "Market_Center.getHQNodeData?page=1&num=100&sort=symbol&asc=1&node=sw1_",
                        bytes_response(200, "[]"), true)};
  // These routes cover a length of 80 only. A test that passes another SESSIONS value and expects
  // data needs routes of its own.
  for (const std::string& symbol : index_symbols) {
    routes.push_back(
        route(kline_target(symbol, 80), file_response(fixtures + "/quotes.sina.cn/kline-" + symbol + "-80.json")));
  }
  return routes;
}

// Throws because a helper that returns a value cannot use the fatal ASSERT macros. GoogleTest
// reports the exception as a failure of the calling test, with the upstream's own message.
FakeUpstream start(Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

// Without a store unless one is named.
ProgramResult regime(const FakeUpstream& upstream, const Strings& args,
                     std::optional<std::string> store = std::nullopt) {
  // Both variables are listed on every run, so each test states whether a store is in use instead
  // of leaving it to the environment the tests were started from.
  Environment env = {{"KESTRANE_UPSTREAM", upstream.base_url()}, {"KESTRANE_MARKET_DB", store}};
  return run_program("kestrane_sina_regime", args, {}, env);
}

// The counterpart of expect_aborted_with: the process must end by a normal exit, not by a signal.
// The message is expected on standard output, with nothing on standard error.
void expect_exit_1(const ProgramResult& r, const std::string& line) {
  EXPECT_TRUE(r.exited) << r.out;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(r.err, "");
}

// Copies the items in order, so that a comparison checks the sequence as well as the contents.
Strings strings(const Value& array) {
  Strings out;
  for (const Value& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Throws where a plain find would give a null pointer, so an absent member fails one test by name
// instead of crashing the whole binary. The result refers into the object passed in, which must
// therefore outlive it.
const Value& at(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member == nullptr) throw std::runtime_error("no member " + std::string(key));
  return *member;
}

// ---- Arguments and configuration ------------------------------------------------------

TEST(SinaRegimeProgram, ArgumentsAreCheckedBeforeAnyRequest) {
  // No routes are needed, because each call below has to end before it sends anything. The log
  // check at the end covers all of them together.
  FakeUpstream upstream = start({});
  // A missing command prints the usage, while an unknown one is named in a line of its own.
  // Command names are case-sensitive, so "Catalog" is unknown.
  expect_aborted_with(regime(upstream, {}), usage);
  expect_aborted_with(regime(upstream, {"status"}), "unknown kestrane_sina_regime command: status\n");
  expect_aborted_with(regime(upstream, {"Catalog"}), "unknown kestrane_sina_regime command: Catalog\n");
  // Each command is tried with one argument too many and, where it requires arguments, with too
  // few. The placeholder "d" is no date, yet the answer is still the usage text: the count is
  // judged before any value.
  for (const Strings& args : {Strings{"catalog", "30", "x"}, Strings{"broad"}, Strings{"broad", "d", "80", "30", "x"},
                              Strings{"breadth"}, Strings{"breadth", "d", "30", "x"}, Strings{"breadth-snapshot", "d"},
                              Strings{"breadth-snapshot", "d", "f", "x"}, Strings{"industry", "d", "n"},
                              Strings{"industry", "d", "n", "m", "1", "2", "x"}, Strings{"probe", "d", "n"},
                              Strings{"probe", "d", "n", "m", "1", "2", "3", "x"}, Strings{"import"},
                              Strings{"import", "d", "1", "2", "3", "4", "x"}}) {
    expect_aborted_with(regime(upstream, args), usage);
  }
  struct Case {
    Strings args;
    std::string line;
  };
  // Integers are read strictly: a fraction, a leading space and a number beyond 32 bits such as
  // 99999999999 all get the same answer as a word. Values that do parse then meet their range,
  // with 0 and 32 lying just outside 1 to 31, and 0 and 31 just outside 1 to 30. The request rate
  // is refused as a configuration failure, with its own prefix.
  for (const Case& c : {
           Case{{"breadth", "2024-12-20", "fast"}, "REQUESTS_PER_MINUTE must be an integer"},
           Case{{"broad", "2024-12-20", "99999999999"}, "SESSIONS must be an integer"},
           Case{{"industry", "2024-12-20", "sw1_480000", "银行", "1.5"}, "MAX_PAGES must be an integer"},
           Case{{"probe", "2024-12-20", "sw1_480000", "银行", "80", "2", " 30"},
                "REQUESTS_PER_MINUTE must be an integer"},
           Case{{"import", "2024-12-20", "x"}, "MAX_INDUSTRIES must be an integer"},
           // The pages argument is read before the industries' range is checked.
           Case{{"import", "2024-12-20", "40", "many"}, "MAX_PAGES must be an integer"},
           Case{{"import", "2024-12-20", "0"}, "MAX_INDUSTRIES must be between 1 and 31"},
           Case{{"import", "2024-12-20", "32", "1", "80", "30"}, "MAX_INDUSTRIES must be between 1 and 31"},
           Case{{"catalog", "0"},
                "Kestrane Sina regime configuration failed: requests_per_minute must be between 1 and 30"},
           Case{{"breadth", "2024-12-20", "31"},
                "Kestrane Sina regime configuration failed: requests_per_minute must be between 1 and 30"},
       }) {
    expect_aborted_with(regime(upstream, c.args), c.line + "\n");
  }
  expect_aborted_with(regime(upstream, {"catalog"}, std::string("")),
                      "Kestrane Sina regime configuration failed: failed to open shared provider rate store: "
                      "market-store path must not be blank\n");
  // Checked once, after all the calls, so a request sent by any one of them fails the test.
  EXPECT_TRUE(logged(upstream).empty());
}

TEST(SinaRegimeProgram, ARangeErrorOfTheFetchEndsWithStatusOneAndClosesTheStore) {
  FakeUpstream upstream = start({});
  TempDir dir;
  const std::string db = (dir / "market.sqlite").string();
  // 60 parses as an integer and is one below the minimum, so the refusal comes from the fetch and
  // not from argument reading. By then the store has been opened, which is why its file exists
  // afterwards.
  expect_exit_1(regime(upstream, {"broad", "2024-12-20", "60"}, db), "proxy sessions must be between 61 and 1023");
  // A cleanly closed WAL store leaves no log file behind.
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  // The node has five digits after sw1_, one short of the required six.
  expect_exit_1(regime(upstream, {"industry", "2024-12-20", "sw1_12345", "银行"}, db),
                "market node must be hs_a or sw1_ plus six digits");
  // This run names no store, so the log file check that follows still concerns the industry run
  // before it.
  expect_exit_1(regime(upstream, {"industry", "2024-12-20", "sw1_480000", "银行", "0"}),
                "max_pages must be between 1 and 100");
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_TRUE(logged(upstream).empty());
}

// ---- Breadth from a saved snapshot ------------------------------------------------------

TEST(SinaRegimeProgram, BreadthFromASnapshotOpensNoStoreAndSendsNothing) {
  FakeUpstream upstream = start({});
  TempDir dir;
  // The store is named on purpose. Only then does the missing file at the end show that this
  // command leaves the setting unused.
  const std::string db = (dir / "never.sqlite").string();
  const ProgramResult run = regime(upstream, {"breadth-snapshot", "2024-01-15", snapshot_file}, db);
  const Value out = one_document(run);
  // One compact line: no spaces, "/" unescaped.
  EXPECT_EQ(json::write_compact(out) + "\n", run.out);
  // The lists are compared in order, so moving a member within the output fails here just as
  // adding or dropping one does.
  EXPECT_EQ(tests::support::keys_of(out),
            (Strings{"contract", "coverage_scope", "source_effective_session", "requests_per_minute", "rows_observed",
                     "valid_identity_rows", "priced_rows", "advancing", "declining", "unchanged", "missing_or_unpriced",
                     "advancing_share_of_directional", "advancing_share_of_priced", "provenance", "component_complete",
                     "missing_components", "recommendation_eligible"}));
  EXPECT_EQ(tests::support::keys_of(at(out, "provenance")),
            (Strings{"provider_id", "source_class", "source_uri", "attribution", "permission_status",
                     "source_effective_session", "retrieved_at_unix_ms", "digest_scope", "source_digest"}));
  EXPECT_EQ(at(out, "contract").as_string(), "kestrane.sina-full-a-share-breadth-evidence.v1");
  EXPECT_TRUE(at(out, "component_complete").as_bool());
  EXPECT_TRUE(at(out, "missing_components").as_array().empty());
  EXPECT_EQ(at(out, "coverage_scope").as_string(), "complete Sina hs_a pagination");
  const Value& provenance = at(out, "provenance");
  EXPECT_EQ(at(provenance, "digest_scope").as_string(), "normalized-sina-hs-a-rows");
  // A fixed instant, 07:15 UTC on 2024-01-15, so it has to come from the saved data and not from
  // the clock at the time of the run. It is written as a string, not as a number.
  EXPECT_EQ(at(provenance, "retrieved_at_unix_ms").as_string(), "1705302900000");
  const Value saved = json::parse(read_file(snapshot_file)).value();
  // The digest covers a small document rebuilt from the snapshot, not the bytes of the file. The
  // session goes in first, in its dashed form, and the rows second; the order counts because the
  // compact text is what gets hashed.
  Value digested;
  digested.set("session", "2024-01-15");
  digested.set("rows", at(saved, "rows"));
  EXPECT_EQ(at(provenance, "source_digest").as_string(), sha256_digest(json::write_compact(digested)));
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_TRUE(logged(upstream).empty());
}

TEST(SinaRegimeProgram, SnapshotFailureLines) {
  FakeUpstream upstream = start({});
  TempDir dir;
  const std::string text = read_file(snapshot_file);
  tests::support::write_file(dir / "empty.json", "");
  tests::support::write_file(dir / "array.json", "[]");
  // The date and its quotes are ten characters, replaced by ten others. The session argument
  // 2024-01-1a used further down has the letter in the same place, so file and argument still
  // agree and the run gets past the provenance check. If the fixture lacked this date, replace
  // would throw and the test would fail.
  std::string odd = text;
  odd.replace(odd.find("\"20240115\""), 10, "\"2024011a\"");
  tests::support::write_file(dir / "odd.json", odd);
  const auto path = [&](const char* name) { return (dir / name).string(); };

  // The session is judged before the file is looked for.
  expect_aborted_with(regime(upstream, {"breadth-snapshot", "20240115", path("absent.json")}),
                      "breadth snapshot session must use YYYY-MM-DD\n");
  // The end of this line is the reason for the failed read, so only its beginning is compared. 134
  // is the shell's status for an abort: 128 plus signal 6.
  const ProgramResult absent = regime(upstream, {"breadth-snapshot", "2024-01-15", path("absent.json")});
  EXPECT_TRUE(absent.out.starts_with("Sina breadth snapshot read failed: ")) << absent.out;
  EXPECT_EQ(absent.shell_status(), 134);
  expect_aborted_with(regime(upstream, {"breadth-snapshot", "2024-01-15", path("empty.json")}),
                      "Sina breadth snapshot is not valid JSON\n");
  expect_aborted_with(regime(upstream, {"breadth-snapshot", "2024-01-15", path("array.json")}),
                      "Sina breadth snapshot does not match its contract\n");
  // The file is sound but belongs to the 15th, so asking for the 16th is a provenance failure and
  // not one of shape.
  expect_aborted_with(regime(upstream, {"breadth-snapshot", "2024-01-16", snapshot_file}),
                      "Sina breadth snapshot provenance contract is invalid\n");
  // Shape and date agree, the normaliser refuses the letter: status 1.
  expect_exit_1(regime(upstream, {"breadth-snapshot", "2024-01-1a", path("odd.json")}),
                "breadth session must use YYYY-MM-DD");
}

// ---- Live commands ------------------------------------------------------------------------

TEST(SinaRegimeProgram, TheCatalogAndItsFailure) {
  FakeUpstream upstream = start(fixture_routes());
  const Value out = one_document(regime(upstream, {"catalog"}));
  EXPECT_EQ(at(out, "contract").as_string(), "kestrane.sina-industry-catalog-evidence.v1");
  const Array& industries = at(out, "industries").as_array();
  // Fatal on a mismatch, because the lines below index into the array.
  ASSERT_EQ(industries.size(), 31u);
  EXPECT_EQ(at(industries[16], "industry_name").as_string(), "银行");
  EXPECT_EQ(at(industries[16], "node").as_string(), "sw1_480000");
  EXPECT_TRUE(at(out, "component_complete").as_bool());
  // The catalog's digest is taken over the response body exactly as received, unlike the
  // snapshot's digest of normalised rows.
  EXPECT_EQ(at(at(out, "provenance"), "source_digest").as_string(), sha256_digest(read_file(catalog_file)));

  // The status is 200, so the transfer itself succeeds and the failure comes from reading the
  // body.
  FakeUpstream broken = start({route(catalog_target, bytes_response(200, "<html>"))});
  expect_aborted_with(regime(broken, {"catalog"}),
                      "Sina industry catalog failed: Sina industry catalog is not valid JSON\n");
}

TEST(SinaRegimeProgram, LiveBreadthAndOneIndustry) {
  FakeUpstream upstream = start(fixture_routes());
  const Value breadth = one_document(regime(upstream, {"breadth", "2024-12-20"}));
  // The live rows carry no session date of their own, so a live breadth stays incomplete even when
  // its pages were all read. The saved snapshot has a date and counts as complete.
  EXPECT_EQ(strings(at(breadth, "missing_components")), Strings{"source-session-date-not-explicit-in-sina-hs-a-rows"});
  EXPECT_FALSE(at(breadth, "component_complete").as_bool());
  EXPECT_EQ(at(breadth, "rows_observed").as_double(), 3);
  // Hashed twice: first the page body, then the text of that digest. This holds even though there
  // is only one page.
  EXPECT_EQ(at(at(breadth, "provenance"), "source_digest").as_string(),
            sha256_digest(sha256_digest(read_file(hs_a_file))));

  const Value bank = one_document(regime(upstream, {"industry", "2024-12-20", "sw1_480000", "银行", "3", "30"}));
  EXPECT_EQ(at(at(bank, "definition"), "industry_name").as_string(), "银行");
  EXPECT_EQ(at(bank, "priced_rows").as_double(), 3);
  EXPECT_EQ(at(bank, "advancing").as_double(), 1);
  EXPECT_EQ(at(bank, "declining").as_double(), 1);
  EXPECT_EQ(at(bank, "unchanged").as_double(), 1);
  // The three changes add up to -0.5, which gives a mean of about -0.167. The comparison is exact,
  // so the program must add first and divide once; averaging in another order could differ in the
  // last bit.
  EXPECT_EQ(at(bank, "equal_weight_change_percent").as_double(), -0.5 / 3);
  EXPECT_EQ(at(at(bank, "mappings").as_array()[1], "security_name").as_string(), "工商银行");
  EXPECT_EQ(at(at(bank, "provenance"), "source_digest").as_string(),
            sha256_digest(sha256_digest(read_file(bank_page_file))));
  // Each command sent a single request. Three rows are fewer than the 100 asked for, so paging
  // ends after page 1 although the industry call allowed three pages.
  EXPECT_EQ(logged_targets(upstream), (Strings{page_target("hs_a", 1), page_target("sw1_480000", 1)}));
}

TEST(SinaRegimeProgram, TheProbeBundlesOneIndustryWithoutBreadth) {
  FakeUpstream upstream = start(fixture_routes());
  const Value out = one_document(regime(upstream, {"probe", "2024-12-20", "sw1_480000", "银行"}));
  EXPECT_EQ(at(out, "contract").as_string(), "kestrane.sina-regime-industry-bundle.v1");
  EXPECT_EQ(out.find("breadth"), nullptr);
  // The probe leaves breadth out by design, yet still records that as a failure, and the same text
  // comes first among the missing components. A reader of the bundle cannot mistake it for a full
  // import.
  EXPECT_EQ(strings(at(out, "acquisition_failures")), Strings{"breadth-not-requested-by-bounded-probe"});
  EXPECT_FALSE(at(out, "regime_inputs_complete").as_bool());
  EXPECT_FALSE(at(out, "industry_inputs_complete").as_bool());
  EXPECT_EQ(strings(at(out, "missing_components")),
            (Strings{"breadth-not-requested-by-bounded-probe", "complete-a-share-breadth", "all-sina-sw1-industries",
                     "complete-sina-industry-policy-inputs"}));
  const Value& broad = at(out, "broad_market");
  EXPECT_TRUE(at(broad, "component_complete").as_bool());
  EXPECT_EQ(at(broad, "proxies").as_array().size(), 3u);
  const Value& industry = at(out, "industries").as_array().at(0);
  // Four parts joined by line feeds: the broad market's digest, a fixed text in the place of
  // breadth, the catalog's digest and the industry's digest. The fixed text makes the absence of
  // breadth part of what is hashed.
  EXPECT_EQ(at(out, "bundle_digest").as_string(),
            sha256_digest(std::string(at(broad, "bundle_digest").as_string()) + "\nmissing:breadth\n" +
                          std::string(at(at(at(out, "catalog"), "provenance"), "source_digest").as_string()) + "\n" +
                          std::string(at(at(industry, "provenance"), "source_digest").as_string())));
  // The order is part of the expectation: index histories first, then the catalog, then the
  // industry. No hs_a page is requested.
  EXPECT_EQ(logged_targets(upstream),
            (Strings{kline_target("sh000001"), kline_target("sz399001"), kline_target("sz399006"), catalog_target,
                     page_target("sw1_480000", 1)}));
}

TEST(SinaRegimeProgram, AnImportWhoseIndustriesAllFailStillPrintsItsBundle) {
  FakeUpstream upstream = start(fixture_routes());
  // A page limit of 0 parses as an integer and is refused only when an industry is fetched. The
  // industry command ends on that error; the import records it against each of the two nodes and
  // carries on.
  const Value out = one_document(regime(upstream, {"import", "2024-12-20", "2", "0"}));
  EXPECT_TRUE(at(out, "industries").as_array().empty());
  EXPECT_EQ(strings(at(out, "acquisition_failures")), (Strings{"sw1_110000: max_pages must be between 1 and 100",
                                                               "sw1_220000: max_pages must be between 1 and 100",
                                                               "bounded-import-did-not-request-all-industries"}));
  const Strings missing = strings(at(out, "missing_components"));
  EXPECT_EQ(missing.back(), "all-sina-sw1-industries");
  EXPECT_NE(out.find("breadth"), nullptr);
  EXPECT_FALSE(at(out, "regime_inputs_complete").as_bool());
  // Breadth is fetched before the catalog and is not subject to the industries' page limit. No
  // industry page appears, since both were refused before sending.
  EXPECT_EQ(logged_targets(upstream), (Strings{kline_target("sh000001"), kline_target("sz399001"),
                                               kline_target("sz399006"), page_target("hs_a", 1), catalog_target}));
}

TEST(SinaRegimeProgram, AnImportUnderTheSharedLease) {
  FakeUpstream upstream = start(fixture_routes());
  TempDir dir;
  const std::string db = (dir / "market.sqlite").string();
  // The first node in the catalog is answered by the prefix route with an empty page. That still
  // counts as an industry obtained, so the only failure listed is the limit on their number.
  const Value out = one_document(regime(upstream, {"import", "2024-12-20", "1"}, db));
  const Array& industries = at(out, "industries").as_array();
  ASSERT_EQ(industries.size(), 1u);
  EXPECT_EQ(at(at(industries[0], "definition"), "node").as_string(), "sw1_110000");
  EXPECT_EQ(strings(at(out, "acquisition_failures")), Strings{"bounded-import-did-not-request-all-industries"});
  // Three index histories, one hs_a page, the catalog and one industry page.
  EXPECT_EQ(logged(upstream).size(), 6u);
  // Closed before exit: a cleanly closed WAL store leaves no log file behind.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  // The store's count must equal the number of requests the upstream saw, so each of them was
  // drawn from the budget. The owner left in the row is the label of the last request.
  EXPECT_EQ(tests::support::sqlite_rows(db, "SELECT requests_used, lease_owner FROM provider_rate_limit"),
            (std::vector<tests::support::Row>{{"6", "sina-regime-sw1_110000-page-1-attempt-1"}}));
}

TEST(SinaRegimeProgram, AnIllFormedSessionCostsTheRequestsBeforeIt) {
  FakeUpstream upstream = start(fixture_routes());
  // The month lacks its leading zero. The index histories are fetched without objection, and
  // breadth refuses the session only after its page has arrived, so four requests are spent and
  // the catalog is never asked for.
  expect_exit_1(regime(upstream, {"import", "2024-7-24"}), "breadth session must use YYYY-MM-DD");
  EXPECT_EQ(logged_targets(upstream), (Strings{kline_target("sh000001"), kline_target("sz399001"),
                                               kline_target("sz399006"), page_target("hs_a", 1)}));
}

// ---- One budget for two processes -----------------------------------------------------------

TEST(SinaRegimeProgram, TwoProcessesOnOneStoreStayWithinItsBudget) {
  FakeUpstream upstream = start(fixture_routes());
  TempDir dir;
  const std::string db = (dir / "market.sqlite").string();
  // Another program has used 27 of the minute's 30 requests; its window ends
  // in five seconds.
  const std::int64_t window = tessary::program::now_unix_ms() - 55000;
  {
    // Opening through MarketStore creates the table that the insert needs. The inner block closes
    // this connection before the two processes start.
    auto store = ashare::market_store::MarketStore::open(db);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // The values are given by position, so a change to the table's columns has to be carried over
    // here.
    const std::string seed = "INSERT INTO provider_rate_limit VALUES ('sina-finance-permissioned', 30, " +
                             std::to_string(window) + ", 27, 0, 'kestrane-sync')";
    ASSERT_EQ(sqlite3_exec(store->connection(), seed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Forced onto threads of their own, so that the two processes really compete for the store. A
  // deferred task would not start until get is called, and the runs would follow one another.
  auto first = std::async(std::launch::async, [&] { return regime(upstream, {"broad", "2024-12-20"}, db); });
  auto second = std::async(std::launch::async, [&] { return regime(upstream, {"broad", "2024-12-20"}, db); });
  // Both results are collected before the loop body runs, so neither process is still working when
  // the log is read.
  for (const ProgramResult& r : {first.get(), second.get()}) {
    const Value out = one_document(r);
    EXPECT_TRUE(at(out, "component_complete").as_bool()) << r.out;
  }
  // Six requests, of which only three could be granted in the old window: the
  // other three opened and filled the new one.
  const auto sent = logged(upstream);
  ASSERT_EQ(sent.size(), 6u);
  int before_window_end = 0;
  for (const RecordedRequest& r : sent) before_window_end += r.time_unix_ms < window + 60000 ? 1 : 0;
  // An upper bound, because a request granted just before the window ends may reach the upstream
  // after it.
  EXPECT_LE(before_window_end, 3);
  const auto rows =
      tests::support::sqlite_rows(db, "SELECT requests_used, window_started_at_unix_ms FROM provider_rate_limit");
  ASSERT_EQ(rows.size(), 1u);
  // The count began again at zero with the new window: six requests less the three taken from the
  // old one. This needs both processes to start drawing within the five seconds that were left.
  EXPECT_EQ(rows[0][0], "3");
  // A null start time would become 0 and fail the comparison instead of throwing.
  EXPECT_GE(std::stoll(rows[0][1].value_or("0")), window + 60000);
}

}  // namespace
