// The selection rules, the file operations, the ledger tables and commit, and
// the summary.
#include "ashare/cninfo_backfill/cninfo_backfill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/support.hpp"

namespace ashare::cninfo_backfill {
namespace {

namespace json = tessary::json;
using tests::support::read_file;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The contract is a required argument, so the refusal test builds its objects without a contract
// or without candidates by hand.
json::Value selection(std::string contract, json::Array candidates) {
  json::Value out;
  out.set("contract", std::move(contract));
  out.set("candidates", json::Value(std::move(candidates)));
  return out;
}

// The symbol is a json::Value, not a string, so that a test can pass a number where a symbol
// belongs. The rank is fixed at 1 and so cannot tell candidates apart; only their place in the
// array does.
json::Value candidate(json::Value symbol) {
  json::Value out;
  out.set("symbol", std::move(symbol));
  out.set("rank", 1);
  return out;
}

// The input puts sz000001 ahead of sh600000, the reverse of text order, so a result that had been
// sorted would fail the comparison.
TEST(Selection, TakesTheContractAndTheSymbolsInOrder) {
  auto taken =
      selection_symbols(selection(std::string(queue_contract), {candidate("sz000001"), candidate("sh600000")}));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->contract, queue_contract);
  EXPECT_EQ(taken->symbols, (std::vector<std::string>{"sz000001", "sh600000"}));
}

// Inputs that break more than one rule fix which rule speaks first. The shortlist contract comes
// with an empty candidate list, yet its contract is what gets reported, so the contract is judged
// before the count.
TEST(Selection, RefusesInTheOrderOfItsRules) {
  const std::string cohort(cohort_contract);
  json::Array many;
  // One malformed symbol plus 100 good ones makes 101 entries, one above the limit. The expected
  // message is the one about the count, so the size of the list is judged before the symbols in
  // it.
  many.push_back(candidate("bad"));
  for (int i = 0; i < 100; ++i) many.push_back(candidate("sh600000"));
  json::Value no_contract;
  no_contract.set("candidates", json::Value(json::Array{candidate("sh600000")}));
  json::Value no_candidates;
  no_candidates.set("contract", cohort);
  // The last case repeats sh600000, which is well formed. Its second appearance is refused with
  // the same message as a malformed symbol, so a duplicate is an error and is not dropped. A
  // candidate that is a bare string counts as one with no symbol.
  struct Case {
    json::Value value;
    std::string message;
  } cases[] = {
      {json::Value("x"), "Kestrane CNInfo backfill selection must declare its contract"},
      {no_contract, "Kestrane CNInfo backfill selection must declare its contract"},
      {selection("kestrane.price-acquisition-shortlist.v1", {}),
       "Kestrane CNInfo backfill rejects non-basic-filter selection contract: kestrane.price-acquisition-shortlist.v1"},
      {no_candidates, "Kestrane CNInfo backfill selection must contain candidates"},
      {selection(cohort, {}), "Kestrane CNInfo backfill selection must contain 1 to 100 names"},
      {selection(cohort, many), "Kestrane CNInfo backfill selection must contain 1 to 100 names"},
      {selection(cohort, {candidate(json::Value(600000))}), "Kestrane CNInfo backfill candidate is missing symbol"},
      {selection(cohort, {json::Value("sh600000")}), "Kestrane CNInfo backfill candidate is missing symbol"},
      {selection(cohort, {candidate("sh600000"), candidate("sz000001"), candidate("sh600000")}),
       "Kestrane CNInfo backfill candidate symbol is invalid: sh600000"},
  };
  for (const Case& c : cases) {
    auto taken = selection_symbols(c.value);
    // This must be an ASSERT: the next line reads error(), which is only valid when the result
    // holds no value.
    ASSERT_FALSE(taken) << c.message;
    EXPECT_EQ(taken.error().message(), c.message);
  }
  // Each string departs from sh600000 in one way: another prefix, upper case, a letter among the
  // digits, a seventh digit, a leading space. Input is not trimmed or folded to lower case, and
  // the message repeats it as given, with the space kept.
  for (const char* bad : {"bj430047", "SH600000", "sh60000a", "sh6000000", " sh600000"}) {
    auto taken = selection_symbols(selection(cohort, {candidate(bad)}));
    ASSERT_FALSE(taken) << bad;
    EXPECT_EQ(taken.error().message(), std::string("Kestrane CNInfo backfill candidate symbol is invalid: ") + bad);
  }
}

// Matching is by case: "all" is a mode, while "All" gives no value rather than a default.
TEST(FactsMode, ExactNames) {
  EXPECT_EQ(parse_facts_mode("none"), FactsMode::None);
  EXPECT_EQ(parse_facts_mode("core"), FactsMode::Core);
  EXPECT_EQ(parse_facts_mode("all"), FactsMode::All);
  EXPECT_FALSE(parse_facts_mode("All").has_value());
  EXPECT_EQ(facts_mode_name(FactsMode::Core), "core");
}

// GoogleTest builds a new fixture object for each test, so each test works in its own TempDir and
// the same file name can be used in several tests.
class BackfillFiles : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

// The digest leaves out the final line feed. The expected text here is 17 bytes long, and the
// digest covers the first 16.
TEST_F(BackfillFiles, WriteJsonIsIndentedWithAFinalLineFeedAndItsDigestWithoutIt) {
  json::Value value;
  value.set("list", json::Value(json::Array{}));
  auto digest = write_json(path("a.json"), value);
  ASSERT_TRUE(digest) << digest.error().message();
  const std::string text = read_file(path("a.json"));
  EXPECT_EQ(text, "{\n  \"list\": []\n}\n");
  EXPECT_EQ(*digest, ashare::digest::sha256_digest(text.substr(0, text.size() - 1)));
  // file_digest takes the text with its line feed and still arrives at the digest write_json
  // returned. Disclosure index reuse depends on this, as it compares a file's whole text with the
  // digest kept in the ledger.
  EXPECT_EQ(*digest, file_digest(text));
  // A second write to the same path succeeds, and equal content gives an equal digest.
  EXPECT_EQ(*write_json(path("a.json"), value), *digest);
  struct stat info {};
  ASSERT_EQ(::stat(path("a.json").c_str(), &info), 0);
  // umask can only be read by setting it, so it is set to 022 and put back at once. It belongs to
  // the whole process, so files created in between would be affected.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The expected mode depends on the user's mask: 022 leaves 0644, while 077 leaves 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);

  // write_json does not create parent directories. The check on "no" below shows that the failed
  // write left no part of the path behind.
  auto missing = write_json(path("no/such/a.json"), value);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Kestrane CNInfo backfill JSON write failed: "));
  EXPECT_FALSE(*path_exists(path("no")));
}

TEST_F(BackfillFiles, ReadTextExistenceAndDirectories) {
  // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue one, so the text is
  // invalid and the read fails. The label passed in becomes part of the message.
  write_file(path("bad.json"), "\xC3\x28");
  auto bad = read_text(path("bad.json"), "cached index");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Kestrane CNInfo backfill cached index read failed: "));
  // A byte order mark is valid UTF-8 and comes back unchanged, so the caller sees three bytes
  // ahead of the brace.
  write_file(path("bom.json"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(*read_text(path("bom.json"), "selection"), "\xEF\xBB\xBF{}");

  EXPECT_FALSE(*path_exists(path("missing")));
  // A missing name is a plain false, but a path that runs through a regular file is an error.
  // Callers must therefore check the result before they read the bool.
  auto through_file = path_exists(path("bom.json/x"));
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().message().starts_with("Kestrane CNInfo backfill path check failed: "));

  ASSERT_TRUE(ensure_directory(path("a/b/c")));
  EXPECT_TRUE(*path_exists(path("a/b/c")));
  EXPECT_TRUE(ensure_directory(path("a/b/c")));
  // Success does not prove that the path is a directory, since an existing regular file is
  // accepted too. Going one level below that file does fail, with the message of the path check.
  EXPECT_TRUE(ensure_directory(path("bom.json")));
  auto below_file = ensure_directory(path("bom.json/d"));
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().message().starts_with("Kestrane CNInfo backfill path check failed: "));
}

// Staging writes the new content under another path and leaves the old file readable. The digest
// is known before publish, so it can be recorded while the old content is still in place.
TEST_F(BackfillFiles, AStagedFileTakesItsNameOnlyWhenPublished) {
  json::Value value;
  value.set("n", 1);
  write_file(path("f.json"), "old\n");
  auto staged = stage_json(path("f.json"), value);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(read_file(path("f.json")), "old\n");
  EXPECT_EQ(staged->digest, file_digest(read_file(staged->staged_path)));
  ASSERT_TRUE(publish(*staged));
  EXPECT_EQ(read_file(path("f.json")), "{\n  \"n\": 1\n}\n");
  // Publishing leaves nothing at the staged path, so no second copy has to be removed.
  EXPECT_FALSE(*path_exists(staged->staged_path));
}

TEST(LedgerTables, DatasetsCategoriesAndTriggers) {
  EXPECT_TRUE(fact_datasets(FactsMode::None).empty());
  EXPECT_EQ(fact_datasets(FactsMode::Core),
            (std::vector<std::string>{"main_indicators", "income_statement", "cash_flow_statement", "balance_sheet"}));
  // The full mode has seven datasets, three more than core, and equity_pledge comes last.
  EXPECT_EQ(fact_datasets(FactsMode::All).size(), 7u);
  EXPECT_EQ(fact_datasets(FactsMode::All).back(), "equity_pledge");
  EXPECT_EQ(fact_policy_category("balance_sheet"), "reported-fundamentals");
  EXPECT_EQ(fact_policy_category("lift_ban"), "pledging-and-corporate-actions");
  EXPECT_EQ(fact_trigger_tags("income_statement"),
            (std::vector<std::string_view>{"periodic-financial-report", "audit-and-internal-control"}));
  EXPECT_EQ(fact_trigger_tags("equity_pledge"),
            (std::vector<std::string_view>{"pledge-unlock-dilution-and-capital-action",
                                           "governance-and-shareholder-treatment"}));

  using Tags = std::vector<std::string>;
  // One tag can lead to more than one category, as the audit tag does here.
  EXPECT_EQ(document_policy_categories({"audit-and-internal-control"}),
            (Tags{"reported-fundamentals", "audit-governance-enforcement"}));
  // The three non-empty results agree on one order: fundamentals, audit, pledging, catalysts. A
  // tag may also yield no category, as the unclassified one shows, so callers must cope with an
  // empty list.
  EXPECT_EQ(document_policy_categories(
                {"orders-products-projects-and-approvals", "pledge-unlock-dilution-and-capital-action"}),
            (Tags{"pledging-and-corporate-actions", "dated-catalysts-and-contradictions"}));
  EXPECT_EQ(document_policy_categories({"periodic-financial-report", "enforcement-listing-and-compliance",
                                        "pledge-unlock-dilution-and-capital-action", "contradiction-delay-and-risk"}),
            (Tags{"reported-fundamentals", "audit-governance-enforcement", "pledging-and-corporate-actions",
                  "dated-catalysts-and-contradictions"}));
  EXPECT_TRUE(document_policy_categories({"unclassified-policy-disclosure"}).empty());
}

TEST(CommitArtifact, OneRowAndItsCursorUnderTheCninfoProvider) {
  TempDir dir;
  const auto db = dir / "market.sqlite";
  auto store = market_store::MarketStore::open(db.string());
  ASSERT_TRUE(store) << store.error().message();
  const std::string digest = ashare::digest::sha256_digest("x");
  // The two commits are identical except for the retrieval time, which ends in 0 the first time
  // and in 1 the second.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(commit_artifact(*store, "cninfo-lift_ban", "pledging-and-corporate-actions", "sh600000", "2024-12-31",
                                1718000000000 + i, "https://www.cninfo.com.cn/x", "/r/x.json", digest, "observed",
                                "complete", "detail"));
  // The repeated commit adds no second row, and the row keeps the first retrieval time,
  // 1718000000000.
  EXPECT_EQ(sqlite_rows(db,
                        "SELECT provider, dataset, symbol, effective_at, retrieved_at_unix_ms FROM "
                        "evidence_artifact"),
            (std::vector<tests::support::Row>{
                {"cninfo-official-public-web", "cninfo-lift_ban", "sh600000", "2024-12-31", "1718000000000"}}));
  // The cursor, unlike the artifact row, moves to the later time, 1718000000001. A repeated run
  // thus leaves the evidence as it was but still shows when it was last retrieved.
  EXPECT_EQ(sqlite_rows(db, "SELECT status, retrieved_at_unix_ms, detail FROM evidence_import_cursor"),
            (std::vector<tests::support::Row>{{"complete", "1718000000001", "detail"}}));

  // An unknown category is refused by the store, and its message is passed on behind the
  // backfill's own prefix.
  auto refused = commit_artifact(*store, "cninfo-lift_ban", "not-a-category", "sh600000", "2024-12-31", 1, "u", "p",
                                 digest, "observed", "complete", "d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Kestrane CNInfo backfill evidence commit failed: policy evidence artifact metadata is incomplete");
  // A time beyond the store's range is refused, never wrapped.
  EXPECT_FALSE(commit_artifact(*store, "cninfo-lift_ban", "pledging-and-corporate-actions", "sh600000", "2024-12-31",
                               18446744073709551615u, "u", "p", digest, "observed", "complete", "d"));
}

TEST(Summary, KeysCompletenessAndProgress) {
  BackfillOptions options;
  options.start = "2024-01-01";
  options.end = "2024-12-31";
  options.facts_mode = FactsMode::Core;
  BackfillRun run;
  run.selection_contract = std::string(cohort_contract);
  run.selection_digest = "sha256:" + std::string(64, '0');
  run.selected_symbols = 3;
  BackfillSymbolResult first;
  first.symbol = "sh600000";
  first.disclosure_complete = true;
  run.results.push_back(first);
  // The processed count is the argument, the total is selected_symbols, and the other two are the
  // sizes of results and failures.
  EXPECT_EQ(progress_line(1, run), "cninfo backfill progress processed=1/3 completed=1 failures=0");
  // The run now has two results and one failure for three symbols. It is incomplete on two
  // grounds: a failure is recorded, and there are fewer results than selected symbols.
  run.failures.push_back("sz000001: Kestrane CNInfo security resolution failed: x");
  run.results.push_back(first);
  EXPECT_FALSE(backfill_complete(run));
  const json::Value summary = json::to_json(backfill_summary(options, run));
  // The keys are compared as an ordered list, so moving a field in the summary record fails this
  // test just as adding or removing one does.
  EXPECT_EQ(tests::support::keys_of(summary), (std::vector<std::string>{"contract",
                                                                        "provider_id",
                                                                        "source_class",
                                                                        "selection_contract",
                                                                        "selection_digest",
                                                                        "selection_immutable",
                                                                        "source_effective_from",
                                                                        "source_effective_through",
                                                                        "requests_per_minute",
                                                                        "maximum_pages_per_symbol",
                                                                        "maximum_documents_per_symbol",
                                                                        "facts_mode",
                                                                        "selected_symbols",
                                                                        "completed_symbols",
                                                                        "complete",
                                                                        "results",
                                                                        "failures",
                                                                        "permission_status",
                                                                        "policy_interpretation",
                                                                        "follows_policy",
                                                                        "recommendation_eligible"}));
  EXPECT_EQ(summary.find("facts_mode")->as_string(), "core");
  // This counts results, not distinct symbols: the same symbol was pushed twice and gives 2.
  EXPECT_EQ(summary.find("completed_symbols")->as_double(), 2.0);
  EXPECT_EQ(tests::support::keys_of(summary.find("results")->as_array()[0]),
            (std::vector<std::string>{"symbol", "security_name", "disclosure_state", "disclosure_pages",
                                      "disclosure_entries", "fact_datasets", "documents", "skipped", "failures"}));

  // With no failures and two results for two symbols the run is complete. From this state each
  // check below breaks one condition.
  run.failures.clear();
  run.selected_symbols = 2;
  EXPECT_TRUE(backfill_complete(run));
  run.results[1].failures.push_back("lift_ban: x");
  EXPECT_FALSE(backfill_complete(run));
  // The failure is taken back first, so that the next check rests on disclosure_complete alone.
  run.results[1].failures.clear();
  run.results[1].disclosure_complete = false;
  EXPECT_FALSE(backfill_complete(run));
}

// The whole compact text is compared, which fixes key order and value types: the effective time is
// written as a string, the payload size as a number. The contract, the text state and the two
// false flags are not set here, so they come from the record itself. The Chinese title is written
// as it is, without escapes.
TEST(StoredDocument, RecordKeys) {
  StoredDocumentRecord record;
  record.provider_id = "cninfo-official-public-web";
  record.symbol = "sh600000";
  record.announcement_id = "1219";
  record.title = "年度报告";
  record.announcement_effective_at_unix_ms = 1714406400000;
  record.source_uri = "https://static.cninfo.com.cn/finalpage/a.PDF";
  record.media_type = "application/pdf";
  record.payload_size_bytes = 5;
  record.raw_path = "/r/sh600000/documents/1219.pdf";
  record.source_digest = "sha256:" + std::string(64, 'a');
  record.policy_tags = {"periodic-financial-report"};
  EXPECT_EQ(json::write_compact(json::to_json(record)),
            R"({"contract":"kestrane.cninfo-stored-document.v1","provider_id":"cninfo-official-public-web",)"
            R"("symbol":"sh600000","announcement_id":"1219","title":"年度报告",)"
            R"("announcement_effective_at_unix_ms":"1714406400000",)"
            R"("source_uri":"https://static.cninfo.com.cn/finalpage/a.PDF","media_type":"application/pdf",)"
            R"("payload_size_bytes":5,"raw_path":"/r/sh600000/documents/1219.pdf","source_digest":"sha256:)" +
                std::string(64, 'a') +
                R"(","policy_tags":["periodic-financial-report"],)"
                R"("extracted_text_state":"unknown-native-pdf-text-extractor-unavailable","follows_policy":false,)"
                R"("recommendation_eligible":false})");
}

}  // namespace
}  // namespace ashare::cninfo_backfill
