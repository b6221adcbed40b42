// The decoding half of the provider: the request check, the rows of a
// response, which of them belong to the symbol, the five facts with the
// response each rests on, the references, the receipts and the aggregate
// digest. A defect of a response is never an error here: it shows as an
// unusable receipt and as facts that fall back to another response or to
// unknown.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::exchange_evidence_provider {

namespace json = tessary::json;
using json::Array;
using json::Value;

namespace keys {
// The order in each of these lists is a priority: alias returns the first key that holds a usable
// value and never looks at the later ones. Moving a key can therefore change which rows match or
// which text is shown.
const std::vector<std::string_view> sse_listing_code = {"A_STOCK_CODE", "COMPANY_CODE", "SECURITY_CODE"};
const std::vector<std::string_view> sse_listing_name = {"SEC_NAME_CN", "COMPANY_ABBR"};
const std::vector<std::string_view> sse_regulatory_code = {"extSECURITY_CODE", "stockcode", "SECURITY_CODE"};
const std::vector<std::string_view> szse_listing_code = {"zqdm", "ZQDM", "agdm", "AGDM", "gsdm", "GSDM", "stockcode"};
const std::vector<std::string_view> szse_listing_name = {"zqjc", "ZQJC", "agjc", "AGJC", "gsjc", "GSJC"};
const std::vector<std::string_view> szse_regulatory_code = {"zqdm", "ZQDM", "gsdm", "GSDM", "stockcode"};
// Only the first non-blank value is tried as an address. If it turns out not to be a web address,
// the later keys are not consulted.
const std::vector<std::string_view> reference_address = {"docURL", "docUrl", "url", "ck", "attachPath", "fujian"};
const std::vector<std::string_view> reference_action_type = {"extWTFL", "jglx", "cllb", "lbmc", "type", "lx"};
const std::vector<std::string_view> reference_title = {"docTitle", "title", "bt", "hjbt", "ckbt", "xxbt"};
// The SSE regulatory replies name the company in "extGSJC" where they leave
// "extTeacher" out.
const std::vector<std::string_view> reference_subject = {"extTeacher", "subject", "sjdx", "dx", "gsjc", "extGSJC"};
const std::vector<std::string_view> reference_published_at = {"createTime", "publishTime", "fwrq", "rq", "xxfbrq"};
}  // namespace keys

namespace {

// The three observations differ in what backs them: present and not_observed both rest on a
// response that could be read, while unknown means that no response settles the question.
constexpr std::string_view present = "present";
constexpr std::string_view not_observed = "not_observed";
constexpr std::string_view unknown = "unknown";

constexpr std::string_view listing_metric = "listing_status";
constexpr std::string_view st_metric = "st_status";
constexpr std::string_view delisting_metric = "delisting_warning_status";
constexpr std::string_view suspension_metric = "suspension_status";
constexpr std::string_view enforcement_metric = "enforcement_status";

// Limits of the sources themselves, added to every result of that exchange even when all five
// facts were decoded.
const std::vector<std::string> sse_extra_unknowns = {"current_intraday_trading_halt_status",
                                                     "sse_enforcement_history_is_page_bounded"};
const std::vector<std::string> szse_extra_unknowns = {
    "current_intraday_trading_halt_status", "szse_delisted_security_register", "szse_response_is_page_bounded"};

// Part of the bytes hashed by aggregate_digest, so changing a single character changes every
// aggregate digest.
constexpr std::string_view response_separator = "\n---kestrane-official-response---\n";

bool in_2xx(int status) noexcept { return status >= 200 && status <= 299; }

std::string body_digest(const ExchangeOfficialResponse& response) { return digest::sha256_digest(response.body); }

// A finite number's shortest decimal text; an integral value is written with
// every digit, without point or exponent, so a code sent as a number compares
// as its digits.
std::optional<std::string> number_text(const Value& number) {
  const double d = number.as_double();
  // Infinity and NaN have no decimal text; alias treats nullopt like a missing key and goes on to
  // the next one.
  if (!std::isfinite(d)) return std::nullopt;
  if (d != std::trunc(d)) return json::format_double(d);
  // Also catches negative zero, which to_chars would write as "-0".
  if (d == 0) return std::string("0");
  // The largest finite double has 309 digits before the point, plus a sign, so the buffer cannot
  // run out and the error code of to_chars need not be read.
  char digits[400];
  const auto end = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed, 0).ptr;
  return std::string(digits, end);
}

// The listing's short name: the first matched row's, as text, or empty.
std::string short_name(const std::optional<Array>& matched, const std::vector<std::string_view>& name_keys) {
  // An unreadable response and one without the symbol both give an empty name, so the facts built
  // on the name must look at the rows when that difference matters.
  if (!matched || matched->empty()) return {};
  return text_alias(matched->front(), name_keys);
}

// Raw takes a string as it was sent, while Text passes it through markup_text first, for cells
// that may carry markup.
enum class Reading { Raw, Text };

// Walks the keys in order and returns the first string that is not blank after trimming, or the
// first finite number. With A_STOCK_CODE blank and COMPANY_CODE sent as the number 600000, the
// result is "600000". Values of other types, such as null or an array, are skipped, and an empty
// result means that no key had anything to offer.
std::string alias(const Value& row, const std::vector<std::string_view>& keys, Reading reading) {
  if (!row.is_object()) return {};
  for (std::string_view key : keys) {
    const Value* member = row.find(key);
    if (!member) continue;
    if (member->is_string()) {
      std::string_view value = member->as_string();
      // Declared outside the condition because value, and then trimmed, may point into it; the
      // text is copied out before it goes away.
      std::string text;
      if (reading == Reading::Text) value = text = tessary::text::markup_text(value);
      const std::string_view trimmed = tessary::text::trim_blank(value);
      if (!trimmed.empty()) return std::string(trimmed);
    } else if (member->is_number()) {
      if (auto text = number_text(*member)) return std::move(*text);
    }
  }
  return {};
}

// False both for an unreadable response and for a readable one without a match; callers that need
// to tell them apart test the optional itself.
bool has_rows(const std::optional<Array>& matched) { return matched && !matched->empty(); }

bool st_marked(std::string_view name) { return name.starts_with("ST") || name.starts_with("*ST"); }

// The ST fact, the same on both exchanges: it rests on the listing response the
// name came from.
ExchangeOfficialFactV1 st_fact(const std::string& name, const ExchangeOfficialResponse& listing,
                               std::string_view effective_at, std::uint64_t retrieved) {
  if (name.empty()) return unknown_fact(st_metric, effective_at, retrieved);
  return fact(st_metric, st_marked(name) ? present : not_observed, name, listing, effective_at, retrieved);
}

// Keeps three cases apart. Without readable rows the fact is unknown; with readable rows but none
// for the symbol it is not_observed; with matches it is present and its value carries the count,
// so three rows give "exchange-regulatory-reference-count:3".
ExchangeOfficialFactV1 enforcement_fact(const std::optional<Array>& matched, const ExchangeOfficialResponse& regulatory,
                                        std::string_view effective_at, std::uint64_t retrieved) {
  if (!matched) return unknown_fact(enforcement_metric, effective_at, retrieved);
  if (matched->empty()) {
    return fact(enforcement_metric, not_observed, "no-reference-in-bounded-exchange-response", regulatory, effective_at,
                retrieved);
  }
  return fact(enforcement_metric, present, "exchange-regulatory-reference-count:" + std::to_string(matched->size()),
              regulatory, effective_at, retrieved);
}

// Makes one reference per matched row, in response order and without removing duplicates, so the
// length of the list agrees with the count in the enforcement fact. An empty list alone does not
// tell whether the response was readable; that fact does.
std::vector<ExchangeOfficialDisclosureReferenceV1> references(std::string_view exchange, std::string_view symbol,
                                                              const std::optional<Array>& matched,
                                                              const ExchangeOfficialResponse& regulatory,
                                                              std::uint64_t retrieved) {
  std::vector<ExchangeOfficialDisclosureReferenceV1> out;
  if (!matched) return out;
  out.reserve(matched->size());
  for (const Value& row : *matched) out.push_back(disclosure_reference(exchange, symbol, row, regulatory, retrieved));
  return out;
}

// Holds the five facts until base_evidence moves them into the result; both decoders set every
// member before passing it on.
struct Facts {
  ExchangeOfficialFactV1 listing;
  ExchangeOfficialFactV1 st;
  ExchangeOfficialFactV1 delisting;
  ExchangeOfficialFactV1 suspension;
  ExchangeOfficialFactV1 enforcement;
};

// The shared last step of both decoders. The order of the responses matters: it fixes the
// aggregate digest and the order of the receipts.
ExchangeOfficialEvidenceV1 base_evidence(std::string_view exchange, std::string_view symbol,
                                         std::string_view effective_at, std::uint64_t retrieved,
                                         const std::vector<ExchangeOfficialResponse>& responses, Facts facts,
                                         std::vector<ExchangeOfficialDisclosureReferenceV1> disclosures,
                                         const std::vector<std::string>& extra_unknowns) {
  ExchangeOfficialEvidenceV1 out;
  out.exchange = std::string(exchange);
  out.symbol = std::string(symbol);
  out.effective_at = std::string(effective_at);
  out.retrieved_at_unix_ms = retrieved;
  out.raw_evidence_digest = aggregate_digest(responses);
  // Must run before the facts are moved out below, since it reads their observation and metric.
  // Unknown metrics are listed in this fixed order, ahead of the extras.
  for (const ExchangeOfficialFactV1* f :
       {&facts.listing, &facts.st, &facts.delisting, &facts.suspension, &facts.enforcement}) {
    if (f->observation == unknown) out.explicit_unknowns.push_back(f->metric);
  }
  for (const std::string& extra : extra_unknowns) {
    // Keeps an extra from being listed twice if a fact has already reported the same name.
    if (std::find(out.explicit_unknowns.begin(), out.explicit_unknowns.end(), extra) == out.explicit_unknowns.end())
      out.explicit_unknowns.push_back(extra);
  }
  out.listing_status = std::move(facts.listing);
  out.st_status = std::move(facts.st);
  out.delisting_warning_status = std::move(facts.delisting);
  out.suspension_status = std::move(facts.suspension);
  out.enforcement_status = std::move(facts.enforcement);
  out.regulatory_disclosures = std::move(disclosures);
  out.receipts.reserve(responses.size());
  // Each response gets a receipt, including one that could not be read, so the failure stays
  // visible in the result.
  for (const ExchangeOfficialResponse& response : responses)
    out.receipts.push_back(receipt(response, effective_at, retrieved));
  return out;
}

}  // namespace

bool valid_exchange_symbol(std::string_view exchange, std::string_view symbol) noexcept {
  // Has to come first: it guarantees six digits, which is what makes reading symbol[0] valid for
  // an empty input too.
  if (!evidence::valid_security_code(symbol)) return false;
  if (exchange == "SSE") return symbol[0] == '6';
  // Exchange names are matched exactly, in upper case. "000001" and "300750" belong to SZSE and
  // "600000" to SSE; any other exchange name is refused.
  if (exchange == "SZSE") return symbol[0] == '0' || symbol[0] == '3';
  return false;
}

// Stops at the first failing check, so a request with several faults reports only one: symbol,
// then date, then time. The form of the date is not checked here, only that it is not blank and is
// valid UTF-8.
ExchangeResult<void> validate_decode_request(std::string_view exchange, std::string_view symbol,
                                             std::string_view effective_at, std::uint64_t retrieved_at_unix_ms) {
  if (!valid_exchange_symbol(exchange, symbol)) {
    return std::unexpected(
        ExchangeOfficialProviderError::invalid_request("symbol does not belong to the requested SSE/SZSE stock scope"));
  }
  if (tessary::text::is_blank(effective_at)) {
    return std::unexpected(ExchangeOfficialProviderError::invalid_request("effective_at must not be blank"));
  }
  // The date is written unchanged into every record; bytes that are not UTF-8
  // would make the printed document something no JSON reader accepts.
  if (!tessary::text::valid_utf8(effective_at)) {
    return std::unexpected(ExchangeOfficialProviderError::invalid_request("effective_at must be valid UTF-8"));
  }
  // Zero counts as a time that was never set.
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(
        ExchangeOfficialProviderError::invalid_request("retrieved_at_unix_ms must be greater than zero"));
  }
  return {};
}

// Returns nullopt when the response cannot be used and an array, perhaps empty, when it can. Every
// fact that may say not_observed depends on this difference.
std::optional<Array> parse_rows(const ExchangeOfficialResponse& response) {
  // The status is tested before the body, so an error page is ignored even if it happens to be
  // well-formed JSON.
  if (!in_2xx(response.http_status)) return std::nullopt;
  auto parsed = json::parse(response.body, json::default_max_depth);
  if (!parsed) return std::nullopt;
  Value& top = *parsed;
  if (top.is_array()) {
    // The report interface answers with one object per tab, each holding its
    // rows under "data".
    Array rows;
    for (Value& tab : top.as_array()) {
      // A tab of the wrong shape is skipped and the rows of the other tabs are still used.
      if (!tab.is_object()) continue;
      Value* data = tab.find("data");
      if (!data || !data->is_array()) continue;
      for (Value& row : data->as_array()) rows.push_back(std::move(row));
    }
    // Tabs without a single row count as unusable, unlike an empty array in the object form below.
    // So [{"data":[]}] gives nullopt, while {"result":[]} gives an empty array.
    if (rows.empty()) return std::nullopt;
    return rows;
  }
  if (top.is_object()) {
    // "result" wins if it is an array; if it is missing or of another type, "data" is tried.
    for (std::string_view member : {"result", "data"}) {
      Value* rows = top.find(member);
      if (rows && rows->is_array()) return std::move(rows->as_array());
    }
  }
  return std::nullopt;
}

std::string string_alias(const Value& row, const std::vector<std::string_view>& keys) {
  return alias(row, keys, Reading::Raw);
}

std::string text_alias(const Value& row, const std::vector<std::string_view>& keys) {
  return alias(row, keys, Reading::Text);
}

// Filters the rows to the symbol while passing on the nullopt of parse_rows. An empty array
// therefore means that the response was read and the symbol was not in it.
std::optional<Array> matching_rows(const ExchangeOfficialResponse& response, std::string_view symbol,
                                   const std::vector<std::string_view>& code_keys) {
  auto rows = parse_rows(response);
  if (!rows) return std::nullopt;
  Array matched;
  for (Value& row : *rows) {
    // Only the first usable code of a row is compared. Both decoders check the symbol beforehand,
    // so it has six digits here and a row without any code, which reads as empty, cannot match.
    if (string_alias(row, code_keys) == symbol) matched.push_back(std::move(row));
  }
  return matched;
}

// Ties a claim to its evidence: scope, address and body digest all come from the one response
// passed in. The caller must pass the response that the value was really read from.
ExchangeOfficialFactV1 fact(std::string_view metric, std::string_view observation, std::string value,
                            const ExchangeOfficialResponse& response, std::string_view effective_at,
                            std::uint64_t retrieved_at_unix_ms) {
  ExchangeOfficialFactV1 out;
  out.metric = std::string(metric);
  out.observation = std::string(observation);
  out.value = std::move(value);
  out.source_scope = response.source_scope;
  out.source_uri = response.source_uri;
  out.effective_at = std::string(effective_at);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  out.raw_evidence_digest = body_digest(response);
  return out;
}

// Takes no response because none supports the fact. Value, address and digest keep their defaults,
// and "unresolved" stands in for the scope.
ExchangeOfficialFactV1 unknown_fact(std::string_view metric, std::string_view effective_at,
                                    std::uint64_t retrieved_at_unix_ms) {
  ExchangeOfficialFactV1 out;
  out.metric = std::string(metric);
  out.observation = std::string(unknown);
  out.source_scope = "unresolved";
  out.effective_at = std::string(effective_at);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  return out;
}

ExchangeOfficialDisclosureReferenceV1 disclosure_reference(std::string_view exchange, std::string_view symbol,
                                                           const Value& row, const ExchangeOfficialResponse& response,
                                                           std::uint64_t retrieved_at_unix_ms) {
  ExchangeOfficialDisclosureReferenceV1 out;
  out.exchange = std::string(exchange);
  out.symbol = std::string(symbol);
  out.category = "exchange-regulatory";
  // The same report cells that carry a listing's name as a link carry these.
  out.action_type = text_alias(row, keys::reference_action_type);
  out.title = text_alias(row, keys::reference_title);
  out.subject = text_alias(row, keys::reference_subject);
  // Date and address are read raw, without the markup step used for the three texts above. The
  // date is copied as sent and not checked.
  out.published_at = string_alias(row, keys::reference_published_at);
  // Only an absolute web address is kept as the document's; anything else
  // (blank, a relative path) stands for the request that listed the measure.
  const std::string address = string_alias(row, keys::reference_address);
  // The prefix test is case-sensitive. The seven characters of the plain prefix are cut off and
  // replaced, so the stored address uses https.
  if (address.starts_with("http://")) {
    out.source_uri = "https://" + address.substr(7);
  } else if (address.starts_with("https://")) {
    out.source_uri = address;
  } else if (address.starts_with("www.")) {
    out.source_uri = "https://" + address;
  } else {
    out.source_uri = response.source_uri;
  }
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  out.raw_evidence_digest = body_digest(response);
  return out;
}

// Describes the response as a whole, whatever the symbol: "decoded" means that rows could be read,
// even if none of them matched and the facts stayed unknown.
ExchangeOfficialReceiptV1 receipt(const ExchangeOfficialResponse& response, std::string_view effective_at,
                                  std::uint64_t retrieved_at_unix_ms) {
  ExchangeOfficialReceiptV1 out;
  out.source_scope = response.source_scope;
  out.source_uri = response.source_uri;
  out.effective_at = std::string(effective_at);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  out.http_status = response.http_status;
  out.content_type = response.content_type;
  out.raw_evidence_digest = body_digest(response);
  out.decoder_status = parse_rows(response) ? "decoded" : "unusable";
  return out;
}

// Hashes scope, address and body of each response in the given order, with the separator only
// between responses. Status and content type do not enter, so they can differ without changing the
// digest. An empty list gives the digest of empty text.
std::string aggregate_digest(const std::vector<ExchangeOfficialResponse>& responses) {
  std::string joined;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (i > 0) joined += response_separator;
    joined += responses[i].source_scope;
    joined += '\n';
    joined += responses[i].source_uri;
    joined += '\n';
    joined += responses[i].body;
  }
  return digest::sha256_digest(joined);
}

// Each of the four responses is matched on its own, so one that cannot be read affects only the
// facts that need it. Only a bad request returns an error.
ExchangeResult<ExchangeOfficialEvidenceV1> decode_sse_official_evidence_v1(
    std::string_view symbol, std::string_view effective_at, std::uint64_t retrieved,
    const ExchangeOfficialResponse& current_listing, const ExchangeOfficialResponse& suspended_listing,
    const ExchangeOfficialResponse& terminated_listing, const ExchangeOfficialResponse& regulatory_measures) {
  if (auto checked = validate_decode_request("SSE", symbol, effective_at, retrieved); !checked) {
    // The check returns a result without a value, so its error has to be wrapped again for this
    // return type.
    return std::unexpected(std::move(checked.error()));
  }
  const auto current = matching_rows(current_listing, symbol, keys::sse_listing_code);
  const auto suspended = matching_rows(suspended_listing, symbol, keys::sse_listing_code);
  const auto terminated = matching_rows(terminated_listing, symbol, keys::sse_listing_code);
  const auto regulatory = matching_rows(regulatory_measures, symbol, keys::sse_regulatory_code);
  // Only the current listing names the security.
  const std::string name = short_name(current, keys::sse_listing_name);

  Facts facts;
  // The first list that holds the symbol decides, from current to terminated. A symbol on both the
  // current and the suspended list is "listed" here, and the suspension fact below still reports
  // it as present.
  if (has_rows(current)) {
    facts.listing = fact(listing_metric, present, "listed", current_listing, effective_at, retrieved);
  } else if (has_rows(suspended)) {
    facts.listing = fact(listing_metric, present, "suspended-list", suspended_listing, effective_at, retrieved);
  } else if (has_rows(terminated)) {
    facts.listing = fact(listing_metric, present, "terminated", terminated_listing, effective_at, retrieved);
  } else {
    facts.listing = unknown_fact(listing_metric, effective_at, retrieved);
  }

  facts.st = st_fact(name, current_listing, effective_at, retrieved);

  // The mark in the name comes before the terminated list, so a symbol found in both rests on the
  // current listing.
  if (name.starts_with("*ST")) {
    facts.delisting = fact(delisting_metric, present, name, current_listing, effective_at, retrieved);
  } else if (has_rows(terminated)) {
    facts.delisting = fact(delisting_metric, present, "terminated", terminated_listing, effective_at, retrieved);
  } else if (terminated && !name.empty()) {
    // Needs both halves: a terminated list that was read without a match, and a name without the
    // mark. If that list cannot be read, the fact is unknown even though the name is known.
    facts.delisting = fact(delisting_metric, not_observed, name, current_listing, effective_at, retrieved);
  } else {
    facts.delisting = unknown_fact(delisting_metric, effective_at, retrieved);
  }

  if (has_rows(suspended)) {
    facts.suspension =
        fact(suspension_metric, present, "exchange-suspended-list", suspended_listing, effective_at, retrieved);
  } else if (suspended) {
    // Absence is claimed only against a list that was really read, and that list is cited as the
    // evidence.
    facts.suspension = fact(suspension_metric, not_observed, "not-in-exchange-suspended-list-response",
                            suspended_listing, effective_at, retrieved);
  } else {
    facts.suspension = unknown_fact(suspension_metric, effective_at, retrieved);
  }

  facts.enforcement = enforcement_fact(regulatory, regulatory_measures, effective_at, retrieved);

  auto disclosures = references("SSE", symbol, regulatory, regulatory_measures, retrieved);
  // This order is part of the aggregate digest and must not change.
  const std::vector<ExchangeOfficialResponse> responses = {current_listing, suspended_listing, terminated_listing,
                                                           regulatory_measures};
  return base_evidence("SSE", symbol, effective_at, retrieved, responses, std::move(facts), std::move(disclosures),
                       sse_extra_unknowns);
}

// Works like the SSE decoder but with two responses, so there is no suspended or terminated list
// to fall back on.
ExchangeResult<ExchangeOfficialEvidenceV1> decode_szse_official_evidence_v1(
    std::string_view symbol, std::string_view effective_at, std::uint64_t retrieved,
    const ExchangeOfficialResponse& listed_securities, const ExchangeOfficialResponse& regulatory_measures) {
  if (auto checked = validate_decode_request("SZSE", symbol, effective_at, retrieved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto listed = matching_rows(listed_securities, symbol, keys::szse_listing_code);
  const auto regulatory = matching_rows(regulatory_measures, symbol, keys::szse_regulatory_code);
  const std::string name = short_name(listed, keys::szse_listing_name);

  Facts facts;
  // A symbol missing from the listing is unknown, not delisted, because no response here could
  // confirm a delisting.
  facts.listing = has_rows(listed) ? fact(listing_metric, present, "listed", listed_securities, effective_at, retrieved)
                                   : unknown_fact(listing_metric, effective_at, retrieved);
  facts.st = st_fact(name, listed_securities, effective_at, retrieved);
  // Here the name alone decides: "*ST" gives present and any other name not_observed. A plain "ST"
  // name therefore has the ST fact present but no delisting warning.
  if (name.empty()) {
    facts.delisting = unknown_fact(delisting_metric, effective_at, retrieved);
  } else {
    facts.delisting = fact(delisting_metric, name.starts_with("*ST") ? present : not_observed, name, listed_securities,
                           effective_at, retrieved);
  }
  // The report interface has no suspension list.
  facts.suspension = unknown_fact(suspension_metric, effective_at, retrieved);
  // An array reply whose tabs hold no rows is unusable, so this fact is then unknown; it becomes
  // not_observed only when rows were read and none carried the symbol.
  facts.enforcement = enforcement_fact(regulatory, regulatory_measures, effective_at, retrieved);

  auto disclosures = references("SZSE", symbol, regulatory, regulatory_measures, retrieved);
  const std::vector<ExchangeOfficialResponse> responses = {listed_securities, regulatory_measures};
  return base_evidence("SZSE", symbol, effective_at, retrieved, responses, std::move(facts), std::move(disclosures),
                       szse_extra_unknowns);
}

}  // namespace ashare::exchange_evidence_provider
