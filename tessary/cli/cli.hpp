// Command-line argument helpers shared by every program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::cli {

// Reads a command-line integer as a signed 64-bit value: an optional "+" or
// "-", then decimal digits, or a base prefix "0x", "0o" or "0b" (either letter
// case) followed by digits of that base, among which single underscores may
// stand between digits. Nothing else is allowed, surrounding blanks included.
std::optional<std::int64_t> parse_integer(std::string_view text) noexcept;

// parse_integer, further limited to the signed 32-bit range.
std::optional<std::int32_t> parse_int32(std::string_view text) noexcept;

// An unsigned 64-bit value in the same syntax, without a sign.
std::optional<std::uint64_t> parse_uint64(std::string_view text) noexcept;

// parse_int32 of a program's argument, or the failure line "<name> must be an
// integer" and abort. Ranges are the caller's to check.
std::int32_t int32_argument(std::string_view text, std::string_view name);

// parse_uint64 of a program's argument, or the failure line "<name> must be an
// unsigned integer" and abort.
std::uint64_t uint64_argument(std::string_view text, std::string_view name);

// `text` itself when it is strict UTF-8 (tessary::text::valid_utf8), or the
// failure line "<name> must be valid UTF-8" and abort. For every argument a
// program echoes into a document or writes to a store, judged before the
// program makes a folder, opens a store or sends a request: the bytes would
// otherwise turn the printed JSON into something no reader accepts.
std::string_view utf8_argument(std::string_view text, std::string_view name);

// `text` itself when it is UTF-8 (utf8_argument, with its line) and names a
// real day of the calendar as YYYY-MM-DD (tessary::text::valid_calendar_date),
// or the failure line "<name> must be a YYYY-MM-DD date" and abort.
std::string_view date_argument(std::string_view text, std::string_view name);

}  // namespace tessary::cli
