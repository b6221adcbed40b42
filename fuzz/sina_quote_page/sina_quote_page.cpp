// One market-centre spot page over any bytes, and the permissioned snapshot
// document and security universe made of its rows. Oracles: the page read by a
// second JSON reader (nlohmann-json) and the row rule stated apart (null for no
// rows, or an array of objects whose symbol, code, name, trade and ticktime are
// strings, all but trade not blank), rows kept exactly; the universe one identity per row with
// the board of its symbol's prefix, or the first row without one refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "fuzz/second_reader.hpp"
#include "tessary/json/json.hpp"

namespace sina = ashare::sina_provider;
namespace json = tessary::json;
using fuzz::check;

namespace {

std::string expected_outcome(const fuzz::Second& page) {
  if (!page.is_array()) return "Sina response is not a quote array";
  for (const auto& row : page) {
    if (!row.is_object()) return "Sina quote row is missing required fields";
    for (const char* key : {"symbol", "code", "name", "trade", "ticktime"})
      if (!row.contains(key) || !row[key].is_string()) return "Sina quote row is missing required fields";
    for (const char* key : {"symbol", "code", "name", "ticktime"})
      if (fuzz::blank(row[key].get<std::string>())) return "Sina quote row contains a blank identity";
  }
  return "";
}

std::string board_of(std::string_view symbol) {
  if (symbol.starts_with("sh68")) return "star";
  if (symbol.starts_with("sh60") || symbol.starts_with("sz00")) return "main";
  if (symbol.starts_with("sz30")) return "chinext";
  if (symbol.starts_with("bj")) return "bse";
  return "";
}

void check_universe(const json::Array& rows) {
  auto document = sina::permissioned_snapshot("20240614", 1718352000000, 30, rows);
  if (rows.empty()) {
    check(!document.has_value() && document.error().message() == "Sina snapshot must contain quote rows");
    return;
  }
  check(document.has_value());
  const std::string text = json::write_compact(json::to_json(*document));
  const auto universe = ashare::sina_store_adapter::normalize_permissioned_universe(text);
  for (const json::Value& row : rows) {
    const std::string symbol(row.find("symbol")->as_string());
    if (board_of(symbol).empty()) {
      check(!universe.has_value() && universe.error().message() == "unsupported A-share symbol " + symbol);
      return;
    }
  }
  check(universe.has_value() && universe->identities.size() == rows.size() && universe->session == "2024-06-14");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& identity = universe->identities[i];
    const std::string_view symbol = rows[i].find("symbol")->as_string();
    check(identity.symbol == symbol && identity.name == rows[i].find("name")->as_string() &&
          identity.board == board_of(symbol));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rows = sina::decode_sina_quote_page(text);
  const auto parsed = json::parse(text);
  if (!parsed) {
    check(!rows.has_value() && rows.error().message() == "Sina response is not valid JSON");
    return 0;
  }
  const fuzz::Second page = fuzz::second_parse(text);
  if (page.is_discarded()) {
    check(fuzz::refused_by_second(text));
    return 0;
  }
  // The market centre's answer past the last page: a page without rows.
  if (page.is_null()) {
    check(rows.has_value() && rows->empty());
    check_universe(*rows);
    return 0;
  }
  const std::string expected = expected_outcome(page);
  if (!expected.empty()) {
    check(!rows.has_value() && rows.error().message() == expected);
    return 0;
  }
  check(rows.has_value() && fuzz::same_value(json::Value(*rows), page));
  check_universe(*rows);
  return 0;
}
