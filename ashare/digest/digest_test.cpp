/*
 * Checks the digest functions against published vectors and against OpenSSL's SHA256 call, reached
 * through openssl_hex. Generated bytes exercise the raw-byte functions across many lengths, while
 * literal texts exercise the text functions, where a lone surrogate is replaced before hashing.
 * The tests are deterministic and independent of one another.
 */
#include "ashare/digest/digest.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "tests/support/hex.hpp"

namespace ashare::digest {
namespace {

std::string openssl_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  // md holds raw bytes with no terminator and possibly zeros inside, so the view is given its size
  // explicitly.
  return tests::support::hex_of(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Deterministic bytes covering the whole byte range, not just ASCII.
std::string varied_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

bool lowercase_hex(const std::string& s) {
  // An empty string passes too, so callers must check the length separately.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MatchesOpenSslForEveryLengthUpTo300) {
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string bytes = varied_bytes(n, static_cast<std::uint32_t>(n) + 7);
    const std::string hex = sha256_hex_bytes(bytes);
    // Stops at the first bad length, since a padding error would otherwise repeat for many of
    // them.
    ASSERT_EQ(hex, openssl_hex(bytes)) << "length " << n;
    ASSERT_EQ(sha256_digest_bytes(bytes), "sha256:" + hex) << "length " << n;
  }
  // 55 bytes still pads within one block, 56 spill into a second; also the
  // block edges themselves.
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    // These go through the text function; plain ASCII holds no surrogate, so the result must equal
    // the raw hash.
    const std::string text(n, 'a');
    EXPECT_EQ(sha256_hex(text), openssl_hex(text)) << "length " << n;
  }
}

TEST(Sha256, MatchesOpenSslForLargeInputs) {
  // The extra 17 bytes leave a partial last block, as 10 MiB is a multiple of the 64-byte block.
  // The size_t operands give both list elements one type.
  for (std::size_t n : {std::size_t{1} << 20, (std::size_t{10} << 20) + 17}) {
    const std::string bytes = varied_bytes(n, 99);
    EXPECT_EQ(sha256_hex_bytes(bytes), openssl_hex(bytes)) << "length " << n;
  }
}

TEST(Sha256, OutputForm) {
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = varied_bytes(static_cast<std::size_t>(i), 1000u + static_cast<std::uint32_t>(i));
    const std::string hex = sha256_hex_bytes(bytes);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(lowercase_hex(hex)) << hex;
    const std::string digest = sha256_digest_bytes(bytes);
    // Seven characters of prefix plus 64 hex digits make 71.
    EXPECT_EQ(digest.size(), 71u);
    EXPECT_EQ(digest.substr(0, 7), "sha256:");
  }
  // A word with leading zero bits keeps its "0" digits.
  EXPECT_EQ(sha256_hex("leading zero 4045"), "0007ab550bc7bb69ca7a14c8b125d020943fcffb7e9f278f579bab2a121a3d31");
}

TEST(Sha256, TextAboveBmpIsItsFourUtf8Bytes) {
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(sha256_hex(grinning), openssl_hex(grinning));
  // Not the six bytes of two three-byte surrogate sequences.
  EXPECT_NE(sha256_hex(grinning), openssl_hex("\xED\xA0\xBD\xED\xB8\x80"));
  // Ordinary three-byte characters must also pass through unchanged; only those encoding
  // surrogates are replaced.
  EXPECT_EQ(sha256_hex("\xE6\xB5\xA6\xE5\x8F\x91"), openssl_hex("\xE6\xB5\xA6\xE5\x8F\x91"));
}

TEST(Sha256, LoneSurrogateHashesAsReplacementCharacter) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and b
  // is one.
  const std::string kept = "a\xED\xA0\xBD" "b";  // "\ud83d" kept by the JSON reader
  EXPECT_EQ(sha256_hex(kept), openssl_hex("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(sha256_digest(kept), "sha256:" + openssl_hex("a\xEF\xBF\xBD" "b"));
  // Raw bytes are hashed as given, whatever they hold.
  EXPECT_EQ(sha256_hex_bytes(kept), openssl_hex(kept));
}

TEST(Sha256, RoundConstantsInStandardOrder) {
  EXPECT_EQ(sha256_round_constants.front(), 0x428a2f98u);
  // Checking the second entry as well as both ends catches some reorderings that the ends alone
  // would miss.
  EXPECT_EQ(sha256_round_constants[1], 0x71374491u);
  EXPECT_EQ(sha256_round_constants.back(), 0xc67178f2u);
}

}  // namespace
}  // namespace ashare::digest
