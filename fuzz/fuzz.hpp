// What fuzz targets share besides their oracles.
#pragma once

#include <string_view>

namespace fuzz {

// A broken oracle stops the target the way a crash does, so that libFuzzer
// keeps the input and the corpus replay fails on it.
inline void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Blank as the project's rules have it: nothing but spaces, tabs, CR and LF.
inline bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace fuzz
