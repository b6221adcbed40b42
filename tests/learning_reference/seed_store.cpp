/*
 * Writes a generated cohort into a market-store database and renders one series' adjustment
 * sessions as a JSON evidence bundle. seed_store opens the store, ingests one universe covering
 * the whole cohort, then ingests the history of each series that has bars, and closes the store. A
 * store error on the way is turned into a std::runtime_error carrying its message. actions_bundle
 * touches no database and depends only on the series passed in.
 */
#include <stdexcept>

#include "ashare/digest/digest.hpp"
#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tests/learning_reference/learning_reference.hpp"

namespace tests::learning_reference {

namespace ms = ashare::market_store;

void seed_store(const std::string& db, std::span<const RandomSeries> cohort) {
  auto store = ms::MarketStore::open(db);
  if (!store) throw std::runtime_error(store.error().message());
  // The securities first: history is stored only for known securities.
  std::vector<ms::SecurityIdentityInput> identities;
  // Stays empty when no series has bars. The plain string comparison finds the latest date because
  // the sessions are zero-padded year-month-day text.
  std::string latest;
  for (const RandomSeries& s : cohort) {
    identities.push_back({s.symbol, s.name, "main"});
    if (!s.bars.empty() && s.bars.back().session > latest) latest = s.bars.back().session;
  }
  auto universe = store->ingest_security_universe("sina-finance-permissioned", latest, 1700000000000,
                                                  ashare::digest::sha256_digest("seed universe"), identities);
  if (!universe) throw std::runtime_error(universe.error().message());
  for (const RandomSeries& s : cohort) {
    // Such a series keeps its identity in the universe but gets no history; the front() and back()
    // calls below need at least one bar.
    if (s.bars.empty()) continue;
    std::vector<ms::HistoricalDailyBarInput> bars;
    // The first bar has no earlier close, so its own open stands in; from then on each bar takes
    // the close before it.
    double previous_close = s.bars.front().open;
    for (const auto& b : s.bars) {
      const std::string row = s.symbol + " " + b.session + " " + tessary::json::format_double(b.close);
      bars.push_back(
          {b.session, b.open, b.high, b.low, b.close, previous_close, b.volume, ashare::digest::sha256_digest(row)});
      previous_close = b.close;
    }
    const ms::SecurityIdentity security{"sina-finance-permissioned",
                                        s.symbol,
                                        s.name,
                                        "main",
                                        s.bars.front().session,
                                        s.bars.back().session,
                                        ashare::digest::sha256_digest(s.symbol)};
    auto ingested =
        store->ingest_symbol_history("sina-finance-permissioned", security, s.bars.back().session, 1700000000000,
                                     ashare::digest::sha256_digest("seed " + s.symbol), bars);
    if (!ingested) throw std::runtime_error(ingested.error().message());
  }
  store->close();
}

std::string actions_bundle(const RandomSeries& series) {
  tessary::json::Value rows{tessary::json::Array{}};
  auto row = [](const std::string& session) {
    tessary::json::Value r;
    r.set("effective_session", session);
    r.set("factor", 1.0);
    return r;
  };
  // Sessions {A, B} give the rows 1900-01-01, A, B, A: the first session is repeated on purpose at
  // the end, so a reader of the bundle meets duplicate and unsorted rows. The factor is 1.0 in
  // every row.
  rows.push_back(row("1900-01-01"));
  for (const std::string& session : series.adjustment_sessions) rows.push_back(row(session));
  if (!series.adjustment_sessions.empty()) rows.push_back(row(series.adjustment_sessions.front()));
  tessary::json::Value factors;
  factors.set("rows", std::move(rows));
  tessary::json::Value bundle;
  bundle.set("contract", "kestrane.sina-actions-evidence-bundle.v1");
  bundle.set("symbol", series.symbol);
  bundle.set("qfq_factors", std::move(factors));
  return tessary::json::write_indented(bundle, 2) + "\n";
}

}  // namespace tests::learning_reference
