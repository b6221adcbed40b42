// SHA-256 (FIPS 180-4) fingerprints of texts and bytes, in the one digest form
// the whole system stores: "sha256:" followed by 64 lowercase hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ashare::digest {

// The 64 round constants of SHA-256 (FIPS 180-4, section 4.2.2), for callers
// that cite the standard; the digests themselves are OpenSSL's.
extern const std::array<std::uint32_t, 64> sha256_round_constants;

// 64 lowercase hex digits of the SHA-256 of the text's UTF-8 bytes. A lone
// surrogate kept by the JSON reader is hashed as U+FFFD.
std::string sha256_hex(std::string_view text);

// "sha256:" + sha256_hex(text).
std::string sha256_digest(std::string_view text);

// The same algorithm over raw bytes, exactly as given (response bodies, files).
std::string sha256_hex_bytes(std::string_view bytes);
std::string sha256_digest_bytes(std::string_view bytes);

}  // namespace ashare::digest
