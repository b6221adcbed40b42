// The candidate symbols of a selection document.
#include <set>

#include "ashare/policy_filter/policy_filter.hpp"
#include "ashare/sina_provider/sina_provider.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;

PolicyFilterError invalid_selection(std::string text) {
  return PolicyFilterError{PolicyFilterError::Kind::InvalidSelection, std::move(text)};
}

}  // namespace

FilterResult<std::vector<std::string>> selection_symbols(const json::Value& document) {
  const json::Value* candidates = document.find("candidates");
  if (!candidates || !candidates->is_array())
    return std::unexpected(invalid_selection("Kestrane policy filter selection must contain candidates"));
  std::vector<std::string> symbols;
  std::set<std::string, std::less<>> seen;
  for (const json::Value& candidate : candidates->as_array()) {
    const json::Value* symbol = candidate.find("symbol");
    // The symbol becomes part of file paths: a text of any other form is
    // refused here, before anything is read for it.
    if (!symbol || !symbol->is_string() || !sina_provider::valid_symbol(symbol->as_string()))
      return std::unexpected(invalid_selection("Kestrane policy filter candidate is missing symbol"));
    if (!seen.insert(symbol->as_string()).second)
      return std::unexpected(
          invalid_selection("Kestrane policy filter selection contains duplicate " + symbol->as_string()));
    symbols.push_back(symbol->as_string());
  }
  if (symbols.empty())
    return std::unexpected(invalid_selection("Kestrane policy filter selection must not be empty"));
  return symbols;
}

}  // namespace ashare::policy_filter
