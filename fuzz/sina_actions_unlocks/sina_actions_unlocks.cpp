// The unlock page decoder on arbitrary bytes, and the row scanner under it
// against a plain reading of the row rule: unbounded searches, one after
// another, as the rule is written. The scanner bounds each search to the row
// or region it must fall in, which has to give the same rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"

namespace sap = ashare::sina_actions_provider;

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::vector<sap::HtmlRow> plain_rows(std::string_view body, std::size_t start, std::size_t end) {
  std::vector<sap::HtmlRow> rows;
  std::size_t position = start;
  while (true) {
    std::size_t open = body.find("<tr", position);
    if (open == npos || open >= end) break;
    std::size_t close = body.find("</tr>", open);
    if (close == npos || close > end) break;
    sap::HtmlRow cells;
    std::size_t cursor = open;
    while (true) {
      std::size_t td = body.find("<td", cursor);
      if (td == npos || td >= close) break;
      std::size_t gt = body.find('>', td);
      if (gt == npos) break;
      std::size_t td_close = body.find("</td>", gt);
      if (td_close == npos || td_close > close) break;
      cells.push_back(sap::ascii_text(body, gt + 1, td_close));
      cursor = td_close + 5;
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
    position = close + 5;
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // The plain reading is quadratic; keep the comparison to inputs it can take.
  if (size <= 64 * 1024 && sap::html_rows(body, 0, size) != plain_rows(body, 0, size)) __builtin_trap();

  sap::FetchedPage page{
      "https://vip.stock.finance.sina.com.cn/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol=sh600000",
      "text/html", std::move(body)};
  auto decoded = sap::parse_unlocks(page, "sh600000", 1);
  if (!decoded) return 0;
  for (const sap::SinaRestrictedUnlock& row : decoded->rows) {
    if (!ashare::evidence::session_date_form(row.unlock_date)) __builtin_trap();
    if (sap::normalized_number(row.unlocked_shares_ten_thousand) != row.unlocked_shares_ten_thousand) __builtin_trap();
    if (row.announcement_date && !ashare::evidence::session_date_form(*row.announcement_date)) __builtin_trap();
  }
  if (decoded->rows.empty() != !decoded->source.source_effective_at.has_value()) __builtin_trap();
  return 0;
}
