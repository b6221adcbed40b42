// Market stores for the enrichment import's tests: a universe of the Sina
// provider and, per symbol, stored daily history with a cursor, through the
// store's own writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tests::enrichment {

struct SeededSymbol {
  std::string symbol;
  int bars = 0;                // 0: in the universe, but no history and no cursor
  double daily_growth = 0.01;  // closes grow by this fraction a session, so scores differ
};

// `count` weekdays ending on `last` ("YYYY-MM-DD", a weekday), oldest first.
std::vector<std::string> weekdays_through(std::string_view last, int count);

// Creates or extends the store at `db`: every symbol in the universe of
// "sina-finance-permissioned", and the history of each whose `bars` is above
// 0, ending on `last_session`. Any failure is a test failure.
void seed_store(const std::filesystem::path& db, const std::vector<SeededSymbol>& symbols,
                std::string_view last_session);

}  // namespace tests::enrichment
