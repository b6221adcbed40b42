// Financial-report responses: the strict walk of the response document, the
// periods it names and the dataset evidence record built from them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_fundamentals_provider {

namespace json = tessary::json;
using detail::invalid_response;

namespace {

// Every failure on the way down to report_list shares this text, so a caller can't tell a non-zero
// status code from a missing or wrongly typed member.
constexpr std::string_view unsuccessful_message = "Sina financial report response is unsuccessful";


// A member of an object of the given kind, or null.
const json::Value* member_of_kind(const json::Value& object, std::string_view name, json::Value::Kind kind) {
  // A missing member and one of the wrong kind both come back as null, which lets callers test one
  // pointer. A value that is not an object also yields null here, so report_period may call this
  // before it checks the descriptor's own kind.
  const json::Value* member = object.find(name);
  return member && member->kind() == kind ? member : nullptr;
}

// The whole text as a signed 32-bit decimal integer, an optional sign first.
std::optional<std::int32_t> parse_signed_int32(std::string_view text) noexcept {
  // Works on a shortened view while text keeps the original sign, which the refusal of "+-" needs
  // to look at.
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is dropped first: "+1" is read as "1".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading "-" itself; a "+-" or a lone sign is refused.
  if (digits.empty() || (text.front() == '+' && digits.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: "2147483648" reports a range error, while "4x" parses as 4 without
  // error and is caught only because end stops at the x.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A JSON number that is a whole value within the signed 32-bit range.
std::optional<std::int32_t> whole_int32(const json::Value& value) noexcept {
  if (!value.is_number() || value.literal()) return std::nullopt;  // kept literals lie beyond 2^53
  double d = value.as_double();
  // The test is on the value and not on the spelling, so 1.0 gives 1 while 1.5 is refused.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The range must be settled before the cast, because converting a double outside the target
  // range is undefined behaviour.
  if (d < -2147483648.0 || d > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

}  // namespace

// ---- Small readers ------------------------------------------------------------

bool valid_compact_date(std::string_view text) noexcept {
  // The form check has to come first: the lines below index characters 4 to 7 and treat them as
  // digits without looking again.
  if (!evidence::compact_date_form(text)) return false;
  // Characters 4 and 5 are the month and 6 and 7 the day: "20231331" gives month 13 and is
  // refused, "20231200" gives day 0 and is refused.
  int month = (text[4] - '0') * 10 + (text[5] - '0');
  int day = (text[6] - '0') * 10 + (text[7] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Ranks with compare_text and not with operator<, so "10" is above "9". For eight-digit dates the
// result is the latest date. An empty list gives no value.
std::optional<std::string> latest_string(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  auto latest = std::max_element(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return tessary::text::compare_text(a, b) < 0;
  });
  return *latest;
}

// Absent, not a string and blank all mean "no value" and are never an error. A text that has other
// characters is returned untrimmed, so "  merged " keeps its blanks.
std::optional<std::string> optional_string(const json::Value& entry, std::string_view key) {
  const json::Value* member = entry.find(key);
  if (!member || !member->is_string() || tessary::text::is_blank(member->as_string())) return std::nullopt;
  return std::string(member->as_string());
}

// Never fails the decode: a missing, negative, oversized or non-numeric member is simply absent.
// Kept literals and plain doubles take separate paths so that large integers stay exact.
std::optional<std::uint64_t> optional_uint64(const json::Value& entry, std::string_view key) {
  const json::Value* member = entry.find(key);
  if (!member || !member->is_number()) return std::nullopt;
  if (const json::LiteralNumber* literal = member->literal()) {
    // An integer literal beyond 2^53 is read exactly from its text: its double
    // may round up past the largest 64-bit value. Anything else kept as a
    // literal is too large for a double, so far too large for 64 bits.
    std::uint64_t value = 0;
    const std::string_view text = literal->text;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "18446744073709551616" is one too large and reports a range error; "1e400" stops at the e,
    // so end falls short of the text's end. Both give no value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  double d = member->as_double();
  // 2^64 and above do not fit; the comparison also refuses NaN.
  if (!(d >= 0.0) || !(d < 18446744073709551616.0)) return std::nullopt;
  // The cast cuts the fraction, so 86400.9 becomes 86400. A negative fraction such as -0.5 never
  // gets here and is not turned into 0.
  return static_cast<std::uint64_t>(d);
}

// ---- Periods ------------------------------------------------------------------

SinaFundamentalsResult<SinaFinancialReportPeriod> report_period(const json::Value& descriptor,
                                                                const json::Value& report_list) {
  // All three members are required with these exact kinds; a date_value sent as a number makes the
  // descriptor incomplete.
  const json::Value* date_value = member_of_kind(descriptor, "date_value", json::Value::Kind::String);
  const json::Value* description = member_of_kind(descriptor, "date_description", json::Value::Kind::String);
  const json::Value* date_type = member_of_kind(descriptor, "date_type", json::Value::Kind::Number);
  if (!descriptor.is_object() || !date_value || !description || !date_type) {
    return std::unexpected(invalid_response("Sina report descriptor is incomplete"));
  }
  const std::string date(date_value->as_string());
  if (!valid_compact_date(date)) return std::unexpected(invalid_response("Sina report descriptor has an invalid date"));
  // Returns a separate message from the one above: "4" in quotes is an incomplete descriptor,
  // whereas 1.5 or 2147483648 is a number but no 32-bit integer.
  std::optional<std::int32_t> report_type = whole_int32(*date_type);
  if (!report_type) return std::unexpected(invalid_response("Sina report type must be an integer"));

  // The descriptor's date is the key of its entry in report_list, which is how the two halves of
  // the response are joined.
  const json::Value* entry = report_list.find(date);
  if (!entry) return std::unexpected(invalid_response("Sina report_list is missing " + date));
  const json::Value* data = member_of_kind(*entry, "data", json::Value::Kind::Array);
  if (!entry->is_object() || !data) {
    return std::unexpected(invalid_response("Sina report period " + date + " has no data"));
  }

  SinaFinancialReportPeriod period;
  // A missing or blank publication date is allowed and stays absent; one that is present must be a
  // valid date, or the whole decode fails.
  period.publish_date = optional_string(*entry, "publish_date");
  // Checked as given: surrounding blanks make the date invalid.
  if (period.publish_date && !valid_compact_date(*period.publish_date)) {
    return std::unexpected(invalid_response("Sina report period " + date + " has an invalid publication date"));
  }
  period.report_date = date;
  period.report_description = description->as_string();
  period.report_type = *report_type;
  period.statement_scope = optional_string(*entry, "rType");
  period.currency = optional_string(*entry, "rCurrency");
  period.data_source = optional_string(*entry, "data_source");
  period.audit_status = optional_string(*entry, "is_audit");
  // Unlike the publication date, an unusable update time is dropped without an error.
  period.provider_update_time_unix_seconds = optional_uint64(*entry, "update_time");
  // Copies the array without checking its elements. The period thus owns its items and does not
  // depend on the parsed document, which the caller later moves from.
  period.items = *data;
  return period;
}

// ---- Dataset evidence ---------------------------------------------------------

SinaFundamentalsResult<SinaFinancialDatasetEvidence> decode_financial_dataset_evidence(
    const SinaFundamentalsConfiguration& configuration, std::string_view symbol, std::string_view dataset,
    int report_limit, std::uint64_t retrieved_at_unix_ms, int requests_per_minute, std::string_view text) {
  // Arguments are checked before the text, so a bad symbol, limit or dataset is reported even when
  // the text is not JSON. Success here also means that the dataset name is known, which the source
  // code lookup further down relies on.
  auto source_uri = report_source_uri(configuration, symbol, dataset, report_limit);
  if (!source_uri) return std::unexpected(std::move(source_uri.error()));
  if (auto rate = validate_requests_per_minute(requests_per_minute); !rate) {
    return std::unexpected(std::move(rate.error()));
  }
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(detail::invalid_request("Sina fundamentals retrieval time must be positive"));
  }
  // The size is checked before parsing, so an oversized text costs no parse. A text of exactly
  // maximum_report_bytes is accepted.
  if (text.size() > maximum_report_bytes) {
    return std::unexpected(invalid_response("Sina financial report payload exceeds 8 MiB"));
  }
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return std::unexpected(invalid_response("Sina financial report payload is not JSON"));
  const json::Value& response = *parsed;

  using Kind = json::Value::Kind;
  // From here each pointer is null when the one before it was null or of the wrong kind, so the
  // single test of report_list covers the whole chain.
  const json::Value* result = response.is_object() ? member_of_kind(response, "result", Kind::Object) : nullptr;
  const json::Value* status = result ? member_of_kind(*result, "status", Kind::Object) : nullptr;
  const json::Value* code = status ? member_of_kind(*status, "code", Kind::Number) : nullptr;
  // A kept literal is never 0: it lies beyond 2^53 or beyond the double range.
  bool succeeded = code && !code->literal() && code->as_double() == 0.0;
  const json::Value* data = succeeded ? member_of_kind(*result, "data", Kind::Object) : nullptr;
  const json::Value* report_count = data ? member_of_kind(*data, "report_count", Kind::String) : nullptr;
  const json::Value* report_date = report_count ? member_of_kind(*data, "report_date", Kind::Array) : nullptr;
  const json::Value* report_list = report_date ? member_of_kind(*data, "report_list", Kind::Object) : nullptr;
  if (!report_list) return std::unexpected(invalid_response(unsuccessful_message));

  std::optional<std::int32_t> count = parse_signed_int32(report_count->as_string());
  if (!count) return std::unexpected(invalid_response("Sina report_count is not an integer"));
  const json::Array& descriptors = report_date->as_array();
  std::size_t n = descriptors.size();
  // The count is the provider's total and may exceed the periods sent, such as 84 against 3, but
  // may not be below them. Widening n to a signed type keeps a count of "-1" negative in the
  // comparison, so it is refused.
  if (n < 1 || static_cast<std::int64_t>(n) > *count || static_cast<std::int64_t>(n) > report_limit) {
    return std::unexpected(invalid_response("Sina financial report count is inconsistent"));
  }

  SinaFinancialDatasetEvidence record;
  record.periods.reserve(n);
  for (const json::Value& descriptor : descriptors) {
    // The first bad period ends the decode with its own error; no partial record is returned.
    auto period = report_period(descriptor, *report_list);
    if (!period) return std::unexpected(std::move(period.error()));
    // Runs after report_period, so a repeated descriptor that is itself malformed reports that
    // fault first. The linear search is cheap because n is within report_limit.
    if (std::find(record.source_effective_dates.begin(), record.source_effective_dates.end(), period->report_date) !=
        record.source_effective_dates.end()) {
      return std::unexpected(invalid_response("Sina financial report contains a duplicate report date"));
    }
    // The dates are copied out before the period is moved into the record at the end of the loop.
    record.source_effective_dates.push_back(period->report_date);
    // A shared publication date is legitimate, since two reports can appear on one day; it is
    // listed once and is no error, unlike a repeated report date.
    if (period->publish_date &&
        std::find(record.source_publication_dates.begin(), record.source_publication_dates.end(),
                  *period->publish_date) == record.source_publication_dates.end()) {
      record.source_publication_dates.push_back(*period->publish_date);
    }
    record.periods.push_back(std::move(*period));
  }
  // Every date has eight digits, so text order is date order.
  std::sort(record.source_effective_dates.begin(), record.source_effective_dates.end());
  // Only the two date lists are sorted; periods keeps the order of the descriptors.
  std::sort(record.source_publication_dates.begin(), record.source_publication_dates.end());

  record.contract = std::string(financial_dataset_contract);
  record.schema_id = std::string(financial_dataset_schema_id);
  record.provider_id = std::string(provider_id);
  record.source_class = std::string(source_class);
  record.symbol = std::string(symbol);
  record.dataset = std::string(dataset);
  // Dereferenced without a test because report_source_uri has already refused unknown dataset
  // names.
  record.provider_source_code = std::string(*dataset_source_code(dataset));
  record.source_uri = std::move(*source_uri);
  // Always has a value, since at least one period was required; the publication counterpart is
  // absent when no period gave a date.
  record.latest_source_effective_date = latest_string(record.source_effective_dates);
  record.latest_source_publication_date = latest_string(record.source_publication_dates);
  record.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  record.requested_report_limit = report_limit;
  record.provider_report_count = *count;
  // The digest is taken over the same bytes that are stored, so it can be recomputed from the
  // record alone.
  record.payload = {std::string(text), digest::sha256_digest(text)};
  // This move must follow the loop: descriptors and report_list point into the parsed document and
  // may not be used after it.
  record.response = std::move(*parsed);
  record.point_in_time_semantics =
      "report_date-is-accounting-period-end; publish_date-is-provider-reported-publication-date";
  record.unknown_policy_fields = {"provider-revision-history",       "restatement-lineage",
                                  "filing-document-identity",        "accounting-policy-normalization",
                                  "cross-source-reconciliation",     "policy-quality-assessment"};
  record.readiness.readiness_blockers = detail::capability_blockers();
  return record;
}

}  // namespace ashare::sina_fundamentals_provider
