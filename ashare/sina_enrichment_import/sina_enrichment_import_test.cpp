// The import's steps one by one: the readiness gate, the shortlist, the root's
// files, the ledger commits, and the two acquisitions against the fake
// upstream with clients that skip their pauses (the program's tests keep them).
#include "ashare/sina_enrichment_import/sina_enrichment_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/kestrane_sina_enrichment_import/enrichment_store.hpp"
#include "tests/support/async.hpp"
#include "tests/support/support.hpp"

namespace ashare::sina_enrichment_import {
namespace {

namespace json = tessary::json;
namespace gate = ashare::price_acquisition_gate;
namespace sap = ashare::sina_accessibility_provider;
using market_store::MarketStore;
using market_store::SchemaTarget;
using market_store::SymbolHistoryCursor;
using tests::enrichment::SeededSymbol;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::file_response;
using tests::fake_upstream::get_route;
using tests::support::read_file;
using tests::support::Row;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The directory comes in as a compile definition. Each use appends a path that starts with a
// slash, so the definition needs none at its end.
const std::string fixtures = KESTRANE_FIXTURES_DIR;

// ---- Readiness gate --------------------------------------------------------------

SymbolHistoryCursor cursor(std::string status, std::string session, int bars) {
  SymbolHistoryCursor c;
  c.status = std::move(status);
  c.last_complete_session = std::move(session);
  c.bars_stored = bars;
  return c;
}

// The checks run in the order cursor, status, session, bars, and one blocker comes back. The
// "partial" case would fail all three field checks (status, an early session, 3 bars), yet its
// text names the status alone. The bar minimum is 120: 120 passes and 119 blocks. A negative count
// is printed with its sign, which gives the doubled hyphen in "history-bars--1".
TEST(SymbolHistoryBlocker, TheFirstFailingCheckDecides) {
  struct Case {
    std::optional<SymbolHistoryCursor> cursor;
    std::string completed_through;
    std::optional<std::string> blocker;
  };
  // The last two cases pin that length is compared before characters. Plain character order would
  // put "2024-01-01" before "20241223", since '-' sorts below '1', and would block it; as the
  // 8-character cut-off is shorter than the 10-character session, it passes. Against
  // "2024-12-23T00", 13 characters long, even the later "2024-12-31" is blocked. Swapping in an
  // ordinary string comparison would break both.
  const std::vector<Case> cases = {
      {std::nullopt, "2024-12-23", "sh600000:history-cursor-missing"},
      // The status is judged first: session and bars are not looked at.
      {cursor("partial", "2024-12-01", 3), "2024-12-23", "sh600000:history-status-partial"},
      {cursor("complete", "", 500), "2024-12-23", "sh600000:history-complete-through-"},
      {cursor("complete", "2024-12-20", 500), "2024-12-23", "sh600000:history-complete-through-2024-12-20"},
      {cursor("complete", "2024-12-23", 120), "2024-12-23", std::nullopt},
      {cursor("complete", "2024-12-24", 121), "2024-12-23", std::nullopt},
      {cursor("complete", "2024-12-23", 119), "2024-12-23", "sh600000:history-bars-119"},
      {cursor("complete", "2024-12-23", -1), "2024-12-23", "sh600000:history-bars--1"},
      // Text order, shorter first: a shorter cut-off is passed by every stored
      // session, a longer one by none.
      {cursor("complete", "2024-01-01", 200), "20241223", std::nullopt},
      {cursor("complete", "2024-12-31", 200), "2024-12-23T00", "sh600000:history-complete-through-2024-12-31"},
  };
  for (const Case& c : cases) {
    // The streamed text identifies the failing case by its cut-off and expected blocker, as the
    // loop prints no index.
    EXPECT_EQ(symbol_history_blocker("sh600000", c.cursor, c.completed_through), c.blocker)
        << c.completed_through << " " << (c.blocker ? *c.blocker : "ready");
  }
}

// The test's own store file and directory.
class TestStore {
 protected:
  // Writes to the same path that open() uses. The default session matches the cut-off used by most
  // readiness tests here, so a seeded cursor is blocked there by its bar count rather than by its
  // date.
  void seed(const std::vector<SeededSymbol>& symbols, std::string_view last = "2024-12-23") {
    tests::enrichment::seed_store(db(), symbols, last);
  }
  std::filesystem::path db() const { return dir_ / "market.sqlite"; }
  // Opens the store at db(), creating it if no test has seeded it. Each call gives a separate
  // MarketStore on the same file, so a test can reopen it to see what was really written. EXPECT
  // is used because gtest's ASSERT macros need a function returning void.
  MarketStore open() {
    auto store = MarketStore::open(db().string(), SchemaTarget::Version3);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // Reads the ledger by path rather than through a MarketStore, so it shows committed rows.
  // Ordering by rowid gives insertion order, which lets the expected lists check the order of
  // commits as well as their content. Every column arrives as text, numbers included.
  std::vector<Row> artifacts() {
    return sqlite_rows(db(),
                       "SELECT dataset, policy_category, symbol, effective_at, retrieved_at_unix_ms, source_uri, "
                       "raw_path, source_digest, evidence_state FROM evidence_artifact ORDER BY rowid");
  }

  // Holds both the store and, in the acquisition tests, the import's root directory. It sits in
  // this base class so that it is constructed before any member of a fixture that builds a path
  // from it.
  TempDir dir_;
};

class StoreTest : public ::testing::Test, protected TestStore {};

TEST_F(StoreTest, ReadinessFollowsTheSelectionOrUniverseMode) {
  // One symbol for each outcome: 130 bars is well above the minimum, 119 is one short, 120 is
  // exactly enough, and 0 bars leaves no cursor at all. With a selection this gives two ready of
  // four.
  seed({{"sh600000", 130}, {"sz000001", 119}, {"sh600519", 0}, {"bj830799", 120}});
  MarketStore store = open();
  const std::vector<std::string> selection = {"sz000001", "sh600519", "bj830799", "sh600000"};
  auto readiness = history_readiness(store, "2024-12-23", selection);
  ASSERT_TRUE(readiness) << readiness.error().message();
  EXPECT_EQ(readiness->expected, 4);
  EXPECT_EQ(readiness->ready, 2);
  // Selection order, not symbol order.
  EXPECT_EQ(readiness->blockers,
            (std::vector<std::string>{"sz000001:history-bars-119", "sh600519:history-cursor-missing"}));

  // A later cut-off than the stored history blocks every selected symbol.
  auto later = history_readiness(store, "2024-12-24", std::vector<std::string>{"sh600000", "bj830799"});
  ASSERT_TRUE(later);
  // These two symbols were ready a moment ago at 2024-12-23. Moving the cut-off by one day blocks
  // both, and the blocker names the session that is stored, not the one that was asked for.
  EXPECT_EQ(later->ready, 0);
  EXPECT_EQ(later->blockers, (std::vector<std::string>{"sh600000:history-complete-through-2024-12-23",
                                                       "bj830799:history-complete-through-2024-12-23"}));

  // Universe mode counts cursors, whatever they hold: three of four.
  auto universe = history_readiness(store, "2024-12-23", std::nullopt);
  ASSERT_TRUE(universe);
  // The 119-bar symbol counts as ready here although it blocked the selection above. One general
  // blocker stands for the shortfall, without naming sh600519, the symbol that has no cursor.
  EXPECT_EQ(*universe, (HistoryReadiness{3, 4, {"global-history-cursors-incomplete"}}));
  EXPECT_EQ(waiting_line(*universe), "enrichment waiting history=3/4");
}

TEST_F(StoreTest, UniverseReadinessNeedsACursorForEverySecurityOfANonEmptyUniverse) {
  {
    // The inner block closes this store before seed() writes to the same file. Zero cursors for
    // zero securities are equal counts, yet the result is still blocked: without that rule an
    // empty store would pass the gate and the import would go on with nothing to rank.
    MarketStore empty = open();
    auto readiness = history_readiness(empty, "2024-12-23", std::nullopt);
    ASSERT_TRUE(readiness);
    EXPECT_EQ(*readiness, (HistoryReadiness{0, 0, {"global-history-cursors-incomplete"}}));
  }
  seed({{"sh600000", 61}, {"sz000001", 5}});
  MarketStore store = open();
  // Short histories pass in universe mode: only the cursor count is compared.
  auto readiness = history_readiness(store, "2024-12-23", std::nullopt);
  ASSERT_TRUE(readiness);
  EXPECT_EQ(*readiness, (HistoryReadiness{2, 2, {}}));
}

TEST_F(StoreTest, AFailedCursorReadNamesTheSymbol) {
  seed({{"sh600000", 130}});
  MarketStore store = open();
  // Dropping the table after a successful open makes the cursor read itself fail, which must come
  // back as an error and not as a missing cursor. The message carries the symbol being read when
  // there is a selection.
  ASSERT_TRUE(store.exec("drop cursors", "DROP TABLE symbol_history_cursor"));
  auto readiness = history_readiness(store, "2024-12-23", std::vector<std::string>{"sh600000"});
  ASSERT_FALSE(readiness);
  EXPECT_EQ(readiness.error().kind, ImportError::Kind::HistoryCheck);
  EXPECT_TRUE(
      readiness.error().text.starts_with("Kestrane enrichment history check failed for sh600000: "
                                         "read symbol history cursor: SQLite "))
      << readiness.error().text;
  // In universe mode the counts are read for the whole store at once, so the same failure has no
  // symbol to name and the prefix goes straight to the cause.
  auto universe = history_readiness(store, "2024-12-23", std::nullopt);
  ASSERT_FALSE(universe);
  EXPECT_TRUE(universe.error().text.starts_with("Kestrane enrichment history check failed: ")) << universe.error().text;
}

TEST(BlockedReport, HasExactlyItsKeysInOrder) {
  // The fields are ready, expected, blockers, so 1 and 2 must land under history_ready and
  // history_expected in that order. Comparing the whole text also pins the key order, the
  // two-space indent and the lack of a final line feed, which a comparison of parsed values would
  // miss.
  const HistoryReadiness readiness{1, 2, {"sz000001:history-cursor-missing"}};
  EXPECT_EQ(json::write_indented(json::to_json(blocked_report(readiness))),
            "{\n"
            "  \"contract\": \"kestrane.sina-selective-enrichment-import.v1\",\n"
            "  \"state\": \"blocked-on-price-history\",\n"
            "  \"history_ready\": 1,\n"
            "  \"history_expected\": 2,\n"
            "  \"history_blockers\": [\n"
            "    \"sz000001:history-cursor-missing\"\n"
            "  ],\n"
            "  \"follows_policy\": false,\n"
            "  \"recommendation_eligible\": false\n"
            "}");
}

// ---- Shortlist -------------------------------------------------------------------

TEST_F(StoreTest, ShortlistRanksTheUniverseOrExactlyTheSelection) {
  // The third number sets the ranking: 0.02 puts sz000001 first, 0.01 puts bj830799 second, and
  // 0.002 leaves sh600000 outside a limit of two. With 60 bars sh600519 is one short of the 61
  // sessions an evaluation needs.
  seed({{"sh600000", 130, 0.002}, {"sz000001", 130, 0.02}, {"sh600519", 60}, {"bj830799", 130, 0.01}});
  MarketStore store = open();
  auto all = shortlist(store, 2, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->universe_count, 4);
  // The evaluable count is taken before the limit is applied: three of four symbols can be ranked,
  // then two are kept.
  EXPECT_EQ(all->evaluable_count, 3);
  EXPECT_EQ(all->selected_count, 2);
  ASSERT_EQ(all->candidates.size(), 2u);
  EXPECT_EQ(all->candidates[0].symbol, "sz000001");
  EXPECT_EQ(all->candidates[0].rank, 1);
  EXPECT_EQ(all->candidates[0].effective_session, "2024-12-23");
  EXPECT_EQ(all->candidates[1].symbol, "bj830799");
  // A symbol too short to evaluate is reported with its reason and does not fail the shortlist.
  EXPECT_EQ(all->unevaluable_symbols, std::vector<std::string>{"sh600519: sh600519 requires 61 completed sessions"});

  // With a selection, the universe shrinks to the two named symbols. One of them cannot be
  // evaluated, so a limit of 5 still yields a single candidate: the limit is a ceiling, not a
  // number to fill.
  auto selected = shortlist(store, 5, std::vector<std::string>{"sh600000", "sh600519"});
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->universe_count, 2);
  EXPECT_EQ(selected->selected_count, 1);
  EXPECT_EQ(selected->candidates[0].symbol, "sh600000");

  // Symbols are taken exactly as written: " sh600519" is not sh600519.
  auto unknown = shortlist(store, 5, std::vector<std::string>{"sz300750", "sh600000", " sh600519", "bj830799"});
  // One unknown name is enough to refuse the whole request, although sh600000 and bj830799 are in
  // the store. The message collects all unknown names in selection order instead of stopping at
  // the first.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            (ImportError{ImportError::Kind::UnknownSymbols,
                         "Kestrane enrichment selection contains unknown symbols: sz300750, sh600519"}));

  // Every symbol is evaluated before the limit is judged.
  auto none = shortlist(store, 0, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ImportError{ImportError::Kind::Shortlist,
                                       "Kestrane enrichment shortlist failed: maximum candidates must be positive"}));
}

// ---- Root, raw files, commits ----------------------------------------------------

TEST(RawFiles, HoldTheCompactTextAndALineFeedAndDigestTheTextAlone) {
  // The file is the compact text plus one line feed, three bytes for an empty object, while the
  // digest covers the two bytes "{}". Anyone checking a file against its ledger digest must
  // therefore drop the last byte first, as the acquisition tests below do.
  EXPECT_EQ(raw_file_text(json::Value(json::Object{})), "{}\n");
  EXPECT_EQ(raw_file_digest(json::Value(json::Object{})), digest::sha256_digest("{}"));
  json::Value document;
  // Setting a key on a default value turns it into an object. Keys keep the order in which they
  // were set, so source_uri comes before n, and slashes are written without escapes. A change in
  // either would alter the digest of the same document.
  document.set("source_uri", "https://money.finance.sina.com.cn/mkt/");
  document.set("n", 1.5);
  EXPECT_EQ(raw_file_text(document), "{\"source_uri\":\"https://money.finance.sina.com.cn/mkt/\",\"n\":1.5}\n");

  TempDir dir;
  const std::string path = (dir / "doc.json").string();
  // The old content is 100 bytes and the new text 64, so an overwrite that failed to shorten the
  // file would leave 36 stray bytes and fail the comparison below.
  write_file(path, std::string(100, 'x'));
  auto digest = write_json(path, document);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(read_file(path), raw_file_text(document));
  EXPECT_EQ(*digest, raw_file_digest(document));

  // A staged file waits under its pending name until published.
  auto staged = stage_raw_file((dir / "staged.json").string(), document);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(std::filesystem::exists(dir / "staged.json"));
  // The pending name is the final name with a dot in front and ".pending" behind, in the same
  // directory. Staging already yields the digest, so a ledger row can be committed before the file
  // appears under its final name.
  EXPECT_EQ(read_file(dir / ".staged.json.pending"), raw_file_text(document));
  EXPECT_EQ(staged->digest, raw_file_digest(document));
  ASSERT_TRUE(publish_raw_file(*staged));
  EXPECT_EQ(read_file(dir / "staged.json"), raw_file_text(document));
  EXPECT_FALSE(std::filesystem::exists(dir / ".staged.json.pending"));

  // Writing does not create parent directories. The import has to call ensure_directories first,
  // or each write fails like this one.
  auto nowhere = write_json((dir / "absent" / "doc.json").string(), document);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ImportError::Kind::RawWrite);
  EXPECT_TRUE(nowhere.error().text.starts_with("Kestrane enrichment raw write failed: cannot create "))
      << nowhere.error().text;
}

TEST(EnrichmentRootTest, PathsAreConcatenatedAndDirectoriesMadeWithTheirParents) {
  TempDir dir;
  // The trailing slash is kept on purpose: paths are joined as plain text, giving "//" in the
  // result. The file system reads that as one slash, but the same string is stored as raw_path in
  // the ledger, so tidying it would change the recorded text.
  const EnrichmentRoot root((dir / "a" / "b").string() + "/");
  EXPECT_EQ(root.fundamentals_file("sh600000"), (dir / "a" / "b").string() + "//fundamentals/sh600000.json");
  EXPECT_EQ(root.accessibility_file(), (dir / "a" / "b").string() + "//accessibility/selected-batch.json");
  // Neither "a" nor "a/b" exists yet, so this succeeds only if missing parents are created too.
  ASSERT_TRUE(ensure_directories(root));
  for (const char* name : {"fundamentals", "actions", "disclosures", "accessibility"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / name)) << name;
  }
  // The result wraps a bool, so it is compared with false: an absent file is a successful answer.
  // A bare truth test would ask whether the examination worked, not whether the file is there.
  EXPECT_EQ(file_present(root.accessibility_file()), false);

  // A file in the root's place passes as the root, then fails its first
  // directory; the existence test through it fails too.
  write_file(dir / "file", "x");
  // A path that runs through a regular file gives "Not a directory". The existence test has to
  // report that as an error: taken for "absent", it would let an import start fetching for a root
  // it cannot write to.
  const EnrichmentRoot blocked((dir / "file").string());
  auto made = ensure_directories(blocked);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), (ImportError{ImportError::Kind::FileSystem,
                                       "cannot create " + blocked.fundamentals + ": Not a directory"}));
  auto present = file_present(blocked.accessibility_file());
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(), (ImportError{ImportError::Kind::FileSystem,
                                          "cannot examine " + blocked.accessibility_file() + ": Not a directory"}));
}

TEST_F(StoreTest, RecordArtifactSetsTheImportCursorAndNamesAFailedCommit) {
  MarketStore store = open();
  // Provider and detail are given odd values here to show that the import cursor takes neither:
  // its row below carries the import's own provider name and a fixed detail. The effective date
  // does come from the record. The cursor says "complete" while the evidence state is "unknown",
  // as the two describe different things.
  market_store::EvidenceArtifactRecord fields{"another-provider",
                                              "sina-fundamentals",
                                              "reported-fundamentals",
                                              "sh600000",
                                              "2024-12-23",
                                              1734946200000,
                                              "https://x.example/",
                                              "/root/f.json",
                                              "sha256:" + std::string(64, 'b'),
                                              "unknown",
                                              "a detail"};
  ASSERT_TRUE(record_artifact(store, fields));
  ASSERT_TRUE(record_artifact(store, fields));  // the same again: nothing new, no failure
  // Recording the same artifact twice leaves one row, so repeating a commit after an interrupted
  // run does no harm to the ledger.
  EXPECT_EQ(sqlite_rows(db(), "SELECT count(*) FROM evidence_artifact"), (std::vector<Row>{{"1"}}));
  EXPECT_EQ(
      sqlite_rows(db(), "SELECT provider, last_complete_effective_at, status, detail FROM evidence_import_cursor"),
      (std::vector<Row>{{"sina-finance-permissioned", "2024-12-23", "complete",
                         "bounded provider request completed; evidence state is evaluated separately"}}));

  // A space in the category is enough for the store to refuse the record. The store's own message
  // is kept and gets the import's prefix in front, with the kind EvidenceCommit.
  fields.policy_category = "reported fundamentals";
  EXPECT_EQ(
      record_artifact(store, fields).error(),
      (ImportError{ImportError::Kind::EvidenceCommit,
                   "Kestrane enrichment evidence commit failed: policy evidence artifact metadata is incomplete"}));
  // The ledger keeps signed 64-bit times while the providers give unsigned ones. The largest
  // unsigned value does not fit and becomes 0 instead of wrapping to a negative time; an ordinary
  // millisecond time passes through unchanged.
  EXPECT_EQ(ledger_time(std::numeric_limits<std::uint64_t>::max()), 0);
  EXPECT_EQ(ledger_time(1734946200000u), 1734946200000);
}

// ---- Acquisition against the fake upstream ---------------------------------------

gate::PriceAcquisitionCandidate candidate(std::string symbol, std::string session = "2024-12-23") {
  // Symbol and session are set and the rank stays at its default, so in these tests order comes
  // from a candidate's place in the list.
  gate::PriceAcquisitionCandidate c;
  c.symbol = std::move(symbol);
  c.effective_session = std::move(session);
  return c;
}

gate::PriceAcquisitionShortlist shortlist_of(const std::vector<std::string>& symbols) {
  gate::PriceAcquisitionShortlist out;
  for (const std::string& s : symbols) out.candidates.push_back(candidate(s));
  out.selected_count = static_cast<std::int32_t>(symbols.size());
  return out;
}

// The fake upstream sees the real host as the first path segment, which lets one server answer for
// several hosts. The rest is built by the provider's own function, so the route follows it if the
// path changes. The page is fixed at 1.
std::string node_target(std::string_view node) {
  return "/money.finance.sina.com.cn" + sap::market_center_path(node, 1);
}

class AcquisitionTest : public tests::fake_upstream::UpstreamTest, protected TestStore {
 protected:
  // Staging does not create directories, so they must exist before any acquisition. Starting the
  // fake upstream is left to each test, as each has its own routes.
  void SetUp() override { ASSERT_TRUE(ensure_directories(root_)); }

  static sap::SinaAccessibilityClient accessibility_client() {
    // The rate is checked when the client is created, so a valid one is needed even though the
    // pause it leads to is set to zero right after.
    auto client = sap::SinaAccessibilityClient::create(30, 60, sap::SinaAccessibilityDeliverable::EnrichmentImport);
    EXPECT_TRUE(client);
    client->delay_ms = 0;
    return *client;
  }
  static CandidateClients clients() {
    auto made = candidate_clients(30);
    EXPECT_TRUE(made) << made.error().message();
    // Each of the three clients has its own pause. One left at its created value would slow every
    // request of that dataset in these tests.
    made->fundamentals.delay_ms = 0;
    made->actions.delay_ms = 0;
    made->disclosures.delay_ms = 0;
    return std::move(*made);
  }

  // The sh600000 routes of every candidate dataset, from the provider fixtures.
  static json::Array candidate_routes(json::Value fundamentals_response) {
    // The query must match the provider's text exactly, parameter order included, as these routes
    // are not prefix routes.
    const std::string report =
        "/quotes.sina.com.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022"
        "?paperCode=sh600000&source=";
    json::Array routes;
    for (const char* code : {"gjzb", "lrb", "fzb", "llb"}) {
      // A null argument serves the recorded report for each of the four codes. Any other value is
      // the answer to all four, which is how a test makes the fundamentals fail while the other
      // datasets could still be served.
      json::Value response = fundamentals_response.is_null()
                                 ? file_response(fixtures + "/quotes.sina.cn/finance-report-sh600000-" + code + ".json")
                                 : fundamentals_response;
      routes.push_back(get_route(report + code + "&page=1&num=20", {response}));
    }
    routes.push_back(get_route("/hq.sinajs.cn/list=sh600000,sh600000_i",
                               {file_response(fixtures + "/hq.sinajs.cn/valuation-sh600000.gbk")}));
    const std::string factors = fixtures + "/finance.sina.com.cn/realstock/company/sh600000/";
    const std::string corp = fixtures + "/vip.stock.finance.sina.com.cn/";
    const std::vector<std::pair<std::string, std::string>> actions = {
        {"/finance.sina.com.cn/realstock/company/sh600000/qfq.js", factors + "qfq.js"},
        {"/finance.sina.com.cn/realstock/company/sh600000/hfq.js", factors + "hfq.js"},
        {"/money.finance.sina.com.cn/corp/go.php/vISSUE_ShareBonus/stockid/600000.phtml",
         corp + "corp/sharebonus-600000.html"},
        {"/money.finance.sina.com.cn/corp/go.php/vCI_StockStructure/stockid/600000.phtml",
         corp + "corp/stockstructure-600000.html"},
        {"/money.finance.sina.com.cn/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sh600000",
         corp + "q/xsjj-sh600000.html"},
    };
    for (const auto& [target, file] : actions) routes.push_back(get_route(target, {file_response(file)}));
    for (int page : {1, 2}) {
      routes.push_back(get_route("/money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=" +
                                     std::to_string(page) + "&stockid=600000&ftype=0",
                                 {file_response(fixtures + "/vip.stock.finance.sina.com.cn/bulletins-600000-page-" +
                                                std::to_string(page) + ".gbk.html")}));
    }
    // The final true makes this a prefix route: the news queries vary after the question mark, and
    // this one entry answers all seven of them.
    routes.push_back(get_route("/search.sina.com.cn/api/news?",
                               {file_response(fixtures + "/search.sina.com.cn/news-600000-audit-two-hits.json")},
                               true));
    return routes;
  }

  ImportResult<std::optional<std::string>> acquire(const gate::PriceAcquisitionCandidate& c,
                                                   std::string end = "2024-03-31") {
    // The store is opened anew for each call, so a second call knows of the first only through the
    // files and the database, as a rerun of the program would. The outer result reports a failure
    // of the import itself, the inner string is the failure line of this candidate, and an empty
    // inner value means that all its datasets are in place.
    MarketStore store = open();
    // The task is driven to its end inside this expression, so the temporary clients and the local
    // store outlive the work that uses them. The disclosure window starts at 2024-01-01, and a
    // test varies its end.
    return tests::support::run(acquire_candidate(store, root_, c, "2024-01-01", end, clients()));
  }

  // Built from dir_, which belongs to a base class and is therefore ready by now.
  EnrichmentRoot root_{(dir_ / "enrichment").string()};
};

TEST_F(AcquisitionTest, OneBatchForTheShortlistWithTwoArtifactsPerSymbolInRankOrder) {
  start({get_route(node_target("sh_a"),
                   {file_response(fixtures +
                                  "/vip.stock.finance.sina.com.cn/accessibility/sh_a-short-page-upper-limit.json")}),
         get_route(node_target("sz_a"), {bytes_response(200, "[]")}),
         get_route("/hq.sinajs.cn/list=sz000001,sh600000",
                   {file_response(fixtures + "/hq.sinajs.cn/list-sh600000-sz000001-bj830799.gbk")})});
  {
    // The inner block closes this store before the test reads the ledger and later opens another
    // on the same file.
    MarketStore store = open();
    // "../x" is no Sina symbol: left out of the batch, it gets its failure
    // line in the candidate loop instead.
    const std::vector<std::string> symbols = accessibility_symbols(shortlist_of({"sz000001", "../x", "sh600000"}));
    EXPECT_EQ(symbols, (std::vector<std::string>{"sz000001", "sh600000"}));
    auto kept = tests::support::run(acquire_accessibility(store, root_, symbols, "2024-06-14", accessibility_client()));
    ASSERT_TRUE(kept) << kept.error().message();
  }
  // One list page for each of the two markets and a single quote request for both symbols
  // together.
  EXPECT_EQ(targets().size(), 3u);
  const std::string text = read_file(root_.accessibility_file());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  auto batch = json::parse(text);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->find("contract")->as_string(), "kestrane.sina-accessibility-evidence-batch.v1");
  EXPECT_EQ(batch->find("requested_symbols")->as_array().size(), 2u);
  // The line feed is removed before hashing, matching the rule for raw files.
  const std::string digest = digest::sha256_digest(text.substr(0, text.size() - 1));
  // The retrieval time cannot be known beforehand, so it is taken from the kept file. The rows
  // then also show that ledger and document carry the same time.
  const std::string retrieved(batch->find("retrieved_at_unix_ms")->as_string());
  const std::string uri = "https://money.finance.sina.com.cn/mkt/";
  const std::string path = root_.accessibility_file();
  // All four rows point to one file with one digest, since the batch is stored once and not per
  // symbol. The order is by candidate and then by category, sz000001 first as in the shortlist.
  EXPECT_EQ(artifacts(), (std::vector<Row>{
                             {"sina-accessibility", "halt-and-limit-accessibility", "sz000001", "2024-06-14", retrieved,
                              uri, path, digest, "unknown"},
                             {"sina-accessibility", "liquidity-and-float-cap", "sz000001", "2024-06-14", retrieved, uri,
                              path, digest, "unknown"},
                             {"sina-accessibility", "halt-and-limit-accessibility", "sh600000", "2024-06-14", retrieved,
                              uri, path, digest, "unknown"},
                             {"sina-accessibility", "liquidity-and-float-cap", "sh600000", "2024-06-14", retrieved, uri,
                              path, digest, "unknown"},
                         }));

  // Present: no client is made (a refused rate would show), nothing is sent
  // or committed, whatever the shortlist and the session now are.
  MarketStore store = open();
  EXPECT_TRUE(tests::support::run(import_accessibility(store, root_, shortlist_of({"bj830799"}), "bad", 0)));
  // The kept file does not contain bj830799, yet its presence alone ends the step. To fetch a
  // batch for a changed shortlist, the file has to be removed first.
  EXPECT_EQ(targets().size(), 3u);
  EXPECT_EQ(artifacts().size(), 4u);
}

TEST_F(AcquisitionTest, AccessibilityRefusalsAbortBeforeAnyRequest) {
  // With no routes set up, the server still records what it is asked, so the empty target list at
  // the end shows that each refusal came before the first request.
  start({});
  MarketStore store = open();
  auto rate = tests::support::run(import_accessibility(store, root_, shortlist_of({"sh600000"}), "2024-12-23", 31));
  EXPECT_EQ(rate.error(), (ImportError{ImportError::Kind::AccessibilityConfiguration,
                                       "Kestrane accessibility configuration failed: Sina accessibility "
                                       "requests_per_minute must be between 1 and 30"}));
  // The rate is now valid, so the client is made and the next check, on the date's form, is
  // reached. From here on the error kind is AccessibilityImport, where a bad rate gave
  // AccessibilityConfiguration.
  auto session = tests::support::run(import_accessibility(store, root_, shortlist_of({"sh600000"}), "2024/12/23", 30));
  EXPECT_EQ(session.error(), (ImportError{ImportError::Kind::AccessibilityImport,
                                          "Kestrane accessibility import failed: Sina accessibility effective_at must "
                                          "use YYYY-MM-DD"}));
  auto empty = tests::support::run(import_accessibility(store, root_, shortlist_of({}), "2024-12-23", 30));
  EXPECT_EQ(empty.error().text,
            "Kestrane accessibility import failed: Sina accessibility batch must contain between 1 and 300 symbols");
  EXPECT_TRUE(targets().empty());
  // A file left by a refused run would make the next run take the step as done.
  EXPECT_FALSE(std::filesystem::exists(root_.accessibility_file()));
}

// The order is stage, commit, publish. Were the file published before the commit, a failed commit
// would leave a file that makes the next run skip the step, and its ledger rows would not be
// written.
TEST_F(AcquisitionTest, AFailedCommitLeavesNoFileSoTheRerunFetchesAgain) {
  // An empty list page and an empty quote are enough to form a batch, so the failure below can
  // come from the ledger alone.
  start({get_route(node_target("sh_a"), {bytes_response(200, "[]")}),
         get_route("/hq.sinajs.cn/list=sh600000", {bytes_response(200, "var hq_str_sh600000=\"\";\n")})});
  MarketStore store = open();
  // The trigger aborts each insert into the artifact table and leaves the rest of the store
  // working, so the fetch and the staging succeed and the commit is the first step to fail.
  ASSERT_TRUE(store.exec("refuse",
                         "CREATE TRIGGER refuse BEFORE INSERT ON evidence_artifact "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto kept =
      tests::support::run(acquire_accessibility(store, root_, {"sh600000"}, "2024-12-23", accessibility_client()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, ImportError::Kind::EvidenceCommit);
  EXPECT_TRUE(kept.error().text.starts_with("Kestrane enrichment evidence commit failed: insert evidence artifact"))
      << kept.error().text;
  // Nothing at the file's name: only the pending file, which the next
  // staging replaces.
  EXPECT_FALSE(std::filesystem::exists(root_.accessibility_file()));
  EXPECT_TRUE(std::filesystem::exists(tessary::fs::pending_path(root_.accessibility_file())));

  ASSERT_TRUE(store.exec("allow", "DROP TRIGGER refuse"));
  ASSERT_TRUE(
      tests::support::run(acquire_accessibility(store, root_, {"sh600000"}, "2024-12-23", accessibility_client())));
  EXPECT_TRUE(std::filesystem::exists(root_.accessibility_file()));
  EXPECT_FALSE(std::filesystem::exists(tessary::fs::pending_path(root_.accessibility_file())));
  // Two rows for one symbol: the refused attempt left none behind, and the second run wrote the
  // full pair.
  EXPECT_EQ(artifacts().size(), 2u);
}

TEST_F(AcquisitionTest, ACandidateKeepsEveryDatasetWithTwoArtifactsEachAndARerunSendsNothing) {
  start(candidate_routes(json::Value()));
  auto done = acquire(candidate("sh600000", "2024-06-14"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, std::nullopt);
  // Kept as a copy, to be compared in count with the list after the rerun.
  const std::vector<std::string> sent = targets();
  // Four reports and the valuation, five action pages, two bulletin pages, seven news queries: 19
  // in all. The datasets run one after another, so positions 0 to 4 are fundamentals, 5 to 9
  // actions and 10 onwards disclosures, which the index checks below rely on.
  ASSERT_EQ(sent.size(), 5u + 5u + 2u + 7u);
  EXPECT_TRUE(sent[0].find("source=gjzb") != std::string::npos) << sent[0];
  EXPECT_EQ(sent[4], "/hq.sinajs.cn/list=sh600000,sh600000_i");
  EXPECT_EQ(sent[5], "/finance.sina.com.cn/realstock/company/sh600000/qfq.js");
  EXPECT_TRUE(sent[10].starts_with("/money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1")) << sent[10];

  const std::string fundamentals = read_file(root_.fundamentals_file("sh600000"));
  const std::string actions = read_file(root_.actions_file("sh600000"));
  const std::string disclosures = read_file(root_.disclosures_file("sh600000"));
  auto f = json::parse(fundamentals);
  auto a = json::parse(actions);
  auto d = json::parse(disclosures);
  ASSERT_TRUE(f && a && d);
  EXPECT_EQ(f->find("contract")->as_string(), "kestrane.sina-fundamentals-bundle.v1");
  EXPECT_EQ(a->find("contract")->as_string(), "kestrane.sina-actions-evidence-bundle.v1");
  EXPECT_EQ(d->find("contract")->as_string(), "kestrane.sina-disclosure-news-bundle.v1");
  // The disclosure bundle drops the market prefix, while its file name and its ledger rows keep
  // sh600000.
  EXPECT_EQ(d->find("symbol")->as_string(), "600000");
  auto digest_of = [](const std::string& text) { return digest::sha256_digest(text.substr(0, text.size() - 1)); };
  const std::string f_time(f->find("retrieved_at_unix_ms")->as_string());
  const std::string a_time(a->find("retrieved_at_unix_ms")->as_string());
  const std::string d_time(d->find("retrieved_at_unix_ms")->as_string());
  const std::string f_path = root_.fundamentals_file("sh600000");
  const std::string a_path = root_.actions_file("sh600000");
  const std::string d_path = root_.disclosures_file("sh600000");
  // Fundamentals and actions take the candidate's session as their effective date, disclosures the
  // end of their window, 2024-03-31. The two rows of a file share its time, path and digest but
  // differ in category and source, and each state is judged separately.
  EXPECT_EQ(artifacts(), (std::vector<Row>{
                             // Missing components are never empty, so the reports stay unknown.
                             {"sina-fundamentals", "reported-fundamentals", "sh600000", "2024-06-14", f_time,
                              "https://quotes.sina.com.cn/", f_path, digest_of(fundamentals), "unknown"},
                             {"sina-fundamentals", "valuation-and-risk-reward", "sh600000", "2024-06-14", f_time,
                              "https://hq.sinajs.cn/", f_path, digest_of(fundamentals), "observed"},
                             {"sina-actions", "adjusted-daily-history", "sh600000", "2024-06-14", a_time,
                              "https://finance.sina.com.cn/", a_path, digest_of(actions), "observed"},
                             // Structured pledging is always declared unavailable.
                             {"sina-actions", "pledging-and-corporate-actions", "sh600000", "2024-06-14", a_time,
                              "https://money.finance.sina.com.cn/", a_path, digest_of(actions), "unknown"},
                             {"sina-disclosures", "audit-governance-enforcement", "sh600000", "2024-03-31", d_time,
                              "https://money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php", d_path,
                              digest_of(disclosures), "unknown"},
                             {"sina-disclosures", "dated-catalysts-and-contradictions", "sh600000", "2024-03-31",
                              d_time, "https://search.sina.com.cn/api/news", d_path, digest_of(disclosures), "unknown"},
                         }));

  auto again = acquire(candidate("sh600000", "2024-06-14"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(targets().size(), sent.size());
  EXPECT_EQ(artifacts().size(), 6u);
}

TEST_F(AcquisitionTest, TheFirstFailingDatasetGivesTheLineAndStopsTheCandidate) {
  start(candidate_routes(bytes_response(503, "busy")));
  // The outer result succeeds: an upstream failure concerns this candidate alone and comes back as
  // its line, so an import can go on to the next one.
  auto failed = acquire(candidate("sh600000"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "sh600000: fundamentals: Sina financial report endpoint returned HTTP 503");
  EXPECT_EQ(targets().size(), 1u);  // the bundle fails whole at its first request
  // An emptiness check also sees names that start with a dot, so a leftover pending file would
  // fail it as well.
  EXPECT_TRUE(std::filesystem::is_empty(root_.fundamentals));
  EXPECT_TRUE(std::filesystem::is_empty(root_.disclosures));
  EXPECT_TRUE(artifacts().empty());
}

TEST_F(AcquisitionTest, AKeptDatasetStaysWhenALaterOneFailsAndOnlyTheMissingOneIsFetchedAgain) {
  start(candidate_routes(json::Value()));
  // More than 366 days: refused by the disclosure provider before any request.
  auto failed = acquire(candidate("sh600000"), "2025-02-01");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "sh600000: disclosures: Sina disclosure date window must not exceed 366 days");
  // Five fundamentals and five action requests were sent before the refusal, and none for
  // disclosures.
  EXPECT_EQ(targets().size(), 10u);
  EXPECT_TRUE(std::filesystem::exists(root_.fundamentals_file("sh600000")));
  EXPECT_TRUE(std::filesystem::exists(root_.actions_file("sh600000")));
  EXPECT_EQ(artifacts().size(), 4u);

  // The fundamentals file alone is left: actions and disclosures are fetched.
  std::filesystem::remove(root_.actions_file("sh600000"));
  // This call uses the default end date, so the disclosure window is accepted now.
  auto done = acquire(candidate("sh600000"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::nullopt);
  // The first ten requests, then five for actions and nine for disclosures; the fundamentals add
  // none because their file is still there. The rows add up the same way: four from the first run,
  // two for the new actions and two for the disclosures.
  EXPECT_EQ(targets().size(), 10u + 5u + 2u + 7u);
  // A new actions document (its own retrieval time, so its own digest): two
  // new rows beside the two of the deleted file.
  EXPECT_EQ(artifacts().size(), 8u);
}

TEST_F(AcquisitionTest, ASymbolOfAnotherFormBuildsNoPathAndSendsNothing) {
  // All routes are in place, so an empty target list means that nothing was asked, not that
  // nothing could be answered.
  start(candidate_routes(json::Value()));
  // A parent-directory step, a digit too few, a leading space and upper case. None is repaired by
  // trimming or lowering, and the failure line repeats the symbol as it was given.
  for (const std::string symbol : {"../x", "sh60000", " sh600000", "SH600000"}) {
    auto failed = acquire(candidate(symbol));
    ASSERT_TRUE(failed) << symbol;
    EXPECT_EQ(*failed, symbol + ": fundamentals: Sina fundamentals symbol must use sh, sz, or bj plus six digits");
  }
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(artifacts().empty());
  for (const std::string* directory : {&root_.fundamentals, &root_.actions, &root_.disclosures}) {
    EXPECT_TRUE(std::filesystem::is_empty(*directory)) << *directory;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.json"));
}

TEST(CandidateClientsTest, ARateOutsideOneToThirtyIsTheFundamentalsLine) {
  // The nearest values outside the range. The fundamentals client is the first to refuse, so its
  // message stands for a rate that all three clients share.
  for (int rate : {0, 31}) {
    EXPECT_EQ(candidate_clients(rate).error(),
              (ImportError{ImportError::Kind::CandidateConfiguration,
                           "Kestrane fundamentals configuration failed: Sina fundamentals requests_per_minute must be "
                           "between 1 and 30"}));
  }
  auto made = candidate_clients(1);
  ASSERT_TRUE(made);
  // The pause is one minute divided by the rate: 60000 ms at one request per minute.
  EXPECT_EQ(made->fundamentals.delay_ms, 60000);
  EXPECT_EQ(made->fundamentals.finance_endpoint(), "https://quotes.sina.com.cn");
  EXPECT_EQ(made->actions.factor_script_base, "https://finance.sina.com.cn");
  EXPECT_EQ(made->actions.corporate_page_base, "https://money.finance.sina.com.cn");
  EXPECT_EQ(made->disclosures.announcement_endpoint, "https://money.finance.sina.com.cn");
}

TEST(EvidenceStates, FollowTheFetchedDocument) {
  // A bundle with nothing filled in. The reports count as observed when no component is listed as
  // missing, the valuation when one is present, so the two states start out opposite and swap
  // after the next changes. The valuation's content plays no part: an empty one is enough.
  sina_fundamentals_provider::SinaFundamentalsBundle fundamentals;
  EXPECT_EQ(reported_fundamentals_state(fundamentals), "observed");
  EXPECT_EQ(valuation_state(fundamentals), "unknown");
  fundamentals.missing_components = {"provider-revision-history"};
  fundamentals.valuation.emplace();
  EXPECT_EQ(reported_fundamentals_state(fundamentals), "unknown");
  EXPECT_EQ(valuation_state(fundamentals), "observed");

  sina_actions_provider::SinaActionsEvidenceBundle actions;
  // The adjusted history needs both factor sets, so it starts as unknown. The corporate actions
  // start as observed, because they are lowered by a declared gap or a conflict and neither is
  // listed yet.
  EXPECT_EQ(adjusted_history_state(actions), "unknown");
  EXPECT_EQ(corporate_actions_state(actions), "observed");
  actions.qfq_factors.emplace();
  EXPECT_EQ(adjusted_history_state(actions), "unknown");  // qfq without hfq
  actions.hfq_factors.emplace();
  EXPECT_EQ(adjusted_history_state(actions), "observed");
  actions.unavailable_categories = {"structured-equity-pledging "};  // not that category exactly
  EXPECT_EQ(corporate_actions_state(actions), "observed");
  // The list now holds the near match and the exact name, so the search has to look past the first
  // entry.
  actions.unavailable_categories.push_back("structured-equity-pledging");
  EXPECT_EQ(corporate_actions_state(actions), "unknown");
  // Emptied so that the conflict added next is the sole cause of the unknown state.
  actions.unavailable_categories.clear();
  actions.conflicts.push_back({"share-bonus", "2024-07-04", "factor change without an action"});
  EXPECT_EQ(corporate_actions_state(actions), "unknown");
}

TEST(Output, SummaryAndProgressLine) {
  // The arguments are imported, selected, failures. Three different numbers make a swapped pair
  // show up.
  EXPECT_EQ(progress_line(2, 3, 1), "enrichment progress imported=2 selected=3 failures=1");
  // Maximum and selected are both 3, and the two imported plus the one failure account for them.
  // The policy, eligibility and score entries at the end of the text come from none of these
  // values: they are fixed parts of the document.
  const ImportSummary summary{"2024-12-23", 3, "", 3, 2, {"sh600000: disclosures: x"}};
  EXPECT_EQ(json::write_indented(json::to_json(summary_document(summary))),
            "{\n"
            "  \"contract\": \"kestrane.sina-selective-enrichment-import.v1\",\n"
            "  \"completed_through\": \"2024-12-23\",\n"
            "  \"maximum_candidates\": 3,\n"
            "  \"selection_artifact\": \"\",\n"
            "  \"selected\": 3,\n"
            "  \"imported\": 2,\n"
            "  \"failures\": [\n"
            "    \"sh600000: disclosures: x\"\n"
            "  ],\n"
            "  \"follows_policy\": false,\n"
            "  \"policy_evaluation\": \"price-gated-data-acquisition-only\",\n"
            "  \"recommendation_eligible\": false,\n"
            "  \"investment_score\": false\n"
            "}");
}

}  // namespace
}  // namespace ashare::sina_enrichment_import
