// Saved permissioned snapshot documents from raw text, read for the session
// 2024-01-15. Oracles: a well-formed session never fails in the normaliser
// (every earlier check has passed by then, the rows included); a record comes
// only from a document that names that day, is not investment-ready and holds
// rows; it is then complete exactly when some priced row moved, and its counts
// add up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_regime_provider/sina_regime_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace srp = ashare::sina_regime_provider;
namespace json = tessary::json;
using Stage = srp::SnapshotBreadthFailure::Stage;
using Snapshot = ashare::sina_provider::SinaPermissionedSnapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto breadth = srp::breadth_from_snapshot_text("2024-01-15", text);
  if (!breadth) {
    const Stage stage = breadth.error().kind;
    if (stage == Stage::Session || stage == Stage::Normalize || stage == Stage::Read) __builtin_trap();
    if ((stage == Stage::Json) != !json::parse(text).has_value()) __builtin_trap();
    return 0;
  }
  const json::Value document = json::parse(text).value();
  const json::Value* day = document.find(json::key<&Snapshot::source_effective_session>);
  const json::Value* ready = document.find(json::key<&ashare::evidence::Readiness::investment_ready>);
  const json::Value* rows = document.find(json::key<&Snapshot::rows>);
  if (!day || day->as_string() != "20240115" || !ready || ready->as_bool() || !rows || rows->as_array().empty()) {
    __builtin_trap();
  }
  const srp::SinaBreadthEvidence& b = *breadth;
  if (b.rows_observed != static_cast<int>(rows->as_array().size())) __builtin_trap();
  if (b.advancing + b.declining + b.unchanged != b.priced_rows || b.priced_rows > b.valid_identity_rows)
    __builtin_trap();
  if (b.completeness.component_complete != (b.advancing + b.declining > 0)) __builtin_trap();
  if (b.coverage_scope != "complete Sina hs_a pagination" || b.provenance.digest_scope != "normalized-sina-hs-a-rows") {
    __builtin_trap();
  }
  return 0;
}
