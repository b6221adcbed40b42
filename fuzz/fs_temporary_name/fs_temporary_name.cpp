// The names in a directory that a write tidies: a temporary of the file layer
// (".<name>.<pid>.<n>.tmp") gives its writer's process id, any other name
// nothing. Oracle: the form as a regular expression, whose greedy name takes
// every dot but the last two, with the pid read by strtol (for names up to
// the 255 bytes a directory entry can have).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "fuzz/fuzz.hpp"
#include "tessary/fs/fs.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string leaf(reinterpret_cast<const char*>(data), size);
  const auto writer = tessary::fs::temporary_writer(leaf);
  // No directory holds a longer name, and the regular expression's recursion
  // grows with the text.
  if (size > 255) return 0;

  static const std::regex form(R"(\.([\s\S]+)\.([0-9]{1,9})\.([0-9]+)\.tmp)");
  std::smatch parts;
  const bool matches = std::regex_match(leaf, parts, form);
  const long pid = matches ? std::strtol(parts[2].str().c_str(), nullptr, 10) : 0;
  if (!matches || pid <= 0) {
    check(!writer);
  } else {
    check(writer && *writer == static_cast<pid_t>(pid));
  }
  return 0;
}
