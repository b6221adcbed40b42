// Errors, validators, digests, the source description, the facts datasets and
// the disclosure query with its search form.
#include "ashare/cninfo_provider/cninfo_provider.hpp"

#include <algorithm>
#include <array>

#include "ashare/digest/digest.hpp"
#include "tessary/http/http.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_provider {

namespace json = tessary::json;

namespace {

// The bounds are spelled out as text here and again as numbers in validate_requests_per_minute;
// change both together.
constexpr std::string_view rpm_message = "CNInfo requests_per_minute must be between 1 and 60";
// Repeats the names of dataset_table by hand, so a dataset added there must be added here as well.
constexpr std::string_view dataset_message =
    "CNInfo dataset must be main_indicators, income_statement, cash_flow_statement, balance_sheet, "
    "stock_structure, lift_ban, or equity_pledge";

// The depth itself is allowed: a value at depth 16 is still walked, one at depth 17 fails.
constexpr int effective_date_depth_limit = 16;
// Counts distinct sessions, since repeats are dropped before the limit is tested.
constexpr std::size_t effective_date_limit = 4096;
constexpr std::size_t attachment_url_limit = 160;
// Compared with the difference of two day numbers, so both end days may be included: 2020-01-01 to
// 2023-01-01 differs by exactly 1096 and passes. The refusal text in validate() repeats the
// number.
constexpr std::int64_t query_span_limit_days = 1096;

// The array size is also the upper bound on a query's category count and appears in that refusal,
// so both follow a change here.
constexpr std::array<std::string_view, 19> category_codes = {
    "category_ndbg_szsh",    "category_bndbg_szsh",    "category_yjdbg_szsh", "category_sjdbg_szsh",
    "category_yjygjxz_szsh", "category_qyfpxzcs_szsh", "category_rcjy_szsh",  "category_gszl_szsh",
    "category_zj_szsh",      "category_zf_szsh",       "category_gqjl_szsh",  "category_jj_szsh",
    "category_qtrz_szsh",    "category_gqbd_szsh",     "category_bcgz_szsh",  "category_cqdq_szsh",
    "category_fxts_szsh",    "category_tbclts_szsh",   "category_tszlq_szsh",
};

// The search pages of earlier years also list announcements published as web
// pages ("finalpage/2002-10-25/10041201.html"), hence the last four.
constexpr std::array<std::string_view, 22> attachment_suffixes = {
    ".PDF", ".pdf", ".DOC", ".doc", ".DOCX", ".docx", ".TXT",  ".txt",  ".XLS", ".xls", ".XLSX",
    ".xlsx", ".CSV", ".csv", ".JPG", ".jpg",  ".PNG",  ".png", ".html", ".HTML", ".htm", ".HTM",
};

// The views point at string literals, which live as long as the program; dataset_endpoint relies
// on this when it hands out a path without copying it.
struct DatasetRow {
  std::string_view name;
  std::string_view path;
  // True for the four financialData paths, false for the three stockholderCapital ones;
  // dataset_endpoint passes it on together with the path.
  bool takes_sign;
};

// The row order is the order facts_datasets() reports, and through it the order in the source
// description.
constexpr std::array<DatasetRow, 7> dataset_table = {{
    {"main_indicators", "/data20/financialData/getMainIndicators", true},
    {"income_statement", "/data20/financialData/getIncomeStatement", true},
    {"cash_flow_statement", "/data20/financialData/getCashFlowStatement", true},
    {"balance_sheet", "/data20/financialData/getBalanceSheets", true},
    {"stock_structure", "/data20/stockholderCapital/getStockStructure", false},
    {"lift_ban", "/data20/stockholderCapital/getLiftBan", false},
    {"equity_pledge", "/data20/stockholderCapital/getEquityPledge", false},
}};

// Explicit ranges keep the answer independent of the locale, and bytes of non-ASCII UTF-8 text
// fail whether char is signed or not.
bool ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The century rule matters within the supported years: 2000 is a leap year, while 2100 and 2200
// are not.
bool leap_year(std::int64_t year) noexcept { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// The month must be 1 to 12, because month - 1 indexes the table unchecked; date_ordinal tests the
// range before it calls this.
std::int64_t month_length(std::int64_t year, std::int64_t month) noexcept {
  static constexpr std::int64_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : lengths[month - 1];
}

// Does no checking of its own: a character other than a digit would give a meaningless number, so
// date_ordinal tests the form first. "2024" builds up as 2, 20, 202, 2024.
std::int64_t parse_date_number(std::string_view digits) noexcept {
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Copies each view into a string of its own, so the returned list does not depend on the
// arguments.
std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

}  // namespace

// ---- Errors ------------------------------------------------------------------

CninfoProviderError CninfoProviderError::invalid_configuration(std::string text) {
  // The braces fill the evidence::Error base, kind first and then text; the other three factories
  // differ only in the kind.
  return {Kind::InvalidProviderConfiguration, std::move(text)};
}
CninfoProviderError CninfoProviderError::invalid_request(std::string text) {
  return {Kind::InvalidProviderRequest, std::move(text)};
}
CninfoProviderError CninfoProviderError::request_failed(std::string text) {
  return {Kind::ProviderRequestFailed, std::move(text)};
}
CninfoProviderError CninfoProviderError::invalid_response(std::string text) {
  return {Kind::InvalidProviderResponse, std::move(text)};
}

// ---- Digests and parsing -------------------------------------------------------

std::string payload_digest(std::string_view bytes) { return ashare::digest::sha256_digest_bytes(bytes); }

std::string text_digest(std::string_view text) { return ashare::digest::sha256_digest(text); }

// The parser's own error is dropped and only the label tells the caller which response failed. The
// parsed tree is moved out, not copied, which matters for bodies of several megabytes.
CninfoResult<json::Value> parse_json_payload(std::string_view text, std::string_view label) {
  auto parsed = json::parse(text, 1024);
  if (!parsed)
    return std::unexpected(
        CninfoProviderError::invalid_response("CNInfo " + std::string(label) + " is not valid JSON"));
  return std::move(*parsed);
}

// ---- Identifiers ---------------------------------------------------------------

bool valid_org_id(std::string_view text) noexcept {
  // The length is counted in bytes, which equals characters here because only ASCII passes.
  return text.size() >= 5 && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return ascii_letter(c) || evidence::is_ascii_digit(c); });
}

bool valid_announcement_id(std::string_view text) noexcept {
  // Neither a dot nor a slash is accepted, so an id used as a file name cannot add a directory
  // step or an extension.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_letter(c) || evidence::is_ascii_digit(c) || c == '_' || c == '-';
  });
}

bool valid_attachment_url(std::string_view text) noexcept {
  if (!text.starts_with("finalpage/")) return false;
  // Dots and slashes are legal characters below, so a parent step such as "finalpage/../x.pdf" has
  // to be refused here. Two adjacent dots inside a name are refused too.
  if (text.find("..") != std::string_view::npos) return false;
  // Every accepted character is ASCII, so a text longer in bytes than the
  // limit fails here or at the character test below: the result is the same.
  if (text.size() > attachment_url_limit) return false;
  // The match is case-sensitive and the list holds no mixed-case forms, so ".Pdf" is refused.
  if (std::none_of(attachment_suffixes.begin(), attachment_suffixes.end(),
                   [&](std::string_view suffix) { return text.ends_with(suffix); }))
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_letter(c) || evidence::is_ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

bool valid_pdf_adjunct_url(std::string_view text) noexcept {
  // Testing two spellings is enough, because valid_attachment_url has already refused mixed case.
  return valid_attachment_url(text) && (text.ends_with(".PDF") || text.ends_with(".pdf"));
}

// ---- Sessions --------------------------------------------------------------------

CninfoResult<std::int64_t> date_ordinal(std::string_view session) {
  // This must come first: the fixed substr positions and the digit parsing below depend on the
  // YYYY-MM-DD form.
  if (!evidence::session_date_form(session))
    return std::unexpected(CninfoProviderError::invalid_request("session must use YYYY-MM-DD"));
  const std::int64_t year = parse_date_number(session.substr(0, 4));
  const std::int64_t month = parse_date_number(session.substr(5, 2));
  const std::int64_t day = parse_date_number(session.substr(8, 2));
  // The month is bounded here so that month_length can index its table; the day is left to the
  // calendar check that follows.
  if (year < 1990 || year > 2200 || month < 1 || month > 12)
    return std::unexpected(CninfoProviderError::invalid_request("session is outside the supported date range"));
  if (!tessary::text::valid_calendar_date(session))
    return std::unexpected(CninfoProviderError::invalid_request("session contains an invalid calendar date"));
  // Counts 365 days for each year plus the leap days of the years before this one; the leap day of
  // the year itself comes from month_length. For 2024 this gives 738760 + 505 - 20 + 5 = 739250,
  // so 2024-02-29 is 739310 and 2024-03-01 is 739311. Across the year end, 2024-12-31 is 739616
  // and 2025-01-01 is 739617.
  std::int64_t ordinal = 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400;
  for (std::int64_t m = 1; m < month; ++m) ordinal += month_length(year, m);
  return ordinal + day;
}

// Sessions in YYYY-MM-DD form have fixed width with the year first, so text order is date order
// and no day numbers are needed. The list may be unsorted.
std::optional<std::string> latest_session(const std::vector<std::string>& sessions) {
  if (sessions.empty()) return std::nullopt;
  auto latest = sessions.begin();
  for (auto it = sessions.begin() + 1; it != sessions.end(); ++it)
    if (tessary::text::compare_text(*it, *latest) > 0) latest = it;
  return *latest;
}

// Walks depth first and appends in the order found. On failure the sessions already appended stay
// in the list, so a caller must not use it then. Entries present before the call count towards the
// limit and suppress repeats.
CninfoResult<void> collect_effective_sessions(const json::Value& value, std::vector<std::string>& sessions, int depth) {
  // Tested before the kind of the value, so even a plain number or text one level too deep fails
  // the walk.
  if (depth > effective_date_depth_limit)
    return std::unexpected(CninfoProviderError::invalid_response("CNInfo facts exceed nesting limit"));
  if (value.is_array()) {
    for (const json::Value& element : value.as_array())
      if (auto walked = collect_effective_sessions(element, sessions, depth + 1); !walked) return walked;
    return {};
  }
  // A bare text ends here: only a text that is itself the value of a "DATE" key is collected, so
  // dates inside an array under such a key are passed over unless they sit in objects with their
  // own "DATE" keys.
  if (!value.is_object()) return {};
  for (const json::Member& member : value.as_object()) {
    // A text that is not session-shaped is skipped without error, whereas a shaped one with an
    // impossible date, such as 2024-02-30, fails the whole walk.
    if (member.name.view().find("DATE") != std::string_view::npos && member.value.is_string() &&
        evidence::session_shaped(member.value.as_string())) {
      const std::string session(member.value.as_string());
      // A repeat skips both the date check and the limit, having passed them the first time; a
      // full list therefore still accepts repeats.
      if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
        if (auto checked = date_ordinal(session); !checked) return std::unexpected(checked.error());
        if (sessions.size() >= effective_date_limit)
          return std::unexpected(CninfoProviderError::invalid_response("CNInfo facts exceed effective-date limit"));
        sessions.push_back(session);
      }
    }
    // Runs for every member whatever its name, since "DATE" keys may lie deeper under other keys.
    if (auto walked = collect_effective_sessions(member.value, sessions, depth + 1); !walked) return walked;
  }
  return {};
}

// ---- Categories and fixed lists ------------------------------------------------------

std::vector<std::string> allowed_categories() { return {category_codes.begin(), category_codes.end()}; }

std::vector<std::string> policy_evidence_categories() { return allowed_categories(); }

CninfoResult<void> validate_categories(const std::vector<std::string>& categories) {
  if (categories.empty() || categories.size() > category_codes.size())
    return std::unexpected(CninfoProviderError::invalid_request(
        "CNInfo categories must contain 1 to " + std::to_string(category_codes.size()) + " allowlisted values"));
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const std::string& code = categories[i];
    // Tested before repetition, so an unknown code given twice is reported as not allowlisted.
    if (std::find(category_codes.begin(), category_codes.end(), code) == category_codes.end())
      return std::unexpected(CninfoProviderError::invalid_request("CNInfo category is not allowlisted: " + code));
    // Searches only the elements before i; the end of that range means not found. For codes A, B,
    // A the third step searches A, B and finds the repeat at position 0.
    if (std::find(categories.begin(), categories.begin() + static_cast<std::ptrdiff_t>(i), code) !=
        categories.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(CninfoProviderError::invalid_request("duplicate CNInfo category: " + code));
  }
  return {};
}

std::vector<std::string> common_readiness_blockers() {
  return texts({"public-web-terms-not-assessed-for-production", "raw-provider-field-semantics-not-normalized",
                "point-in-time-revision-history-unavailable", "policy-interpretation-not-performed",
                "independent-review-unavailable"});
}

std::vector<std::string> common_unknown_policy_fields() {
  return texts({"normalized_policy_metrics", "audit_opinion_assessment", "cash_conversion_assessment",
                "governance_assessment", "enforcement_status", "corporate_action_conflict", "catalyst_verification",
                "contradictory_evidence", "point_in_time_revision_history", "investment_policy_score",
                "named_independent_review"});
}

CninfoOfficialCapability official_capability() {
  CninfoOfficialCapability capability;
  capability.provider_id = provider_id;
  capability.source_class = source_class;
  capability.endpoint = cninfo_web_endpoint;
  capability.document_endpoint = cninfo_document_endpoint;
  capability.attribution = attribution;
  capability.default_requests_per_minute = default_requests_per_minute;
  // Copies the shared list, so changing a returned capability leaves facts_datasets() as it was.
  capability.datasets = facts_datasets();
  capability.terms_status = "public-web-terms-not-assessed";
  capability.investment_ready = false;
  capability.readiness_blockers = common_readiness_blockers();
  return capability;
}

// ---- Facts datasets and the request rate ----------------------------------------------

const std::vector<std::string>& facts_datasets() {
  // Built once on the first call, with initialisation that is thread-safe by the language; the
  // returned reference stays valid until the program ends.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const DatasetRow& row : dataset_table) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

CninfoResult<CninfoDatasetEndpoint> dataset_endpoint(std::string_view dataset) {
  for (const DatasetRow& row : dataset_table)
    if (row.name == dataset) return CninfoDatasetEndpoint{row.path, row.takes_sign};
  return std::unexpected(CninfoProviderError::invalid_request(std::string(dataset_message)));
}

CninfoResult<void> validate_requests_per_minute(int requests_per_minute) {
  // The lower bound also keeps zero out of the interval ceil(60000 / rate); the accepted rates
  // give pauses from 60000 ms down to 1000 ms.
  if (requests_per_minute < 1 || requests_per_minute > 60)
    return std::unexpected(CninfoProviderError::invalid_configuration(std::string(rpm_message)));
  return {};
}

// ---- Disclosure query ------------------------------------------------------------------

CninfoResult<CninfoDisclosureQuery> CninfoDisclosureQuery::create(std::string symbol, std::string org_id,
                                                                  std::string start_session, std::string end_session,
                                                                  std::int32_t page, std::int32_t page_size,
                                                                  std::vector<std::string> categories) {
  // Positional initialisation follows the member order of the struct. Four neighbouring members
  // are strings, so a swap there would compile unnoticed.
  CninfoDisclosureQuery query{
      std::move(symbol), std::move(org_id),    std::move(start_session), std::move(end_session), page,
      page_size,         std::move(categories)};
  // Checks the built query through validate(), so new and stored queries meet the same rules.
  if (auto checked = query.validate(); !checked) return std::unexpected(checked.error());
  return query;
}

CninfoResult<void> CninfoDisclosureQuery::validate() const {
  auto refuse = [](std::string text) { return std::unexpected(CninfoProviderError::invalid_request(std::move(text))); };
  if (!evidence::valid_security_code(symbol)) return refuse("CNInfo symbol must contain six digits");
  if (!valid_org_id(org_id)) return refuse("CNInfo org_id is invalid");
  auto start = date_ordinal(start_session);
  if (!start) return std::unexpected(start.error());
  auto end = date_ordinal(end_session);
  if (!end) return std::unexpected(end.error());
  // Equal sessions pass, which makes a one-day query possible.
  if (*end < *start) return refuse("CNInfo end session precedes start session");
  if (*end - *start > query_span_limit_days) return refuse("CNInfo disclosure query must not exceed 1096 days");
  if (page < 1 || page > 100) return refuse("CNInfo page must be between 1 and 100");
  if (page_size < 1 || page_size > 30) return refuse("CNInfo page_size must be between 1 and 30");
  return validate_categories(categories);
}

std::string url_encode(std::string_view text) { return tessary::http::percent_encode(text); }

// Checks nothing itself and expects a query that has passed validate().
std::string disclosure_form(const CninfoDisclosureQuery& query) {
  std::string categories;
  for (std::size_t i = 0; i < query.categories.size(); ++i) {
    // The separator goes before each code but the first, so there is no trailing ";".
    if (i > 0) categories += ';';
    categories += query.categories[i];
  }
  std::string form;
  form += "pageNum=" + std::to_string(query.page);
  form += "&pageSize=" + std::to_string(query.page_size);
  form += "&column=szse";
  form += "&tabName=fulltext";
  // Pairs with an empty value are still sent, here and below.
  form += "&plate=";
  // The joining comma is encoded along with the value: "000001,abcde" is sent as "000001%2Cabcde".
  form += "&stock=" + url_encode(query.symbol + "," + query.org_id);
  form += "&searchkey=";
  form += "&secid=";
  // Encoding comes after joining, so each ";" between codes becomes "%3B".
  form += "&category=" + url_encode(categories);
  form += "&trade=";
  // "~", "-" and digits are all unreserved, so a valid date range comes through the encoding
  // unchanged.
  form += "&seDate=" + url_encode(query.start_session + "~" + query.end_session);
  form += "&sortName=time";
  form += "&sortType=desc";
  form += "&isHLtitle=true";
  return form;
}

}  // namespace ashare::cninfo_provider
