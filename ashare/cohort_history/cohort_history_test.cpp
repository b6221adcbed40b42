/*
 * Runs limit parsing, selection reading, adjustment-session extraction and series loading against
 * tables of inputs and a scratch SQLite store. Most inputs go through both post_filter_rules and
 * candidate_rules, so the expectations show where the two rule sets differ in bounds, wording and
 * checks. Small helpers turn a result into one text, which lets an accepted value and an error
 * share a table column. The loading tests use a fixture: a test seeds the store first, writes any
 * actions files it needs, then opens the store and loads.
 */
#include "ashare/cohort_history/cohort_history.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/learning_reference/learning_reference.hpp"

namespace {

namespace ch = ashare::cohort_history;
namespace json = tessary::json;
namespace ref = tests::learning_reference;
using ashare::market_store::MarketStore;
using ch::CohortHistoryError;

// A failed parse is recorded as a test failure and replaced by a default value, so the remaining
// table rows still run.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Folds success and error into one string; the "accepted " prefix keeps a parsed number from being
// mistaken for an error text.
std::string failure(const ch::HistoryResult<std::int32_t>& r) {
  return r ? "accepted " + std::to_string(*r) : r.error().text;
}

// Two stages show in the errors. Text that is no integer, or does not fit, fails as "must be an
// integer": 4294967296 is 2^32 and lands there. An integer outside the bounds gets the range
// message, as -700 does. Prefixed forms are read in their base: 0b10_1011_1100 is 512 + 128 + 32 +
// 16 + 8 + 4 = 700, and 0o1274 is 512 + 128 + 56 + 4 = 700.
TEST(HistoryLimit, FormsAndRanges) {
  const struct {
    std::string text;
    // Expected text under the bounds 700 to 1023; the next field holds the one for 600 to 1023, so
    // 600 and 699 split the two.
    std::string post_filter;
    std::string candidate;
  } cases[] = {
      {"1023", "accepted 1023", "accepted 1023"},
      {"0x3ff", "accepted 1023", "accepted 1023"},
      {"0X3FF", "accepted 1023", "accepted 1023"},
      {"0b10_1011_1100", "accepted 700", "accepted 700"},
      {"0o1274", "accepted 700", "accepted 700"},
      {"+700", "accepted 700", "accepted 700"},
      {"600", "HISTORY_LIMIT must be between 700 and 1023", "accepted 600"},
      {"699", "HISTORY_LIMIT must be between 700 and 1023", "accepted 699"},
      {"599", "HISTORY_LIMIT must be between 700 and 1023", "HISTORY_LIMIT must be between 600 and 1023"},
      {"1024", "HISTORY_LIMIT must be between 700 and 1023", "HISTORY_LIMIT must be between 600 and 1023"},
      {"-700", "HISTORY_LIMIT must be between 700 and 1023", "HISTORY_LIMIT must be between 600 and 1023"},
      {" 700", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
      {"700 ", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
      {"700.0", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
      {"4294967296", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
      {"abc", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
      {"", "HISTORY_LIMIT must be an integer", "HISTORY_LIMIT must be an integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(ch::parse_history_limit(c.text, ch::post_filter_rules)), c.post_filter) << c.text;
    EXPECT_EQ(failure(ch::parse_history_limit(c.text, ch::candidate_rules)), c.candidate) << c.text;
  }
}

// Writes the contract, a colon, then a space before each symbol. Spaces inside the expected texts
// therefore count: the symbols " a " and "" give "  a  ", where the last space belongs to the
// empty symbol.
std::string selection_outcome(const std::string& text, const ch::CohortRules& rules) {
  auto s = ch::selection_symbols(parse(text), rules);
  if (!s) return s.error().text;
  std::string out = s->contract + ":";
  for (const std::string& symbol : s->symbols) out += " " + symbol;
  return out;
}

// The modulo makes names repeat once `distinct` is used up: entries(101, 50) has 101 entries but
// only 50 names. Each symbol is eight characters long, from sh610000 upwards, which the size check
// at the end of the next test relies on.
std::string entries(int count, int distinct) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += R"({"symbol":"sh6)" + std::to_string(10000 + i % distinct) + "\"}";
  }
  return out;
}

// The rows fix which error wins when a document has several faults. A missing contract comes
// before an unaccepted one, an unaccepted contract before a missing array, and a malformed entry
// before too few names. Callers see these texts, so reordering the checks changes visible results.
TEST(SelectionSymbols, ContractsArraysAndTheCheckOrder) {
  const std::string cohort = R"("contract":"kestrane.post-basic-filter-candidate-cohort.v1")";
  const std::string queue = R"("contract":"kestrane.price-next-stage-main-board-queue.v1")";
  const std::string report = R"("contract":"kestrane.tri-state-policy-filter.v2")";
  // Both outcome columns hold either the rendered selection or the full error text, since one
  // document can be accepted by one rule set and refused by the other.
  const struct {
    std::string label;
    std::string document;
    std::string post_filter;
    std::string candidate;
  } cases[] = {
      {"cohort", "{" + cohort + R"(,"candidates":[{"symbol":"sh600000"},{"symbol":"sz000001","x":1}]})",
       "kestrane.post-basic-filter-candidate-cohort.v1: sh600000 sz000001",
       "kestrane.post-basic-filter-candidate-cohort.v1: sh600000 sz000001"},
      {"repeats keep the first place", "{" + queue + R"(,"candidates":[{"symbol":"b"},{"symbol":"a"},{"symbol":"b"}]})",
       "kestrane.price-next-stage-main-board-queue.v1: b a", "kestrane.price-next-stage-main-board-queue.v1: b a"},
      {"letter case differs", "{" + cohort + R"(,"candidates":[{"symbol":"sh600000"},{"symbol":"SH600000"}]})",
       "kestrane.post-basic-filter-candidate-cohort.v1: sh600000 SH600000",
       "kestrane.post-basic-filter-candidate-cohort.v1: sh600000 SH600000"},
      {"untrimmed and empty symbols", "{" + cohort + R"(,"candidates":[{"symbol":" a "},{"symbol":""}]})",
       "kestrane.post-basic-filter-candidate-cohort.v1:  a  ", "kestrane.post-basic-filter-candidate-cohort.v1:  a  "},
      {"one name twice", "{" + cohort + R"(,"candidates":[{"symbol":"sh600000"},{"symbol":"sh600000"}]})",
       "Kestrane post-filter RL selection requires at least two names",
       "kestrane.post-basic-filter-candidate-cohort.v1: sh600000"},
      {"empty", "{" + cohort + R"(,"candidates":[]})", "Kestrane post-filter RL selection requires at least two names",
       "Kestrane candidate learning selection must not be empty"},
      {"policy filter report",
       "{" + report + R"(,"fully_policy_qualified":[{"symbol":"sz300750"}],"rejected":[{"symbol":"sh600000"}]})",
       "Kestrane post-filter RL rejects non-basic-filter selection contract: kestrane.tri-state-policy-filter.v2",
       "kestrane.tri-state-policy-filter.v2: sz300750"},
      {"report without its array", "{" + report + R"(,"candidates":[{"symbol":"sz300750"}]})",
       "Kestrane post-filter RL rejects non-basic-filter selection contract: kestrane.tri-state-policy-filter.v2",
       "Kestrane policy-filter selection must contain fully_policy_qualified"},
      {"report with an empty array", "{" + report + R"(,"fully_policy_qualified":[]})",
       "Kestrane post-filter RL rejects non-basic-filter selection contract: kestrane.tri-state-policy-filter.v2",
       "Kestrane candidate learning selection must not be empty"},
      {"another report version", R"({"contract":"kestrane.tri-state-policy-filter.v1","fully_policy_qualified":[]})",
       "Kestrane post-filter RL rejects non-basic-filter selection contract: kestrane.tri-state-policy-filter.v1",
       "Kestrane candidate learning rejects non-filter selection contract: kestrane.tri-state-policy-filter.v1"},
      {"no contract", R"({"candidates":[]})", "Kestrane post-filter RL selection must declare its contract",
       "Kestrane candidate learning selection must declare its contract"},
      {"numeric contract", R"({"contract":1,"candidates":[]})",
       "Kestrane post-filter RL selection must declare its contract",
       "Kestrane candidate learning selection must declare its contract"},
      {"not an object", R"(["kestrane.post-basic-filter-candidate-cohort.v1"])",
       "Kestrane post-filter RL selection must declare its contract",
       "Kestrane candidate learning selection must declare its contract"},
      {"cohort entries under another key", "{" + cohort + R"(,"names":[{"symbol":"a"},{"symbol":"b"}]})",
       "Kestrane post-filter selection must contain candidates",
       "Kestrane post-filter selection must contain candidates"},
      {"queue without candidates", "{" + queue + R"(,"candidates":{"symbol":"a"}})",
       "Kestrane basic-filter selection must contain candidates",
       "Kestrane basic-filter selection must contain candidates"},
      {"101 entries of 50 names", "{" + cohort + ",\"candidates\":[" + entries(101, 50) + "]}",
       "Kestrane post-filter RL rejects cohorts above 100 names; whole-universe learning is prohibited",
       "Kestrane candidate learning rejects cohorts above 100 names; whole-universe learning is prohibited"},
      {"a numeric symbol after good ones",
       "{" + cohort + R"(,"candidates":[{"symbol":"a"},{"symbol":"b"},{"symbol":7}]})",
       "Kestrane post-filter RL candidate is missing symbol",
       "Kestrane candidate learning candidate is missing symbol"},
      {"a bare string entry", "{" + cohort + R"(,"candidates":[{"symbol":"a"},"b"]})",
       "Kestrane post-filter RL candidate is missing symbol",
       "Kestrane candidate learning candidate is missing symbol"},
      // Entries are checked before the count of names.
      {"a bad entry in a one-name list", "{" + cohort + R"(,"candidates":[{"symbol":"a"},{"name":"b"}]})",
       "Kestrane post-filter RL candidate is missing symbol",
       "Kestrane candidate learning candidate is missing symbol"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_outcome(c.document, ch::post_filter_rules), c.post_filter) << c.label;
    EXPECT_EQ(selection_outcome(c.document, ch::candidate_rules), c.candidate) << c.label;
  }
  // Exactly 100 names is still accepted. Comparing lengths avoids spelling the list out: each
  // symbol adds one space and eight characters, so 100 of them add 900 after the contract and
  // colon.
  EXPECT_EQ(
      selection_outcome("{" + cohort + ",\"candidates\":[" + entries(100, 100) + "]}", ch::candidate_rules).size(),
      std::string("kestrane.post-basic-filter-candidate-cohort.v1:").size() + 100 * 9);
}

// Extraction has no error outcome: malformed, badly encoded or wrongly shaped input yields an
// empty list. The session text is not checked to be a date, which is why "x" is kept, while
// 1900-01-01 is dropped as undated.
TEST(AdjustmentSessions, RowsOfTheQfqFactorsOnly) {
  const struct {
    std::string label;
    std::string bytes;
    std::vector<std::string> sessions;
  } cases[] = {
      {"first occurrence order, undated and repeats dropped",
       R"({"qfq_factors":{"rows":[{"effective_session":"2024-06-14"},{"effective_session":"1900-01-01"},)"
       R"({"effective_session":"2024-06-14"},{"effective_session":"2023-06-16"}]}})",
       {"2024-06-14", "2023-06-16"}},
      {"rows that are no objects or lack a string session are skipped",
       R"({"qfq_factors":{"rows":[1,{"effective_session":20240614},{"session":"2024-01-02"},{"effective_session":"x"}]}})",
       {"x"}},
      {"hfq factors are not read", R"({"hfq_factors":{"rows":[{"effective_session":"2024-06-14"}]}})", {}},
      {"qfq_factors null", R"({"qfq_factors":null})", {}},
      {"rows an object", R"({"qfq_factors":{"rows":{"effective_session":"2024-06-14"}}})", {}},
      {"not JSON", R"({"qfq_factors":)", {}},
      {"not an object", R"([{"qfq_factors":{"rows":[]}}])", {}},
      {"not UTF-8", "{\"qfq_factors\":{\"rows\":[{\"effective_session\":\"\xff\"}]}}", {}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"qfq_factors\":{\"rows\":[{\"effective_session\":\"2024-06-14\"}]}}", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ch::adjustment_sessions_in(c.bytes), c.sessions) << c.label;
  // The path is a plain join with one slash added, so a root that already ends in a slash gives a
  // double one; nothing is normalised.
  EXPECT_EQ(ch::actions_file_path("root/", "sh600000"), "root//sh600000.json");
}

// ---- Loading from the store and the actions root -----------------------------------

class CohortLoading : public ::testing::Test {
 protected:
  // The actions directory must exist before `write` is used, because opening an output stream does
  // not create parent directories. For the store only the path is formed here; `seed` has to run
  // before `open`.
  void SetUp() override {
    dir_ = temp_.path();
    db_ = (dir_ / "market.sqlite").string();
    actions_ = (dir_ / "actions").string();
    std::filesystem::create_directories(actions_);
  }

  // Two series of `sessions` bars; the second ends `shorter` bars early.
  std::vector<ref::RandomSeries> seed(int sessions, int shorter = 0) {
    auto cohort = ref::random_cohort({2, sessions, 7, 0.0, 2, false});
    // Bars are cut from the newest end before the store is seeded, so the returned cohort and the
    // stored rows agree. `shorter` must not exceed `sessions`, or the difference turns negative
    // and converts to a huge size.
    cohort[1].bars.resize(static_cast<std::size_t>(sessions - shorter));
    ref::seed_store(db_, cohort);
    return cohort;
  }
  // The stream is a temporary, closed at the end of the statement, so the bytes are on file before
  // a load begins. The name is joined as given and may contain "..", which one test uses to write
  // beside the root.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(std::filesystem::path(actions_) / name, std::ios::binary) << bytes;
  }
  // Moves the store out of the result, leaving the caller as its owner; each call opens the same
  // database path again.
  MarketStore open() {
    auto store = MarketStore::open(db_);
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }
  // Opens a store for this one load and releases it on return, so consecutive calls within a test
  // share only what is on disk.
  std::string outcome(const std::vector<std::string>& symbols, int limit, const ch::CohortRules& rules) {
    MarketStore store = open();
    auto loaded = ch::load_cohort_series(store, symbols, limit, actions_, rules);
    return loaded ? "loaded" : loaded.error().text;
  }

  // Googletest constructs a new fixture object for every test, and SetUp derives the three paths
  // below from this directory each time.
  tests::support::TempDir temp_;
  std::filesystem::path dir_;
  std::string db_;
  std::string actions_;
};

TEST_F(CohortLoading, BarsNamesAndAdjustmentSessions) {
  const auto cohort = seed(720);
  write(cohort[0].symbol + ".json", ref::actions_bundle(cohort[0]));
  MarketStore store = open();
  // The symbols are asked for in the reverse of cohort order, so the checks below show that
  // results follow the request and not the order of seeding.
  const std::vector<std::string> symbols = {cohort[1].symbol, cohort[0].symbol};
  // The limit of 1023 is above the 720 seeded bars, so the whole series is expected back.
  auto loaded = ch::load_cohort_series(store, symbols, 1023, actions_, ch::post_filter_rules);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  ASSERT_EQ(loaded->size(), 2u);
  const ch::CohortSeries& second = (*loaded)[0];
  const ch::CohortSeries& first = (*loaded)[1];
  EXPECT_EQ(second.symbol, cohort[1].symbol);
  EXPECT_EQ(second.name, cohort[1].name);
  EXPECT_EQ(second.bars, cohort[1].bars);
  EXPECT_TRUE(second.adjustment_sessions.empty());  // no actions file
  EXPECT_EQ(first.bars, cohort[0].bars);
  std::vector<std::string> expected;
  // Rebuilds the expected list by the extraction rule: skip the undated marker and keep only the
  // first occurrence of each session, in file order.
  for (const std::string& s : cohort[0].adjustment_sessions) {
    if (s != "1900-01-01" && std::find(expected.begin(), expected.end(), s) == expected.end()) expected.push_back(s);
  }
  EXPECT_EQ(first.adjustment_sessions, expected);

  // The same store and symbols under the other rules load with an empty name: candidate_rules does
  // not fill it in.
  auto unnamed = ch::load_cohort_series(store, symbols, 1023, actions_, ch::candidate_rules);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)[0].name, "");
}

TEST_F(CohortLoading, TheNewestSessionsUpToTheLimit) {
  const auto cohort = seed(1000);
  MarketStore store = open();
  auto loaded =
      ch::load_cohort_series(store, std::vector<std::string>{cohort[0].symbol}, 800, actions_, ch::candidate_rules);
  ASSERT_TRUE(loaded.has_value());
  // With 1000 bars and a limit of 800 the expected bars are positions 200 to 999, still oldest
  // first. A loader that took the oldest rows, or returned the newest ones in descending order,
  // would fail here.
  const std::vector<ashare::cohort_learning::CohortBar> newest(cohort[0].bars.end() - 800, cohort[0].bars.end());
  EXPECT_EQ((*loaded)[0].bars, newest);
}

// Two revisions of one session compete, and the one with an amount must win even though the other
// has the higher revision number.
TEST_F(CohortLoading, TheRevisionWithAnAmountComesFirst) {
  const auto cohort = seed(700);
  {
    // The inner block closes this store before the load opens its own, so the edits are read back
    // through a separate store object.
    MarketStore store = open();
    // A later revision of the newest session without an amount; the first
    // revision is marked as carrying one.
    const std::string& symbol = cohort[0].symbol;
    const std::string& session = cohort[0].bars.back().session;
    ASSERT_TRUE(store.exec("seed", "UPDATE daily_bar SET amount_available = 1, amount = 5 WHERE symbol = '" + symbol +
                                       "' AND session = '" + session + "'"));
    // Revision 2 carries 1 for its prices and volume and has amount_available 0. Were it chosen,
    // the last loaded bar would differ from the seeded one.
    ASSERT_TRUE(store.exec("seed",
                           "INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, "
                           "close, previous_close, volume, amount, retrieved_at_unix_ms, source_digest, "
                           "row_digest, amount_available) VALUES ('sina-finance-permissioned', '" +
                               symbol + "', '" + session + "', 2, 1, 1, 1, 1, 1, 1, 0, 1, 'sha256:x', 'r2', 0)"));
  }
  MarketStore store = open();
  auto loaded =
      ch::load_cohort_series(store, std::vector<std::string>{cohort[0].symbol}, 1023, actions_, ch::candidate_rules);
  ASSERT_TRUE(loaded.has_value());
  // Equality with the seeded bar shows that the first revision was read.
  EXPECT_EQ((*loaded)[0].bars.back(), cohort[0].bars.back());
}

TEST_F(CohortLoading, TheFirstFailingSymbolEndsTheRun) {
  const auto cohort = seed(700, 1);  // the second series has 699 bars
  const std::string a = cohort[0].symbol;
  const std::string b = cohort[1].symbol;
  // The second series has 699 bars, one below this rule set's minimum of 700, and the whole load
  // fails although the first symbol is good. The candidate minimum is 600, so the same pair loads
  // on the next check.
  EXPECT_EQ(outcome({a, b}, 1023, ch::post_filter_rules),
            "Kestrane post-filter RL requires at least 700 bars for " + b);
  EXPECT_EQ(outcome({a, b}, 1023, ch::candidate_rules), "loaded");
  // An unknown symbol stops at the identity step under these rules. The candidate rules report no
  // identity error and fail later, on the number of bars.
  EXPECT_EQ(outcome({"sh688888", a}, 1023, ch::post_filter_rules),
            "Kestrane post-filter RL identity is missing for sh688888");
  EXPECT_EQ(outcome({"sh688888", a}, 1023, ch::candidate_rules),
            "Kestrane candidate learning requires at least 600 bars for sh688888");
  // The empty symbol splits the same way: here it has no identity, while under candidate_rules it
  // reaches the bar lookup, which rejects it as invalid.
  EXPECT_EQ(outcome({"", a}, 1023, ch::post_filter_rules), "Kestrane post-filter RL identity is missing for ");
  EXPECT_EQ(outcome({"", a}, 1023, ch::candidate_rules),
            "Kestrane candidate learning history failed for : recent daily-bar lookup is invalid");
  // Symbols are matched with letter case intact, so an upper-case prefix on the same digits finds
  // no bars.
  EXPECT_EQ(outcome({a, "SH" + a.substr(2)}, 1023, ch::candidate_rules),
            "Kestrane candidate learning requires at least 600 bars for SH" + a.substr(2));
}

// Renaming a column away makes the loader's own query fail inside SQLite, which tests real read
// errors without a mock store.
TEST_F(CohortLoading, StoreReadFailuresNameTheSymbolAndTheStep) {
  const auto cohort = seed(700);
  const std::string& a = cohort[0].symbol;
  const struct {
    std::string column;  // "table.column", renamed away for the run
    // A pointer, so that each row can name its rule set without copying it.
    const ch::CohortRules* rules;
    std::string prefix;
  } cases[] = {
      {"security_master.name", &ch::post_filter_rules,
       "Kestrane post-filter RL identity failed for " + a + ": read security identity: SQLite 1 "},
      {"daily_bar.open", &ch::post_filter_rules,
       "Kestrane post-filter RL history failed for " + a + ": read recent daily bars: SQLite 1 "},
      {"daily_bar.open", &ch::candidate_rules,
       "Kestrane candidate learning history failed for " + a + ": read recent daily bars: SQLite 1 "},
  };
  for (const auto& c : cases) {
    // Splits at the dot: "daily_bar.open" gives the table daily_bar and the column open.
    const std::string table = c.column.substr(0, c.column.find('.'));
    const std::string column = c.column.substr(c.column.find('.') + 1);
    MarketStore store = open();
    ASSERT_TRUE(store.exec("break", "ALTER TABLE " + table + " RENAME COLUMN " + column + " TO gone"));
    auto loaded = ch::load_cohort_series(store, std::vector<std::string>{a}, 1023, actions_, *c.rules);
    // The column is restored before the result is asserted, because a failed ASSERT leaves the
    // test and the next row needs the schema whole.
    ASSERT_TRUE(store.exec("mend", "ALTER TABLE " + table + " RENAME COLUMN gone TO " + column));
    ASSERT_FALSE(loaded.has_value()) << c.prefix;
    EXPECT_EQ(loaded.error().kind, CohortHistoryError::Kind::Fatal);
    // rfind with position 0 is a starts-with test. The text after the prefix comes from SQLite and
    // is left unchecked.
    EXPECT_EQ(loaded.error().text.rfind(c.prefix, 0), 0u) << loaded.error().text;
  }
}

// Unusable adjustment data is not an error for the load: the bars still arrive, with an empty
// session list.
TEST_F(CohortLoading, MissingOrBadActionsFilesGiveNoSessions) {
  const auto cohort = seed(700);
  write(cohort[0].symbol + ".json", "{not json");
  // A directory at the file's path passes an existence test but cannot be read as a file, a
  // different case from the malformed JSON above.
  std::filesystem::create_directories(std::filesystem::path(actions_) / (cohort[1].symbol + ".json"));  // a directory
  MarketStore store = open();
  const std::vector<std::string> symbols = {cohort[0].symbol, cohort[1].symbol};
  // The three roots are the prepared one, one that does not exist, and the prepared one with a
  // trailing slash; all three must load.
  for (const std::string& root : {actions_, (dir_ / "absent").string(), actions_ + "/"}) {
    auto loaded = ch::load_cohort_series(store, symbols, 1023, root, ch::candidate_rules);
    ASSERT_TRUE(loaded.has_value()) << root;
    EXPECT_TRUE((*loaded)[0].adjustment_sessions.empty());
    EXPECT_TRUE((*loaded)[1].adjustment_sessions.empty());
  }
}

// With a plain file as the root, looking up a path beneath it fails with "Not a directory", which
// differs from "no such file". Only the latter counts as having no adjustments; this one ends the
// load with the Unhandled kind.
TEST_F(CohortLoading, AnExistenceTestThatFailsOtherwiseIsLeftUnhandled) {
  const auto cohort = seed(700);
  const std::string file_root = (dir_ / "plain-file").string();
  std::ofstream(file_root) << "x";
  MarketStore store = open();
  auto loaded =
      ch::load_cohort_series(store, std::vector<std::string>{cohort[0].symbol}, 1023, file_root, ch::candidate_rules);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, CohortHistoryError::Kind::Unhandled);
  EXPECT_NE(loaded.error().text.find("Not a directory"), std::string::npos) << loaded.error().text;
}

TEST_F(CohortLoading, EverySymbolReadsItsActionsFileAsWritten) {
  // Symbols of another form than the Symbol's still have their adjustments.
  auto cohort = ref::random_cohort({3, 700, 3, 0.0, 1, false});
  // The symbols are changed before seeding and before the files are named, so store and file names
  // carry the same unusual text: too few digits, upper case and a leading space.
  cohort[0].symbol = "sz0009";
  cohort[1].symbol = "SH600000";
  cohort[2].symbol = " sz000001";
  ref::seed_store(db_, cohort);
  for (const auto& series : cohort) write(series.symbol + ".json", ref::actions_bundle(series));
  MarketStore store = open();
  const std::vector<std::string> symbols = {cohort[0].symbol, cohort[1].symbol, cohort[2].symbol};
  auto loaded = ch::load_cohort_series(store, symbols, 1023, actions_, ch::candidate_rules);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE((*loaded)[i].adjustment_sessions.empty()) << cohort[i].symbol;
    // Loading drops undated sessions, so the first entries can match only if the generated list
    // starts with a dated one.
    EXPECT_EQ((*loaded)[i].adjustment_sessions.front(), cohort[i].adjustment_sessions.front()) << cohort[i].symbol;
  }
}

TEST_F(CohortLoading, ASymbolThatCouldLeaveTheActionsRootEndsTheRun) {
  // Dots are refused only when they are the whole name, so "a.b" and "..x" pass. A backslash is an
  // ordinary file-name character on POSIX systems.
  for (std::string_view symbol : {"sz0009", "", "SH600000", " sz000001 ", "a.b", "..x", "\\"})
    EXPECT_TRUE(ch::actions_file_name(symbol)) << symbol;
  // The last entry passes its length, 6, because a view built from the bare literal would stop at
  // the NUL. Splitting the literal keeps the digits after \0 out of the octal escape.
  const std::string_view refused[] = {"../sh600000", "sh/600000", "/", ".", "..", std::string_view("sz\0" "001", 6)};
  for (std::string_view symbol : refused) EXPECT_FALSE(ch::actions_file_name(symbol)) << symbol;

  // Bars stored under a symbol that climbs out of the actions root, and a file
  // beside the root that it would name: the run ends, naming the symbol.
  auto cohort = ref::random_cohort({2, 700, 3, 0.0, 1, false});
  // The symbol is seeded with its bars, so the load cannot fail for a missing identity or too few
  // bars and the file name is what ends it.
  cohort[1].symbol = "../sh600000";
  ref::seed_store(db_, cohort);
  write("../sh600000.json", ref::actions_bundle(cohort[1]));
  const std::vector<std::string> symbols = {cohort[0].symbol, cohort[1].symbol};
  EXPECT_EQ(outcome(symbols, 1023, ch::candidate_rules),
            "Kestrane candidate learning symbol cannot name an actions file: ../sh600000");
  EXPECT_EQ(outcome(symbols, 1023, ch::post_filter_rules),
            "Kestrane post-filter RL symbol cannot name an actions file: ../sh600000");
}

}  // namespace
