// A saved permissioned snapshot document over any bytes, as the market store's
// ingest commands read it: the document, its security universe and its daily
// session. Oracles: a document read is written and read again unchanged; both
// normalisations refuse what the document reader refuses, with its text; the
// universe is one identity per row, in row order, and the session's bars come
// from rows in row order, one at most per row; both are dated by the
// document's YYYYMMDD session.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "fuzz/fuzz.hpp"
#include "tessary/json/json.hpp"

namespace adapter = ashare::sina_store_adapter;
namespace json = tessary::json;
using fuzz::check;

namespace {

std::string dashed(std::string_view yyyymmdd) {
  if (yyyymmdd.size() != 8) return "";
  for (char c : yyyymmdd)
    if (c < '0' || c > '9') return "";
  return std::string(yyyymmdd.substr(0, 4)) + "-" + std::string(yyyymmdd.substr(4, 2)) + "-" +
         std::string(yyyymmdd.substr(6, 2));
}

std::optional<std::string_view> row_text(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = adapter::decode_permissioned_snapshot(text);
  const auto universe = adapter::normalize_permissioned_universe(text);
  const auto session = adapter::normalize_permissioned_snapshot(text);
  if (!document) {
    check(!universe.has_value() && universe.error() == document.error());
    check(!session.has_value() && session.error() == document.error());
    return 0;
  }

  const auto reread = adapter::decode_permissioned_snapshot(json::write_compact(json::to_json(*document)));
  check(reread.has_value() && *reread == *document);

  const std::string day = dashed(document->source_effective_session);
  if (universe) {
    check(!day.empty() && universe->session == day);
    check(universe->identities.size() == document->rows.size());
    for (std::size_t i = 0; i < document->rows.size(); ++i) {
      const auto symbol = row_text(document->rows[i], "symbol");
      check(symbol && *symbol == universe->identities[i].symbol);
    }
  }
  if (session) {
    check(!day.empty() && session->session == day && session->dataset == "daily");
    check(session->bars.size() <= document->rows.size());
    std::size_t row = 0;
    for (const auto& bar : session->bars) {
      while (row < document->rows.size() && !(row_text(document->rows[row], "symbol") &&
                                              *row_text(document->rows[row], "symbol") == bar.symbol))
        ++row;
      check(row < document->rows.size());
      ++row;
    }
  }
  return 0;
}
