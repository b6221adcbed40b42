// JSON values, reader and writers that keep what Kestrane's digests depend on:
// member order, the literal text of numbers a double cannot hold, and one exact
// number layout.
//
// Strings hold UTF-8. A "\u" escape of a lone surrogate (which no UTF-8 text can
// carry) is kept as its three-byte generalised UTF-8 form (0xED 0xA0..0xBF ..), so
// callers that must refuse such texts can find them (tessary::text::well_formed);
// the writers escape such a code point again as "\uXXXX".
//
// Every value takes sixteen bytes: scalars and texts of up to fifteen bytes are
// held in place; longer texts, kept literals and the elements of arrays and
// objects in storage of their own, contiguous for a container. A document read
// by parse() keeps all of that storage in one arena, which the outermost value
// owns and frees at once. Values still behave as values: a part moved out of a
// read document is copied out of its arena (so it outlives the document), and
// a document's parts can be changed and added to in place.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary::json {

class Value;
struct Member;

namespace detail {

// The sixteen bytes behind a value, a member name and an array or object: the
// first byte of the object is a tag (what is held, and where its storage is),
// the rest of the first word a 56-bit size, the second word the payload. A
// text of up to fifteen bytes fills bytes 1 to 15 in place.
struct Rep {
  std::uint64_t head = 0;
  std::uint64_t payload = 0;
};

inline constexpr bool little_endian = std::endian::native == std::endian::little;

inline std::uint8_t rep_tag(const Rep& r) noexcept {
  return static_cast<std::uint8_t>(little_endian ? r.head : r.head >> 56);
}
inline std::size_t rep_size(const Rep& r) noexcept {
  return static_cast<std::size_t>(little_endian ? r.head >> 8 : r.head & 0x00FF'FFFF'FFFF'FFFFULL);
}
template <class T>
T* rep_pointer(const Rep& r) noexcept {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(r.payload));
}

struct Access;  // the reader, the writers and the storage code reach the bytes

}  // namespace detail

// A number read from text whose double cannot stand for it: an integer literal
// beyond 2^53 in magnitude, or a literal too large for a finite double. It is
// written again with exactly its literal.
struct LiteralNumber {
  double value;           // nearest double (±infinity when too large)
  std::string_view text;  // the literal exactly as read
};

inline bool operator==(const LiteralNumber& a, const LiteralNumber& b) { return a.text == b.text; }

// A member name: a UTF-8 text that reads as a std::string_view.
class Key {
 public:
  Key() noexcept;  // ""
  Key(std::string_view text);
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(const Key& other);
  Key(Key&& other) noexcept;
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key();

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend struct detail::Access;
  detail::Rep rep_;
};

// The elements of an array (Sequence<Value>) or the members of an object
// (Sequence<Member>): contiguous, in order, with the vector operations that
// builders and readers use. Iterators are pointers, valid until the sequence
// grows or loses elements before them.
template <class T>
class Sequence {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  Sequence() noexcept;
  Sequence(std::initializer_list<T> items);
  Sequence(const Sequence& other);
  Sequence(Sequence&& other) noexcept;
  Sequence& operator=(const Sequence& other);
  Sequence& operator=(Sequence&& other) noexcept;
  ~Sequence();

  std::size_t size() const noexcept { return detail::rep_size(rep_); }
  bool empty() const noexcept { return size() == 0; }
  T* data() noexcept { return detail::rep_pointer<T>(rep_); }
  const T* data() const noexcept { return detail::rep_pointer<const T>(rep_); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  std::reverse_iterator<T*> rbegin() noexcept { return std::reverse_iterator<T*>(end()); }
  std::reverse_iterator<T*> rend() noexcept { return std::reverse_iterator<T*>(begin()); }
  std::reverse_iterator<const T*> rbegin() const noexcept { return std::reverse_iterator<const T*>(end()); }
  std::reverse_iterator<const T*> rend() const noexcept { return std::reverse_iterator<const T*>(begin()); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  // std::out_of_range beyond the end.
  T& at(std::size_t i) { return data()[checked(i)]; }
  const T& at(std::size_t i) const { return data()[checked(i)]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(std::size_t n);
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    T item(std::forward<A>(args)...);
    return append(item);
  }
  // Inserts before `position`; returns the position of the inserted element.
  T* insert(const T* position, T item) {
    const auto at = static_cast<std::size_t>(position - data());
    append(item);
    move_tail(size() - 1, at);
    return data() + at;
  }
  // Inserts the elements of [first, last) before `position` (moved from,
  // through move iterators); returns the position of the first.
  template <class It>
  T* insert(const T* position, It first, It last) {
    const auto at = static_cast<std::size_t>(position - data());
    const std::size_t before = size();
    for (; first != last; ++first) emplace_back(*first);
    move_tail(before, at);
    return data() + at;
  }
  void pop_back();
  void clear();
  // Removes elements, keeping the order of the rest; returns the position of
  // the element after the last one removed.
  T* erase(const T* position) { return erase(position, position + 1); }
  T* erase(const T* first, const T* last);
  // Removes every element the predicate holds for, keeping the order of the
  // rest; returns how many.
  template <class P>
  std::size_t erase_if(P&& predicate) {
    const std::size_t n = size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (predicate(std::as_const(data()[i]))) continue;
      if (kept != i) swap_elements(kept, i);
      ++kept;
    }
    erase(data() + kept, data() + n);
    return n - kept;
  }

  friend bool operator==(const Sequence& a, const Sequence& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  friend struct detail::Access;
  // Moves `item` to the end, leaving it empty; returns the element.
  T& append(T& item);
  void swap_elements(std::size_t a, std::size_t b) noexcept;
  // Moves the elements from `from` on to position `to`, those between up.
  void move_tail(std::size_t from, std::size_t to);
  std::size_t checked(std::size_t i) const;
  detail::Rep rep_;
};

using Array = Sequence<Value>;
using Object = Sequence<Member>;  // members in insertion (or file) order

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept;
  Value(double d) noexcept;
  // Integers are written in plain decimal. (64-bit times are strings in Kestrane's
  // documents; build those with std::to_string.)
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) noexcept;
  // Every other integer type (long long, unsigned, std::size_t) too, which
  // would otherwise be ambiguous between the constructors above. An unsigned
  // value beyond the int64 range is kept as its decimal literal.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int> &&
             !std::is_same_v<I, std::int64_t>)
  Value(I i) : Value(static_cast<std::int64_t>(i)) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<I>(INT64_MAX)) *this = Value(LiteralNumber{static_cast<double>(i), std::to_string(i)});
    }
  }
  Value(const LiteralNumber& n);  // the text is copied
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  // A move takes the storage along; only a part of a read document is copied
  // out of its arena, and running out of memory there ends the program, as
  // moves must not fail (containers of records rely on it to move rather
  // than copy).
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Preconditions: the value has the kind asked for (std::logic_error otherwise).
  bool as_bool() const;
  double as_double() const;                       // any number
  bool is_integer() const noexcept;               // built from an integer
  std::int64_t as_integer() const;
  const LiteralNumber* literal() const noexcept;  // null unless a kept literal
  // The text, valid while the value stays unchanged in its place.
  std::string_view as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object member lookup by name (null when absent or when this is no object).
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  // Appends a member to an object (a null value becomes an empty object first).
  // Builders use this to lay out a document's keys in order. The name is not
  // looked up: setting a name twice writes it twice. Returns the appended value
  // (valid until the next append to the same object), so nested parts can be
  // filled in place.
  Value& set(std::string_view name, Value value);
  // Appends an element to an array (a null value becomes an empty array first).
  // Returns the appended element (valid until the next append).
  Value& push_back(Value value);

  // Kinds must match. Numbers are equal when the writers write them alike, so
  // Value(5) equals the 5 read from text, 0 equals -0 and NaN equals NaN;
  // objects compare member by member in order.
  friend bool operator==(const Value&, const Value&);

 private:
  friend struct detail::Access;
  // The bytes are read through rep_ whatever the kind; an array or object is
  // also reached as the sequence it is.
  union {
    detail::Rep rep_{};
    Array array_;
    Object object_;
  };
};

struct Member {
  Key name;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.name == b.name && a.value == b.value; }
};

extern template class Sequence<Value>;
extern template class Sequence<Member>;

// ---- Reading text ----------------------------------------------------------

struct ParseError {
  std::size_t offset;   // byte offset where reading stopped
  std::string message;  // what was wrong there
};

inline constexpr int default_max_depth = 1024;

// Parses one JSON value. The text must be strict UTF-8 and only whitespace
// (space, tab, LF, CR) may surround the value. Containers nested deeper than
// max_depth fail. A repeated member name keeps its first position and takes
// the later value.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, int max_depth = default_max_depth);

// ---- Writing text ----------------------------------------------------------

// Compact form: no whitespace; the form every digest over JSON text is taken
// over. Escapes: \" \\ \b \t \n \f \r, other controls as \u00xx, "/" and
// non-ASCII unchanged. Doubles in ECMAScript Number-to-String layout (shortest
// round trip; -0 as 0; non-finite as the strings "NaN", "Infinity", "-Infinity").
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);

// Indented form: the same content, `indent` spaces per level, one member or
// element per line, one space after ":"; an empty array or object is [] or {}.
std::string write_indented(const Value& value, int indent = 2);

// The writer's layout of one double (exposed for callers and tests). Non-finite
// values come out as NaN, Infinity and -Infinity, without the quotes that the
// writers put around them.
std::string format_double(double d);
void format_double(double d, std::string& out);

// ---- Building values -------------------------------------------------------

// An array of the texts as JSON strings, in list order; [] for none.
Value string_array(const std::vector<std::string>& items);

// An array of each record's to_json(), in list order; [] for none.
template <class Record>
Value record_array(const std::vector<Record>& items) {
  Array out;
  out.reserve(items.size());
  for (const Record& item : items) out.push_back(item.to_json());
  return Value(std::move(out));
}

// ---- Reading records -------------------------------------------------------

// A failure to read a record from a JSON value: a JSON Pointer (RFC 6901) to the
// offending value and the reader's message.
struct DecodeError {
  std::string path;
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// What read_array makes: an Array of values read as they are, else a vector.
template <class T>
using ReadList = std::conditional_t<std::is_same_v<T, Value>, Array, std::vector<T>>;

// The text form a program shows or records: "JsonDecodeError((" + path + ", " +
// message + "))".
std::string decode_error_text(const DecodeError& error);

// JSON Pointer of a member or element below `base` ("~" as "~0", "/" as "~1").
std::string pointer_member(std::string_view base, std::string_view name);
std::string pointer_index(std::string_view base, std::size_t index);

// Scalar readers with Kestrane's messages:
//   "String::from_json: expected string", "Bool::from_json: expected boolean",
//   "Double::from_json: expected number", "Int::from_json: expected number",
//   "Int::from_json: overflow", "Array::from_json: expected array".
[[nodiscard]] Decoded<std::string> read_string(const Value& v, std::string_view path);
[[nodiscard]] Decoded<bool> read_bool(const Value& v, std::string_view path);
// A finite number, or one of the strings "NaN", "Infinity", "-Infinity". A
// non-finite double held in a Value built in code is taken too (the writers
// write it as one of those strings); a kept literal too large for a double is
// refused.
[[nodiscard]] Decoded<double> read_double(const Value& v, std::string_view path);
// A number within the signed 32-bit range; a fraction is dropped toward zero.
// "Int::from_json: overflow" outside the range; "Int::from_json: expected
// number" for anything but a finite number (a literal too large for a double
// included).
[[nodiscard]] Decoded<std::int32_t> read_int(const Value& v, std::string_view path);
// A 64-bit integer written as a JSON string of decimal digits:
//   "UInt64::from_json: expected number in string representation",
//   "UInt64::from_json: parsing failure " + parser's error (and Int64:: likewise).
[[nodiscard]] Decoded<std::uint64_t> read_uint64_string(const Value& v, std::string_view path);
[[nodiscard]] Decoded<std::int64_t> read_int64_string(const Value& v, std::string_view path);

// Reads an array element by element from index 0; the first failing element
// ends the read. `element(const Value&, std::string_view path) -> Decoded<T>`;
// the elements come as a std::vector<T>, or an Array when T is Value.
template <class T, class F>
[[nodiscard]] Decoded<ReadList<T>> read_array(const Value& v, std::string_view path, F&& element) {
  if (!v.is_array()) return std::unexpected(DecodeError{std::string(path), "Array::from_json: expected array"});
  ReadList<T> out;
  const Array& items = v.as_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string item_path = pointer_index(path, i);
    Decoded<T> item = element(items[i], std::string_view(item_path));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Which absent required key a record reports when several are absent.
enum class MissingKeyOrder {
  FirstInFieldOrder,  // the first absent key in the record's field order
  GreatestKey,        // the greatest absent key in code-unit order
};

// Reads one record from a JSON object with Kestrane's rules: keys it does not
// know are ignored; present keys are read in field order (the order of the
// field() calls) and the first one that fails is reported; only then are absent
// required keys reported ("Missing field " + key, at the object's path). A
// member whose value is null counts as present and fails its type, also for an
// optional key.
//
//   RecordReader r(value, path, "SinaPermissionedSnapshot");
//   r.field("contract", out.contract, read_string);
//   r.optional_field("note", out.note, read_string);
//   if (auto done = r.finish(); !done) return std::unexpected(done.error());
class RecordReader {
 public:
  // A value that is no object fails with "Expected object to deserialize " +
  // record_name at `path`.
  RecordReader(const Value& value, std::string_view path, std::string_view record_name,
               MissingKeyOrder order = MissingKeyOrder::FirstInFieldOrder);
  // The reader keeps a pointer to the value, so a temporary would dangle.
  RecordReader(Value&&, std::string_view, std::string_view,
               MissingKeyOrder = MissingKeyOrder::FirstInFieldOrder) = delete;

  template <class T, class F>
  void field(std::string_view key, T& out, F&& reader) {
    if (error_) return;
    const Value* member = object_ ? object_->find(key) : nullptr;
    if (!member) {
      note_missing(key);
      return;
    }
    std::string member_path = pointer_member(path_, key);
    auto read = reader(*member, std::string_view(member_path));
    if (!read) {
      error_ = std::move(read.error());
      return;
    }
    out = std::move(*read);
  }

  template <class T, class F>
  void optional_field(std::string_view key, std::optional<T>& out, F&& reader) {
    if (error_) return;
    const Value* member = object_ ? object_->find(key) : nullptr;
    if (!member) return;
    std::string member_path = pointer_member(path_, key);
    auto read = reader(*member, std::string_view(member_path));
    if (!read) {
      error_ = std::move(read.error());
      return;
    }
    out = std::move(*read);
  }

  // The member itself, unread (for fields of any JSON type); absent counts as
  // missing.
  void any_field(std::string_view key, Value& out);

  const std::string& path() const noexcept { return path_; }
  bool failed() const noexcept { return error_.has_value(); }
  [[nodiscard]] std::expected<void, DecodeError> finish();

 private:
  void note_missing(std::string_view key);

  const Value* object_ = nullptr;
  std::string path_;
  MissingKeyOrder order_;
  std::optional<DecodeError> error_;
  std::vector<std::string> missing_;
};

}  // namespace tessary::json
