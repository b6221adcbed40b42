// kestrane_sina_enrichment_import against a seeded store and the fake
// upstream: every refused command line (before the store is opened), the
// blocked report, the wait loop ending ready, the candidate loop going on past
// a failed candidate, the file-system endings, and one full import at the
// providers' 30 requests a minute that is killed between fetches, resumed,
// and run a third time without a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/kestrane_sina_enrichment_import/enrichment_store.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
namespace fs = std::filesystem;
using json::Value;
using tests::enrichment::seed_store;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::support::BackgroundProgram;
using tests::support::expect_aborted_with;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::Row;
using tests::support::run_program;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

const std::string fixtures = KESTRANE_FIXTURES_DIR;

// Written out here, not taken from the program, so that a change of the text
// fails the tests.
const std::string usage =
    "Usage: kestrane_sina_enrichment_import <DB> <RAW_ROOT> <COMPLETED_THROUGH> <MAX_CANDIDATES> <DISCLOSURE_START> "
    "<DISCLOSURE_END> [REQUESTS_PER_MINUTE] [POLL_SECONDS] [SELECTION_JSON]\n"
    "\n"
    "POLL_SECONDS=0 returns before full-universe daily history completes.\n"
    "A positive value waits and rechecks without issuing provider requests.\n"
    "MAX_CANDIDATES is an explicit acquisition budget, not a policy threshold.\n"
    "SELECTION_JSON binds acquisition to its unique candidates[].symbol values.\n";

// What a run printed: its plain lines, then the one indented document.
struct Printed {
  std::vector<std::string> lines;
  Value document;
};

// Splits the output at the first line that begins with an opening brace and parses from there on
// as JSON. A run that wrote to stderr or did not exit with 0 is recorded as a failure, but the
// split still goes on, and `document` keeps its default value if the parse fails.
Printed printed(const ProgramResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out;
  Printed out;
  std::size_t at = 0;
  while (at < r.out.size() && r.out[at] != '{') {
    const std::size_t end = r.out.find('\n', at);
    // Without this break an unfinished last line would make `at` npos + 1, which wraps to 0, and
    // the loop would start over for ever.
    if (end == std::string::npos) break;
    out.lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  auto document = json::parse(r.out.substr(at));
  EXPECT_TRUE(document) << r.out;
  if (document) out.document = std::move(*document);
  return out;
}

std::vector<std::string> strings(const Value* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const Value& v : array->as_array()) out.emplace_back(v.as_string());
  return out;
}

// The files end in a line feed that is not part of the recorded digest, so it is cut off before
// hashing; the ledger's source_digest values are compared with this result. The check for an empty
// text keeps size() - 1 from wrapping.
std::string digest_of_file(const fs::path& path) {
  const std::string text = read_file(path);
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << path;
  return ashare::digest::sha256_digest(text.substr(0, text.empty() ? 0 : text.size() - 1));
}

// The fake's address reaches the programs through the inherited environment.
class EnrichmentImportTest : public tests::fake_upstream::UpstreamTest {
 protected:
  // The six required arguments, with the date that the tests seed their history through. Tests
  // needing the optional ones append them in order: rate, poll seconds, selection file. The
  // default disclosure window, 2024-02-21 to 2024-03-31, is well inside the 366 days the program
  // allows.
  std::vector<std::string> args(std::string max = "1", std::string start = "2024-02-21",
                                std::string end = "2024-03-31") const {
    return {db().string(), root().string(), "2024-12-23", std::move(max), std::move(start), std::move(end)};
  }
  ProgramResult run(const std::vector<std::string>& arguments) {
    return run_program("kestrane_sina_enrichment_import", arguments);
  }

  fs::path db() const { return dir_ / "market.sqlite"; }
  fs::path root() const { return dir_ / "enrichment"; }
  fs::path file(std::string_view dataset, std::string_view symbol) const {
    return root() / dataset / (std::string(symbol) + ".json");
  }
  fs::path batch_file() const { return root() / "accessibility" / "selected-batch.json"; }

  // A file of another run, reused as it is: nothing reads it.
  void keep(const fs::path& path) const { write_file(path, "{\"kept\":true}\n"); }
  // With all three files in place a candidate counts as imported without a request, which lets a
  // test run the loop without waiting for the rate pauses.
  void keep_all(std::string_view symbol) const {
    for (const char* dataset : {"fundamentals", "actions", "disclosures"}) keep(file(dataset, symbol));
  }

  // Row order is insertion order, which the import test relies on when it indexes rows: column 3
  // is raw_path and column 4 is source_digest.
  std::vector<Row> ledger() const {
    return sqlite_rows(db(),
                       "SELECT dataset, policy_category, symbol, raw_path, source_digest, evidence_state "
                       "FROM evidence_artifact ORDER BY rowid");
  }

  TempDir dir_;
};

// ---- Command line ---------------------------------------------------------------

TEST_F(EnrichmentImportTest, EveryRefusedCommandLineAbortsBeforeTheStoreIsOpened) {
  const fs::path selection = dir_ / "selection.json";
  // Six acceptable arguments, then `tail` as the optional ones, so a row of the table names only
  // what it spoils. MAX_CANDIDATES and the disclosure dates are fixed here; rows that need other
  // values for them spell out the whole list.
  auto with = [&](std::vector<std::string> tail, std::string through = "2024-12-23") {
    std::vector<std::string> out = {db().string(), root().string(), std::move(through),
                                    "3",           "2024-10-01",    "2024-12-23"};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string selection_text;  // written to selection.json when not empty
    std::string out;
  };
  // Five arguments, one fewer than the six required; the usage text is expected for this and for
  // ten, one more than the nine allowed.
  std::vector<std::string> five = with({});
  five.pop_back();
  const std::string sel = selection.string();
  const std::string rate =
      "Kestrane fundamentals configuration failed: Sina fundamentals requests_per_minute must be between 1 and 30\n";
  // Rows with two faults pin the order of the checks: a rate of 0 beside the poll value `soon`
  // must report the poll value. Limits are tried just past their edge: 2147483648 is one more than
  // a signed 32-bit integer holds, and 2147484 seconds are 2147484000 ms, above 2147483647, while
  // 2147483 seconds would fit. The row with 20241223 names a selection file that no earlier row
  // has written, so it also shows that the date is judged before the file is read.
  const std::vector<Case> cases = {
      {five, "", usage},
      {with({"30", "0", sel, "extra"}), "", usage},
      // MAX_CANDIDATES first: a bad POLL_SECONDS after it is never read.
      {{db().string(), root().string(), "2024-12-23", "three", "2024-10-01", "2024-12-23", "30", "x"},
       "",
       "MAX_CANDIDATES must be an integer\n"},
      {{db().string(), root().string(), "2024-12-23", "2147483648", "a", "b"},
       "",
       "MAX_CANDIDATES must be an integer\n"},
      {with({"1.5"}), "", "REQUESTS_PER_MINUTE must be an integer\n"},
      {with({"30", "-1"}), "", "POLL_SECONDS must not be negative\n"},
      {with({"30", "soon"}), "", "POLL_SECONDS must be an integer\n"},
      // Its milliseconds would not fit the signed 32-bit timer count.
      {with({"30", "2147484"}), "", "POLL_SECONDS must be at most 2147483\n"},
      {with({}, "2024/12/23"), "", "COMPLETED_THROUGH must be a YYYY-MM-DD date\n"},
      {with({}, "2024-02-30"), "", "COMPLETED_THROUGH must be a YYYY-MM-DD date\n"},
      {with({"30", "0", sel}, "20241223"), "", "COMPLETED_THROUGH must be a YYYY-MM-DD date\n"},
      {with({"30", "0", (dir_ / "absent.json").string()}), "",
       "Kestrane could not read enrichment selection: " + (dir_ / "absent.json").string() +
           ": No such file or directory\n"},
      {with({"30", "0", sel}), "{\"candidates\": [", "Kestrane enrichment selection is not valid JSON\n"},
      {with({"30", "0", sel}), "{\"candidates\": {}}",
       "Kestrane enrichment selection must contain a candidates array\n"},
      // Elements in order: the missing symbol comes before the repeat.
      {with({"30", "0", sel}), R"({"candidates": [{"symbol": "sh600000"}, {"name": "x"}, {"symbol": "sh600000"}]})",
       "Kestrane enrichment selection candidate is missing symbol\n"},
      {with({"30", "0", sel}), R"({"candidates": [{"symbol": "sh600000"}, {"symbol": "sh600000"}]})",
       "Kestrane enrichment selection contains duplicate symbol sh600000\n"},
      {with({"30", "0", sel}), R"({"contract": "x", "candidates": []})",
       "Kestrane enrichment selection must not be empty\n"},
      // The rate is judged last, as the candidates' clients are made (the
      // accessibility client takes the same range).
      {with({"-1"}), "", rate},
      {with({"0", "soon"}), "", "POLL_SECONDS must be an integer\n"},
      {with({"31", "0", sel}), R"({"candidates": [{"symbol": "sh600000"}]})", rate},
  };
  for (const Case& c : cases) {
    if (!c.selection_text.empty()) write_file(selection, c.selection_text);
    const ProgramResult r = run(c.args);
    SCOPED_TRACE(c.out);
    expect_aborted_with(r, c.out);
    // Nothing seeds a store in this test, so a database or root found here would have been created
    // by a refused run.
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_FALSE(fs::exists(root()));
  }
}

TEST_F(EnrichmentImportTest, AStoreThatCannotBeOpenedIsItsOwnLine) {
  // A directory at the database path makes the open fail after the arguments have passed. The
  // reason after the prefix is the store's own text, so the test checks the prefix and that the
  // first line feed is also the last character.
  fs::create_directories(db());
  const ProgramResult r = run(args());
  EXPECT_TRUE(r.signaled && r.signal == SIGABRT);
  EXPECT_TRUE(r.out.starts_with("Kestrane enrichment store failed to open: ")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

// ---- Readiness ------------------------------------------------------------------

TEST_F(EnrichmentImportTest, HistoryNotReadyPrintsTheBlockedReportAndTouchesNothing) {
  // The three symbols separate the two readiness rules. Without a selection the expected counts
  // are 2 of 3: sz000001 passes with 119 bars because it has a cursor, and bj830799 has none. With
  // a selection the bars are counted too, so only sh600000 with 130 is ready.
  seed_store(db(), {{"sh600000", 130}, {"sz000001", 119}, {"bj830799", 0}}, "2024-12-23");
  start({});
  const ProgramResult universe = run(args());
  EXPECT_EQ(universe.out,
            "{\n"
            "  \"contract\": \"kestrane.sina-selective-enrichment-import.v1\",\n"
            "  \"state\": \"blocked-on-price-history\",\n"
            "  \"history_ready\": 2,\n"
            "  \"history_expected\": 3,\n"
            "  \"history_blockers\": [\n"
            "    \"global-history-cursors-incomplete\"\n"
            "  ],\n"
            "  \"follows_policy\": false,\n"
            "  \"recommendation_eligible\": false\n"
            "}\n");
  EXPECT_TRUE(universe.exited && universe.exit_code == 0);
  EXPECT_EQ(universe.err, "");

  write_file(dir_ / "selection.json",
             R"({"candidates": [{"symbol": "sz000001"}, {"symbol": "sh600000"}, {"symbol": "bj830799"}]})");
  std::vector<std::string> selected = args();
  selected.insert(selected.end(), {"30", "0", (dir_ / "selection.json").string()});
  const Printed report = printed(run(selected));
  EXPECT_TRUE(report.lines.empty());
  EXPECT_EQ(report.document.find("history_ready")->as_double(), 1);
  EXPECT_EQ(report.document.find("history_expected")->as_double(), 3);
  EXPECT_EQ(strings(report.document.find("history_blockers")),
            (std::vector<std::string>{"sz000001:history-bars-119", "bj830799:history-cursor-missing"}));

  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(ledger().empty());
}

TEST_F(EnrichmentImportTest, TheWaitLoopPollsUntilAnotherProgramCompletesTheHistory) {
  seed_store(db(), {{"sh600000", 119}}, "2024-12-23");
  write_file(dir_ / "selection.json", R"({"candidates": [{"symbol": "sh600000", "score": 1}]})");
  keep(batch_file());
  keep_all("sh600000");
  start({});
  std::vector<std::string> arguments = args();
  arguments.insert(arguments.end(), {"30", "1", (dir_ / "selection.json").string()});
  BackgroundProgram program("kestrane_sina_enrichment_import", arguments);
  // Reading this line first is what orders the two programs: the check that saw the old history is
  // over before the longer one is stored. Seeding earlier could let the first check pass, and no
  // waiting line would appear.
  EXPECT_EQ(program.read_line(), "enrichment waiting history=0/1");
  // The market-store program's bootstrap, as it were, finishing meanwhile.
  seed_store(db(), {{"sh600000", 130}}, "2024-12-23");
  std::vector<std::string> lines;
  while (auto line = program.read_line()) lines.push_back(*line);
  const ProgramResult r = program.stop();
  EXPECT_TRUE(r.exited && r.exit_code == 0);
  ASSERT_FALSE(lines.empty());
  // At most one more wait: the check after the sleep under way sees the history.
  std::size_t at = 0;
  while (at < lines.size() && lines[at] == "enrichment waiting history=0/1") ++at;
  EXPECT_LE(at, 1u);
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at], "enrichment progress imported=1 selected=1 failures=0");
  std::string rest;
  for (std::size_t i = at + 1; i < lines.size(); ++i) rest += lines[i] + "\n";
  auto summary = json::parse(rest);
  ASSERT_TRUE(summary) << rest;
  EXPECT_EQ(summary->find("selection_artifact")->as_string(), (dir_ / "selection.json").string());
  EXPECT_EQ(summary->find("imported")->as_double(), 1);
  EXPECT_TRUE(requests().empty());
}

// ---- The candidate loop and its endings -------------------------------------------

TEST_F(EnrichmentImportTest, AFailedCandidateIsALineAndTheLoopGoesOn) {
  // Scores: sz000001 first, then sh600000; "../x" is a stored symbol that
  // could name a file outside the root.
  seed_store(db(), {{"sh600000", 130, 0.01}, {"sz000001", 130, 0.02}, {"../x", 130, 0.005}, {"sh600519", 60}},
             "2024-12-23");
  // The kept files choose where each candidate stops. sz000001 has two of three and goes straight
  // to its disclosures, sh600000 has all three and counts as imported, and ../x has none and fails
  // at its fundamentals. sh600519 has 60 sessions where 61 are required, so it passes readiness by
  // its cursor but is not selected.
  keep(batch_file());
  keep(file("fundamentals", "sz000001"));
  keep(file("actions", "sz000001"));
  keep_all("sh600000");
  start({});
  // A window of more than 366 days fails every candidate that reaches its
  // disclosures, before any request.
  const Printed run_out = printed(run(args("5", "2024-01-01", "2025-02-01")));
  // The one progress line belongs to sh600000. It comes after sz000001 failed and before ../x is
  // tried, hence failures=1 here against two entries in the summary. Up to 5 candidates were
  // allowed, but just 3 symbols could be scored.
  EXPECT_EQ(run_out.lines, (std::vector<std::string>{"enrichment progress imported=1 selected=3 failures=1"}));
  const Value& summary = run_out.document;
  EXPECT_EQ(summary.find("selected")->as_double(), 3);
  EXPECT_EQ(summary.find("imported")->as_double(), 1);
  // In the order the candidates were tried. The window from 2024-01-01 to 2025-02-01 spans 397
  // days, as 2024 is a leap year: 366 and 31 more.
  EXPECT_EQ(strings(summary.find("failures")),
            (std::vector<std::string>{
                "sz000001: disclosures: Sina disclosure date window must not exceed 366 days",
                "../x: fundamentals: Sina fundamentals symbol must use sh, sz, or bj plus six digits"}));
  EXPECT_EQ(summary.find("selection_artifact")->as_string(), "");
  EXPECT_EQ(summary.find("investment_score")->as_bool(), false);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(ledger().empty());
  // `../x.json` below the fundamentals directory would resolve to x.json directly under the root,
  // so this is where a file for that symbol would have landed.
  EXPECT_FALSE(fs::exists(root() / "x.json"));
  EXPECT_FALSE(fs::exists(root() / "disclosures" / "sz000001.json"));

  // The shortlist is rewritten on every run, unevaluable symbols included.
  auto shortlist = json::parse(read_file(root() / "price-shortlist.json"));
  ASSERT_TRUE(shortlist);
  EXPECT_EQ(shortlist->find("contract")->as_string(), "kestrane.price-acquisition-shortlist.v1");
  EXPECT_EQ(strings(shortlist->find("unevaluable_symbols")),
            std::vector<std::string>{"sh600519: sh600519 requires 61 completed sessions"});
}

TEST_F(EnrichmentImportTest, AnEmptyShortlistEndsAtTheBatchUnlessTheBatchIsKept) {
  // 60 sessions are one short of the 61 a score needs, so the history is ready but the shortlist
  // is empty, and the batch is refused for holding 0 symbols.
  seed_store(db(), {{"sh600000", 60}}, "2024-12-23");
  start({});
  expect_aborted_with(run(args()),
                      "Kestrane accessibility import failed: Sina accessibility batch must contain "
                      "between 1 and 300 symbols\n");
  // A batch file that is already there skips that step. The loop then has no candidates, and the
  // run ends normally with zeros and no progress line.
  keep(batch_file());
  const Printed done = printed(run(args()));
  EXPECT_TRUE(done.lines.empty());
  EXPECT_EQ(done.document.find("selected")->as_double(), 0);
  EXPECT_EQ(done.document.find("imported")->as_double(), 0);
}

TEST_F(EnrichmentImportTest, AFailedExistenceTestOrDirectoryExitsWithStatusOne) {
  seed_store(db(), {{"sh600000", 130}}, "2024-12-23");
  // The accessibility directory is a file: it passes as present, and the test
  // for the batch file through it fails.
  fs::create_directories(root());
  write_file(root() / "accessibility", "x");
  ProgramResult r = run(args());
  // For these file-system failures the message goes to standard output and the program exits with
  // 1, where refused arguments and a store that fails to open abort.
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "cannot examine " + batch_file().string() + ": Not a directory\n");

  // Here the parent of the root is a regular file, so making the root itself fails, before the
  // test for the batch file is reached.
  const fs::path under_file = root() / "accessibility" / "root";
  r = run({db().string(), under_file.string(), "2024-12-23", "1", "2024-02-21", "2024-03-31"});
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.out;
  EXPECT_EQ(r.out, "cannot create " + under_file.string() + ": Not a directory\n");
}

// ---- A whole import ---------------------------------------------------------------

json::Array sh600000_routes() {
  // The routes are grouped in the order an import asks for them: two for the accessibility batch,
  // five for fundamentals, five for corporate actions, one bulletin page, then the news search.
  // Each target starts with the host name as its first path segment, because the one fake server
  // answers for several hosts.
  const std::string finance_data = "/money.finance.sina.com.cn";
  const std::string report =
      "/quotes.sina.com.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022"
      "?paperCode=sh600000&source=";
  const std::string corp = fixtures + "/vip.stock.finance.sina.com.cn/";
  json::Array routes = {
      get_route(finance_data + "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100"
                               "&sort=symbol&asc=1&node=sh_a&symbol=&_s_r_a=page",
                {file_response(corp + "accessibility/sh_a-short-page-upper-limit.json")}),
      get_route("/hq.sinajs.cn/list=sh600000",
                {file_response(fixtures + "/hq.sinajs.cn/list-sh600000-sz000001-bj830799.gbk")}),
  };
  for (const char* code : {"gjzb", "lrb", "fzb", "llb"}) {
    routes.push_back(
        get_route(report + code + "&page=1&num=20",
                  {file_response(fixtures + "/quotes.sina.cn/finance-report-sh600000-" + code + ".json")}));
  }
  routes.push_back(get_route("/hq.sinajs.cn/list=sh600000,sh600000_i",
                             {file_response(fixtures + "/hq.sinajs.cn/valuation-sh600000.gbk")}));
  const std::string factors = fixtures + "/finance.sina.com.cn/realstock/company/sh600000/";
  routes.push_back(
      get_route("/finance.sina.com.cn/realstock/company/sh600000/qfq.js", {file_response(factors + "qfq.js")}));
  routes.push_back(
      get_route("/finance.sina.com.cn/realstock/company/sh600000/hfq.js", {file_response(factors + "hfq.js")}));
  routes.push_back(get_route(finance_data + "/corp/go.php/vISSUE_ShareBonus/stockid/600000.phtml",
                             {file_response(corp + "corp/sharebonus-600000.html")}));
  routes.push_back(get_route(finance_data + "/corp/go.php/vCI_StockStructure/stockid/600000.phtml",
                             {file_response(corp + "corp/stockstructure-600000.html")}));
  routes.push_back(get_route(finance_data + "/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sh600000",
                             {file_response(corp + "q/xsjj-sh600000.html")}));
  routes.push_back(get_route(finance_data + "/corp/view/vCB_AllBulletin.php?Page=1&stockid=600000&ftype=0",
                             {file_response(corp + "bulletins-600000-page-1.gbk.html")}));
  // The target stops after the question mark while the requests go on with q=600000 and more, so
  // this route has to match by its beginning, and it answers all seven searches of the import.
  routes.push_back(get_route("/search.sina.com.cn/api/news?",
                             {file_response(fixtures + "/search.sina.com.cn/news-empty.json")}, true));
  return routes;
}

TEST_F(EnrichmentImportTest, AnImportKilledBetweenFetchesResumesAndARerunSendsNothing) {
  // sz000001 ranks below sh600000 and is left out by MAX_CANDIDATES 1.
  seed_store(db(), {{"sh600000", 130, 0.02}, {"sz000001", 130, 0.001}}, "2024-12-23");
  start(sh600000_routes());

  // First run: killed once the fundamentals file is in place, in the pause
  // before the first corporate-actions request.
  {
    BackgroundProgram program("kestrane_sina_enrichment_import", args());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polling every 20 ms finds the file well inside the 2000 ms pause before the next request, so
    // the kill lands between two fetches. Seven requests at that pace need about 14 seconds; the
    // deadline keeps a program that never writes the file from hanging the test.
    while (!fs::exists(file("fundamentals", "sh600000")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ProgramResult killed = program.stop(SIGKILL);
    EXPECT_TRUE(killed.signaled && killed.signal == SIGKILL);
  }
  // Whatever has its name is whole and committed; nothing else is at a name.
  const std::vector<std::string> first_targets = targets();
  // Two requests for the batch and five for fundamentals. The assertion stops the test here
  // because the entries are indexed below.
  ASSERT_GE(first_targets.size(), 7u);
  EXPECT_EQ(digest_of_file(batch_file()), (*ledger().at(0).at(4)));
  const std::vector<Row> after_kill = ledger();
  // Two rows for the batch and two for fundamentals, so index 2 is the first fundamentals row.
  ASSERT_EQ(after_kill.size(), 4u);
  EXPECT_EQ(after_kill[2][3], file("fundamentals", "sh600000").string());
  EXPECT_EQ(after_kill[2][4], digest_of_file(file("fundamentals", "sh600000")));
  EXPECT_FALSE(fs::exists(file("actions", "sh600000")));

  // Second run: only what is missing, in order, at the providers' pace.
  const Printed resumed = printed(run(args()));
  // The count is 1 although the fundamentals came from the killed run: a file that is already
  // there counts like one fetched now.
  EXPECT_EQ(resumed.lines, (std::vector<std::string>{"enrichment progress imported=1 selected=1 failures=0"}));
  EXPECT_EQ(json::write_indented(resumed.document),
            "{\n"
            "  \"contract\": \"kestrane.sina-selective-enrichment-import.v1\",\n"
            "  \"completed_through\": \"2024-12-23\",\n"
            "  \"maximum_candidates\": 1,\n"
            "  \"selection_artifact\": \"\",\n"
            "  \"selected\": 1,\n"
            "  \"imported\": 1,\n"
            "  \"failures\": [],\n"
            "  \"follows_policy\": false,\n"
            "  \"policy_evaluation\": \"price-gated-data-acquisition-only\",\n"
            "  \"recommendation_eligible\": false,\n"
            "  \"investment_score\": false\n"
            "}");
  const auto received = requests();
  std::vector<std::string> second;
  for (std::size_t i = first_targets.size(); i < received.size(); ++i) second.push_back(received[i].target);
  // Five for corporate actions, one bulletin page and seven news searches; that puts the bulletin
  // page at index 5 and the first search at index 6. The batch and the fundamentals are not asked
  // for again.
  ASSERT_EQ(second.size(), 5u + 1u + 7u);
  EXPECT_EQ(second[0], "/finance.sina.com.cn/realstock/company/sh600000/qfq.js");
  EXPECT_EQ(second[5], "/money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1&stockid=600000&ftype=0");
  EXPECT_TRUE(second[6].starts_with("/search.sina.com.cn/api/news?q=600000&")) << second[6];
  // Starts one past the resumed run's first request, because the gap before that one spans the
  // kill and the restart. At 30 a minute requests are 60000 / 30 = 2000 ms apart, also where the
  // program passes from one dataset to the next.
  for (std::size_t i = first_targets.size() + 1; i < received.size(); ++i) {
    EXPECT_GE(received[i].time_unix_ms - received[i - 1].time_unix_ms, 2000) << received[i].target;
  }
  // The first run's order: the batch's node page and quote list, then the
  // fundamentals.
  EXPECT_TRUE(first_targets[0].starts_with("/money.finance.sina.com.cn/quotes_service/")) << first_targets[0];
  EXPECT_EQ(first_targets[1], "/hq.sinajs.cn/list=sh600000");
  EXPECT_TRUE(first_targets[2].find("source=gjzb") != std::string::npos) << first_targets[2];

  // The root and the ledger: two rows per candidate file, two for the one
  // shortlisted symbol of the batch, each with its file's digest.
  const std::string batch = batch_file().string();
  const std::string f = file("fundamentals", "sh600000").string();
  const std::string a = file("actions", "sh600000").string();
  const std::string d = file("disclosures", "sh600000").string();
  // The first four rows are from the killed run and the last four from the resumed one; reusing
  // the finished files added no second set. Both rows of a file carry the same digest, since it is
  // taken over the whole file.
  EXPECT_EQ(
      ledger(),
      (std::vector<Row>{
          {"sina-accessibility", "halt-and-limit-accessibility", "sh600000", batch, digest_of_file(batch), "unknown"},
          {"sina-accessibility", "liquidity-and-float-cap", "sh600000", batch, digest_of_file(batch), "unknown"},
          {"sina-fundamentals", "reported-fundamentals", "sh600000", f, digest_of_file(f), "unknown"},
          {"sina-fundamentals", "valuation-and-risk-reward", "sh600000", f, digest_of_file(f), "observed"},
          {"sina-actions", "adjusted-daily-history", "sh600000", a, digest_of_file(a), "observed"},
          {"sina-actions", "pledging-and-corporate-actions", "sh600000", a, digest_of_file(a), "unknown"},
          {"sina-disclosures", "audit-governance-enforcement", "sh600000", d, digest_of_file(d), "unknown"},
          {"sina-disclosures", "dated-catalysts-and-contradictions", "sh600000", d, digest_of_file(d), "unknown"},
      }));
  // One cursor per dataset and symbol. Three stand at COMPLETED_THROUGH, but the disclosures
  // cursor stands at DISCLOSURE_END, the end of the window that was asked for. sz000001 has none,
  // having been left out of the selection.
  EXPECT_EQ(sqlite_rows(db(),
                        "SELECT dataset, symbol, last_complete_effective_at, status FROM evidence_import_cursor "
                        "ORDER BY dataset"),
            (std::vector<Row>{{"sina-accessibility", "sh600000", "2024-12-23", "complete"},
                              {"sina-actions", "sh600000", "2024-12-23", "complete"},
                              {"sina-disclosures", "sh600000", "2024-03-31", "complete"},
                              {"sina-fundamentals", "sh600000", "2024-12-23", "complete"}}));
  // Listing the whole tree, directories included, also catches temporary files left behind by the
  // kill. Directory iteration has no defined order, hence the sort.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    names.push_back(fs::relative(entry.path(), root()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accessibility", "accessibility/selected-batch.json", "actions",
                                             "actions/sh600000.json", "disclosures", "disclosures/sh600000.json",
                                             "fundamentals", "fundamentals/sh600000.json", "price-shortlist.json"}));
  auto bundle = json::parse(read_file(d));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(json::write_compact(*bundle) + "\n", read_file(d));  // compact, one line feed
  EXPECT_EQ(bundle->find("symbol")->as_string(), "600000");

  // Third run: nothing sent, nothing committed, the same summary.
  const std::size_t sent = requests().size();
  const std::string shortlist_before = read_file(root() / "price-shortlist.json");
  const Printed again = printed(run(args()));
  EXPECT_EQ(again.lines, resumed.lines);
  EXPECT_EQ(again.document, resumed.document);
  EXPECT_EQ(requests().size(), sent);
  // Still the eight rows of the two earlier runs; the shortlist is written again but with the same
  // bytes.
  EXPECT_EQ(ledger().size(), 8u);
  EXPECT_EQ(read_file(root() / "price-shortlist.json"), shortlist_before);
}

}  // namespace
