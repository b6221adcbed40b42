// Path operations on text with POSIX semantics: "/" is the only separator, and
// nothing here touches the file system (only `relative` may read the working
// directory, and only for a relative input). The service builds every file
// path it uses with these, and confines its record book with `relative`.
//
// A path that begins with exactly two slashes keeps the root "//"; one slash,
// or three and more, give the root "/". Segments never include empty ones:
// repeated and trailing slashes add nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::pathx {

// The two joined with one "/" (the tail alone when it is absolute or the base
// is empty), then normalised: "." dropped, ".." resolved lexically (kept at the
// front of a relative path, dropped at a root), no trailing slash. A relative
// path that normalises to nothing is the empty text, not ".".
std::string join(std::string_view base, std::string_view tail);

// True exactly when the path is not empty and begins with "/".
bool is_absolute(std::string_view path) noexcept;

// The last segment: after one trailing "/" is removed, the text after the last
// "/". Not normalised ("a/.." gives ".."; "a//" gives "").
std::string_view basename(std::string_view path) noexcept;

// The directory part: "." without any "/"; otherwise the text before the last
// "/" without its trailing slashes, or the leading slashes themselves ("/" or
// "//") when nothing else is left.
std::string_view dirname(std::string_view path) noexcept;

// The root ("/" or "//") when there is one, then every segment as it stands
// ("." and ".." included, empty ones never). Views into `path`.
std::vector<std::string_view> split(std::string_view path);

// The path that leads from `base` to `target`: relative inputs are first joined
// to the working directory, both are normalised, then one ".." per segment of
// the base beyond the common ones and the target's remaining segments. "."
// when the two are the same path or their roots differ.
std::string relative(std::string_view base, std::string_view target);

// The process's working directory, when it can be read.
std::optional<std::string> current_directory();

}  // namespace tessary::pathx
