// The CNInfo security directory, as a response or a stored copy may hold it,
// resolved for two symbols. Oracle: a resolution exists exactly when the list
// holds the symbol once among well-formed records, and what it records is that
// record and the digest of the whole text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace cninfo = ashare::cninfo_provider;
namespace json = tessary::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view symbol : {"600000", "000001"}) {
    auto record = cninfo::security_resolution_evidence(symbol, 1, text);
    if (!record) {
      if (record.error().message() == "CNInfo symbol is absent from stockList") {
        auto parsed = json::parse(text, 1024);
        if (!parsed) __builtin_trap();
        for (const json::Value& item : parsed->find("stockList")->as_array())
          if (item.find("code")->as_string() == symbol) __builtin_trap();
      }
      continue;
    }
    if (record->symbol != symbol || record->raw_record.find("code")->as_string() != symbol) __builtin_trap();
    if (!cninfo::valid_org_id(record->org_id)) __builtin_trap();
    if (record->payload.source_digest != ashare::digest::sha256_digest(text)) __builtin_trap();
    auto parsed = json::parse(text, 1024);
    if (!parsed) __builtin_trap();
    int matches = 0;
    for (const json::Value& item : parsed->find("stockList")->as_array())
      if (item.find("code")->as_string() == symbol) ++matches;
    if (matches != 1) __builtin_trap();
    const std::string written = json::write_compact(json::to_json(*record));
    if (!json::parse(written)) __builtin_trap();
  }
  return 0;
}
