/*
 * Checks request settings and turns a symbol, a dataset and a report limit into the paths and
 * source addresses of the Sina requests. Failures come back as SinaFundamentalsError values inside
 * std::expected, and the first failed check decides which one. The address functions put the
 * configured host in front of what the path functions return, so both follow the same checks.
 * Client creation checks endpoints and rate before it derives the pause between requests. Nothing
 * here opens a connection.
 */
#include "ashare/sina_fundamentals_provider/sina_fundamentals_provider.hpp"

#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_fundamentals_provider/internal.hpp"
#include "ashare/sina_provider/sina_provider.hpp"

namespace ashare::sina_fundamentals_provider {

// ---- Errors -------------------------------------------------------------------

SinaFundamentalsError SinaFundamentalsError::invalid_configuration(std::string text) {
  // Each factory fixes the kind, so a caller picks the category through the function it calls and
  // supplies only the text.
  return {Kind::InvalidConfiguration, std::move(text)};
}
SinaFundamentalsError SinaFundamentalsError::invalid_request(std::string text) {
  return {Kind::InvalidRequest, std::move(text)};
}
SinaFundamentalsError SinaFundamentalsError::request_failed(std::string text) {
  return {Kind::RequestFailed, std::move(text)};
}
SinaFundamentalsError SinaFundamentalsError::invalid_response(std::string text) {
  return {Kind::InvalidResponse, std::move(text)};
}

namespace detail {

const std::vector<std::string>& capability_blockers() {
  // Built once, on the first call, with an initialisation that C++ makes thread-safe. Callers get
  // a reference to the shared list and must copy it to change it.
  static const std::vector<std::string> blockers = {
      "undocumented-web-endpoints",
      "provider-field-layout-not-versioned",
      "historical-point-in-time-valuation-unavailable",
      "policy-interpretation-not-performed",
      "independent-source-reconciliation-not-performed",
  };
  return blockers;
}

SinaFundamentalsError invalid_request(std::string_view text) {
  // A std::string is made explicitly because a string_view does not convert to one by itself.
  return SinaFundamentalsError::invalid_request(std::string(text));
}
SinaFundamentalsError invalid_response(std::string_view text) {
  return SinaFundamentalsError::invalid_response(std::string(text));
}

}  // namespace detail

// ---- Checks and request paths -------------------------------------------------

SinaFundamentalsResult<void> validate_requests_per_minute(int requests_per_minute) {
  // The lower bound also protects the division in SinaFundamentalsClient::create, where 0 would be
  // the divisor.
  if (requests_per_minute < 1 || requests_per_minute > maximum_requests_per_minute) {
    return std::unexpected(SinaFundamentalsError::invalid_configuration(std::string(detail::rpm_message)));
  }
  return {};
}

SinaFundamentalsResult<void> validate_report_limit(int report_limit) {
  if (report_limit < 1 || report_limit > maximum_report_limit) {
    // The text spells out the bounds, so a change to maximum_report_limit has to be repeated here.
    return std::unexpected(detail::invalid_request("Sina report limit must be between 1 and 20"));
  }
  return {};
}

// One symbol rule for every Sina path.

SinaFundamentalsResult<std::string_view> dataset_source_code(std::string_view dataset) {
  for (const FinancialDataset& known : financial_datasets) {
    // The returned view points at a string literal in the constant table, so it stays valid after
    // the caller's dataset text is gone.
    if (known.name == dataset) return known.source_code;
  }
  return std::unexpected(detail::invalid_request(
      "Sina dataset must be summary, income_statement, balance_sheet, or cash_flow_statement"));
}

SinaFundamentalsResult<std::string> report_source_path(std::string_view symbol, std::string_view dataset,
                                                       int report_limit) {
  // The symbol goes into the query without any escaping, so this check has to come before the path
  // is built.
  if (!evidence::valid_symbol(symbol)) return std::unexpected(detail::invalid_request(detail::symbol_message));
  if (auto limit = validate_report_limit(report_limit); !limit) return std::unexpected(std::move(limit.error()));
  auto code = dataset_source_code(dataset);
  if (!code) return std::unexpected(std::move(code.error()));
  // For "summary" and a limit of 8 the path ends in "&source=gjzb&page=1&num=8". The page is
  // always 1, so the limit bounds what can be asked for, and older reports beyond it are out of
  // reach.
  std::string path = "/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022?paperCode=";
  path += symbol;
  path += "&source=";
  path += *code;
  path += "&page=1&num=";
  path += std::to_string(report_limit);
  return path;
}

SinaFundamentalsResult<std::string> report_source_uri(const SinaFundamentalsConfiguration& configuration,
                                                      std::string_view symbol, std::string_view dataset,
                                                      int report_limit) {
  auto path = report_source_path(symbol, dataset, report_limit);
  if (!path) return std::unexpected(std::move(path.error()));
  // The endpoint is copied into a string first because two string_views cannot be joined with +.
  // The path brings its own leading slash, so the endpoint must not end in one.
  return std::string(configuration.finance_endpoint) + *path;
}

SinaFundamentalsResult<std::string> valuation_source_path(std::string_view symbol) {
  if (!evidence::valid_symbol(symbol)) return std::unexpected(detail::invalid_request(detail::symbol_message));
  std::string path = "/list=";
  // The symbol is pasted in twice, unescaped, and the comma separates the two list names; the
  // check above therefore covers both uses.
  path += symbol;
  path += ',';
  path += symbol;
  path += "_i";
  return path;
}

SinaFundamentalsResult<std::string> valuation_source_uri(const SinaFundamentalsConfiguration& configuration,
                                                         std::string_view symbol) {
  auto path = valuation_source_path(symbol);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::string(configuration.quote_endpoint) + *path;
}

// ---- Capability and digests ---------------------------------------------------

SinaFundamentalsCapability sina_fundamentals_capability(const SinaFundamentalsConfiguration& configuration) {
  SinaFundamentalsCapability capability;
  // The texts are copied, so the capability owns them and does not depend on the lifetime of the
  // configuration.
  capability.provider_id = std::string(provider_id);
  capability.source_class = std::string(source_class);
  capability.finance_endpoint = std::string(configuration.finance_endpoint);
  capability.quote_endpoint = std::string(configuration.quote_endpoint);
  capability.attribution = std::string(attribution);
  capability.permission_status = std::string(permission_status);
  capability.default_requests_per_minute = default_requests_per_minute;
  capability.maximum_requests_per_minute = maximum_requests_per_minute;
  capability.maximum_report_limit = maximum_report_limit;
  // emplace_back builds each string from its view, which push_back would not do implicitly. The
  // names keep the order of the table.
  for (const FinancialDataset& dataset : financial_datasets) capability.datasets.emplace_back(dataset.name);
  capability.readiness_blockers = detail::capability_blockers();
  return capability;
}

std::string raw_sha256_hex(std::string_view bytes) { return digest::sha256_hex_bytes(bytes); }

// Differs from raw_sha256_hex by the "sha256:" prefix: 71 characters against 64, so the two forms
// never compare equal.
std::string raw_payload_digest(std::string_view bytes) { return digest::sha256_digest_bytes(bytes); }

// ---- Client record ------------------------------------------------------------

SinaFundamentalsResult<SinaFundamentalsClient> SinaFundamentalsClient::create(
    const SinaFundamentalsConfiguration& configuration, std::string_view finance_endpoint,
    std::string_view quote_endpoint, int requests_per_minute) {
  // The whole text must match, so even an added trailing slash is refused.
  if (finance_endpoint != configuration.finance_endpoint) {
    return std::unexpected(SinaFundamentalsError::invalid_configuration("Sina finance endpoint must be " +
                                                                        std::string(configuration.finance_endpoint)));
  }
  if (quote_endpoint != configuration.quote_endpoint) {
    return std::unexpected(SinaFundamentalsError::invalid_configuration("Sina quote endpoint must be " +
                                                                        std::string(configuration.quote_endpoint)));
  }
  // Has to pass before the delay is computed below, which divides by this number.
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  SinaFundamentalsClient client;
  // Copies the views and not the endpoint texts, so the texts must outlive the client. The two
  // predefined configurations point at constants.
  client.configuration = configuration;
  // The delay below rounds 60000 / rate up, so the pauses alone fill at least a minute: 30 gives
  // 60029 / 30 = 2000 ms, and 7 gives 60006 / 7 = 8572 ms where rounding down would give 8571.
  // Changing the rate on a finished client leaves its delay as it was.
  client.requests_per_minute = requests_per_minute;
  // In range, so the sum cannot overflow.
  client.delay_ms = (requests_per_minute + 59999) / requests_per_minute;
  return client;
}

SinaFundamentalsResult<SinaFundamentalsClient> SinaFundamentalsClient::create(
    const SinaFundamentalsConfiguration& configuration, int requests_per_minute) {
  // Passes the configuration's own endpoints, so both endpoint comparisons hold and only the rate
  // can be refused.
  return create(configuration, configuration.finance_endpoint, configuration.quote_endpoint, requests_per_minute);
}

}  // namespace ashare::sina_fundamentals_provider
