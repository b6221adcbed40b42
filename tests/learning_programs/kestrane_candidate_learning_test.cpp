// kestrane_candidate_learning over seeded stores: the report against the
// naive engine's, the selections it accepts, and each failure line in the
// order the run meets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/candidate_learning/candidate_learning.hpp"
#include "tessary/json/record.hpp"
#include "tests/learning_programs/learning_fixture.hpp"

namespace {

namespace cand = ashare::candidate_learning;
namespace ref = tests::learning_reference;
using tests::learning_programs::expect_failure_line;
using tests::learning_programs::SeededCohort;
using tests::support::run_program;
using tests::support::TempDir;
using tests::support::write_file;

const std::string program = "kestrane_candidate_learning";
const std::string usage = "Usage: kestrane_candidate_learning <DB> <SELECTION_JSON> <ACTIONS_ROOT> [HISTORY_LIMIT]";

// Builds the text the program should print: the cohort is cut to `limit` bars per symbol, turned
// into series, learned by the reference engine and written as JSON with a two-space indent and a
// closing newline. The cohort comes by value because the cut changes it. When the reference gives
// no result, the EXPECT records a failure and an empty string is returned, so the empty optional
// is not dereferenced.
std::string report_of(std::vector<ref::RandomSeries> cohort, const std::string& contract, int limit = 1023) {
  for (auto& s : cohort) {
    // Bars go from the front, so the newest stay: with 700 bars and a limit of 640 the first 60
    // are erased. A series at or under the limit is left whole, which keeps `end() - limit` inside
    // the vector.
    if (static_cast<int>(s.bars.size()) > limit) s.bars.erase(s.bars.begin(), s.bars.end() - limit);
  }
  const auto series = ref::candidate_series(cohort);
  const auto result = ref::reference_learn_candidate(series, contract);
  EXPECT_TRUE(result.has_value());
  return result ? tessary::json::write_indented(tessary::json::to_json(*result), 2) + "\n" : "";
}

std::string expected_report(const SeededCohort& seeded, const std::string& contract, int limit = 1023) {
  return report_of(seeded.as_loaded(), contract, limit);
}

TEST(CandidateLearningProgram, PrintsTheReportOfTheCohort) {
  const SeededCohort seeded({4, 700, 101, 0.003, 2, true});
  const std::string selection = seeded.selection("cohort.json");
  const auto r = run_program(program, {seeded.db(), selection, seeded.actions()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.shell_status(), 0) << r.out;
  // The contract is passed in because the report carries the selection's contract through, so it
  // has to match the one in cohort.json.
  EXPECT_EQ(r.out, expected_report(seeded, "kestrane.post-basic-filter-candidate-cohort.v1"));

  // A history limit keeps the newest sessions of every symbol.
  const auto limited = run_program(program, {seeded.db(), selection, seeded.actions(), "0x280"});
  EXPECT_EQ(limited.shell_status(), 0) << limited.out;
  // The program reads 0x280 as hexadecimal, 2 * 256 + 8 * 16 = 640, so the expected report is cut
  // at decimal 640. The seeded histories are longer than that, so an ignored limit would give a
  // different cohort to learn on.
  EXPECT_EQ(limited.out, expected_report(seeded, "kestrane.post-basic-filter-candidate-cohort.v1", 640));
}

TEST(CandidateLearningProgram, ASymbolOfAnotherFormKeepsItsAdjustmentSessions) {
  // The store holds a name under "sz0009", not of the Symbol form; its actions
  // file puts an adjustment session on every fifth session, so each of its
  // trades crosses one at or before its exit and is left out.
  const SeededCohort seeded({3, 640, 105, 0.0, 1, false}, [](std::vector<ref::RandomSeries>& cohort) {
    ref::RandomSeries& odd = cohort[1];
    odd.symbol = "sz0009";
    // The generated adjustments are replaced, not added to. Indexes 0, 5, 10 up to 635 are taken,
    // 128 of the 640 bars, in the order of the bars themselves.
    odd.adjustment_sessions.clear();
    for (std::size_t i = 0; i < odd.bars.size(); i += 5) odd.adjustment_sessions.push_back(odd.bars[i].session);
  });
  // Checks the premise of the test. An absent actions file is no failure to the program, so
  // without this a fixture that wrote none would go unnoticed here.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(seeded.actions()) / "sz0009.json"));
  const std::string contract = "kestrane.post-basic-filter-candidate-cohort.v1";
  const auto r = run_program(program, {seeded.db(), seeded.selection("cohort.json"), seeded.actions()});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.shell_status(), 0) << r.out;
  EXPECT_EQ(r.out, expected_report(seeded, contract));
  // Had its file been skipped, its trades would have counted.
  auto unadjusted = seeded.as_loaded();
  unadjusted[1].adjustment_sessions.clear();
  // Shows that the equality above means something: the same cohort without the odd name's
  // adjustments must give another report, otherwise a run that ignored the file could pass too.
  EXPECT_NE(r.out, report_of(unadjusted, contract));

  // A symbol that would name a file outside the actions root ends the run.
  const SeededCohort climbing({2, 620, 106, 0.0, 0, false},
                              [](std::vector<ref::RandomSeries>& cohort) { cohort[1].symbol = "../sz000001"; });
  // The symbol is refused with a failure line that quotes it whole; it is neither skipped nor
  // treated as a name without actions.
  expect_failure_line(run_program(program, {climbing.db(), climbing.selection("cohort.json"), climbing.actions()}),
                      "Kestrane candidate learning symbol cannot name an actions file: ../sz000001");
}

TEST(CandidateLearningProgram, LearnsOnTheFullyQualifiedNamesOfAPolicyFilterReport) {
  const SeededCohort seeded({3, 640, 102, 0.0, 1, false});
  const std::string& a = seeded.cohort[0].symbol;
  const std::string& b = seeded.cohort[1].symbol;
  const std::string& c = seeded.cohort[2].symbol;
  const std::string report = (seeded.dir / "filter-report.json").string();
  // The first and third names are qualified and the second is rejected, so a cohort count of 2
  // below shows that rejected names stay out. One qualified entry has an extra name key and the
  // other has none; both are accepted.
  write_file(report, R"({"contract":"kestrane.tri-state-policy-filter.v2","policy":{},"fully_policy_qualified":[)"
                     R"({"symbol":")" +
                         a + R"(","name":"x"},{"symbol":")" + c + R"("}],"rejected":[{"symbol":")" + b +
                         R"("}],"unresolved":[]})");
  const auto r = run_program(program, {seeded.db(), report, seeded.actions()});
  ASSERT_EQ(r.shell_status(), 0) << r.out;
  auto document = tessary::json::parse(r.out);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->find("source_selection_contract")->as_string(), "kestrane.tri-state-policy-filter.v2");
  EXPECT_EQ(document->find("cohort_count")->as_double(), 2);

  // One qualified name passes the selection and is refused by the engine.
  write_file(report, R"({"contract":"kestrane.tri-state-policy-filter.v2","fully_policy_qualified":[{"symbol":")" + a +
                         R"("}],"rejected":[{"symbol":")" + b + R"("}]})");
  expect_failure_line(run_program(program, {seeded.db(), report, seeded.actions()}),
                      "candidate cohort learning input is invalid");
  // With no qualified name the selection itself is refused, although a rejected name is there: the
  // program does not fall back to it. The single name above got further and drew the engine's own
  // message.
  write_file(
      report,
      R"({"contract":"kestrane.tri-state-policy-filter.v2","fully_policy_qualified":[],"rejected":[{"symbol":")" + b +
          R"("}]})");
  expect_failure_line(run_program(program, {seeded.db(), report, seeded.actions()}),
                      "Kestrane candidate learning selection must not be empty");
}

TEST(CandidateLearningProgram, ArgumentsAreCheckedBeforeTheSelectionIsRead) {
  TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  // Three or four arguments are accepted, so none, two and five each give the usage line. The
  // selection path names no file, so reading it too early would show up as a read failure instead.
  expect_failure_line(run_program(program, {}), usage);
  expect_failure_line(run_program(program, {"db", missing}), usage);
  expect_failure_line(run_program(program, {"db", missing, "actions", "700", "extra"}), usage);
  // 599 and 1024 lie one step outside the range. The later run with 600 gets as far as the
  // selection, which shows that the lower bound is included.
  expect_failure_line(run_program(program, {"db", missing, "actions", "599"}),
                      "HISTORY_LIMIT must be between 600 and 1023");
  expect_failure_line(run_program(program, {"db", missing, "actions", "1024"}),
                      "HISTORY_LIMIT must be between 600 and 1023");
  // The last two characters are the letter O, so a leading digit is not enough: the whole argument
  // has to be a number.
  expect_failure_line(run_program(program, {"db", missing, "actions", "6OO"}), "HISTORY_LIMIT must be an integer");
  expect_failure_line(run_program(program, {"db", missing, "actions", "600"}),
                      "Kestrane candidate learning selection failed: " + missing + ": No such file or directory");
  // The store path is relative, so a store opened too early would have left a file in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists("db"));
}

TEST(CandidateLearningProgram, SelectionFailureLines) {
  TempDir dir;
  const std::string path = (dir / "selection.json").string();
  const std::string db = (dir / "market.sqlite").string();
  // Each row pairs the raw bytes of a selection file with its failure line. The row holding the
  // byte 0xff is malformed JSON as well, yet the encoding is what gets reported, so UTF-8 is
  // checked before parsing. In the last row the first entry is good and the second is a bare
  // string: one bad entry refuses the whole selection.
  const struct {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"{\"contract\":", "Kestrane candidate learning selection is invalid JSON"},
      {"\xEF\xBB\xBF{\"contract\":\"kestrane.post-basic-filter-candidate-cohort.v1\",\"candidates\":[]}",
       "Kestrane candidate learning selection is invalid JSON"},
      {"{\"candidates\":\xff]}", "Kestrane candidate learning selection failed: " + path + ": file is not valid UTF-8"},
      {R"({"contract":"kestrane.price-shortlist.v1","candidates":[]})",
       "Kestrane candidate learning rejects non-filter selection contract: kestrane.price-shortlist.v1"},
      {R"({"contract":"kestrane.post-basic-filter-candidate-cohort.v1","names":[]})",
       "Kestrane post-filter selection must contain candidates"},
      {R"({"contract":"kestrane.post-basic-filter-candidate-cohort.v1","candidates":[{"symbol":"a"},"b"]})",
       "Kestrane candidate learning candidate is missing symbol"},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    expect_failure_line(run_program(program, {db, path, "actions"}), c.line);
  }
  // The store is opened only after the selection has passed.
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(CandidateLearningProgram, StoreAndHistoryFailureLines) {
  const SeededCohort seeded({2, 620, 103, 0.0, 0, false});
  const std::string& a = seeded.cohort[0].symbol;
  TempDir dir;
  const std::string path = (dir / "selection.json").string();
  // Rewrites the one selection file and returns its path, so the call can sit inside an argument
  // list and the file is ready before the program starts. Symbols are pasted in without JSON
  // escaping and must hold no quotes or backslashes.
  auto selection = [&](const std::vector<std::string>& symbols) {
    std::string entries;
    for (const std::string& symbol : symbols)
      entries += (entries.empty() ? "" : ",") + ("{\"symbol\":\"" + symbol + "\"}");
    // A third contract the program accepts: the failures below come from the store and the
    // histories, past the contract check.
    write_file(path, R"({"contract":"kestrane.price-next-stage-main-board-queue.v1","candidates":[)" + entries + "]}");
    return path;
  };
  expect_failure_line(run_program(program, {" \t", selection({a}), seeded.actions()}),
                      "Kestrane candidate learning store failed: market-store path must not be blank");
  // The first name has its 620 bars, so the line has to come from the second. A name the store has
  // no bars for is reported as too short a history.
  expect_failure_line(run_program(program, {seeded.db(), selection({a, "sh688001"}), seeded.actions()}),
                      "Kestrane candidate learning requires at least 600 bars for sh688001");
  // An empty symbol passes the selection, since the key is present, and fails only at the bar
  // lookup. That is why nothing stands between "for" and the colon.
  expect_failure_line(run_program(program, {seeded.db(), selection({"", a}), seeded.actions()}),
                      "Kestrane candidate learning history failed for : recent daily-bar lookup is invalid");
}

TEST(CandidateLearningProgram, AnActionsRootThatIsAFileLeavesTheRunUnhandled) {
  const SeededCohort seeded({2, 620, 104, 0.0, 0, false});
  const std::string selection = seeded.selection("cohort.json");
  const std::string file_root = (seeded.dir / "plain-file").string();
  write_file(file_root, "x");
  const auto r = run_program(program, {seeded.db(), selection, file_root});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.shell_status(), 1);
  // Looking for a file beneath a plain file gives "Not a directory", which ends the run, whereas
  // an absent root, as below, just means no actions. The message names the first symbol of the
  // cohort and goes to standard output with status 1.
  EXPECT_EQ(r.out, "cannot examine " + file_root + "/" + seeded.cohort[0].symbol + ".json: Not a directory\n");

  // A missing actions root is no failure.
  const auto ok = run_program(program, {seeded.db(), selection, (seeded.dir / "absent").string()});
  EXPECT_EQ(ok.shell_status(), 0) << ok.out;
}

}  // namespace
