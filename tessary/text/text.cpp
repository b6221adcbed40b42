#include "tessary/text/text.hpp"

#include <iconv.h>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessary::text {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_blank_char(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// One step of decoding. Besides strict UTF-8 the decoder accepts the
// three-byte form of a surrogate (ED A0..BF xx), which is how the JSON reader
// keeps a "\u" escape of a lone surrogate; anything else ill-formed is taken
// one byte at a time so that a bad byte never swallows the good ones after it.
enum class Unit { code_point, surrogate, invalid_byte };

struct Decoded {
  Unit kind;
  char32_t value;     // the code point or surrogate; the byte for invalid_byte
  std::size_t bytes;  // bytes consumed
};

Decoded decode_next(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {Unit::code_point, b0, 1};
  const std::size_t left = static_cast<std::size_t>(end - p);
  const Decoded bad{Unit::invalid_byte, b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_continuation(p[1])) return bad;
    return {Unit::code_point, (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return bad;
    if (b0 == 0xE0 && p[1] < 0xA0) return bad;  // overlong
    const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (cp >= 0xD800 && cp <= 0xDFFF) return {Unit::surrogate, cp, 3};
    return {Unit::code_point, cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return bad;
    if (b0 == 0xF0 && p[1] < 0x90) return bad;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return bad;  // above U+10FFFF
    const char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                        (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return {Unit::code_point, cp, 4};
  }
  return bad;
}

bool is_high_surrogate(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks a UTF-8 text as the UTF-16 code units it stands for. An invalid byte
// reads as U+FFFD.
class CodeUnitReader {
 public:
  explicit CodeUnitReader(std::string_view s) noexcept
      : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}

  bool done() const noexcept { return pending_low_ == 0 && p_ == end_; }

  char16_t next() noexcept {
    if (pending_low_ != 0) {
      const char16_t low = pending_low_;
      pending_low_ = 0;
      return low;
    }
    const Decoded d = decode_next(p_, end_);
    p_ += d.bytes;
    switch (d.kind) {
      case Unit::invalid_byte:
        return static_cast<char16_t>(replacement_character);
      case Unit::surrogate:
        return static_cast<char16_t>(d.value);
      case Unit::code_point:
        break;
    }
    if (d.value < 0x10000) return static_cast<char16_t>(d.value);
    const char32_t v = d.value - 0x10000;
    pending_low_ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    return static_cast<char16_t>(0xD800 + (v >> 10));
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  char16_t pending_low_ = 0;
};

void append_utf8(std::string& out, char32_t cp) {
  char buffer[4];
  char* const end = utf8::unchecked::append(static_cast<std::uint32_t>(cp), buffer);
  out.append(buffer, end);
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) noexcept : handle_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(handle_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const noexcept { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const noexcept { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_blank(std::string_view s) noexcept { return trim_blank(s).empty(); }

std::string_view trim_blank(std::string_view s) noexcept {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_blank_char(s[begin])) ++begin;
  while (end > begin && is_blank_char(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::size_t utf16_length(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  std::size_t units = 0;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      ++units;
      continue;
    }
    const Decoded d = decode_next(p, end);
    p += d.bytes;
    units += (d.kind == Unit::code_point && d.value >= 0x10000) ? 2 : 1;
  }
  return units;
}

namespace {

bool all_ascii(std::string_view s) noexcept {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Between two ASCII texts each byte is one code unit: the byte order is the
// code-unit order. (Sessions and symbols, which the engines compare in their
// inner loops, are ASCII.)
int compare_ascii(std::string_view a, std::string_view b) noexcept {
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int compare_code_units(std::string_view a, std::string_view b) noexcept {
  if (a == b) return 0;
  if (all_ascii(a) && all_ascii(b)) return compare_ascii(a, b);
  CodeUnitReader ra(a);
  CodeUnitReader rb(b);
  while (!ra.done() && !rb.done()) {
    const char16_t ua = ra.next();
    const char16_t ub = rb.next();
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (!ra.done()) return 1;
  if (!rb.done()) return -1;
  // Equal code units from different bytes only happen with invalid bytes
  // (read as U+FFFD); falling back to the bytes keeps distinct texts distinct,
  // so a sorted set never merges them.
  return a.compare(b) < 0 ? -1 : 1;
}

int compare_text(std::string_view a, std::string_view b) noexcept {
  if (all_ascii(a) && all_ascii(b)) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return compare_ascii(a, b);
  }
  const std::size_t la = utf16_length(a);
  const std::size_t lb = utf16_length(b);
  if (la != lb) return la < lb ? -1 : 1;
  return compare_code_units(a, b);
}

bool valid_utf8(std::string_view s) noexcept {
  // utfcpp refuses overlongs, surrogates and anything above U+10FFFF.
  return utf8::is_valid(s.begin(), s.end());
}

bool holds_surrogate(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while ((p = static_cast<const unsigned char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p))))) {
    if (end - p >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && is_continuation(p[2])) return true;
    ++p;
  }
  return false;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  CodeUnitReader reader(s);
  while (!reader.done()) out.push_back(reader.next());
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t u = s[i];
    if (is_high_surrogate(u) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, replacement_character);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string replace_lone_surrogates(std::string_view s) {
  if (!holds_surrogate(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const auto* p = begin;
  while (p != end) {
    const Decoded d = decode_next(p, end);
    if (d.kind != Unit::surrogate) {
      // Invalid bytes are not surrogates: they pass through unchanged.
      out.append(reinterpret_cast<const char*>(p), d.bytes);
      p += d.bytes;
      continue;
    }
    p += d.bytes;
    if (is_high_surrogate(d.value) && p != end) {
      // Two texts joined at a split pair hold a high and a low surrogate in a
      // row: as UTF-16 they are one code point, so they are written as one.
      const Decoded low = decode_next(p, end);
      if (low.kind == Unit::surrogate && is_low_surrogate(low.value)) {
        append_utf8(out, 0x10000 + ((d.value - 0xD800) << 10) + (low.value - 0xDC00));
        p += low.bytes;
        continue;
      }
    }
    append_utf8(out, replacement_character);
  }
  return out;
}

std::string one_line(std::string_view s) {
  const auto plain = [](unsigned char b) { return b >= 0x20 && b < 0x7F; };
  if (std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  const std::string joined = replace_lone_surrogates(s);
  std::string out;
  out.reserve(joined.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(joined.data());
  const auto* const end = p + joined.size();
  while (p != end) {
    const Decoded d = decode_next(p, end);
    if (d.kind != Unit::code_point) {
      // A byte that is not UTF-8 cannot be written as itself.
      append_utf8(out, replacement_character);
    } else if (d.value == '\n') {
      out += "\\n";
    } else if (d.value == '\r') {
      out += "\\r";
    } else if (d.value == '\t') {
      out += "\\t";
    } else if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F)) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[d.value >> 4];
      out += hex[d.value & 0xF];
    } else {
      out.append(reinterpret_cast<const char*>(p), d.bytes);
    }
    p += d.bytes;
  }
  return out;
}

namespace {

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the tag that opens at `open` (one past its ">"), or npos when it
// is never closed. A ">" inside a quoted attribute value does not close it.
std::size_t tag_end(std::string_view html, std::size_t open) noexcept {
  char quote = 0;
  for (std::size_t i = open + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The character a reference at `amp` stands for, and where the reference
// ends; nothing when the text there is no reference this decoder knows.
std::optional<std::pair<char32_t, std::size_t>> character_reference(std::string_view html, std::size_t amp) noexcept {
  static constexpr std::pair<std::string_view, char32_t> named[] = {
      {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&quot;", U'"'}, {"&apos;", U'\''}};
  const std::string_view rest = html.substr(amp);
  for (const auto& [name, character] : named)
    if (rest.starts_with(name)) return std::pair{character, amp + name.size()};
  if (!rest.starts_with("&#")) return std::nullopt;
  std::size_t i = 2;
  const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
  if (hex) ++i;
  const std::size_t first_digit = i;
  std::uint32_t value = 0;
  bool too_large = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Past U+10FFFF the value only matters as "too large"; stop growing it.
    if (!too_large) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    if (value > 0x10FFFF) too_large = true;
  }
  if (i == first_digit || i >= rest.size() || rest[i] != ';') return std::nullopt;
  const bool no_character = too_large || value == 0 || (value >= 0xD800 && value <= 0xDFFF);
  return std::pair{no_character ? U'\uFFFD' : static_cast<char32_t>(value), amp + i + 1};
}

}  // namespace

std::string markup_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<' && i + 1 < html.size() &&
        (ascii_letter(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!' || html[i + 1] == '?')) {
      const std::size_t end = tag_end(html, i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    } else if (c == '&') {
      if (auto reference = character_reference(html, i)) {
        append_utf8(out, reference->first);
        i = reference->second;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::string> gbk_to_utf8(std::string_view bytes) {
  Iconv cd("UTF-8", "GBK");
  if (!cd.ok()) return std::nullopt;
  std::string out;
  // A GBK character of two bytes takes at most three in UTF-8, so this rarely
  // needs to grow.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(cd.get(), &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) continue;
    if (errno != E2BIG) return std::nullopt;  // EILSEQ: not GBK; EINVAL: cut off mid-character
    const std::size_t used = static_cast<std::size_t>(dst - out.data());
    out.resize(out.size() * 2);
    dst = out.data() + used;
    out_left = out.size() - used;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a Base64 character, or -1.
int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int digits_value(std::string_view s) noexcept {
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(base64_alphabet[(n >> 18) & 63]);
    out.push_back(base64_alphabet[(n >> 12) & 63]);
    out.push_back(base64_alphabet[(n >> 6) & 63]);
    out.push_back(base64_alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(base64_alphabet[(n >> 18) & 63]);
    out.push_back(base64_alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? base64_alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;  // "=" before the end lands here too
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A canonical text leaves only zero bits behind its last byte; anything else
  // would be a second spelling of the same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool valid_calendar_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return false;
  const int year = digits_value(text.substr(0, 4));
  const int month = digits_value(text.substr(5, 2));
  const int day = digits_value(text.substr(8, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : month_days[month - 1];
  return day <= last;
}

}  // namespace tessary::text
