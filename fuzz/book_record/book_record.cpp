// A record-book file as the book reads it back: strict UTF-8, JSON within the
// nesting limit, then the record's keys and types. Oracle: a decoded record
// written again and decoded once more is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ashare/book_store/book_store.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace json = tessary::json;
using ashare::book_store::QuilloryRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tessary::text::valid_utf8(text)) return 0;
  auto value = json::parse(text, json::default_max_depth);
  if (!value) return 0;
  auto record = json::from_json<QuilloryRecord>(*value, "");
  if (!record) return 0;
  auto again = json::parse(json::write_indented(json::to_json(*record), 2), json::default_max_depth);
  if (!again) __builtin_trap();
  auto back = json::from_json<QuilloryRecord>(*again, "");
  if (!back || !(*back == *record)) __builtin_trap();
  return 0;
}
