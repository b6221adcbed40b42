// nlohmann-json as the second JSON reader that fuzz targets check the
// project's own reader and the readers built on it against.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace fuzz {

using Second = nlohmann::ordered_json;

// The text as the second reader reads it (discarded when it refuses it).
// It skips a byte-order mark, which the project's reader refuses, and takes a
// NUL byte for the end of the text, where no JSON text holds one: such texts
// are read as refused here too.
inline Second second_parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return Second(Second::value_t::discarded);
  return Second::parse(text.begin(), text.end(), nullptr, false);
}

// 1 for a "\u" escape of a high surrogate at `at`, 2 for a low one, else 0.
inline int surrogate_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' || (text[at + 2] | 0x20) != 'd') return 0;
  const char third = static_cast<char>(text[at + 3] | 0x20);
  if (third >= '8' && third <= '9') return 1;
  if (third == 'a' || third == 'b') return 1;
  if (third >= 'c' && third <= 'f') return 2;
  return 0;
}

// Whether a text the project's reader took holds what the second reader
// refuses on purpose: a "\u" escape of a surrogate (a lone one is kept by the
// project's reader) or a number too large for a double (kept as its literal).
// The text is scanned rather than the value, since a repeated member name may
// have replaced the member that held it.
inline bool refused_by_second(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        const int unit = surrogate_escape(text, i);
        if (unit == 1 && surrogate_escape(text, i + 6) == 2) {
          i += 11;  // a pair, which both readers take
        } else if (unit != 0) {
          return true;
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos) ++end;
      const std::string literal(text.substr(i, end - i));
      if (std::isinf(std::strtod(literal.c_str(), nullptr))) return true;
      i = end - 1;
    }
  }
  return false;
}

inline double second_number(const Second& o) {
  if (o.is_number_unsigned()) return static_cast<double>(o.get<std::uint64_t>());
  if (o.is_number_integer()) return static_cast<double>(o.get<std::int64_t>());
  return o.get<double>();
}

// Whether both readers found the same value. Both keep a repeated member name
// at its first place with its last value, and both round numbers correctly
// (-0 and 0 alike).
inline bool same_value(const tessary::json::Value& v, const Second& o) {
  using Kind = tessary::json::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return o.is_null();
    case Kind::Bool:
      return o.is_boolean() && o.get<bool>() == v.as_bool();
    case Kind::Number:
      return o.is_number() && second_number(o) == v.as_double();
    case Kind::String:
      return o.is_string() && o.get_ref<const std::string&>() == v.as_string();
    case Kind::Array: {
      if (!o.is_array() || o.size() != v.as_array().size()) return false;
      std::size_t i = 0;
      for (const auto& item : v.as_array())
        if (!same_value(item, o[i++])) return false;
      return true;
    }
    case Kind::Object: {
      if (!o.is_object() || o.size() != v.as_object().size()) return false;
      auto it = o.items().begin();
      for (const auto& m : v.as_object()) {
        if (it.key() != m.name || !same_value(m.value, it.value())) return false;
        ++it;
      }
      return true;
    }
  }
  return false;
}

}  // namespace fuzz
