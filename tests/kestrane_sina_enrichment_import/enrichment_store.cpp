/*
 * Builds market stores for tests by calling the store's own ingest functions instead of writing
 * tables. seed_store puts all symbols in the universe first, then reads back the identity of each
 * symbol that has bars, because the history ingest takes that identity, and stores generated daily
 * bars for it. The sessions come from weekdays_through, which steps through calendar days and
 * turns them back into text.
 */
#include "tests/kestrane_sina_enrichment_import/enrichment_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ashare/market_store/market_store.hpp"

namespace tests::enrichment {

namespace store_ns = ashare::market_store;
using namespace std::chrono;

namespace {

constexpr std::string_view provider = "sina-finance-permissioned";
const std::string zero_digest = "sha256:" + std::string(64, '0');

sys_days parse_day(std::string_view text) {
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  return sys_days(year_month_day(year(y), month(m), day(d)));
}

std::string format_day(sys_days day_point) {
  const year_month_day ymd(day_point);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace

std::vector<std::string> weekdays_through(std::string_view last, int count) {
  std::vector<std::string> out;
  // Walks back from `last`, keeping weekdays until `count` are held, so the list is built newest
  // first and reversed on return. Three through 2024-12-23, a Monday, collects 23, 20, 19 and
  // returns 19, 20, 23; a count of 0 returns an empty list.
  for (sys_days d = parse_day(last); static_cast<int>(out.size()) < count; d -= std::chrono::days{1}) {
    const weekday w(d);
    if (w != Saturday && w != Sunday) out.push_back(format_day(d));
  }
  return {out.rbegin(), out.rend()};
}

void seed_store(const std::filesystem::path& db, const std::vector<SeededSymbol>& symbols,
                std::string_view last_session) {
  auto store = store_ns::MarketStore::open(db.string());
  ASSERT_TRUE(store) << store.error().message();
  std::vector<store_ns::SecurityIdentityInput> identities;
  for (const SeededSymbol& s : symbols) identities.push_back({s.symbol, "name " + s.symbol, "main"});
  auto universe = store->ingest_security_universe(provider, last_session, 1700000000000, zero_digest, identities);
  ASSERT_TRUE(universe) << universe.error().message();
  for (const SeededSymbol& s : symbols) {
    if (s.bars <= 0) continue;
    auto identity = store->security_identity(provider, s.symbol);
    ASSERT_TRUE(identity && *identity) << s.symbol;
    std::vector<store_ns::HistoricalDailyBarInput> bars;
    double close = 10;
    double previous = close;
    for (const std::string& session : weekdays_through(last_session, s.bars)) {
      // With a growth of 0.01 the first bar closes at 10.1 against a previous close of 10, the
      // next at 10.201 against 10.1.
      close *= 1 + s.daily_growth;
      bars.push_back({session, close, close * 1.01, close * 0.99, close, previous, 1000.0 + bars.size(),
                      "sha256:" + std::string(64, 'a')});
      previous = close;
    }
    auto stored = store->ingest_symbol_history(provider, **identity, last_session, 1700000000000, zero_digest, bars);
    ASSERT_TRUE(stored) << stored.error().message();
  }
}

}  // namespace tests::enrichment
