// Valuation payloads: two script assignments of the quote list (the live quote
// and the static information of one symbol), read field by field by position.
// The payload is bytes (Sina sends GBK names); only the fields used are decoded.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_fundamentals_provider {

namespace json = tessary::json;
using detail::invalid_response;

namespace {

// The highest quote index read below is 32, the quote status, so 33 fields are the least that make
// every fixed index valid.
constexpr std::size_t quote_field_minimum = 33;
// The highest fixed index read from the static information is 15, which this minimum covers; the
// fields beyond it are still searched for an embedded report date.
constexpr std::size_t static_info_field_minimum = 19;
// Share counts arrive in units of ten thousand shares, so a reported 80 stands for 800,000 shares.
constexpr double shares_per_reported_unit = 10000.0;


// Reads two characters from the given place without a length check, so the caller must have made
// sure that both exist. Only an upper bound is needed, since two digits cannot be negative: in
// "15:60:00" the pair at 3 gives 60, which is over 59 and fails.
bool two_digits_at_most(std::string_view text, std::size_t at, int maximum) noexcept {
  if (!evidence::is_ascii_digit(text[at]) || !evidence::is_ascii_digit(text[at + 1])) return false;
  return (text[at] - '0') * 10 + (text[at + 1] - '0') <= maximum;
}

// A decimal floating-point text, an optional sign first, read whole; a value
// beyond the double range reads as an infinity (underflow as zero or a
// subnormal), so the caller's finiteness check decides. This is from_chars'
// grammar, not evidence::read_decimal's: no "_" between digits, and "nan(...)"
// is a number that "must be finite" rather than one that "is not numeric".
std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. The sign after
  // it must then be refused, or "+-1" would read as -1.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  // from_chars skips no blanks and accepts no hexadecimal prefix here: "0x1p3" reads as 0 and
  // stops at the x, which the check of the end then refuses.
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Tested before the range error, because from_chars moves the end past a well-formed number even
  // when it does not fit. "1e400x" is therefore not a number, while "1e400" goes on to become an
  // infinity.
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars has checked the grammar; strtod gives the overflowed or
    // underflowed value itself.
    std::string copy(body);
    // strtod needs a closing null, which a view into the payload does not have, hence the copy.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Builds messages such as "Sina current price is not numeric"; the tail brings its own leading
// blank.
std::string label_message(std::string_view label, std::string_view tail) {
  std::string message = "Sina ";
  message += label;
  message += tail;
  return message;
}

// Shared by the two overflow checks in the decoder: one after the conversion to shares, one after
// the capitalisations and ratios.
constexpr std::string_view not_finite_message = "Sina valuation arithmetic is not finite";

}  // namespace

// ---- Field reading ------------------------------------------------------------

SinaFundamentalsResult<std::vector<FieldRange>> assignment_fields(std::string_view payload, std::string_view name) {
  // The marker ends in the equals sign and opening quote, so a search for "sh600000" cannot stop
  // at the assignment of "sh600000_i".
  std::string marker = "var hq_str_";
  marker += name;
  marker += "=\"";
  std::size_t found = payload.find(marker);
  if (found == std::string_view::npos) {
    return std::unexpected(invalid_response("Sina quote payload is missing " + std::string(name)));
  }
  std::size_t start = found + marker.size();
  // The search starts behind the opening quote, so the nearest closing quote followed by a
  // semicolon ends the value.
  std::size_t terminator = payload.find("\";", start);
  if (terminator == std::string_view::npos) {
    return std::unexpected(invalid_response("Sina quote payload has no assignment terminator"));
  }
  // Ranges are half-open byte offsets into the payload, not copies, so they mean something only
  // with the same payload. For sh600000 the marker is 21 bytes long; if it opens the payload and
  // "12,3" follows, the ranges are {21, 23} and {24, 25}. Splitting on raw bytes does not cut a
  // GBK character, because no second byte of one has the value of a comma.
  std::vector<FieldRange> fields;
  std::size_t begin = start;
  for (std::size_t i = start; i < terminator; ++i) {
    if (payload[i] == ',') {
      fields.push_back({begin, i});
      begin = i + 1;
    }
  }
  // The last field has no comma behind it. An empty assignment therefore gives one empty field and
  // not an empty list.
  fields.push_back({begin, terminator});
  return fields;
}

// Copies one field out as text after checking its bytes. The test is for valid UTF-8, so plain
// ASCII passes and so does any other well-formed UTF-8; the label names the field in the failure.
SinaFundamentalsResult<std::string> ascii_field(std::string_view payload, FieldRange range, std::string_view label) {
  std::string_view bytes = payload.substr(range.begin, range.end - range.begin);
  if (!tessary::text::valid_utf8(bytes)) {
    return std::unexpected(invalid_response(label_message(label, " is not ASCII-compatible")));
  }
  return std::string(bytes);
}

// Blanks around the number are dropped, then three outcomes are kept apart: text that is no number
// is "not numeric", while zero, negative, infinite and NaN values are all "must be positive".
SinaFundamentalsResult<double> positive_double(std::string_view text, std::string_view label) {
  std::optional<double> value = read_number(tessary::text::trim_blank(text));
  if (!value) return std::unexpected(invalid_response(label_message(label, " is not numeric")));
  if (!std::isfinite(*value) || !(*value > 0.0)) {
    return std::unexpected(invalid_response(label_message(label, " must be positive")));
  }
  return *value;
}

// As above, but zero and negative values pass, since earnings and book value per share can be
// losses.
SinaFundamentalsResult<double> finite_double(std::string_view text, std::string_view label) {
  std::optional<double> value = read_number(tessary::text::trim_blank(text));
  if (!value) return std::unexpected(invalid_response(label_message(label, " is not numeric")));
  if (!std::isfinite(*value)) return std::unexpected(invalid_response(label_message(label, " must be finite")));
  return *value;
}

bool valid_quote_session(std::string_view text) noexcept {
  // The reports' loose date check (months 1 to 12, days 1 to 31), not the
  // calendar: the quote's date and the report dates are read alike.
  if (!evidence::session_date_form(text)) return false;
  std::string compact;
  compact.reserve(8);
  compact.append(text.substr(0, 4));
  compact.append(text.substr(5, 2));
  compact.append(text.substr(8, 2));
  return valid_compact_date(compact);
}

bool valid_quote_time(std::string_view text) noexcept {
  // The length is tested before the separators, and both before the digits, so that no index runs
  // past the text.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  return two_digits_at_most(text, 0, 23) && two_digits_at_most(text, 3, 59) && two_digits_at_most(text, 6, 59);
}

// Searches every field it is given for eight digits followed by a bar and keeps the latest valid
// date. A missing date is an empty result, not a failure.
std::optional<std::string> embedded_report_date(std::string_view payload, const std::vector<FieldRange>& fields) {
  std::optional<std::string> latest;
  for (const FieldRange& field : fields) {
    std::string_view bytes = payload.substr(field.begin, field.end - field.begin);
    // The size test protects the read of byte 8. After eight digits that byte starts a new
    // character, so it is a real bar and not the second half of a GBK one.
    if (bytes.size() < 9 || bytes[8] != '|') continue;
    std::string_view date = bytes.substr(0, 8);
    // Needed before the comparison, or "20241331" would win over "20240331" by text order.
    if (!valid_compact_date(date)) continue;
    // All candidates have eight digits, so text order is date order.
    if (!latest || date > *latest) latest = std::string(date);
  }
  return latest;
}

// ---- Valuation evidence -------------------------------------------------------

SinaFundamentalsResult<SinaValuationEvidence> decode_valuation_evidence(
    const SinaFundamentalsConfiguration& configuration, std::string_view symbol, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute, std::string_view payload) {
  // Building the address also validates the symbol, so a bad symbol is reported first and the
  // markers below are made only from a symbol of the right form.
  auto source_uri = valuation_source_uri(configuration, symbol);
  if (!source_uri) return std::unexpected(std::move(source_uri.error()));
  if (auto rate = validate_requests_per_minute(requests_per_minute); !rate) {
    return std::unexpected(std::move(rate.error()));
  }
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(detail::invalid_request("Sina valuation retrieval time must be positive"));
  }
  // The limit itself is still accepted; only a larger payload is refused.
  if (payload.empty() || payload.size() > maximum_valuation_bytes) {
    return std::unexpected(invalid_response("Sina valuation payload must be 1 byte to 64 KiB"));
  }

  // Each assignment is looked up by name on its own, so their order in the body does not matter.
  auto quote = assignment_fields(payload, symbol);
  if (!quote) return std::unexpected(std::move(quote.error()));
  auto info = assignment_fields(payload, std::string(symbol) + "_i");
  if (!info) return std::unexpected(std::move(info.error()));
  // Every fixed index into the two lists below depends on this check.
  if (quote->size() < quote_field_minimum || info->size() < static_info_field_minimum) {
    return std::unexpected(invalid_response("Sina quote or static-info assignment is incomplete"));
  }
  const std::vector<FieldRange>& q = *quote;
  const std::vector<FieldRange>& s = *info;

  // Reads a field and converts it, each step giving its own failure.
  auto number = [&](FieldRange range, std::string_view label, auto convert) -> SinaFundamentalsResult<double> {
    // Unreadable bytes are reported before any conversion, under the same label that the converter
    // would use.
    auto text = ascii_field(payload, range, label);
    if (!text) return std::unexpected(std::move(text.error()));
    return convert(*text, label);
  };

  SinaValuationEvidence record;
  SinaValuationInputs& inputs = record.inputs;
  // The order of the reads from here on decides which failure is reported when several fields are
  // bad.
  auto price = number(q[3], "current price", positive_double);
  if (!price) return std::unexpected(std::move(price.error()));
  inputs.current_price = *price;

  // Date and time are both read as text before either is judged: bad bytes name their own field,
  // while a bad form of either gives one common message.
  auto session = ascii_field(payload, q[30], "quote session");
  if (!session) return std::unexpected(std::move(session.error()));
  auto time = ascii_field(payload, q[31], "quote time");
  if (!time) return std::unexpected(std::move(time.error()));
  if (!valid_quote_session(*session) || !valid_quote_time(*time)) {
    return std::unexpected(invalid_response("Sina quote effective date or time is invalid"));
  }

  // Zero or a loss is kept as an input here; it only leaves out the ratio further down.
  auto eps = number(s[3], "trailing EPS", finite_double);
  if (!eps) return std::unexpected(std::move(eps.error()));
  inputs.trailing_four_quarter_diluted_eps = *eps;
  auto book = number(s[5], "book value per share", finite_double);
  if (!book) return std::unexpected(std::move(book.error()));
  inputs.book_value_per_share = *book;

  auto total = number(s[7], "total shares", positive_double);
  if (!total) return std::unexpected(std::move(total.error()));
  auto circulating = number(s[8], "circulating shares", positive_double);
  if (!circulating) return std::unexpected(std::move(circulating.error()));
  // From here on both counts are in single shares, which is what the capitalisations expect.
  inputs.total_shares = *total * shares_per_reported_unit;
  inputs.circulating_shares = *circulating * shares_per_reported_unit;
  // A count near the double range overflows in the conversion; an infinite
  // count would make every capitalisation infinite.
  if (!std::isfinite(inputs.total_shares) || !std::isfinite(inputs.circulating_shares)) {
    return std::unexpected(invalid_response(not_finite_message));
  }
  // Equal counts pass, as when all shares circulate.
  if (inputs.circulating_shares > inputs.total_shares) {
    return std::unexpected(invalid_response("Sina circulating shares exceed total shares"));
  }

  auto currency = ascii_field(payload, s[11], "currency");
  if (!currency) return std::unexpected(std::move(currency.error()));
  // Only a wholly blank currency is refused; blanks around a real one are kept in the record.
  if (tessary::text::is_blank(*currency)) return std::unexpected(invalid_response("Sina valuation currency is blank"));
  inputs.currency = std::move(*currency);

  record.source_uri = std::move(*source_uri);
  // Must be put together before the two moves below, which leave the session and time texts
  // without a dependable value. For example "2024-03-29" and "15:00:00" give
  // "2024-03-29T15:00:00+08:00".
  record.quote_effective_at = *session + "T" + *time + "+08:00";
  record.quote_effective_session = std::move(*session);
  record.quote_effective_time = std::move(*time);
  // Only the static information is searched, not the quote.
  record.report_effective_date = embedded_report_date(payload, s);

  // The two status texts are recorded without interpretation; a field may even be empty, as long
  // as its bytes can be read.
  auto quote_status = ascii_field(payload, q[32], "quote status");
  if (!quote_status) return std::unexpected(std::move(quote_status.error()));
  auto security_status = ascii_field(payload, s[15], "security status");
  if (!security_status) return std::unexpected(std::move(security_status.error()));
  record.quote_status = std::move(*quote_status);
  record.security_status = std::move(*security_status);

  // The share counts are already converted, so this is count * 10000 * price.
  record.total_market_cap = inputs.total_shares * inputs.current_price;
  record.circulating_market_cap = inputs.circulating_shares * inputs.current_price;
  // A zero divisor would give an infinity and a loss would give a negative ratio, so in both cases
  // the ratio stays absent.
  if (inputs.trailing_four_quarter_diluted_eps > 0.0) {
    record.price_earnings_ttm = inputs.current_price / inputs.trailing_four_quarter_diluted_eps;
  }
  if (inputs.book_value_per_share > 0.0) record.price_book = inputs.current_price / inputs.book_value_per_share;
  // Finite inputs can still overflow: a price of 12.5 over earnings of 1e-320 is 1.25e321, beyond
  // the double range.
  if (!std::isfinite(record.total_market_cap) || !std::isfinite(record.circulating_market_cap) ||
      (record.price_earnings_ttm && !std::isfinite(*record.price_earnings_ttm)) ||
      (record.price_book && !std::isfinite(*record.price_book))) {
    return std::unexpected(invalid_response(not_finite_message));
  }

  // The checks are over at this point, so what follows only fills in the record.
  record.contract = std::string(valuation_contract);
  record.schema_id = std::string(valuation_schema_id);
  record.provider_id = std::string(provider_id);
  record.source_class = std::string(source_class);
  record.symbol = std::string(symbol);
  record.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  record.market_cap_formula = "current_price*shares_reported_in_10k_units*10000";
  record.price_earnings_formula = "current_price/trailing_four_quarter_diluted_eps";
  record.price_book_formula = "current_price/book_value_per_share";
  record.raw_payload_encoding = "base64";
  // Base64 lets GBK bytes travel in a text record without being changed. The digest below is taken
  // over the payload itself, not over this encoding.
  record.raw_payload_base64 = tessary::text::base64_encode(payload);
  record.source_digest = raw_payload_digest(payload);
  record.digest_scope = "exact-response-bytes";
  record.field_layout = "sina-hq-quote-and-static-info-observed-layout-v1";
  record.unknown_policy_fields = {"static-info-publication-date",       "share-count-effective-date",
                                  "provider-field-schema-version",      "historical-point-in-time-valuation",
                                  "corporate-action-alignment",         "independent-source-reconciliation"};
  // A reference into the record: the assignment replaces the list with the shared blockers, and
  // the two that concern valuations follow them.
  std::vector<std::string>& blockers = record.readiness.readiness_blockers;
  blockers = detail::capability_blockers();
  blockers.emplace_back("valuation-field-layout-is-undocumented");
  blockers.emplace_back("static-info-publication-date-unavailable");
  return record;
}

}  // namespace ashare::sina_fundamentals_provider
