// What every evidence package shares: the error shape (a kind and its text),
// the provenance and readiness blocks that records lay inline through their
// descriptions, and the A-share form rules (the digit test, the security code
// and symbol with its board, the session date, decimal text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/json/record.hpp"

namespace ashare::evidence {

// ---- Errors ---------------------------------------------------------------------
//
// A package's error: one of its kinds and the message text, the whole failure
// line where the package's callers print it. The package declares its kinds
// beside the alias, so that `MarketStoreError::Kind::X` names them:
//
//   enum class MarketStoreErrorKind { InvalidStoreInput, ... };
//   using MarketStoreError = evidence::Error<MarketStoreErrorKind>;
//
// A package that names its cases through constructors derives from it and adds
// only those (`static SinaProviderError invalid_request(std::string text)`).

template <class K>
struct Error {
  using Kind = K;
  Kind kind{};
  std::string text;

  const std::string& message() const noexcept { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

// ---- Provenance blocks ----------------------------------------------------------
//
// Provenance is a record of its own, nested under "provenance". Every other
// block is a run of keys that several records write side by side in this
// order: a record includes it with `json::include(&R::member)` and writes the
// same bytes as when it listed the keys itself. Times in milliseconds are
// decimal text.

// Where a piece of regime evidence came from. `definition_uri` cites the index
// or node definition beside the data source; records without one leave it out.
struct Provenance {
  std::string provider_id;
  std::string source_class;
  std::string source_uri;
  std::optional<std::string> definition_uri;
  std::string attribution;
  std::string permission_status;
  std::string source_effective_session;
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string digest_scope;
  std::string source_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = Provenance;
    return json::describe("Provenance", json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class), json::field("source_uri", &R::source_uri),
                          json::field("definition_uri", &R::definition_uri),
                          json::field("attribution", &R::attribution),
                          json::field("permission_status", &R::permission_status),
                          json::field("source_effective_session", &R::source_effective_session),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("digest_scope", &R::digest_scope),
                          json::field("source_digest", &R::source_digest));
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// When the source was read and at what request rate.
struct Retrieval {
  std::uint64_t retrieved_at_unix_ms = 0;
  std::int32_t requests_per_minute = 0;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = Retrieval;
    return json::describe("Retrieval",
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::field("requests_per_minute", &R::requests_per_minute));
  }
  friend bool operator==(const Retrieval&, const Retrieval&) = default;
};

// The response text as received and its digest.
struct RawPayload {
  std::string raw_payload;
  std::string source_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = RawPayload;
    return json::describe("RawPayload", json::field("raw_payload", &R::raw_payload),
                          json::field("source_digest", &R::source_digest));
  }
  friend bool operator==(const RawPayload&, const RawPayload&) = default;
};

// Response bytes kept in an encoding ("base64"), their size and their digest.
struct EncodedPayload {
  std::string payload_encoding;
  std::int64_t payload_size_bytes = 0;
  std::string raw_payload_base64;
  std::string source_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EncodedPayload;
    return json::describe("EncodedPayload", json::field("payload_encoding", &R::payload_encoding),
                          json::field("payload_size_bytes", &R::payload_size_bytes, json::integer<std::int64_t>),
                          json::field("raw_payload_base64", &R::raw_payload_base64),
                          json::field("source_digest", &R::source_digest));
  }
  friend bool operator==(const EncodedPayload&, const EncodedPayload&) = default;
};

// ---- Readiness blocks -----------------------------------------------------------
//
// Nothing the system writes is investable: the flags are false wherever they
// appear, and the blockers say why. The blocks differ in which flags a record
// carries between the two.

struct Readiness {
  bool investment_ready = false;
  std::vector<std::string> readiness_blockers;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = Readiness;
    return json::describe("Readiness", json::field("investment_ready", &R::investment_ready),
                          json::field("readiness_blockers", &R::readiness_blockers));
  }
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

struct EligibilityReadiness {
  bool investment_ready = false;
  bool recommendation_eligible = false;
  std::vector<std::string> readiness_blockers;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = EligibilityReadiness;
    return json::describe("EligibilityReadiness", json::field("investment_ready", &R::investment_ready),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("readiness_blockers", &R::readiness_blockers));
  }
  friend bool operator==(const EligibilityReadiness&, const EligibilityReadiness&) = default;
};

struct PolicyReadiness {
  bool policy_data_complete = false;
  bool investment_ready = false;
  bool recommendation_eligible = false;
  std::vector<std::string> readiness_blockers;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyReadiness;
    return json::describe("PolicyReadiness", json::field("policy_data_complete", &R::policy_data_complete),
                          json::field("investment_ready", &R::investment_ready),
                          json::field("recommendation_eligible", &R::recommendation_eligible),
                          json::field("readiness_blockers", &R::readiness_blockers));
  }
  friend bool operator==(const PolicyReadiness&, const PolicyReadiness&) = default;
};

// Whether a result follows the research policy, and so may be recommended.
struct PolicyEligibility {
  bool follows_policy = false;
  bool recommendation_eligible = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = PolicyEligibility;
    return json::describe("PolicyEligibility", json::field("follows_policy", &R::follows_policy),
                          json::field("recommendation_eligible", &R::recommendation_eligible));
  }
  friend bool operator==(const PolicyEligibility&, const PolicyEligibility&) = default;
};

// Whether a component of a bundle is whole, and what it lacks.
struct Completeness {
  bool component_complete = false;
  std::vector<std::string> missing_components;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = Completeness;
    return json::describe("Completeness", json::field("component_complete", &R::component_complete),
                          json::field("missing_components", &R::missing_components));
  }
  friend bool operator==(const Completeness&, const Completeness&) = default;
};

// ---- A-share forms --------------------------------------------------------------

// The digit test of every code, date and number form.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Every character an ASCII digit (true for the empty text). A non-ASCII
// character takes bytes that are no digits, so it always fails.
bool all_ascii_digits(std::string_view text) noexcept;

// Six ASCII digits: a security code without its exchange prefix, as CNInfo,
// the exchanges and Sina's company pages name it.
bool valid_security_code(std::string_view text) noexcept;

// Eight characters: "sh", "sz" or "bj" in lower case and a security code.
bool valid_symbol(std::string_view symbol) noexcept;

// The board a symbol's prefix names: "star" (sh68), "main" (sh60, sz00),
// "chinext" (sz30) or "bse" (bj); none for any other prefix. Only the prefix
// is read.
std::optional<std::string_view> symbol_board(std::string_view symbol) noexcept;

// "YYYY-MM-DD" by form alone: ten ASCII characters, "-" at 4 and 7 and digits
// elsewhere. Months and days are not range-checked; tessary/text's
// valid_calendar_date is the calendar check.
bool session_date_form(std::string_view text) noexcept;

// Ten characters (UTF-16 code units) with "-" at 4 and 7, whatever the others
// are: the looser shape that makes a text a session for the store and a
// session candidate in a source's fields.
bool session_shaped(std::string_view text);

// "YYYYMMDD" by form alone: eight ASCII digits, no calendar check. Sina's
// snapshot trade date and share tables write dates so.
bool compact_date_form(std::string_view text) noexcept;

// A compact date as "YYYY-MM-DD"; nothing for a text of another form.
std::optional<std::string> session_from_compact(std::string_view text);

// ---- Decimal text ---------------------------------------------------------------

// What a decimal text may carry beyond an optional sign, digits with an
// optional point (at least one digit in all) and an optional exponent.
struct DecimalForm {
  bool digit_separators = true;  // "_" between two digits is passed over
  // A literal beyond the double range reads as an infinity, one below it as
  // zero; otherwise it is no number.
  bool saturates = true;
};

// The form of Sina's quote fields, which the store's reader takes.
inline constexpr DecimalForm quote_decimal{};
// Sign, digits, point and exponent only, and only values a double holds.
inline constexpr DecimalForm plain_decimal{false, false};

// The whole text as the nearest double, nothing trimmed; "inf", "infinity" and
// "nan" in any case, optionally signed, read as those values. Nothing for any
// other text.
std::optional<double> read_decimal(std::string_view text, DecimalForm form = quote_decimal);

// read_decimal once spaces, tabs, CR and LF are trimmed from both ends, and
// only a finite value: a number read from a source.
std::optional<double> finite_decimal(std::string_view text, DecimalForm form = quote_decimal);

}  // namespace ashare::evidence
