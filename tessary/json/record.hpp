// Record descriptions: a record type lists its members once, each with its key
// and codec, and one writer and one reader walk that list, so a field added to
// the list is written, read and checked for a repeated key in one place.
//
//   struct PolicyTagCount {
//     std::string tag;
//     std::int32_t count = 0;
//     std::optional<std::string> note;            // absent when empty
//     std::uint64_t seen_at_unix_ms = 0;
//
//     static constexpr auto json_description() {
//       using R = PolicyTagCount;
//       return json::describe("PolicyTagCount",
//                             json::field("tag", &R::tag),
//                             json::field("count", &R::count),
//                             json::field("note", &R::note),
//                             json::field("seen_at_unix_ms", &R::seen_at_unix_ms, json::decimal_text));
//     }
//   };
//
//   json::Value v = json::to_json(record);
//   json::Decoded<PolicyTagCount> back = json::from_json<PolicyTagCount>(v, "");
//
// The writer lays the members out in list order. The reader follows
// RecordReader's rules (keys it does not know are ignored, present keys are read
// in list order, then absent required keys are reported). A key named twice in
// one description, also through an included block, fails the build.
//
// A codec turns one value into JSON and back:
//   using type = T;
//   Value write(const T&) const;
//   Decoded<T> read(const Value&, std::string_view path) const;
// A member of type std::optional<T> given a codec of T is left out when empty
// (and may be absent when read); `nullable(codec)` writes it as null instead.
#pragma once

#include "tessary/json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary::json {

// ---- Value codecs ----------------------------------------------------------

struct TextCodec {
  using type = std::string;
  Value write(const std::string& s) const { return Value(s); }
  Decoded<std::string> read(const Value& v, std::string_view path) const { return read_string(v, path); }
};

struct BoolCodec {
  using type = bool;
  Value write(bool b) const { return Value(b); }
  Decoded<bool> read(const Value& v, std::string_view path) const { return read_bool(v, path); }
};

// A double as a JSON number (non-finite values as the writers write them).
struct NumberCodec {
  using type = double;
  Value write(double d) const { return Value(d); }
  Decoded<double> read(const Value& v, std::string_view path) const { return read_double(v, path); }
};

// An integer as a plain JSON number. Types of up to 32 bits are read through
// the 32-bit reader and kept only when the type holds the value ("Int::from_json:
// overflow" otherwise); 64-bit types take any number in their range.
template <class I>
struct IntegerCodec {
  using type = I;
  Value write(I i) const { return Value(i); }
  Decoded<I> read(const Value& v, std::string_view path) const {
    if constexpr (sizeof(I) <= sizeof(std::int32_t)) {
      Decoded<std::int32_t> n = read_int(v, path);
      if (!n) return std::unexpected(std::move(n.error()));
      if (!std::in_range<I>(*n)) return std::unexpected(DecodeError{std::string(path), "Int::from_json: overflow"});
      return static_cast<I>(*n);
    } else {
      if (!v.is_number() || !std::isfinite(v.as_double()))
        return std::unexpected(DecodeError{std::string(path), "Int64::from_json: expected number"});
      if (v.is_integer() && std::in_range<I>(v.as_integer())) return static_cast<I>(v.as_integer());
      if (const LiteralNumber* literal = v.literal()) {
        // An integer beyond 2^53 keeps its literal: read it exactly.
        I exact{};
        const char* end = literal->text.data() + literal->text.size();
        auto [ptr, ec] = std::from_chars(literal->text.data(), end, exact);
        if (ec == std::errc() && ptr == end) return exact;
      }
      // As the 32-bit reader does, a fraction is dropped toward zero. 2^63 and
      // 2^64 are exact doubles, so every value below them converts.
      const double t = std::trunc(v.as_double());
      const double limit = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
      const double lowest = std::is_signed_v<I> ? -limit : 0.0;
      if (t < lowest || t >= limit)
        return std::unexpected(DecodeError{std::string(path), "Int64::from_json: overflow"});
      return static_cast<I>(t);
    }
  }
};

// A 64-bit integer as a JSON string of decimal digits (times in milliseconds,
// sizes): JSON numbers lose such values in other readers.
template <class I>
struct DecimalTextCodec {
  static_assert(std::is_same_v<I, std::uint64_t> || std::is_same_v<I, std::int64_t>);
  using type = I;
  Value write(I i) const { return Value(std::to_string(i)); }
  Decoded<I> read(const Value& v, std::string_view path) const {
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      return read_uint64_string(v, path);
    } else {
      return read_int64_string(v, path);
    }
  }
};

// Any JSON value, kept as it is.
struct AnyCodec {
  using type = Value;
  Value write(const Value& v) const { return v; }
  Decoded<Value> read(const Value& v, std::string_view) const { return v; }
};

// An array kept as it is, whatever its elements: an Array is no std::vector,
// so list_of(any) does not fit it.
struct ValueArrayCodec {
  using type = Array;
  Value write(const Array& items) const { return Value(items); }
  Decoded<Array> read(const Value& v, std::string_view path) const {
    if (!v.is_array()) return std::unexpected(DecodeError{std::string(path), "Array::from_json: expected array"});
    return v.as_array();
  }
  Array sample() const {
    Array items;
    items.emplace_back("sample value");
    return items;
  }
};

template <class C>
struct ListCodec {
  using type = std::vector<typename C::type>;
  C element;
  Value write(const type& items) const {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(element.write(item));
    return Value(std::move(out));
  }
  Decoded<type> read(const Value& v, std::string_view path) const {
    return read_array<typename C::type>(
        v, path, [this](const Value& item, std::string_view item_path) { return element.read(item, item_path); });
  }
};

// An empty optional as JSON null (and null read back as empty).
template <class C>
struct NullableCodec {
  using type = std::optional<typename C::type>;
  C inner;
  Value write(const type& value) const { return value ? inner.write(*value) : Value(); }
  Decoded<type> read(const Value& v, std::string_view path) const {
    if (v.is_null()) return type{};
    Decoded<typename C::type> read = inner.read(v, path);
    if (!read) return std::unexpected(std::move(read.error()));
    return type(std::move(*read));
  }
};

inline constexpr TextCodec text{};
inline constexpr BoolCodec boolean{};
inline constexpr NumberCodec number{};
inline constexpr AnyCodec any{};
inline constexpr ValueArrayCodec value_array{};
template <class I>
inline constexpr IntegerCodec<I> integer{};

// Picks the decimal-text codec of the member's own type: json::decimal_text.
struct DecimalText {};
inline constexpr DecimalText decimal_text{};

template <class C>
constexpr ListCodec<C> list_of(C element) {
  return ListCodec<C>{element};
}
template <class C>
constexpr NullableCodec<C> nullable(C inner) {
  return NullableCodec<C>{inner};
}

// ---- Descriptions ----------------------------------------------------------

template <class... Items>
struct Description {
  std::string_view name;  // the record's name in "Expected object to deserialize …"
  MissingKeyOrder order;
  std::tuple<Items...> items;
};

template <class R>
concept Described = requires { R::json_description(); };

template <class R>
struct RecordCodec;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The codec a member type takes when its field names none.
template <class M>
constexpr auto default_codec() {
  if constexpr (std::is_same_v<M, std::string>) {
    return TextCodec{};
  } else if constexpr (std::is_same_v<M, bool>) {
    return BoolCodec{};
  } else if constexpr (std::is_same_v<M, double>) {
    return NumberCodec{};
  } else if constexpr (std::is_same_v<M, Value>) {
    return AnyCodec{};
  } else if constexpr (std::is_integral_v<M>) {
    // 64-bit integers are decimal text in some documents and numbers in
    // others: their fields say which.
    static_assert(sizeof(M) < sizeof(std::int64_t), "a 64-bit member names its codec (json::decimal_text or json::integer)");
    return IntegerCodec<M>{};
  } else if constexpr (Described<M>) {
    return RecordCodec<M>{};
  } else if constexpr (is_vector<M>::value) {
    return ListCodec<decltype(default_codec<typename M::value_type>())>{};
  } else {
    static_assert(!sizeof(M), "no default codec for this member type: name one");
  }
}

}  // namespace detail

// A member written under `key`, always present.
template <class R, class M, class C>
struct Field {
  std::string_view key;
  M R::*member;
  C codec;
};

// An optional member, left out when empty.
template <class R, class T, class C>
struct OmittedField {
  std::string_view key;
  std::optional<T> R::*member;
  C codec;
};

// A block of members described on its own type, laid out inline.
template <class R, class B>
struct Include {
  B R::*member;
};

// A run of fields of one kind from a table (std::array of Field).
template <class F, std::size_t N>
struct FieldRun {
  std::array<F, N> fields;
};

template <class R, class M, class C>
constexpr auto field(std::string_view key, M R::*member, C codec) {
  if constexpr (std::is_same_v<C, DecimalText>) {
    if constexpr (detail::is_optional<M>::value) {
      using T = typename M::value_type;
      return OmittedField<R, T, DecimalTextCodec<T>>{key, member, DecimalTextCodec<T>{}};
    } else {
      return Field<R, M, DecimalTextCodec<M>>{key, member, DecimalTextCodec<M>{}};
    }
  } else if constexpr (std::is_same_v<typename C::type, M>) {
    return Field<R, M, C>{key, member, codec};
  } else {
    static_assert(detail::is_optional<M>::value, "the codec does not match the member's type");
    using T = typename M::value_type;
    static_assert(std::is_same_v<typename C::type, T>, "the codec does not match the member's type");
    return OmittedField<R, T, C>{key, member, codec};
  }
}

template <class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  if constexpr (detail::is_optional<M>::value) {
    return field(key, member, detail::default_codec<typename M::value_type>());
  } else {
    return field(key, member, detail::default_codec<M>());
  }
}

template <class R, class B>
  requires Described<B>
constexpr Include<R, B> include(B R::*member) {
  return Include<R, B>{member};
}

template <class F, std::size_t N>
constexpr FieldRun<F, N> field_run(const std::array<F, N>& fields) {
  return FieldRun<F, N>{fields};
}

template <class... Items>
constexpr Description<Items...> describe(std::string_view name, MissingKeyOrder order, Items... items) {
  return Description<Items...>{name, order, std::tuple<Items...>(items...)};
}
template <class... Items>
constexpr Description<Items...> describe(std::string_view name, Items... items) {
  return describe(name, MissingKeyOrder::FirstInFieldOrder, items...);
}

// ---- Keys --------------------------------------------------------------------

namespace detail {

template <class R>
constexpr std::size_t key_count();

template <class R, class M, class C>
constexpr std::size_t item_key_count(const Field<R, M, C>*) {
  return 1;
}
template <class R, class T, class C>
constexpr std::size_t item_key_count(const OmittedField<R, T, C>*) {
  return 1;
}
template <class F, std::size_t N>
constexpr std::size_t item_key_count(const FieldRun<F, N>*) {
  return N;
}
template <class R, class B>
constexpr std::size_t item_key_count(const Include<R, B>*) {
  return key_count<B>();
}

template <class R>
constexpr std::size_t key_count() {
  using Items = decltype(R::json_description().items);
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + item_key_count(static_cast<const std::tuple_element_t<I, Items>*>(nullptr)));
  }(std::make_index_sequence<std::tuple_size_v<Items>>{});
}

template <class R, std::size_t N>
constexpr void collect_keys(std::array<std::string_view, N>& keys, std::size_t& at);

template <class R, class M, class C, std::size_t N>
constexpr void collect_item_keys(const Field<R, M, C>& f, std::array<std::string_view, N>& keys, std::size_t& at) {
  keys[at++] = f.key;
}
template <class R, class T, class C, std::size_t N>
constexpr void collect_item_keys(const OmittedField<R, T, C>& f, std::array<std::string_view, N>& keys,
                                 std::size_t& at) {
  keys[at++] = f.key;
}
template <class F, std::size_t M, std::size_t N>
constexpr void collect_item_keys(const FieldRun<F, M>& run, std::array<std::string_view, N>& keys, std::size_t& at) {
  for (const F& f : run.fields) keys[at++] = f.key;
}
template <class R, class B, std::size_t N>
constexpr void collect_item_keys(const Include<R, B>&, std::array<std::string_view, N>& keys, std::size_t& at) {
  collect_keys<B>(keys, at);
}

template <class R, std::size_t N>
constexpr void collect_keys(std::array<std::string_view, N>& keys, std::size_t& at) {
  constexpr auto description = R::json_description();
  std::apply([&](const auto&... item) { (collect_item_keys(item, keys, at), ...); }, description.items);
}

}  // namespace detail

// Every key a record writes, in order (included blocks inline).
template <Described R>
constexpr auto record_keys() {
  std::array<std::string_view, detail::key_count<R>()> keys{};
  std::size_t at = 0;
  detail::collect_keys<R>(keys, at);
  return keys;
}

template <Described R>
constexpr bool keys_are_unique() {
  constexpr auto keys = record_keys<R>();
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) return false;
  return true;
}

namespace detail {

template <class P>
struct member_pointer;
template <class R, class M>
struct member_pointer<M R::*> {
  using record = R;
  using member = M;
};

template <class Owner, class M, class R2, class M2, class C>
constexpr void find_key(const Field<R2, M2, C>& f, M Owner::*member, std::string_view& found) {
  if constexpr (std::is_same_v<R2, Owner> && std::is_same_v<M2, M>) {
    if (f.member == member) found = f.key;
  }
}
template <class Owner, class M, class R2, class T, class C>
constexpr void find_key(const OmittedField<R2, T, C>& f, M Owner::*member, std::string_view& found) {
  if constexpr (std::is_same_v<R2, Owner> && std::is_same_v<std::optional<T>, M>) {
    if (f.member == member) found = f.key;
  }
}
template <class Owner, class M, class F, std::size_t N>
constexpr void find_key(const FieldRun<F, N>& run, M Owner::*member, std::string_view& found) {
  for (const F& f : run.fields) find_key(f, member, found);
}
template <class Owner, class M, class R2, class B>
constexpr void find_key(const Include<R2, B>&, M Owner::*, std::string_view&) {}

template <auto Member>
constexpr std::string_view key_for() {
  using R = typename member_pointer<decltype(Member)>::record;
  constexpr auto description = R::json_description();
  std::string_view found;
  std::apply([&](const auto&... item) { (find_key(item, Member, found), ...); }, description.items);
  return found;
}

}  // namespace detail

// The key under which a member is written, from its record's description:
// json::key<&Batch::observed_facts>. A reader of another package's document
// names the key through its writer's description, so the two cannot drift
// apart; a member the description does not list fails the build.
template <auto Member>
  requires std::is_member_object_pointer_v<decltype(Member)> &&
           Described<typename detail::member_pointer<decltype(Member)>::record>
inline constexpr std::string_view key = [] {
  constexpr std::string_view found = detail::key_for<Member>();
  static_assert(!found.empty(), "the member is not listed in its record's description");
  return found;
}();

// ---- Writing and reading -----------------------------------------------------

template <Described R>
void write_members(const R& record, Value& object);

template <Described R>
[[nodiscard]] Decoded<R> from_json(const Value& value, std::string_view path);

namespace detail {

// The record type is a parameter of its own: a field may name a member of a
// base class of the record it is listed in.
template <class Rec, class R, class M, class C>
void write_item(const Rec& record, const Field<R, M, C>& f, Value& object) {
  object.set(std::string(f.key), f.codec.write(record.*(f.member)));
}
template <class Rec, class R, class T, class C>
void write_item(const Rec& record, const OmittedField<R, T, C>& f, Value& object) {
  if (const std::optional<T>& member = record.*(f.member)) object.set(std::string(f.key), f.codec.write(*member));
}
template <class Rec, class F, std::size_t N>
void write_item(const Rec& record, const FieldRun<F, N>& run, Value& object) {
  for (const F& f : run.fields) write_item(record, f, object);
}
template <class Rec, class R, class B>
void write_item(const Rec& record, const Include<R, B>& block, Value& object) {
  write_members(record.*(block.member), object);
}

template <class Rec, class R, class M, class C>
void read_item(RecordReader& reader, Rec& out, const Field<R, M, C>& f) {
  reader.field(f.key, out.*(f.member), [&](const Value& v, std::string_view path) { return f.codec.read(v, path); });
}
template <class Rec, class R, class T, class C>
void read_item(RecordReader& reader, Rec& out, const OmittedField<R, T, C>& f) {
  reader.optional_field(f.key, out.*(f.member),
                        [&](const Value& v, std::string_view path) { return f.codec.read(v, path); });
}
template <class Rec, class F, std::size_t N>
void read_item(RecordReader& reader, Rec& out, const FieldRun<F, N>& run) {
  for (const F& f : run.fields) read_item(reader, out, f);
}
template <class Rec, class R, class B>
void read_item(RecordReader& reader, Rec& out, const Include<R, B>& block) {
  static constexpr auto description = B::json_description();
  B& inner = out.*(block.member);
  std::apply([&](const auto&... item) { (read_item(reader, inner, item), ...); }, description.items);
}

}  // namespace detail

// The record as an object, its members in description order ({} for none).
template <Described R>
Value to_json(const R& record) {
  Value out{Object{}};
  write_members(record, out);
  return out;
}

// Appends the record's members to an object, in description order.
template <Described R>
void write_members(const R& record, Value& object) {
  static_assert(keys_are_unique<R>(), "a record description names one key twice");
  static constexpr auto description = R::json_description();
  std::apply([&](const auto&... item) { (detail::write_item(record, item, object), ...); }, description.items);
}

// Reads a record with RecordReader's rules. The record starts from its default
// value, so members a description leaves out keep their defaults.
template <Described R>
Decoded<R> from_json(const Value& value, std::string_view path) {
  static_assert(keys_are_unique<R>(), "a record description names one key twice");
  static constexpr auto description = R::json_description();
  R out{};
  RecordReader reader(value, path, description.name, description.order);
  std::apply([&](const auto&... item) { (detail::read_item(reader, out, item), ...); }, description.items);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// A nested record as its object.
template <class R>
struct RecordCodec {
  using type = R;
  Value write(const R& r) const { return to_json(r); }
  Decoded<R> read(const Value& v, std::string_view path) const { return from_json<R>(v, path); }
};

template <Described R>
constexpr RecordCodec<R> record{};

// An array of described records, in list order; [] for none.
template <Described R>
Value record_array(const std::vector<R>& items) {
  return ListCodec<RecordCodec<R>>{}.write(items);
}

}  // namespace tessary::json
