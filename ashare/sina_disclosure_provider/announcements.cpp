// Announcement index pages. The pages are GBK HTML and are never decoded:
// records are cut out of the raw bytes by fixed ASCII markers, titles are kept
// as their raw bytes in Base64, and only the announcement ids and dates, which
// must be ASCII, are read as text.
#include <algorithm>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_disclosure_provider/detail.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_disclosure_provider {

namespace {

// Both the search marker and the stored detail_uri are built from this constant, so the links that
// are scanned for and the links that are written out keep the same shape.
constexpr std::string_view detail_path = "/corp/view/vCB_AllBulletinDetail.php?stockid=";
constexpr std::string_view anchor_end = "'>";
constexpr std::string_view title_end = "</a>";
constexpr std::size_t nearest_date_offset = 10;   // a date ending right before the link
// Offsets count back from the link to the first byte of the date, so 96 leaves up to 86 bytes of
// markup between a ten-byte date and the link.
constexpr std::size_t farthest_date_offset = 96;


}  // namespace

namespace detail {

// Both ends are accepted: 1 and 100 pass, 0 and 101 are the caller's error.
DisclosureResult<void> check_announcement_page(int page) {
  if (page < 1 || page > 100) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina announcement page must be between 1 and 100"));
  }
  return {};
}

}  // namespace detail

// The same list goes into every decoded page, whatever the page holds, because records are never
// classified here. The static is built once and the reference stays valid until the program ends.
const std::vector<std::string>& announcement_unknown_categories() {
  static const std::vector<std::string> values = {
      "material-event-status", "audit-status",        "governance-status",          "enforcement-status",
      "catalyst-status",       "contradiction-status", "announcement-effective-time",
  };
  return values;
}

const std::vector<std::string>& announcement_readiness_blockers() {
  static const std::vector<std::string> values = {
      "secondary-source-not-official-filing-system", "announcement-title-not-decoded",
      "announcement-document-not-acquired",          "announcement-category-not-classified",
      "announcement-effective-time-unknown",
  };
  return values;
}

// The symbol is inserted as given, without escaping, so it has to be validated first;
// decode_announcement_page does that through validate_window before it builds the URI.
std::string announcement_path(std::string_view symbol, int page) {
  std::string path = "/corp/view/vCB_AllBulletin.php?Page=";
  path += std::to_string(page);
  path += "&stockid=";
  path += symbol;
  path += "&ftype=0";
  return path;
}

// The path begins with a slash, so the base must not end with one.
std::string announcement_uri(std::string_view announcement_base, std::string_view symbol, int page) {
  return std::string(announcement_base) + announcement_path(symbol, page);
}

// ---- Byte scanning ---------------------------------------------------------------

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle,
                                      std::ptrdiff_t from) noexcept {
  // An empty needle counts as not found, whereas string_view::find would report a match at the
  // start position. A negative start, or one at or past the end, also finds nothing. The result is
  // an offset into the whole haystack, not relative to the start.
  if (from < 0 || static_cast<std::size_t>(from) >= haystack.size() || needle.empty()) return std::nullopt;
  const std::size_t at = haystack.find(needle, static_cast<std::size_t>(from));
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool matches_at(std::string_view haystack, std::string_view needle, std::size_t position) noexcept {
  // The position is checked first so that the unsigned subtraction cannot wrap and compare cannot
  // throw, which would end the process in a noexcept function. Comparing with the remaining length
  // also avoids overflow in position plus needle size.
  return position <= haystack.size() && needle.size() <= haystack.size() - position &&
         haystack.compare(position, needle.size(), needle) == 0;
}

DisclosureResult<std::string> ascii_string(std::string_view bytes) {
  if (!tessary::text::valid_utf8(bytes)) {
    return std::unexpected(SinaDisclosureError::invalid_response("Sina response contains invalid ASCII metadata"));
  }
  return std::string(bytes);
}

std::optional<std::string> ascii_date_at(std::string_view bytes, std::size_t position) {
  // Fewer than ten bytes left means no date can fit; the first test keeps the subtraction from
  // wrapping.
  if (position > bytes.size() || bytes.size() - position < 10) return std::nullopt;
  const std::string_view candidate = bytes.substr(position, 10);
  if (!evidence::session_date_form(candidate)) return std::nullopt;
  return std::string(candidate);
}

// Looks backwards from a link for the date printed before it, nearest start first, so that a
// closer date wins over one left from an earlier row.
std::optional<std::string> date_before(std::string_view bytes, std::size_t position) {
  if (position < nearest_date_offset) return std::nullopt;
  const std::size_t nearest = position - nearest_date_offset;
  // Near the start of the page the range is cut at 0: a link at 50 tries starts 40 down to 0, and
  // a link at 200 tries 190 down to 104.
  const std::size_t farthest = position >= farthest_date_offset ? position - farthest_date_offset : 0;
  // The decrement happens inside the test, so the body sees nearest first and farthest last, both
  // included. This form also ends properly at 0, where an unsigned "start >= farthest" would never
  // become false.
  for (std::size_t start = nearest + 1; start-- > farthest;) {
    if (auto date = ascii_date_at(bytes, start)) return date;
  }
  return std::nullopt;
}

// ---- Record scan and page decoding -------------------------------------------------

DisclosureResult<AnnouncementScan> parse_announcement_records(std::string_view page_bytes,
                                                              std::string_view announcement_base,
                                                              std::string_view symbol,
                                                              std::string_view start_date,
                                                              std::string_view end_date) {
  // The symbol is part of the marker, so links to other stocks are not taken as records; the
  // closing "&id=" keeps a longer code that begins with this symbol from matching.
  std::string marker(detail_path);
  marker += symbol;
  marker += "&id=";

  AnnouncementScan scan;
  std::size_t from = 0;
  // A page without a matching link yields an empty scan, not an error. Once a link matches, a
  // broken id, title or date fails the whole page, even if the record would fall outside the
  // window. Repeated links give repeated records.
  while (auto link = find_bytes(page_bytes, marker, static_cast<std::ptrdiff_t>(from))) {
    const std::size_t id_start = *link + marker.size();
    const auto id_end = find_bytes(page_bytes, anchor_end, static_cast<std::ptrdiff_t>(id_start));
    if (!id_end) {
      return std::unexpected(SinaDisclosureError::invalid_response("Sina announcement anchor is unterminated"));
    }
    auto id = ascii_string(page_bytes.substr(id_start, *id_end - id_start));
    if (!id) return std::unexpected(std::move(id.error()));
    // The id goes into a link that callers may follow: only plain digits, never
    // a quote, slash or query text of the page's making.
    if (id->empty() || !evidence::all_ascii_digits(*id)) {
      return std::unexpected(
          SinaDisclosureError::invalid_response("Sina announcement id must contain only ASCII digits"));
    }
    const std::size_t title_start = *id_end + anchor_end.size();
    const auto title_stop = find_bytes(page_bytes, title_end, static_cast<std::ptrdiff_t>(title_start));
    if (!title_stop) {
      return std::unexpected(SinaDisclosureError::invalid_response("Sina announcement title is unterminated"));
    }
    const std::string_view title = page_bytes.substr(title_start, *title_stop - title_start);
    auto date = date_before(page_bytes, *link);
    if (!date) {
      return std::unexpected(
          SinaDisclosureError::invalid_response("Sina announcement record has no adjacent publication date"));
    }

    // Text comparison orders the dates because they share one fixed-width, year-first form. For a
    // window of 2024-01-10 to 2024-01-20, 2024-01-09 sets the flag without a record, both end
    // dates are kept, and 2024-01-21 is skipped without a trace.
    if (*date < start_date) {
      scan.older_record_seen = true;
    } else if (*date <= end_date) {
      SinaAnnouncementRecord record;
      record.symbol = std::string(symbol);
      record.announcement_id = std::move(*id);
      record.publication_date = std::move(*date);
      // The link is rebuilt from checked parts instead of copied from the page. It reads
      // record.announcement_id because the local id has already been moved from.
      record.detail_uri = std::string(announcement_base) + std::string(detail_path) + std::string(symbol) + "&id=" +
                          record.announcement_id;
      record.title_encoding = "gbk";
      // Base64 text and digest both cover the title's bytes as they stand between the markers,
      // inner markup included.
      record.raw_title_base64 = tessary::text::base64_encode(title);
      record.raw_title_digest = digest::sha256_digest_bytes(title);
      record.category = "unknown";
      record.category_status = "not-classified";
      scan.records.push_back(std::move(record));
    }
    // Resuming after the closing tag makes each pass move forward, so the loop ends.
    from = *title_stop + title_end.size();
  }
  return scan;
}

// All request arguments are checked before the page is scanned, so a bad argument is reported as
// an invalid request even when the page is broken too.
DisclosureResult<SinaAnnouncementPageEvidence> decode_announcement_page(
    std::string_view page_bytes, std::string_view announcement_base, std::string_view symbol,
    std::string_view start_date, std::string_view end_date, int page, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute) {
  if (auto window = validate_window(symbol, start_date, end_date); !window) {
    return std::unexpected(std::move(window.error()));
  }
  if (auto rate = validate_rate(requests_per_minute); !rate) return std::unexpected(std::move(rate.error()));
  if (auto valid_page = detail::check_announcement_page(page); !valid_page) {
    return std::unexpected(std::move(valid_page.error()));
  }
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina retrieval time must be positive"));
  }
  auto scan = parse_announcement_records(page_bytes, announcement_base, symbol, start_date, end_date);
  if (!scan) return std::unexpected(std::move(scan.error()));

  // A link to any page number beginning with the next one's digits counts.
  const bool has_next_page = page_bytes.find("Page=" + std::to_string(page + 1)) != std::string_view::npos;

  SinaAnnouncementPageEvidence evidence;
  evidence.contract = std::string(announcement_page_contract);
  evidence.provider_id = std::string(provider_id);
  evidence.source_class = std::string(source_class);
  evidence.symbol = std::string(symbol);
  evidence.requested_start_date = std::string(start_date);
  evidence.requested_end_date = std::string(end_date);
  evidence.page = page;
  evidence.source_uri = announcement_uri(announcement_base, symbol, page);
  evidence.retrieval = {.retrieved_at_unix_ms = retrieved_at_unix_ms, .requests_per_minute = requests_per_minute};
  evidence.payload_media_type = "text/html";
  evidence.payload_encoding = "base64(gbk)";
  evidence.raw_payload_base64 = tessary::text::base64_encode(page_bytes);
  // The digest is of the page bytes themselves, so checking it means decoding the Base64 payload
  // first.
  evidence.source_digest = digest::sha256_digest_bytes(page_bytes);
  // The count has to be taken before the next line moves the records away.
  evidence.page_records_in_requested_window = static_cast<int>(scan->records.size());
  evidence.records = std::move(scan->records);
  evidence.has_next_page = has_next_page;
  if (has_next_page) evidence.next_page = page + 1;
  // An older record shows that the listing has reached past the start date; without one, the
  // window counts as covered when no further page is linked. So page 2 with a link to page 3 and
  // no older record leaves it false.
  evidence.date_window_complete_through_start = scan->older_record_seen || !has_next_page;
  evidence.pagination_complete = !has_next_page;
  evidence.unknown_categories = announcement_unknown_categories();
  evidence.readiness = {.investment_ready = false, .readiness_blockers = announcement_readiness_blockers()};
  return evidence;
}

}  // namespace ashare::sina_disclosure_provider
