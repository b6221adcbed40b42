// The backfill's selection, as any file may hold it. Oracle: a cohort taken is
// every candidate's symbol in order, 1 to 100 of them, each a distinct "sh" or
// "sz" symbol; a cohort refused never is that.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "tessary/json/json.hpp"

namespace backfill = ashare::cninfo_backfill;
namespace json = tessary::json;

namespace {

// Whether the document names a cohort, judged apart from the reader.
bool names_a_cohort(const json::Value& document) {
  if (!document.is_object()) return false;
  const json::Value* contract = document.find("contract");
  const json::Value* candidates = document.find("candidates");
  if (contract == nullptr || !contract->is_string() || candidates == nullptr || !candidates->is_array()) return false;
  if (contract->as_string() != backfill::cohort_contract && contract->as_string() != backfill::queue_contract)
    return false;
  const json::Array& list = candidates->as_array();
  if (list.empty() || list.size() > 100) return false;
  std::unordered_set<std::string> seen;
  for (const json::Value& candidate : list) {
    const json::Value* symbol = candidate.is_object() ? candidate.find("symbol") : nullptr;
    if (symbol == nullptr || !symbol->is_string()) return false;
    const std::string text(symbol->as_string());
    if (text.size() != 8 || (text.substr(0, 2) != "sh" && text.substr(0, 2) != "sz")) return false;
    for (char c : text.substr(2))
      if (c < '0' || c > '9') return false;
    if (!seen.insert(text).second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), 1024);
  if (!document) return 0;
  auto cohort = backfill::selection_symbols(*document);
  if (cohort.has_value() != names_a_cohort(*document)) __builtin_trap();
  if (!cohort) return 0;
  const json::Array& list = document->find("candidates")->as_array();
  if (cohort->symbols.size() != list.size()) __builtin_trap();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].find("symbol")->as_string() != cohort->symbols[i]) __builtin_trap();
  return 0;
}
