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

}  // namespace tessary::cli
