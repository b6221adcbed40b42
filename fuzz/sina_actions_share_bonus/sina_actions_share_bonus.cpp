// The share-bonus page decoder on arbitrary bytes. Decoded rows hold only
// ASCII outside tags, shape-checked dates and cleaned non-negative numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"

namespace sap = ashare::sina_actions_provider;

namespace {

// Hands the raw input to parse_corporate_actions as the body of a fixed page and traps when a
// decoded row breaks a promise. A refused page ends the run with no look at its error. Otherwise
// each dividend and rights issue sends its fields through the small checks here, which keep no
// state, so a trap depends on the current input alone.
void check_date(const std::string& date) {
  if (!ashare::evidence::session_date_form(date)) __builtin_trap();
}
// An absent date passes. A present one is a std::string, so the call picks the overload above and
// does not recurse.
void check_date(const std::optional<std::string>& date) {
  if (date) check_date(*date);
}
void check_number(const std::string& number) {
  // Cleaned means that cleaning again changes nothing.
  if (sap::normalized_number(number) != number) __builtin_trap();
}
void check_cell_text(const std::string& text) {
  // The cast matters where char is signed: byte 0xB0 would read as -80 and slip under the 0x80
  // bound.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '<' || c == '>') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sap::FetchedPage page{"https://vip.stock.finance.sina.com.cn/corp/go.php/vISSUE_ShareBonus/stockid/600000.phtml",
                        "text/html", std::string(reinterpret_cast<const char*>(data), size)};
  auto decoded = sap::parse_corporate_actions(page, 1);
  if (!decoded) return 0;
  // One list may be empty, but a success with neither kind of row traps.
  if (decoded->dividends.empty() && decoded->rights_issues.empty()) __builtin_trap();
  for (const sap::SinaDividendAction& d : decoded->dividends) {
    check_date(d.announcement_date);
    check_number(d.bonus_shares_per_ten);
    check_number(d.capitalisation_shares_per_ten);
    check_number(d.cash_dividend_pre_tax_per_ten);
    check_cell_text(d.implementation_status);
    // The text check loops over no characters here, so emptiness needs its own test.
    if (d.implementation_status.empty()) __builtin_trap();
    check_date(d.ex_right_date);
    check_date(d.record_date);
    check_date(d.bonus_listing_date);
  }
  for (const sap::SinaRightsIssueAction& r : decoded->rights_issues) {
    check_date(r.announcement_date);
    check_number(r.rights_shares_per_ten);
    check_number(r.rights_price);
    check_number(r.base_shares);
    check_number(r.proceeds);
    check_date(r.ex_right_date);
    check_date(r.record_date);
    check_date(r.payment_start_date);
    check_date(r.payment_end_date);
    check_date(r.listing_date);
  }
  return 0;
}
