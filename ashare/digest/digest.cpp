#include "ashare/digest/digest.hpp"

#include <openssl/evp.h>

#include <new>

#include "tessary/text/text.hpp"

namespace ashare::digest {

const std::array<std::uint32_t, 64> sha256_round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The one path every digest takes: OpenSSL's SHA-256, which uses the
// processor's SHA instructions where it has them, over the bytes as given.
std::string hex_of_bytes(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest fails only when it cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::bad_alloc();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  // A lone surrogate has no UTF-8 form of its own, so the text is hashed as
  // its well-formed counterpart, with U+FFFD in place of each.
  if (tessary::text::holds_surrogate(text)) return hex_of_bytes(tessary::text::replace_lone_surrogates(text));
  return hex_of_bytes(text);
}

std::string sha256_digest(std::string_view text) { return "sha256:" + sha256_hex(text); }

std::string sha256_hex_bytes(std::string_view bytes) { return hex_of_bytes(bytes); }

std::string sha256_digest_bytes(std::string_view bytes) { return "sha256:" + sha256_hex_bytes(bytes); }

}  // namespace ashare::digest
