// The record reader and its scalar readers over every value of any JSON text.
// Oracles: each scalar reader against a plain statement of its rule (64-bit
// texts against a 128-bit reference); a record of four required fields and an
// optional one against its rules (the first failing present key in field
// order, then the first or the greatest absent key); and every error's JSON
// Pointer resolved by a resolver of its own to the value it blames.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "tessary/json/json.hpp"

namespace json = tessary::json;

using fuzz::check;

namespace {

// RFC 6901, written apart from the reader's own pointer builders.
const json::Value* resolve(const json::Value& root, std::string_view pointer) {
  // The result points into the caller's document rather than at a copy, so checks can compare
  // addresses: two equal values in different places count as different.
  const json::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t cut = pointer.find('/');
    const std::string_view raw = pointer.substr(0, cut);
    // The rest keeps its leading slash for the next round: "/a/b" gives the token "a" and leaves
    // "/b". The last token leaves an empty pointer, which ends the loop.
    pointer = cut == std::string_view::npos ? std::string_view() : pointer.substr(cut);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in a single pass, so a character just produced is not read again:
      // "~01" becomes "~1", not "/". A tilde followed by anything else stays as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (at->is_array()) {
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      // An empty token would leave the index at 0 and pass for the first element, so it is refused
      // by name.
      if (token.empty() || index >= at->as_array().size()) return nullptr;
      at = &at->as_array()[index];
    } else {
      at = at->find(token);
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

// The blamed value must be the very object inside root, since it is matched by address. A pointer
// that resolves to nothing gives null and fails the check too.
template <class T>
void expect_error(const json::Decoded<T>& read, const json::Value& root, const json::Value& blamed,
                  std::string_view message) {
  check(!read.has_value());
  check(read.error().message == message);
  check(resolve(root, read.error().path) == &blamed);
}

// A decimal text as a 128-bit value, saturating well above the 64-bit range.
std::optional<__int128> reference_integer(std::string_view text, bool sign_allowed) {
  bool negative = false;
  if (sign_allowed && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // A lone "-" ends here, as no digits are left after the sign. A leading "+" is not stripped and
  // fails the digit test below.
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  // The clamp keeps long texts from overflowing 128 bits while staying beyond both 64-bit ranges,
  // so a clamped value still reads as out of range. The loop runs on after clamping because a
  // later non-digit must still turn the answer into invalid syntax.
  const __int128 ceiling = static_cast<__int128>(1) << 70;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > ceiling) value = ceiling;
  }
  return negative ? -value : value;
}

// The path must lead from root to v, because each refusal is checked by resolving the reader's own
// error path back to v.
void check_scalars(const json::Value& root, const json::Value& v, const std::string& path) {
  const auto string = json::read_string(v, path);
  if (v.is_string()) {
    check(string.has_value() && *string == v.as_string());
  } else {
    expect_error(string, root, v, "String::from_json: expected string");
  }

  const auto boolean = json::read_bool(v, path);
  if (v.is_bool()) {
    check(boolean.has_value() && *boolean == v.as_bool());
  } else {
    expect_error(boolean, root, v, "Bool::from_json: expected boolean");
  }

  const auto real = json::read_double(v, path);
  const bool finite_number = v.is_number() && std::isfinite(v.as_double());
  if (finite_number) {
    check(real.has_value() && *real == v.as_double());
  } else if (v.is_string() && v.as_string() == "NaN") {
    check(real.has_value() && std::isnan(*real));
  } else if (v.is_string() && (v.as_string() == "Infinity" || v.as_string() == "-Infinity")) {
    // Both infinities pass isinf, so the sign is compared separately with the text's leading "-".
    check(real.has_value() && std::isinf(*real) && (*real < 0) == (v.as_string()[0] == '-'));
  } else {
    expect_error(real, root, v, "Double::from_json: expected number");
  }

  const auto integer = json::read_int(v, path);
  if (!finite_number) {
    // The strings "NaN", "Infinity" and "-Infinity", which read_double takes, are refused by
    // read_int as not being numbers.
    expect_error(integer, root, v, "Int::from_json: expected number");
  } else if (v.as_double() < -2147483648.0 || v.as_double() > 2147483647.0) {
    // The range is tested before the fraction is dropped: 2147483647.5 is an overflow although it
    // would truncate to a value that fits. Within the range 2.9 reads as 2 and -2.9 as -2, and the
    // cast below is well defined.
    expect_error(integer, root, v, "Int::from_json: overflow");
  } else {
    check(integer.has_value() && *integer == static_cast<std::int32_t>(std::trunc(v.as_double())));
  }

  const auto unsigned_text = json::read_uint64_string(v, path);
  const auto signed_text = json::read_int64_string(v, path);
  if (!v.is_string()) {
    expect_error(unsigned_text, root, v, "UInt64::from_json: expected number in string representation");
    expect_error(signed_text, root, v, "Int64::from_json: expected number in string representation");
    return;
  }
  // With no sign allowed, "-1" is invalid syntax for the unsigned reader, not a value out of
  // range.
  const auto u = reference_integer(v.as_string(), false);
  if (!u) {
    // The comparison is made in 128 bits: 18446744073709551615 is still accepted and
    // 18446744073709551616 is the first value refused.
    expect_error(unsigned_text, root, v, "UInt64::from_json: parsing failure invalid syntax");
  } else if (*u > std::numeric_limits<std::uint64_t>::max()) {
    expect_error(unsigned_text, root, v, "UInt64::from_json: parsing failure value out of range");
  } else {
    check(unsigned_text.has_value() && *unsigned_text == static_cast<std::uint64_t>(*u));
  }
  const auto s = reference_integer(v.as_string(), true);
  if (!s) {
    expect_error(signed_text, root, v, "Int64::from_json: parsing failure invalid syntax");
  } else if (*s < std::numeric_limits<std::int64_t>::min() || *s > std::numeric_limits<std::int64_t>::max()) {
    expect_error(signed_text, root, v, "Int64::from_json: parsing failure value out of range");
  } else {
    check(signed_text.has_value() && *signed_text == static_cast<std::int64_t>(*s));
  }
}

// The record's keys, in field order. Their UTF-16 order differs from their
// byte order: "a" 0061, "é" 00E9, "😀" D83D DE00, "Ａ" FF21 (byte order puts
// "Ａ", EF BC A1, before "😀", F0 9F 98 80).
constexpr std::string_view key_text = "amount";
constexpr std::string_view key_count = "\xC3\xA9";
constexpr std::string_view key_levels = "\xF0\x9F\x98\x80";
constexpr std::string_view key_any = "\xEF\xBC\xA1";
constexpr std::string_view key_flag = "b";  // optional, read between count and levels

struct Record {
  std::string text;
  std::int32_t count = 0;
  std::vector<double> levels;
  std::optional<bool> flag;
  json::Value any;
};

// The order of the calls below is the field order that first_fault repeats by hand, so the two
// must change together. No call is checked on its own; a failure surfaces at finish, and the
// partly filled record is then dropped.
json::Decoded<Record> read_record(const json::Value& v, std::string_view path, json::MissingKeyOrder order) {
  Record out;
  json::RecordReader r(v, path, "Record", order);
  r.field(key_text, out.text, json::read_string);
  r.field(key_count, out.count, json::read_int);
  r.optional_field(key_flag, out.flag, json::read_bool);
  // The lambda fits read_array, which also needs an element reader, to the value-and-path form a
  // field reader has.
  r.field(key_levels, out.levels, [](const json::Value& value, std::string_view p) {
    return json::read_array<double>(value, p, json::read_double);
  });
  r.any_field(key_any, out.any);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Where the record's reading must fail, by the rules alone: the blamed value
// and the message, or nothing when it must succeed.
struct Expected {
  const json::Value* blamed = nullptr;
  std::string message;
};

// A bad present key wins over an absent one even when the absent one comes earlier: an object
// holding just "b": 1 is blamed for its flag, not for the missing "amount".
std::optional<Expected> first_fault(const json::Value& v, json::MissingKeyOrder order) {
  if (!v.is_object()) return Expected{&v, "Expected object to deserialize Record"};
  const json::Value* text = v.find(key_text);
  const json::Value* count = v.find(key_count);
  const json::Value* flag = v.find(key_flag);
  const json::Value* levels = v.find(key_levels);
  const json::Value* any = v.find(key_any);
  if (text && !text->is_string()) return Expected{text, "String::from_json: expected string"};
  if (count) {
    if (!count->is_number() || !std::isfinite(count->as_double())) return Expected{count, "Int::from_json: expected number"};
    if (count->as_double() < -2147483648.0 || count->as_double() > 2147483647.0) return Expected{count, "Int::from_json: overflow"};
  }
  if (flag && !flag->is_bool()) return Expected{flag, "Bool::from_json: expected boolean"};
  if (levels) {
    if (!levels->is_array()) return Expected{levels, "Array::from_json: expected array"};
    // The blame falls on the first bad element, not on the array: in [1, "NaN", null] it is the
    // null at index 2. An empty array passes.
    for (const json::Value& level : levels->as_array()) {
      const bool named = level.is_string() &&
                         (level.as_string() == "NaN" || level.as_string() == "Infinity" || level.as_string() == "-Infinity");
      if (!named && !(level.is_number() && std::isfinite(level.as_double())))
        return Expected{&level, "Double::from_json: expected number"};
    }
  }
  // Absent required keys, in field order; the greatest in UTF-16 order is the
  // last absent one of text, count, levels, any (see the keys above).
  std::vector<std::string_view> absent;
  // The flag is left out because its absence is no fault. With just "amount" present, the list is
  // é, 😀, Ａ: field order reports é and the greatest key is Ａ, where byte order would have picked
  // 😀.
  if (!text) absent.push_back(key_text);
  if (!count) absent.push_back(key_count);
  if (!levels) absent.push_back(key_levels);
  if (!any) absent.push_back(key_any);
  if (absent.empty()) return std::nullopt;
  const std::string_view reported = order == json::MissingKeyOrder::FirstInFieldOrder ? absent.front() : absent.back();
  // An absent key has no value to point at, so the enclosing object is blamed.
  return Expected{&v, "Missing field " + std::string(reported)};
}

// The two orders can disagree only when at least two required keys are absent; the other cases
// must give the same outcome under both.
void check_record(const json::Value& root, const json::Value& v, const std::string& path) {
  for (const auto order : {json::MissingKeyOrder::FirstInFieldOrder, json::MissingKeyOrder::GreatestKey}) {
    const auto read = read_record(v, path, order);
    const auto fault = first_fault(v, order);
    if (fault) {
      check(!read.has_value());
      check(read.error().message == fault->message);
      check(resolve(root, read.error().path) == fault->blamed);
      continue;
    }
    // With no fault expected, the four required keys are known to be present, so the lookups below
    // can be dereferenced.
    check(read.has_value());
    check(read->text == v.find(key_text)->as_string());
    // The length is enough here, as walk later reaches each element and puts it through
    // check_scalars.
    check(read->levels.size() == v.find(key_levels)->as_array().size());
    check(read->flag.has_value() == (v.find(key_flag) != nullptr));
    check(read->any == *v.find(key_any));
  }
}

// The path and the value must advance together. Recursion goes as deep as the document nests,
// which the parser limits.
void walk(const json::Value& root, const json::Value& v, const std::string& path) {
  check(resolve(root, path) == &v);
  check_scalars(root, v, path);
  check_record(root, v, path);
  if (v.is_array()) {
    const auto& items = v.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) walk(root, items[i], json::pointer_index(path, i));
  } else if (v.is_object()) {
    // Names holding "~" or "/" test the escaping in pointer_member against resolve. Two members
    // sharing a name could not both resolve to themselves, so this also relies on names being
    // distinct within an object.
    for (const json::Member& m : v.as_object()) walk(root, m.value, json::pointer_member(path, m.name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  // The empty path is the pointer to the whole document. The document must stay in place during
  // the walk, since the checks compare addresses inside it.
  walk(*document, *document, "");
  return 0;
}
