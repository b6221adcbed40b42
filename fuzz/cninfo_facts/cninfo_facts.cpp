// A company-identity response and a reported-facts response from CNInfo: the
// input is tried as the identity (with a fixed facts text) and as the facts
// (with a fixed identity). Oracle: the effective sessions are distinct, real
// dates in ascending order, the latest is the last of them, and the record is
// JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace cninfo = ashare::cninfo_provider;
namespace json = tessary::json;

namespace {

const std::string identity =
    R"({"code":200,"data":{"resultMsg":"success","records":[{"SECCODE":"600000","ORGID":"gssh0600000","F002N":1}]}})";
const std::string facts = R"({"code":200,"data":{"resultMsg":"success","records":[{"ENDDATE":"2024-03-31"}]}})";

void check(const cninfo::CninfoResult<cninfo::CninfoReportedFactsEvidence>& record) {
  if (!record) return;
  const auto& sessions = record->source_effective_sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!cninfo::date_ordinal(sessions[i])) __builtin_trap();
    if (i > 0 && !(sessions[i - 1] < sessions[i])) __builtin_trap();
  }
  if (sessions.empty() != !record->latest_source_effective_session.has_value()) __builtin_trap();
  if (!sessions.empty() && *record->latest_source_effective_session != sessions.back()) __builtin_trap();
  if (!json::parse(json::write_compact(json::to_json(*record)))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = cninfo::company_identity("600000", text);
  if (id && (id->sign < 0 || (id->org_id && !cninfo::valid_org_id(*id->org_id)))) __builtin_trap();
  check(cninfo::reported_facts_evidence("600000", "balance_sheet", 1, 6, text, facts));
  check(cninfo::reported_facts_evidence("600000", "lift_ban", 1, 6, identity, text));
  return 0;
}
