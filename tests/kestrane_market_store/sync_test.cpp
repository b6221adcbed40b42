// sync-sina through the built program against the fake upstream: the
// committed and skipped documents, retries and their pauses, the fall-back to
// batches of 100, refusals at ingestion, the owner of every lease, and the
// argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kestrane_market_store/seeded_store.hpp"

namespace {

using namespace market_store_e2e;
using tests::support::read_file;
using tests::support::sqlite_rows;
using tests::support::TempDir;
using tests::support::write_file;

// The symbols are in ascending order, the order in which the program lists them in its request.
// quote_target joins them as they stand here, so a reordered list would produce a route that the
// request does not match.
const std::vector<std::string> three = {"bj830799", "sh600000", "sz000001"};
const std::string closed_three = fixture("hq.sinajs.cn/list-2024-06-14-closed-bj830799-sh600000-sz000001.gbk");

// Returns the count as text. When there is no row or the value is null the result is an empty
// string, which differs from "0", so a missing count cannot pass for an empty table.
std::string count_of(const fs::path& db, const std::string& table) {
  auto rows = sqlite_rows(db, "SELECT count(*) FROM " + table);
  return rows.empty() ? "" : rows[0][0].value_or("");
}

// The first run fetches and commits three quotes; the second runs against the same store and the
// same upstream, whose log keeps growing, so an unchanged log length proves that the rerun sent
// nothing.
TEST(SyncSina, CommitsTheSessionAndSkipsItOnRerunWithoutARequest) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  seed_universe(db, three);
  auto upstream = start_upstream({get_route(quote_target(three), {response_file(closed_three)})});

  auto r = run_store({"sync-sina", db.string(), "2024-06-14"}, &upstream);
  expect_success(r);
  const json::Value document = parse_or_fail(r.out);
  // The names are compared as an ordered list, so the order of the members is fixed as well as
  // their presence.
  EXPECT_EQ(member_names(document),
            (std::vector<std::string>{"contract", "status", "requests", "quotes", "result"}));
  EXPECT_EQ(*document.find("contract"), json::Value("kestrane.sina-incremental-sync.v1"));
  EXPECT_EQ(*document.find("status"), json::Value("committed"));
  EXPECT_EQ(*document.find("requests"), json::Value(1));
  EXPECT_EQ(*document.find("quotes"), json::Value(3));
  const json::Value& result = *document.find("result");
  // The store had no bars before, so all three quotes count as new revisions and none as a repeat.
  EXPECT_EQ(*result.find("inserted_revisions"), json::Value(3));
  EXPECT_EQ(*result.find("idempotent_rows"), json::Value(0));
  const json::Value& commit = *result.find("commit");
  EXPECT_EQ(*commit.find("session"), json::Value("2024-06-14"));
  EXPECT_EQ(*commit.find("expected_count"), json::Value(3));
  EXPECT_EQ(*commit.find("stored_count"), json::Value(3));

  auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/hq.sinajs.cn/list=bj830799,sh600000,sz000001");
  // A header is looked up as a pointer, so each lookup is asserted non-null before the next line
  // dereferences it.
  ASSERT_NE(requests[0].header("Accept"), nullptr);
  EXPECT_EQ(*requests[0].header("Accept"), "*/*");
  ASSERT_NE(requests[0].header("Referer"), nullptr);
  EXPECT_EQ(*requests[0].header("Referer"), "https://finance.sina.com.cn/");
  ASSERT_NE(requests[0].header("User-Agent"), nullptr);
  EXPECT_EQ(*requests[0].header("User-Agent"), "kestrane/0.15 permissioned-research");

  EXPECT_EQ(sqlite_rows(db, "SELECT symbol, session, close, amount_available FROM daily_bar ORDER BY symbol"),
            (std::vector<tests::support::Row>{{"bj830799", "2024-06-14", "8.05", "1"},
                                              {"sh600000", "2024-06-14", "10.25", "1"},
                                              {"sz000001", "2024-06-14", "11.39", "1"}}));
  // No requests-per-minute argument was given, so the stored quota of 30 is the default. The owner
  // is built from the session, the index of the batch counted from 0, and the attempt counted from
  // 1.
  EXPECT_EQ(sqlite_rows(db, "SELECT quota_per_minute, requests_used, cooldown_until_unix_ms, lease_owner "
                            "FROM provider_rate_limit WHERE provider = 'sina-finance-permissioned'"),
            (std::vector<tests::support::Row>{{"30", "1", "0", "sync-2024-06-14-0-attempt-1"}}));

  // Rerun: the stored commit is reported and nothing is fetched; the ranges of
  // the two numeric arguments are never checked for a committed session.
  json::Value skipped;
  // The expected document reuses the commit parsed from the first run, so the rerun must report
  // the stored commit unchanged. The comparison is on the whole text, including member order and
  // the two-space indentation.
  skipped.set("contract", "kestrane.sina-incremental-sync.v1");
  skipped.set("status", "skipped");
  skipped.set("reason", "session-already-committed");
  skipped.set("commit", commit);
  skipped.set("requests", 0);
  auto again = run_store({"sync-sina", db.string(), "2024-06-14", "0", "0"}, &upstream);
  expect_success(again);
  EXPECT_EQ(again.out, json::write_indented(skipped, 2) + "\n");
  EXPECT_EQ(logged(upstream).size(), 1u);
}

// The upstream gives its listed replies in turn: two 503 answers, then the quotes. The third
// attempt is therefore the first that can succeed.
TEST(SyncSina, RetriesAFailedBatchAfterOneAndThenTwoSecondsAndCountsItOnce) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  seed_universe(db, three);
  auto upstream = start_upstream(
      {get_route(quote_target(three), {response_status(503), response_status(503), response_file(closed_three)})});

  auto r = run_store({"sync-sina", db.string(), "2024-06-14"}, &upstream);
  expect_success(r);
  const json::Value document = parse_or_fail(r.out);
  EXPECT_EQ(*document.find("status"), json::Value("committed"));
  // The document counts batches, not attempts, so three HTTP requests for one batch are reported
  // as 1. The lease row below counts attempts instead and reaches 3.
  EXPECT_EQ(*document.find("requests"), json::Value(1));

  auto requests = logged(upstream);
  ASSERT_EQ(requests.size(), 3u);
  // The 503 replies carry no delay, so the gap between two arrivals is close to the program's own
  // pause. The pauses get lower bounds only, because a busy machine can stretch them.
  const auto first_pause = requests[1].time_unix_ms - requests[0].time_unix_ms;
  const auto second_pause = requests[2].time_unix_ms - requests[1].time_unix_ms;
  EXPECT_GE(first_pause, 1000);
  EXPECT_GE(second_pause, 2000);
  EXPECT_LT(first_pause, second_pause);
  // Every attempt took a lease of its own.
  EXPECT_EQ(sqlite_rows(db, "SELECT requests_used, lease_owner FROM provider_rate_limit"),
            (std::vector<tests::support::Row>{{"3", "sync-2024-06-14-0-attempt-3"}}));
}

// The only listed reply is a 503, so every attempt fails. The program gives up after the third,
// and with three symbols there is no smaller batch size to try.
TEST(SyncSina, ABatchThatNeverSucceedsIsFatalAndStoresNothing) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  seed_universe(db, three);
  auto upstream = start_upstream({get_route(quote_target(three), {response_status(503)})});

  expect_aborted_with(run_store({"sync-sina", db.string(), "2024-06-14"}, &upstream),
                    "Kestrane Sina aggregate request failed at fallback batch size\n");
  EXPECT_EQ(logged(upstream).size(), 3u);
  // Both tables are checked, since bars left behind without a commit would be a half-stored
  // session.
  EXPECT_EQ(count_of(db, "session_commit"), "0");
  EXPECT_EQ(count_of(db, "daily_bar"), "0");
}

// The full request is answered with 200 of 201 symbols, so the universe is asked for again in
// parts of 100, 100 and 1. That makes four requests in all, the short one included.
TEST(SyncSina, AShortReplyOfABatchOverOneHundredFallsBackToBatchesOfOneHundred) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const auto symbols = numbered_symbols(201);
  seed_universe(db, symbols);
  // The full batch comes back without its last symbol.
  const std::vector<std::string> short_of_one(symbols.begin(), symbols.end() - 1);
  // The slices are [0, 100), [100, 200) and [200, 201), and must match how the program cuts the
  // batch, because each slice becomes the exact target of a route.
  const std::vector<std::string> part0(symbols.begin(), symbols.begin() + 100);
  const std::vector<std::string> part1(symbols.begin() + 100, symbols.begin() + 200);
  const std::vector<std::string> part2(symbols.begin() + 200, symbols.end());
  json::Array routes;
  // Each entry holds a body file name, the symbols asked for in the target and the symbols
  // answered in the body. Only the first entry differs between the two lists.
  for (const auto& [name, asked, answered] : std::vector<std::tuple<std::string, std::vector<std::string>,
                                                                    std::vector<std::string>>>{
           {"full.gbk", symbols, short_of_one}, {"part0.gbk", part0, part0}, {"part1.gbk", part1, part1},
           {"part2.gbk", part2, part2}}) {
    write_file(dir / name, quote_body(answered));
    // Delayed replies give the watcher time to read each request's lease.
    routes.push_back(get_route(quote_target(asked), {response_file(dir / name, 700)}));
  }
  auto upstream = start_upstream(std::move(routes));

  tests::support::ProgramResult r;
  // The program runs on a second thread while this one polls the request log and the lease row.
  // The helper joins that thread before it returns, so r is complete when it is read below.
  const auto owners = owners_per_request(db, upstream, [&] {
    r = run_store({"sync-sina", db.string(), "2024-06-14"}, &upstream);
  });
  expect_success(r);
  const json::Value document = parse_or_fail(r.out);
  EXPECT_EQ(*document.find("status"), json::Value("committed"));
  EXPECT_EQ(*document.find("requests"), json::Value(4));
  // The 200 quotes of the short reply must not be added to those of the parts: the total is 201,
  // not 401.
  EXPECT_EQ(*document.find("quotes"), json::Value(201));
  // A short reply is not retried: the full batch goes from attempt 1 straight to the fall-back.
  // The parts are numbered from 0, and each starts its attempts again at 1.
  EXPECT_EQ(owners, (std::vector<std::string>{"sync-2024-06-14-0-attempt-1", "sync-2024-06-14-0-fallback-0-attempt-1",
                                              "sync-2024-06-14-0-fallback-1-attempt-1",
                                              "sync-2024-06-14-0-fallback-2-attempt-1"}));
  EXPECT_EQ(count_of(db, "daily_bar"), "201");
}

TEST(SyncSina, ShortRepliesWithNothingSmallerToFallBackToAreFatal) {
  struct Case {
    std::string name;
    int universe;
    std::string batch_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A batch of 100 or fewer has no fall-back.
      {"batch of three", 3, "300", "Kestrane Sina aggregate response was truncated for a 100-symbol batch\n"},
      // The last symbol is missing again from its sub-batch of 100.
      {"sub-batch short again", 150, "300", "Kestrane Sina fallback response returned 49 of 50 symbols\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and store, so the zero commit count belongs to that case
    // alone.
    TempDir dir;
    const fs::path db = dir / "store.sqlite";
    const auto symbols = numbered_symbols(c.universe);
    seed_universe(db, symbols);
    // With 150 symbols the full reply holds 149, which starts the fall-back. The head of 100 is
    // then answered whole, but the tail of 50 comes back with 49, hence "49 of 50" in the message.
    const std::vector<std::string> short_of_one(symbols.begin(), symbols.end() - 1);
    write_file(dir / "short.gbk", quote_body(short_of_one));
    json::Array routes{get_route(quote_target(symbols), {response_file(dir / "short.gbk")})};
    // Only a universe over 100 gets as far as the sub-batches, so the smaller case needs just the
    // one route.
    if (c.universe > 100) {
      const std::vector<std::string> head(symbols.begin(), symbols.begin() + 100);
      const std::vector<std::string> tail(symbols.begin() + 100, symbols.end());
      const std::vector<std::string> tail_short(tail.begin(), tail.end() - 1);
      write_file(dir / "head.gbk", quote_body(head));
      write_file(dir / "tail.gbk", quote_body(tail_short));
      routes.push_back(get_route(quote_target(head), {response_file(dir / "head.gbk")}));
      routes.push_back(get_route(quote_target(tail), {response_file(dir / "tail.gbk")}));
    }
    auto upstream = start_upstream(std::move(routes));
    expect_aborted_with(run_store({"sync-sina", db.string(), "2024-06-14", "30", c.batch_size}, &upstream),
                      c.expected);
    // Three requests are the full batch, the head and the tail; one request is the small batch
    // alone. Either count also shows that a short reply is not repeated.
    EXPECT_EQ(logged(upstream).size(), c.universe > 100 ? 3u : 1u);
    // In the larger case the head arrived complete, yet no commit may exist, because the session
    // as a whole is not covered.
    EXPECT_EQ(count_of(db, "session_commit"), "0");
  }
}

// Each reply holds as many quotes as were asked for, so it passes the completeness check of the
// fetch and is refused only at ingestion. That is why one request is expected, with neither a
// retry nor a fall-back.
TEST(SyncSina, QuotesThatAreNotOneClosedSessionAreRefusedAtIngestion) {
  struct Case {
    std::string name;
    std::vector<std::string> universe;
    std::string body_file;
    std::string session;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a quote from trading hours", three,
       fixture("hq.sinajs.cn/list-2024-06-14-trading-bj830799-sh600000-sz000001.gbk"), "2024-06-14",
       "Kestrane Sina aggregate ingestion failed: Sina quote for sz000001 is not a completed daily session\n"},
      // A batch that came back whole in count but with another symbol.
      {"a symbol outside the universe", {"bj830798", "sh600000", "sz000001"}, closed_three, "2024-06-14",
       "Kestrane Sina aggregate ingestion failed: Sina returned symbol outside cached universe: "
                     "bj830799\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "store.sqlite";
    seed_universe(db, c.universe);
    auto upstream = start_upstream({get_route(quote_target(c.universe), {response_file(c.body_file)})});
    expect_aborted_with(run_store({"sync-sina", db.string(), c.session}, &upstream), c.expected);
    EXPECT_EQ(logged(upstream).size(), 1u);
    EXPECT_EQ(count_of(db, "session_commit"), "0");
    // The refusal covers the whole reply: the quotes that were acceptable on their own are not
    // stored either.
    EXPECT_EQ(count_of(db, "daily_bar"), "0");
  }
}

TEST(SyncSinaArguments, AreCheckedInOrderAndNothingIsSent) {
  TempDir dir;
  const fs::path db = dir / "store.sqlite";
  const fs::path empty = dir / "empty.sqlite";
  const fs::path never = dir / "never.sqlite";
  seed_universe(db, three);
  // With no symbols this only creates the store file, giving a store that opens normally but has
  // no universe.
  seed_universe(empty, {});
  // Any request would reach this fake and be logged.
  auto upstream = start_upstream({get_route("/", {response_status(500)}, true)});
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string batching = "Kestrane Sina batching failed: Sina aggregate quote batch size must be between 1 and 300\n";
  const std::string configuration =
      "Kestrane Sina configuration failed: Sina requests_per_minute must be between 1 and 600\n";
  // Several rows hold two faults at once, and the message shows which is judged first. The order
  // is the session, the two integers as text, the presence of a universe, the range of the batch
  // size, and last the range of requests per minute. For example, "0" with "301" reports the batch
  // size, and "0" alone reports the requests per minute.
  const std::vector<Case> cases = {
      // A text that is no day could never be ingested: refused before the
      // integers are read, with no store opened and no batch fetched.
      {{"sync-sina", never.string(), "2024/06/14"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"sync-sina", never.string(), "2099-99-99", "x"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"sync-sina", db.string(), "2024-02-30", "30", "300"}, "SESSION must be a YYYY-MM-DD date\n"},
      {{"sync-sina", never.string(), "2024-06-14", "x"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      // The requests-per-minute value is read before the batch size.
      {{"sync-sina", never.string(), "2024-06-14", "x", "1.5"}, "REQUESTS_PER_MINUTE must be an integer\n"},
      {{"sync-sina", never.string(), "2024-06-14", "30", "1.5"}, "BATCH_SIZE must be an integer\n"},
      {{"sync-sina", empty.string(), "2024-06-14", "0", "0"},
       "Kestrane Sina sync requires a full permissioned snapshot bootstrap first\n"},
      {{"sync-sina", db.string(), "2024-06-14", "30", "0"}, batching},
      // The batch size is judged before the requests-per-minute value.
      {{"sync-sina", db.string(), "2024-06-14", "0", "301"}, batching},
      {{"sync-sina", db.string(), "2024-06-14", "0"}, configuration},
      {{"sync-sina", db.string(), "2024-06-14", "601", "300"}, configuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args, " "));
    expect_aborted_with(run_store(c.args, &upstream), c.expected);
  }
  // One list lacks the session and the other has an argument too many. Only the start of the usage
  // text is compared.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sync-sina", never.string()}, {"sync-sina", never.string(), "2024-06-14", "30", "300", "extra"}}) {
    auto r = run_store(args, &upstream);
    EXPECT_TRUE(r.out.starts_with("Usage:\n")) << r.out;
    EXPECT_TRUE(r.signaled);
  }
  // These checks follow all the cases, so one stray file, request or lease from any of them is
  // enough to fail. The lease table is read from the store with a universe, where the range checks
  // must refuse before a lease is taken.
  EXPECT_FALSE(fs::exists(never));
  EXPECT_EQ(logged(upstream).size(), 0u);
  EXPECT_EQ(count_of(db, "provider_rate_limit"), "0");
}

}  // namespace
