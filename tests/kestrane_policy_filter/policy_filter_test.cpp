// kestrane_policy_filter end to end: a seeded store, an enrichment root and a
// regime root on disk, the built program run over them, and its report, its
// failure lines and its exit status checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/kestrane_policy_filter/fixtures.hpp"
#include "tests/support/support.hpp"

namespace policy_filter_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using tests::support::ProgramResult;
using tests::support::run_program;
using tests::support::TempDir;
using Texts = std::vector<std::string>;

// Has no final newline because expect_failure adds one to whatever line it is given.
const std::string usage =
    "Usage: kestrane_policy_filter <DB> <SELECTION_JSON> <ENRICHMENT_ROOT> <COMPLETED_THROUGH> [REGIME_ROOT] "
    "[ANNOUNCEMENT_START]";
// Equals the default last_session and cursor_session of StoredSecurity, so seeded bars and cursors
// are current unless a test says otherwise.
constexpr std::string_view session = "2024-12-23";

// GBK bytes of a few title words.
const std::string suspension_gbk = "\xcd\xa3\xc5\xc6";           // 停牌
const std::string winning_bid_gbk = "\xd6\xd0\xb1\xea";          // 中标
const std::string pledge_gbk = "\xd6\xca\xd1\xba";               // 质押
// Joined to other words so that a title contains the phrase without being equal to it: B1 below is
// suspension plus this word, B3 is suspension alone, and both raise an alert.
const std::string notice_gbk = "\xb9\xab\xb8\xe6";               // 公告

// GoogleTest builds a new object for each test, so every test starts with its own directory. The
// other members are only paths; none of them creates a file, which is what lets tests use the
// existence of db as a sign that the program opened the store.
class PolicyFilterRun : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir dir;
  fs::path db = dir / "market.sqlite";
  fs::path selection = dir / "selection.json";
  EnrichmentRoot enrichment{dir / "enrichment"};
  fs::path regime = dir / "regime";

  // Writes a shortlist with ranks counted from 1, so two symbols get ranks 1 and 2. Symbols are
  // pasted in without JSON escaping; tests needing odd symbols or broken text write the selection
  // file themselves.
  void select(const Texts& symbols) {
    std::string text = R"({"contract":"kestrane.price-acquisition-shortlist.v1","candidates":[)";
    for (std::size_t i = 0; i < symbols.size(); ++i)
      text += (i ? "," : "") + std::string(R"({"rank":)") + std::to_string(i + 1) + R"(,"symbol":")" + symbols[i] +
              R"("})";
    tests::support::write_file(selection, text + "]}");
  }

  // Supplies the four required arguments; extra adds REGIME_ROOT and then ANNOUNCEMENT_START.
  // Paths are read at the time of the call, so a test may point db elsewhere first.
  ProgramResult run(Texts extra = {}) {
    Texts args = {db.string(), selection.string(), enrichment.path().string(), std::string(session)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program("kestrane_policy_filter", args);
  }

  // The one document a successful run prints.
  json::Value report_of(const ProgramResult& r) {
    // These are EXPECT checks because ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc.has_value()) << r.out;
    if (!doc) return json::Value();
    // Writing the parsed document again must give the same bytes, which also rules out any other
    // text around the report.
    EXPECT_EQ(json::write_indented(*doc, 2) + "\n", r.out) << "the report is indented by two spaces";
    return std::move(*doc);
  }

  // A failure line followed by an abort.
  static void expect_failure(const ProgramResult& r, const std::string& line) {
    tests::support::expect_aborted_with(r, line + "\n");
  }
};

// Keeps the array's order, so comparing the result checks the order of reasons as well as their
// presence.
Texts strings(const json::Value& array) {
  Texts out;
  for (const json::Value& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// The named list must exist in the report and be an array; the pointer from find is used
// unchecked.
Texts symbols_in(const json::Value& report, std::string_view list) {
  Texts out;
  for (const json::Value& record : report.find(list)->as_array()) out.emplace_back(record.find("symbol")->as_string());
  return out;
}

// Returns a reference into report, so the report must outlive it and must not be reassigned while
// it is in use.
const json::Value& record_of(const json::Value& report, std::string_view list, std::string_view symbol) {
  for (const json::Value& record : report.find(list)->as_array())
    if (record.find("symbol")->as_string() == symbol) return record;
  ADD_FAILURE() << symbol << " is not in " << list;
  // Static, so that the reference returned after a failed search stays valid and the test can
  // report further failures.
  static const json::Value none;
  return none;
}

// ---- Arguments and selection ---------------------------------------------------

TEST_F(PolicyFilterRun, WrongArgumentCountsPrintTheUsageBeforeAnythingIsRead) {
  // Four to six arguments are accepted, so three, seven and none are tried. The paths need not
  // exist, since the count is refused first.
  expect_failure(run_program("kestrane_policy_filter", {db.string(), selection.string(), "root"}), usage);
  expect_failure(run_program("kestrane_policy_filter", {"a", "b", "c", "2024-12-23", "e", "2024-12-20", "g"}), usage);
  expect_failure(run_program("kestrane_policy_filter"), usage);
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(PolicyFilterRun, SessionArgumentsMustBeRealDatesBeforeTheStoreIsOpened) {
  select({"sh600000"});
  // In order: a day past the month's end, no separators, no zero padding, empty text, 29 February
  // in a year that is not a leap year, and a leading blank.
  for (const std::string bad : {"2024-12-32", "20241223", "2024-2-3", "", "2023-02-29", " 2024-12-23"}) {
    expect_failure(run_program("kestrane_policy_filter", {db.string(), selection.string(), "root", bad}),
                   "COMPLETED_THROUGH must be a YYYY-MM-DD date");
    // The first date is valid here, so the failure can only come from the sixth argument.
    expect_failure(run_program("kestrane_policy_filter",
                               {db.string(), selection.string(), "root", "2024-12-23", regime.string(), bad}),
                   "ANNOUNCEMENT_START must be a YYYY-MM-DD date");
  }
  EXPECT_FALSE(fs::exists(db));
}

// No store is seeded in this test. If the program opened one before judging the selection, the
// database file would appear and the existence checks would fail.
TEST_F(PolicyFilterRun, SelectionFailuresEndTheRunBeforeTheStoreIsOpened) {
  struct Case {
    std::string text;
    std::string line;
  };
  const std::string missing = "Kestrane policy filter candidate is missing symbol";
  // The second text lacks its closing brace and the third is not valid UTF-8. Two cases hold both
  // a duplicate and a candidate without a symbol, in opposite order: whichever fault comes first
  // in the list is the one reported.
  const std::vector<Case> cases = {
      {"not json", "Kestrane policy filter could not read selection"},
      {"{\"candidates\":[{\"symbol\":\"sh600000\"}]", "Kestrane policy filter could not read selection"},
      {"\xff{}", "Kestrane policy filter could not read selection"},
      {R"({"symbols":["sh600000"]})", "Kestrane policy filter selection must contain candidates"},
      {R"({"candidates":[]})", "Kestrane policy filter selection must not be empty"},
      {R"({"candidates":[{"rank":1},{"symbol":"sh600000"},{"symbol":"sh600000"}]})", missing},
      {R"({"candidates":[{"symbol":"sh600000"},{"symbol":"sh600000"},{"rank":3}]})",
       "Kestrane policy filter selection contains duplicate sh600000"},
      {R"({"candidates":[{"symbol":""}]})", missing},
      {R"({"candidates":[{"symbol":"../../../etc/passwd"}]})", missing},
      {R"({"candidates":[{"symbol":"sh600000\n"}]})", missing},
  };
  for (const Case& c : cases) {
    tests::support::write_file(selection, c.text);
    expect_failure(run(), c.line);
    EXPECT_FALSE(fs::exists(db)) << c.text;
  }
  fs::remove(selection);
  expect_failure(run(), "Kestrane policy filter could not read selection");
  // A directory in the file's place must give the same line as a missing file.
  fs::create_directories(selection);
  expect_failure(run(), "Kestrane policy filter could not read selection");
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(PolicyFilterRun, StoreThatCannotBeOpened) {
  select({"sh600000"});
  // A directory at the database path makes SQLite fail to open it. Only the start of the line is
  // checked, as the rest is the store's own message.
  fs::create_directories(db);
  const ProgramResult r = run();
  EXPECT_EQ(r.out.rfind("Kestrane policy filter store failed: ", 0), 0u) << r.out;
  // 134 is 128 + 6, the status a shell gives a process ended by SIGABRT.
  EXPECT_EQ(r.shell_status(), 134);
}

// ---- A whole run -----------------------------------------------------------------

// Six candidates, each showing one road through the gathering and the lists.
void seed_sample(const fs::path& db, const EnrichmentRoot& enrichment) {
  // Several values sit on or next to a limit: 120 bars against 119, a median amount of exactly
  // 1e8, and market caps of 5e9 against 4.9e9. Changing one moves its candidate to another list
  // and breaks the tests that share this sample.
  seed_store(db, {
                     // Everything observable passes: unresolved, no alert.
                     {"sh600000", "\xe6\xb5\xa6\xe5\x8f\x91\xe9\x93\xb6\xe8\xa1\x8c", "main", 130, 20, 1.5e8},
                     // A recent suspension title: unresolved with a risk alert.
                     {"sh600519", "Moutai", "main", 120, 20, 1e8},
                     // Not on a main board, and an ST name: rejected.
                     {"bj830799", " *st Sample", "bse", 200, 20, 5e7},
                     // 119 bars: the history gate fails.
                     {"sz000001", "Ping An", "main", 119, 19, 3e8},
                     // No bars and no cursor.
                     {"sz300750", "CATL", "main", 0, 0, 0, "2024-12-23", false},
                 });
  // sh600519 has a quote but no amount, so its current amount is null in the report. bj830799 has
  // an amount but no quote.
  enrichment.accessibility({{"sh600000", 2.5e8, true},
                            {"sh600519", std::nullopt, true},
                            {"bj830799", 1e7, false},
                            {"sz000001", 9e8, true},
                            {"sz300750", 4e9, true}});
  enrichment.fundamentals("sh600000", 2.36e11, "2024-12-23");
  // This valuation is from an earlier session: the cap is still reported, with an unknown saying
  // that the session is not current.
  enrichment.fundamentals("sh600519", 5e9, "2024-12-20");
  enrichment.fundamentals("bj830799", 4.9e9, "2024-12-23");
  // Cut-off JSON is reported as a missing artifact, whereas the actions file below parses but
  // lacks expected members and is reported as invalid. sz300750 gets no files at all.
  enrichment.raw("fundamentals/sz000001.json", "{\"valuation\":");
  enrichment.actions("sh600000", 0, true);
  enrichment.actions("sh600519", 0, false);
  enrichment.actions("bj830799", 2, false);
  enrichment.raw("actions/sz000001.json", R"({"conflicts":[]})");
  enrichment.disclosures("sh600000", {{"A1", "2024-12-02", pledge_gbk + notice_gbk}});
  // With the default start only B1 is an alert: B2 is a catalyst title, and B3 lies before the
  // session. B3 counts once the start is moved back to 2024-12-19.
  enrichment.disclosures("sh600519", {{"B1", "2024-12-23", suspension_gbk + notice_gbk},
                                      {"B2", "2024-12-23", winning_bid_gbk},
                                      {"B3", "2024-12-19", suspension_gbk}});
  enrichment.disclosures("bj830799", {{"C1", "2024-12-23", suspension_gbk}});
}

TEST_F(PolicyFilterRun, SortsEveryCandidateIntoItsListsWithItsReasons) {
  seed_sample(db, enrichment);
  // Both proxies close below their averages (10 under 11, 20 under 21) and breadth is 0.42, which
  // yields the risk-off alert checked below. The benchmark's earlier session must come back
  // unchanged.
  write_regime_root(regime, 0.42, true, {{10, 11}, {20, 21}}, "2024-12-20", true);
  select({"sh600000", "sh600519", "bj830799", "sz000001", "sz300750"});
  const json::Value report = report_of(run({regime.string()}));

  EXPECT_EQ(report.find("contract")->as_string(), "kestrane.tri-state-policy-filter.v2");
  EXPECT_EQ(report.find("effective_session")->as_string(), session);
  // Without the sixth argument the alert window starts at the session itself.
  EXPECT_EQ(report.find("announcement_alert_start")->as_string(), session);
  EXPECT_EQ(*report.find("input_count"), json::Value(5));
  // Rejected and unresolved candidates together make up the input, 3 + 2 = 5. The risk-alert list
  // and the list without alerts then split the two unresolved ones.
  EXPECT_EQ(symbols_in(report, "deterministically_rejected"), (Texts{"bj830799", "sz000001", "sz300750"}));
  EXPECT_EQ(symbols_in(report, "unresolved_candidates"), (Texts{"sh600000", "sh600519"}));
  EXPECT_EQ(symbols_in(report, "risk_alert_candidates"), Texts{"sh600519"});
  EXPECT_EQ(symbols_in(report, "unresolved_without_recent_alert"), Texts{"sh600000"});
  EXPECT_TRUE(report.find("fully_policy_qualified")->as_array().empty());
  EXPECT_EQ(*report.find("deterministically_rejected_count"), json::Value(3));
  EXPECT_EQ(*report.find("unresolved_count"), json::Value(2));
  EXPECT_EQ(*report.find("risk_alert_candidate_count"), json::Value(1));
  EXPECT_EQ(*report.find("unresolved_without_recent_alert_count"), json::Value(1));
  EXPECT_EQ(*report.find("fully_policy_qualified_count"), json::Value(0));
  // All five fail here, the unresolved ones included: compliance with the full rule catalog is
  // judged apart from the lists.
  EXPECT_EQ(json::write_compact(*report.find("policy_compliance_counts")),
            R"({"pass":0,"fail":5,"unknown":0,"not_applicable":0})");
  EXPECT_EQ(report.find("full_policy_evaluation")->as_string(),
            "completed-tri-state-with-blocking-failures-and-unknowns");
  for (const char* flag : {"follows_policy", "any_policy_qualified", "recommendation_eligible", "investment_score"})
    EXPECT_FALSE(report.find(flag)->as_bool()) << flag;
  EXPECT_TRUE(report.find("full_policy_rule_catalog_evaluated")->as_bool());
  EXPECT_EQ(*report.find("full_policy_rule_count"), json::Value(33));
  EXPECT_TRUE(report.find("regime_observation")->find("proxy_risk_off_alert")->as_bool());
  EXPECT_EQ(report.find("regime_observation")->find("csi_all_share_source_session")->as_string(), "2024-12-20");

  const json::Value& good = record_of(report, "unresolved_candidates", "sh600000");
  EXPECT_EQ(good.find("name")->as_string(), "\xe6\xb5\xa6\xe5\x8f\x91\xe9\x93\xb6\xe8\xa1\x8c");
  EXPECT_EQ(*good.find("amount_bearing_sessions"), json::Value(20));
  // The median comes from the 20 stored bars of 1.5e8 each, while the current amount of 2.5e8
  // comes from the accessibility batch.
  EXPECT_EQ(*good.find("median_amount_20d_cny"), json::Value(1.5e8));
  EXPECT_EQ(*good.find("current_session_amount_cny"), json::Value(2.5e8));
  EXPECT_EQ(*good.find("float_market_cap_cny"), json::Value(2.36e11));
  EXPECT_EQ(strings(*good.find("observed_passes")),
            (Texts{"sse-or-szse-main-board", "no-observed-ST-name-marker", "completed-history-at-least-120-sessions",
                   "current-session-amount-observed", "median-20d-amount-at-least-rmb-100m",
                   "float-market-cap-at-least-rmb-5bn", "no-observed-corporate-action-conflict",
                   "current-aggregate-quote-observed"}));
  EXPECT_TRUE(good.find("hard_failures")->as_array().empty());
  EXPECT_EQ(strings(*good.find("blocking_unknowns")).size(), 15u);
  // A1 is dated 2024-12-02, before the alert window, and is still listed: pledge titles are not
  // limited to that window and raise no alert here.
  EXPECT_EQ(good.find("pledge_document_title_candidates")->as_array().size(), 1u);
  EXPECT_EQ(good.find("decision_class")->as_string(), "awaiting-complete-policy-evidence");
  EXPECT_EQ(good.find("policy_compliance_status")->as_string(), "fail");
  const json::Value& summary = *good.find("policy_rule_evaluation")->find("summary");
  // The four outcomes must add up to the catalog's size: 2 + 2 + 28 + 1 = 33.
  EXPECT_EQ(json::write_compact(summary),
            R"({"status":"fail","total_count":33,"pass_count":2,"fail_count":2,"unknown_count":28,)"
            R"("not_applicable_count":1})");

  const json::Value& alerted = record_of(report, "risk_alert_candidates", "sh600519");
  // An alerted candidate appears in both lists with the same record, not a shortened copy.
  EXPECT_EQ(alerted, record_of(report, "unresolved_candidates", "sh600519"));
  EXPECT_EQ(alerted.find("decision_class")->as_string(), "awaiting-complete-policy-evidence-with-risk-alert");
  // Compared as compact text, so member order counts too. The digest is computed again from the
  // raw GBK title, which ties the alert to the bytes in the bundle.
  EXPECT_EQ(json::write_compact(*alerted.find("recent_announcement_risk_alerts")),
            R"([{"kind":"suspension-title","announcement_id":"B1","publication_date":"2024-12-23",)"
            R"("detail_uri":"https://vip.stock.finance.sina.com.cn/corp/view/B1","title_digest":")" +
                ashare::digest::sha256_digest_bytes(suspension_gbk + notice_gbk) +
                R"(","evidence_class":"secondary-announcement-index-title","policy_conclusion":false}])");
  EXPECT_EQ(alerted.find("recent_catalyst_title_candidates")->as_array().size(), 1u);
  EXPECT_TRUE(alerted.find("current_session_amount_cny")->is_null());
  // Exactly 5e9 causes no hard failure, so the limit is inclusive.
  EXPECT_EQ(*alerted.find("float_market_cap_cny"), json::Value(5e9));
  const Texts alerted_unknowns = strings(*alerted.find("blocking_unknowns"));
  // Only the first five unknowns, those that depend on this candidate's evidence, are compared;
  // the rest of the list is left open.
  EXPECT_EQ(Texts(alerted_unknowns.begin(), alerted_unknowns.begin() + 5),
            (Texts{"valuation-session-not-current", "reported-fundamental-quality-not-policy-scored",
                   "audit-enforcement-and-catalyst-clearance-not-established",
                   "recent-secondary-announcement-risk-alert", "catalyst-title-requires-document-verification"}));
  const json::Value& alerts = *alerted.find("policy_rule_evaluation")->find("alerts");
  EXPECT_EQ(json::write_compact(alerts),
            R"([{"kind":"suspension-title","evidence_refs":["sina-announcement:B1"],"details":"secondary )"
            R"(announcement-title alert dated 2024-12-23; policy conclusion is not established",)"
            R"("policy_failure":false}])");

  const json::Value& rejected = record_of(report, "deterministically_rejected", "bj830799");
  // Each value misses its own gate: the median 5e7 is under 1e8, the cap 4.9e9 is under 5e9, and
  // there are two conflicts. The ST marker is found despite lower case, an asterisk and a leading
  // blank, and the name is still printed untouched.
  EXPECT_EQ(strings(*rejected.find("hard_failures")),
            (Texts{"not-sse-or-szse-main-board", "observed-ST-name-marker", "median-20d-amount-below-rmb-100m",
                   "float-market-cap-below-rmb-5bn", "corporate-action-conflict"}));
  EXPECT_EQ(rejected.find("decision_class")->as_string(), "rejected-by-observed-policy-gate");
  // A rejected candidate keeps its alert in its own record although it is not in the risk-alert
  // list.
  EXPECT_EQ(rejected.find("recent_announcement_risk_alerts")->as_array().size(), 1u);
  EXPECT_EQ(rejected.find("name")->as_string(), " *st Sample");

  const json::Value& short_history = record_of(report, "deterministically_rejected", "sz000001");
  EXPECT_EQ(strings(*short_history.find("hard_failures")), Texts{"completed-history-gate-failed"});
  EXPECT_EQ(*short_history.find("amount_bearing_sessions"), json::Value(19));
  // Nineteen sessions with amounts are too few for the 20-day median. It stays null and becomes an
  // unknown, not a failure, even though each amount is 3e8.
  EXPECT_TRUE(short_history.find("median_amount_20d_cny")->is_null());
  const Texts short_unknowns = strings(*short_history.find("blocking_unknowns"));
  EXPECT_EQ(Texts(short_unknowns.begin(), short_unknowns.begin() + 4),
            (Texts{"median-20d-amount-not-evaluated", "fundamentals-artifact-missing",
                   "corporate-action-evidence-invalid", "disclosure-artifact-missing"}));

  const json::Value& nothing = record_of(report, "deterministically_rejected", "sz300750");
  EXPECT_EQ(strings(*nothing.find("hard_failures")), Texts{"history-cursor-missing"});
  // No bar is stored for this symbol; the one amount counted is the 4e9 fact from the
  // accessibility batch.
  EXPECT_EQ(*nothing.find("amount_bearing_sessions"), json::Value(1));
  EXPECT_EQ(*nothing.find("current_session_amount_cny"), json::Value(4e9));
}

TEST_F(PolicyFilterRun, AnnouncementStartAndRegimeRootArguments) {
  seed_sample(db, enrichment);
  select({"sh600519"});
  // Four arguments: no regime root is bound.
  json::Value report = report_of(run());
  // With no regime root given, the observation has just these two members.
  EXPECT_EQ(json::write_compact(*report.find("regime_observation")),
            R"({"policy_regime_complete":false,"alert_class":"regime-artifacts-not-bound"})");
  EXPECT_EQ(report.find("announcement_alert_start")->as_string(), session);

  // A regime root without files, and an earlier announcement start.
  fs::create_directories(regime);
  // An existing but empty regime root is treated differently from none: the full observation is
  // printed, with null where a document is absent.
  report = report_of(run({regime.string(), "2024-12-19"}));
  EXPECT_EQ(report.find("announcement_alert_start")->as_string(), "2024-12-19");
  // Taken only after report has been assigned again, since a reference into the first report would
  // no longer be valid.
  const json::Value& observation = *report.find("regime_observation");
  EXPECT_EQ(observation.find("alert_class")->as_string(), "incomplete-or-non-risk-off-proxy-observation");
  EXPECT_TRUE(observation.find("breadth_ratio")->is_null());
  EXPECT_EQ(observation.find("policy_effect")->as_string(),
            "blocks-policy-qualification-and-does-not-authorize-capacity");
  const json::Value& record = record_of(report, "risk_alert_candidates", "sh600519");
  // B3 is dated exactly on the start, 2024-12-19, so the window includes its first day.
  EXPECT_EQ(record.find("recent_announcement_risk_alerts")->as_array().size(), 2u);  // B1 and B3
}

TEST_F(PolicyFilterRun, AMissingEnrichmentRootLeavesEveryFileUnknown) {
  seed_sample(db, enrichment);
  select({"sh600000"});
  const json::Value report = report_of(run_program(
      "kestrane_policy_filter", {db.string(), selection.string(), (dir / "no-such-root").string(), "2024-12-23"}));
  const Texts unknowns = strings(*record_of(report, "unresolved_candidates", "sh600000").find("blocking_unknowns"));
  // The last eleven unknowns do not concern missing files and are cut off. If that closing group
  // grows or shrinks, the 11 must change with it.
  EXPECT_EQ(Texts(unknowns.begin(), unknowns.end() - 11),
            (Texts{"fundamentals-artifact-missing", "corporate-action-artifact-missing", "disclosure-artifact-missing",
                   "accessibility-artifact-missing"}));
}

// ---- Failures during the run ---------------------------------------------------------

TEST_F(PolicyFilterRun, StoreReadFailuresNameTheLookupAndPrintNoReport) {
  struct Case {
    std::string sql;
    std::string prefix;
  };
  // Each script renames one column read by a single lookup. The tables still exist, so the query
  // itself fails with SQLite's general error code 1, and the prefix shows which lookup it was.
  const std::vector<Case> cases = {
      {"ALTER TABLE security_master RENAME COLUMN board TO board_gone",
       "Kestrane policy filter identity failed: read security identity: SQLite 1 "},
      {"ALTER TABLE symbol_history_cursor RENAME COLUMN bars_stored TO bars_gone",
       "Kestrane policy filter history failed: read symbol history cursor: SQLite 1 "},
      {"ALTER TABLE daily_bar RENAME COLUMN amount TO amount_gone",
       "Kestrane policy filter liquidity failed: read recent daily bars: SQLite 1 "},
  };
  for (const Case& c : cases) {
    // A new directory for each case gives it an unaltered store; run() picks it up through the
    // reassigned db.
    TempDir scratch;
    db = scratch / "market.sqlite";
    seed_sample(db, enrichment);
    alter_store(db, c.sql);
    select({"sh600000", "sh600519"});
    const ProgramResult r = run({regime.string()});
    EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
    // The first newline is also the last character, so no part of a report follows the failure
    // line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only: " << r.out;
    EXPECT_EQ(r.shell_status(), 134);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PolicyFilterRun, AFileWhoseExistenceCannotBeToldEndsTheRunWithStatusOne) {
  seed_sample(db, enrichment);
  select({"sh600000"});
  // A path component longer than any file name: the existence test itself
  // fails (ENAMETOOLONG), which is no "file not found".
  const std::string too_long = (dir / std::string(300, 'r')).string();
  // Unlike a root that does not exist, which only leaves unknowns, a path that cannot be examined
  // must stop the run.
  ProgramResult r =
      run_program("kestrane_policy_filter", {db.string(), selection.string(), too_long, "2024-12-23"});
  EXPECT_TRUE(r.exited) << r.out;
  // An ordinary exit with status 1, not the abort that the other failures end in.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"contract\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_NE(r.out.find("File name too long"), std::string::npos) << r.out;

  // The same in the regime root, after every candidate.
  r = run({too_long});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("File name too long"), std::string::npos) << r.out;

  // And for the selection, before the store is opened.
  fs::remove(db);
  // The store was removed just above because the earlier runs needed it; its return would show
  // that it was opened. The long name is now a parent directory of the selection, and this ends
  // with status 1 where a plainly missing selection aborts.
  r = run_program("kestrane_policy_filter", {db.string(), too_long + "/selection.json", "root", "2024-12-23"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
}  // namespace policy_filter_e2e
