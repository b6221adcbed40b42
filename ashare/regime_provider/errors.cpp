// The package's errors.
#include <string>

#include "ashare/regime_provider/regime_provider.hpp"

namespace ashare::regime_provider {

// Each factory pairs one error kind with a caller-supplied text, taken by value and moved in, so a
// call site picks the kind by name and adds only the detail.
RegimeEvidenceError RegimeEvidenceError::invalid_response(std::string text) {
  return {Kind::InvalidRegimeResponse, std::move(text)};
}
RegimeEvidenceError RegimeEvidenceError::invalid_input(std::string text) {
  return {Kind::InvalidRegimeInput, std::move(text)};
}
RegimeEvidenceError RegimeEvidenceError::invalid_configuration(std::string text) {
  return {Kind::InvalidRegimeConfiguration, std::move(text)};
}

}  // namespace ashare::regime_provider
