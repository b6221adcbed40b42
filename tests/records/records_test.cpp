// Every described record, written and read back: a record filled from its own
// description is written, read and written again to the same bytes, and so is
// its default value. A member that a description lists but the writer and the
// reader treat differently fails here.
#include <gtest/gtest.h>

#include <string>

#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"
#include "tests/support/records.hpp"

#include "ashare/market_store/market_store.hpp"
#include "ashare/sina_store_sync/sina_store_sync.hpp"
#include "ashare/systematic/systematic.hpp"
#include "cmd/kestrane_market_store/commands.hpp"

namespace {

namespace json = tessary::json;

template <class R>
class DescribedRecord : public ::testing::Test {};

using Records = ::testing::Types<
    // market_store
    ashare::market_store::ProviderCursor, ashare::market_store::SessionCommit,
    ashare::market_store::MarketHistoryCoverage, ashare::market_store::UniverseIngestResult,
    ashare::market_store::SessionIngestResult,
    // sina_store_sync
    ashare::sina_store_sync::SinaIncrementalPlan, ashare::sina_store_sync::SinaSyncSkipped,
    ashare::sina_store_sync::SinaSyncCommitted, ashare::sina_store_sync::SinaHistoryBootstrap,
    // systematic
    ashare::systematic::FactorMetrics, ashare::systematic::FactorRiskInput, ashare::systematic::RiskEvidenceRefs,
    ashare::systematic::FactorSecurityInput,
    // kestrane_market_store
    kestrane_market_store::StatusHead, kestrane_market_store::InitStatus, kestrane_market_store::StoreStatus>;
TYPED_TEST_SUITE(DescribedRecord, Records);

template <class R>
void expect_round_trip(const R& record) {
  const std::string written = json::write_compact(json::to_json(record));
  auto parsed = json::parse(written);
  ASSERT_TRUE(parsed.has_value()) << written;
  json::Decoded<R> back = json::from_json<R>(*parsed, "");
  ASSERT_TRUE(back.has_value()) << written << "\n" << json::decode_error_text(back.error());
  EXPECT_EQ(json::write_compact(json::to_json(*back)), written);
}

TYPED_TEST(DescribedRecord, WritesAndReadsBackItsOwnBytes) {
  expect_round_trip(tests::support::sample_record<TypeParam>());
  expect_round_trip(TypeParam{});
}

}  // namespace
