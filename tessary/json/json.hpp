// JSON values, reader and writers that keep what Kestrane's digests depend on:
// member order, the literal text of numbers a double cannot hold, and one exact
// number layout.
//
// Strings hold UTF-8. A "\u" escape of a lone surrogate (which no UTF-8 text can
// carry) is kept as its three-byte generalised UTF-8 form (0xED 0xA0..0xBF ..), so
// callers that must refuse such texts can find them (tessary::text::well_formed);
// the writers escape such a code point again as "\uXXXX".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::json {

class Value;
struct Member;
namespace detail {
struct ValueAccess;  // the reader and writers reach the variant directly
}
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in insertion (or file) order

// A number read from text whose double cannot stand for it: an integer literal
// beyond 2^53 in magnitude, or a literal too large for a finite double. It is
// written again with exactly its literal.
struct LiteralNumber {
  double value;      // nearest double (±infinity when too large)
  std::string text;  // the literal exactly as read
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  Value(double d) noexcept : data_(d) {}
  // Integers are written in plain decimal. (64-bit times are strings in Kestrane's
  // documents; build those with std::to_string.)
  Value(int i) noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) noexcept : data_(i) {}
  // Every other integer type (long long, unsigned, std::size_t) too, which
  // would otherwise be ambiguous between the constructors above. An unsigned
  // value beyond the int64 range is kept as its decimal literal.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int> &&
             !std::is_same_v<I, std::int64_t>)
  Value(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<I>(INT64_MAX)) {
        data_ = LiteralNumber{static_cast<double>(i), std::to_string(i)};
        return;
      }
    }
    data_ = static_cast<std::int64_t>(i);
  }
  Value(LiteralNumber n) : data_(std::move(n)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Preconditions: the value has the kind asked for.
  bool as_bool() const { return std::get<bool>(data_); }
  double as_double() const;                            // any number
  bool is_integer() const noexcept;                    // built from an integer
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  const LiteralNumber* literal() const noexcept;       // null unless a kept literal
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Object member lookup by name (null when absent or when this is no object).
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  // Appends a member to an object (a null value becomes an empty object first).
  // Builders use this to lay out a document's keys in order. The name is not
  // looked up: setting a name twice writes it twice. Returns the appended value
  // (valid until the next append to the same object), so nested parts can be
  // filled in place.
  Value& set(std::string name, Value value);
  // Appends an element to an array (a null value becomes an empty array first).
  // Returns the appended element (valid until the next append).
  Value& push_back(Value value);

  // Kinds must match. Numbers are equal when the writers write them alike, so
  // Value(5) equals the 5 read from text, 0 equals -0 and NaN equals NaN;
  // objects compare member by member in order.
  friend bool operator==(const Value&, const Value&);

 private:
  friend struct detail::ValueAccess;
  std::variant<std::monostate, bool, double, std::int64_t, LiteralNumber, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const LiteralNumber& a, const LiteralNumber& b) { return a.text == b.text; }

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
// ends the read. `element(const Value&, std::string_view path) -> Decoded<T>`.
template <class T, class F>
[[nodiscard]] Decoded<std::vector<T>> read_array(const Value& v, std::string_view path, F&& element) {
  if (!v.is_array()) return std::unexpected(DecodeError{std::string(path), "Array::from_json: expected array"});
  std::vector<T> out;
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
