// The text helpers over any bytes: GBK decoding, the UTF-8 and UTF-16
// measures, conversions and orders, the one-line form of failure lines and
// the text of markup.
// Oracle: glibc's iconv, used here apart from the GBK decoder's own call
// (UTF-8 validity, UTF-16 code units, and GBK decoded text encoded back to
// the same bytes).
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "tessary/text/text.hpp"

namespace text = tessary::text;

using fuzz::check;

namespace {

// The bytes converted whole, or nothing when iconv refuses any of them.
std::optional<std::string> convert(const char* to, const char* from, std::string_view bytes) {
  iconv_t cd = iconv_open(to, from);
  check(cd != reinterpret_cast<iconv_t>(-1));
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  const bool whole = iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
  iconv_close(cd);
  if (!whole) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::u16string units_of(const std::string& utf16le) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < utf16le.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16le[i]) |
                                          (static_cast<unsigned char>(utf16le[i + 1]) << 8)));
  return units;
}

int sign(int v) { return (v > 0) - (v < 0); }

bool lone_surrogate_in(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

void check_one_line(std::string_view s) {
  const std::string line = text::one_line(s);
  check(convert("UTF-16LE", "UTF-8", line).has_value());
  bool control = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    const bool c1 = b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F;
    control = control || b < 0x20 || b == 0x7F || c1;
  }
  check(!control);
  // Strict UTF-8 without control characters comes back unchanged.
  bool plain = text::valid_utf8(s);
  for (std::size_t i = 0; plain && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    plain = !(b < 0x20 || b == 0x7F || (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F));
  }
  if (plain) check(line == s);
}

void check_utf8(std::string_view s) {
  const auto utf16 = convert("UTF-16LE", "UTF-8", s);
  check(text::valid_utf8(s) == utf16.has_value());
  const std::u16string units = text::to_utf16(s);
  check(text::utf16_length(s) == units.size());
  if (utf16) {
    check(units == units_of(*utf16));
    check(text::to_utf8(units) == s);
    check(text::replace_lone_surrogates(s) == s);
  }
  const std::string replaced = text::replace_lone_surrogates(s);
  check(text::replace_lone_surrogates(replaced) == replaced);
  check(!text::holds_surrogate(replaced));
}

void check_utf16(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  const std::string utf8 = text::to_utf8(units);
  check(text::valid_utf8(utf8));
  if (!lone_surrogate_in(units)) {
    std::string le;
    for (char16_t u : units) {
      le.push_back(static_cast<char>(u & 0xFF));
      le.push_back(static_cast<char>(u >> 8));
    }
    const auto reference = convert("UTF-8", "UTF-16LE", le);
    check(reference.has_value() && *reference == utf8);
  }
}

void check_orders(std::string_view a, std::string_view b) {
  const int ab = text::compare_code_units(a, b);
  check(sign(ab) == -sign(text::compare_code_units(b, a)));
  check((ab == 0) == (a == b));
  const int by_text = text::compare_text(a, b);
  check(sign(by_text) == -sign(text::compare_text(b, a)));
  check((by_text == 0) == (a == b));
  const auto ua = convert("UTF-16LE", "UTF-8", a);
  const auto ub = convert("UTF-16LE", "UTF-8", b);
  if (ua && ub) {
    const std::u16string x = units_of(*ua);
    const std::u16string y = units_of(*ub);
    check(sign(ab) == sign(x.compare(y)));
    const int expected = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : sign(x.compare(y));
    check(sign(by_text) == expected);
  }
}

void check_gbk(std::string_view bytes) {
  const auto decoded = text::gbk_to_utf8(bytes);
  if (!decoded) return;
  check(text::valid_utf8(*decoded));
  const auto again = convert("GBK", "UTF-8", *decoded);
  check(again.has_value() && *again == bytes);
}

void check_blank(std::string_view s) {
  const std::string_view trimmed = text::trim_blank(s);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  check(text::is_blank(s) == trimmed.empty());
  if (!trimmed.empty()) check(!blank(trimmed.front()) && !blank(trimmed.back()));
  check(s.find(trimmed) != std::string_view::npos);
}

// The text of markup is never longer than the markup (a tag only goes, a
// reference is never shorter than what it stands for), keeps UTF-8 valid, and
// leaves a text holding neither "<" nor "&" as it is.
void check_markup(std::string_view s) {
  const std::string shown = text::markup_text(s);
  check(shown.size() <= s.size());
  if (text::valid_utf8(s)) check(text::valid_utf8(shown));
  if (s.find_first_of("<&") == std::string_view::npos) check(shown == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_utf8(bytes);
  check_utf16(bytes);
  check_one_line(bytes);
  check_gbk(bytes);
  check_blank(bytes);
  check_markup(bytes);
  // Two texts for the orders: the first byte tells where the input is cut.
  if (size > 0) {
    const std::string_view rest = bytes.substr(1);
    const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    check_orders(rest.substr(0, cut), rest.substr(cut));
  }
  return 0;
}
