// Every argument that a program echoes into a document or writes to a store
// must be valid UTF-8, and a text that is not is refused with one line naming
// it before anything happens: no store, no folder, no request, and, like every
// designed failure, no core, even where the core limit allows one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using tests::support::expect_aborted_with;
using tests::support::run_program;
using tests::support::TempDir;

// A stray byte, and the GBK bytes of 银行 that a terminal of another encoding
// would give: neither is UTF-8.
const std::string stray = "\xff";
// 0xD2 announces a two-byte UTF-8 sequence, but the 0xF8 after it is no continuation byte, so the
// text is invalid from its first byte. Unlike the stray byte, which is added to an otherwise valid
// value, this stands for a whole name or the tail of a path.
const std::string gbk_name = "\xd2\xf8\xd0\xd0";

// One run and the refusal expected from it: `args` are the words after the program name, and
// `line` gets its line feed only when the test compares.
struct Refusal {
  std::string program;
  std::vector<std::string> args;
  std::string line;  // without its line feed
};

// `name` is spelled as the expected line shows it, so must_be_utf8("DB") gives "DB must be valid
// UTF-8". The kestrane_exchange_evidence rows write their line out in full because theirs has a
// prefix before the argument's name.
std::string must_be_utf8(std::string_view name) { return std::string(name) + " must be valid UTF-8"; }

// One ledger record of kestrane_evidence_store with the text at `position`
// (counted from the command word) made invalid.
Refusal record_with_stray(std::size_t position, std::string_view name) {
  // Index 0 is the command word and 1 the store, so the provider is at 2 and the cursor detail at
  // 14. The order here has to agree with the positions listed in refusals(); a word added in the
  // middle shifts each later one.
  std::vector<std::string> args = {"record",
                                   "market.sqlite",
                                   "sina-finance-permissioned",
                                   "fundamentals",
                                   "reported-fundamentals",
                                   "sh600000",
                                   "2024-12-23",
                                   "1718337600123",
                                   "https://money.finance.sina.com.cn/x",
                                   "raw/sh600000.json",
                                   "sha256:" + std::string(64, 'a'),
                                   "observed",
                                   "complete",
                                   "detail",
                                   "cursor detail"};
  // The byte is appended, not substituted, so the rest of the value stays as it was and the
  // encoding is its one new defect. The index is unchecked: `position` must be below 15.
  args[position] += stray;
  return {"kestrane_evidence_store", std::move(args), must_be_utf8(name)};
}

// Each row spoils exactly one argument, so the name in the expected line can only come from that
// one. The test creates none of the files the rows mention, such as cohort.json; a program that
// opened its inputs before checking its arguments would fail with a different line.
std::vector<Refusal> refusals() {
  const std::string store = "market.sqlite";
  std::vector<Refusal> out = {
      {"kestrane_market_store", {"init", "market" + stray + ".sqlite"}, must_be_utf8("DB")},
      {"kestrane_market_store", {"status", "market" + stray + ".sqlite"}, must_be_utf8("DB")},
      {"kestrane_market_store", {"plan-sina", store, "2024-06-1" + stray}, must_be_utf8("SESSION")},
      {"kestrane_market_store", {"sync-sina", store, "2024-06-1" + stray, "30"}, must_be_utf8("SESSION")},
      {"kestrane_market_store",
       {"bootstrap-sina-history", store, "raw-" + gbk_name, "2024-06-13"},
       must_be_utf8("RAW_DIR")},
      {"kestrane_market_store",
       {"bootstrap-sina-history", store, "raw", "2024-06-1" + stray, "120"},
       must_be_utf8("COMPLETED_THROUGH")},
      {"kestrane_evidence_store",
       {"coverage", store, "sina" + stray, "fundamentals", "reported-fundamentals"},
       must_be_utf8("PROVIDER")},
      {"kestrane_evidence_store",
       {"coverage", store, "sina", "fundamentals" + stray, "reported-fundamentals"},
       must_be_utf8("DATASET")},
      {"kestrane_evidence_store",
       {"coverage", store, "sina", "fundamentals", "reported-fundamentals" + stray},
       must_be_utf8("CATEGORY")},
      {"kestrane_evidence_store",
       {"cursor", store, "sina" + stray, "fundamentals", "sh600000"},
       must_be_utf8("PROVIDER")},
      {"kestrane_evidence_store",
       {"cursor", store, "sina", "fundamentals" + stray, "sh600000"},
       must_be_utf8("DATASET")},
      {"kestrane_evidence_store",
       {"cursor", store, "sina", "fundamentals", "sh600000" + stray},
       must_be_utf8("SYMBOL")},
      {"kestrane_sina_regime", {"broad", "2024-12-2" + stray}, must_be_utf8("SESSION")},
      {"kestrane_sina_regime", {"industry", "2024-12-23", "sw1_480000", gbk_name}, must_be_utf8("NAME")},
      {"kestrane_sina_regime", {"probe", "2024-12-2" + stray, "sw1_480000", "banks"}, must_be_utf8("SESSION")},
      {"kestrane_sina_regime", {"probe", "2024-12-23", "sw1_480000", gbk_name}, must_be_utf8("NAME")},
      {"kestrane_sina_regime", {"import", "2024-12-2" + stray, "1"}, must_be_utf8("SESSION")},
      {"kestrane_sina_enrichment_import",
       {store, "enrichment-" + gbk_name, "2024-12-23", "3", "2024-10-01", "2024-12-23"},
       must_be_utf8("RAW_ROOT")},
      {"kestrane_sina_enrichment_import",
       {store, "enrichment", "2024-12-2" + stray, "3", "2024-10-01", "2024-12-23"},
       must_be_utf8("COMPLETED_THROUGH")},
      {"kestrane_sina_enrichment_import",
       {store, "enrichment", "2024-12-23", "3", "2024-10-01", "2024-12-23", "30", "0", "selection-" + gbk_name},
       must_be_utf8("SELECTION_JSON")},
      {"kestrane_cninfo_backfill",
       {store, "cohort.json", "backfill-" + gbk_name, "2024-01-01", "2024-03-31"},
       must_be_utf8("RAW_ROOT")},
      {"kestrane_cninfo_backfill",
       {store, "cohort.json", "backfill", "2024-01-0" + stray, "2024-03-31"},
       must_be_utf8("START")},
      {"kestrane_cninfo_backfill",
       {store, "cohort.json", "backfill", "2024-01-01", "2024-03-3" + stray},
       must_be_utf8("END")},
      {"kestrane_policy_filter",
       {store, "shortlist.json", "enrichment", "2024-12-2" + stray},
       must_be_utf8("COMPLETED_THROUGH")},
      {"kestrane_policy_filter",
       {store, "shortlist.json", "enrichment", "2024-12-23", "regime", "2024-10-0" + stray},
       must_be_utf8("ANNOUNCEMENT_START")},
      {"kestrane_post_filter_rl",
       {store, "cohort.json", "actions", "catalog.json", "form.json", "2026-07-2" + stray},
       must_be_utf8("NEXT_SESSION")},
      {"kestrane_exchange_evidence",
       {"sse", "600000", "2024-12-23" + stray},
       "Kestrane SSE official evidence acquisition failed: effective_at must be valid UTF-8"},
      {"kestrane_exchange_evidence",
       {"szse", "000001", "2024-12-23" + stray},
       "Kestrane SZSE official evidence acquisition failed: effective_at must be valid UTF-8"},
  };
  // Positions in the argument list of record_with_stray, each with the name its refusal must give:
  // {8, "SOURCE_URI"} puts the stray byte after the web address. Position 7, the number
  // 1718337600123, is left out, as are the command word and the store.
  const std::vector<std::pair<std::size_t, std::string_view>> record_texts = {
      {2, "PROVIDER"},   {3, "DATASET"},      {4, "CATEGORY"},        {5, "SYMBOL"},
      {6, "EFFECTIVE_AT"}, {8, "SOURCE_URI"}, {9, "RAW_PATH"},        {10, "SHA256"},
      {11, "EVIDENCE_STATE"}, {12, "CURSOR_STATUS"}, {13, "DETAIL"}, {14, "CURSOR_DETAIL"},
  };
  // Adds twelve rows, one per text of the record, each built from a fresh argument list so that no
  // stray byte carries over to the next.
  for (const auto& [position, name] : record_texts) out.push_back(record_with_stray(position, name));
  return out;
}

// Resource limits belong to the process and are inherited by its children, so raising the limit in
// the fixture reaches the programs a test runs, and it has to be put back afterwards.
class RefusedAtTheDoor : public tests::fake_upstream::UpstreamTest {
 protected:
  // Cores as large as this machine allows: a refusal that still made one would
  // show in its wait status.
  void SetUp() override {
    UpstreamTest::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved_core_limit_), 0);
    rlimit raised = saved_core_limit_;
    // Only the soft limit moves, up to the hard one, which needs no privilege. With a soft limit
    // of 0 and an unlimited hard one, cores become unlimited; where the hard limit is 0 too, it
    // stays 0.
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  }
  // GoogleTest also calls this after a failed assertion in the test body, so the raised limit does
  // not leak into later tests of the same process.
  void TearDown() override {
    ::setrlimit(RLIMIT_CORE, &saved_core_limit_);
    UpstreamTest::TearDown();
  }

  rlimit saved_core_limit_{};
};

TEST_F(RefusedAtTheDoor, AnArgumentThatIsNotUtf8IsRefusedBeforeAnythingHappens) {
  // Started once ahead of the loop, with requests() read once after it, so a single check covers
  // the runs of all rows.
  start({});
  for (const Refusal& refusal : refusals()) {
    // All rows share the same assertions, so a failure would not tell which one broke without this
    // trace of program and expected line.
    SCOPED_TRACE(refusal.program + " " + refusal.line);
    // Relative paths, so that whatever a program made would be in `dir`.
    TempDir dir;
    // The directory is new for each row and outlives the run, so anything found in it afterwards
    // was left by this very program.
    expect_aborted_with(run_program(refusal.program, refusal.args, {}, {}, dir.path()), refusal.line + "\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
