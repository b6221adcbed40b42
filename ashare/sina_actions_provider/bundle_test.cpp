/*
 * Checks how fetched pages and fetch failures turn into an evidence bundle, and how that bundle
 * and the capability declaration look as JSON. Small builders write factor scripts and HTML
 * tables, a set of pages that agree with each other serves as the baseline, and most bundle tests
 * damage or remove some of its pages and compare the outcome. The pages go through the real
 * parsers, so the expected texts include parser messages as well as those of the bundle code. The
 * conflict and failure look-ups are also tested directly with hand-made values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tessary/json/json.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_actions_provider;

// Too large for 32 bits and not a whole second, so narrowing or rounding would show up in the JSON
// checks that expect all thirteen digits.
constexpr std::uint64_t at = 1718000000123;

// The page builders put these addresses on the pages, and the coverage checks expect the same text
// back as the source of an observed category.
const std::string qfq_uri = "https://finance.sina.com.cn/realstock/company/sh600000/qfq.js";
const std::string hfq_uri = "https://finance.sina.com.cn/realstock/company/sh600000/hfq.js";
const std::string bonus_uri =
    "https://vip.stock.finance.sina.com.cn/corp/go.php/vISSUE_ShareBonus/stockid/600000.phtml";
const std::string structure_uri =
    "https://vip.stock.finance.sina.com.cn/corp/go.php/vCI_StockStructure/stockid/600000.phtml";
const std::string unlock_uri =
    "https://vip.stock.finance.sina.com.cn/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sh600000";

// Writes a script assignment whose total equals the number of dates, so one date gives a total of
// 1 and one data entry. The factor is 1.5 in each row because these tests depend on the dates
// alone.
FetchedPage factor_page(const std::string& uri, const std::vector<std::string>& dates) {
  std::string data;
  // The comma goes in front of each entry but the first, which keeps the list free of a trailing
  // one.
  for (const std::string& date : dates) data += (data.empty() ? "" : ",") + ("{\"d\":\"" + date + "\",\"f\":\"1.5\"}");
  return FetchedPage{uri, "application/javascript",
                     "var f={\"total\":" + std::to_string(dates.size()) + ",\"data\":[" + data + "]};"};
}

// Values go into the cells unescaped, so they must not contain markup.
std::string row(const std::vector<std::string>& values) {
  std::string out = "<tr>";
  for (const std::string& v : values) out += "<td>" + v + "</td>";
  return out + "</tr>";
}

// Dividends with the given ex-right dates ("" for none), rights issues likewise.
FetchedPage bonus_page(const std::vector<std::string>& dividend_ex, const std::vector<std::string>& rights_ex = {}) {
  // The table ids tell the two kinds of action apart. Both tables are written even when a list is
  // empty, which makes an empty category differ from a page that cannot be decoded.
  std::string body = "<table id=\"sharebonus_1\">";
  // The position of a cell gives it its meaning: the ex-right date is the sixth of nine cells
  // here, and the fifth of eleven in a rights-issue row below.
  for (const std::string& ex : dividend_ex) body += row({"2024-01-01", "0", "0", "1", "", ex, "", "", ""});
  body += "</table><table id=\"sharebonus_2\">";
  for (const std::string& ex : rights_ex) body += row({"2010-01-01", "3", "10", "1", ex, "", "", "", "", "0", ""});
  return FetchedPage{bonus_uri, "text/html", body + "</table>"};
}

// One value column makes one observation: the first row holds its date and the other eight rows
// hold a 1. The coverage text therefore counts 1 observation and not nine.
FetchedPage structure_page() {
  std::string body = "<table id=\"StockStructureNewTable0\">";
  for (int r = 0; r < 9; ++r) body += row({"label", r == 0 ? "20240630" : "1"});
  return FetchedPage{structure_uri, "text/html", body + "</table>"};
}

// Without the row the table is still there, and the page decodes to zero unlocks instead of
// failing.
FetchedPage unlock_page(bool with_row) {
  std::string body = "<table>";
  if (with_row) body += row({"600000", "n", "2022-11-14", "1", "2", "1", "2019-11-14"});
  return FetchedPage{unlock_uri, "text/html", body + "</table>"};
}

// The two dividend ex-right dates occur in both factor streams and the middle dividend has none,
// so these pages give no conflicts. Each call returns new pages, so a test can change its own
// without affecting another.
SinaActionsPages good_pages() {
  SinaActionsPages pages;
  pages.qfq = factor_page(qfq_uri, {"2024-07-11", "2023-07-20", "1900-01-01"});
  pages.hfq = factor_page(hfq_uri, {"2024-07-11", "2023-07-20", "1900-01-01"});
  pages.share_bonus = bonus_page({"2024-07-11", "", "2023-07-20"});
  pages.share_structure = structure_page();
  pages.unlocks = unlock_page(true);
  return pages;
}

// For calls that must succeed; the refusals are tested with the builder function itself.
SinaActionsEvidenceBundle build(const SinaActionsPages& pages, const FailureList& failures = {}) {
  auto bundle = build_sina_actions_bundle("sh600000", at, 30, pages, failures);
  // The message is evaluated just when the check fails, which matters because error() may not be
  // called on a result that holds a value.
  EXPECT_TRUE(bundle) << bundle.error().message();
  // After a failed check the test goes on with an empty bundle, since reading the value of a
  // failed result is undefined.
  return bundle ? *bundle : SinaActionsEvidenceBundle{};
}

// Written out again instead of taken from base_readiness_blockers(), so a changed text or order
// there makes the comparisons fail. Tests that expect more blockers copy this list and append to
// it.
const std::vector<std::string> five_blockers = {
    "single-provider-evidence-requires-independent-review",
    "structured-pledging-source-unavailable",
    "raw-price-series-not-included",
    "corporate-action-status-and-share-change-reason-retained-as-gbk-raw",
    "policy-coverage-incomplete",
};
const std::string pledging_detail =
    "No bounded structured Sina pledge dataset was verified; news text was not converted into facts.";

TEST(BundleTest, EveryPageDecodedWithoutConflicts) {
  SinaActionsEvidenceBundle bundle = build(good_pages());
  EXPECT_EQ(bundle.contract, "kestrane.sina-actions-evidence-bundle.v1");
  EXPECT_EQ(bundle.provider_id, "sina-finance-permissioned-actions");
  EXPECT_EQ(bundle.symbol, "sh600000");
  EXPECT_EQ(bundle.retrieval.requests_per_minute, 30);
  EXPECT_EQ(bundle.adjustment_state, "unknown");
  EXPECT_TRUE(bundle.qfq_factors && bundle.hfq_factors && bundle.corporate_actions && bundle.share_structure &&
              bundle.restricted_share_unlocks);
  EXPECT_EQ(bundle.hfq_factors->adjustment_state, "hfq");
  EXPECT_TRUE(bundle.unparsed_raw_sources.empty());
  // Compares the whole list, so the order of the categories counts too. The 3 dividend rows
  // include the one without an ex-right date, and the empty rights-issue table is still observed,
  // with its address.
  EXPECT_EQ(bundle.coverage,
            (std::vector<SinaEvidenceCoverage>{
                {"adjustment-factors", "observed", "Both qfq and hfq factor event streams were decoded.", qfq_uri},
                {"dividends-bonus-shares", "observed", "3 dividend/bonus rows retained.", bonus_uri},
                {"rights-issues", "observed-empty", "0 rights-issue rows retained.", bonus_uri},
                {"share-structure-changes", "observed",
                 "1 dated share-structure observations retained; GBK reason text remains raw.", structure_uri},
                {"restricted-share-unlocks", "observed", "1 restricted-share unlock rows retained.", unlock_uri},
                {"structured-equity-pledging", "unavailable", pledging_detail, std::nullopt},
            }));
  EXPECT_TRUE(bundle.conflicts.empty());
  // Pledging alone gives a size of 1, which is not above the limit of one, so the blockers below
  // stay at the base five.
  EXPECT_EQ(bundle.unavailable_categories, std::vector<std::string>{"structured-equity-pledging"});
  EXPECT_FALSE(bundle.readiness.investment_ready);
  EXPECT_FALSE(bundle.readiness.recommendation_eligible);
  EXPECT_EQ(bundle.readiness.readiness_blockers, five_blockers);
}

TEST(BundleTest, JsonKeysInOrderAndOptionalsLeftOut) {
  json::Value full = json::to_json(build(good_pages()));
  std::vector<std::string> keys;
  // Collects the names in the order they are written, so a moved key fails the comparison just
  // like a missing one.
  for (const json::Member& m : full.as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "provider_id", "symbol", "retrieved_at_unix_ms",
                                            "requests_per_minute", "adjustment_state", "qfq_factors", "hfq_factors",
                                            "corporate_actions", "share_structure", "restricted_share_unlocks",
                                            "unparsed_raw_sources", "coverage", "conflicts",
                                            "unavailable_categories", "investment_ready", "recommendation_eligible",
                                            "readiness_blockers"}));
  // The retrieval time is one string everywhere.
  EXPECT_EQ(*full.find("retrieved_at_unix_ms"), json::Value("1718000000123"));
  for (std::string_view part : {"qfq_factors", "hfq_factors", "corporate_actions", "share_structure",
                                "restricted_share_unlocks"}) {
    EXPECT_EQ(*full.find(part)->find("source")->find("retrieved_at_unix_ms"), json::Value("1718000000123")) << part;
  }
  // The pledging entry comes last and has no address, so the source_uri key is left out instead of
  // being written as null.
  EXPECT_EQ(json::write_compact(full.find("coverage")->as_array().back()),
            R"({"category":"structured-equity-pledging","state":"unavailable","detail":")" + pledging_detail + "\"}");
  // Index 1 is the dividend whose ex-right cell is empty. Its empty cells leave no keys behind,
  // while the zero amounts are kept as text.
  EXPECT_EQ(json::write_compact(full.find("corporate_actions")->find("dividends")->as_array()[1]),
            R"({"announcement_date":"2024-01-01","bonus_shares_per_ten":"0","capitalisation_shares_per_ten":"0",)"
            R"("cash_dividend_pre_tax_per_ten":"1","implementation_status":"source-text-gbk-retained"})");

  // No pages and no failure entries: the five optional parts disappear from the JSON, but the
  // lists checked below are still written, as empty arrays.
  SinaActionsPages none;
  json::Value empty = json::to_json(build(none));
  for (std::string_view part : {"qfq_factors", "hfq_factors", "corporate_actions", "share_structure",
                                "restricted_share_unlocks"}) {
    EXPECT_EQ(empty.find(part), nullptr) << part;
  }
  EXPECT_EQ(json::write_compact(*empty.find("unparsed_raw_sources")), "[]");
  EXPECT_EQ(json::write_compact(*empty.find("conflicts")), "[]");
}

TEST(BundleTest, FailedHfqFetchMakesConflictsAndBothBlockers) {
  SinaActionsPages pages = good_pages();
  // Takes away the page itself; the failure entry passed to build() stands for what the fetch
  // reported.
  pages.hfq.reset();
  const std::string failure = "Sina returned HTTP 503 for " + hfq_uri;
  // The category text has to equal the one the builder looks up, or the detail would fall back to
  // the general "source unavailable".
  SinaActionsEvidenceBundle bundle = build(pages, {{"adjustment-hfq", failure}});
  EXPECT_FALSE(bundle.hfq_factors);
  EXPECT_TRUE(bundle.qfq_factors);
  EXPECT_TRUE(bundle.unparsed_raw_sources.empty());  // never fetched, so nothing raw to keep
  EXPECT_EQ(bundle.coverage[0], (SinaEvidenceCoverage{"adjustment-factors", "unavailable", failure, std::nullopt}));
  const std::string qfq_detail = "The Sina qfq stream contains an effective date absent from the hfq stream.";
  const std::string action_detail =
      "A reported ex-right date is absent from one or both Sina adjustment-factor streams.";
  // With hfq empty, two qfq dates miss from it and the placeholder is skipped; the same two days
  // are ex-right dates and are reported again as actions. That makes four entries, qfq ones first.
  EXPECT_EQ(bundle.conflicts, (std::vector<SinaEvidenceConflict>{
                                  {"qfq-date-missing-from-hfq", "2024-07-11", qfq_detail},
                                  {"qfq-date-missing-from-hfq", "2023-07-20", qfq_detail},
                                  {"action-date-missing-adjustment-factor", "2024-07-11", action_detail},
                                  {"action-date-missing-adjustment-factor", "2023-07-20", action_detail},
                              }));
  // Two entries exceed the one that pledging accounts for, which brings in the category blocker.
  EXPECT_EQ(bundle.unavailable_categories,
            (std::vector<std::string>{"adjustment-factors", "structured-equity-pledging"}));
  std::vector<std::string> blockers = five_blockers;
  // The conflict blocker is appended before the category blocker, and the comparison depends on
  // that order.
  blockers.push_back("corporate-action-adjustment-conflicts-require-review");
  blockers.push_back("one-or-more-sina-categories-unavailable");
  EXPECT_EQ(bundle.readiness.readiness_blockers, blockers);
}

TEST(BundleTest, UndecodablePagesAreKeptRawWithTheirMessage) {
  SinaActionsPages pages = good_pages();
  // The bytes in the trailing script comment are not valid UTF-8. The expected detail shows that
  // this refuses the whole page, even though they stand outside the factor object.
  pages.qfq->body = "var f={\"total\":1,\"data\":[]}; /* \xC7\xB0\xB8\xB4\xC8\xA8 */";
  // Readable HTML without the expected table, so this page fails for its content and not for its
  // encoding.
  pages.share_structure->body = "<html>maintenance</html>";
  SinaActionsEvidenceBundle bundle = build(pages);
  EXPECT_FALSE(bundle.qfq_factors);
  EXPECT_TRUE(bundle.hfq_factors);
  // Stops the test here if the count is wrong, because the next lines index both entries. The qfq
  // page comes before the share structure, as the builder goes through the pages in that order.
  ASSERT_EQ(bundle.unparsed_raw_sources.size(), 2u);
  EXPECT_EQ(bundle.unparsed_raw_sources[0], raw_evidence(*pages.qfq, std::nullopt, at));
  EXPECT_EQ(bundle.unparsed_raw_sources[1].source_uri, structure_uri);
  EXPECT_EQ(bundle.unparsed_raw_sources[1].source_effective_at, std::nullopt);
  // build() was given no failures, so this text can come just from the parser, by way of the
  // builder's own copy of the list.
  EXPECT_EQ(bundle.coverage[0].detail, "Sina qfq factors are not UTF-8");
  EXPECT_EQ(bundle.coverage[3],
            (SinaEvidenceCoverage{"share-structure-changes", "unavailable",
                                  "Sina share-structure history contains no observations", std::nullopt}));
  // The hfq dates now miss from the absent qfq stream, and so do the ex dates.
  EXPECT_EQ(bundle.conflicts.size(), 4u);
  // Two hfq dates and two ex-right dates make the four conflicts. There are no qfq dates to
  // report, so an hfq one comes first.
  EXPECT_EQ(bundle.conflicts[0].kind, "hfq-date-missing-from-qfq");
  EXPECT_EQ(bundle.conflicts[0].detail, "The Sina hfq stream contains an effective date absent from the qfq stream.");
}

TEST(BundleTest, AdjustmentDetailNamesQfqFirstThenHfq) {
  SinaActionsPages pages = good_pages();
  pages.qfq.reset();
  pages.hfq.reset();
  // The hfq entry stands first in the list but the qfq text is expected, so the choice rests on
  // the category and not on the position.
  SinaActionsEvidenceBundle bundle = build(pages, {{"adjustment-hfq", "hfq failed"}, {"adjustment-qfq", "qfq failed"}});
  EXPECT_EQ(bundle.coverage[0].detail, "qfq failed");
  pages = good_pages();
  pages.hfq->body = "x";
  // Here qfq decodes and hfq does not. The entry for qfq is passed over, and the parser's message
  // about hfq becomes the detail.
  EXPECT_EQ(build(pages, {{"adjustment-qfq", "stale entry"}}).coverage[0].detail, "Sina hfq factor object is missing");
}

TEST(BundleTest, EmptyAndMissingCategories) {
  SinaActionsPages pages = good_pages();
  pages.share_bonus = bonus_page({}, {"2010-01-08"});  // rights issue only
  pages.unlocks = unlock_page(false);
  pages.share_structure.reset();  // absent with no failure entry
  SinaActionsEvidenceBundle bundle = build(pages);
  EXPECT_EQ(bundle.coverage[1], (SinaEvidenceCoverage{"dividends-bonus-shares", "observed-empty",
                                                      "0 dividend/bonus rows retained.", bonus_uri}));
  EXPECT_EQ(bundle.coverage[2],
            (SinaEvidenceCoverage{"rights-issues", "observed", "1 rights-issue rows retained.", bonus_uri}));
  // Nothing was reported for the missing page, so the fixed fallback text appears.
  EXPECT_EQ(bundle.coverage[3].detail, "source unavailable");
  EXPECT_EQ(bundle.coverage[4], (SinaEvidenceCoverage{"restricted-share-unlocks", "observed-empty",
                                                      "0 restricted-share unlock rows retained.", unlock_uri}));
  // The part is present with zero rows, not absent, which is what sets "observed-empty" apart from
  // "unavailable". The assertion also guards the accesses that follow.
  ASSERT_TRUE(bundle.restricted_share_unlocks);
  EXPECT_TRUE(bundle.restricted_share_unlocks->rows.empty());
  EXPECT_EQ(bundle.restricted_share_unlocks->source.source_effective_at, std::nullopt);
  // The rights issue's ex date is in neither stream.
  EXPECT_EQ(bundle.conflicts, (std::vector<SinaEvidenceConflict>{
                                  {"action-date-missing-adjustment-factor", "2010-01-08",
                                   "A reported ex-right date is absent from one or both Sina adjustment-factor "
                                   "streams."}}));
}

TEST(BundleTest, EveryPageFailedIsStillABundle) {
  const FailureList failures = {
      {"adjustment-qfq", "Sina request failed for " + qfq_uri + ": Couldn't connect to server"},
      {"adjustment-hfq", "Sina request failed for " + hfq_uri + ": Couldn't connect to server"},
      {"corporate-actions", "Sina returned HTTP 404 for " + bonus_uri},
      {"share-structure", "Sina returned an empty response for " + structure_uri},
      {"restricted-share-unlocks", "Sina response exceeds 2 MiB for " + unlock_uri},
  };
  // Passes no pages at all, so the details other than the pledging one come from the failure list.
  SinaActionsEvidenceBundle bundle = build(SinaActionsPages{}, failures);
  std::vector<std::string> states;
  std::vector<std::string> details;
  for (const SinaEvidenceCoverage& c : bundle.coverage) {
    states.push_back(c.state);
    details.push_back(c.detail);
    // An unavailable category names no source, even where the failure text contains an address.
    EXPECT_EQ(c.source_uri, std::nullopt);
  }
  EXPECT_EQ(states, std::vector<std::string>(6, "unavailable"));
  // The corporate-actions failure appears twice because its page covers two categories. The hfq
  // failure, failures[1], does not appear, since the qfq one is named when both are missing.
  EXPECT_EQ(details, (std::vector<std::string>{failures[0].text, failures[2].text, failures[2].text, failures[3].text,
                                               failures[4].text, pledging_detail}));
  EXPECT_EQ(bundle.unavailable_categories,
            (std::vector<std::string>{"adjustment-factors", "dividends-bonus-shares", "rights-issues",
                                      "share-structure-changes", "restricted-share-unlocks",
                                      "structured-equity-pledging"}));
  // With no dates on any side there is nothing to compare, so missing pages alone make no
  // conflict, and just the category blocker joins the base five.
  EXPECT_TRUE(bundle.conflicts.empty());
  std::vector<std::string> blockers = five_blockers;
  blockers.push_back("one-or-more-sina-categories-unavailable");
  EXPECT_EQ(bundle.readiness.readiness_blockers, blockers);
}

TEST(BundleTest, RefusesBadSymbolThenZeroTime) {
  struct Case {
    std::string symbol;
    std::uint64_t time;
    std::string message;
  };
  const std::string symbol = "Sina symbol must use sh, sz, or bj plus six digits";
  const std::string time = "Sina retrieval time must be positive";
  // The second case has both a short symbol and a zero time and expects the symbol message, which
  // fixes the order of the two checks. The others cover upper case, a letter among the digits, a
  // leading space and a zero time on its own. The pages are good throughout, so they cannot be the
  // reason for a refusal.
  for (const Case& c : {Case{"SH600000", at, symbol}, Case{"sh60000", 0, symbol}, Case{"sh60000a", at, symbol},
                        Case{" sh600000", at, symbol}, Case{"sh600000", 0, time}}) {
    auto bundle = build_sina_actions_bundle(c.symbol, c.time, 30, good_pages(), {});
    ASSERT_FALSE(bundle) << c.symbol;
    EXPECT_EQ(bundle.error().kind, SinaActionsError::Kind::InvalidRequest);
    EXPECT_EQ(bundle.error().message(), c.message) << c.symbol;
  }
}

TEST(ConflictTest, DatesInBothStreamsAndThePlaceholder) {
  // Builds the evidence without a parser, so a stream can hold any dates a case needs. The factor
  // of 1 plays no part in the conflict check.
  auto factors = [](std::vector<std::string> dates) {
    SinaAdjustmentFactorEvidence out;
    for (std::string& d : dates) out.rows.push_back({std::move(d), "1"});
    return std::optional<SinaAdjustmentFactorEvidence>(std::move(out));
  };
  auto dividend = [](std::optional<std::string> ex) {
    SinaDividendAction out;
    out.ex_right_date = std::move(ex);
    return out;
  };
  auto rights_issue = [](std::optional<std::string> ex) {
    SinaRightsIssueAction out;
    out.ex_right_date = std::move(ex);
    return out;
  };
  SinaCorporateActionEvidence actions;
  // Six rows leave three dates: the repeated 2024-07-11 and the row without a date drop out, and
  // 2022-01-05 is kept once although a dividend and a rights issue share it.
  actions.dividends = {dividend("2024-07-11"), dividend(std::nullopt), dividend("2022-01-05"), dividend("2024-07-11")};
  actions.rights_issues = {rights_issue("2022-01-05"), rights_issue("1900-01-01")};
  EXPECT_EQ(action_dates(actions), (std::vector<std::string>{"2024-07-11", "2022-01-05", "1900-01-01"}));
  EXPECT_TRUE(action_dates(std::nullopt).empty());

  // 2024-07-11 is in both streams and gives nothing. 2022-01-05 is in hfq alone, so it is reported
  // twice, once as missing from qfq and once as an action date. 2023-01-01 is in qfq alone and is
  // no action date, so it is reported once.
  auto conflicts = reconcile_conflicts(factors({"2024-07-11", "2023-01-01", "1900-01-01"}),
                                       factors({"2024-07-11", "2022-01-05"}), actions);
  // Keeps kind and date and leaves out the detail texts, which the bundle tests compare.
  std::vector<std::pair<std::string, std::string>> got;
  for (const SinaEvidenceConflict& c : conflicts) got.emplace_back(c.kind, c.effective_date);
  // The placeholder is skipped between the streams but not as an ex date.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"qfq-date-missing-from-hfq", "2023-01-01"},
                     {"hfq-date-missing-from-qfq", "2022-01-05"},
                     {"action-date-missing-adjustment-factor", "2022-01-05"},
                     {"action-date-missing-adjustment-factor", "1900-01-01"},
                 }));
  EXPECT_TRUE(reconcile_conflicts(std::nullopt, std::nullopt, std::nullopt).empty());
}

TEST(FailureDetailTest, FirstEntryOfTheCategory) {
  // Category "a" occurs twice with another entry between, so returning the last match would give
  // "second" and fail.
  const FailureList failures = {{"a", "first"}, {"b", "other"}, {"a", "second"}};
  EXPECT_EQ(failure_detail(failures, "a"), "first");
  EXPECT_EQ(failure_detail(failures, "c"), "source unavailable");
}

TEST(CapabilityTest, FixedLine) {
  // Compares the complete text, so a change to a key, a value or the order of keys or blockers has
  // to be made here as well. Adjacent literals are joined, which is why the first blocker can be
  // split in the middle of its text.
  EXPECT_EQ(json::write_compact(json::to_json(sina_actions_capability())),
            R"({"contract":"kestrane.sina-actions-capability.v1","provider_id":"sina-finance-permissioned-actions",)"
            R"("source_class":"permissioned-external","default_requests_per_minute":30,)"
            R"("maximum_requests_per_minute":30,"adjustment_factors":true,"dividends_and_bonus_shares":true,)"
            R"("rights_issues":true,"share_structure_changes":true,"restricted_share_unlocks":true,)"
            R"("structured_pledging":false,"permission_status":"operator-attested","investment_ready":false,)"
            R"("recommendation_eligible":false,"readiness_blockers":["single-provider-evidence-requires-independent-)"
            R"(review","structured-pledging-source-unavailable","raw-price-series-not-included",)"
            R"("corporate-action-status-and-share-change-reason-retained-as-gbk-raw","policy-coverage-incomplete"]})");
}

}  // namespace
