// Node-catalog responses from raw text. Oracles: every definition names a
// valid node once, with a non-blank name, and stands as an entry of the first
// "申万一级" array found by a plain depth-first walk written here; the
// completeness flag follows the count; the digest is the text's; failures are
// response failures.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"

namespace srp = ashare::sina_regime_provider;
namespace json = tessary::json;

namespace {

// An explicit-stack pre-order walk over arrays only, independent of the
// provider's recursion.
const json::Value* first_section(const json::Value& root) {
  std::vector<const json::Value*> stack = {&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (!v->is_array()) continue;
    const json::Array& items = v->as_array();
    if (!items.empty() && items[0].is_string() && items[0].as_string() == "申万一级") return v;
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = srp::decode_sina_industry_catalog(text, 1);
  if (!catalog) {
    if (catalog.error().kind != srp::SinaRegimeError::Kind::InvalidResponse) __builtin_trap();
    return 0;
  }
  auto parsed = json::parse(text);
  if (!parsed) __builtin_trap();
  const json::Value* section = first_section(*parsed);
  if (section == nullptr || section->as_array().size() < 2 || !section->as_array()[1].is_array()) __builtin_trap();
  std::set<std::string> entries;
  for (const json::Value& entry : section->as_array()[1].as_array()) {
    if (entry.is_array() && entry.as_array().size() >= 3 && entry.as_array()[0].is_string() &&
        entry.as_array()[2].is_string()) {
      entries.insert(std::string(entry.as_array()[0].as_string()) + '\n' +
                     std::string(entry.as_array()[2].as_string()));
    }
  }
  std::set<std::string> nodes;
  for (const srp::SinaIndustryDefinition& d : catalog->industries) {
    if (!srp::valid_industry_node(d.node) || tessary::text::is_blank(d.industry_name)) __builtin_trap();
    if (!nodes.insert(d.node).second) __builtin_trap();
    if (!entries.count(d.industry_name + '\n' + d.node)) __builtin_trap();
  }
  if (catalog->industries.empty()) __builtin_trap();
  if (catalog->completeness.component_complete != (catalog->industries.size() >= 31)) __builtin_trap();
  if (catalog->completeness.component_complete != catalog->completeness.missing_components.empty()) __builtin_trap();
  if (catalog->provenance.source_digest != ashare::digest::sha256_digest(text)) __builtin_trap();
  return 0;
}
