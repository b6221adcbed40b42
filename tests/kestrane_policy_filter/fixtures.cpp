/*
 * Builds the on-disk input of the filter's tests: rows put into a market store by one SQL script,
 * and JSON documents under an enrichment root and a regime root. The store functions open the
 * database, run a script and close it again, so the tested program can open the same path
 * afterwards. The bundle writers assemble a JSON value in memory and pass it to write_json, while
 * raw takes bytes as they are, which lets a test place broken text where a bundle belongs.
 * ASSERT_TRUE leaves only the helper it stands in, so after a failed seeding the calling test
 * still runs on.
 */
#include "tests/kestrane_policy_filter/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/support/support.hpp"

namespace policy_filter_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using ashare::market_store::MarketStore;

// Wraps text as an SQL string literal and doubles each single quote inside it: O'Neil becomes
// 'O''Neil'. Other bytes, UTF-8 names included, pass through unchanged.
std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// The result is pasted into SQL without quotes. std::to_string would round to six decimals, so the
// JSON library's formatter is used.
std::string number(double value) { return json::format_double(value); }

// Nothing in these builders creates the fundamentals, actions and similar directories, so missing
// parents are left to write_file.
void write_json(const fs::path& path, const json::Value& value) {
  tests::support::write_file(path, json::write_indented(value) + "\n");
}

}  // namespace

// Reads the digits at fixed positions 0, 5 and 8 without checking the separators; std::stoi throws
// if a part does not start with a number.
std::string days_before(std::string_view session, int days) {
  using namespace std::chrono;
  const int y = std::stoi(std::string(session.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(session.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(session.substr(8, 2))));
  // Day arithmetic needs the sys_days form; converting back gives a real date across month ends,
  // so 2024-12-02 less 5 days is 2024-11-27.
  const year_month_day date{sys_days{year{y} / month{m} / day{d}} - std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// All rows go into a single transaction, so SQLite does not commit after each of the hundreds of
// inserts.
void seed_store(const fs::path& db, const std::vector<StoredSecurity>& securities) {
  auto store = MarketStore::open(db.string());
  ASSERT_TRUE(store) << store.error().message();
  std::string sql = "BEGIN;\n";
  for (const StoredSecurity& s : securities) {
    // These values are positional and must follow the column order of security_master; the inserts
    // below name their columns instead.
    sql += "INSERT INTO security_master VALUES (" + sql_quote(provider) + ", " + sql_quote(s.symbol) + ", " +
           sql_quote(s.name) + ", " + sql_quote(s.board) + ", '2024-01-02', " + sql_quote(s.last_session) +
           ", 'sha256:seed');\n";
    // Bars are written newest first. With 130 bars and 20 amount sessions, i = 0 to 19 covers
    // 2024-12-23 back to 2024-12-04 with an amount, and i = 129 is 2024-08-16 without one.
    for (int i = 0; i < s.bars; ++i) {
      // An absent amount is stored as 0 together with amount_available 0; the flag is what tells
      // it from a real zero.
      const bool with_amount = i < s.amount_sessions;
      sql += "INSERT INTO daily_bar (provider, symbol, session, revision, open, high, low, close, previous_close, "
             "volume, amount, retrieved_at_unix_ms, source_digest, row_digest, amount_available) VALUES (" +
             sql_quote(provider) + ", " + sql_quote(s.symbol) + ", " + sql_quote(days_before(s.last_session, i)) +
             ", 1, 10, 11, 9, 10, 10, 1000, " + number(with_amount ? s.amount : 0) + ", 1734940000000, " +
             "'sha256:seed', " + sql_quote(ashare::digest::sha256_digest(s.symbol + std::to_string(i))) + ", " +
             (with_amount ? "1" : "0") + ");\n";
    }
    // Without a cursor no row is written at all. The cursor's session is a separate field and may
    // differ from the last bar's.
    if (s.cursor)
      sql += "INSERT INTO symbol_history_cursor (provider, symbol, last_complete_session, bars_stored, "
             "retrieved_at_unix_ms, source_digest, status) VALUES (" +
             sql_quote(provider) + ", " + sql_quote(s.symbol) + ", " + sql_quote(s.cursor_session) + ", " +
             std::to_string(s.bars) + ", 1734940000000, 'sha256:seed', 'complete');\n";
  }
  sql += "COMMIT;\n";
  auto done = store->exec("seed policy filter store", sql);
  ASSERT_TRUE(done) << done.error().message();
  store->close();
}

// Runs after seed_store, whose inserts need the original columns. The script is sent as given,
// with no transaction added.
void alter_store(const fs::path& db, std::string_view sql) {
  auto store = MarketStore::open(db.string());
  ASSERT_TRUE(store) << store.error().message();
  auto done = store->exec("alter policy filter store", sql);
  ASSERT_TRUE(done) << done.error().message();
  store->close();
}

void EnrichmentRoot::fundamentals(std::string_view symbol, double cap, std::string_view quote_session) const {
  json::Value doc{json::Object{}};
  doc.set("contract", json::Value("kestrane.sina-fundamentals-bundle.v1"));
  doc.set("symbol", json::Value(symbol));
  // set returns a reference to the stored member, so nested values are filled in place. Throughout
  // these writers such a reference is finished with before its container gets another element,
  // which could move it.
  json::Value& valuation = doc.set("valuation", json::Value(json::Object{}));
  valuation.set("circulating_market_cap", json::Value(cap));
  valuation.set("quote_effective_session", json::Value(quote_session));
  write_json(root_ / "fundamentals" / (std::string(symbol) + ".json"), doc);
}

// Both arrays are written even when empty. Only the number of conflicts varies; each entry is the
// same text.
void EnrichmentRoot::actions(std::string_view symbol, int conflicts, bool pledging_unavailable) const {
  json::Value doc{json::Object{}};
  doc.set("contract", json::Value("kestrane.sina-actions-evidence-bundle.v1"));
  json::Value& list = doc.set("conflicts", json::Value(json::Array{}));
  for (int i = 0; i < conflicts; ++i) list.push_back(json::Value("share-bonus"));
  json::Value& unavailable = doc.set("unavailable_categories", json::Value(json::Array{}));
  if (pledging_unavailable) unavailable.push_back(json::Value("structured-equity-pledging"));
  write_json(root_ / "actions" / (std::string(symbol) + ".json"), doc);
}

void EnrichmentRoot::disclosures(std::string_view symbol, const std::vector<Announcement>& announcements) const {
  json::Value records{json::Array{}};
  for (const Announcement& a : announcements) {
    json::Value record{json::Object{}};
    record.set("announcement_id", json::Value(a.id));
    record.set("publication_date", json::Value(a.date));
    record.set("detail_uri", json::Value("https://vip.stock.finance.sina.com.cn/corp/view/" + a.id));
    record.set("title_encoding", json::Value("gbk"));
    // Raw GBK bytes are not valid UTF-8 and cannot stand in a JSON string, hence base64. The
    // digest on the next line covers the raw bytes, not the encoded text.
    record.set("raw_title_base64", json::Value(tessary::text::base64_encode(a.title_gbk)));
    record.set("raw_title_digest", json::Value(ashare::digest::sha256_digest_bytes(a.title_gbk)));
    records.push_back(std::move(record));
  }
  json::Value doc{json::Object{}};
  doc.set("contract", json::Value("kestrane.sina-disclosure-news-bundle.v1"));
  json::Value& pages = doc.set("announcement_pages", json::Value(json::Array{}));
  json::Value& page = pages.push_back(json::Value(json::Object{}));
  page.set("records", std::move(records));
  write_json(root_ / "disclosures" / (std::string(symbol) + ".json"), doc);
}

// One file serves all symbols, so a single call must carry the whole batch.
void EnrichmentRoot::accessibility(const std::vector<Access>& evidence, const std::vector<std::string>& failures) const {
  json::Value doc{json::Object{}};
  doc.set("contract", json::Value("kestrane.sina-accessibility-evidence-batch.v1"));
  json::Value& list = doc.set("evidence", json::Value(json::Array{}));
  for (const Access& a : evidence) {
    json::Value& entry = list.push_back(json::Value(json::Object{}));
    entry.set("symbol", json::Value(a.symbol));
    json::Value& facts = entry.set("observed_facts", json::Value(json::Array{}));
    // A missing amount or quote is expressed by leaving its fact out, never by a null or false
    // value.
    if (a.amount) {
      json::Value& fact = facts.push_back(json::Value(json::Object{}));
      fact.set("metric", json::Value("amount"));
      fact.set("value", json::Value(*a.amount));
    }
    if (a.quote) {
      json::Value& fact = facts.push_back(json::Value(json::Object{}));
      fact.set("metric", json::Value("aggregate_quote_present"));
      fact.set("value", json::Value(true));
    }
  }
  json::Value& failure_list = doc.set("acquisition_failures", json::Value(json::Array{}));
  for (const std::string& f : failures) failure_list.push_back(json::Value(f));
  write_json(root_ / "accessibility" / "selected-batch.json", doc);
}

void EnrichmentRoot::raw(std::string_view relative, std::string_view bytes) const {
  tests::support::write_file(root_ / std::string(relative), bytes);
}

void write_regime_root(const fs::path& root, double breadth_share, bool breadth_complete,
                       const std::vector<std::pair<double, double>>& proxies_close_and_average,
                       std::string_view benchmark_session, bool benchmark_complete) {
  json::Value breadth{json::Object{}};
  breadth.set("contract", json::Value("kestrane.full-market-breadth-evidence.v1"));
  breadth.set("advancing_share_of_directional", json::Value(breadth_share));
  breadth.set("component_complete", json::Value(breadth_complete));
  write_json(root / "breadth.json", breadth);

  json::Value broad{json::Object{}};
  broad.set("contract", json::Value("kestrane.sina-broad-market-evidence.v1"));
  json::Value& proxies = broad.set("proxies", json::Value(json::Array{}));
  // Each pair is (close, 60-day average): {10, 11} is a proxy closing below its average. Proxies
  // are marked complete here; only breadth and benchmark take that flag from the caller.
  for (const auto& [close, average] : proxies_close_and_average) {
    json::Value& proxy = proxies.push_back(json::Value(json::Object{}));
    proxy.set("current_close", json::Value(close));
    proxy.set("average_60d", json::Value(average));
    proxy.set("component_complete", json::Value(true));
  }
  write_json(root / "broad-market.json", broad);

  json::Value benchmark{json::Object{}};
  benchmark.set("contract", json::Value("kestrane.csi-all-share-regime-evidence.v1"));
  benchmark.set("component_complete", json::Value(benchmark_complete));
  json::Value& provenance = benchmark.set("provenance", json::Value(json::Object{}));
  provenance.set("source_effective_session", json::Value(benchmark_session));
  write_json(root / "benchmark.json", benchmark);
}

}  // namespace policy_filter_e2e
