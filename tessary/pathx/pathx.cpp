/*
 * Handles paths purely as text, by cutting them into a root and segments. root_of settles the
 * leading slashes and for_each_segment walks the rest; normalise combines the two, and both join
 * and relative work on its result. The cut pieces are views, so the string they came from has to
 * stay alive while they are in use. basename and dirname look only at slashes and resolve no dots.
 */
#include "tessary/pathx/pathx.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tessary::pathx {
namespace {

// "/" or "//" (views into the path), or empty for a relative path.
std::string_view root_of(std::string_view path) noexcept {
  if (path.starts_with("//") && !path.starts_with("///")) return path.substr(0, 2);
  if (path.starts_with('/')) return path.substr(0, 1);
  return {};
}

// Calls f(segment) for each non-empty segment after `from`.
template <class F>
void for_each_segment(std::string_view path, std::size_t from, F&& f) {
  std::size_t i = from;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // Trailing slashes end the walk with nothing collected: for "a/" the second round starts at
    // the end of the text. Without this test it would report an empty segment.
    if (i > start) f(path.substr(start, i - start));
  }
}

// segments never holds "." or an empty piece, and ".." occurs only at the front of a rootless
// path.
struct Normal {
  std::string_view root;
  std::vector<std::string_view> segments;
};

// Views into `path`, which must outlive the result.
Normal normalise(std::string_view path) {
  Normal out;
  out.root = root_of(path);
  for_each_segment(path, out.root.size(), [&](std::string_view segment) {
    if (segment == ".") return;
    if (segment == "..") {
      // Only a real name can be cancelled. In "a/../../b" the first ".." removes a, the second
      // finds nothing and is kept, giving "../b".
      if (!out.segments.empty() && out.segments.back() != "..") {
        out.segments.pop_back();
      } else if (out.root.empty()) {
        out.segments.push_back(segment);
      }
      // At a root a ".." climbs nowhere.
      return;
    }
    out.segments.push_back(segment);
  });
  return out;
}

std::string text_of(const Normal& n) {
  std::string out(n.root);
  for (std::size_t i = 0; i < n.segments.size(); ++i) {
    if (i > 0) out += '/';
    out += n.segments[i];
  }
  return out;
}

}  // namespace

std::string join(std::string_view base, std::string_view tail) {
  std::string joined;
  // With an empty base, adding the separator would turn the relative "c" into the absolute "/c".
  if (is_absolute(tail) || base.empty()) {
    joined = tail;
  } else {
    joined.reserve(base.size() + 1 + tail.size());
    joined = base;
    // Adding a slash after the base "/" would make "//b", which has a different root from "/b".
    if (!base.ends_with('/')) joined += '/';
    joined += tail;
  }
  return text_of(normalise(joined));
}

bool is_absolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

std::string_view basename(std::string_view path) noexcept {
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view dirname(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view before = path.substr(0, slash);
  while (before.ends_with('/')) before.remove_suffix(1);
  if (!before.empty()) return before;
  // Only slashes came before the last one, so they are the answer: "///a" has its last slash at
  // index 2 and gives "///".
  return path.substr(0, slash + 1);
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  const std::string_view root = root_of(path);
  if (!root.empty()) out.push_back(root);
  for_each_segment(path, root.size(), [&](std::string_view segment) { out.push_back(segment); });
  return out;
}

std::string relative(std::string_view base, std::string_view target) {
  // The working directory is read only when an input needs it. When it cannot
  // be read, relative inputs are compared as they stand.
  std::string cwd;
  if (!is_absolute(base) || !is_absolute(target)) cwd = current_directory().value_or("");
  // These strings own the text that from and to point into, so they must live until the result is
  // built.
  const std::string base_path = is_absolute(base) ? std::string(base) : join(cwd, base);
  const std::string target_path = is_absolute(target) ? std::string(target) : join(cwd, target);
  const Normal from = normalise(base_path);
  const Normal to = normalise(target_path);
  if (from.root != to.root) return ".";

  std::size_t common = 0;
  while (common < from.segments.size() && common < to.segments.size() &&
         from.segments[common] == to.segments[common]) {
    ++common;
  }
  std::string out;
  for (std::size_t i = common; i < from.segments.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < to.segments.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to.segments[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::optional<std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // ERANGE means the buffer is too small; other errors end the search. Sizes double from 256,
    // and the last one tried is 2 MiB, the first above the limit.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tessary::pathx
