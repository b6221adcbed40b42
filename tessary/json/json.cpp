#include "tessary/json/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace tessary::json {

namespace detail {
struct ValueAccess {
  using Data = decltype(Value::data_);
  static const Data& data(const Value& v) noexcept { return v.data_; }
  static Data& data(Value& v) noexcept { return v.data_; }
};
}  // namespace detail

namespace {

using detail::ValueAccess;

// Variant indices of Value's alternatives.
enum : std::size_t { kNull, kBool, kDouble, kInt, kLiteral, kString, kArray, kObject };

constexpr double kTwo53 = 9007199254740992.0;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bit 7 of each byte of the result is set where the byte of w is zero. Borrows
// can also flag bytes above a true match, never below one, so on a
// little-endian load the lowest flag is exact.
constexpr std::uint64_t zero_bytes(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t bytes_below_0x20(std::uint64_t w) noexcept { return (w - kOnes * 0x20) & ~w & kHighs; }
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept { return zero_bytes(w ^ (kOnes * c)); }

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// ---- Number layout ---------------------------------------------------------

// Most prices and ratios have a few fraction digits. Looks for the fewest
// fraction digits k for which round(|d| * 10^k) / 10^k reads back as |d|, and
// writes that decimal; returns null when there is none below 10^15. Below
// 10^15 (< 2^50) at most one integer can read back for each k and the
// rounded product cannot miss it, so the first k found gives the shortest
// round-trip digits, and 1e-6 <= |d| < 1e15 is laid out in plain decimal.
char* layout_short_decimal(double d, char* o) noexcept {
  const double a = std::fabs(d);
  if (!(a >= 1e-6 && a < 1e15)) return nullptr;
  for (int k = 1; k <= 22; ++k) {
    const double x = a * kPow10[k];
    if (x >= 1e15) return nullptr;
    // Round to the nearest integer by pushing the fraction out of the
    // mantissa (x < 2^52); this needs no rounding instruction beyond SSE2.
    const double m = (x + 0x1p52) - 0x1p52;
    // Cheap filter first: a candidate lies within a few ulps of x.
    if (std::fabs(x - m) > x * 0x1p-50) continue;
    if (m / kPow10[k] != a) continue;
    char digits[24];
    char* digits_end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
    auto len = static_cast<int>(digits_end - digits);
    if (d < 0) *o++ = '-';
    if (len > k) {
      std::memcpy(o, digits, static_cast<std::size_t>(len - k));
      o += len - k;
      *o++ = '.';
      std::memcpy(o, digits + (len - k), static_cast<std::size_t>(k));
      return o + k;
    }
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(k - len));
    o += k - len;
    std::memcpy(o, digits, static_cast<std::size_t>(len));
    return o + len;
  }
  return nullptr;
}

// Appends the ECMAScript Number-to-String layout of a finite, non-zero double
// to `o`, which must have room for 32 characters; returns the end.
char* layout_finite(double d, char* o) noexcept {
  // Integers below 2^53 have no shorter round-trip form than their own digits.
  if (std::fabs(d) < kTwo53) {
    auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) return std::to_chars(o, o + 32, i).ptr;
  }
  if (char* end = layout_short_decimal(d, o)) return end;
  char sci[32];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  // s is "d[.ddd]e[+-]x..."
  char digits[20];
  int k = 0;
  digits[k++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[k++] = *s++;
  }
  ++s;  // 'e'
  bool exp_negative = *s == '-';
  ++s;  // sign
  int exponent = 0;
  while (s < sci_end) exponent = exponent * 10 + (*s++ - '0');
  if (exp_negative) exponent = -exponent;
  int n = exponent + 1;

  if (k <= n && n <= 21) {
    std::memcpy(o, digits, k);
    o += k;
    std::memset(o, '0', n - k);
    return o + (n - k);
  }
  if (0 < n && n <= 21) {
    std::memcpy(o, digits, n);
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, k - n);
    return o + (k - n);
  }
  if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', -n);
    o += -n;
    std::memcpy(o, digits, k);
    return o + k;
  }
  *o++ = digits[0];
  if (k > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, k - 1);
    o += k - 1;
  }
  *o++ = 'e';
  int e = n - 1;
  *o++ = e < 0 ? '-' : '+';
  return std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
}

// ---- Output buffer ---------------------------------------------------------

// Appends to a std::string through a raw cursor, so that the writers check the
// room once per token instead of once per character.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), pos_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_.resize(pos_); }

  char* room(std::size_t n) {
    if (s_.size() - pos_ < n) [[unlikely]]
      grow(n);
    return s_.data() + pos_;
  }
  void commit(char* end) noexcept { pos_ = static_cast<std::size_t>(end - s_.data()); }
  void put(char c) { *room(1) = c; ++pos_; }
  void write(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    pos_ += n;
  }
  void write(std::string_view t) { write(t.data(), t.size()); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max({s_.size() * 2, pos_ + n, std::size_t{256}})); }

  std::string& s_;
  std::size_t pos_;
};

// Bytes a string run cannot copy as they are: '"', '\\', controls, and 0xED,
// the lead byte of a kept lone surrogate.
struct WriteTable {
  bool special[256] = {};
  constexpr WriteTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
    special[0xED] = true;
  }
};
constexpr WriteTable kWrite;

// Copies the bytes from p up to the first special one (or end) to o; returns
// the new input position and advances o. Whole words are stored before they
// are checked, so o needs eight bytes of room beyond what the run takes; the
// caller's worst-case room covers that while eight input bytes are left.
inline const char* copy_unescaped(const char* p, const char* end, char*& o) noexcept {
  if constexpr (kLittleEndian) {
    while (end - p >= 8) {
      std::uint64_t w = load8(p);
      std::memcpy(o, &w, 8);
      std::uint64_t m = bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below_0x20(w) | bytes_equal(w, 0xED);
      if (m) {
        auto k = static_cast<std::size_t>(std::countr_zero(m) >> 3);
        o += k;
        return p + k;
      }
      p += 8;
      o += 8;
    }
  }
  while (p < end && !kWrite.special[static_cast<unsigned char>(*p)]) *o++ = *p++;
  return p;
}

// Writes `before`, the quoted string and `after` (either may be '\0' for
// nothing), so that a member name and its ':' take one room check.
void write_string(Sink& sink, std::string_view s, char before = 0, char after = 0) {
  // Worst case: every byte a six-character \u00xx escape.
  char* o = sink.room(s.size() * 6 + 4);
  if (before) *o++ = before;
  *o++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    p = copy_unescaped(p, end, o);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c == 0xED) {
      // Only a whole kept surrogate is escaped; any other 0xED (Hangul, or
      // stray bytes a caller put together) is copied as it is, so no byte
      // after it is swallowed.
      if (end - p >= 3 && static_cast<unsigned char>(p[1]) >= 0xA0 && static_cast<unsigned char>(p[1]) <= 0xBF &&
          (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80) {
        unsigned unit = 0xD000u | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(p[2]) & 0x3Fu);
        *o++ = '\\';
        *o++ = 'u';
        *o++ = 'd';
        *o++ = kHexDigits[(unit >> 8) & 0xF];
        *o++ = kHexDigits[(unit >> 4) & 0xF];
        *o++ = kHexDigits[unit & 0xF];
        p += 3;
      } else {
        *o++ = *p++;
      }
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\t': *o++ = 't'; break;
      case '\n': *o++ = 'n'; break;
      case '\f': *o++ = 'f'; break;
      case '\r': *o++ = 'r'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHexDigits[c >> 4];
        *o++ = kHexDigits[c & 0xF];
        break;
    }
    ++p;
  }
  *o++ = '"';
  if (after) *o++ = after;
  sink.commit(o);
}

void write_double(Sink& sink, double d) {
  if (std::isnan(d)) return sink.write("\"NaN\"");
  if (std::isinf(d)) return sink.write(d > 0 ? std::string_view("\"Infinity\"") : std::string_view("\"-Infinity\""));
  if (d == 0) return sink.put('0');
  sink.commit(layout_finite(d, sink.room(32)));
}

void write_scalar(Sink& sink, const ValueAccess::Data& data) {
  switch (data.index()) {
    case kNull: sink.write("null"); break;
    case kBool: sink.write(*std::get_if<bool>(&data) ? std::string_view("true") : std::string_view("false")); break;
    case kDouble: write_double(sink, *std::get_if<double>(&data)); break;
    case kInt: {
      char* o = sink.room(24);
      sink.commit(std::to_chars(o, o + 24, *std::get_if<std::int64_t>(&data)).ptr);
      break;
    }
    case kLiteral: sink.write(std::get_if<LiteralNumber>(&data)->text); break;
    case kString: write_string(sink, *std::get_if<std::string>(&data)); break;
    default: break;
  }
}

void write_compact_value(Sink& sink, const Value& v) {
  const auto& data = ValueAccess::data(v);
  switch (data.index()) {
    case kArray: {
      const Array& a = *std::get_if<Array>(&data);
      sink.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) sink.put(',');
        write_compact_value(sink, a[i]);
      }
      sink.put(']');
      break;
    }
    case kObject: {
      const Object& o = *std::get_if<Object>(&data);
      if (o.empty()) return sink.write("{}");
      for (std::size_t i = 0; i < o.size(); ++i) {
        write_string(sink, o[i].name, i ? ',' : '{', ':');
        write_compact_value(sink, o[i].value);
      }
      sink.put('}');
      break;
    }
    default: write_scalar(sink, data); break;
  }
}

void write_newline(Sink& sink, std::size_t spaces) {
  char* o = sink.room(spaces + 1);
  *o++ = '\n';
  std::memset(o, ' ', spaces);
  sink.commit(o + spaces);
}

void write_indented_value(Sink& sink, const Value& v, std::size_t indent, std::size_t level) {
  const auto& data = ValueAccess::data(v);
  switch (data.index()) {
    case kArray: {
      const Array& a = *std::get_if<Array>(&data);
      if (a.empty()) return sink.write("[]");
      sink.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) sink.put(',');
        write_newline(sink, (level + 1) * indent);
        write_indented_value(sink, a[i], indent, level + 1);
      }
      write_newline(sink, level * indent);
      sink.put(']');
      break;
    }
    case kObject: {
      const Object& o = *std::get_if<Object>(&data);
      if (o.empty()) return sink.write("{}");
      sink.put('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) sink.put(',');
        write_newline(sink, (level + 1) * indent);
        write_string(sink, o[i].name);
        sink.write(": ");
        write_indented_value(sink, o[i].value, indent, level + 1);
      }
      write_newline(sink, level * indent);
      sink.put('}');
      break;
    }
    default: write_scalar(sink, data); break;
  }
}

// ---- Reader ----------------------------------------------------------------

// Bytes that end a plain run inside a string: '"', '\\', controls and every
// non-ASCII byte (which goes through the UTF-8 check).
struct ReadTable {
  bool special[256] = {};
  constexpr ReadTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr ReadTable kRead;

const char* skip_plain(const char* p, const char* end) noexcept {
  if constexpr (kLittleEndian) {
    while (end - p >= 8) {
      std::uint64_t w = load8(p);
      std::uint64_t m = bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below_0x20(w) | (w & kHighs);
      if (m) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && !kRead.special[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence that starts with a byte >= 0x80 at
// p, or 0: no overlong forms, no encoded surrogates, nothing above U+10FFFF,
// nothing cut short.
inline std::size_t utf8_sequence(const char* p, const char* end) noexcept {
  auto b = [p](int i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned char c = b(0);
  std::ptrdiff_t left = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(b(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3)) ? 4 : 0;
  }
  return 0;
}

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (which has at least four bytes), or -1.
inline long hex4(const char* p) noexcept {
  int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Code points up to U+10FFFF; a surrogate comes out in the generalised
// three-byte form.
void append_code_point(std::string& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// A cheap fingerprint of a member name for the duplicate check: its length and
// its first and last eight bytes. Equal names give equal fingerprints.
inline std::uint64_t name_print(const char* p, std::size_t n, const char* end) noexcept {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n >= 8) {
    head = load8(p);
    tail = load8(p + n - 8);
  } else if (kLittleEndian && end - p >= 8) {
    head = n ? load8(p) & (~std::uint64_t{0} >> (64 - 8 * n)) : 0;
  } else {
    for (std::size_t i = 0; i < n; ++i) head |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + n) * 0xC2B2AE3D27D4EB4FULL);
  return h ^ (h >> 29);
}

class Parser {
 public:
  Parser(std::string_view text, int max_depth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  [[nodiscard]] std::expected<Value, ParseError> run() {
    skip_space();
    Value v;
    parse_value(v);
    if (!failed_) {
      skip_space();
      if (p_ != end_) fail(p_, "unexpected text after the value");
    }
    if (failed_) return std::unexpected(ParseError{error_offset_, error_message_});
    return v;
  }

 private:
  using Data = ValueAccess::Data;

  void fail(const char* at, const char* message) {
    if (failed_) return;
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(at - begin_);
    error_message_ = message;
  }

  void skip_space() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads one value into `out`, which is null. Containers are built in place
  // in their parent's storage, which only the parent's own loop grows, so the
  // reference stays valid while the children are read.
  void parse_value(Value& out) {
    if (p_ == end_) return fail(p_, "unexpected end of text");
    Data& data = ValueAccess::data(out);
    switch (*p_) {
      case '{': return parse_object(data);
      case '[': return parse_array(data);
      case '"': parse_string(data.emplace<std::string>()); return;
      case 't': return parse_word("true", data, true);
      case 'f': return parse_word("false", data, false);
      case 'n': return parse_word("null", data, std::monostate{});
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(data);
        return fail(p_, "unexpected character");
    }
  }

  template <class T>
  void parse_word(std::string_view word, Data& data, T value) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      data = value;
      return;
    }
    fail(p_, "unexpected character");
  }

  // Containers at one depth tend to have the same size (the rows of a
  // table), so each is reserved at the size of the last one seen there.
  std::size_t hint(std::vector<std::uint32_t>& hints) const {
    auto d = static_cast<std::size_t>(depth_);
    return d < hints.size() ? hints[d] : 0;
  }
  void remember(std::vector<std::uint32_t>& hints, std::size_t size) {
    auto d = static_cast<std::size_t>(depth_);
    if (d >= hints.size()) hints.resize(d + 1, 0);
    hints[d] = static_cast<std::uint32_t>(std::min<std::size_t>(size, 64));
  }

  bool enter() {
    if (++depth_ > max_depth_) {
      fail(p_, "nesting deeper than the limit");
      return false;
    }
    return true;
  }

  void parse_array(Data& data) {
    if (!enter()) return;
    ++p_;
    skip_space();
    Array& items = data.emplace<Array>();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return;
    }
    items.reserve(hint(array_hints_));
    for (;;) {
      parse_value(items.emplace_back());
      if (failed_) return;
      skip_space();
      if (p_ == end_) return fail(p_, "unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail(p_, "expected ',' or ']'");
    }
    remember(array_hints_, items.size());
    --depth_;
  }

  void parse_object(Data& data) {
    if (!enter()) return;
    ++p_;
    skip_space();
    Object& members = data.emplace<Object>();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return;
    }
    members.reserve(hint(object_hints_));
    std::size_t print_base = prints_.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail(p_, p_ == end_ ? "unexpected end of text" : "expected a member name");
      Member& member = members.emplace_back();
      prints_.push_back(parse_string(member.name));
      if (failed_) return;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail(p_, p_ == end_ ? "unexpected end of text" : "expected ':'");
      ++p_;
      skip_space();
      parse_value(member.value);
      if (failed_) return;
      skip_space();
      if (p_ == end_) return fail(p_, "unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail(p_, "expected ',' or '}'");
    }
    if (has_repeated_name(members, prints_.data() + print_base)) merge_repeated_names(members);
    prints_.resize(print_base);
    remember(object_hints_, members.size());
    --depth_;
  }

  // A repeated name keeps its first position and takes the later value.
  static void merge_repeated_names(Object& members) {
    Object out;
    out.reserve(members.size());
    // Views point into `out`, whose storage was reserved and never moves.
    std::unordered_map<std::string_view, std::size_t> position;
    for (Member& m : members) {
      auto found = position.find(m.name);
      if (found != position.end()) {
        out[found->second].value = std::move(m.value);
        continue;
      }
      out.push_back(std::move(m));
      position.emplace(out.back().name, out.size() - 1);
    }
    members = std::move(out);
  }

  bool has_repeated_name(const Object& members, const std::uint64_t* pr) {
    std::size_t n = members.size();
    if (n < 2) return false;
    // Objects of one shape (rows) repeat the same fingerprints; a sequence
    // already seen with pairwise different fingerprints has no repeated name.
    if (n == known_shape_.size() && std::memcmp(pr, known_shape_.data(), n * sizeof *pr) == 0) return false;
    bool prints_distinct = true;
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (pr[i] != pr[j]) continue;
          if (members[i].name == members[j].name) return true;
          prints_distinct = false;
        }
      }
    } else {
      sorted_.clear();
      for (std::size_t i = 0; i < n; ++i) sorted_.emplace_back(pr[i], i);
      std::sort(sorted_.begin(), sorted_.end());
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n && sorted_[j].first == sorted_[i].first; ++j) {
          if (members[sorted_[i].second].name == members[sorted_[j].second].name) return true;
          prints_distinct = false;
        }
      }
    }
    if (prints_distinct) known_shape_.assign(pr, pr + n);
    return false;
  }

  // Reads the string at p_ (its opening quote) into out; returns the name
  // fingerprint of what was read.
  std::uint64_t parse_string(std::string& out) {
    const char* start = p_ + 1;
    const char* run = start;
    const char* r = start;
    bool escaped = false;
    for (;;) {
      r = skip_plain(r, end_);
      if (r == end_) {
        fail(r, "unterminated string");
        return 0;
      }
      auto c = static_cast<unsigned char>(*r);
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(r, end_);
        if (!len) {
          fail(r, "invalid UTF-8");
          return 0;
        }
        r += len;
        continue;
      }
      if (c == '"') {
        if (!escaped) {
          out.assign(run, static_cast<std::size_t>(r - run));
          p_ = r + 1;
          return name_print(start, out.size(), end_);
        }
        out.append(run, static_cast<std::size_t>(r - run));
        p_ = r + 1;
        return name_print(out.data(), out.size(), out.data() + out.size());
      }
      if (c != '\\') {
        fail(r, "control character in string");
        return 0;
      }
      if (!escaped) {
        out.assign(run, static_cast<std::size_t>(r - run));
        escaped = true;
      } else {
        out.append(run, static_cast<std::size_t>(r - run));
      }
      r = parse_escape(r, out);
      if (!r) return 0;
      run = r;
    }
  }

  // The escape at r ('\\'); appends what it stands for and returns the byte
  // after it, or null on failure.
  const char* parse_escape(const char* r, std::string& out) {
    if (end_ - r < 2) {
      fail(r, "unterminated string");
      return nullptr;
    }
    char e = r[1];
    switch (e) {
      case '"': out.push_back('"'); return r + 2;
      case '\\': out.push_back('\\'); return r + 2;
      case '/': out.push_back('/'); return r + 2;
      case 'b': out.push_back('\b'); return r + 2;
      case 'f': out.push_back('\f'); return r + 2;
      case 'n': out.push_back('\n'); return r + 2;
      case 'r': out.push_back('\r'); return r + 2;
      case 't': out.push_back('\t'); return r + 2;
      case 'u': break;
      default: fail(r, "invalid escape"); return nullptr;
    }
    long unit = end_ - r >= 6 ? hex4(r + 2) : -1;
    if (unit < 0) {
      fail(r, "invalid \\u escape");
      return nullptr;
    }
    auto cp = static_cast<std::uint32_t>(unit);
    const char* next = r + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - next >= 6 && next[0] == '\\' && next[1] == 'u') {
      long low = hex4(next + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        next += 6;
      }
    }
    append_code_point(out, cp);
    return next;
  }

  void parse_number(Data& data) {
    const char* start = p_;
    const char* p = p_;
    bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || *p < '0' || *p > '9') {
      return fail(p, "invalid number");
    }
    std::uint64_t mantissa = 0;
    int significant = 0;       // digits from the first non-zero one
    int fraction_digits = 0;   // fraction digits taken into the mantissa
    std::int64_t lead = 0;     // decimal exponent of the first non-zero digit
    bool nonzero_seen = false;
    bool integral = true;

    auto take_digit = [&](int d) {
      if (d != 0 || nonzero_seen) {
        nonzero_seen = true;
        ++significant;
      }
      if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(d);
    };

    if (*p == '0') {
      ++p;
      if (p < end_ && *p >= '0' && *p <= '9') {
        return fail(p - 1, "leading zero in a number");
      }
    } else {
      const char* int_start = p;
      while (p < end_ && *p >= '0' && *p <= '9') take_digit(*p++ - '0');
      lead = (p - int_start) - 1;
    }
    if (p < end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || *p < '0' || *p > '9') {
        return fail(p, "invalid number");
      }
      const char* frac_start = p;
      while (p < end_ && *p >= '0' && *p <= '9') {
        bool first_nonzero = !nonzero_seen && *p != '0';
        if (first_nonzero) lead = -(p - frac_start) - 1;
        take_digit(*p - '0');
        if (significant <= 19) ++fraction_digits;
        ++p;
      }
    }
    std::int64_t exponent = 0;
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      bool exp_negative = false;
      if (p < end_ && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
      if (p == end_ || *p < '0' || *p > '9') {
        return fail(p, "invalid number");
      }
      while (p < end_ && *p >= '0' && *p <= '9') {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (exp_negative) exponent = -exponent;
    }
    p_ = p;
    std::string_view literal(start, static_cast<std::size_t>(p - start));

    if (integral) {
      if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53)) {
        double d = static_cast<double>(mantissa);
        data = negative ? -d : d;
        return;
      }
      data.emplace<LiteralNumber>(read_double(literal, lead + exponent), std::string(literal));
      return;
    }
    if (!nonzero_seen) {
      data = negative ? -0.0 : 0.0;
      return;
    }
    // Digits beyond the 19th only matter when they are dropped; the fast path
    // needs every digit in the mantissa.
    std::int64_t scale = exponent - fraction_digits;
    if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      // Both operands are exact, so one IEEE operation rounds correctly.
      double m = static_cast<double>(mantissa);
      double d = scale >= 0 ? m * kPow10[scale] : m / kPow10[-scale];
      data = negative ? -d : d;
      return;
    }
    double d = read_double(literal, lead + exponent);
    if (std::isinf(d)) {
      data.emplace<LiteralNumber>(d, std::string(literal));
    } else {
      data = d;
    }
  }

  // Correctly rounded value of a grammar-checked literal; `lead` is the decimal
  // exponent of its first non-zero digit, which tells overflow from underflow.
  static double read_double(std::string_view literal, std::int64_t lead) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      double magnitude = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      d = literal.front() == '-' ? -magnitude : magnitude;
    }
    return d;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  const char* error_message_ = "";
  std::vector<std::uint64_t> prints_;  // fingerprints of the names of the open objects
  std::vector<std::uint64_t> known_shape_;
  std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;
  std::vector<std::uint32_t> array_hints_;
  std::vector<std::uint32_t> object_hints_;
};

// ---- Record reading helpers ------------------------------------------------

// UTF-16 code units of a UTF-8 text one by one; bytes that do not start a
// sequence stand for themselves.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}

  bool next(std::uint32_t& unit) noexcept {
    if (pending_) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (p_ == end_) return false;
    unsigned c = *p_;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || static_cast<std::size_t>(end_ - p_) < len) {
      unit = c;
      ++p_;
      return true;
    }
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p_[i] & 0x3Fu);
    p_ += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit = 0xD800 + (cp >> 10);
      pending_ = 0xDC00 + (cp & 0x3FF);
    } else {
      unit = cp;
    }
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  std::uint32_t pending_ = 0;
};

bool less_in_code_units(std::string_view a, std::string_view b) noexcept {
  Utf16Units ua(a), ub(b);
  for (;;) {
    std::uint32_t x = 0, y = 0;
    bool has_x = ua.next(x);
    bool has_y = ub.next(y);
    if (!has_y) return false;
    if (!has_x) return true;
    if (x != y) return x < y;
  }
}

DecodeError decode_error(std::string_view path, std::string message) {
  return DecodeError{std::string(path), std::move(message)};
}

bool plain_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
[[nodiscard]] Decoded<T> read_integer_string(const Value& v, std::string_view path, std::string_view type,
                                             bool sign_allowed) {
  auto error = [&](std::string_view what) { return std::unexpected(decode_error(path, std::string(type) + std::string(what))); };
  if (!v.is_string()) return error("::from_json: expected number in string representation");
  const std::string& s = v.as_string();
  std::string_view digits = s;
  if (sign_allowed && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!plain_digits(digits)) return error("::from_json: parsing failure invalid syntax");
  T out{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) return error("::from_json: parsing failure value out of range");
  if (ec != std::errc() || ptr != s.data() + s.size()) return error("::from_json: parsing failure invalid syntax");
  return out;
}

}  // namespace

// ---- Value -----------------------------------------------------------------

Value::Kind Value::kind() const noexcept {
  switch (data_.index()) {
    case kNull: return Kind::Null;
    case kBool: return Kind::Bool;
    case kDouble:
    case kInt:
    case kLiteral: return Kind::Number;
    case kString: return Kind::String;
    case kArray: return Kind::Array;
    default: return Kind::Object;
  }
}

double Value::as_double() const {
  switch (data_.index()) {
    case kInt: return static_cast<double>(*std::get_if<std::int64_t>(&data_));
    case kLiteral: return std::get_if<LiteralNumber>(&data_)->value;
    default: return std::get<double>(data_);
  }
}

bool Value::is_integer() const noexcept { return data_.index() == kInt; }

const LiteralNumber* Value::literal() const noexcept { return std::get_if<LiteralNumber>(&data_); }

const Value* Value::find(std::string_view name) const noexcept {
  const Object* o = std::get_if<Object>(&data_);
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.name == name) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view name) noexcept {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

Value& Value::set(std::string name, Value value) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  o.push_back(Member{std::move(name), std::move(value)});
  return o.back().value;
}

Value& Value::push_back(Value value) {
  if (is_null()) data_ = Array{};
  Array& a = std::get<Array>(data_);
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  const auto& x = a.data_;
  const auto& y = b.data_;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    case Value::Kind::Object: return a.as_object() == b.as_object();
    case Value::Kind::Number: break;
  }
  if (x.index() == kDouble && y.index() == kDouble) {
    double p = *std::get_if<double>(&x), q = *std::get_if<double>(&y);
    return p == q || (std::isnan(p) && std::isnan(q));
  }
  if (x.index() == kInt && y.index() == kInt) return *std::get_if<std::int64_t>(&x) == *std::get_if<std::int64_t>(&y);
  return write_compact(a) == write_compact(b);
}

// ---- Reading and writing text ----------------------------------------------

std::expected<Value, ParseError> parse(std::string_view text, int max_depth) {
  return Parser(text, max_depth).run();
}

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_compact(const Value& value, std::string& out) {
  Sink sink(out);
  write_compact_value(sink, value);
}

std::string write_indented(const Value& value, int indent) {
  std::string out;
  {
    Sink sink(out);
    write_indented_value(sink, value, static_cast<std::size_t>(std::max(indent, 0)), 0);
  }
  return out;
}

std::string format_double(double d) {
  std::string out;
  format_double(d, out);
  return out;
}

void format_double(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else if (d == 0) {
    out += '0';
  } else {
    char buf[32];
    out.append(buf, layout_finite(d, buf));
  }
}

// ---- Reading records -------------------------------------------------------

std::string decode_error_text(const DecodeError& error) {
  return "JsonDecodeError((" + error.path + ", " + error.message + "))";
}

std::string pointer_member(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + name.size() + 1);
  out.append(base);
  out.push_back('/');
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pointer_index(std::string_view base, std::size_t index) {
  std::string out(base);
  out.push_back('/');
  out += std::to_string(index);
  return out;
}

Decoded<std::string> read_string(const Value& v, std::string_view path) {
  if (!v.is_string()) return std::unexpected(decode_error(path, "String::from_json: expected string"));
  return v.as_string();
}

Decoded<bool> read_bool(const Value& v, std::string_view path) {
  if (!v.is_bool()) return std::unexpected(decode_error(path, "Bool::from_json: expected boolean"));
  return v.as_bool();
}

Decoded<double> read_double(const Value& v, std::string_view path) {
  if (v.is_number()) {
    if (!v.literal() || std::isfinite(v.as_double())) return v.as_double();
  } else if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::unexpected(decode_error(path, "Double::from_json: expected number"));
}

Decoded<std::int32_t> read_int(const Value& v, std::string_view path) {
  if (!v.is_number()) return std::unexpected(decode_error(path, "Int::from_json: expected number"));
  if (v.is_integer()) {
    std::int64_t i = v.as_integer();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(decode_error(path, "Int::from_json: overflow"));
    return static_cast<std::int32_t>(i);
  }
  double d = v.as_double();
  // Only a finite number is range-checked: a literal too large for a double, like
  // a NaN or infinity built in code (which the writers write as a string), is no
  // number to this reader.
  if (!std::isfinite(d)) return std::unexpected(decode_error(path, "Int::from_json: expected number"));
  // The number itself must lie in the range; its fraction is dropped only
  // then, so 2147483647.5 overflows rather than reading as 2147483647.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return std::unexpected(decode_error(path, "Int::from_json: overflow"));
  return static_cast<std::int32_t>(std::trunc(d));
}

Decoded<std::uint64_t> read_uint64_string(const Value& v, std::string_view path) {
  return read_integer_string<std::uint64_t>(v, path, "UInt64", false);
}

Decoded<std::int64_t> read_int64_string(const Value& v, std::string_view path) {
  return read_integer_string<std::int64_t>(v, path, "Int64", true);
}

RecordReader::RecordReader(const Value& value, std::string_view path, std::string_view record_name,
                           MissingKeyOrder order)
    : path_(path), order_(order) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = decode_error(path, "Expected object to deserialize " + std::string(record_name));
  }
}

void RecordReader::any_field(std::string_view key, Value& out) {
  if (error_) return;
  const Value* member = object_->find(key);
  if (!member) {
    note_missing(key);
    return;
  }
  out = *member;
}

void RecordReader::note_missing(std::string_view key) { missing_.emplace_back(key); }

std::expected<void, DecodeError> RecordReader::finish() {
  if (error_) return std::unexpected(*error_);
  if (missing_.empty()) return {};
  auto reported = missing_.begin();
  if (order_ == MissingKeyOrder::GreatestKey) {
    reported = std::max_element(missing_.begin(), missing_.end(),
                                [](const std::string& a, const std::string& b) { return less_in_code_units(a, b); });
  }
  return std::unexpected(decode_error(path_, "Missing field " + *reported));
}

Value string_array(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

}  // namespace tessary::json
