// Text rules shared by every package: blankness, the system's text order,
// UTF-8 / UTF-16 measures, standard Base64 and the calendar-date form. Texts are UTF-8 std::strings; lengths and orders are
// those of the text's UTF-16 code units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::text {

// True when nothing is left once spaces, tabs, carriage returns and line feeds
// are removed from both ends. Never changes the text.
bool is_blank(std::string_view s) noexcept;

// The text without leading and trailing spaces, tabs, CR and LF.
std::string_view trim_blank(std::string_view s) noexcept;

// The pieces between every `separator`, none trimmed and empty ones kept: "a,,b"
// gives "a", "", "b" and "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);

// Number of UTF-16 code units of a UTF-8 text (a code point above U+FFFF
// counts two). Bytes that are not UTF-8 count one each.
std::size_t utf16_length(std::string_view s) noexcept;

// Plain code-unit order: compares the UTF-16 code units as unsigned 16-bit
// values, a prefix ordering first. Returns <0, 0 or >0, and 0 only for equal
// texts (texts that differ only in bytes that are not UTF-8 fall back to byte
// order).
int compare_code_units(std::string_view a, std::string_view b) noexcept;

// The system's text order: the shorter text (in UTF-16 code units) is the
// smaller; texts of equal length compare by code units. Returns <0, 0 or >0.
int compare_text(std::string_view a, std::string_view b) noexcept;

// Strict UTF-8: well-formed sequences only (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// True when the text is strict UTF-8, i.e. holds no lone surrogate kept by the
// JSON reader.
inline bool well_formed(std::string_view s) noexcept { return valid_utf8(s); }

// True when the text holds a surrogate in the three-byte form the JSON reader
// keeps for a "\u" escape of a lone surrogate (ED A0..BF xx).
bool holds_surrogate(std::string_view s) noexcept;

// UTF-16 of a text (lone surrogates kept by the JSON reader come out as those
// code units, a byte that is not UTF-8 as U+FFFD); UTF-8 of UTF-16 code units
// (lone surrogates become U+FFFD).
std::u16string to_utf16(std::string_view s);
std::string to_utf8(std::u16string_view s);

// The text with every lone surrogate replaced by U+FFFD; equal to the input when
// it is strict UTF-8. A high surrogate directly followed by a low one (texts
// joined at a split pair) is one code point and is written as its four bytes;
// bytes that are not UTF-8 at all are left as they are.
std::string replace_lone_surrogates(std::string_view s);

// The text as one line of strict UTF-8, for lines that echo outside text:
// line feed, carriage return and tab become the two characters \n, \r and \t,
// every other control character (U+0000..U+001F, U+007F, U+0080..U+009F)
// becomes \u00xx, a lone surrogate (replace_lone_surrogates) and every byte
// that is not UTF-8 become U+FFFD. A text without such characters comes back
// unchanged, byte for byte; a backslash already in the text stays as it is.
std::string one_line(std::string_view s);

// The text of a piece of HTML markup, as a browser shows it: every tag ("<"
// followed by a letter, "/", "!" or "?", up to the next ">" outside quotes) is
// removed, and the five XML entities (&amp; &lt; &gt; &quot; &apos;) and
// numeric character references (&#38; &#x26;) are decoded; a reference to no
// character (zero, a surrogate, beyond U+10FFFF) becomes U+FFFD. Anything else
// stays as it is: another entity name, an "&" or "<" that starts nothing, a tag
// left open at the end. Plain text without "<" or "&" comes back unchanged;
// nothing is trimmed.
std::string markup_text(std::string_view html);

// GBK bytes (the encoding of several Sina pages) decoded to UTF-8 through iconv;
// empty when the bytes are not GBK.
std::optional<std::string> gbk_to_utf8(std::string_view bytes);

// Standard padded Base64 (RFC 4648, section 4: "A-Z a-z 0-9 + /", "=" padding).
std::string base64_encode(std::string_view bytes);
// The bytes of a standard padded Base64 text, or nothing when the text is not
// one: a length that is not a multiple of four, a character outside the
// alphabet (whitespace included), padding anywhere but in the last one or two
// places, or non-zero bits after the last full byte. The empty text decodes to
// no bytes.
std::optional<std::string> base64_decode(std::string_view text);

// "YYYY-MM-DD" naming a real day of the Gregorian calendar (years 0001 to 9999,
// 29 February only in leap years): ASCII digits, "-" at 4 and 7, nothing else.
bool valid_calendar_date(std::string_view text) noexcept;

}  // namespace tessary::text
