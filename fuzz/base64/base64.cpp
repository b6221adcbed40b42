// Standard padded Base64 decoding of arbitrary text. Oracle: a text that
// decodes is the one canonical spelling of its bytes, so encoding the bytes
// again gives the text back; and any bytes encoded decode to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessary/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = tessary::text::base64_decode(input)) {
    if (tessary::text::base64_encode(*bytes) != input) __builtin_trap();
  }
  const auto round_trip = tessary::text::base64_decode(tessary::text::base64_encode(input));
  if (!round_trip || *round_trip != input) __builtin_trap();
  return 0;
}
