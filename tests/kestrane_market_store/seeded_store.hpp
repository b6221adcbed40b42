// Shared set-up of the plan, sync and bootstrap tests: stores seeded with a
// cached universe (written with the store library itself, not through the
// program under test), quote-list lines, scenarios for the fake upstream, and
// a watcher that records the lease owner in force at each request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ashare/market_store/market_store.hpp"
#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace market_store_e2e {

namespace fs = std::filesystem;
namespace json = tessary::json;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::get_route;
using tests::support::expect_aborted_with;
using tests::support::ProgramResult;

inline constexpr std::string_view provider = "sina-finance-permissioned";
inline constexpr std::string_view quote_host = "/hq.sinajs.cn";
inline constexpr std::string_view kline_host = "/quotes.sina.cn";

inline std::string fixture(std::string_view relative) {
  return std::string(KESTRANE_FIXTURES_DIR) + "/" + std::string(relative);
}

// "sh600000", "sh600001", ...: valid symbols, already in the store's order.
inline std::vector<std::string> numbered_symbols(int count, int first = 600000) {
  std::vector<std::string> symbols;
  for (int i = 0; i < count; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "sh%06d", first + i);
    symbols.emplace_back(text);
  }
  return symbols;
}

inline std::string joined(const std::vector<std::string>& symbols, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) out += separator;
    out += symbols[i];
  }
  return out;
}

inline ashare::market_store::MarketStore open_or_fail(const fs::path& db) {
  auto store = ashare::market_store::MarketStore::open(db.string());
  if (!store) ADD_FAILURE() << "cannot open " << db << ": " << store.error().message();
  return std::move(*store);
}

// A cached universe of the Sina provider, as a universe ingest leaves it.
inline void seed_universe(const fs::path& db, const std::vector<std::string>& symbols) {
  auto store = open_or_fail(db);
  if (symbols.empty()) return;
  std::vector<ashare::market_store::SecurityIdentityInput> identities;
  for (const auto& symbol : symbols) identities.push_back({symbol, "Name of " + symbol, "main"});
  auto stored = store.ingest_security_universe(provider, "2024-06-13", 1718000000000, "sha256:" + std::string(64, 'a'),
                                               identities);
  ASSERT_TRUE(stored) << stored.error().message();
}

// A commit row for a session, with no bars behind it.
inline void seed_commit(const fs::path& db, std::string_view session) {
  auto store = open_or_fail(db);
  auto done = store.exec("seed session commit",
                         "INSERT INTO session_commit VALUES ('sina-finance-permissioned', 'daily', '" +
                             std::string(session) + "', 3, 3, 'sha256:" + std::string(64, 'b') +
                             "', 'committed', 1718000000001)");
  ASSERT_TRUE(done) << done.error().message();
}

// One quote-list line as Sina sends it: a GBK name, the 31 market fields and
// the trailing "00".
inline std::string quote_line(std::string_view symbol, std::string_view session = "2024-06-14",
                              std::string_view time = "15:00:02") {
  std::string line = "var hq_str_" + std::string(symbol) + "=\"";
  line += "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0";  // a bank's name in GBK
  line += ",10.120,10.080,10.250,10.300,10.050,10.240,10.250,35123400,359876543.210";
  for (int i = 0; i < 20; ++i) line += "," + std::to_string(100 + i);
  line += "," + std::string(session) + "," + std::string(time) + ",00,\";\n";
  return line;
}

inline std::string quote_body(const std::vector<std::string>& symbols) {
  std::string body;
  for (const auto& symbol : symbols) body += quote_line(symbol);
  return body;
}

// Scenario pieces.
inline json::Value response_file(const fs::path& body_file, int delay_ms = 0) {
  json::Value response;
  response.set("headers", json::Array{json::Array{"Content-Type", "application/javascript; charset=GBK"}});
  response.set("body_file", body_file.string());
  if (delay_ms > 0) response.set("delay_ms", delay_ms);
  return response;
}
inline json::Value response_status(int status, int delay_ms = 0) {
  json::Value response;
  response.set("status", status);
  response.set("body", "busy");
  if (delay_ms > 0) response.set("delay_ms", delay_ms);
  return response;
}
inline std::string quote_target(const std::vector<std::string>& symbols) {
  return std::string(quote_host) + "/list=" + joined(symbols);
}
inline std::string kline_target(std::string_view symbol, int sessions) {
  return std::string(kline_host) + "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=" +
         std::string(symbol) + "&scale=240&ma=no&datalen=" + std::to_string(sessions);
}

inline FakeUpstream start_upstream(json::Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  if (!upstream) {
    ADD_FAILURE() << upstream.error().message();
    std::abort();
  }
  return std::move(*upstream);
}

using tests::fake_upstream::logged;
using tests::fake_upstream::logged_targets;

inline ProgramResult run_store(const std::vector<std::string>& args, const FakeUpstream* upstream = nullptr) {
  tests::support::Environment env;
  env["KESTRANE_UPSTREAM"] = upstream ? std::optional<std::string>(upstream->base_url()) : std::nullopt;
  return tests::support::run_program("kestrane_market_store", args, {}, env);
}

inline void expect_success(const ProgramResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

inline json::Value parse_or_fail(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not one JSON document: " << text;
    return {};
  }
  return std::move(*value);
}

inline std::vector<std::string> member_names(const json::Value& object) {
  std::vector<std::string> names;
  if (object.is_object())
    for (const auto& member : object.as_object()) names.emplace_back(member.name);
  return names;
}

inline std::string lease_owner(const fs::path& db) {
  auto rows = tests::support::sqlite_rows(db, "SELECT lease_owner FROM provider_rate_limit");
  return rows.size() == 1 && rows[0][0] ? *rows[0][0] : std::string("<no lease row>");
}

// Runs `program` and records, for each request the fake upstream receives,
// the lease owner that the store holds at that moment. Every request is taken
// right after its lease, and the next lease only after the reply, so with the
// replies delayed the owner seen is the one of the request's own lease.
inline std::vector<std::string> owners_per_request(const fs::path& db, const FakeUpstream& upstream,
                                                   const std::function<void()>& program) {
  std::vector<std::string> owners;
  std::atomic<bool> done = false;
  std::thread runner([&] {
    program();
    done = true;
  });
  std::size_t seen = 0;
  for (;;) {
    const bool finished = done;
    auto requests = upstream.requests();
    if (requests && requests->size() > seen) {
      const std::string owner = lease_owner(db);
      for (; seen < requests->size(); ++seen) owners.push_back(owner);
    }
    if (finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  return owners;
}

}  // namespace market_store_e2e
