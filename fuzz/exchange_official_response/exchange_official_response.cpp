// Exchange responses from outside, through both decoders. The input is up to
// four bodies separated by NUL bytes (the SSE current, suspended and terminated
// listings and the regulatory measures; the first and the last serve the SZSE
// listing and measures too); a first body that begins with "!" is served with
// status 500. The checks are what every record must satisfy whatever the
// exchanges sent: the decode never fails, one receipt per response saying
// whether its rows could be read, unknown facts empty and unresolved, every
// other fact resting on one of the responses with that body's digest, the
// unknowns list matching the facts, one reference per counted measure, and a
// document that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/exchange_evidence_provider/exchange_evidence_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ex = ashare::exchange_evidence_provider;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

ex::ExchangeOfficialResponse response(std::string scope, std::string_view body, int status) {
  ex::ExchangeOfficialResponse out;
  out.source_uri = "https://exchange.example.cn/" + scope;
  out.source_scope = std::move(scope);
  out.http_status = status;
  out.body = std::string(body);
  return out;
}

void check_evidence(const ex::ExchangeOfficialEvidenceV1& e, const std::vector<ex::ExchangeOfficialResponse>& responses,
                    const std::vector<std::string>& extras) {
  check(e.receipts.size() == responses.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    check(e.receipts[i].source_scope == responses[i].source_scope);
    check(e.receipts[i].decoder_status == (ex::parse_rows(responses[i]) ? "decoded" : "unusable"));
  }
  check(e.raw_evidence_digest == ex::aggregate_digest(responses));

  std::vector<std::string> unknowns;
  for (const ex::ExchangeOfficialFactV1* f :
       {&e.listing_status, &e.st_status, &e.delisting_warning_status, &e.suspension_status, &e.enforcement_status}) {
    if (f->observation == "unknown") {
      check(f->value.empty() && f->source_uri.empty() && f->raw_evidence_digest.empty());
      check(f->source_scope == "unresolved");
      unknowns.push_back(f->metric);
      continue;
    }
    check(f->observation == "present" || f->observation == "not_observed");
    bool rests = false;
    for (const auto& r : responses) {
      if (r.source_scope == f->source_scope) {
        rests = f->source_uri == r.source_uri && f->raw_evidence_digest == ashare::digest::sha256_digest(r.body) &&
                ex::parse_rows(r).has_value();
      }
    }
    check(rests);
  }
  unknowns.insert(unknowns.end(), extras.begin(), extras.end());
  check(e.explicit_unknowns == unknowns);

  const std::string count_prefix = "exchange-regulatory-reference-count:";
  if (e.enforcement_status.observation == "present") {
    check(e.enforcement_status.value == count_prefix + std::to_string(e.regulatory_disclosures.size()));
    check(!e.regulatory_disclosures.empty());
  } else {
    check(e.regulatory_disclosures.empty());
  }
  for (const auto& ref : e.regulatory_disclosures) check(ref.source_uri.starts_with("https://"));

  const std::string text = tessary::json::write_compact(tessary::json::to_json(e));
  check(text.find('\n') == std::string::npos);
  auto reread = tessary::json::parse(text);
  check(reread.has_value() && tessary::json::write_compact(*reread) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> bodies;
  std::size_t start = 0;
  while (bodies.size() < 3) {
    const std::size_t split = input.find('\0', start);
    if (split == std::string_view::npos) break;
    bodies.push_back(input.substr(start, split - start));
    start = split + 1;
  }
  bodies.push_back(input.substr(start));
  while (bodies.size() < 4) bodies.push_back(bodies.back());
  const int first_status = bodies[0].starts_with("!") ? 500 : 200;

  const std::vector<ex::ExchangeOfficialResponse> sse = {
      response("sse-current-listing", bodies[0], first_status), response("sse-suspended-listing", bodies[1], 200),
      response("sse-terminated-listing", bodies[2], 200), response("sse-regulatory-measures", bodies[3], 200)};
  auto sse_evidence = ex::decode_sse_official_evidence_v1("600000", "2024-12-23", 1, sse[0], sse[1], sse[2], sse[3]);
  check(sse_evidence.has_value());
  check_evidence(*sse_evidence, sse,
                 {"current_intraday_trading_halt_status", "sse_enforcement_history_is_page_bounded"});

  const std::vector<ex::ExchangeOfficialResponse> szse = {
      response("szse-listed-securities-report", bodies[0], first_status),
      response("szse-regulatory-measures-report", bodies[3], 200)};
  auto szse_evidence = ex::decode_szse_official_evidence_v1("000001", " d ", 2, szse[0], szse[1]);
  check(szse_evidence.has_value());
  check(szse_evidence->suspension_status.observation == "unknown");
  check_evidence(
      *szse_evidence, szse,
      {"current_intraday_trading_halt_status", "szse_delisted_security_register", "szse_response_is_page_bounded"});
  return 0;
}
