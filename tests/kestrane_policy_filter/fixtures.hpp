// Fixture builders for the policy filter's end-to-end tests: a market store
// seeded row by row, an enrichment root and a regime root written file by
// file in the shapes the enrichment import and the regime programs leave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/market_store/market_store.hpp"

namespace policy_filter_e2e {

inline constexpr std::string_view provider = "sina-finance-permissioned";

// One stored security: its identity row, a history cursor and its bars.
struct StoredSecurity {
  std::string symbol;
  std::string name;
  std::string board = "main";
  // Bars end on `last_session` and go back one calendar day each; the newest
  // `amount_sessions` of them carry `amount`, the others no amount.
  int bars = 0;
  int amount_sessions = 0;
  double amount = 0;
  std::string last_session = "2024-12-23";
  // The cursor, when there is one (bars_stored is the number of bars).
  bool cursor = true;
  std::string cursor_session = "2024-12-23";
};

// Writes the securities into a store at `db` (created at the current schema
// version), bypassing the ingest checks so the filter sees exactly these rows.
void seed_store(const std::filesystem::path& db, const std::vector<StoredSecurity>& securities);

// Runs one SQL script on the store (to break a table for a failure test).
void alter_store(const std::filesystem::path& db, std::string_view sql);

// The "YYYY-MM-DD" that lies `days` calendar days before `session`.
std::string days_before(std::string_view session, int days);

// One announcement of a disclosure bundle; `title_gbk` are the raw GBK bytes.
struct Announcement {
  std::string id;
  std::string date;
  std::string title_gbk;
};

// An enrichment root, written file by file.
class EnrichmentRoot {
 public:
  explicit EnrichmentRoot(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& path() const { return root_; }

  void fundamentals(std::string_view symbol, double cap, std::string_view quote_session) const;
  void actions(std::string_view symbol, int conflicts, bool pledging_unavailable) const;
  void disclosures(std::string_view symbol, const std::vector<Announcement>& announcements) const;
  // The batch holds, for each symbol, its amount fact (when given) and the
  // aggregate-quote fact; `failures` are acquisition failure lines.
  struct Access {
    std::string symbol;
    std::optional<double> amount;
    bool quote = true;
  };
  void accessibility(const std::vector<Access>& evidence, const std::vector<std::string>& failures = {}) const;
  // Any file under the root, as given.
  void raw(std::string_view relative, std::string_view bytes) const;

 private:
  std::filesystem::path root_;
};

// A regime root holding the three saved documents.
void write_regime_root(const std::filesystem::path& root, double breadth_share, bool breadth_complete,
                       const std::vector<std::pair<double, double>>& proxies_close_and_average,
                       std::string_view benchmark_session, bool benchmark_complete);

}  // namespace policy_filter_e2e
