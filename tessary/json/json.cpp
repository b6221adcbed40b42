#include "tessary/json/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace tessary::json {

namespace detail {

struct Access {
  static Rep& rep(Value& v) noexcept { return v.rep_; }
  static const Rep& rep(const Value& v) noexcept { return v.rep_; }
  static Rep& rep(Key& k) noexcept { return k.rep_; }
  static const Rep& rep(const Key& k) noexcept { return k.rep_; }
  template <class T>
  static Rep& rep(Sequence<T>& s) noexcept {
    return s.rep_;
  }
  template <class T>
  static const Rep& rep(const Sequence<T>& s) noexcept {
    return s.rep_;
  }
};

}  // namespace detail

namespace {

using detail::Access;
using detail::Rep;
using detail::rep_pointer;
using detail::rep_size;
using detail::rep_tag;

// ---- Value layout ----------------------------------------------------------

// The low four bits of a tag say what a value holds. Kinds below kLiteral
// live wholly in their sixteen bytes.
constexpr std::uint8_t kNull = 0;
constexpr std::uint8_t kFalse = 1;
constexpr std::uint8_t kTrue = 2;
constexpr std::uint8_t kDouble = 3;
constexpr std::uint8_t kInt = 4;
constexpr std::uint8_t kShortText = 5;  // bits 4 to 7 of the tag: its length (0 to 15)
constexpr std::uint8_t kLiteral = 6;
constexpr std::uint8_t kText = 7;
constexpr std::uint8_t kArray = 8;
constexpr std::uint8_t kObject = 9;
constexpr std::uint8_t kKindMask = 0x0F;

// Bits 4 and 5 of a literal's, a long text's or a container's tag: where its
// storage is. An empty container has none.
constexpr std::uint8_t kNoStorage = 0x00;
constexpr std::uint8_t kHeap = 0x10;      // a heap allocation of its own, freed with the value
constexpr std::uint8_t kBorrowed = 0x20;  // in the arena of the document it lies in
constexpr std::uint8_t kRoot = 0x30;      // in an arena this value owns: a read document's outermost value
constexpr std::uint8_t kStorageMask = 0x30;

constexpr std::size_t kInlineText = 15;
constexpr std::uint64_t kMaxSize = (std::uint64_t{1} << 56) - 1;

constexpr bool kLittleEndian = detail::little_endian;

inline std::uint8_t kind_of(const Rep& r) noexcept { return rep_tag(r) & kKindMask; }
inline std::uint8_t storage_of(const Rep& r) noexcept {
  return kind_of(r) >= kLiteral ? rep_tag(r) & kStorageMask : kNoStorage;
}

inline std::uint64_t make_head(std::uint8_t tag, std::uint64_t size) noexcept {
  return kLittleEndian ? (tag | (size << 8)) : ((std::uint64_t{tag} << 56) | size);
}
inline Rep make_rep(std::uint8_t tag, std::uint64_t size, std::uint64_t payload) noexcept {
  return Rep{make_head(tag, size), payload};
}
template <class T>
inline std::uint64_t address(T* p) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
inline void set_size(Rep& r, std::uint64_t size) noexcept { r.head = make_head(rep_tag(r), size); }
inline void set_tag(Rep& r, std::uint8_t tag) noexcept { r.head = make_head(tag, rep_size(r)); }

inline Rep null_rep() noexcept { return Rep{}; }
inline Rep empty_text_rep() noexcept { return make_rep(kShortText, 0, 0); }
template <class T>
constexpr std::uint8_t container_kind() noexcept {
  return std::is_same_v<T, Value> ? kArray : kObject;
}

// A text of up to fifteen bytes in place: bytes 1 to 15 of the value.
inline Rep inline_text(const char* s, std::size_t n) noexcept {
  Rep r;
  std::memcpy(reinterpret_cast<char*>(&r) + 1, s, n);
  reinterpret_cast<unsigned char*>(&r)[0] = static_cast<unsigned char>(kShortText | (n << 4));
  return r;
}

// The same from a text that has fifteen readable bytes: two word loads, the
// bytes past the text masked off.
inline Rep inline_text_from_words(const char* s, std::size_t n) noexcept {
  std::uint64_t low, high;
  std::memcpy(&low, s, 8);
  std::memcpy(&high, s + 7, 8);
  const std::size_t in_low = n < 7 ? n : 7;
  const std::size_t in_high = n - in_low;
  low = (low << 8) & (~std::uint64_t{0} >> (8 * (7 - in_low)));
  high = in_high ? high & (~std::uint64_t{0} >> (8 * (8 - in_high))) : 0;
  return Rep{low | static_cast<std::uint8_t>(kShortText | (n << 4)), high};
}

inline std::string_view text_of(const Rep& r) noexcept {
  const std::uint8_t tag = rep_tag(r);
  if ((tag & kKindMask) == kShortText)
    return std::string_view(reinterpret_cast<const char*>(&r) + 1, static_cast<std::size_t>(tag >> 4));
  return std::string_view(rep_pointer<const char>(r), rep_size(r));
}

[[noreturn]] void wrong_kind() { throw std::logic_error("tessary::json: the value is of another kind"); }
[[noreturn]] void too_large() { throw std::length_error("tessary::json: too large"); }

// ---- Storage ---------------------------------------------------------------

// Monotonic storage for one read document: container blocks and literals
// from the bottom of a chunk, texts from its top. Nothing is freed before the
// whole arena; the arena itself lives at the start of its first chunk.
class Arena {
 public:
  // Chunks stay below the size at which the allocator maps memory afresh for
  // each allocation, so that a program reading one document after another
  // reuses pages already in its resident set instead of faulting in new ones.
  static constexpr std::size_t kLargestChunk = std::size_t{4} << 20;

  static Arena* create(std::size_t first_chunk) {
    const std::size_t bytes = std::max(first_chunk, sizeof(Chunk) + sizeof(Arena) + 64);
    auto* chunk = static_cast<Chunk*>(::operator new(bytes));
    chunk->next = nullptr;
    chunk->bytes = bytes;
    char* base = reinterpret_cast<char*>(chunk + 1);
    auto* arena = ::new (base) Arena();
    arena->chunks_ = chunk;
    arena->low_ = base + sizeof(Arena);
    arena->high_ = reinterpret_cast<char*>(chunk) + bytes;
    arena->reserved_ = bytes;
    return arena;
  }

  static void release(Arena* arena) noexcept {
    Chunk* chunk = arena->chunks_;
    while (chunk) {
      Chunk* next = chunk->next;
      ::operator delete(chunk);
      chunk = next;
    }
  }

  // `bytes` is a multiple of eight.
  void* allocate(std::size_t bytes) {
    if (static_cast<std::size_t>(high_ - low_) < bytes) [[unlikely]]
      refill(bytes);
    void* p = low_;
    low_ += bytes;
    return p;
  }
  char* allocate_text(std::size_t bytes) {
    if (static_cast<std::size_t>(high_ - low_) < bytes) [[unlikely]]
      refill(bytes);
    high_ -= bytes;
    return high_;
  }

 private:
  struct Chunk {
    Chunk* next;
    std::size_t bytes;
  };
  static_assert(sizeof(Chunk) % 8 == 0);

  Arena() = default;

  // A new chunk as large as everything so far, up to kLargestChunk (and
  // always large enough for the request).
  [[gnu::noinline]] void refill(std::size_t need) {
    if (need > kMaxSize) too_large();
    const std::size_t bytes = std::max(need + sizeof(Chunk), std::min(reserved_, kLargestChunk));
    auto* chunk = static_cast<Chunk*>(::operator new(bytes));
    chunk->bytes = bytes;
    // The first chunk, which holds the arena, stays first.
    chunk->next = chunks_->next;
    chunks_->next = chunk;
    low_ = reinterpret_cast<char*>(chunk + 1);
    high_ = reinterpret_cast<char*>(chunk) + bytes;
    reserved_ += bytes;
  }

  Chunk* chunks_ = nullptr;
  char* low_ = nullptr;
  char* high_ = nullptr;
  std::size_t reserved_ = 0;
};
static_assert(sizeof(Arena) % 8 == 0);

// The head of a container's storage; the elements follow it.
struct Block {
  Arena* arena;  // the arena the block is in, or null on the heap
  std::size_t capacity;
};
static_assert(sizeof(Block) == 16);

inline Block* block_of(const Rep& r) noexcept { return rep_pointer<Block>(r) - 1; }
inline std::size_t capacity_of(const Rep& r) noexcept {
  return storage_of(r) == kNoStorage ? 0 : block_of(r)->capacity;
}

template <class T>
std::size_t block_bytes(std::size_t n) {
  if (n > (kMaxSize - sizeof(Block)) / sizeof(T)) too_large();
  return sizeof(Block) + n * sizeof(T);
}

// Storage for n elements, in the arena or (for null) on the heap.
template <class T>
T* new_block(Arena* arena, std::size_t capacity) {
  const std::size_t bytes = block_bytes<T>(capacity);
  void* p = arena ? arena->allocate(bytes) : ::operator new(bytes);
  Block* b = ::new (p) Block{arena, capacity};
  return reinterpret_cast<T*>(b + 1);
}

// Values hold no pointer into themselves, so they move as bytes.
template <class T>
inline void relocate(T* to, const T* from, std::size_t n) noexcept {
  if (n) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
}

Rep heap_text(std::string_view s) {
  if (s.size() <= kInlineText) return inline_text(s.data(), s.size());
  if (s.size() > kMaxSize) too_large();
  auto* p = static_cast<char*>(::operator new(s.size()));
  std::memcpy(p, s.data(), s.size());
  return make_rep(kText | kHeap, s.size(), address(p));
}

// A literal's storage: the LiteralNumber, then its text.
std::size_t literal_bytes(std::size_t text) { return (sizeof(LiteralNumber) + text + 7) & ~std::size_t{7}; }

Rep literal_in(void* storage, std::uint8_t where, double value, std::string_view text) {
  char* chars = static_cast<char*>(storage) + sizeof(LiteralNumber);
  std::memcpy(chars, text.data(), text.size());
  auto* n = ::new (storage) LiteralNumber{value, std::string_view(chars, text.size())};
  return make_rep(kLiteral | where, 0, address(n));
}

Rep heap_literal(double value, std::string_view text) {
  return literal_in(::operator new(literal_bytes(text.size())), kHeap, value, text);
}

void release(const Rep& r) noexcept;
Rep clone(const Rep& r);

// Whether releasing the value has anything to do: heap storage to free, or
// a container to walk.
inline bool holds_storage(const Rep& r) noexcept {
  const std::uint8_t kind = kind_of(r);
  if (kind < kLiteral) return false;
  const std::uint8_t storage = rep_tag(r) & kStorageMask;
  return kind >= kArray ? storage != kNoStorage : storage == kHeap;
}

template <class T>
void release_container(const Rep& r) noexcept {
  const std::uint8_t storage = storage_of(r);
  if (storage == kNoStorage) return;
  // The elements are released in place, not destroyed one by one: a document's
  // elements mostly hold nothing to release.
  T* items = rep_pointer<T>(r);
  for (std::size_t i = 0, n = rep_size(r); i < n; ++i) {
    if constexpr (std::is_same_v<T, Value>) {
      const Rep& e = Access::rep(items[i]);
      if (holds_storage(e)) release(e);
    } else {
      const Rep& name = Access::rep(items[i].name);
      const Rep& value = Access::rep(items[i].value);
      if (holds_storage(name)) release(name);
      if (holds_storage(value)) release(value);
    }
  }
  Block* b = block_of(r);
  if (storage == kHeap) {
    ::operator delete(b);
  } else if (storage == kRoot) {
    Arena::release(b->arena);
  }
}

// Frees what a value owns: its heap storage and what its elements own, and
// the arena of a read document's outermost value.
void release(const Rep& r) noexcept {
  switch (kind_of(r)) {
    case kLiteral:
    case kText:
      if (storage_of(r) == kHeap) ::operator delete(rep_pointer<void>(r));
      break;
    case kArray: release_container<Value>(r); break;
    case kObject: release_container<Member>(r); break;
    default: break;
  }
}

template <class T>
Rep clone_container(const Rep& r) {
  const std::size_t n = rep_size(r);
  if (n == 0) return make_rep(container_kind<T>(), 0, 0);
  T* to = new_block<T>(nullptr, n);
  const T* from = rep_pointer<const T>(r);
  std::size_t done = 0;
  try {
    for (; done < n; ++done) ::new (to + done) T(from[done]);
  } catch (...) {
    while (done-- > 0) to[done].~T();
    ::operator delete(block_of(make_rep(0, 0, address(to))));
    throw;
  }
  return make_rep(container_kind<T>() | kHeap, n, address(to));
}

// A copy that owns all of its storage on the heap.
Rep clone(const Rep& r) {
  switch (kind_of(r)) {
    case kLiteral: {
      const auto* n = rep_pointer<const LiteralNumber>(r);
      return heap_literal(n->value, n->text);
    }
    case kText: return heap_text(text_of(r));
    case kArray: return clone_container<Value>(r);
    case kObject: return clone_container<Member>(r);
    default: return r;
  }
}

// What a move leaves behind: an empty text, array or object, the nearest
// double of a literal, and any other value as it was.
inline Rep emptied(const Rep& r) noexcept {
  switch (kind_of(r)) {
    case kShortText:
    case kText: return empty_text_rep();
    case kLiteral:
      return make_rep(kDouble, 0, std::bit_cast<std::uint64_t>(rep_pointer<const LiteralNumber>(r)->value));
    case kArray: return make_rep(kArray, 0, 0);
    case kObject: return make_rep(kObject, 0, 0);
    default: return r;
  }
}

// The bytes a move takes. A part of a read document is copied out, since the
// document's arena goes with the document; anything else is taken as it is.
// Moves are noexcept, so a copy that finds no memory ends the program.
inline Rep take(Rep& from) noexcept {
  if (kind_of(from) < kShortText) return from;
  Rep out = from;
  if (storage_of(from) == kBorrowed) {
    out = clone(from);
    release(from);
  }
  from = emptied(from);
  return out;
}

// Replaces `to` with `incoming`, releasing the old value only afterwards: the
// incoming value may have been one of its parts.
inline void replace(Rep& to, const Rep& incoming) noexcept {
  const Rep old = to;
  to = incoming;
  release(old);
}

// Makes room for `capacity` elements. A container in an arena grows in that
// arena, so that it stays whole with its document; any other on the heap.
template <class T>
void grow(Rep& r, std::size_t capacity) {
  const std::uint8_t storage = storage_of(r);
  const bool in_arena = storage == kBorrowed || storage == kRoot;
  Arena* arena = in_arena ? block_of(r)->arena : nullptr;
  T* items = new_block<T>(arena, capacity);
  const std::size_t n = rep_size(r);
  relocate(items, rep_pointer<const T>(r), n);
  if (storage == kHeap) ::operator delete(block_of(r));
  r = make_rep(container_kind<T>() | (in_arena ? storage : kHeap), n, address(items));
}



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

void write_scalar(Sink& sink, const Rep& r) {
  switch (kind_of(r)) {
    case kNull: sink.write("null"); break;
    case kFalse: sink.write("false"); break;
    case kTrue: sink.write("true"); break;
    case kDouble: write_double(sink, std::bit_cast<double>(r.payload)); break;
    case kInt: {
      char* o = sink.room(24);
      sink.commit(std::to_chars(o, o + 24, static_cast<std::int64_t>(r.payload)).ptr);
      break;
    }
    case kLiteral: sink.write(rep_pointer<const LiteralNumber>(r)->text); break;
    case kShortText:
    case kText: write_string(sink, text_of(r)); break;
    default: break;
  }
}

void write_compact_value(Sink& sink, const Rep& r) {
  switch (kind_of(r)) {
    case kArray: {
      const Value* a = rep_pointer<const Value>(r);
      const std::size_t n = rep_size(r);
      sink.put('[');
      for (std::size_t i = 0; i < n; ++i) {
        if (i) sink.put(',');
        write_compact_value(sink, Access::rep(a[i]));
      }
      sink.put(']');
      break;
    }
    case kObject: {
      const Member* o = rep_pointer<const Member>(r);
      const std::size_t n = rep_size(r);
      if (n == 0) return sink.write("{}");
      for (std::size_t i = 0; i < n; ++i) {
        write_string(sink, text_of(Access::rep(o[i].name)), i ? ',' : '{', ':');
        write_compact_value(sink, Access::rep(o[i].value));
      }
      sink.put('}');
      break;
    }
    default: write_scalar(sink, r); break;
  }
}

void write_newline(Sink& sink, std::size_t spaces) {
  char* o = sink.room(spaces + 1);
  *o++ = '\n';
  std::memset(o, ' ', spaces);
  sink.commit(o + spaces);
}

void write_indented_value(Sink& sink, const Rep& r, std::size_t indent, std::size_t level) {
  switch (kind_of(r)) {
    case kArray: {
      const Value* a = rep_pointer<const Value>(r);
      const std::size_t n = rep_size(r);
      if (n == 0) return sink.write("[]");
      sink.put('[');
      for (std::size_t i = 0; i < n; ++i) {
        if (i) sink.put(',');
        write_newline(sink, (level + 1) * indent);
        write_indented_value(sink, Access::rep(a[i]), indent, level + 1);
      }
      write_newline(sink, level * indent);
      sink.put(']');
      break;
    }
    case kObject: {
      const Member* o = rep_pointer<const Member>(r);
      const std::size_t n = rep_size(r);
      if (n == 0) return sink.write("{}");
      sink.put('{');
      for (std::size_t i = 0; i < n; ++i) {
        if (i) sink.put(',');
        write_newline(sink, (level + 1) * indent);
        write_string(sink, text_of(Access::rep(o[i].name)));
        sink.write(": ");
        write_indented_value(sink, Access::rep(o[i].value), indent, level + 1);
      }
      write_newline(sink, level * indent);
      sink.put('}');
      break;
    }
    default: write_scalar(sink, r); break;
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
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (arena_) Arena::release(arena_);
  }

  [[nodiscard]] std::expected<Value, ParseError> run() {
    skip_space();
    parse_value();
    if (!failed_) {
      skip_space();
      if (p_ != end_) fail(p_, "unexpected text after the value");
    }
    if (failed_) return std::unexpected(ParseError{error_offset_, error_message_});
    Rep top = *stack_.at(0);
    if (storage_of(top) == kBorrowed) {
      if (kind_of(top) == kArray || kind_of(top) == kObject) {
        // The outermost container takes the arena with it.
        set_tag(top, static_cast<std::uint8_t>((rep_tag(top) & ~kStorageMask) | kRoot));
        arena_ = nullptr;
      } else {
        top = clone(top);  // a lone text or literal needs no arena
      }
    }
    Value out;
    Access::rep(out) = top;
    return out;
  }

 private:
  // Values read but not yet placed in their container, as their bytes.
  class Stack {
   public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() { ::operator delete(data_); }
    Rep* push() {
      if (size_ == capacity_) [[unlikely]]
        grow();
      return data_ + size_++;
    }
    Rep* at(std::size_t i) noexcept { return data_ + i; }
    std::size_t size() const noexcept { return size_; }
    void shrink(std::size_t n) noexcept { size_ = n; }

   private:
    [[gnu::noinline]] void grow() {
      const std::size_t capacity = std::max<std::size_t>(64, capacity_ * 2);
      auto* data = static_cast<Rep*>(::operator new(capacity * sizeof(Rep)));
      if (size_) std::memcpy(data, data_, size_ * sizeof(Rep));
      ::operator delete(data_);
      data_ = data;
      capacity_ = capacity;
    }
    Rep* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  void fail(const char* at, const char* message) {
    if (failed_) return;
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(at - begin_);
    error_message_ = message;
  }

  // Indented text has long runs of spaces after each line feed; they are
  // skipped eight at a time.
  void skip_space() noexcept {
    const char* p = p_;
    while (p < end_) {
      const char c = *p;
      if (static_cast<unsigned char>(c) > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t')) break;
      ++p;
      while (end_ - p >= 8 && load8(p) == kOnes * ' ') p += 8;
    }
    p_ = p;
  }

  // The values of a document take about as many bytes as its text, so one
  // chunk of that size holds most documents whole.
  Arena& arena() {
    if (!arena_) [[unlikely]] {
      const auto text = static_cast<std::size_t>(end_ - begin_);
      arena_ = Arena::create(std::clamp<std::size_t>(text + text / 2, 4096, Arena::kLargestChunk));
    }
    return *arena_;
  }

  // Reads one value and pushes it.
  void parse_value() {
    if (p_ == end_) return fail(p_, "unexpected end of text");
    switch (*p_) {
      case '{': return parse_object();
      case '[': return parse_array();
      case '"': parse_string<false>(*stack_.push()); return;
      case 't': return parse_word("true", kTrue);
      case 'f': return parse_word("false", kFalse);
      case 'n': return parse_word("null", kNull);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(*stack_.push());
        return fail(p_, "unexpected character");
    }
  }

  void parse_word(std::string_view word, std::uint8_t tag) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      *stack_.push() = make_rep(tag, 0, 0);
      return;
    }
    fail(p_, "unexpected character");
  }

  bool enter() {
    if (++depth_ > max_depth_) {
      fail(p_, "nesting deeper than the limit");
      return false;
    }
    return true;
  }

  // The n values (or members) from `mark` on, moved into their block.
  template <class T>
  Rep place(std::size_t mark, std::size_t n) {
    T* items = new_block<T>(&arena(), n);
    std::memcpy(static_cast<void*>(items), stack_.at(mark), n * sizeof(T));
    stack_.shrink(mark);
    return make_rep(container_kind<T>() | kBorrowed, n, address(items));
  }

  void parse_array() {
    if (!enter()) return;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      *stack_.push() = make_rep(kArray, 0, 0);
      return;
    }
    const std::size_t mark = stack_.size();
    for (;;) {
      parse_value();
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
    const Rep array = place<Value>(mark, stack_.size() - mark);
    *stack_.push() = array;
    --depth_;
  }

  void parse_object() {
    if (!enter()) return;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      *stack_.push() = make_rep(kObject, 0, 0);
      return;
    }
    const std::size_t mark = stack_.size();
    const std::size_t print_base = prints_.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail(p_, p_ == end_ ? "unexpected end of text" : "expected a member name");
      prints_.push_back(parse_string<true>(*stack_.push()));
      if (failed_) return;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail(p_, p_ == end_ ? "unexpected end of text" : "expected ':'");
      ++p_;
      skip_space();
      parse_value();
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
    std::size_t n = (stack_.size() - mark) / 2;
    if (has_repeated_name(mark, n, prints_.data() + print_base)) n = merge_repeated_names(mark, n);
    prints_.resize(print_base);
    const Rep object = place<Member>(mark, n);
    *stack_.push() = object;
    --depth_;
  }

  std::string_view name_at(std::size_t mark, std::size_t i) noexcept { return text_of(*stack_.at(mark + 2 * i)); }

  // A repeated name keeps its first position and takes the later value; the
  // values it replaces are in the arena and need no release. Returns the
  // number of members left.
  std::size_t merge_repeated_names(std::size_t mark, std::size_t n) {
    std::vector<Rep> out;
    out.reserve(2 * n);
    // The views point into the stack, which stays as it is until the end.
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < n; ++i) {
      const Rep* member = stack_.at(mark + 2 * i);
      auto found = position.find(name_at(mark, i));
      if (found != position.end()) {
        out[2 * found->second + 1] = member[1];
        continue;
      }
      position.emplace(name_at(mark, i), out.size() / 2);
      out.push_back(member[0]);
      out.push_back(member[1]);
    }
    std::memcpy(stack_.at(mark), out.data(), out.size() * sizeof(Rep));
    stack_.shrink(mark + out.size());
    return out.size() / 2;
  }

  bool has_repeated_name(std::size_t mark, std::size_t n, const std::uint64_t* pr) {
    if (n < 2) return false;
    // Objects of one shape (rows) repeat the same fingerprints; a sequence
    // already seen with pairwise different fingerprints has no repeated name.
    if (n == known_shape_.size() && std::memcmp(pr, known_shape_.data(), n * sizeof *pr) == 0) return false;
    bool prints_distinct = true;
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (pr[i] != pr[j]) continue;
          if (name_at(mark, i) == name_at(mark, j)) return true;
          prints_distinct = false;
        }
      }
    } else {
      sorted_.clear();
      for (std::size_t i = 0; i < n; ++i) sorted_.emplace_back(pr[i], i);
      std::sort(sorted_.begin(), sorted_.end());
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n && sorted_[j].first == sorted_[i].first; ++j) {
          if (name_at(mark, sorted_[i].second) == name_at(mark, sorted_[j].second)) return true;
          prints_distinct = false;
        }
      }
    }
    if (prints_distinct) known_shape_.assign(pr, pr + n);
    return false;
  }

  // A text read from the document: in place when short, else in the arena.
  // `readable` is how many bytes may be read from s.
  Rep text(const char* s, std::size_t n, std::size_t readable) {
    if (n <= kInlineText) {
      if (kLittleEndian && readable >= 15) return inline_text_from_words(s, n);
      return inline_text(s, n);
    }
    char* chars = arena().allocate_text(n);
    std::memcpy(chars, s, n);
    return make_rep(kText | kBorrowed, n, address(chars));
  }

  // Reads the string at p_ (its opening quote) into out; returns, for a
  // member name, the fingerprint of what was read.
  template <bool name>
  std::uint64_t parse_string(Rep& out) {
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
        p_ = r + 1;
        if (!escaped) {
          const auto n = static_cast<std::size_t>(r - start);
          out = text(start, n, static_cast<std::size_t>(end_ - start));
          return name ? name_print(start, n, end_) : 0;
        }
        scratch_.append(run, static_cast<std::size_t>(r - run));
        out = text(scratch_.data(), scratch_.size(), scratch_.size());
        return name ? name_print(scratch_.data(), scratch_.size(), scratch_.data() + scratch_.size()) : 0;
      }
      if (c != '\\') {
        fail(r, "control character in string");
        return 0;
      }
      if (!escaped) {
        scratch_.assign(run, static_cast<std::size_t>(r - run));
        escaped = true;
      } else {
        scratch_.append(run, static_cast<std::size_t>(r - run));
      }
      r = parse_escape(r, scratch_);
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

  void parse_number(Rep& out) {
    const char* start = p_;
    const char* p = p_;
    bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || *p < '0' || *p > '9') {
      return fail(p, "invalid number");
    }
    std::uint64_t mantissa = 0;         // the first 19 significant digits
    std::int64_t significant = 0;       // digits from the first non-zero one
    std::int64_t fraction_digits = 0;   // fraction digits taken into the mantissa
    std::int64_t lead = 0;              // decimal exponent of the first non-zero digit
    bool nonzero_seen = false;
    bool integral = true;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Takes digits into the mantissa while it has room, then skips the rest.
    auto take_digits = [&](const char*& q) {
      const char* digits = q;
      const std::int64_t room = significant < 19 ? 19 - significant : 0;
      const char* cap = end_ - q > room ? q + room : end_;
      while (q < cap && digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
      const std::int64_t taken = q - digits;
      while (q < end_ && digit(*q)) ++q;
      significant += q - digits;
      return taken;
    };

    if (*p == '0') {
      ++p;
      if (p < end_ && digit(*p)) {
        return fail(p - 1, "leading zero in a number");
      }
    } else {
      // The first digit is not zero, so every digit of the integer part counts.
      take_digits(p);
      nonzero_seen = true;
      lead = significant - 1;
    }
    if (p < end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || !digit(*p)) {
        return fail(p, "invalid number");
      }
      const char* frac_start = p;
      if (!nonzero_seen) {
        // Zeros before the first significant digit only scale the number.
        while (p < end_ && *p == '0') ++p;
        fraction_digits = p - frac_start;
        if (p < end_ && digit(*p)) {
          nonzero_seen = true;
          lead = -(p - frac_start) - 1;
        }
      }
      fraction_digits += take_digits(p);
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
        out = number(negative ? -d : d);
        return;
      }
      out = kept_literal(read_double(literal, lead + exponent), literal);
      return;
    }
    if (!nonzero_seen) {
      out = number(negative ? -0.0 : 0.0);
      return;
    }
    // Digits beyond the 19th only matter when they are dropped; the fast path
    // needs every digit in the mantissa.
    std::int64_t scale = exponent - fraction_digits;
    if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      // Both operands are exact, so one IEEE operation rounds correctly.
      double m = static_cast<double>(mantissa);
      double d = scale >= 0 ? m * kPow10[scale] : m / kPow10[-scale];
      out = number(negative ? -d : d);
      return;
    }
    double d = read_double(literal, lead + exponent);
    out = std::isinf(d) ? kept_literal(d, literal) : number(d);
  }

  static Rep number(double d) noexcept { return make_rep(kDouble, 0, std::bit_cast<std::uint64_t>(d)); }

  Rep kept_literal(double d, std::string_view literal) {
    return literal_in(arena().allocate(literal_bytes(literal.size())), kBorrowed, d, literal);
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
  Arena* arena_ = nullptr;  // until the outermost value takes it
  Stack stack_;
  std::string scratch_;                // the text of a string with escapes
  std::vector<std::uint64_t> prints_;  // fingerprints of the names of the open objects
  std::vector<std::uint64_t> known_shape_;
  std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;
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
  const std::string_view s = v.as_string();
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

// ---- Key -------------------------------------------------------------------

Key::Key() noexcept : rep_(empty_text_rep()) {}
Key::Key(std::string_view text) : rep_(heap_text(text)) {}
Key::Key(const Key& other) : rep_(clone(other.rep_)) {}
Key::Key(Key&& other) noexcept : rep_(take(other.rep_)) {}
Key& Key::operator=(const Key& other) {
  if (this != &other) replace(rep_, clone(other.rep_));
  return *this;
}
Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) replace(rep_, take(other.rep_));
  return *this;
}
Key::~Key() { release(rep_); }
std::string_view Key::view() const noexcept { return text_of(rep_); }

// ---- Sequence --------------------------------------------------------------

template <class T>
Sequence<T>::Sequence() noexcept : rep_(make_rep(container_kind<T>(), 0, 0)) {}

template <class T>
Sequence<T>::Sequence(std::initializer_list<T> items) : Sequence() {
  reserve(items.size());
  for (const T& item : items) push_back(item);
}

template <class T>
Sequence<T>::Sequence(const Sequence& other) : rep_(clone(other.rep_)) {}

template <class T>
Sequence<T>::Sequence(Sequence&& other) noexcept : rep_(take(other.rep_)) {}

template <class T>
Sequence<T>& Sequence<T>::operator=(const Sequence& other) {
  if (this != &other) replace(rep_, clone(other.rep_));
  return *this;
}

template <class T>
Sequence<T>& Sequence<T>::operator=(Sequence&& other) noexcept {
  if (this != &other) replace(rep_, take(other.rep_));
  return *this;
}

template <class T>
Sequence<T>::~Sequence() {
  release(rep_);
}

template <class T>
void Sequence<T>::reserve(std::size_t n) {
  if (n > capacity_of(rep_)) grow<T>(rep_, n);
}

template <class T>
T& Sequence<T>::append(T& item) {
  const std::size_t n = size();
  if (n == capacity_of(rep_)) grow<T>(rep_, std::max<std::size_t>(4, 2 * n));
  T* slot = data() + n;
  relocate(slot, &item, 1);
  // `item` is left empty without being released: its storage is the slot's now.
  if constexpr (std::is_same_v<T, Value>) {
    Access::rep(item) = null_rep();
  } else {
    Access::rep(item.name) = empty_text_rep();
    Access::rep(item.value) = null_rep();
  }
  set_size(rep_, n + 1);
  return *slot;
}

template <class T>
void Sequence<T>::pop_back() {
  const std::size_t n = size();
  data()[n - 1].~T();
  set_size(rep_, n - 1);
}

template <class T>
void Sequence<T>::clear() {
  T* items = data();
  for (std::size_t i = 0, n = size(); i < n; ++i) items[i].~T();
  set_size(rep_, 0);
}

template <class T>
T* Sequence<T>::erase(const T* first, const T* last) {
  T* items = data();
  const auto from = static_cast<std::size_t>(first - items);
  const auto to = static_cast<std::size_t>(last - items);
  const std::size_t n = size();
  for (std::size_t i = from; i < to; ++i) items[i].~T();
  relocate(items + from, items + to, n - to);
  set_size(rep_, n - (to - from));
  return items + from;
}

template <class T>
void Sequence<T>::swap_elements(std::size_t a, std::size_t b) noexcept {
  alignas(T) unsigned char held[sizeof(T)];
  T* items = data();
  std::memcpy(held, static_cast<const void*>(items + a), sizeof(T));
  relocate(items + a, items + b, 1);
  std::memcpy(static_cast<void*>(items + b), held, sizeof(T));
}

template <class T>
void Sequence<T>::move_tail(std::size_t from, std::size_t to) {
  const std::size_t n = size();
  if (from == n || from == to) return;
  T* items = data();
  const std::size_t moved = n - from;
  void* held = ::operator new(moved * sizeof(T));
  std::memcpy(held, static_cast<const void*>(items + from), moved * sizeof(T));
  relocate(items + to + moved, items + to, from - to);
  std::memcpy(static_cast<void*>(items + to), held, moved * sizeof(T));
  ::operator delete(held);
}

template <class T>
std::size_t Sequence<T>::checked(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("tessary::json: no element " + std::to_string(i));
  return i;
}

template class Sequence<Value>;
template class Sequence<Member>;

static_assert(sizeof(Value) == 16 && sizeof(Key) == 16 && sizeof(Array) == 16 && sizeof(Object) == 16);
static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_constructible_v<Member> &&
              std::is_nothrow_move_constructible_v<Array> && std::is_nothrow_move_assignable_v<Value>);
static_assert(sizeof(Member) == 32 && offsetof(Member, value) == 16);

// ---- Value -----------------------------------------------------------------

Value::Value(bool b) noexcept : rep_(make_rep(b ? kTrue : kFalse, 0, 0)) {}
Value::Value(double d) noexcept : rep_(make_rep(kDouble, 0, std::bit_cast<std::uint64_t>(d))) {}
Value::Value(std::int64_t i) noexcept : rep_(make_rep(kInt, 0, static_cast<std::uint64_t>(i))) {}
Value::Value(const LiteralNumber& n) : rep_(heap_literal(n.value, n.text)) {}
Value::Value(std::string_view s) : rep_(heap_text(s)) {}
Value::Value(Array a) : rep_(take(Access::rep(a))) {}
Value::Value(Object o) : rep_(take(Access::rep(o))) {}

Value::Value(const Value& other) : rep_(clone(other.rep_)) {}
Value::Value(Value&& other) noexcept : rep_(take(other.rep_)) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) replace(rep_, clone(other.rep_));
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) replace(rep_, take(other.rep_));
  return *this;
}

Value::~Value() { release(rep_); }

Value::Kind Value::kind() const noexcept {
  static constexpr Kind kinds[16] = {Kind::Null,   Kind::Bool,   Kind::Bool,   Kind::Number, Kind::Number, Kind::String,
                                     Kind::Number, Kind::String, Kind::Array,  Kind::Object, Kind::Null,   Kind::Null,
                                     Kind::Null,   Kind::Null,   Kind::Null,   Kind::Null};
  return kinds[kind_of(rep_)];
}

bool Value::as_bool() const {
  const std::uint8_t k = kind_of(rep_);
  if (k != kTrue && k != kFalse) wrong_kind();
  return k == kTrue;
}

double Value::as_double() const {
  switch (kind_of(rep_)) {
    case kDouble: return std::bit_cast<double>(rep_.payload);
    case kInt: return static_cast<double>(static_cast<std::int64_t>(rep_.payload));
    case kLiteral: return rep_pointer<const LiteralNumber>(rep_)->value;
    default: wrong_kind();
  }
}

bool Value::is_integer() const noexcept { return kind_of(rep_) == kInt; }

std::int64_t Value::as_integer() const {
  if (kind_of(rep_) != kInt) wrong_kind();
  return static_cast<std::int64_t>(rep_.payload);
}

const LiteralNumber* Value::literal() const noexcept {
  return kind_of(rep_) == kLiteral ? rep_pointer<const LiteralNumber>(rep_) : nullptr;
}

std::string_view Value::as_string() const {
  if (kind() != Kind::String) wrong_kind();
  return text_of(rep_);
}

const Array& Value::as_array() const {
  if (kind_of(rep_) != kArray) wrong_kind();
  return array_;
}

Array& Value::as_array() {
  if (kind_of(rep_) != kArray) wrong_kind();
  return array_;
}

const Object& Value::as_object() const {
  if (kind_of(rep_) != kObject) wrong_kind();
  return object_;
}

Object& Value::as_object() {
  if (kind_of(rep_) != kObject) wrong_kind();
  return object_;
}

const Value* Value::find(std::string_view name) const noexcept {
  if (kind_of(rep_) != kObject) return nullptr;
  const Member* members = rep_pointer<const Member>(rep_);
  for (std::size_t i = 0, n = rep_size(rep_); i < n; ++i)
    if (text_of(Access::rep(members[i].name)) == name) return &members[i].value;
  return nullptr;
}

Value* Value::find(std::string_view name) noexcept {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

Value& Value::set(std::string_view name, Value value) {
  if (is_null()) rep_ = make_rep(kObject, 0, 0);
  return as_object().emplace_back(Key(name), std::move(value)).value;
}

Value& Value::push_back(Value value) {
  if (is_null()) rep_ = make_rep(kArray, 0, 0);
  return as_array().emplace_back(std::move(value));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    case Value::Kind::Object: return a.as_object() == b.as_object();
    case Value::Kind::Number: break;
  }
  const Rep& x = Access::rep(a);
  const Rep& y = Access::rep(b);
  if (kind_of(x) == kDouble && kind_of(y) == kDouble) {
    const double p = std::bit_cast<double>(x.payload), q = std::bit_cast<double>(y.payload);
    return p == q || (std::isnan(p) && std::isnan(q));
  }
  if (kind_of(x) == kInt && kind_of(y) == kInt) return x.payload == y.payload;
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
  write_compact_value(sink, Access::rep(value));
}

std::string write_indented(const Value& value, int indent) {
  std::string out;
  {
    Sink sink(out);
    write_indented_value(sink, Access::rep(value), static_cast<std::size_t>(std::max(indent, 0)), 0);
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
  return std::string(v.as_string());
}

Decoded<bool> read_bool(const Value& v, std::string_view path) {
  if (!v.is_bool()) return std::unexpected(decode_error(path, "Bool::from_json: expected boolean"));
  return v.as_bool();
}

Decoded<double> read_double(const Value& v, std::string_view path) {
  if (v.is_number()) {
    if (!v.literal() || std::isfinite(v.as_double())) return v.as_double();
  } else if (v.is_string()) {
    const std::string_view s = v.as_string();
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
