// init and status through the built program: exact stdout, empty stderr, exit
// status, and whether the store file exists afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/kestrane_market_store/usage.hpp"
#include "tests/support/support.hpp"

namespace {

using market_store_e2e::usage;

using tests::support::expect_aborted_with;
using tests::support::run_program;
using tests::support::sqlite_rows;
using tests::support::TempDir;

// Command names are matched with their exact letter case: "Init" and "STATUS" carry a valid
// argument count, so only the case can be what is refused. The other rows use the right name with
// one argument too few or too many, and an empty list stands for a bare call.
TEST(MarketStoreCommandLine, UsageForMissingUnknownOrMiscountedCommands) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Init", db},
      {"STATUS", db},
      {"init"},
      {"init", db, "extra"},
      {"status", db, "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("(no arguments)") : args[0]);
    expect_aborted_with(run_program("kestrane_market_store", args), usage);
  }
  // A refused init never creates the store.
  EXPECT_FALSE(std::filesystem::exists(db));
}

// Running init twice on one path covers both creating the store and finding it already there. Both
// runs must print the same document, and the rows are read only after the second run, so a
// migration recorded twice would show up as a fifth row.
TEST(MarketStoreCommandLine, InitCreatesAVersionFourStoreAndSaysItIsReady) {
  TempDir dir;
  const std::string db = (dir / "store.sqlite").string();
  const std::string expected = "{\n"
                               "  \"contract\": \"kestrane.market-store-status.v1\",\n"
                               "  \"database\": \"" + db + "\",\n"
                               "  \"schema_version\": 4,\n"
                               "  \"status\": \"ready\"\n"
                               "}\n";
  for (int run = 0; run < 2; ++run) {
    auto r = run_program("kestrane_market_store", {"init", db});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
  }
  auto rows = sqlite_rows(db, "SELECT version, applied_at_unix_ms FROM schema_migration ORDER BY version");
  ASSERT_EQ(rows.size(), 4u);
  // Row i must hold version i + 1, so the versions run 1, 2, 3, 4 without a gap. The applied time
  // is expected to be 0 rather than a clock reading, which keeps the rows independent of when the
  // test runs.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], "0");
  }
}

TEST(MarketStoreCommandLine, StatusOfAFreshStoreHasNoCursorAndEmptyHistory) {
  TempDir dir;
  // The path is echoed exactly as typed, relative and with odd characters.
  const std::string db = "./status \"store\".sqlite";
  // The child runs inside the temporary directory, so the relative path lands there. No init comes
  // first: status has to create the store by itself, which the last check confirms.
  auto r = run_program("kestrane_market_store", {"status", db}, {}, {}, dir.path());
  EXPECT_EQ(r.out,
            "{\n"
            "  \"contract\": \"kestrane.market-store-status.v1\",\n"
            "  \"database\": \"./status \\\"store\\\".sqlite\",\n"
            "  \"schema_version\": 4,\n"
            "  \"provider\": \"sina-finance-permissioned\",\n"
            "  \"cached_symbols\": 0,\n"
            "  \"cursor\": null,\n"
            "  \"history\": {\n"
            "    \"provider\": \"sina-finance-permissioned\",\n"
            "    \"universe_count\": 0,\n"
            "    \"symbols_with_history\": 0,\n"
            "    \"history_cursors\": 0,\n"
            "    \"daily_bar_revisions\": 0,\n"
            "    \"earliest_session\": \"\",\n"
            "    \"latest_session\": \"\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "status \"store\".sqlite"));
}

TEST(MarketStoreCommandLine, StoreFailuresNameTheStep) {
  TempDir dir;
  // Three spaces are a non-empty argument, so this gets past the argument count and is refused as
  // a blank path.
  expect_aborted_with(run_program("kestrane_market_store", {"init", "   "}),
                    "Kestrane market store failed: market-store path must not be blank\n");
  // SQLite can create a database file but not its parent directory, so opening fails here.
  const std::string missing_dir = (dir / "no-such-dir" / "store.sqlite").string();
  expect_aborted_with(run_program("kestrane_market_store", {"status", missing_dir}),
                    "Kestrane market store failed: failed to open SQLite database at " + missing_dir + "\n");
}

}  // namespace
