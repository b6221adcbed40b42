// kestrane_price_shortlist over stores seeded row by row: the hand-worked
// score, revisions, short and invalid histories, ties, NaN scores, the
// argument checks and what the program does to the store file.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = tessary::json;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;
using json::Value;
using tests::support::indented_document;
using tests::support::ProgramResult;
using tests::support::run_program;
using tests::support::sqlite_rows;
using tests::support::TempDir;

// Default provider key of every seeded row and of most program runs. Rows stored under another key
// must be invisible to a run with this one, which the other-provider rows in seed_universe put to
// the test.
const std::string provider = "sina-finance-permissioned";
const std::string usage = "Usage: kestrane_price_shortlist <DB> <PROVIDER> <MAX_CANDIDATES>";

// Holds for 0 to 99 only: 7 gives "07", while 100 would push the first character past '9'. The
// padding keeps session strings in date order when they are compared as text.
std::string two_digits(int n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// Ascending sessions, 28 to a month.
std::string session_at(int i) { return "2024-" + two_digits(1 + i / 28) + "-" + two_digits(1 + i % 28); }

// SQL literal of a double that reads back to the same value; SQLite reads
// 9e999 as infinity.
std::string sql_real(double v) {
  // printf would write an infinity as a word, which is no SQL number, so it is replaced by a
  // literal too large for a double. NaN takes neither branch and has no literal here, so callers
  // pass none.
  if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
  char text[32];
  // Seventeen significant digits are enough to restore any IEEE double exactly. The longest
  // result, with sign, point and a three-digit exponent, is 24 characters, so the 32-byte buffer
  // cannot truncate it.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The defaults describe a flat session. A history made of them has returns of 0, a distance of 0
// from its high and a volume ratio of 1, so its score is exactly 0. Seed::bar takes the remaining
// prices from close.
struct Bar {
  double close = 10;
  double high = 10;
  double volume = 100;
};

// Writes securities and bars straight into a version-3 store, bypassing the
// ingest checks so that the gate sees exactly these values.
class Seed {
 public:
  // The store is opened at the given schema version, and all later inserts join the transaction
  // begun here. They are committed only by the destructor, so a Seed has to go out of scope before
  // the program is run on the same file.
  explicit Seed(const std::filesystem::path& db, SchemaTarget target = SchemaTarget::Version3) {
    auto store = MarketStore::open(db.string(), target);
    if (!store) throw std::runtime_error(store.error().message());
    store_.emplace(std::move(*store));
    run("BEGIN");
  }
  // A destructor must not throw, so a failed commit is recorded as a test failure instead. The
  // commit comes before the close because the connection is needed to finish the transaction.
  ~Seed() {
    if (auto done = store_->exec("seed", "COMMIT"); !done) ADD_FAILURE() << done.error().message();
    store_->close();
  }

  void security(const std::string& symbol, const std::string& security_provider = provider) {
    // The values go in by position, without a column list, so this statement depends on the column
    // order of security_master. Text is joined in unescaped, so a symbol or provider containing a
    // single quote would break the SQL.
    run("INSERT INTO security_master VALUES ('" + security_provider + "', '" + symbol + "', 'name of " + symbol +
        "', 'main', '2024-01-01', '2024-03-05', 'sha256:seed')");
  }

  // Open, low and previous close repeat the close, and the high is taken as given without
  // comparing it to them. Adding a second revision leaves the first row in place, so choosing
  // between the two is left to the program.
  void bar(const std::string& symbol, const std::string& session, int revision, const Bar& b,
           const std::string& bar_provider = provider) {
    run("INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, previous_close, volume, "
        "amount, retrieved_at_unix_ms, source_digest, row_digest) VALUES ('" +
        bar_provider + "', '" + symbol + "', '" + session + "', " + std::to_string(revision) + ", " +
        sql_real(b.close) + ", " + sql_real(b.high) + ", " + sql_real(b.close) + ", " + sql_real(b.close) + ", " +
        sql_real(b.close) + ", " + sql_real(b.volume) + ", 0, 1718000000000, 'sha256:seed', 'row-" + session + "-" +
        std::to_string(revision) + "')");
  }

  // Sessions 0 .. bars.size()-1, revision 1 each.
  void history(const std::string& symbol, const std::vector<Bar>& bars) {
    security(symbol);
    // The vector index is the session number, oldest first: 61 bars run from session_at(0),
    // 2024-01-01, to session_at(60), 2024-03-05.
    for (std::size_t i = 0; i < bars.size(); ++i) bar(symbol, session_at(static_cast<int>(i)), 1, bars[i]);
  }

 private:
  // Throwing ends the test at the first statement that fails, so no assertion is judged against a
  // half-seeded store.
  void run(const std::string& sql) {
    if (auto done = store_->exec("seed", sql); !done) throw std::runtime_error(done.error().message());
  }
  // Empty until the constructor has checked the result of the open, since a MarketStore is only
  // available from a successful one.
  std::optional<MarketStore> store_;
};

std::vector<Bar> flat(int count) { return std::vector<Bar>(static_cast<std::size_t>(count)); }

// Closes and highs 100, volumes 500, except w[0] 80, w[40] 90, w[55] 95, a
// high of 125 at w[50] and a newest volume of 1000.
std::vector<Bar> worked() {
  // Index 60 is the newest session, so the 5, 20 and 60 session returns look back to indexes 55,
  // 40 and 0. That longest look-back is why 61 bars are the minimum.
  std::vector<Bar> w(61, Bar{100, 100, 500});
  w[0] = {80, 80, 500};
  w[40] = {90, 90, 500};
  w[55] = {95, 95, 500};
  // Only the high is raised, so the returns stay as they were. Index 50 lies among the newest 20
  // bars, 41 to 60, and puts the last close at 100/125 - 1, or -20 percent, from the high.
  w[50].high = 125;
  // The mean over bars 41 to 60 includes the newest one: (19 * 500 + 1000) / 20 = 525, which gives
  // a ratio of 1000/525, about 1.905.
  w[60].volume = 1000;
  return w;
}

// The universe of most tests, nine securities in symbol order:
//   bj430001  no bars at all
//   sh600000  the worked history
//   sh600001  flat, but an infinite newest volume: a NaN score
//   sh600010  flat: score 0
//   sh600519  flat, the newest session revised from close 10 to close 11
//   sz000001  flat: score 0
//   sz000004  a zero close at window position 10
//   sz000005  70 sessions, flat newest 61, a zero close among the 9 oldest
//   sz300750  60 sessions
void seed_universe(const std::filesystem::path& db) {
  // The local Seed commits and closes when the function returns, so callers can run the program
  // straight afterwards.
  Seed seed(db);
  seed.security("bj430001");
  seed.history("sh600000", worked());
  auto nan_score = flat(61);
  // The infinite volume is also part of its own 20-bar mean, so the ratio is infinity over
  // infinity, which is NaN. The history still counts as evaluable, and its returns stay finite.
  nan_score[60].volume = INFINITY;
  seed.history("sh600001", nan_score);
  seed.history("sh600010", flat(61));
  seed.history("sh600519", flat(61));
  seed.bar("sh600519", session_at(60), 2, Bar{11, 11, 100});
  seed.history("sz000001", flat(61));
  // Bars of another provider never reach this provider's evaluation.
  seed.security("sz000001", "other-provider");
  // This bar is one session newer than those of the default provider and closes at 50 instead of
  // 10. If it leaked in, the score of sz000001 would no longer be 0.
  seed.bar("sz000001", session_at(61), 1, Bar{50, 50, 100}, "other-provider");
  auto invalid = flat(61);
  invalid[10].close = 0;
  seed.history("sz000004", invalid);
  auto long_history = flat(70);
  // With 70 sessions the newest 61 start at index 9, so the zero close at index 2 lies outside the
  // window. In sz000004 the zero is inside it and makes the symbol unevaluable.
  long_history[2].close = 0;
  seed.history("sz000005", long_history);
  seed.history("sz300750", flat(60));
}

// One failure line, given without its line feed.
void expect_abort_with(const ProgramResult& r, const std::string& line) {
  tests::support::expect_aborted_with(r, line + "\n");
}

// The exact output of a successful run that finds no securities. Only the limit varies, because
// the program echoes it even when nothing can be selected.
std::string empty_document(int maximum) {
  return "{\n"
         "  \"contract\": \"kestrane.price-acquisition-shortlist.v1\",\n"
         "  \"formula\": \"return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_pct*0.10"
         "+(volume_ratio_20d-1)*0.25\",\n"
         "  \"universe_count\": 0,\n"
         "  \"evaluable_count\": 0,\n"
         "  \"selected_count\": 0,\n"
         "  \"maximum_candidates\": " + std::to_string(maximum) + ",\n"
         "  \"candidates\": [],\n"
         "  \"unevaluable_symbols\": [],\n"
         "  \"selection_authority\": \"operator-bounded-data-acquisition-priority-only\",\n"
         "  \"follows_policy\": false,\n"
         "  \"policy_evaluation\": \"price-only-acquisition-shortlist; complete-policy-evidence-not-evaluated\",\n"
         "  \"recommendation_eligible\": false,\n"
         "  \"investment_score\": false\n"
         "}\n";
}

TEST(KestranePriceShortlist, TheTopCandidateIsTheHandWorkedHistory) {
  TempDir dir;
  const auto db = dir / "store.sqlite";
  seed_universe(db);
  // A limit of 1 cuts the candidate list and selected_count, but neither evaluable_count, which
  // stays 6, nor the list of unevaluable symbols.
  auto r = run_program("kestrane_price_shortlist", {db.string(), provider, "1"});
  // Worked by hand: returns 100/95, 100/90 and 100/80; the 20-bar high 125;
  // a newest volume of 1000 over a mean of 525.
  const std::string expected =
      "{\n"
      "  \"contract\": \"kestrane.price-acquisition-shortlist.v1\",\n"
      "  \"formula\": \"return_5d_pct*0.25+return_20d_pct*0.35+return_60d_pct*0.25+distance_from_20d_high_pct*0.10"
      "+(volume_ratio_20d-1)*0.25\",\n"
      "  \"universe_count\": 9,\n"
      "  \"evaluable_count\": 6,\n"
      "  \"selected_count\": 1,\n"
      "  \"maximum_candidates\": 1,\n"
      "  \"candidates\": [\n"
      "    {\n"
      "      \"symbol\": \"sh600000\",\n"
      "      \"effective_session\": \"2024-03-05\",\n"
      "      \"completed_sessions\": 61,\n"
      "      \"rank\": 1,\n"
      "      \"metrics\": {\n"
      "        \"return_5d_pct\": 5.263157894736836,\n"
      "        \"return_20d_pct\": 11.111111111111116,\n"
      "        \"return_60d_pct\": 25,\n"
      "        \"distance_from_20d_high_pct\": -19.999999999999996,\n"
      "        \"volume_ratio_20d\": 1.9047619047619047,\n"
      "        \"acquisition_priority_score\": 9.680868838763574\n"
      "      },\n"
      "      \"decision_class\": \"data-acquisition-priority\",\n"
      "      \"score_interpretation\": \"higher-means-stronger-momentum-and-chase-risk-attention\",\n"
      "      \"follows_policy\": false,\n"
      "      \"policy_evaluation\": \"price-only-acquisition-shortlist\",\n"
      "      \"recommendation_eligible\": false,\n"
      "      \"investment_score\": false\n"
      "    }\n"
      "  ],\n"
      "  \"unevaluable_symbols\": [\n"
      "    \"bj430001: bj430001 requires 61 completed sessions\",\n"
      "    \"sz000004: sz000004 has invalid price history at index 10\",\n"
      "    \"sz300750: sz300750 requires 61 completed sessions\"\n"
      "  ],\n"
      "  \"selection_authority\": \"operator-bounded-data-acquisition-priority-only\",\n"
      "  \"follows_policy\": false,\n"
      "  \"policy_evaluation\": \"price-only-acquisition-shortlist; complete-policy-evidence-not-evaluated\",\n"
      "  \"recommendation_eligible\": false,\n"
      "  \"investment_score\": false\n"
      "}\n";
  // The whole text is compared, so key order, indentation and the printed digits of each double
  // are fixed too. The weighted terms are about 1.316 + 3.889 + 6.25 - 2 + 0.226 = 9.681.
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0);
}

TEST(KestranePriceShortlist, RanksTheWholeUniverseWithTiesBySymbolAndNaNLast) {
  TempDir dir;
  const auto db = dir / "store.sqlite";
  seed_universe(db);
  // The limit of 100 exceeds the six evaluable symbols, so nothing is cut off and the full order
  // can be seen.
  Value doc = indented_document(run_program("kestrane_price_shortlist", {db.string(), provider, "100"}));
  EXPECT_EQ(*doc.find("universe_count"), Value(9));
  EXPECT_EQ(*doc.find("evaluable_count"), Value(6));
  EXPECT_EQ(*doc.find("selected_count"), Value(6));
  EXPECT_EQ(*doc.find("maximum_candidates"), Value(100));

  const auto& candidates = doc.find("candidates")->as_array();
  std::vector<std::string> order;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    order.emplace_back(candidates[i].find("symbol")->as_string());
    // Ranks are consecutive from 1 even where scores are equal: the symbols tied at 0 get separate
    // ranks rather than sharing one.
    EXPECT_EQ(*candidates[i].find("rank"), Value(static_cast<int>(i + 1)));
  }
  // Three scores of 0 by symbol; the NaN score after every number although its
  // symbol sorts second.
  EXPECT_EQ(order, (std::vector<std::string>{"sh600000", "sh600519", "sh600010", "sz000001", "sz000005", "sh600001"}));

  // The newest revision of the revised session: every return 11/10.
  const Value& revised = *candidates[1].find("metrics");
  // The comparisons below are exact, so the value is computed in floating point and not written as
  // 10: 11.0/10.0 is not exactly 1.1, and the small error survives the subtraction.
  const double r = (11.0 / 10.0 - 1.0) * 100.0;
  // The terms are added one by one in the order of the printed formula, since another order could
  // round differently. The result is close to 10 * 0.85 = 8.5.
  double score = r * 0.25;
  score = score + r * 0.35;
  score = score + r * 0.25;
  // Both remaining terms are zero: the revised bar has a high of 11, equal to its close, and its
  // volume is still 100, the mean of the window.
  score = score + 0.0 * 0.10;
  score = score + (1.0 - 1.0) * 0.25;
  EXPECT_EQ(revised.find("return_5d_pct")->as_double(), r);
  EXPECT_EQ(revised.find("distance_from_20d_high_pct")->as_double(), 0);
  EXPECT_EQ(revised.find("acquisition_priority_score")->as_double(), score);

  // Only the newest 61 of 70 sessions are judged.
  EXPECT_EQ(*candidates[4].find("effective_session"), Value(session_at(69)));
  EXPECT_EQ(candidates[4].find("metrics")->find("acquisition_priority_score")->as_double(), 0);

  const Value& nan_metrics = *candidates[5].find("metrics");
  // JSON has no number for NaN, so the program writes it as a string. Comparing strings also
  // avoids the rule that NaN is unequal to itself.
  EXPECT_EQ(*nan_metrics.find("volume_ratio_20d"), Value("NaN"));
  EXPECT_EQ(*nan_metrics.find("acquisition_priority_score"), Value("NaN"));
}

TEST(KestranePriceShortlist, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
  TempDir dir;
  const std::string db = (dir / "never.sqlite").string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Argument counts other than three get the usage line. The others have a limit that is no
  // integer as a whole: 2147483648 is one more than a 32-bit int holds, and neither a leading
  // space nor trailing text is skipped.
  const std::vector<Case> cases = {
      {{}, usage},
      {{db, provider}, usage},
      {{db, provider, "5", "extra"}, usage},
      {{db, provider, "abc"}, "MAX_CANDIDATES must be an integer"},
      {{db, provider, ""}, "MAX_CANDIDATES must be an integer"},
      {{db, provider, "2147483648"}, "MAX_CANDIDATES must be an integer"},
      {{db, provider, "5x"}, "MAX_CANDIDATES must be an integer"},
      {{db, provider, " 5"}, "MAX_CANDIDATES must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 3 ? c.args[2] : std::to_string(c.args.size()) + " arguments");
    expect_abort_with(run_program("kestrane_price_shortlist", c.args), c.line);
  }
  // Opening a store creates its file, as a later test shows, so the missing file proves that none
  // of the cases got as far as the open.
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(KestranePriceShortlist, IntegerFormsOfTheLimit) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  // A sign, a base prefix and digit separators are accepted: 0x10 is 16, and 0b1_01 is binary 101,
  // which is 5. The last entry is the largest 32-bit int, one below the value refused above.
  for (auto [text, value] : {std::pair{"+5", 5}, {"0x10", 16}, {"0b1_01", 5}, {"2147483647", 2147483647}}) {
    SCOPED_TRACE(text);
    auto r = run_program("kestrane_price_shortlist", {db, provider, text});
    EXPECT_EQ(r.out, empty_document(value));
  }
}

TEST(KestranePriceShortlist, ALimitBelowOneFailsAfterTheWholeUniverseIsEvaluated) {
  TempDir dir;
  const auto db = dir / "store.sqlite";
  seed_universe(db);
  // Both limits are integers and so pass the argument check. They are refused later, with the
  // program's own failure line, even though the universe has candidates to offer.
  for (const char* limit : {"0", "-3"}) {
    SCOPED_TRACE(limit);
    expect_abort_with(run_program("kestrane_price_shortlist", {db.string(), provider, limit}),
                      "Kestrane price shortlist failed: maximum candidates must be positive");
  }
  // Opened, so created, even when nothing was in it.
  const auto fresh = dir / "fresh.sqlite";
  expect_abort_with(run_program("kestrane_price_shortlist", {fresh.string(), provider, "0"}),
                    "Kestrane price shortlist failed: maximum candidates must be positive");
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(KestranePriceShortlist, StoresWithoutTheProvidersUniverse) {
  TempDir dir;
  // A new file is created at schema version 3.
  const auto db = dir / "new.sqlite";
  auto created = run_program("kestrane_price_shortlist", {db.string(), provider, "5"});
  EXPECT_EQ(created.out, empty_document(5));
  // The highest recorded migration tells which schema version the program left in the file.
  EXPECT_EQ(sqlite_rows(db, "SELECT MAX(version) FROM schema_migration"),
            (std::vector<tests::support::Row>{{"3"}}));

  // A provider key with no securities; another provider's universe and bars
  // only.
  const auto seeded = dir / "seeded.sqlite";
  seed_universe(seeded);
  EXPECT_EQ(run_program("kestrane_price_shortlist", {seeded.string(), "absent-provider", "5"}).out, empty_document(5));
  // This provider has one security with one bar, so its universe is counted but falls short of the
  // 61 sessions. The bars stored for the same symbol under the default provider do not help it.
  Value other = indented_document(run_program("kestrane_price_shortlist", {seeded.string(), "other-provider", "5"}));
  EXPECT_EQ(*other.find("universe_count"), Value(1));
  EXPECT_EQ(*other.find("evaluable_count"), Value(0));
  EXPECT_EQ(json::write_compact(*other.find("unevaluable_symbols")),
            R"(["sz000001: sz000001 requires 61 completed sessions"])");

  // A version-4 file is used as it is.
  const auto v4 = dir / "v4.sqlite";
  { Seed seed(v4, SchemaTarget::Version4); }
  EXPECT_EQ(run_program("kestrane_price_shortlist", {v4.string(), provider, "5"}).out, empty_document(5));
  // The version is still 4, so the run neither rejected the newer file nor took it back to 3.
  EXPECT_EQ(sqlite_rows(v4, "SELECT MAX(version) FROM schema_migration"), (std::vector<tests::support::Row>{{"4"}}));
}

TEST(KestranePriceShortlist, ABlankStorePathCannotBeOpened) {
  // The path is not empty but holds a space and a tab, so whitespace alone counts as blank. The
  // other two arguments are valid, which leaves the open as the step that fails.
  expect_abort_with(run_program("kestrane_price_shortlist", {" \t", provider, "5"}),
                    "Kestrane price shortlist failed to open: market-store path must not be blank");
}

// Runs statements on a seeded store, so that a later read of the program fails
// while opening still succeeds.
void alter_store(const std::filesystem::path& db, const std::vector<std::string>& statements) {
  auto store = MarketStore::open(db.string(), SchemaTarget::Version3);
  // A failed ASSERT returns from this helper only. The calling test carries on with the store as
  // it then is, and is still reported as failed.
  ASSERT_TRUE(store) << store.error().message();
  for (const std::string& sql : statements) {
    auto done = store->exec("alter", sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  store->close();
}

TEST(KestranePriceShortlist, StoreFailures) {
  TempDir dir;
  const auto folder = dir / "a-folder";
  std::filesystem::create_directory(folder);
  expect_abort_with(run_program("kestrane_price_shortlist", {folder.string(), provider, "5"}),
                    "Kestrane price shortlist failed to open: failed to open SQLite database at " + folder.string());

  // A bar table without its bar columns: each symbol's read fails, each gets
  // its line, and the document is still printed.
  const auto no_bars = dir / "no-bars.sqlite";
  {
    Seed seed(no_bars);
    seed.history("sh600000", worked());
    seed.history("sz000001", flat(61));
  }
  // Both symbols were evaluable before this change, so an evaluable count of 0 can only come from
  // the failed reads. The universe table is untouched and still lists them.
  alter_store(no_bars, {"DROP TABLE daily_bar", "CREATE TABLE daily_bar (provider TEXT, session TEXT, symbol TEXT)"});
  Value doc = indented_document(run_program("kestrane_price_shortlist", {no_bars.string(), provider, "5"}));
  EXPECT_EQ(*doc.find("universe_count"), Value(2));
  EXPECT_EQ(*doc.find("evaluable_count"), Value(0));
  const auto& lines = doc.find("unevaluable_symbols")->as_array();
  // The loop below indexes both lines, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 2u);
  const char* symbols[] = {"sh600000", "sz000001"};
  for (std::size_t i = 0; i < 2; ++i) {
    // Only the part up to the SQLite result code is compared, where 1 is the generic SQL error.
    // The text after it comes from SQLite and may differ between its releases.
    const std::string prefix = std::string(symbols[i]) + ": read recent daily bars: SQLite 1 ";
    EXPECT_EQ(lines[i].as_string().substr(0, prefix.size()), prefix) << lines[i].as_string();
  }

  const auto no_universe = dir / "no-universe.sqlite";
  { Seed seed(no_universe); }
  // Without the symbol column the universe itself cannot be read. Unlike a failed read of one
  // symbol's bars, this ends the run, as there is nothing left to evaluate.
  alter_store(no_universe, {"DROP TABLE security_master", "CREATE TABLE security_master (provider TEXT)"});
  const auto r = run_program("kestrane_price_shortlist", {no_universe.string(), provider, "5"});
  const std::string prefix = "Kestrane price shortlist universe failed: read security universe: SQLite 1 ";
  EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
  // The first line feed must be the last character, so the output is a single line. The full-line
  // helper cannot be used, because the end of the message is not fixed.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
}

}  // namespace
