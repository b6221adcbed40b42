// The Sina K-line reply over any bytes, and the daily-history document built
// from the bars it yields. Oracles: the reply read by a second JSON reader
// (nlohmann-json) and the bar rule stated apart (an array of objects whose
// six members are strings; none empty; a day of ten UTF-16 units; no field
// blank); the document through its writer and reader unchanged, and its
// normalisation keeping one bar per ascending session after the first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "fuzz/second_reader.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace sina = ashare::sina_provider;
namespace json = tessary::json;
using fuzz::check;

namespace {

constexpr const char* bar_members[] = {"day", "open", "high", "low", "close", "volume"};

// UTF-16 units of strict UTF-8: one per code point, two above U+FFFF.
std::size_t utf16_units(const std::string& s) {
  std::size_t units = 0;
  for (unsigned char b : s) {
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// The outcome the bar rule gives for the reply as the second reader read it:
// the failure text, or "" for bars.
std::string expected_outcome(const fuzz::Second& reply) {
  if (!reply.is_array()) return "Sina daily history contains an invalid bar";
  for (const auto& bar : reply) {
    if (!bar.is_object()) return "Sina daily history contains an invalid bar";
    for (const char* member : bar_members) {
      if (!bar.contains(member) || !bar[member].is_string()) return "Sina daily history contains an invalid bar";
    }
  }
  if (reply.empty()) return "Sina returned no daily history";
  for (const auto& bar : reply) {
    if (utf16_units(bar["day"].get<std::string>()) != 10) return "Sina daily history bar is incomplete";
    for (const char* member : bar_members) {
      if (std::string_view(member) != "day" && fuzz::blank(bar[member].get<std::string>()))
        return "Sina daily history bar is incomplete";
    }
  }
  return "";
}

void check_document(const std::vector<sina::SinaDailyBar>& bars) {
  auto document = sina::daily_history_snapshot("sh600000", 1718352000000, 30, bars);
  check(document.has_value());
  const std::string text = json::write_compact(json::to_json(*document));
  const auto parsed = json::parse(text);
  check(parsed.has_value());
  const auto read = json::from_json<sina::SinaDailyHistorySnapshot>(*parsed, "");
  check(read.has_value() && *read == *document);

  constexpr std::string_view cutoff = "2024-06-13";
  const auto history = ashare::sina_store_adapter::normalize_daily_history(text, cutoff);
  if (bars.size() < 2) {
    check(!history.has_value());
    return;
  }
  bool ascending = true;
  std::vector<std::string> kept;  // the sessions after the first, through the cutoff
  for (std::size_t i = 1; i < bars.size(); ++i) {
    ascending = ascending && tessary::text::compare_text(bars[i - 1].day, bars[i].day) < 0;
    if (tessary::text::compare_text(bars[i].day, cutoff) <= 0) kept.push_back(bars[i].day);
  }
  // Bars are checked in order: a price text that is not a number (its own
  // target checks those) may come before the first session out of order.
  const bool not_numeric = !history && history.error().message().find(" is not numeric for sh600000") != std::string::npos;
  if (!ascending) {
    check(!history.has_value() &&
          (not_numeric || history.error().message() == "Sina daily history sessions are not ascending"));
    return;
  }
  if (!history) {
    check(not_numeric || kept.empty());
    return;
  }
  check(history->symbol == "sh600000" && history->bars.size() == kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) check(history->bars[i].session == kept[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bars = sina::decode_sina_daily_history(text);
  const fuzz::Second reply = fuzz::second_parse(text);

  const auto parsed = json::parse(text);
  if (!parsed) {
    check(!bars.has_value() && bars.error().message() == "Sina daily history is not valid JSON");
    return 0;
  }
  if (reply.is_discarded()) {
    check(fuzz::refused_by_second(text));
    return 0;
  }
  const std::string expected = expected_outcome(reply);
  if (!expected.empty()) {
    check(!bars.has_value() && bars.error().message() == expected);
    return 0;
  }
  check(bars.has_value() && bars->size() == reply.size());
  for (std::size_t i = 0; i < bars->size(); ++i) {
    const sina::SinaDailyBar& bar = (*bars)[i];
    const auto& other = reply[i];
    check(bar.day == other["day"].get<std::string>() && bar.open == other["open"].get<std::string>() &&
          bar.high == other["high"].get<std::string>() && bar.low == other["low"].get<std::string>() &&
          bar.close == other["close"].get<std::string>() && bar.volume == other["volume"].get<std::string>());
  }
  check_document(*bars);
  return 0;
}
