// kestrane_post_filter_rl over seeded stores: the report against the naive
// engine's with both digests recomputed here, the order in which the three
// documents are read, parsed and judged, and each failure line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/post_filter_rl/post_filter_rl.hpp"
#include "tessary/json/json.hpp"
#include "tests/learning_programs/learning_fixture.hpp"

namespace {

namespace post = ashare::post_filter_rl;
namespace ref = tests::learning_reference;
namespace json = tessary::json;
using tests::learning_programs::expect_failure_line;
using tests::learning_programs::fixtures_dir;
using tests::learning_programs::SeededCohort;
using tests::support::read_file;
using tests::support::run_program;
using tests::support::TempDir;
using tests::support::write_file;

const std::string program = "kestrane_post_filter_rl";
const std::string usage =
    "Usage: kestrane_post_filter_rl <DB> <SELECTION_JSON> <ACTIONS_ROOT> <POLICY_CATALOG_JSON> <TUNING_FORM_JSON> "
    "<NEXT_SESSION> [HISTORY_LIMIT]";
const std::string catalog = (fixtures_dir / "learning" / "criteria-catalog.json").string();
const std::string form = (fixtures_dir / "learning" / "tuning-start.json").string();

// Reads the ids with the library's own policy_criterion_ids, so the expected report relies on the
// library for the catalog and on the reference only for the training. A catalog that yields no ids
// records a failure and gives an empty list.
std::vector<std::string> active_ids(const std::string& catalog_path) {
  auto document = json::parse(read_file(catalog_path));
  EXPECT_TRUE(document.has_value());
  auto ids = post::policy_criterion_ids(*document);
  EXPECT_TRUE(ids.has_value());
  return ids ? *ids : std::vector<std::string>{};
}

// Rebuilds the report from the same files the program was given. Both digests are taken from the
// files as they are at the time of the call, so call this before changing either file. The form is
// the shared fixture, not a parameter, and the cohort is not cut to a history limit.
std::string expected_report(const SeededCohort& seeded, const std::string& selection_path,
                            const std::string& catalog_path, const std::string& next_session) {
  const auto series = ref::post_filter_series(seeded.as_loaded());
  const std::vector<std::string> ids = active_ids(catalog_path);
  // The digest covers the raw bytes, not the parsed document, so even whitespace counts.
  const std::string selection_digest = ashare::digest::sha256_digest_bytes(read_file(selection_path));
  const std::string catalog_digest = ashare::digest::sha256_digest_bytes(read_file(catalog_path));
  auto form_document = json::parse(read_file(form));
  auto starting = post::validate_tuning_form(*form_document);
  EXPECT_TRUE(starting.has_value());
  // The fields are filled by position. The two digests are both strings, so swapping them would
  // still compile and would only show up as a report that differs.
  const post::PostFilterRlInput input{
      series,   "kestrane.post-basic-filter-candidate-cohort.v1", selection_digest, catalog_digest, ids, next_session,
      *starting};
  const auto result = ref::reference_train_post_filter(input);
  EXPECT_TRUE(result.has_value());
  return result ? json::write_indented(json::to_json(*result), 2) + "\n" : "";
}

TEST(PostFilterProgram, PrintsTheReportWithBothDigests) {
  const SeededCohort seeded({3, 720, 201, 0.002, 2, false});
  const std::string selection = seeded.selection("cohort.json");
  const auto r = run_program(program, {seeded.db(), selection, seeded.actions(), catalog, form, "2026-07-28"});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.shell_status(), 0) << r.out;
  EXPECT_EQ(r.out, expected_report(seeded, selection, catalog, "2026-07-28"));

  auto document = json::parse(r.out);
  ASSERT_TRUE(document.has_value());
  const std::string selection_digest(document->find("source_selection_digest")->as_string());
  const std::string catalog_digest(document->find("source_policy_catalog_sha256")->as_string());
  // Spells out the digest form, "sha256:" followed by the hex, from the hex function. The expected
  // report uses sha256_digest_bytes instead, so this also checks that helper's prefix.
  EXPECT_EQ(selection_digest, "sha256:" + ashare::digest::sha256_hex_bytes(read_file(selection)));
  EXPECT_EQ(catalog_digest, "sha256:" + ashare::digest::sha256_hex_bytes(read_file(catalog)));

  // One more byte in the selection changes its digest; a changed form changes none.
  write_file(selection, read_file(selection) + " ");
  TempDir other;
  const std::string changed_form = (other / "form.json").string();
  write_file(changed_form, read_file(form) + "\n");
  const auto again =
      run_program(program, {seeded.db(), selection, seeded.actions(), catalog, changed_form, "2026-07-28"});
  ASSERT_EQ(again.shell_status(), 0) << again.out;
  auto second = json::parse(again.out);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("source_selection_digest")->as_string(), selection_digest);
  EXPECT_EQ(second->find("source_policy_catalog_sha256")->as_string(), catalog_digest);
}

TEST(PostFilterProgram, ArgumentsAreCheckedBeforeAnyFileIsRead) {
  TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  // Six or seven arguments are accepted; this call passes five and the next passes eight.
  expect_failure_line(run_program(program, {"db", missing, "actions", missing, missing}), usage);
  expect_failure_line(run_program(program, {"db", missing, "actions", missing, missing, "2026-07-28", "700", "x"}),
                      usage);
  // Each value is one step outside the range. The date is valid, so the limit is what gets judged.
  for (const std::string limit : {"699", "1024"})
    expect_failure_line(run_program(program, {"db", missing, "actions", missing, missing, "2026-07-28", limit}),
                        "HISTORY_LIMIT must be between 700 and 1023");
  expect_failure_line(run_program(program, {"db", missing, "actions", missing, missing, "2026-07-28", "abc"}),
                      "HISTORY_LIMIT must be an integer");
  // The next session is echoed in the report: a real day, judged first.
  for (const std::string next : {"2026-7-28", "2099-99-99", "2026-02-29", "2026-07-28 "})
    expect_failure_line(run_program(program, {"db", missing, "actions", missing, missing, next, "abc"}),
                        "NEXT_SESSION must be a YYYY-MM-DD date");
}

TEST(PostFilterProgram, ReadsThenParsesThenJudgesTheThreeDocuments) {
  TempDir dir;
  const std::string db = (dir / "market.sqlite").string();
  const std::string bad_json = (dir / "bad.json").string();
  write_file(bad_json, "{");
  // This contract is well formed and the candidate learning program accepts it, but this program
  // takes only basic-filter selections.
  const std::string wrong_contract = (dir / "wrong-contract.json").string();
  write_file(wrong_contract, R"({"contract":"kestrane.tri-state-policy-filter.v2","fully_policy_qualified":[]})");
  const std::string missing = (dir / "missing.json").string();
  // Two different names, the fewest the program accepts, so rows using this file get past the
  // selection and fail on a later document.
  const std::string good_selection = (dir / "selection.json").string();
  write_file(
      good_selection,
      R"({"contract":"kestrane.post-basic-filter-candidate-cohort.v1","candidates":[{"symbol":"sh600000"},{"symbol":"sz000001"}]})");
  const std::string bad_catalog = (dir / "catalog.json").string();
  write_file(bad_catalog,
             R"({"contract":"kestrane.full-policy-post-filter-criteria.v1","version":"1.0.0","criteria":[]})");
  const std::string bad_form = (dir / "form.json").string();
  write_file(bad_form, R"({"contract":"kestrane.full-policy-post-filter-tuning-start.v1"})");

  // Most rows hold more than one fault, and the expected line shows which is met first. In the
  // second row the selection and the catalog are both malformed, yet the missing form is reported:
  // all three files are read before any is parsed. The next three rows show that all are parsed
  // before any is judged, and the last three that judging goes selection, catalog, form.
  const struct {
    const char* label;
    std::string selection, catalog, form, line;
  } cases[] = {
      {"a missing catalog before a malformed selection", bad_json, missing, form,
       "Kestrane post-filter RL policy catalog read failed: " + missing + ": No such file or directory"},
      {"a missing form last", bad_json, bad_json, missing,
       "Kestrane post-filter RL tuning form read failed: " + missing + ": No such file or directory"},
      {"selection JSON before catalog JSON", bad_json, bad_json, form,
       "Kestrane post-filter RL selection is invalid JSON"},
      {"catalog JSON before the selection contract", wrong_contract, bad_json, form,
       "Kestrane post-filter RL policy catalog is invalid JSON"},
      {"form JSON before the selection contract", wrong_contract, catalog, bad_json,
       "Kestrane post-filter RL tuning form is invalid JSON"},
      {"the selection before the catalog", wrong_contract, bad_catalog, bad_form,
       "Kestrane post-filter RL rejects non-basic-filter selection contract: kestrane.tri-state-policy-filter.v2"},
      {"the catalog before the form", good_selection, bad_catalog, bad_form,
       "Kestrane post-filter RL policy catalog is incomplete"},
      {"the form", good_selection, catalog, bad_form, "Kestrane post-filter RL tuning form contract is invalid"},
  };
  for (const auto& c : cases) {
    // All rows share one call, so the label is what tells a failing row apart in the test output.
    SCOPED_TRACE(c.label);
    expect_failure_line(run_program(program, {db, c.selection, "actions", c.catalog, c.form, "2026-07-28"}), c.line);
  }
  // None of the rows reaches the store, since every one fails on its documents first.
  EXPECT_FALSE(std::filesystem::exists(db));

  // A parameter of the form: its path.
  auto form_document = json::parse(read_file(form));
  *form_document->find("daily_price_start")->find("swing_lookback_sessions")->find("value") = 20.5;
  write_file(bad_form, json::write_compact(*form_document));
  expect_failure_line(run_program(program, {db, good_selection, "actions", catalog, bad_form, "2026-07-28"}),
                      "Kestrane post-filter RL tuning parameter is invalid: daily_price_start.swing_lookback_sessions");
}

TEST(PostFilterProgram, StoreIdentityAndHistoryFailureLines) {
  const SeededCohort seeded({2, 700, 202, 0.0, 0, false});
  // One more name goes into the store already seeded, with 699 bars, one short of the minimum, and
  // a symbol of its own. The two names seeded above have exactly 700, which is enough.
  auto cohort = ref::random_cohort({1, 699, 203, 0.0, 0, false});
  cohort[0].symbol = "sh688699";
  ref::seed_store(seeded.db(), cohort);
  const std::string& a = seeded.cohort[0].symbol;
  const std::string path = (seeded.dir / "selection.json").string();
  // Takes the candidate entries as ready JSON text, rewrites the selection file and runs the
  // program on it, so each call replaces the selection of the one before.
  auto run_with = [&](const std::string& symbols) {
    write_file(path, R"({"contract":"kestrane.post-basic-filter-candidate-cohort.v1","candidates":[)" + symbols + "]}");
    return run_program(program, {seeded.db(), path, seeded.actions(), catalog, form, "2026-07-28"});
  };
  // A name unknown to the store fails on its identity, not on the length of its history. The name
  // in the next call is known and so gets as far as the bar count.
  expect_failure_line(run_with(R"({"symbol":")" + a + R"("},{"symbol":"sh688001"})"),
                      "Kestrane post-filter RL identity is missing for sh688001");
  expect_failure_line(run_with(R"({"symbol":")" + a + R"("},{"symbol":"sh688699"})"),
                      "Kestrane post-filter RL requires at least 700 bars for sh688699");
  // The same symbol twice counts as one name, so two entries alone do not meet the minimum of two.
  expect_failure_line(run_with(R"({"symbol":")" + a + R"("},{"symbol":")" + a + "\"}"),
                      "Kestrane post-filter RL selection requires at least two names");

  const std::string file_root = (seeded.dir / "plain-file").string();
  write_file(file_root, "x");
  // Both names are seeded with enough bars, so the run gets as far as the actions root. The first
  // name in the selection is the one reported.
  write_file(path, R"({"contract":"kestrane.post-basic-filter-candidate-cohort.v1","candidates":[{"symbol":")" + a +
                       R"("},{"symbol":")" + seeded.cohort[1].symbol + "\"}]}");
  const auto r = run_program(program, {seeded.db(), path, file_root, catalog, form, "2026-07-28"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.shell_status(), 1);
  EXPECT_EQ(r.out, "cannot examine " + file_root + "/" + a + ".json: Not a directory\n");
}

TEST(PostFilterProgram, ACatalogWithoutTheEvaluableCriterionIsRefusedByTheEngine) {
  const SeededCohort seeded({2, 700, 204, 0.0, 0, false});
  std::string text = read_file(catalog);
  const std::string id = "price-volume.breakout-confirmed-entry";
  // Only the first occurrence is changed, and the fixture must contain the id: if find returned
  // npos, replace would throw std::out_of_range. The criterion is renamed, not removed, so the
  // catalog still passes its own check and the refusal comes from the engine, whose message lacks
  // the program's usual opening.
  text.replace(text.find(id), id.size(), "price-volume.breakout-observed");
  TempDir dir;
  const std::string edited = (dir / "catalog.json").string();
  write_file(edited, text);
  expect_failure_line(
      run_program(program,
                  {seeded.db(), seeded.selection("cohort.json"), seeded.actions(), edited, form, "2026-07-28"}),
      "full-policy post-filter RL catalog is missing evaluable criterion price-volume.breakout-confirmed-entry");
}

}  // namespace
