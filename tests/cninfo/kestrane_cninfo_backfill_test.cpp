// kestrane_cninfo_backfill against the fake upstream: a cohort backfilled into
// a root and the ledger, the rerun that reuses it, a symbol failed by a locked
// store and completed by the rerun, and every line the run aborts with.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/cninfo/scenario.hpp"

namespace tests::cninfo {
namespace {

namespace json = tessary::json;
using json::Value;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;
using tests::fake_upstream::post_route;
using tests::support::indented_document;
using tests::support::ProgramResult;
using tests::support::read_file;
using tests::support::Row;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The expected text carries no final line feed, because expect_abort_with adds one before it
// compares. FatalLines uses it both for a wrong argument count and for numbers or modes out of
// range.
std::string usage() {
  return "Usage: kestrane_cninfo_backfill <DB> <SELECTION_JSON> <RAW_ROOT> <START_YYYY-MM-DD> <END_YYYY-MM-DD> "
         "[REQUESTS_PER_MINUTE] [MAX_PAGES_PER_SYMBOL] [MAX_DOCUMENTS_PER_SYMBOL] [FACTS_MODE]\n\n"
         "FACTS_MODE is none, core, or all. Default: all.\n"
         "The selection must be an immutable post-basic-filter cohort.\n"
         "Documents are restricted to policy-tagged PDFs. Default maximum: 0.";
}

// Symbols go in unchecked and in the given order, repeats included, so a test can build a cohort
// the program must refuse. The contract is a parameter for the same reason: FatalLines passes a
// different one and expects it to be named in the failure line.
std::string cohort(const std::vector<std::string>& symbols,
                   const std::string& contract = "kestrane.post-basic-filter-candidate-cohort.v1") {
  Value out;
  out.set("contract", contract);
  json::Array candidates;
  for (const std::string& symbol : symbols) {
    Value candidate;
    candidate.set("symbol", symbol);
    candidates.push_back(std::move(candidate));
  }
  out.set("candidates", Value(std::move(candidates)));
  return json::write_indented(out, 2) + "\n";
}

// The two values are spliced into the JSON without escaping, so pass only plain text such as
// 600000 and 2024-03-31. A quote or a backslash would break the reply.
std::string facts_body(std::string_view code, std::string_view date) {
  return R"({"code":200,"data":{"resultMsg":"success","records":[{"SECCODE":")" + std::string(code) +
         R"(","ENDDATE":")" + std::string(date) + R"("}]}})";
}

// Routes for 600000 (the fixtures) and 000001 (inline), facts of the core mode.
json::Array cohort_routes() {
  // F002N is 2 here, and the fact routes for 000001 below carry sign=2, while those for 600000
  // carry sign=1. Change one without the other and the program may ask for a target that has no
  // route.
  const std::string identity_000001 =
      R"({"code":200,"data":{"resultMsg":"success","records":[{"SECCODE":"000001","ORGID":"gssz0000001","F002N":2}]}})";
  // A full first run uses this table for 14 requests: one directory, two identities, two searches,
  // eight fact datasets and one PDF. The rerun asks for both identities again although each route
  // lists a single response, so the tests count on a route answering more often than its list is
  // long.
  json::Array routes{
      get_route(directory_target, {file_response(directory_fixture)}),
      // Both symbols' searches share the one target: 600000 is asked first.
      post_route(search_target,
                 {file_response(page_fixture),
                  bytes_response(200, R"({"totalAnnouncement":0,"announcements":null,"totalpages":0})")}),
      get_route(web + "/data20/companyOverview/getCompanyInfo?scode=600000", {file_response(identity_fixture)}),
      get_route(web + "/data20/companyOverview/getCompanyInfo?scode=000001", {bytes_response(200, identity_000001)}),
      get_route(web + "/data20/financialData/getBalanceSheets?scode=600000&sign=1", {file_response(sheets_fixture)}),
      get_route(documents + "/finalpage/2024-04-30/1219876543.PDF", {file_response(pdf_fixture)})};
  // Only three datasets are inline for 600000, because its balance sheet comes from the fixture
  // above. The loop for 000001 has no such fixture and therefore names all four.
  for (const char* path : {"getMainIndicators", "getIncomeStatement", "getCashFlowStatement"})
    routes.push_back(get_route(web + "/data20/financialData/" + path + "?scode=600000&sign=1",
                               {bytes_response(200, facts_body("600000", "2024-03-31"))}));
  for (const char* path : {"getMainIndicators", "getIncomeStatement", "getCashFlowStatement", "getBalanceSheets"})
    routes.push_back(get_route(web + "/data20/financialData/" + path + "?scode=000001&sign=2",
                               {bytes_response(200, facts_body("000001", "2024-06-30"))}));
  return routes;
}

// GoogleTest builds a new fixture object for each TEST_F, so the tests share neither store nor
// root. Within one test, successive backfill calls see the same directory, and that is what makes
// a rerun a rerun. The root itself is not created here; FatalLines relies on its absence.
class KestraneCninfoBackfill : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  std::string root() const { return path("root"); }

  // The default tail means 60 requests a minute, 10 pages, 1 document and core facts. A shorter
  // tail such as {"60"} leaves the remaining arguments to the program's own defaults. An empty
  // selection stands for cohort.json, which the test must have written beforehand.
  ProgramResult backfill(const FakeUpstream* upstream, std::vector<std::string> tail = {"60", "10", "1", "core"},
                         std::string selection = "") {
    std::vector<std::string> args = {path("market.sqlite"), selection.empty() ? path("cohort.json") : selection, root(),
                                     "2024-01-01", "2024-12-31"};
    args.insert(args.end(), tail.begin(), tail.end());
    return run_against(upstream, "kestrane_cninfo_backfill", args);
  }

  // Progress lines, then the indented summary: the same bytes as its file.
  Value summary_of(const ProgramResult& r, const std::vector<std::string>& progress) {
    std::string expected_head;
    for (const std::string& line : progress) expected_head += line + "\n";
    // Taking a prefix longer than the output is allowed and yields just what is there, so a run
    // that printed too little fails this comparison instead of throwing.
    EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head);
    ProgramResult rest = r;
    // The start position is capped at the output's length because substr throws when it lies
    // beyond the end. With 60 expected characters and 10 printed, the rest is empty and the
    // document check gets to report it.
    rest.out = r.out.substr(std::min(expected_head.size(), r.out.size()));
    const Value summary = indented_document(rest);
    // This compares bytes, not parsed values, so the printed summary and the stored one must agree
    // in indentation and final line feed too.
    EXPECT_EQ(read_file(root() + "/backfill-summary.json"), rest.out);
    return summary;
  }

  // The cells are compared as text, so a count is expected as "7" and not as a number.
  std::vector<Row> rows(std::string_view sql) const { return sqlite_rows(dir_ / "market.sqlite", sql); }

  TempDir dir_;
};

TEST_F(KestraneCninfoBackfill, ACohortIntoTheRootAndTheLedgerThenARerunFromTheCache) {
  write_file(path("cohort.json"), cohort({"sh600000", "sz000001"}));
  // One fake serves both runs of this test, and its log keeps growing. The request counts further
  // down depend on that.
  FakeUpstream upstream = start(cohort_routes());
  const Value first =
      summary_of(backfill(&upstream), {"cninfo backfill progress processed=1/2 completed=1 failures=0",
                                       "cninfo backfill progress processed=2/2 completed=2 failures=0"});
  EXPECT_EQ(first.find("contract")->as_string(), "kestrane.cninfo-selective-backfill.v1");
  // The digest covers the selection file's exact bytes, including the line feed that cohort()
  // appends.
  EXPECT_EQ(first.find("selection_digest")->as_string(), ashare::digest::sha256_digest(read_file(path("cohort.json"))));
  EXPECT_TRUE(first.find("complete")->as_bool());
  // The empty search reply for 000001 still counts as a complete disclosure of one page with zero
  // entries. The single document for 600000 is also the most the tail allows.
  EXPECT_EQ(json::write_compact(*first.find("results")),
            R"([{"symbol":"sh600000","security_name":"浦发银行","disclosure_state":"complete","disclosure_pages":1,)"
            R"("disclosure_entries":2,"fact_datasets":4,"documents":1,"skipped":false,"failures":[]},)"
            R"({"symbol":"sz000001","security_name":"平安银行","disclosure_state":"complete","disclosure_pages":1,)"
            R"("disclosure_entries":0,"fact_datasets":4,"documents":0,"skipped":false,"failures":[]}])");
  // The sum is 1 directory + 2 identities + 2 searches + 8 fact datasets + 1 PDF = 14. The
  // directory is fetched once for the whole cohort, not once per symbol.
  EXPECT_EQ(logged(upstream).size(), 14u);

  // Every file, and the ledger's digest of each one it records.
  const std::string sh = root() + "/sh600000";
  // In the first run the resolution holds the reply exactly as received, while the root keeps a
  // re-indented copy of it. The two texts can therefore differ although their JSON is the same,
  // which matters again after the rerun.
  const Value resolution = *json::parse(read_file(sh + "/security-resolution.json"));
  EXPECT_EQ(resolution.find("raw_payload")->as_string(), read_file(directory_fixture));
  EXPECT_EQ(read_file(root() + "/security-directory.json"),
            json::write_indented(*json::parse(read_file(directory_fixture)), 2) + "\n");
  const Value page = *json::parse(read_file(sh + "/disclosures/page-001.json"));
  EXPECT_EQ(page.find("source_digest")->as_string(), ashare::digest::sha256_digest(read_file(page_fixture)));
  const std::string index_text = read_file(sh + "/disclosures/index.json");
  // The index file ends in a line feed that the ledger's digest leaves out, hence the last byte is
  // cut before hashing. The balance sheet below is treated the same way.
  const std::string index_digest = ashare::digest::sha256_digest(index_text.substr(0, index_text.size() - 1));
  // An index accounts for two rows with one digest. They are not one per announcement: 000001 has
  // no entries, yet its six rows leave two beside its four datasets.
  EXPECT_EQ(rows("SELECT source_digest, evidence_state FROM evidence_artifact WHERE symbol = 'sh600000' AND dataset = "
                 "'cninfo-disclosure-index'"),
            (std::vector<Row>{{index_digest, "observed"}, {index_digest, "observed"}}));
  const std::string sheet_text = read_file(sh + "/facts/balance_sheet.json");
  // For facts effective_at is a calendar day, whereas the document row below holds Unix
  // milliseconds in the same column. Code that reads the column has to cope with both forms.
  EXPECT_EQ(rows("SELECT source_digest, effective_at, policy_category FROM evidence_artifact WHERE symbol = "
                 "'sh600000' AND dataset = 'cninfo-balance_sheet'"),
            (std::vector<Row>{{ashare::digest::sha256_digest(sheet_text.substr(0, sheet_text.size() - 1)), "2024-04-30",
                               "reported-fundamentals"}}));
  // The stored name ends in .pdf although the requested target ends in .PDF. The content must
  // match byte for byte.
  EXPECT_EQ(read_file(sh + "/documents/1219876543.pdf"), read_file(pdf_fixture));
  // 1714406400000 ms is 2024-04-29 16:00 UTC, which is midnight of 2024-04-30 at UTC+8. Unlike the
  // JSON files, the PDF is hashed whole, with no last byte cut off.
  EXPECT_EQ(rows("SELECT policy_category, effective_at, source_digest, raw_path FROM evidence_artifact WHERE dataset "
                 "= 'cninfo-disclosure-document'"),
            (std::vector<Row>{{"reported-fundamentals", "1714406400000",
                               ashare::digest::sha256_digest_bytes(read_file(pdf_fixture)),
                               sh + "/documents/1219876543.pdf"}}));
  // For 600000 the sum is 2 index rows + 4 datasets + 1 document = 7. For 000001 it is 2 + 4 + 0 =
  // 6.
  EXPECT_EQ(rows("SELECT symbol, COUNT(*) FROM evidence_artifact GROUP BY symbol ORDER BY symbol"),
            (std::vector<Row>{{"sh600000", "7"}, {"sz000001", "6"}}));
  // Eleven fits one cursor per index, dataset and document: 2 + 8 + 1. It is two less than the 13
  // artifact rows because each index has two rows.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_import_cursor WHERE status = 'complete'"), (std::vector<Row>{{"11"}}));

  // The rerun asks for the two identities and nothing else.
  const Value rerun =
      summary_of(backfill(&upstream), {"cninfo backfill progress processed=1/2 completed=1 failures=0",
                                       "cninfo backfill progress processed=2/2 completed=2 failures=0"});
  // The log still begins with the first run's 14 requests, so the comparison starts behind them.
  const auto targets = logged_targets(upstream);
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 14, targets.end()),
            (std::vector<std::string>{web + "/data20/companyOverview/getCompanyInfo?scode=600000",
                                      web + "/data20/companyOverview/getCompanyInfo?scode=000001"}));
  // A result counts as skipped even though its identity was requested again; the flag speaks of
  // reused evidence, not of a run without requests.
  for (const Value& result : rerun.find("results")->as_array()) EXPECT_TRUE(result.find("skipped")->as_bool());
  EXPECT_EQ(read_file(sh + "/disclosures/index.json"), index_text);
  // The total stays at 7 + 6 = 13, so reusing the evidence adds no duplicate rows.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_artifact"), (std::vector<Row>{{"13"}}));
  // Later runs resolve from the stored directory, as written.
  EXPECT_EQ(json::parse(read_file(sh + "/security-resolution.json"))->find("raw_payload")->as_string(),
            read_file(root() + "/security-directory.json"));
}

TEST_F(KestraneCninfoBackfill, ALockedStoreFailsTheSymbolAndTheRerunCompletesIt) {
  write_file(path("cohort.json"), cohort({"sh600000"}));
  // The search answers after a pause, in which another writer takes the store
  // and holds it until the run is over.
  Value slow_page = file_response(page_fixture);
  // The pause is the window in which the test has to take the lock. It must stay well above the 20
  // ms polling step below, or the program could commit first.
  slow_page.set("delay_ms", 1500);
  FakeUpstream upstream =
      start({get_route(directory_target, {file_response(directory_fixture)}), post_route(search_target, {slow_page})});
  // The thread writes this result and the test reads it only after join(), so no further
  // synchronization is needed. It is declared before the thread because the lambda captures it by
  // reference.
  ProgramResult locked_run;
  std::thread run([&] { locked_run = backfill(&upstream, {"60", "10", "0", "none"}); });
  // The deadline keeps a program that never sends its search from hanging the test. The
  // expectations after the join then report what happened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The second logged request is the search, since the directory comes first. At that point the
  // program is waiting for the delayed page and has not yet committed its evidence.
  while (logged(upstream).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sqlite3* other = nullptr;
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without needing a write. A plain BEGIN
  // would defer it, and the program's commit would go through.
  const bool held = sqlite3_open(path("market.sqlite").c_str(), &other) == SQLITE_OK &&
                    sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  // The lock is released only after the program has ended. Rolling back earlier could let a
  // waiting commit succeed and the expected failure disappear.
  run.join();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // This check waits until the thread is joined and the handle closed. A failed ASSERT returns
  // from the test, and destroying a thread that is still joinable would terminate the whole test
  // binary.
  ASSERT_TRUE(held);
  const Value locked = summary_of(locked_run, {"cninfo backfill progress processed=1/1 completed=0 failures=1"});
  ASSERT_EQ(locked.find("failures")->as_array().size(), 1u);
  const std::string failure(locked.find("failures")->as_array()[0].as_string());
  // Only the fixed start of the line is compared, then the SQLite reason is searched for, so the
  // wording between them stays free.
  EXPECT_TRUE(failure.starts_with("sh600000: Kestrane CNInfo backfill evidence commit failed: ")) << failure;
  EXPECT_NE(failure.find("database is locked"), std::string::npos) << failure;
  EXPECT_FALSE(locked.find("complete")->as_bool());
  // The query itself succeeds, so the table already exists: the schema was in place before the
  // lock was taken, and only the evidence is missing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_import_cursor"), (std::vector<Row>{{"0"}}));

  // The index on disk has no cursor to vouch for it: rebuilt from the stored
  // page without a search, and committed.
  const Value rerun = summary_of(backfill(&upstream, {"60", "10", "0", "none"}),
                                 {"cninfo backfill progress processed=1/1 completed=1 failures=0"});
  EXPECT_TRUE(rerun.find("complete")->as_bool());
  // The log covers both runs. Two entries in total mean the rerun sent nothing and took the
  // directory and the page from disk.
  EXPECT_EQ(logged_targets(upstream), (std::vector<std::string>{directory_target, search_target}));
  EXPECT_EQ(rows("SELECT status FROM evidence_import_cursor"), (std::vector<Row>{{"complete"}}));
}

TEST_F(KestraneCninfoBackfill, ADirectoryReplyWithoutAStockListIsUsedButNotKept) {
  write_file(path("cohort.json"), cohort({"sh600000"}));
  FakeUpstream upstream = start({get_route(directory_target, {bytes_response(200, R"({"stockList":{}})")})});
  // The reply is valid JSON, so the run goes on to its summary and charges the failure to the
  // symbol. A reply that is not JSON ends the run, as the last test shows.
  const Value summary = summary_of(backfill(&upstream, {"60", "10", "0", "none"}),
                                   {"cninfo backfill progress processed=1/1 completed=0 failures=1"});
  EXPECT_EQ(
      json::write_compact(*summary.find("failures")),
      R"(["sh600000: Kestrane CNInfo security resolution failed: CNInfo security directory is missing stockList"])");
  EXPECT_FALSE(std::filesystem::exists(root() + "/security-directory.json"));
  // Only the symbol's directory and its summary exist.
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/sh600000"));
  // An empty directory shows that resolution failed before any resolution, page or index was
  // written for the symbol.
  EXPECT_TRUE(std::filesystem::is_empty(root() + "/sh600000"));
}

TEST_F(KestraneCninfoBackfill, FatalLines) {
  write_file(path("cohort.json"), cohort({"sh600000"}));
  write_file(path("shortlist.json"), cohort({"sh600000"}, "kestrane.price-acquisition-shortlist.v1"));
  write_file(path("broken.json"), "{");
  // The list is wrong in three ways: 101 names, a malformed first symbol and repeats. The expected
  // line speaks of the count, so that check must come before the symbols are looked at.
  std::vector<std::string> many(101, "sh600000");
  many[0] = "bad";
  write_file(path("many.json"), cohort(many));
  // The third entry repeats the first. A duplicate gets the same line as a malformed symbol, so
  // the message alone does not tell them apart.
  write_file(path("twice.json"), cohort({"sh600000", "sz000001", "sh600000"}));
  write_file(path("bj.json"), cohort({"bj430047"}));
  // A regular file serves as the parent of a root below, which makes the path check fail with "Not
  // a directory".
  write_file(path("file"), "x");

  const std::string db = path("market.sqlite");
  const std::string sel = path("cohort.json");
  const std::string r = root();
  const std::string from = "2024-01-01";
  const std::string through = "2024-03-31";
  // Several cases hold more than one bad argument to fix the order of the checks. With "99" and
  // "x", 99 is out of range, yet the line names MAX_PAGES_PER_SYMBOL: the integers are all parsed
  // before their ranges are judged. The boundary values 0, 61, -1 and 31 end in the usage text,
  // and so does "All", because the mode is case-sensitive.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{db, sel, r, "2024-01-01"}, usage()},
      {{db, sel, r, "a", "b", "6", "10", "0", "all", "x"}, usage()},
      // A text that is no day would fail every symbol after the directory
      // request: refused before the integers are read.
      {{db, sel, r, "2024-13-99", "b", "abc"}, "START must be a YYYY-MM-DD date"},
      {{db, sel, r, "2024-01-01", "2024-02-30", "abc"}, "END must be a YYYY-MM-DD date"},
      {{db, sel, r, "20240101", "2024-03-31"}, "START must be a YYYY-MM-DD date"},
      {{db, sel, r, from, through, "abc"}, "REQUESTS_PER_MINUTE must be an integer"},
      {{db, sel, r, from, through, "0"}, usage()},
      {{db, sel, r, from, through, "61"}, usage()},
      {{db, sel, r, from, through, "99", "x"}, "MAX_PAGES_PER_SYMBOL must be an integer"},
      {{db, sel, r, from, through, "6", "10", "-1"}, usage()},
      {{db, sel, r, from, through, "6", "10", "31"}, usage()},
      {{db, sel, r, from, through, "6", "10", "30", "All"}, usage()},
      {{db, path("missing.json"), r, from, through},
       "Kestrane CNInfo backfill selection read failed: " + path("missing.json") + ": No such file or directory"},
      {{db, path("broken.json"), r, from, through}, "Kestrane CNInfo backfill selection is invalid JSON"},
      {{db, path("shortlist.json"), r, from, through},
       "Kestrane CNInfo backfill rejects non-basic-filter selection contract: kestrane.price-acquisition-shortlist.v1"},
      {{db, path("many.json"), r, from, through}, "Kestrane CNInfo backfill selection must contain 1 to 100 names"},
      {{db, path("twice.json"), r, from, through}, "Kestrane CNInfo backfill candidate symbol is invalid: sh600000"},
      {{db, path("bj.json"), r, from, through}, "Kestrane CNInfo backfill candidate symbol is invalid: bj430047"},
      {{db, sel, path("file") + "/root", from, through},
       "Kestrane CNInfo backfill path check failed: cannot examine " + path("file") + "/root: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expect_abort_with(run_against(nullptr, "kestrane_cninfo_backfill", c.args), c.line);
    // The cases share one directory, so this also guards the order of work: a refused run must
    // stop before it creates the root.
    EXPECT_FALSE(std::filesystem::exists(r));
  }
  // The store judges its own path, once the root is there.
  expect_abort_with(run_against(nullptr, "kestrane_cninfo_backfill", {" ", sel, r, from, through}),
                    "Kestrane CNInfo backfill store failed: market-store path must not be blank");
}

TEST_F(KestraneCninfoBackfill, TheDirectoryRequestAndItsReplyCanEndTheRun) {
  write_file(path("cohort.json"), cohort({"sh600000"}));
  // The two replies are used in order, one per run. The second run has to ask again because the
  // first one stored no directory.
  FakeUpstream upstream = start({get_route(directory_target, {bytes_response(503, "busy"), bytes_response(200, "<")})});
  expect_abort_with(backfill(&upstream, {"60"}),
                    "Kestrane CNInfo security directory failed: CNInfo security directory returned HTTP 503");
  expect_abort_with(backfill(&upstream, {"60"}), "Kestrane CNInfo security directory is invalid JSON");
  EXPECT_FALSE(std::filesystem::exists(root() + "/security-directory.json"));
}

}  // namespace
}  // namespace tests::cninfo
