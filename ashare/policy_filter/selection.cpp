// The candidate symbols of a selection document, with the filter's own lines.
#include "ashare/policy_filter/policy_filter.hpp"
#include "ashare/selection/selection.hpp"
#include "ashare/evidence/evidence.hpp"

namespace ashare::policy_filter {

FilterResult<std::vector<std::string>> selection_symbols(const tessary::json::Value& document) {
  using Kind = selection::SelectionError::Kind;
  // Symbols become parts of file paths: one of any other form is refused at
  // its element, before anything is read for it.
  auto symbols = selection::selection_symbols(document, selection::Duplicates::Refuse, evidence::valid_symbol);
  auto invalid = [](std::string text) {
    return std::unexpected(PolicyFilterError{PolicyFilterError::Kind::InvalidSelection, std::move(text)});
  };
  if (!symbols) {
    switch (symbols.error().kind) {
      case Kind::MissingSymbol:
        return invalid("Kestrane policy filter candidate is missing symbol");
      case Kind::DuplicateSymbol:
        return invalid("Kestrane policy filter selection contains duplicate " + symbols.error().text);
      case Kind::Unreadable:
      case Kind::NotJson:
        return invalid("Kestrane policy filter could not read selection");
      case Kind::NoCandidates:
        break;
    }
    return invalid("Kestrane policy filter selection must contain candidates");
  }
  if (symbols->empty()) return invalid("Kestrane policy filter selection must not be empty");
  return std::move(*symbols);
}

}  // namespace ashare::policy_filter
