// What every evidence package shares: the error shape (a kind and its text),
// the provenance and readiness blocks that records lay inline through their
// descriptions, and the A-share form rules (the digit test, the security code
// and symbol with its board, the session date, decimal text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ashare::evidence {

// ---- Errors ---------------------------------------------------------------------
//
// A package's error: one of its kinds and the message text, the whole failure
// line where the package's callers print it. The package declares its kinds
// beside the alias, so that `SinaProviderError::Kind::X` names them:
//
//   enum class SinaProviderErrorKind { InvalidProviderConfiguration, ... };
//   using SinaProviderError = evidence::Error<SinaProviderErrorKind>;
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
