// plan-sina through the built program: the plan document over seeded stores,
// and the argument and batching checks (a malformed batch size creates no
// store file).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/kestrane_market_store/seeded_store.hpp"

namespace {

using namespace market_store_e2e;
using tests::support::TempDir;

// Spells out the expected text by hand instead of using a JSON writer, so member order,
// indentation and the final newline are all part of the comparison. The session and action are
// inserted without escaping and must therefore be plain text.
std::string plan_document(std::string_view session, std::string_view action, int cached, int batch_size,
                          int estimated) {
  return "{\n"
         "  \"contract\": \"kestrane.sina-incremental-plan.v1\",\n"
         "  \"provider\": \"sina-finance-permissioned\",\n"
         "  \"session\": \"" + std::string(session) + "\",\n"
         "  \"action\": \"" + std::string(action) + "\",\n"
         "  \"cached_symbols\": " + std::to_string(cached) + ",\n"
         "  \"batch_size\": " + std::to_string(batch_size) + ",\n"
         "  \"estimated_requests\": " + std::to_string(estimated) + "\n"
         "}\n";
}

class PlanSina : public ::testing::Test {
 protected:
  // Four stores; in each, the session 2024-06-13 is committed and 2024-06-14
  // is not.
  static void SetUpTestSuite() {
    // Seeding is done once for the whole suite, since one store holds 4101 symbols. The tests
    // share these files, so a test that changed one would alter what later tests see.
    dir_ = new TempDir;
    for (int size : {0, 3, 600, 4101}) {
      const fs::path db = store(size);
      // For size 0 this opens the store and returns without ingesting, so that file exists with a
      // commit but no universe. That is what the bootstrap-required cases rely on.
      seed_universe(db, numbered_symbols(size));
      seed_commit(db, "2024-06-13");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Only the sizes seeded in SetUpTestSuite name a prepared store; another size gives a path with
  // nothing behind it.
  static fs::path store(int size) { return *dir_ / ("universe-" + std::to_string(size) + ".sqlite"); }

  static TempDir* dir_;
};
TempDir* PlanSina::dir_ = nullptr;

// The estimate is the universe divided by the batch size, rounded up: 4101 / 300 is 13.67 and
// gives 14, 600 / 300 gives exactly 2, and 3 / 2 gives 2. Leaving out the batch size means 300,
// and "0x2" is read as hexadecimal 2.
TEST_F(PlanSina, ReportsTheActionAndTheBatchesOfTheCachedUniverse) {
  struct Case {
    int universe;
    std::vector<std::string> tail;  // session [BATCH_SIZE]
    std::string expected;
  };
  const std::vector<Case> cases = {
      {4101, {"2024-06-14"}, plan_document("2024-06-14", "fetch-aggregate-batches", 4101, 300, 14)},
      {4101, {"2024-06-14", "1"}, plan_document("2024-06-14", "fetch-aggregate-batches", 4101, 1, 4101)},
      {600, {"2024-06-14", "300"}, plan_document("2024-06-14", "fetch-aggregate-batches", 600, 300, 2)},
      {3, {"2024-06-14", "0x2"}, plan_document("2024-06-14", "fetch-aggregate-batches", 3, 2, 2)},
      // A committed session still reports what a fresh sync would need.
      {4101, {"2024-06-13"}, plan_document("2024-06-13", "skip-committed", 4101, 300, 14)},
      // Without a universe the batch size is printed as given, unchecked.
      {0, {"2024-06-14", "0"}, plan_document("2024-06-14", "bootstrap-required", 0, 0, 0)},
      {0, {"2024-06-14", "5000"}, plan_document("2024-06-14", "bootstrap-required", 0, 5000, 0)},
      {0, {"2024-06-13"}, plan_document("2024-06-13", "skip-committed", 0, 300, 0)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"plan-sina", store(c.universe).string()};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    SCOPED_TRACE(joined(args, " "));
    auto r = run_store(args);
    EXPECT_EQ(r.out, c.expected);
    expect_success(r);
  }
}

// 0 and 301 sit just outside the accepted range, and -5 parses as an integer but is refused by the
// same check. The rows for 2024-06-13 show that a committed session does not bypass it, although
// its action would be to skip.
TEST_F(PlanSina, RefusesBadBatchSizesOfANonEmptyUniverseWhateverTheCommitState) {
  const std::string refused =
      "Kestrane Sina batching failed: Sina aggregate quote batch size must be between 1 and 300\n";
  for (const auto& tail : std::vector<std::vector<std::string>>{
           {"2024-06-14", "0"}, {"2024-06-14", "301"}, {"2024-06-13", "301"}, {"2024-06-13", "-5"}}) {
    std::vector<std::string> args = {"plan-sina", store(3).string()};
    args.insert(args.end(), tail.begin(), tail.end());
    SCOPED_TRACE(joined(args, " "));
    expect_aborted_with(run_store(args), refused);
  }
}

TEST(PlanSinaArguments, AreCheckedBeforeTheStoreIsOpened) {
  TempDir dir;
  const std::string db = (dir / "never-created.sqlite").string();
  const std::string usage_first_line = "Usage:\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // whole output, or the usage text's first line
  };
  // 2147483648 is one more than a 32-bit int can hold, so it is reported like text that is no
  // number. "2024-13-45" has the right shape but is no calendar day, while "20240614" is a real
  // day without the dashes.
  const std::vector<Case> cases = {
      {{"plan-sina", db, "2024-06-14", "3.0"}, "BATCH_SIZE must be an integer\n"},
      {{"plan-sina", db, "2024-06-14", ""}, "BATCH_SIZE must be an integer\n"},
      {{"plan-sina", db, "2024-06-14", " 7"}, "BATCH_SIZE must be an integer\n"},
      {{"plan-sina", db, "2024-06-14", "2147483648"}, "BATCH_SIZE must be an integer\n"},
      // A text that is no day would only ever find no commit; it is judged
      // before the batch size.
      {{"plan-sina", db, "2024-13-45"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"plan-sina", db, "2024-02-30", "3.0"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"plan-sina", db, "20240614"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"plan-sina", db}, usage_first_line},
      {{"plan-sina", db, "2024-06-14", "300", "extra"}, usage_first_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args, " "));
    auto r = run_store(c.args);
    // The usage text is matched by its first line and by the plan-sina line within it, so changes
    // to the help of other commands leave this test alone.
    if (c.out == usage_first_line) {
      EXPECT_TRUE(r.out.starts_with(usage_first_line)) << r.out;
      EXPECT_NE(r.out.find("  kestrane_market_store plan-sina <DB> <YYYY-MM-DD> [BATCH_SIZE]\n"), std::string::npos);
      EXPECT_TRUE(r.signaled);
    } else {
      expect_aborted_with(r, c.out);
    }
    // Checked after each case, so that the trace names the arguments that created the file.
    EXPECT_FALSE(fs::exists(db));
  }
}

}  // namespace
