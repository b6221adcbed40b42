// Hexadecimal forms of bytes, as the fake upstream's scenarios and log carry
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tests::support {

// Two lowercase hex digits per byte.
std::string hex_of(std::string_view bytes);

// The bytes of hex digit pairs (either case); spaces and line feeds between
// pairs are ignored. Nothing for an odd digit or any other character.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace tests::support
