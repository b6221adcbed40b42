// News search under the seven category probes. A probe is only a search: each
// hit is kept exactly as parsed, and all that is judged is whether every search
// term literally occurs in the hit's compact JSON text.
#include <charconv>
#include <cmath>
#include <limits>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_disclosure_provider/detail.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/http/http.hpp"

namespace ashare::sina_disclosure_provider {

namespace json = tessary::json;

namespace {

// Integers at or beyond this magnitude cannot all be told apart as doubles.
constexpr double exact_integer_limit = 9007199254740992.0;  // 2^53

// The names come from the probe table, so the message keeps up with it when a probe is added or
// renamed. They are joined by commas without spaces: "use
// company-news,material-event-candidate,...".
std::string unsupported_probe_message() {
  std::string message = "unsupported Sina category probe; use ";
  bool first = true;
  for (const CategoryProbe& probe : supported_category_probes()) {
    if (!first) message += ',';
    first = false;
    message += probe.name;
  }
  return message;
}

// Accepts only text that is a decimal integer from first to last character. "1700000000" and "-5"
// are read; "12a" stops before the end, " 12" and "+12" are not valid for from_chars, and a value
// beyond 64 bits sets ec, so these give nullopt. Empty text does too.
std::optional<std::int64_t> read_int64_text(std::string_view text) noexcept {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Each piece of the search terms, split at single spaces, in the hit's text.
bool terms_present(std::string_view compact_hit, std::string_view search_terms) {
  // For the terms "A B" the loop tests "A", then "B", and stops at the first piece that is absent.
  // Order and distance in the hit do not matter. An empty piece is found in every text, so empty
  // terms or a doubled space never cause a false result.
  std::size_t from = 0;
  while (true) {
    const std::size_t space = search_terms.find(' ', from);
    const std::string_view piece =
        search_terms.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from);
    if (compact_hit.find(piece) == std::string_view::npos) return false;
    // No further space means the piece just tested was the last one, so the way out has to come
    // after the find above.
    if (space == std::string_view::npos) return true;
    from = space + 1;
  }
}

}  // namespace

// The order here is also the order of the names list and of the error message. An empty term means
// that the symbol is searched alone. The array is static, so the returned reference stays valid.
const std::array<CategoryProbe, 7>& supported_category_probes() noexcept {
  static constexpr std::array<CategoryProbe, 7> probes = {{
      {"company-news", ""},
      {"material-event-candidate", "重大事项"},
      {"audit-candidate", "审计"},
      {"governance-candidate", "公司治理"},
      {"enforcement-candidate", "行政处罚"},
      {"catalyst-candidate", "中标"},
      {"contradiction-candidate", "澄清"},
  }};
  return probes;
}

std::vector<std::string> supported_news_category_probes() {
  std::vector<std::string> names;
  for (const CategoryProbe& probe : supported_category_probes()) names.emplace_back(probe.name);
  return names;
}

// A fixed list, built on the first call and copied into each decoded page whatever its hits
// contain, because a search hit settles none of these questions.
const std::vector<std::string>& news_unknown_categories() {
  static const std::vector<std::string> values = {
      "event-materiality",      "audit-conclusion",         "governance-conclusion",
      "enforcement-conclusion", "catalyst-verification",    "contradiction-resolution",
      "claim-effective-time",   "provider-query-conjunction-semantics",
  };
  return values;
}

// The fixed reasons that accompany investment_ready = false on each decoded page. They do not
// depend on the response, so even a page full of literal matches carries them all.
const std::vector<std::string>& news_readiness_blockers() {
  static const std::vector<std::string> values = {
      "secondary-news-search",
      "provider-search-does-not-guarantee-all-query-terms",
      "literal-term-presence-is-not-a-record-classification",
      "news-claims-not-verified-against-primary-disclosure",
      "claim-effective-time-unknown",
      "policy-interpretation-not-performed",
  };
  return values;
}

// ---- Queries ----------------------------------------------------------------------

DisclosureResult<std::string> query_terms(std::string_view symbol, std::string_view probe) {
  // The probe name must match exactly. With symbol "600000", "audit-candidate" gives "600000 审计"
  // and "company-news" gives just "600000"; an unknown name falls through to the error that lists
  // the valid ones.
  for (const CategoryProbe& candidate : supported_category_probes()) {
    if (candidate.name != probe) continue;
    std::string terms(symbol);
    // The separator is added only together with a term, otherwise "company-news" would send a
    // trailing space to the provider.
    if (!candidate.term.empty()) {
      terms += ' ';
      terms += candidate.term;
    }
    return terms;
  }
  return std::unexpected(SinaDisclosureError::invalid_request(unsupported_probe_message()));
}

// All checks come before the first field is filled, so a caller gets either a complete query or an
// error. The search terms are derived from symbol and probe and cannot be passed in.
DisclosureResult<SinaNewsQuery> SinaNewsQuery::create(std::string_view symbol, std::string_view probe,
                                                      std::string_view start_date, std::string_view end_date,
                                                      int page, int page_size) {
  if (auto window = validate_window(symbol, start_date, end_date); !window) {
    return std::unexpected(std::move(window.error()));
  }
  if (page < 1 || page > 100) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina news page must be between 1 and 100"));
  }
  if (page_size < 1 || page_size > 20) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina news page_size must be between 1 and 20"));
  }
  auto terms = query_terms(symbol, probe);
  if (!terms) return std::unexpected(std::move(terms.error()));
  SinaNewsQuery query;
  query.symbol = std::string(symbol);
  query.category_probe = std::string(probe);
  query.search_terms = std::move(*terms);
  query.start_date = std::string(start_date);
  query.end_date = std::string(end_date);
  query.page = page;
  query.page_size = page_size;
  return query;
}

// The terms hold a space and Chinese characters, neither of which may stand unencoded in a query
// string.
std::string url_encode(std::string_view text) { return tessary::http::percent_encode(text); }

DisclosureResult<std::string> news_path(const SinaNewsQuery& query) {
  // decode_news_page converts the dates with the same flags, false for the start and true for the
  // end. The two places must stay in step, or hits would be checked against a different window
  // from the one requested.
  const auto start = date_to_epoch_seconds(query.start_date, false);
  if (!start) return std::unexpected(start.error());
  const auto end = date_to_epoch_seconds(query.end_date, true);
  if (!end) return std::unexpected(end.error());
  // Only the search terms need encoding; everything else is fixed text or an integer. Page 2 with
  // size 20 gives "&page=2&size=20".
  std::string path = "/api/news?q=";
  path += url_encode(query.search_terms);
  path += "&tp=news&sort=0&page=";
  path += std::to_string(query.page);
  path += "&size=";
  path += std::to_string(query.page_size);
  path += "&from=advanced_search&stime=";
  path += std::to_string(*start);
  path += "&etime=";
  path += std::to_string(*end);
  return path;
}

DisclosureResult<std::string> news_uri(std::string_view search_base, const SinaNewsQuery& query) {
  auto path = news_path(query);
  if (!path) return std::unexpected(std::move(path.error()));
  // Plain joining: the path starts with a slash, so a search_base that ends in one would give a
  // double slash.
  return std::string(search_base) + *path;
}

// ---- Value readers ------------------------------------------------------------------

DisclosureResult<std::int32_t> json_int(const json::Value& value, std::string_view label) {
  // A fraction is cut off toward zero and a value outside 32 bits is clamped: 3.9 gives 3, -3.9
  // gives -3, and 3000000000 gives 2147483647. The label only words the error.
  if (!value.is_number()) {
    return std::unexpected(SinaDisclosureError::invalid_response("Sina " + std::string(label) + " is not numeric"));
  }
  const double number = value.as_double();
  // The reader keeps a literal for integers beyond 2^53 and for numbers beyond
  // the double range; 2^53 itself it folds into a double.
  if (value.literal() != nullptr || !std::isfinite(number) || std::fabs(number) == exact_integer_limit) {
    return std::unexpected(
        SinaDisclosureError::invalid_response("Sina " + std::string(label) + " is not an integer"));
  }
  const double truncated = std::trunc(number);
  // Clamping must come before the cast, since converting a double outside the target range to an
  // integer is undefined behaviour.
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(truncated);
}

// There is no error result here: whatever cannot be read becomes nullopt, so a hit with a missing
// or odd time is still kept. The string "1700000000" and the number 1700000000 give the same
// value.
std::optional<std::int64_t> json_int64_option(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Text is read more strictly than a number: the string "1700000000.5" gives nullopt, while the
  // number 1700000000.5 is cut to 1700000000.
  if (value->is_string()) return read_int64_text(value->as_string());
  if (!value->is_number()) return std::nullopt;
  // The literal has to be tried before as_double, which could not tell 9007199254740993 from
  // 9007199254740992. A literal that does not fit 64 bits gives nullopt and is not clamped.
  if (const json::LiteralNumber* literal = value->literal()) return read_int64_text(literal->text);
  const double number = std::trunc(value->as_double());
  // NaN compares false with both limits below and would otherwise reach the cast.
  if (std::isnan(number)) return std::nullopt;
  // 2^63 is exactly representable; every double below it converts in range.
  constexpr double two_63 = 9223372036854775808.0;
  if (number >= two_63) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 is itself a valid 64-bit value, whereas +2^63 is one
  // past the maximum.
  if (number < -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

std::optional<std::string> json_string_option(const json::Value* value) {
  // An empty string still counts as a value; only a missing or non-string field gives nullopt.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

bool literal_query_terms_present(const json::Value& hit, const SinaNewsQuery& query) {
  // The whole serialized hit is searched, key names included, so a term may match in any field and
  // not just in a title.
  return terms_present(json::write_compact(hit), query.search_terms);
}

// ---- Pages ---------------------------------------------------------------------------

DisclosureResult<SinaNewsPageEvidence> decode_news_page(std::string_view response_text, const SinaNewsQuery& query,
                                                        std::string_view search_base,
                                                        std::uint64_t retrieved_at_unix_ms, int requests_per_minute) {
  // A query is a plain value: rebuilt, so one put together by hand is checked too.
  auto checked = SinaNewsQuery::create(query.symbol, query.category_probe, query.start_date, query.end_date,
                                       query.page, query.page_size);
  // From here on the checked copy is used. Its search terms are derived afresh, so terms set by
  // hand in the passed query have no effect on the result.
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (auto rate = validate_rate(requests_per_minute); !rate) return std::unexpected(std::move(rate.error()));
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina retrieval time must be positive"));
  }

  auto parsed = json::parse(response_text, json::default_max_depth);
  if (!parsed) return std::unexpected(SinaDisclosureError::invalid_response("Sina news response is not valid JSON"));
  const json::Value& root = *parsed;
  // A root or data that is not an object leaves these pointers null, so the single test below
  // covers every malformed shape. The types of code and total are left to json_int.
  const json::Value* code = root.is_object() ? root.find("code") : nullptr;
  const json::Value* data = root.is_object() ? root.find("data") : nullptr;
  const json::Value* list = data != nullptr && data->is_object() ? data->find("list") : nullptr;
  const json::Value* total = data != nullptr && data->is_object() ? data->find("total") : nullptr;
  if (code == nullptr || list == nullptr || !list->is_array() || total == nullptr) {
    return std::unexpected(
        SinaDisclosureError::invalid_response("Sina news response is missing code, data.list, or data.total"));
  }
  auto code_value = json_int(*code, "response code");
  if (!code_value) return std::unexpected(std::move(code_value.error()));
  if (*code_value != 0) {
    return std::unexpected(SinaDisclosureError::invalid_response("Sina news response code is not zero"));
  }
  auto provider_total = json_int(*total, "provider total");
  if (!provider_total) return std::unexpected(std::move(provider_total.error()));

  const auto window_start = date_to_epoch_seconds(checked->start_date, false);
  const auto window_end = date_to_epoch_seconds(checked->end_date, true);
  if (!window_start) return std::unexpected(window_start.error());
  if (!window_end) return std::unexpected(window_end.error());
  // The address is rebuilt from the query, not taken from the request, so search_base must be the
  // one the request was sent to.
  auto source_uri = news_uri(search_base, *checked);
  if (!source_uri) return std::unexpected(std::move(source_uri.error()));

  SinaNewsPageEvidence evidence;
  // Turns false at the first hit without a readable time or outside the window and never turns
  // back. It stays true for an empty list, which is why the verdict below also asks for records.
  bool all_inside_window = true;
  for (const json::Value& hit : list->as_array()) {
    // One malformed entry rejects the whole page, including the records already built, so a page
    // is never returned with hits silently dropped.
    if (!hit.is_object()) {
      return std::unexpected(SinaDisclosureError::invalid_response("Sina news list contains a non-object record"));
    }
    SinaNewsRecord record;
    record.publication_at_unix_seconds = json_int64_option(hit.find("ctime"));
    record.publication_at_text = json_string_option(hit.find("dataTime"));
    // "time" is consulted only when "dataTime" is missing or not a string; an empty "dataTime" is
    // kept.
    if (!record.publication_at_text) record.publication_at_text = json_string_option(hit.find("time"));
    record.source_uri = json_string_option(hit.find("url"));
    // One compact text serves both the literal test and the digest.
    const std::string compact = json::write_compact(hit);
    // This digest covers the rewritten compact text, so spacing in the response does not affect
    // it. The payload digest further down covers the response exactly as received.
    record.normalized_record_digest = digest::sha256_digest_bytes(compact);
    record.literal_query_terms_present = terms_present(compact, checked->search_terms);
    record.category_status = record.literal_query_terms_present ? "literal-terms-present-not-classified"
                                                                : "provider-search-hit-without-all-literal-terms";
    record.category_probe = checked->category_probe;
    record.raw_record = hit;
    // A reference into the record, so it must be used before the record is moved into the list.
    // Both window ends count as inside.
    const auto& seconds = record.publication_at_unix_seconds;
    if (!seconds || *seconds < *window_start || *seconds > *window_end) all_inside_window = false;
    if (record.literal_query_terms_present) ++evidence.literal_match_count;
    evidence.records.push_back(std::move(record));
  }

  evidence.contract = std::string(news_page_contract);
  evidence.provider_id = std::string(news_provider_id);
  evidence.source_class = std::string(news_source_class);
  // This empties checked; the window, the address and the record loop all need it and therefore
  // come earlier. Later lines read evidence.query.
  evidence.query = std::move(*checked);
  evidence.source_uri = std::move(*source_uri);
  evidence.retrieval = {.retrieved_at_unix_ms = retrieved_at_unix_ms, .requests_per_minute = requests_per_minute};
  evidence.payload_media_type = "application/json";
  evidence.payload_encoding = "utf-8";
  evidence.payload = {.raw_payload = std::string(response_text),
                      .source_digest = digest::sha256_digest_bytes(response_text)};
  evidence.provider_total = *provider_total;
  // Page 3 of size 20 reaches hit 60: complete for a total of 55, not for 61. The number of hits
  // actually received plays no part.
  evidence.pagination_complete = static_cast<std::int64_t>(evidence.query.page) * evidence.query.page_size >=
                                 static_cast<std::int64_t>(*provider_total);
  // An empty page has nothing to verify, so it reports false.
  evidence.date_window_records_verified = !evidence.records.empty() && all_inside_window;
  // Stays false even when every hit contains all terms, since that says nothing about how the
  // provider combines them.
  evidence.query_conjunction_verified = false;
  evidence.unknown_categories = news_unknown_categories();
  evidence.readiness = {.investment_ready = false, .readiness_blockers = news_readiness_blockers()};
  return evidence;
}

}  // namespace ashare::sina_disclosure_provider
