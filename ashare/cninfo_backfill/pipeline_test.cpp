// The per-symbol steps against the fake upstream and a store of their own,
// with no pacing: what each step requests, writes and commits on a first run,
// what a later run reuses, and what it refuses to trust.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/program/program.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace ashare::cninfo_backfill {
namespace {

namespace json = tessary::json;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::get_route;
using tests::fake_upstream::post_route;
using tests::support::read_file;
using tests::support::Row;
using tests::support::run;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The fake upstream sees the host as the first part of the path, so routes and recorded targets
// begin with it.
const std::string web = "/www.cninfo.com.cn";
const std::string search_target = web + "/new/hisAnnouncement/query";
const std::string identity_target = web + "/data20/companyOverview/getCompanyInfo?scode=600000";

// One raw announcement as the search sends it. The arguments are pasted in unescaped, so a title
// or URL with a quote or backslash would break the JSON. The default URL serves tests that do not
// fetch documents.
std::string announcement(std::string_view id, std::string_view title, std::int64_t time,
                         std::string_view url = "finalpage/2024-04-30/a.PDF") {
  return R"({"secCode":"600000","orgId":"gssh0600000","announcementId":")" + std::string(id) +
         R"(","announcementTitle":")" + std::string(title) + R"(","announcementTime":)" + std::to_string(time) +
         R"(,"adjunctUrl":")" + std::string(url) + R"("})";
}

// The totals are given apart from the list, so a test can have pages that claim more than they
// hold, or that contradict one another.
std::string page_body(int total_announcements, int total_pages, const std::vector<std::string>& announcements) {
  std::string list;
  for (const std::string& a : announcements) list += (list.empty() ? "" : ",") + a;
  return R"({"totalAnnouncement":)" + std::to_string(total_announcements) + R"(,"totalpages":)" +
         std::to_string(total_pages) + R"(,"announcements":[)" + list + "]}";
}

// import_facts takes the sign for the financial requests from this response, and it must come out
// as 1 to match the targets built by dataset_target.
const std::string identity_body =
    R"({"code":200,"data":{"resultMsg":"success","records":[{"SECCODE":"600000","ORGID":"gssh0600000","F002N":1}]}})";
// The date given here becomes the record's latest source session, and so its effective_at in the
// ledger.
std::string facts_body(std::string_view date) {
  return R"({"code":200,"data":{"resultMsg":"success","records":[{"ENDDATE":")" + std::string(date) + R"("}]}})";
}

// The exact target import_facts should ask for. The sign is added just where the endpoint takes
// one, as the comparison with recorded targets is by whole string.
std::string dataset_target(const std::string& dataset) {
  auto endpoint = cninfo::dataset_endpoint(dataset);
  std::string target = web + std::string(endpoint->path) + "?scode=600000";
  if (endpoint->takes_sign) target += "&sign=1";
  return target;
}

// One identity route and one for each dataset. A single response per route is enough: the tests
// ask the identity several times and get the same answer.
json::Array facts_routes() {
  json::Array routes{get_route(identity_target, {bytes_response(200, identity_body)})};
  for (const std::string& dataset : cninfo::facts_datasets())
    routes.push_back(get_route(dataset_target(dataset), {bytes_response(200, facts_body("2024-03-31"))}));
  return routes;
}

// Calls the steps one by one on a fresh directory and database, so a test can change files, cursor
// rows or options between two runs and see what the second one reuses.
class Pipeline : public tests::fake_upstream::UpstreamTest {
 protected:
  void SetUp() override {
    UpstreamTest::SetUp();
    auto opened = market_store::MarketStore::open(db().string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
    client_ = cninfo::CninfoClient::create(cninfo::cninfo_web_endpoint, cninfo::cninfo_document_endpoint, 60).value();
    // The client is made for 60 requests a minute; clearing the interval takes out the waits,
    // while the steps are still told 60.
    client_.interval_ms = 0;
    options_.db = db().string();
    options_.raw_root = (dir_ / "root").string();
    options_.start = "2024-01-01";
    options_.end = "2024-12-31";
    options_.facts_mode = FactsMode::None;
    ASSERT_TRUE(ensure_directory(symbol_directory()));
  }
  void serve(json::Array routes) { start(std::move(routes)); }
  // Zero before serve has been called, when there is no upstream to ask.
  std::size_t sent() const { return upstream_ ? requests().size() : 0; }

  std::filesystem::path db() const { return dir_ / "market.sqlite"; }
  std::string symbol_directory() const { return options_.raw_root + "/sh600000"; }
  std::string index_path() const { return symbol_directory() + "/disclosures/index.json"; }

  // Reads options_ afresh on each call, so a test changes a date or the page budget and simply
  // calls it again.
  BackfillResult<DisclosureIndexOutcome> index() {
    return run(disclosure_index(*store_, client_, "sh600000", "600000", "gssh0600000", symbol_directory(), options_));
  }
  BackfillResult<FactsImport> facts(const cninfo::CninfoDisclosureIndex& index, FactsMode mode) {
    return run(import_facts(*store_, client_, "sh600000", "600000", symbol_directory(), options_.end, 60, mode, index));
  }
  BackfillResult<std::int32_t> documents(const cninfo::CninfoDisclosureIndex& index, int maximum) {
    return run(import_documents(*store_, client_, "sh600000", symbol_directory(), index, 60, maximum));
  }

  // Reads the database by its path and not through store_, so it shows what has really been
  // committed. Values come back as text, hence "2" for a count.
  std::vector<Row> rows(std::string_view sql) const { return sqlite_rows(db(), sql); }
  // A failed ASSERT_TRUE returns from this helper and marks the test failed, but the test's own
  // body runs on.
  void exec(std::string_view sql) { ASSERT_TRUE(store_->exec("test", sql)); }

  // Declared before the store, so it is destroyed after it: the database file lies in this
  // directory.
  TempDir dir_;
  std::optional<market_store::MarketStore> store_;
  cninfo::CninfoClient client_;
  BackfillOptions options_;
};

// An index of these raw announcements, as a rebuild would merge them.
cninfo::CninfoDisclosureIndex index_of(const std::vector<std::string>& announcements) {
  // Sets just the symbol and the entries; the facts and documents steps read nothing but the
  // entries.
  cninfo::CninfoDisclosureIndex index;
  index.symbol = "600000";
  // The real index code turns each text into an entry, so its tags and its need for a document
  // follow from the title and the URL. Changing a title here can change what a test fetches.
  for (const std::string& text : announcements)
    index.entries.push_back(*cninfo::announcement_index_entry(*json::parse(text), "600000"));
  return index;
}

// ---- Disclosure index ---------------------------------------------------------

TEST_F(Pipeline, FirstBuildStoresPagesAndIndexAndCommitsTwice) {
  // An empty result is still an answer: zero announcements on zero pages give a complete index
  // after one request.
  serve({post_route(search_target, {bytes_response(200, page_body(0, 0, {}))})});
  auto built = index();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->reused);
  EXPECT_TRUE(built->index.complete);
  EXPECT_EQ(sent(), 1u);
  const std::string page = read_file(symbol_directory() + "/disclosures/page-001.json");
  EXPECT_NE(page.find("\"contract\": \"kestrane.cninfo-official-disclosure-search.v1\""), std::string::npos);
  // The ledger holds the digest of the text without its final newline, so the file's digest must
  // be taken with file_digest.
  const std::string digest = file_digest(read_file(index_path()));
  EXPECT_EQ(
      rows("SELECT dataset, policy_category, symbol, effective_at, raw_path, source_digest, evidence_state, "
           "source_uri FROM evidence_artifact ORDER BY rowid"),
      (std::vector<Row>{{"cninfo-disclosure-index", "audit-governance-enforcement", "sh600000", "2024-12-31",
                         index_path(), digest, "observed", "https://www.cninfo.com.cn/new/hisAnnouncement/query"},
                        {"cninfo-disclosure-index", "dated-catalysts-and-contradictions", "sh600000", "2024-12-31",
                         index_path(), digest, "observed", "https://www.cninfo.com.cn/new/hisAnnouncement/query"}}));
  // Two rows but one cursor: a cursor is looked up by provider, dataset and symbol, which both
  // commits share.
  EXPECT_EQ(rows("SELECT status, source_digest, detail FROM evidence_import_cursor"),
            (std::vector<Row>{{"complete", digest,
                               "official announcement metadata is complete for the bounded query; title tags are "
                               "acquisition labels, not policy conclusions"}}));

  // The ledger vouches for the stored index: reused, nothing asked or written.
  const std::string before = read_file(index_path());
  auto again = index();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->index, built->index);
  // Still the one request of the first build.
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(read_file(index_path()), before);
}

TEST_F(Pipeline, APageBudgetLeavesAPartialIndexThatLaterRunsCompleteFromStoredPages) {
  // Three announcements, one to a page, newest first. Each page states the same totals, which the
  // merge needs.
  serve({post_route(search_target, {bytes_response(200, page_body(3, 3, {announcement("1", "年度报告", 3000)})),
                                    bytes_response(200, page_body(3, 3, {announcement("2", "质押公告", 2000)})),
                                    bytes_response(200, page_body(3, 3, {announcement("3", "中标公告", 1000)}))})});
  // Two of three pages are allowed, so the index stops short and must say so.
  options_.max_pages = 2;
  auto partial = index();
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_FALSE(partial->index.complete);
  EXPECT_EQ(partial->index.pages_fetched, 2);
  EXPECT_EQ(sent(), 2u);
  // A partial index is recorded as "unknown" with a "partial" cursor, so it is never taken for a
  // whole one.
  EXPECT_EQ(rows("SELECT evidence_state FROM evidence_artifact"), (std::vector<Row>{{"unknown"}, {"unknown"}}));
  EXPECT_EQ(rows("SELECT status FROM evidence_import_cursor"), (std::vector<Row>{{"partial"}}));

  // The same budget again: every page from the disk, the same index, no new row.
  auto again = index();
  ASSERT_TRUE(again);
  // Not reused although nothing was asked: a partial index is built anew, here from its two stored
  // pages.
  EXPECT_FALSE(again->reused);
  EXPECT_EQ(again->index, partial->index);
  EXPECT_EQ(sent(), 2u);
  // The rebuilt index has the same bytes, and committing the same digest again adds no row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_artifact"), (std::vector<Row>{{"2"}}));

  options_.max_pages = 3;
  auto complete = index();
  ASSERT_TRUE(complete);
  EXPECT_TRUE(complete->index.complete);
  // Pages 1 and 2 come from the disk, so raising the budget by one costs one request.
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(requests()[2].body.substr(0, 10), "pageNum=3&");
  // The complete index is a different text with a new digest. Its two rows join the older ones,
  // while the single cursor moves on to "complete".
  EXPECT_EQ(rows("SELECT evidence_state, COUNT(*) FROM evidence_artifact GROUP BY evidence_state ORDER BY 1"),
            (std::vector<Row>{{"observed", "2"}, {"unknown", "2"}}));
  EXPECT_EQ(rows("SELECT status FROM evidence_import_cursor"), (std::vector<Row>{{"complete"}}));
}

TEST_F(Pipeline, AStoredIndexIsReusedOnlyWhenTheLedgerVouchesForIt) {
  serve({post_route(search_target, {bytes_response(200, page_body(1, 1, {announcement("1", "年度报告", 3000)}))})});
  ASSERT_TRUE(index());

  // A partial index left under the older complete cursor (its own commit never
  // happened): rebuilt, from the stored page.
  std::string text = read_file(index_path());
  // Relies on the layout of the indented writer, one space after the colon; the next line checks
  // that the text was found.
  const std::size_t flag = text.find("\"complete\": true");
  ASSERT_NE(flag, std::string::npos);
  // 16 is the length of the text searched for, quotes included.
  text.replace(flag, 16, "\"complete\": false");
  write_file(index_path(), text);
  auto rebuilt = index();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_FALSE(rebuilt->reused);
  EXPECT_TRUE(rebuilt->index.complete);
  // The rebuild used the page stored by the first run, so no second request was sent.
  EXPECT_EQ(sent(), 1u);

  // A later END: the stored query no longer matches, every page is asked again.
  options_.end = "2025-01-01";
  auto later = index();
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->reused);
  EXPECT_EQ(sent(), 2u);
  // END is part of the query sent, which is why a stored page for the earlier END cannot serve.
  EXPECT_NE(requests()[1].body.find("seDate=2024-01-01~2025-01-01"), std::string::npos);
}

TEST_F(Pipeline, AVouchedIndexWithAnUnsafeIdIsRefused) {
  serve({post_route(search_target, {bytes_response(200, page_body(1, 1, {announcement("1219", "年度报告", 3000)}))})});
  ASSERT_TRUE(index());
  std::string text = read_file(index_path());
  // 25 is the length of the text replaced. As a file name the new id would lead out of the
  // documents directory: documents/../x.pdf.
  text.replace(text.find("\"announcement_id\": \"1219\""), 25, "\"announcement_id\": \"../x\"");
  write_file(index_path(), text);
  // Makes the ledger vouch for the edited file. Without this the digests would differ and the
  // index would be rebuilt from its page, so the check of the id would not be reached.
  exec("UPDATE evidence_import_cursor SET source_digest = '" + file_digest(text) + "'");
  auto refused = index();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Kestrane CNInfo cached index is invalid: entry 0 has an unsafe announcement_id or adjunct_url");
}

TEST_F(Pipeline, DatesAreJudgedBeforeAnythingStoredIsTrusted) {
  serve({post_route(search_target, {bytes_response(200, page_body(0, 0, {}))})});
  ASSERT_TRUE(index());
  // Month 13 and day 99 have the right shape but are no date. A good index is already stored, and
  // the dates must still be refused.
  options_.start = "2024-13-99";
  EXPECT_EQ(index().error().message(),
            "Kestrane CNInfo disclosure query failed: session is outside the supported date range");
  // A valid date, but one day after END.
  options_.start = "2025-01-01";
  EXPECT_EQ(index().error().message(),
            "Kestrane CNInfo disclosure query failed: CNInfo end session precedes start session");
  // Neither bad query reached the upstream; the one request is that of the first build.
  EXPECT_EQ(sent(), 1u);
}

TEST_F(Pipeline, StoredPages) {
  serve({post_route(search_target, {bytes_response(200, page_body(0, 0, {}))})});
  // No build has run yet, so the directory for the planted page must be made here.
  ASSERT_TRUE(ensure_directory(symbol_directory() + "/disclosures"));
  const std::string page = symbol_directory() + "/disclosures/page-001.json";
  write_file(page, "{not json");
  EXPECT_EQ(index().error().message(), "Kestrane CNInfo cached disclosure page is invalid JSON");
  // Valid JSON this time, but without the members of a page, so the decoder refuses it and the
  // message differs.
  write_file(page, "{\"contract\":\"x\"}");
  EXPECT_TRUE(index().error().message().starts_with(
      "Kestrane CNInfo cached disclosure page is invalid: JsonDecodeError((, Missing field "));
  // A damaged page is reported and not quietly fetched again.
  EXPECT_EQ(sent(), 0u);

  // A stored page of another page size is another query: asked again.
  std::filesystem::remove(page);
  ASSERT_TRUE(index());
  std::string text = read_file(page);
  // 15 is the length of the text replaced. The page stays well formed and differs in its page size
  // alone.
  text.replace(text.find("\"page_size\": 30"), 15, "\"page_size\": 20");
  write_file(page, text);
  // Without a cursor nothing vouches for the stored index, so the step has to look at the stored
  // page.
  exec("DELETE FROM evidence_import_cursor");
  ASSERT_TRUE(index());
  EXPECT_EQ(sent(), 2u);
  // The new answer has replaced the edited page on the disk.
  EXPECT_NE(read_file(page).find("\"page_size\": 30"), std::string::npos);
}

TEST_F(Pipeline, PagesThatDisagreeFailTheMerge) {
  // Page 1 speaks of 2 pages in all and page 2 of 3, so they cannot come from one state of the
  // search.
  serve({post_route(search_target, {bytes_response(200, page_body(2, 2, {announcement("1", "年度报告", 2)})),
                                    bytes_response(200, page_body(2, 3, {announcement("2", "年度报告", 1)}))})});
  EXPECT_EQ(index().error().message(),
            "Kestrane CNInfo disclosure index failed: CNInfo disclosure pages do not form one contiguous query");
  // The merge comes before the commits, so a failed one leaves no row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_artifact"), (std::vector<Row>{{"0"}}));
}

// ---- Facts ---------------------------------------------------------------------

TEST_F(Pipeline, FactsAreFetchedOnceAndAgainOnlyWhenANewerAnnouncementConcernsThem) {
  serve(facts_routes());
  const cninfo::CninfoDisclosureIndex quiet = index_of({});
  auto first = facts(quiet, FactsMode::All);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->count, 7);
  EXPECT_TRUE(first->failures.empty());
  // The identity and seven datasets.
  EXPECT_EQ(sent(), 8u);
  const std::string sheet = symbol_directory() + "/facts/balance_sheet.json";
  EXPECT_EQ(rows("SELECT policy_category, effective_at, raw_path, source_digest FROM evidence_artifact WHERE "
                 "dataset = 'cninfo-balance_sheet'"),
            (std::vector<Row>{{"reported-fundamentals", "2024-03-31", sheet, file_digest(read_file(sheet))}}));
  EXPECT_NE(read_file(symbol_directory() + "/facts/company-identity.json").find("\"F002N\": 1"), std::string::npos);

  // Nothing new: only the identity is asked again.
  EXPECT_EQ(facts(quiet, FactsMode::All)->count, 7);
  // 8 requests before and the identity now. The count above is still 7 because kept datasets are
  // counted too.
  EXPECT_EQ(sent(), 9u);

  // The earliest retrieval of the three pledge datasets.
  const std::int64_t retrieved =
      std::stoll(*rows("SELECT MIN(retrieved_at_unix_ms) FROM evidence_import_cursor WHERE dataset IN "
                       "('cninfo-stock_structure', 'cninfo-lift_ban', 'cninfo-equity_pledge')")[0][0]);
  // One day ahead in milliseconds, 24 x 60 x 60 x 1000, so it is newer than any retrieval made in
  // this test.
  const std::int64_t later = tessary::program::now_unix_ms() + 86'400'000;
  // At the very retrieval time nothing triggers; a newer report triggers the
  // four financial datasets, a newer pledge the three others.
  ASSERT_TRUE(facts(index_of({announcement("1", "质押公告", retrieved)}), FactsMode::All));
  // The identity alone. The announcement's time is the smallest retrieval time of the three
  // datasets, so it is newer than none of them, and an equal time does not trigger.
  EXPECT_EQ(sent(), 10u);
  ASSERT_TRUE(facts(index_of({announcement("2", "年度报告", later)}), FactsMode::All));
  auto sent_to = targets();
  // Skips the 10 requests of the earlier runs and the identity of this one.
  EXPECT_EQ(std::vector<std::string>(sent_to.begin() + 11, sent_to.end()),
            (std::vector<std::string>{dataset_target("main_indicators"), dataset_target("income_statement"),
                                      dataset_target("cash_flow_statement"), dataset_target("balance_sheet")}));
  ASSERT_TRUE(facts(index_of({announcement("3", "质押公告", later)}), FactsMode::All));
  sent_to = targets();
  // 15 requests came before this run, and its identity is the sixteenth.
  EXPECT_EQ(std::vector<std::string>(sent_to.begin() + 16, sent_to.end()),
            (std::vector<std::string>{dataset_target("stock_structure"), dataset_target("lift_ban"),
                                      dataset_target("equity_pledge")}));
}

TEST_F(Pipeline, AFactsFileIsKeptOnlyWithItsCompleteCursorAndDigest) {
  serve(facts_routes());
  const cninfo::CninfoDisclosureIndex quiet = index_of({});
  ASSERT_TRUE(facts(quiet, FactsMode::Core));
  // The identity and the four financial datasets.
  EXPECT_EQ(sent(), 5u);
  // Three datasets each lose one condition for being kept: the file, the complete status, the
  // matching digest. The cash flow statement is left alone and must not be asked again.
  std::filesystem::remove(symbol_directory() + "/facts/main_indicators.json");
  exec("UPDATE evidence_import_cursor SET status = 'partial' WHERE dataset = 'cninfo-income_statement'");
  // Valid JSON under the right name, so the digest alone can give it away.
  write_file(symbol_directory() + "/facts/balance_sheet.json", "{}\n");
  ASSERT_TRUE(facts(quiet, FactsMode::Core));
  const auto sent_to = targets();
  // Skips the 5 requests of the first run. The rest follow the order of the datasets.
  EXPECT_EQ(std::vector<std::string>(sent_to.begin() + 5, sent_to.end()),
            (std::vector<std::string>{identity_target, dataset_target("main_indicators"),
                                      dataset_target("income_statement"), dataset_target("balance_sheet")}));
}

TEST_F(Pipeline, AFailedDatasetIsOneLineAndAFailedCommitPublishesNothing) {
  json::Array routes = facts_routes();
  // Put ahead of the ordinary route for the same target, so that this one answers.
  routes.insert(routes.begin(), get_route(dataset_target("lift_ban"), {bytes_response(503, "busy")}));
  serve(std::move(routes));
  // Makes SQLite refuse the ledger row of one dataset and let the others through, a commit failure
  // after a good fetch.
  exec(
      "CREATE TRIGGER refuse_sheet BEFORE INSERT ON evidence_artifact WHEN NEW.dataset = 'cninfo-balance_sheet' "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  auto imported = facts(index_of({}), FactsMode::All);
  ASSERT_TRUE(imported) << imported.error().message();
  // Seven datasets less the two that failed; the loop goes on after a failure.
  EXPECT_EQ(imported->count, 5);
  // The failures keep the order of the datasets: the balance sheet is asked before lift_ban.
  ASSERT_EQ(imported->failures.size(), 2u);
  EXPECT_TRUE(imported->failures[0].starts_with("balance_sheet: Kestrane CNInfo backfill evidence commit failed: "))
      << imported->failures[0];
  EXPECT_EQ(imported->failures[1],
            "lift_ban: Kestrane CNInfo facts request failed: CNInfo reported facts response returned HTTP 503");
  // Nothing on disk claims a commit that did not happen.
  EXPECT_FALSE(*path_exists(symbol_directory() + "/facts/balance_sheet.json"));

  exec("DROP TRIGGER refuse_sheet");
  const std::size_t before = sent();
  auto again = facts(index_of({}), FactsMode::Core);
  ASSERT_TRUE(again);
  // Three kept from the run before and one fetched anew.
  EXPECT_EQ(again->count, 4);
  EXPECT_EQ(sent(), before + 2);  // the identity and the balance sheet
  const std::string sheet = symbol_directory() + "/facts/balance_sheet.json";
  // One row in all: the refused commit left nothing behind.
  EXPECT_EQ(rows("SELECT source_digest FROM evidence_artifact WHERE dataset = 'cninfo-balance_sheet'"),
            (std::vector<Row>{{file_digest(read_file(sheet))}}));
}

TEST_F(Pipeline, AnInvalidIdentityFailsEveryDataset) {
  // Two records, equal in every member, are still one too many.
  const std::string two =
      R"({"code":200,"data":{"resultMsg":"success","records":[{"SECCODE":"600000","F002N":1},{"SECCODE":"600000","F002N":1}]}})";
  serve({get_route(identity_target, {bytes_response(200, two)})});
  // A bad identity is the error of the whole call, not a line for each dataset, since the sign is
  // missing for them all.
  EXPECT_EQ(facts(index_of({}), FactsMode::Core).error().message(),
            "Kestrane CNInfo company identity is invalid: CNInfo company identity must contain exactly one record");
  EXPECT_EQ(sent(), 1u);
  // The identity file is written after the checks, so a refused response is not stored.
  EXPECT_FALSE(*path_exists(symbol_directory() + "/facts/company-identity.json"));
  // Mode none: no directory, no request.
  EXPECT_EQ(facts(index_of({}), FactsMode::None)->count, 0);
  EXPECT_EQ(sent(), 1u);
}

// ---- Documents --------------------------------------------------------------------

TEST_F(Pipeline, DocumentsOfTheFirstQualifyingEntriesUpToTheMaximum) {
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  // Just the two documents expected have a route.
  serve({get_route("/static.cninfo.com.cn/finalpage/d4.PDF", {bytes_response(200, pdf)}),
         get_route("/static.cninfo.com.cn/finalpage/d5.PDF", {bytes_response(200, pdf + "5")})});
  // n1 and n3 are PDFs whose titles call for no document, n2 is a report but no PDF, and d6
  // qualifies but comes after the maximum of 2 is reached.
  const cninfo::CninfoDisclosureIndex index = index_of({
      announcement("n1", "股东大会通知", 9, "finalpage/n1.PDF"),
      announcement("n2", "年度报告", 8, "finalpage/n2.docx"),
      announcement("n3", "会议通知", 7, "finalpage/n3.PDF"),
      announcement("d4", "中标及质押公告", 6, "finalpage/d4.PDF"),
      announcement("d5", "内部控制审计报告", 5, "finalpage/d5.PDF"),
      announcement("d6", "年度报告", 4, "finalpage/d6.PDF"),
  });
  EXPECT_EQ(*documents(index, 2), 2);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/static.cninfo.com.cn/finalpage/d4.PDF",
                                                 "/static.cninfo.com.cn/finalpage/d5.PDF"}));
  const std::string d4 = symbol_directory() + "/documents/d4.pdf";
  EXPECT_EQ(read_file(d4), pdf);
  const auto record = json::parse(read_file(symbol_directory() + "/documents/d4.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("raw_path")->as_string(), d4);
  // The digest covers the raw bytes, the final newline included, unlike that of the JSON files.
  EXPECT_EQ(record->find("source_digest")->as_string(), ashare::digest::sha256_digest_bytes(pdf));
  // The record holds the 64-bit time as a string, not as a JSON number.
  EXPECT_EQ(record->find("announcement_effective_at_unix_ms")->as_string(), "6");
  // Two rows for each document. The title of d4 names the winning bid before the pledge, yet the
  // pledging row comes first, as in the category table. The audit tag of d5 stands in two
  // categories.
  EXPECT_EQ(rows("SELECT policy_category, effective_at, raw_path FROM evidence_artifact ORDER BY rowid"),
            (std::vector<Row>{{"pledging-and-corporate-actions", "6", d4},
                              {"dated-catalysts-and-contradictions", "6", d4},
                              {"reported-fundamentals", "5", symbol_directory() + "/documents/d5.pdf"},
                              {"audit-governance-enforcement", "5", symbol_directory() + "/documents/d5.pdf"}}));

  // Present documents are counted and never asked again; one whose record is
  // gone is fetched and committed again, adding no row for the same bytes.
  EXPECT_EQ(*documents(index, 2), 2);
  EXPECT_EQ(sent(), 2u);
  // The PDF stays, but without its record it counts as unfinished.
  std::filesystem::remove(symbol_directory() + "/documents/d4.json");
  EXPECT_EQ(*documents(index, 2), 2);
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_artifact"), (std::vector<Row>{{"4"}}));
  // A maximum of 0 gives 0 even with both documents on the disk.
  EXPECT_EQ(*documents(index, 0), 0);
}

TEST_F(Pipeline, AnnouncementsPublishedAsWebPagesAreIndexedButNeverFetched) {
  // A search page of earlier years: announcements published as web pages
  // beside a PDF, with the nulls and extra members the search sends.
  const std::string page = read_file(std::string(KESTRANE_FIXTURES_DIR) +
                                     "/www.cninfo.com.cn/announcements-600000-2002-web-pages.json");
  const std::string pdf = "%PDF-1.3\n%%EOF\n";
  // The search and the one PDF have routes; the web pages have none.
  serve({post_route(search_target, {bytes_response(200, page)}),
         get_route("/static.cninfo.com.cn/finalpage/2002-08-29/1219000101.PDF", {bytes_response(200, pdf)})});
  auto built = index();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(built->index.complete);
  std::vector<std::string> kept;
  for (const auto& entry : built->index.entries)
    kept.push_back(entry.announcement_id + " " + entry.media_type + (entry.requires_document ? " fetch" : ""));
  // All four stay in the index in page order, and the PDF alone is marked for fetching.
  EXPECT_EQ(kept, (std::vector<std::string>{"10041201 text/html", "10041202 text/html",
                                            "1219000101 application/pdf fetch", "600000_0301 text/html"}));
  // The pledge notice is tagged like any other, yet it is no PDF.
  EXPECT_NE(built->index.entries[1].policy_tags.front(), "unclassified-policy-disclosure");

  // The maximum of 10 is not what stops the count at 1: the other three entries need no document.
  EXPECT_EQ(*documents(built->index, 10), 1);
  EXPECT_EQ(targets(), (std::vector<std::string>{search_target,
                                                 "/static.cninfo.com.cn/finalpage/2002-08-29/1219000101.PDF"}));
  EXPECT_EQ(read_file(symbol_directory() + "/documents/1219000101.pdf"), pdf);
}

TEST_F(Pipeline, ADocumentIsCommittedBeforeItsRecordAppears) {
  serve({get_route("/static.cninfo.com.cn/finalpage/d1.PDF", {bytes_response(200, "%PDF-1.7 one")}),
         get_route("/static.cninfo.com.cn/finalpage/html.PDF", {bytes_response(200, "<html>")})});
  // Refuses every evidence row, so the step fails after the PDF is written and before the record
  // gets its name.
  exec("CREATE TRIGGER refuse_document BEFORE INSERT ON evidence_artifact BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const cninfo::CninfoDisclosureIndex index = index_of({announcement("d1", "年度报告", 5, "finalpage/d1.PDF")});
  auto failed = documents(index, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Kestrane CNInfo backfill evidence commit failed: "));
  // The order made visible: the PDF is there, the record is not.
  EXPECT_TRUE(*path_exists(symbol_directory() + "/documents/d1.pdf"));
  EXPECT_FALSE(*path_exists(symbol_directory() + "/documents/d1.json"));

  exec("DROP TRIGGER refuse_document");
  EXPECT_EQ(*documents(index, 1), 1);
  // The PDF left on the disk did not count as done, so the document was asked a second time.
  EXPECT_EQ(sent(), 2u);
  EXPECT_TRUE(*path_exists(symbol_directory() + "/documents/d1.json"));
  // An annual report falls into one category, hence one row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM evidence_artifact"), (std::vector<Row>{{"1"}}));

  // The URL ends in .PDF, so the entry qualifies; it is the body that is refused.
  const cninfo::CninfoDisclosureIndex html = index_of({announcement("h", "年度报告", 5, "finalpage/html.PDF")});
  EXPECT_EQ(documents(html, 1).error().message(),
            "Kestrane CNInfo document evidence failed: CNInfo document must be a PDF no larger than 32 MiB");
  // The check of the bytes comes before the write, so not even the PDF name exists.
  EXPECT_FALSE(*path_exists(symbol_directory() + "/documents/h.pdf"));
}

}  // namespace
}  // namespace ashare::cninfo_backfill
