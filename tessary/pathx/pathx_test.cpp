/*
 * Checks the path functions against tables of inputs and exact expected texts. The cases
 * concentrate on the edges: one, two or three leading slashes, empty inputs, repeated slashes and
 * dots that do or do not cancel. The tables use absolute paths for relative, so their results do
 * not depend on where the test runs; its last test reads the real working directory to build its
 * inputs.
 */
#include "tessary/pathx/pathx.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace tessary::pathx {
namespace {

// a and b are the two arguments in call order, so for relative a is the base and b the target.
struct Pair {
  std::string a;
  std::string b;
  std::string expected;
};

TEST(Join, JoinsAndNormalises) {
  // Absolute tails replace the base, which is why "/a" with "//b" keeps the root "//". For "a"
  // with "../.." the first ".." cancels a and the second stays.
  const std::vector<Pair> cases = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"a", "", "a"},
      {"", "c", "c"},
      {"a", "/c", "/c"},
      {"/a/b", "../c", "/a/c"},
      {"a", "..", ""},
      {"a", "../..", ".."},
      {"/a", "../..", "/"},
      {"//a", "b", "//a/b"},
      {"///a", "b", "/a/b"},
      {"x", "a/./b//c/", "x/a/b/c"},
      // Names that merely begin with dots are ordinary segments.
      {"/w", ".palvaro/books/kestrane", "/w/.palvaro/books/kestrane"},
      {"/w", ".../..x/.", "/w/.../..x"},
      // ".." piles up at the front of a relative path and after other "..".
      {"../a", "../../b", "../../b"},
      {"", "", ""},
      {"/", "", "/"},
      {"//", "..", "//"},
      {"/a", "//b", "//b"},
      // The backslash is an ordinary character; multi-byte names stay whole.
      {"/a\\b", "\xE6\xB5\xA6/./c", "/a\\b/\xE6\xB5\xA6/c"},
  };
  for (const Pair& c : cases) EXPECT_EQ(join(c.a, c.b), c.expected) << "'" << c.a << "' + '" << c.b << "'";
}

TEST(IsAbsolute, OnlyALeadingSlash) {
  EXPECT_FALSE(is_absolute(""));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute(" /a"));
  EXPECT_TRUE(is_absolute("/"));
  EXPECT_TRUE(is_absolute("//a"));
  EXPECT_TRUE(is_absolute("/a"));
}

TEST(Basename, LastSegmentWithoutNormalising) {
  // Just one trailing slash is dropped: "a/b/" gives "b", but "a//" still ends in a slash and
  // gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "b"}, {"a/b/", "b"}, {"a", "a"}, {"", ""},      {"/", ""},
      {"//", ""},   {"a//", ""},   {"a/..", ".."}, {"/x/y.json", "y.json"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(basename(path), expected) << path;
}

TEST(Dirname, DirectoryPart) {
  // Trailing slashes are not dropped first, so "a/b/" gives "a/b" and not "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},    {"a", "."},   {"..", "."}, {"/", "/"},     {"/a", "/"},
      {"//a", "//"}, {"a/b", "a"}, {"a//b", "a"}, {"a/", "a"}, {"a/b/", "a/b"},
      {"///a", "///"}, {"/r/records/runs/x.json", "/r/records/runs"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(dirname(path), expected) << path;
}

TEST(Split, RootThenSegments) {
  using Items = std::vector<std::string_view>;
  EXPECT_EQ(split(""), Items{});
  EXPECT_EQ(split("/"), (Items{"/"}));
  EXPECT_EQ(split("//"), (Items{"//"}));
  EXPECT_EQ(split("///"), (Items{"/"}));
  EXPECT_EQ(split("/a//b/"), (Items{"/", "a", "b"}));
  EXPECT_EQ(split("a/./b"), (Items{"a", ".", "b"}));
  EXPECT_EQ(split("//a"), (Items{"//", "a"}));
  EXPECT_EQ(split("records/ /x.json"), (Items{"records", " ", "x.json"}));
}

TEST(Relative, FromBaseToTarget) {
  // "/a" and "//a" have different roots, so no path leads between them and the answer is ".".
  // "/a/./b/../c" becomes "/a/c" before the comparison, leaving only "d".
  const std::vector<Pair> cases = {
      {"/a/b", "/a/b", "."},         {"/a/b", "/a/b/", "."},   {"/a/b", "/a/b/c", "c"},
      {"/a/b", "/a", ".."},          {"/a/b", "/a/c", "../c"}, {"/a/b", "/x/y", "../../x/y"},
      {"/a", "//a", "."},            {"/", "/a/b", "a/b"},     {"/a/./b/../c", "/a/c/d", "d"},
      // Segments compare exactly: a prefix of a name is no common segment.
      {"/book", "/book-other/x", "../book-other/x"},
      {"/Book", "/book", "../book"},
  };
  for (const Pair& c : cases) EXPECT_EQ(relative(c.a, c.b), c.expected) << c.a << " -> " << c.b;
}

TEST(Relative, RelativeInputsStartAtTheWorkingDirectory) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string cwd = buffer;
  EXPECT_EQ(relative(".", cwd + "/x/y"), "x/y");
  EXPECT_EQ(relative(cwd + "/x", "y"), "../y");
  // Both inputs get the same working directory in front, so it cancels out and only the step from
  // a/b up to a remains.
  EXPECT_EQ(relative("a/b", "a"), "..");
}

}  // namespace
}  // namespace tessary::pathx
