/*
 * Pins down which symbols a selection yields and which failure each fault gives. The fixture tests
 * write real files into a temporary directory and go through the file reader, while the last test
 * parses text in memory to reach the symbol check, which the file reader doesn't offer. Expected
 * failures are compared whole, kind and text together.
 */
#include "ashare/selection/selection.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ashare::selection {
namespace {

using Kind = SelectionError::Kind;
using Symbols = std::vector<std::string>;

class SelectionFile : public ::testing::Test {
 protected:

  std::string file(const std::string& name, std::string_view text) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed before the path is handed back.
    // Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Must stay above dir_, which is initialised from it: members are initialised in the order of
  // their declaration.
  tests::support::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(SelectionFile, TheDistinctSymbolsFirstSeenFirst) {
  const std::string path = file("shortlist.json",
                                R"({"contract":"kestrane.price-acquisition-shortlist.v1","candidates":[)"
                                R"({"symbol":"sz000001","rank":1},{"symbol":"sh600000"},{"symbol":"sz000001"},)"
                                R"({"symbol":""}]})");
  // Four elements give three symbols: the second sz000001 is dropped, and the empty text counts as
  // a symbol like any other.
  EXPECT_EQ(read_selection_symbols(path, Duplicates::Drop), (Symbols{"sz000001", "sh600000", ""}));
  EXPECT_EQ(read_selection_symbols(path, Duplicates::Refuse),
            std::unexpected(SelectionError{Kind::DuplicateSymbol, "sz000001"}));
  // An empty array is a success with no symbols, unlike an absent one.
  EXPECT_EQ(read_selection_symbols(file("empty.json", R"({"candidates":[]})"), Duplicates::Refuse), Symbols{});
}

TEST_F(SelectionFile, EachFaultHasItsKind) {
  const std::string missing = (dir_ / "missing.json").string();
  struct Case {
    std::string path;
    SelectionError error;
  };
  // The file calls run while this list is built, so the inputs exist before the loop starts. Only
  // missing.json is never written, and the directory itself serves as a path that can't be read as
  // a file.
  const std::vector<Case> cases = {
      {missing, {Kind::Unreadable, missing + ": No such file or directory"}},
      {dir_.string(), {Kind::Unreadable, dir_.string() + ": Is a directory"}},
      {file("latin1.json", "{\"candidates\":[{\"symbol\":\"\xE9\"}]}"),
       {Kind::Unreadable, (dir_ / "latin1.json").string() + ": file is not valid UTF-8"}},
      {file("broken.json", "{\"candidates\":["), {Kind::NotJson, ""}},
      {file("array.json", "[]"), {Kind::NoCandidates, ""}},
      {file("object.json", R"({"candidates":{}})"), {Kind::NoCandidates, ""}},
      {file("numeric.json", R"({"candidates":[{"symbol":600000}]})"), {Kind::MissingSymbol, ""}},
      {file("strings.json", R"({"candidates":["sh600000"]})"), {Kind::MissingSymbol, ""}},
      // The first faulty element decides, whichever fault comes later.
      {file("missing-first.json", R"({"candidates":[{"code":"1"},{"symbol":"a"},{"symbol":"a"}]})"),
       {Kind::MissingSymbol, ""}},
      {file("duplicate-first.json", R"({"candidates":[{"symbol":"a"},{"symbol":"a"},{"code":"1"}]})"),
       {Kind::DuplicateSymbol, "a"}},
  };
  for (const Case& c : cases) {
    // Names the case's path in a failed expectation, as all cases share one line.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_selection_symbols(c.path, Duplicates::Refuse), std::unexpected(c.error));
  }
}

TEST(SelectionSymbols, ASymbolTheCheckRefusesCountsAsMissingAtItsElement) {
  // Looks at the length alone. Having no capture, the lambda converts to the plain function
  // pointer that SymbolCheck is.
  const SymbolCheck six_letters = [](std::string_view symbol) noexcept { return symbol.size() == 6; };
  // Dereferences the result untested, so the texts passed here must be valid JSON.
  auto parse = [](std::string_view text) { return *tessary::json::parse(text); };
  EXPECT_EQ(selection_symbols(parse(R"({"candidates":[{"symbol":"abcdef"},{"symbol":"ghijkl"}]})"),
                              Duplicates::Refuse, six_letters),
            (Symbols{"abcdef", "ghijkl"}));
  // A refused symbol before a duplicate decides, like any missing one.
  EXPECT_EQ(selection_symbols(parse(R"({"candidates":[{"symbol":"abc"},{"symbol":"abcdef"},{"symbol":"abcdef"}]})"),
                              Duplicates::Refuse, six_letters),
            std::unexpected(SelectionError{Kind::MissingSymbol, ""}));
  // The empty third symbol would be refused too, but the repeat at the second element is met
  // first.
  EXPECT_EQ(selection_symbols(parse(R"({"candidates":[{"symbol":"abcdef"},{"symbol":"abcdef"},{"symbol":""}]})"),
                              Duplicates::Refuse, six_letters),
            std::unexpected(SelectionError{Kind::DuplicateSymbol, "abcdef"}));
  EXPECT_EQ(selection_symbols(parse(R"({"candidates":[{"symbol":""}]})"), Duplicates::Drop),
            (Symbols{""}));
}

}  // namespace
}  // namespace ashare::selection
