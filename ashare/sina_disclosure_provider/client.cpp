// The client record, the checks every operation repeats (symbol, dates,
// window, rate) and the paced request of both kinds.
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"

#include <algorithm>

#include "tessary/text/text.hpp"

namespace ashare::sina_disclosure_provider {

namespace {

// The text spells out 30, while validate_rate compares with maximum_requests_per_minute, so a new
// limit has to be changed in both places.
constexpr std::string_view rate_message = "Sina disclosure requests_per_minute must be between 1 and 30";


// Days from 1970-01-01 to a proleptic Gregorian date, counted over 400-year
// eras with March as the first month, so that the leap day ends a year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // January and February count as the end of the year before: 1970-01-01 becomes day 306, counted
  // from 0, of the year that began in March 1969.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is moved down by 399 first to land in the
  // era below.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The fraction gives the days before a month counted from March: April is month 1 and (153 + 2)
  // / 5 = 31, May is month 2 and (306 + 2) / 5 = 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days. For 1970-01-01 the era is 4 and the day of the era 135080, and 4 *
  // 146097 + 135080 = 719468, so that date yields 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Both ends included: an end at most 365 days after the start.
constexpr std::int64_t window_limit_seconds = 366 * 86400 + 1;

}  // namespace

SinaDisclosureError SinaDisclosureError::invalid_configuration(std::string text) {
  return {Kind::InvalidConfiguration, std::move(text)};
}
SinaDisclosureError SinaDisclosureError::invalid_request(std::string text) {
  return {Kind::InvalidRequest, std::move(text)};
}
SinaDisclosureError SinaDisclosureError::request_failed(std::string text) {
  return {Kind::RequestFailed, std::move(text)};
}
SinaDisclosureError SinaDisclosureError::invalid_response(std::string text) {
  return {Kind::InvalidResponse, std::move(text)};
}

// ---- Symbols, dates and windows -------------------------------------------------

DisclosureResult<void> validate_rate(int requests_per_minute) {
  if (requests_per_minute < 1 || requests_per_minute > maximum_requests_per_minute) {
    return std::unexpected(SinaDisclosureError::invalid_configuration(std::string(rate_message)));
  }
  return {};
}

// Reads the digits of the half-open range [begin, end). An empty range, one that runs past the
// text or a character that is not a digit gives nullopt, never a partial number.
std::optional<int> parse_date_component(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  if (begin >= end || end > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (!evidence::is_ascii_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The lower year bound also keeps every accepted date at or after the epoch, so
// date_to_epoch_seconds has no negative results.
bool valid_date(std::string_view text) noexcept {
  if (!tessary::text::valid_calendar_date(text)) return false;
  const auto year = parse_date_component(text, 0, 4);
  return year && *year >= 1970 && *year <= 2200;
}

DisclosureResult<std::int64_t> date_to_epoch_seconds(std::string_view date, bool end_of_day) {
  if (!valid_date(date)) {
    return std::unexpected(SinaDisclosureError::invalid_request("date must use valid YYYY-MM-DD"));
  }
  // valid_date has passed, so the digits at these fixed positions are present and the results can
  // be dereferenced unchecked.
  const int year = *parse_date_component(date, 0, 4);
  const int month = *parse_date_component(date, 5, 7);
  const int day = *parse_date_component(date, 8, 10);
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 2024-01-01 is day 19723, which gives 1704067200 for its start and 1704153599, one second
  // before the next midnight, for its end.
  return days * 86400 + (end_of_day ? 86399 : 0);
}

// The order of the checks decides which message a caller sees when several arguments are bad:
// symbol, date form, date order, then length.
DisclosureResult<void> validate_window(std::string_view symbol, std::string_view start_date,
                                       std::string_view end_date) {
  if (!evidence::valid_security_code(symbol)) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina disclosure symbol must contain six digits"));
  }
  if (!valid_date(start_date) || !valid_date(end_date)) {
    return std::unexpected(
        SinaDisclosureError::invalid_request("Sina disclosure dates must use valid YYYY-MM-DD values"));
  }
  // Two valid dates have ten ASCII characters each, so text order is date order.
  if (start_date > end_date) {
    return std::unexpected(SinaDisclosureError::invalid_request("Sina disclosure end date precedes start date"));
  }
  const auto start = date_to_epoch_seconds(start_date, false);
  const auto end = date_to_epoch_seconds(end_date, true);
  if (!start) return std::unexpected(start.error());
  if (!end) return std::unexpected(end.error());
  // 2024-01-01 and 2024-12-31 are 365 days apart, so the difference is 365 * 86400 + 86399 =
  // 31622399, below the limit of 31622401. An end one day later gives 31708799 and is refused.
  if (*end - *start >= window_limit_seconds) {
    return std::unexpected(
        SinaDisclosureError::invalid_request("Sina disclosure date window must not exceed 366 days"));
  }
  return {};
}

// ---- Client record ----------------------------------------------------------------

std::string_view announcement_base_for(DisclosureCaller caller) noexcept {
  return caller == DisclosureCaller::Program ? market_centre_endpoint : finance_data_endpoint;
}

DisclosureResult<SinaDisclosureClient> SinaDisclosureClient::create(DisclosureCaller caller,
                                                                   std::string_view announcement_endpoint,
                                                                   std::string_view search_endpoint,
                                                                   int requests_per_minute) {
  const std::string_view announcement_base = announcement_base_for(caller);
  if (announcement_endpoint != announcement_base) {
    return std::unexpected(SinaDisclosureError::invalid_configuration("Sina announcement endpoint must be " +
                                                                      std::string(announcement_base)));
  }
  if (search_endpoint != news_search_endpoint) {
    return std::unexpected(SinaDisclosureError::invalid_configuration("Sina search endpoint must be " +
                                                                      std::string(news_search_endpoint)));
  }
  if (auto rate = validate_rate(requests_per_minute); !rate) return std::unexpected(std::move(rate.error()));

  SinaDisclosureClient client;
  client.announcement_endpoint = std::string(announcement_base);
  client.search_endpoint = std::string(news_search_endpoint);
  // The delay below is 60000 ms divided by the rate and rounded up, so the pauses never allow more
  // than the rate: 30 gives 2000 ms, 7 gives 8572 rather than 8571.
  client.requests_per_minute = requests_per_minute;
  // In range, so the sum cannot overflow.
  client.delay_ms = (requests_per_minute + 59999) / requests_per_minute;
  // A time-out and tolerance for failed news pages are set for this caller alone; the other keeps
  // the record's defaults.
  if (caller == DisclosureCaller::EnrichmentImport) {
    client.request_timeout_ms = enrichment_request_timeout_ms;
    client.continue_after_news_failure = true;
  }
  return client;
}

// Passes create the very endpoints it compares against, so only the rate can be refused here.
DisclosureResult<SinaDisclosureClient> SinaDisclosureClient::for_caller(DisclosureCaller caller,
                                                                       int requests_per_minute) {
  return create(caller, announcement_base_for(caller), news_search_endpoint, requests_per_minute);
}

}  // namespace ashare::sina_disclosure_provider
