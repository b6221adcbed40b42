// A record filled from its own description, for tests that write and read back
// every described record: each member takes a value unlike its default (a text,
// true, a number, one list element, an optional that is set), so a member that
// the writer leaves out or the reader skips shows as a difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tessary/json/record.hpp"

namespace tests::support {

template <tessary::json::Described R>
R sample_record();

namespace detail {

namespace json = tessary::json;

template <class C>
typename C::type sample_value(const C& codec) {
  using T = typename C::type;
  if constexpr (requires { codec.sample(); }) {
    return codec.sample();  // a package's own codec names a value it can read back
  } else if constexpr (std::is_same_v<C, json::TextCodec>) {
    return "sample text";
  } else if constexpr (std::is_same_v<C, json::BoolCodec>) {
    return true;
  } else if constexpr (std::is_same_v<C, json::NumberCodec>) {
    return 12.5;
  } else if constexpr (std::is_same_v<C, json::AnyCodec>) {
    return json::Value("sample value");
  } else if constexpr (requires { codec.element; }) {
    return T{sample_value(codec.element)};
  } else if constexpr (requires { codec.inner; }) {
    return T(sample_value(codec.inner));
  } else if constexpr (json::Described<T>) {
    return sample_record<T>();
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(7);
  } else {
    return T{};
  }
}

template <class Rec, class R, class M, class C>
void fill(Rec& out, const json::Field<R, M, C>& f) {
  out.*(f.member) = sample_value(f.codec);
}
template <class Rec, class R, class T, class C>
void fill(Rec& out, const json::OmittedField<R, T, C>& f) {
  out.*(f.member) = sample_value(f.codec);
}
template <class Rec, class F, std::size_t N>
void fill(Rec& out, const json::FieldRun<F, N>& run) {
  for (const F& f : run.fields) fill(out, f);
}
template <class Rec, class R, class B>
void fill(Rec& out, const json::Include<R, B>& block) {
  out.*(block.member) = sample_record<B>();
}

}  // namespace detail

template <tessary::json::Described R>
R sample_record() {
  static constexpr auto description = R::json_description();
  R out{};
  std::apply([&](const auto&... item) { (detail::fill(out, item), ...); }, description.items);
  return out;
}

}  // namespace tests::support
