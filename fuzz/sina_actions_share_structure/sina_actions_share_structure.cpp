// The share-structure page decoder on arbitrary bytes: every change has a
// shape-checked date made from eight digits, and counts that are cleaned
// numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"

namespace sap = ashare::sina_actions_provider;

namespace {

// Runs arbitrary bytes through parse_share_structure under a fixed page address and checks the
// changes it yields. A refusal of any kind is accepted; a success must hold at least one change,
// well-formed dates and counts that cleaning leaves as they are. An absent count passes.
void check_number(const std::optional<std::string>& number) {
  if (number && sap::normalized_number(*number) != *number) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sap::FetchedPage page{"https://vip.stock.finance.sina.com.cn/corp/go.php/vCI_StockStructure/stockid/600000.phtml",
                        "text/html", std::string(reinterpret_cast<const char*>(data), size)};
  auto decoded = sap::parse_share_structure(page, 1);
  if (!decoded) return 0;
  // Ruling out an empty list first is also what makes front() valid at the end.
  if (decoded->changes.empty() || decoded->reason_encoding != "gbk-raw-only") __builtin_trap();
  for (const sap::SinaShareChange& change : decoded->changes) {
    if (!ashare::evidence::session_date_form(change.effective_date)) __builtin_trap();
    if (change.announcement_date && !ashare::evidence::session_date_form(*change.announcement_date)) __builtin_trap();
    check_number(change.total_shares_ten_thousand);
    check_number(change.circulating_a_shares_ten_thousand);
    check_number(change.restricted_a_shares_ten_thousand);
  }
  // The source date is tied to the first change as listed. The order of the changes themselves is
  // not tested here.
  if (decoded->source.source_effective_at != decoded->changes.front().effective_date) __builtin_trap();
  return 0;
}
