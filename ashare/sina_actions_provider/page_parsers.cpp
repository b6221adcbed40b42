// The four page decoders and the byte rules they share.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_actions_provider {

namespace json = tessary::json;

// ---- Errors ----------------------------------------------------------------------------

SinaActionsError SinaActionsError::invalid_configuration(std::string text) {
  return {Kind::InvalidConfiguration, std::move(text)};
}
SinaActionsError SinaActionsError::invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
SinaActionsError SinaActionsError::request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
SinaActionsError SinaActionsError::invalid_response(std::string text) {
  return {Kind::InvalidResponse, std::move(text)};
}

namespace {

// Compares against four fixed characters instead of calling the C library's isspace, so the locale
// has no say and bytes above 0x7F, which may be negative as char, need no conversion first.
bool is_strip_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims by narrowing the view, so the result points into the caller's bytes and must not outlive
// them. Text made up only of these spaces becomes an empty view.
std::string_view strip(std::string_view text) noexcept {
  while (!text.empty() && is_strip_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_strip_space(text.back())) text.remove_suffix(1);
  return text;
}

// The decoders build their page errors through this helper, so a page that cannot be decoded is
// reported with the kind InvalidResponse.
SinaActionsError bad_page(std::string text) { return SinaActionsError::invalid_response(std::move(text)); }

// The value of a text that normalized_number accepted.
double number_value(std::string_view cleaned) {
  double value = 0;
  // The result code is ignored because normalized_number has already parsed the same text in full.
  // Text that did not go through it could leave value at 0.
  std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value, std::chars_format::general);
  return value;
}

constexpr std::string_view table_end = "</table>";

}  // namespace

// ---- Text rules ------------------------------------------------------------------

std::optional<std::string> optional_date(std::string_view text) {
  // The check covers the shape, not the calendar: "2024-13-45" is accepted. Anything else, such as
  // "--" or an empty cell, becomes an absent date and not an error.
  if (!evidence::session_date_form(text)) return std::nullopt;
  return std::string(text);
}

// Cleans a table figure and proves that it is a number, but returns text: " 1,234.50 " gives
// "1234.50". Commas are dropped wherever they stand, so ",1,0," gives "10".
std::optional<std::string> normalized_number(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != ',') cleaned += c;
  // This view points into cleaned, which therefore has to stay alive and unchanged until the copy
  // is made at the end.
  std::string_view body = strip(cleaned);
  // Plain decimals only: no sign (a negative value is refused anyway, and "-0"
  // with it), and no "inf" or "nan" spellings, which from_chars would take.
  // Unlike evidence::finite_decimal, the table's "," separators are dropped
  // and the cleaned text is what is kept.
  if (body.empty() || !(evidence::is_ascii_digit(body.front()) || body.front() == '.')) return std::nullopt;
  double value = 0;
  // from_chars stops at the first character it cannot use and still reports success, so end must
  // be compared as well: "1.2.3" stops after "1.2" and "5%" stops before the sign.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Out of range covers literals beyond the double range; a value read from a
  // page must be finite.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  // The text is returned instead of the parsed double so that the source's precision survives, for
  // example the last zero of "4.10".
  return std::string(body);
}

// ---- Byte scanning -----------------------------------------------------------------

std::size_t find_bytes_from(std::string_view body, std::string_view needle, std::size_t from,
                            std::size_t limit) noexcept {
  // Clamping comes first because a caller may pass a very large limit, and adding the needle's
  // length to that below would wrap around.
  limit = std::min(limit, body.size());
  if (needle.empty() || from >= limit) return std::string_view::npos;
  // A match must begin before the limit but may run past it.
  std::size_t window_end = std::min(body.size(), limit + needle.size() - 1);
  // The search sees only the window, so the position found is relative to from and is shifted
  // back. With a 13-byte body, a 5-byte needle and limit 9, the window ends at 13 and a match at 8
  // is found; with limit 8 it ends at 12 and that match no longer fits.
  std::size_t found = body.substr(from, window_end - from).find(needle);
  return found == std::string_view::npos ? found : from + found;
}

bool bytes_match_at(std::string_view body, std::string_view needle, std::size_t position) noexcept {
  // The position is compared with the size before the subtraction, since the sizes are unsigned
  // and a position past the end would wrap to a huge remainder.
  return position <= body.size() && needle.size() <= body.size() - position &&
         body.compare(position, needle.size(), needle) == 0;
}

// Reduces a piece of HTML to its visible ASCII text in one pass, with in_tag remembering whether
// the current byte lies between "<" and ">". Entities such as "&nbsp;" are not decoded, and a
// start at or after the end gives an empty string.
std::string ascii_text(std::string_view body, std::size_t start, std::size_t end) {
  end = std::min(end, body.size());
  std::string out;
  bool in_tag = false;
  for (std::size_t i = start; i < end; ++i) {
    // Where char is signed, a byte such as 0xCA would be negative and pass the "< 0x80" test
    // below, so it is made unsigned first.
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && c < 0x80) {
      out += static_cast<char>(c);
    }
  }
  // Stripping comes after the tags are gone, so spaces inside nested markup go too: "<b> 1 </b>"
  // gives "1".
  return std::string(strip(out));
}

// Returns the half-open byte range from the marker to just past the first "</table>" after it. A
// missing marker and a table that is never closed both give an empty result. Passing the previous
// region's end as from steps to the next table.
std::optional<ByteRegion> table_region(std::string_view body, std::string_view marker, std::size_t from) {
  std::size_t begin = find_bytes_from(body, marker, from);
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t close = find_bytes_from(body, table_end, begin);
  if (close == std::string_view::npos) return std::nullopt;
  return ByteRegion{begin, close + table_end.size()};
}

// Collects table rows by searching for tag text, without building a document tree. Matching is
// case-sensitive, and "<tr" and "<td" are matched without their ">" so that attributes are
// allowed.
std::vector<HtmlRow> html_rows(std::string_view body, std::size_t start, std::size_t end) {
  std::vector<HtmlRow> rows;
  end = std::min(end, body.size());
  std::size_t position = start;
  while (true) {
    std::size_t row_open = find_bytes_from(body, "<tr", position, end);
    if (row_open == std::string_view::npos) break;
    // The row's "</tr>" may begin at the end position but not after it.
    std::size_t row_close = find_bytes_from(body, "</tr>", row_open, end + 1);
    // A row that is not closed within the range ends the scan, and the rows gathered so far are
    // still returned.
    if (row_close == std::string_view::npos) break;
    HtmlRow cells;
    std::size_t cursor = row_open;
    while (true) {
      // The cell searches are bounded by row_close, so a cell left open in this row cannot take
      // its closing tag from the next one.
      std::size_t cell_open = find_bytes_from(body, "<td", cursor, row_close);
      if (cell_open == std::string_view::npos) break;
      // Skips the three bytes of "<td" and finds the ">" that ends the opening tag, so attributes
      // do not become part of the cell's text.
      std::size_t content = find_bytes_from(body, ">", cell_open + 3, row_close);
      if (content == std::string_view::npos) break;
      // "</td>" must begin no later than the row's "</tr>"; the two cannot
      // begin at the same byte, so it lies strictly before.
      std::size_t cell_close = find_bytes_from(body, "</td>", content + 1, row_close);
      // Leaves only the cell loop, so cells completed earlier are kept: "<td>c</td><td>d</tr>"
      // gives one cell, "c".
      if (cell_close == std::string_view::npos) break;
      cells.push_back(ascii_text(body, content + 1, cell_close));
      cursor = cell_close + 5;
    }
    // Rows without a "<td", such as headings built from "<th", are dropped here. Callers that
    // index rows by number therefore count only rows with data cells.
    if (!cells.empty()) rows.push_back(std::move(cells));
    position = row_close + 5;
  }
  return rows;
}

std::optional<std::vector<std::string>> row_values(const HtmlRow& row, std::size_t n) {
  // The first cell is the row's label, so a row with n values has n + 1 cells: three cells with n
  // = 2 give the last two.
  if (row.size() != n + 1) return std::nullopt;
  return std::vector<std::string>(row.begin() + 1, row.end());
}

// ---- Raw evidence --------------------------------------------------------------------

SinaRawEvidence raw_evidence(const FetchedPage& page, std::optional<std::string> source_effective_at,
                             std::uint64_t retrieved_at_unix_ms) {
  // The size, the base64 text and the digest are taken from the same page.body, so together they
  // describe exactly the bytes the decoder read. The date may be absent.
  SinaRawEvidence out;
  out.source_uri = page.source_uri;
  out.media_type = page.media_type;
  out.source_effective_at = std::move(source_effective_at);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  out.payload.payload_encoding = "base64";
  // Counts the bytes before encoding: the body "abc" has size 3 although its base64 text has four
  // characters.
  out.payload.payload_size_bytes = static_cast<std::int64_t>(page.body.size());
  out.payload.raw_payload_base64 = tessary::text::base64_encode(page.body);
  out.payload.source_digest = digest::sha256_digest_bytes(page.body);
  return out;
}

// ---- Factor scripts ----------------------------------------------------------------

SinaActionsResult<SinaAdjustmentFactorEvidence> parse_factor_response(const FetchedPage& page, std::string_view kind,
                                                                    std::uint64_t retrieved_at_unix_ms) {
  // Starts the error messages, so that kind "hfq" gives "Sina hfq factors are invalid JSON".
  const std::string prefix = "Sina " + std::string(kind) + " ";
  auto fail = [&](std::string_view what) { return std::unexpected(bad_page(prefix + std::string(what))); };

  std::string_view text = page.body;
  // The check covers the whole script, so a trailing comment in another encoding refuses the page
  // even when the object itself is plain ASCII.
  if (!tessary::text::valid_utf8(text)) return fail("factors are not UTF-8");
  // Whatever stands before the first "{" is ignored, be it the variable name of the assignment or
  // a byte order mark.
  std::size_t open = text.find('{');
  if (open == std::string_view::npos) return fail("factor object is missing");
  // The script is an assignment, possibly followed by a comment: the object
  // ends at the statement's ";", else at the line's end, else at a comment.
  std::size_t close = text.find(';', open + 1);
  if (close == std::string_view::npos) close = text.find('\n', open + 1);
  if (close == std::string_view::npos) close = text.find("/*", open + 1);
  if (close == std::string_view::npos) close = text.size();
  auto parsed = json::parse(strip(text.substr(open, close - open)), json::default_max_depth);
  if (!parsed) return fail("factors are invalid JSON");

  const json::Value* total = parsed->find("total");
  const json::Value* data = parsed->find("data");
  // The null tests stand before the calls through each pointer, so this order must be kept. Both
  // members have to be present with the right JSON type.
  if (!parsed->is_object() || total == nullptr || !total->is_number() || data == nullptr || !data->is_array()) {
    return fail("factor envelope is incomplete");
  }
  // Truncated toward zero, with the 32-bit ceiling for anything larger (a
  // literal beyond the double range reads as infinity).
  double declared = total->as_double();
  // The sign is tested before truncation, otherwise -0.5 would become 0 and match an empty list. A
  // literal -0 is not below zero and passes.
  if (declared < 0) return fail("factor count is inconsistent");
  // The bounds are tested before the cast because converting a double outside the integer's range
  // is undefined. So 3.7 becomes 3, and 2147483648 becomes 2147483647. NaN fails every ordered
  // comparison and needs its own test.
  std::int64_t count = std::isnan(declared)                      ? 0
                       : declared >= 2147483647.0                ? 2147483647
                                                                 : static_cast<std::int64_t>(std::trunc(declared));
  const json::Array& elements = data->as_array();
  // The script states its own row count, so a list with rows lost or added is refused: a total of
  // 4 with three elements fails.
  if (count != static_cast<std::int64_t>(elements.size())) return fail("factor count is inconsistent");

  SinaAdjustmentFactorEvidence out;
  out.adjustment_state = std::string(kind);
  out.rows.reserve(elements.size());
  for (const json::Value& element : elements) {
    const json::Value* d = element.find("d");
    const json::Value* f = element.find("f");
    if (!element.is_object() || d == nullptr || !d->is_string() || f == nullptr || !f->is_string()) {
      return fail("factor row is incomplete");
    }
    std::optional<std::string> factor = normalized_number(f->as_string());
    if (!evidence::session_date_form(d->as_string()) || !factor) return fail("factor row is invalid");
    // Written as "not greater than zero" so that zero spellings such as "0.000" are refused, and a
    // NaN would be too.
    if (!(number_value(*factor) > 0)) return fail("factor must be positive");
    out.rows.push_back(SinaAdjustmentFactorRow{std::string(d->as_string()), std::move(*factor)});
  }
  // The count check has passed, so this is the case of a declared zero with an empty array. It
  // must come before front() is used below.
  if (out.rows.empty()) return fail("factor stream is empty");
  for (std::size_t i = 1; i < out.rows.size(); ++i) {
    // Dates in fixed-width year-month-day form sort as text in calendar order. The comparison is
    // strict, so two rows with the same date are refused as well.
    if (!(out.rows[i].effective_session < out.rows[i - 1].effective_session)) {
      return fail("factors are not newest-first");
    }
  }
  out.source = raw_evidence(page, out.rows.front().effective_session, retrieved_at_unix_ms);
  return out;
}

// ---- Share-bonus page ---------------------------------------------------------------

SinaActionsResult<SinaCorporateActionEvidence> parse_corporate_actions(const FetchedPage& page,
                                                                     std::uint64_t retrieved_at_unix_ms) {
  std::string_view body = page.body;
  SinaCorporateActionEvidence out;

  // The marker stops after the closing quote of the id, so the tag may carry further attributes
  // but no longer id can match.
  auto dividend_table = table_region(body, "<table id=\"sharebonus_1\"");
  if (!dividend_table) return std::unexpected(bad_page("Sina dividend table is missing"));
  for (HtmlRow& row : html_rows(body, dividend_table->begin, dividend_table->end)) {
    // Heading and "no data" rows are skipped here without an error. Once a row passes this filter,
    // a bad number in it rejects the whole page.
    if (row.size() != 9 || !evidence::session_date_form(row[0])) continue;
    auto bonus = normalized_number(row[1]);
    auto capitalisation = normalized_number(row[2]);
    auto cash = normalized_number(row[3]);
    if (!bonus || !capitalisation || !cash) {
      return std::unexpected(bad_page("Sina dividend row contains invalid numeric fields"));
    }
    SinaDividendAction action;
    action.announcement_date = std::move(row[0]);
    action.bonus_shares_per_ten = std::move(*bonus);
    action.capitalisation_shares_per_ten = std::move(*capitalisation);
    action.cash_dividend_pre_tax_per_ten = std::move(*cash);
    // A status written in Chinese leaves no ASCII behind.
    action.implementation_status = row[4].empty() ? "source-text-gbk-retained" : std::move(row[4]);
    action.ex_right_date = optional_date(row[5]);
    action.record_date = optional_date(row[6]);
    action.bonus_listing_date = optional_date(row[7]);
    out.dividends.push_back(std::move(action));
  }

  // This table must be present even for a share without rights issues. The search starts again at
  // the top of the page, so the order of the two tables does not matter.
  auto rights_table = table_region(body, "<table id=\"sharebonus_2\"");
  if (!rights_table) return std::unexpected(bad_page("Sina rights-issue table is missing"));
  for (HtmlRow& row : html_rows(body, rights_table->begin, rights_table->end)) {
    if (row.size() != 11 || !evidence::session_date_form(row[0])) continue;
    auto shares = normalized_number(row[1]);
    auto price = normalized_number(row[2]);
    auto base = normalized_number(row[3]);
    // The figure stands after the date columns but is read with the other numbers, so a row is
    // judged in full before an action is built from it.
    auto proceeds = normalized_number(row[9]);
    if (!shares || !price || !base || !proceeds) {
      return std::unexpected(bad_page("Sina rights-issue row contains invalid numeric fields"));
    }
    SinaRightsIssueAction action;
    action.announcement_date = std::move(row[0]);
    action.rights_shares_per_ten = std::move(*shares);
    action.rights_price = std::move(*price);
    action.base_shares = std::move(*base);
    action.ex_right_date = optional_date(row[4]);
    action.record_date = optional_date(row[5]);
    action.payment_start_date = optional_date(row[6]);
    action.payment_end_date = optional_date(row[7]);
    action.listing_date = optional_date(row[8]);
    action.proceeds = std::move(*proceeds);
    out.rights_issues.push_back(std::move(action));
  }

  // Two tables without a usable row count as a failure. This also ensures that one of the front()
  // calls below has an element.
  if (out.dividends.empty() && out.rights_issues.empty()) {
    return std::unexpected(bad_page("Sina corporate-action tables contain no observations"));
  }
  // Takes the first row in page order, with dividends ahead of rights issues. It does not search
  // for the latest date.
  std::string effective =
      !out.dividends.empty() ? out.dividends.front().announcement_date : out.rights_issues.front().announcement_date;
  out.source = raw_evidence(page, std::move(effective), retrieved_at_unix_ms);
  return out;
}

// ---- Share-structure page -----------------------------------------------------------

SinaActionsResult<SinaShareStructureEvidence> parse_share_structure(const FetchedPage& page,
                                                                  std::uint64_t retrieved_at_unix_ms) {
  std::string_view body = page.body;
  SinaShareStructureEvidence out;
  // No closing quote: every table whose id begins so (one per page of history)
  // is read.
  constexpr std::string_view marker = "<table id=\"StockStructureNewTable";
  std::size_t from = 0;
  while (auto region = table_region(body, marker, from)) {
    // Moving past the region just read is what makes the loop advance, and it must happen before
    // the skip below.
    from = region->end;
    std::vector<HtmlRow> rows = html_rows(body, region->begin, region->end);
    // Guarantees that the indexes up to 8 used below exist. A smaller table is passed over without
    // failing the page.
    if (rows.size() < 9) continue;
    // Row 1 holds the dates; rows 2, 5, 7 and 9 (announcement, total,
    // circulating A and restricted A shares) must have one cell per date.
    const std::size_t n = rows[0].size();
    // These are the zero-based indexes of rows 2, 5, 7 and 9. The other rows are never read, so
    // their length may differ.
    for (std::size_t r : {1u, 4u, 6u, 8u}) {
      if (rows[r].size() != n) return std::unexpected(bad_page("Sina share-structure table shape is inconsistent"));
    }
    // Each column is one change. Column 0 holds the labels, so a table with n = 1 has no dates and
    // adds nothing.
    for (std::size_t column = 1; column < n; ++column) {
      std::optional<std::string> effective = evidence::session_from_compact(rows[0][column]);
      // Every change needs an effective date, so one bad heading refuses the page. The
      // announcement date below may be absent.
      if (!effective) return std::unexpected(bad_page("Sina share-change effective date is invalid"));
      SinaShareChange change;
      change.effective_date = std::move(*effective);
      change.announcement_date = evidence::session_from_compact(rows[1][column]);
      change.reason = "source-text-gbk-retained";
      // For a cell "2,935,208.04" followed by a Chinese unit, ascii_text has already dropped the
      // unit, and the commas go here. A "--" leaves the count absent.
      change.total_shares_ten_thousand = share_number(rows[4][column]);
      change.circulating_a_shares_ten_thousand = share_number(rows[6][column]);
      change.restricted_a_shares_ten_thousand = share_number(rows[8][column]);
      out.changes.push_back(std::move(change));
    }
  }
  if (out.changes.empty()) return std::unexpected(bad_page("Sina share-structure history contains no observations"));
  out.reason_encoding = "gbk-raw-only";
  out.source = raw_evidence(page, out.changes.front().effective_date, retrieved_at_unix_ms);
  return out;
}

// ---- Unlock page ----------------------------------------------------------------------

SinaActionsResult<SinaUnlockEvidence> parse_unlocks(const FetchedPage& page, std::string_view symbol,
                                                  std::uint64_t retrieved_at_unix_ms) {
  // Drops the two-character market prefix, so "sh600000" gives "600000". The size test also keeps
  // substr from starting past the end of a shorter symbol.
  std::string_view code = symbol.size() > 2 ? symbol.substr(2) : std::string_view();
  SinaUnlockEvidence out;
  // Scans the whole page instead of one marked table, because rows are recognised by their code
  // and date.
  for (HtmlRow& row : html_rows(page.body, 0, page.body.size())) {
    // The size test comes first so that cells 0 to 6 exist. Extra cells are allowed, unlike on the
    // share-bonus page.
    if (row.size() < 7 || row[0] != code || !evidence::session_date_form(row[2])) continue;
    auto shares = normalized_number(row[3]);
    auto value = normalized_number(row[4]);
    if (!shares || !value) return std::unexpected(bad_page("Sina unlock row contains invalid numeric fields"));
    SinaRestrictedUnlock unlock;
    unlock.unlock_date = std::move(row[2]);
    unlock.unlocked_shares_ten_thousand = std::move(*shares);
    unlock.unlocked_market_value_hundred_million = std::move(*value);
    unlock.listing_batch = std::move(row[5]);
    unlock.announcement_date = optional_date(row[6]);
    out.rows.push_back(std::move(unlock));
  }
  // A page without matching rows is a success, and its evidence then carries no effective date.
  std::optional<std::string> effective;
  if (!out.rows.empty()) effective = out.rows.front().unlock_date;
  out.source = raw_evidence(page, std::move(effective), retrieved_at_unix_ms);
  return out;
}

// ---- Optional wrappers ----------------------------------------------------------------

namespace {

// Turns a decoder's result into an optional and a log entry. No page gives nothing and records
// nothing, a failed decode gives nothing and appends one entry, and a success is moved out. The
// return type is taken from the decoder's own value type.
template <class Parse>
auto decode_optional(const std::optional<FetchedPage>& page, std::string_view category, FailureList& failures,
                     Parse&& parse) -> std::optional<typename decltype(parse(*page))::value_type> {
  if (!page) return std::nullopt;
  auto decoded = parse(*page);
  if (!decoded) {
    failures.push_back(AcquisitionFailure{std::string(category), decoded.error().message()});
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

std::optional<SinaAdjustmentFactorEvidence> parse_factor_optional(const std::optional<FetchedPage>& page,
                                                                  std::string_view kind,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  FailureList& failures) {
  // The joined name is a temporary that lives until the call has returned, and decode_optional
  // copies it into the failure entry, so passing it as a view is fine.
  return decode_optional(page, "adjustment-" + std::string(kind), failures, [&](const FetchedPage& p) {
    return parse_factor_response(p, kind, retrieved_at_unix_ms);
  });
}

std::optional<SinaCorporateActionEvidence> parse_actions_optional(const std::optional<FetchedPage>& page,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  FailureList& failures) {
  return decode_optional(page, category_corporate_actions, failures, [&](const FetchedPage& p) {
    return parse_corporate_actions(p, retrieved_at_unix_ms);
  });
}

std::optional<SinaShareStructureEvidence> parse_structure_optional(const std::optional<FetchedPage>& page,
                                                                   std::uint64_t retrieved_at_unix_ms,
                                                                   FailureList& failures) {
  return decode_optional(page, category_share_structure, failures, [&](const FetchedPage& p) {
    return parse_share_structure(p, retrieved_at_unix_ms);
  });
}

std::optional<SinaUnlockEvidence> parse_unlocks_optional(const std::optional<FetchedPage>& page,
                                                         std::string_view symbol,
                                                         std::uint64_t retrieved_at_unix_ms, FailureList& failures) {
  return decode_optional(page, category_unlocks, failures, [&](const FetchedPage& p) {
    return parse_unlocks(p, symbol, retrieved_at_unix_ms);
  });
}

}  // namespace ashare::sina_actions_provider
