// Reading integers back from the scenario and the request log, which the
// fake upstream and its client share.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary/json/json.hpp"

namespace tests::fake_upstream {

// A JSON number with an integral value (the reader keeps integers as doubles).
inline std::optional<std::int64_t> integer(const tessary::json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_integer()) return v.as_integer();
  double d = v.as_double();
  if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0) || d != static_cast<double>(static_cast<std::int64_t>(d)))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace tests::fake_upstream
