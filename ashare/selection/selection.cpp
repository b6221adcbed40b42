/*
 * Turns a selection document into the list of its distinct symbols, from a parsed value or from a
 * file. The file route ends in the parsed-value route, so the shape rules live in one place. Both
 * stop at the first fault and return it instead of a partial list.
 */
#include "ashare/selection/selection.hpp"

#include <unordered_set>

#include "tessary/fs/fs.hpp"
#include "tessary/text/text.hpp"

namespace ashare::selection {

namespace json = tessary::json;

namespace {

std::unexpected<SelectionError> failure(SelectionError::Kind kind, std::string text = {}) {
  return std::unexpected(SelectionError{kind, std::move(text)});
}

}  // namespace

SelectionResult<std::vector<std::string>> selection_symbols(const json::Value& document, Duplicates duplicates,
                                                            SymbolCheck check) {
  const json::Value* candidates = document.find("candidates");
  if (!candidates || !candidates->is_array()) return failure(SelectionError::Kind::NoCandidates);
  std::vector<std::string> symbols;
  std::unordered_set<std::string> seen;
  for (const json::Value& candidate : candidates->as_array()) {
    const json::Value* symbol = candidate.find("symbol");
    // The order counts: as_string is reached only for a string, and the check runs before the
    // duplicate test.
    if (!symbol || !symbol->is_string() || (check && !check(symbol->as_string())))
      return failure(SelectionError::Kind::MissingSymbol);
    // One lookup both records the symbol and tells new from repeated: a, b, a under Drop gives a,
    // b.
    if (seen.emplace(symbol->as_string()).second) {
      symbols.emplace_back(symbol->as_string());
    } else if (duplicates == Duplicates::Refuse) {
      return failure(SelectionError::Kind::DuplicateSymbol, std::string(symbol->as_string()));
    }
  }
  return symbols;
}

SelectionResult<std::vector<std::string>> read_selection_symbols(std::string_view path, Duplicates duplicates) {
  auto text = tessary::fs::read_file(path);
  if (!text) return failure(SelectionError::Kind::Unreadable, text.error().message());
  // Tested before the parse, so that bad bytes come back as Unreadable and not as NotJson.
  if (!tessary::text::valid_utf8(*text)) {
    return failure(SelectionError::Kind::Unreadable, std::string(path) + ": file is not valid UTF-8");
  }
  auto document = json::parse(*text);
  if (!document) return failure(SelectionError::Kind::NotJson);
  // No check is passed, so even an empty symbol is accepted.
  return selection_symbols(*document, duplicates);
}

}  // namespace ashare::selection
