/*
 * Fetches A-share market data from Sina over HTTP and turns it into checked quotes, daily bars,
 * quote pages and snapshot documents. A client is a record of endpoints, rate and delay; each
 * query copies it into a coroutine, checks the arguments, builds a path and hands a request to
 * sina_request, which pauses, sends and sorts failures into stages. The stage then picks a prefix
 * from a text table for the error the caller sees. Decoders and snapshot builders work on data
 * already received and never touch the network. No pacing state is shared, so the delay spaces
 * only requests made one after another.
 */
#include "ashare/sina_provider/sina_provider.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include "tessary/http/http.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_provider {

namespace json = tessary::json;
namespace http = tessary::http;
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view rpm_message = "Sina requests_per_minute must be between 1 and 600";
constexpr std::string_view symbol_message = "Sina symbol must use sh, sz, or bj plus six digits";

// Fields 0, 1, 2, 3, 4, 7, 8, 29 and 30 of a quote-list line are the ones kept
// (besides the symbol); fields 5, 6 and 9 to 28 are the order book and may be
// empty.
constexpr std::size_t quote_field_count = 31;
// Indexes count from the first field after the security name, so 0 is the open and 29 and 30 are
// the session and time. The largest index must stay below quote_field_count, because the blank
// check reads these positions directly.
constexpr std::size_t required_quote_fields[] = {0, 1, 2, 3, 4, 7, 8, 29, 30};

}  // namespace

// ---- Errors ------------------------------------------------------------------------

SinaProviderError SinaProviderError::invalid_configuration(std::string text) {
  return {Kind::InvalidProviderConfiguration, std::move(text)};
}
SinaProviderError SinaProviderError::invalid_request(std::string text) {
  return {Kind::InvalidProviderRequest, std::move(text)};
}
SinaProviderError SinaProviderError::invalid_response(std::string text) {
  return {Kind::InvalidProviderResponse, std::move(text)};
}
// Covers everything that goes wrong in the exchange itself, including a non-2xx status and a page
// or daily body that is not UTF-8. A body that arrives well but does not decode is an invalid
// response instead.
SinaProviderError SinaProviderError::request_failed(std::string text) {
  return {Kind::ProviderRequestFailed, std::move(text)};
}

// ---- Client record ------------------------------------------------------------

SinaResult<void> validate_requests_per_minute(int requests_per_minute) {
  if (requests_per_minute < 1 || requests_per_minute > 600) {
    return std::unexpected(SinaProviderError::invalid_configuration(std::string(rpm_message)));
  }
  return {};
}

// The pause is 60000 ms divided by the rate, rounded up. At 7 requests a minute it is (7 + 59999)
// / 7 = 8572 ms; rounding down to 8571 would fit seven pauses into 59997 ms and let the rate creep
// over the limit.
SinaResult<SinaClient> SinaClient::create(std::string_view endpoint, int requests_per_minute,
                                          std::string_view kline_endpoint) {
  // Only a valid rate gets a delay: an invalid one is refused by new_with_delay
  // before the delay is used, and a rate near INT_MAX would overflow the sum.
  int delay_ms = requests_per_minute >= 1 && requests_per_minute <= 600
                     ? (requests_per_minute + 59999) / requests_per_minute
                     : 0;
  return new_with_delay(endpoint, requests_per_minute, delay_ms, kline_endpoint);
}

// All the ways to build a client end here, so the endpoint and rate checks sit in this one place.
// The endpoint must match the constant exactly, while delay_ms and kline_endpoint are stored as
// given; delay_of later treats a negative delay as no pause.
SinaResult<SinaClient> SinaClient::new_with_delay(std::string_view endpoint, int requests_per_minute, int delay_ms,
                                                  std::string_view kline_endpoint) {
  if (endpoint != market_centre_endpoint) {
    return std::unexpected(SinaProviderError::invalid_configuration("the Sina provider endpoint must be " +
                                                                    std::string(market_centre_endpoint)));
  }
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  SinaClient client;
  client.endpoint = std::string(market_centre_endpoint);
  client.kline_endpoint = std::string(kline_endpoint);
  client.quote_endpoint = std::string(quote_list_endpoint);
  client.requests_per_minute = requests_per_minute;
  client.delay_ms = delay_ms;
  return client;
}

// A zero delay leaves the spacing of requests to the caller. The rate is still validated and kept
// in the record, although nothing here waits for it.
SinaResult<SinaClient> SinaClient::new_externally_rate_limited(std::string_view endpoint, int requests_per_minute,
                                                               std::string_view kline_endpoint) {
  return new_with_delay(endpoint, requests_per_minute, 0, kline_endpoint);
}

// Splits the symbols in their given order, filling each batch before opening the next: five
// symbols with a batch size of 2 give batches of 2, 2 and 1. One bad or repeated symbol refuses
// the whole list, so no partial result is returned.
SinaResult<std::vector<std::vector<std::string>>> aggregate_quote_batches(const std::vector<std::string>& symbols,
                                                                         int batch_size) {
  if (batch_size < 1 || batch_size > aggregate_batch_limit) {
    return std::unexpected(
        SinaProviderError::invalid_request("Sina aggregate quote batch size must be between 1 and 300"));
  }
  if (symbols.empty()) {
    return std::unexpected(SinaProviderError::invalid_request("Sina aggregate quote symbols must not be empty"));
  }
  std::vector<std::vector<std::string>> batches;
  // The set holds views into the caller's strings rather than copies, which works because symbols
  // is not changed while the set lives. It spans the whole list, so a repeat is found even when
  // the two copies would land in different batches.
  std::unordered_set<std::string_view> seen;
  seen.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    if (!evidence::valid_symbol(symbol)) {
      return std::unexpected(SinaProviderError::invalid_request(std::string(symbol_message)));
    }
    if (!seen.insert(symbol).second) {
      return std::unexpected(SinaProviderError::invalid_request("duplicate Sina symbol " + symbol));
    }
    // A batch is opened only when there is a symbol to put in it, so the result never holds an
    // empty batch, even when the count is an exact multiple of the batch size.
    if (batches.empty() || batches.back().size() == static_cast<std::size_t>(batch_size)) {
      batches.emplace_back();
      batches.back().reserve(static_cast<std::size_t>(batch_size));
    }
    batches.back().push_back(symbol);
  }
  return batches;
}

// ---- Quote-list decoding --------------------------------------------------------

SinaResult<std::string> ascii_slice(std::string_view body, std::size_t start, std::size_t end) {
  // End is clamped to the body first and start to the clamped end, in that order, so end - start
  // cannot wrap below zero and substr cannot throw.
  end = std::min(end, body.size());
  start = std::min(start, end);
  std::string_view bytes = body.substr(start, end - start);
  if (!tessary::text::valid_utf8(bytes)) {
    return std::unexpected(
        SinaProviderError::invalid_response("Sina aggregate response contains non-ASCII market fields"));
  }
  return std::string(bytes);
}

// Gives three outcomes: a quote, an empty optional for a line with no quote, or an error. Start
// and end are offsets into body, whereas positions found by searching line are relative to start
// and need it added back before slicing body.
SinaResult<std::optional<SinaAggregatedQuote>> decode_aggregate_line(std::string_view body, std::size_t start,
                                                                     std::size_t end) {
  end = std::min(end, body.size());
  start = std::min(start, end);
  std::string_view line = body.substr(start, end - start);
  // The raw bytes can be searched before any decoding because neither byte of a two-byte GBK
  // character can be a comma, a double quote or a line feed. The name itself is skipped and never
  // decoded.
  std::size_t assignment = line.find('=');
  if (assignment == std::string_view::npos) {
    return std::unexpected(SinaProviderError::invalid_response("Sina aggregate quote line has no assignment"));
  }
  // The security name runs from the "=" to the first ","; Sina sends an empty
  // quoted value for a symbol it has no quote for.
  std::size_t name_end = line.find(',', assignment + 1);
  // This return comes before the key is looked at, so a line without a quote is dropped without
  // its symbol being checked.
  if (name_end == std::string_view::npos) return std::optional<SinaAggregatedQuote>{};

  auto key = ascii_slice(body, start, start + assignment);
  if (!key) return std::unexpected(std::move(key.error()));
  // The symbol is the last 8 UTF-16 units before the "=", and whatever stands in front of it is
  // ignored: a key ending in sh600000 gives sh600000. Counting units rather than bytes keeps the
  // cut from landing inside a multi-byte UTF-8 sequence.
  std::u16string key_units = tessary::text::to_utf16(*key);
  if (key_units.size() < 8) {
    return std::unexpected(SinaProviderError::invalid_response("Sina aggregate quote symbol is missing"));
  }
  std::string symbol = tessary::text::to_utf8(std::u16string_view(key_units).substr(key_units.size() - 8));
  if (!evidence::valid_symbol(symbol)) {
    return std::unexpected(SinaProviderError::invalid_response("Sina aggregate quote symbol is invalid: " + symbol));
  }

  std::vector<std::string> fields;
  fields.reserve(quote_field_count);
  std::size_t field_start = name_end + 1;
  // A field is stored only when a comma or a double quote closes it, so the closing quote of the
  // value ends the last field and a line cut off in the middle of a field does not count it. The
  // loop stops at 31 fields; anything later on the line is neither kept nor checked for UTF-8.
  for (std::size_t i = field_start; i < line.size() && fields.size() < quote_field_count; ++i) {
    if (line[i] != '"' && line[i] != ',') continue;
    auto field = ascii_slice(body, start + field_start, start + i);
    if (!field) return std::unexpected(std::move(field.error()));
    fields.push_back(std::move(*field));
    field_start = i + 1;
  }
  if (fields.size() < quote_field_count) {
    return std::unexpected(SinaProviderError::invalid_response("Sina aggregate quote for " + symbol + " is incomplete"));
  }
  // This runs after the size check, which makes every listed index valid. Blank order-book fields
  // pass, since their indexes are not in the list.
  for (std::size_t index : required_quote_fields) {
    if (tessary::text::is_blank(fields[index])) {
      return std::unexpected(
          SinaProviderError::invalid_response("Sina aggregate quote for " + symbol + " contains blank market fields"));
    }
  }
  SinaAggregatedQuote quote;
  quote.symbol = std::move(symbol);
  quote.session = std::move(fields[29]);
  quote.quote_time = std::move(fields[30]);
  quote.open = std::move(fields[0]);
  quote.previous_close = std::move(fields[1]);
  quote.close = std::move(fields[2]);
  quote.high = std::move(fields[3]);
  quote.low = std::move(fields[4]);
  quote.volume = std::move(fields[7]);
  quote.amount = std::move(fields[8]);
  return std::optional<SinaAggregatedQuote>(std::move(quote));
}

// Lines are decoded in order and the first bad one fails the whole body. An empty line between two
// others is also an error, because it has no "=". Symbols without a quote are left out, so the
// result can be shorter than the list that was asked for, and callers should match by symbol, not
// by position.
SinaResult<std::vector<SinaAggregatedQuote>> decode_sina_aggregate_quotes(std::string_view body) {
  std::vector<SinaAggregatedQuote> quotes;
  std::size_t start = 0;
  // Every piece before a LF is a line, an empty one included; what follows the
  // last LF is a line only when it is not empty.
  while (start < body.size()) {
    std::size_t lf = body.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? body.size() : lf;
    auto quote = decode_aggregate_line(body, start, end);
    if (!quote) return std::unexpected(std::move(quote.error()));
    if (*quote) quotes.push_back(std::move(**quote));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (quotes.empty()) {
    return std::unexpected(SinaProviderError::invalid_response("Sina returned no aggregate quotes"));
  }
  return quotes;
}

// ---- Daily history ---------------------------------------------------------------

std::string kline_path(std::string_view symbol, int sessions) {
  std::string path = "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=";
  path += symbol;
  path += "&scale=240&ma=no&datalen=";
  path += std::to_string(sessions);
  return path;
}

// Bars are returned in the order received, and one incomplete bar rejects the whole history.
SinaResult<std::vector<SinaDailyBar>> decode_sina_daily_history(std::string_view text) {
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return std::unexpected(SinaProviderError::invalid_response("Sina daily history is not valid JSON"));
  // The whole array's shape is checked before any bar's content, so a
  // malformed bar anywhere outranks an incomplete one before it.
  auto bars = json::read_array<SinaDailyBar>(*parsed, "", json::from_json<SinaDailyBar>);
  if (!bars) return std::unexpected(SinaProviderError::invalid_response("Sina daily history contains an invalid bar"));
  if (bars->empty()) return std::unexpected(SinaProviderError::invalid_response("Sina returned no daily history"));
  for (const SinaDailyBar& bar : *bars) {
    // Only the length of the day is tested, so 2024-01-02 passes with its 10 units, as would any
    // other text of that length. The prices and the volume stay as strings and need only be
    // non-blank.
    bool complete = tessary::text::utf16_length(bar.day) == 10 && !tessary::text::is_blank(bar.open) &&
                    !tessary::text::is_blank(bar.high) && !tessary::text::is_blank(bar.low) &&
                    !tessary::text::is_blank(bar.close) && !tessary::text::is_blank(bar.volume);
    if (!complete) return std::unexpected(SinaProviderError::invalid_response("Sina daily history bar is incomplete"));
  }
  // The vector lives inside another result object, so the explicit move is what prevents a copy of
  // all the bars.
  return std::move(*bars);
}

// Builds the document from bars the caller already has, checking the arguments again because they
// need not come from a query made here.
SinaResult<SinaDailyHistorySnapshot> daily_history_snapshot(std::string_view symbol,
                                                            std::uint64_t retrieved_at_unix_ms,
                                                            int requests_per_minute, std::vector<SinaDailyBar> bars) {
  if (!evidence::valid_symbol(symbol))
    return std::unexpected(SinaProviderError::invalid_request(std::string(symbol_message)));
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (bars.empty()) {
    return std::unexpected(SinaProviderError::invalid_response("Sina daily history must contain bars"));
  }
  SinaDailyHistorySnapshot doc;
  doc.contract = std::string(daily_history_contract);
  doc.provider_id = std::string(provider_id);
  doc.source_class = std::string(source_class);
  doc.symbol = std::string(symbol);
  // The session range is read from the first and last bar without sorting, so it is right only if
  // the bars run from oldest to newest. Both reads must come before bars is moved into the
  // document below.
  doc.start_session = bars.front().day;
  doc.end_session = bars.back().day;
  doc.retrieved_at_unix_ms = retrieved_at_unix_ms;
  doc.attribution = std::string(attribution);
  doc.requests_per_minute = requests_per_minute;
  doc.adjusted = false;
  doc.bars = std::move(bars);
  doc.readiness.investment_ready = false;
  doc.readiness.readiness_blockers = readiness_blockers();
  return doc;
}

// ---- Spot snapshot -------------------------------------------------------------

SinaResult<std::string> quote_page_path(int page) {
  if (page < 1 || page > last_quote_page) {
    return std::unexpected(SinaProviderError::invalid_request("Sina quote page must be between 1 and 100"));
  }
  return "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=" + std::to_string(page) +
         "&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page";
}

// The trade price must be present as a string but may be blank, which is why it is in the required
// list and not in the identity list. Other members of the row are not looked at.
SinaResult<void> validate_quote_row(const json::Value& row) {
  static constexpr std::string_view required[] = {"symbol", "code", "name", "trade", "ticktime"};
  static constexpr std::string_view identity[] = {"symbol", "code", "name", "ticktime"};
  if (!row.is_object()) {
    return std::unexpected(SinaProviderError::invalid_response("Sina quote row is missing required fields"));
  }
  for (std::string_view key : required) {
    const json::Value* member = row.find(key);
    if (member == nullptr || !member->is_string()) {
      return std::unexpected(SinaProviderError::invalid_response("Sina quote row is missing required fields"));
    }
  }
  for (std::string_view key : identity) {
    // The result of find is used without a null test because the first loop has already shown that
    // each of these keys exists and holds a string.
    if (tessary::text::is_blank(row.find(key)->as_string())) {
      return std::unexpected(SinaProviderError::invalid_response("Sina quote row contains a blank identity"));
    }
  }
  return {};
}

// Rows stay as JSON values with all their members; one bad row fails the page.
SinaResult<json::Array> decode_sina_quote_page(std::string_view text) {
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return std::unexpected(SinaProviderError::invalid_response("Sina response is not valid JSON"));
  // The market centre answers a page past the last one with null: an empty
  // page, so a walk over an exact multiple of 100 rows ends there.
  if (parsed->is_null()) return json::Array{};
  if (!parsed->is_array()) {
    return std::unexpected(SinaProviderError::invalid_response("Sina response is not a quote array"));
  }
  for (const json::Value& row : parsed->as_array()) {
    if (auto valid = validate_quote_row(row); !valid) return std::unexpected(std::move(valid.error()));
  }
  return std::move(parsed->as_array());
}

// Rows are validated again here because the caller supplies them and they need not have come from
// decode_sina_quote_page. The trade date is the caller's statement of the session; it is not
// compared with anything in the rows.
SinaResult<SinaPermissionedSnapshot> permissioned_snapshot(std::string_view trade_date,
                                                           std::uint64_t retrieved_at_unix_ms,
                                                           int requests_per_minute, json::Array rows) {
  if (!evidence::compact_date_form(trade_date)) {
    return std::unexpected(SinaProviderError::invalid_request("trade_date must use YYYYMMDD"));
  }
  if (auto valid = validate_requests_per_minute(requests_per_minute); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (rows.empty()) {
    return std::unexpected(SinaProviderError::invalid_response("Sina snapshot must contain quote rows"));
  }
  for (const json::Value& row : rows) {
    if (auto valid = validate_quote_row(row); !valid) return std::unexpected(std::move(valid.error()));
  }
  SinaPermissionedSnapshot doc;
  doc.contract = std::string(permissioned_snapshot_contract);
  doc.provider_id = std::string(provider_id);
  doc.source_class = std::string(source_class);
  doc.source_effective_session = std::string(trade_date);
  doc.retrieved_at_unix_ms = retrieved_at_unix_ms;
  doc.attribution = std::string(attribution);
  doc.minimum_delay_minutes = minimum_delay_minutes;
  doc.requests_per_minute = requests_per_minute;
  doc.rows = std::move(rows);
  doc.readiness.investment_ready = false;
  doc.readiness.readiness_blockers = readiness_blockers();
  return doc;
}

// ---- Requests -----------------------------------------------------------------------
//
// Each request makes its own HTTP client and asks for a fresh connection, so
// no connection outlives the request, whatever its outcome. Where no time-out
// or body cap is given below, the transport's bounded defaults apply, so no
// request can wait or grow without limit.

namespace {

constexpr int quote_page_attempts = 3;

bool in_2xx(int status) noexcept { return status >= 200 && status <= 299; }

// Failures where nothing reached the server: the address, the headers or the
// connection (name, TCP, TLS) could not be set up.
bool not_connected(const http::HttpError& error) noexcept {
  using K = http::HttpError::Kind;
  return error.kind == K::InvalidAddress || error.kind == K::InvalidRequest || error.kind == K::Connect;
}

// Failures after the response head had arrived: the body could not be read.
bool body_unread(const http::HttpError& error) noexcept {
  // A non-zero status on the error is the sign that the response head was received; with zero the
  // failure came earlier and counts as a failed request.
  return error.kind == http::HttpError::Kind::Transport && error.status != 0;
}

std::unexpected<SinaRequestFailure> request_failure(SinaRequestFailure::Stage stage, std::string text,
                                                    int status = 0) {
  return std::unexpected(SinaRequestFailure{stage, std::move(text), status});
}

std::unexpected<SinaRequestFailure> status_failure(int status) {
  // The text is left empty because message builds status errors from the number alone.
  return request_failure(SinaRequestFailure::Stage::Status, "", status);
}

const SinaRequestTexts aggregate_texts = {
    // The transport sets up the connection inside the request; a failure
    // there is still a failure to open the client. A body that cannot be read
    // is a failed request like any other.
    "failed to create Sina aggregate HTTP client: ",
    "Sina aggregate request timed out or failed: ",
    "Sina aggregate request timed out or failed: ",
    "Sina aggregate endpoint returned HTTP ",
    "",
};

const SinaRequestTexts daily_texts = {
    "failed to create Sina HTTP client: ",
    "Sina daily request failed: ",
    "failed to read Sina daily response: ",
    "Sina daily endpoint returned HTTP ",
    "",
};

// A single page attempt names the stage that failed; with retries the text is
// the platform's alone, since the retry wrapper adds its own prefix.
const SinaRequestTexts single_page_texts = {
    "failed to create Sina HTTP client: ",
    "Sina request failed: ",
    "failed to read Sina response: ",
    "Sina returned HTTP ",
    "",
};

// Only a status failure needs words of its own, as it carries no text. A page that keeps failing
// then reads like: Sina quote page 3 failed after 3 attempts: Sina returned HTTP 503.
const SinaRequestTexts retried_page_texts = {"", "", "", "Sina returned HTTP ", ""};

// Clamping to zero covers clients built through new_with_delay with a negative delay.
milliseconds delay_of(const SinaClient& client) { return milliseconds(std::max(client.delay_ms, 0)); }

}  // namespace

// Read, TooLarge and Content share one prefix, since in all three the server answered but its body
// could not be used. Status ignores the stored text and prints the code between its prefix and
// tail.
std::string SinaRequestFailure::message(const SinaRequestTexts& texts) const {
  switch (stage) {
    case Stage::Client:
      return texts.client + text;
    case Stage::Request:
      return texts.request + text;
    case Stage::Read:
    case Stage::TooLarge:
    case Stage::Content:
      return texts.read + text;
    case Stage::Status:
      break;
  }
  return texts.status + std::to_string(status) + texts.status_tail;
}

std::vector<http::Header> sina_headers(std::string_view accept, std::string_view referer, std::string_view agent) {
  return {{"Accept", std::string(accept)}, {"Referer", std::string(referer)}, {"User-Agent", std::string(agent)}};
}

// The result is a refusal, not an approval: an empty optional means the body is accepted, and a
// string is the reason it is not. This is the form content_check expects.
std::optional<std::string> utf8_body(std::string_view body) {
  if (tessary::text::valid_utf8(body)) return std::nullopt;
  return std::string("response body is not valid UTF-8");
}

// Each request makes its own HTTP client and asks for a fresh connection, so
// no connection outlives the request, whatever its outcome. Where no time-out
// or body cap is given, the transport's bounded defaults apply, so no request
// can wait or grow without limit.
asio::awaitable<std::expected<http::Response, SinaRequestFailure>> sina_request(SinaRequest request) {
  using Stage = SinaRequestFailure::Stage;
  // The pause comes before the request rather than after it, so it applies to the first request
  // and to each retry as well. It is finished before the client is created, so it does not use up
  // the request time-out.
  if (request.pause > milliseconds::zero()) co_await tessary::program::sleep_for(request.pause);

  auto client = http::Client::create(std::move(request.base), std::move(request.headers));
  if (!client) co_return request_failure(Stage::Client, std::move(client.error().text));
  http::RequestOptions options;
  if (request.timeout) options.timeout = *request.timeout;
  options.head_timeout = request.head_timeout;
  options.body_timeout = request.body_timeout;
  options.max_body_bytes = request.max_body_bytes;
  options.fresh_connection = true;
  auto response = co_await client->get(std::move(request.path), options);
  if (!response) {
    http::HttpError& error = response.error();
    // The transport can fail after the head has arrived, for example while reading the body of an
    // error page. Under StatusFirst the bad status is then reported in place of the read failure.
    if (request.order == SinaStatusOrder::StatusFirst && error.status != 0 && !in_2xx(error.status)) {
      co_return status_failure(error.status);
    }
    // The tests run from most to least specific. A body over the cap is recognised by its kind
    // alone, and whatever matches none of the tests counts as a failed request.
    const Stage stage = not_connected(error)                                ? Stage::Client
                        : error.kind == http::HttpError::Kind::BodyTooLarge ? Stage::TooLarge
                        : body_unread(error)                                ? Stage::Read
                                                                            : Stage::Request;
    co_return request_failure(stage, std::move(error.text), error.status);
  }
  const bool status_ok = in_2xx(response->status);
  if (request.order == SinaStatusOrder::StatusFirst && !status_ok) co_return status_failure(response->status);
  if (request.content_check) {
    // Without StatusFirst the content check outranks the status: an HTTP 500 whose body is not
    // UTF-8 is reported as a content failure, while one with a readable body goes on to the status
    // check below.
    if (auto refused = request.content_check(response->body)) {
      co_return request_failure(Stage::Content, std::move(*refused), response->status);
    }
  }
  if (!status_ok) co_return status_failure(response->status);
  co_return std::move(*response);
}

namespace {

// The client and symbols are taken by value so that the coroutine frame owns them while it is
// suspended.
[[nodiscard]] asio::awaitable<SinaResult<std::vector<SinaAggregatedQuote>>> aggregate_request(
    SinaClient client, std::vector<std::string> symbols) {
  // The batches serve only as validation: they prove the list is non-empty, well formed and free
  // of duplicates, and a second batch means it is too long, as with 301 symbols. The path is then
  // built from the original list, which has the same order.
  auto batches = aggregate_quote_batches(symbols, aggregate_batch_limit);
  if (!batches) co_return std::unexpected(std::move(batches.error()));
  if (batches->size() > 1) {
    co_return std::unexpected(
        SinaProviderError::invalid_request("query_aggregate_quote_batch accepts at most 300 symbols"));
  }
  std::string path = "/list=";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) path += ',';
    path += symbols[i];
  }
  // The body is GBK: only its market fields are decoded, so no UTF-8 check.
  SinaRequest request;
  request.base = client.quote_endpoint;
  request.path = std::move(path);
  request.headers = sina_headers("*/*", finance_home_page, user_agent);
  request.pause = delay_of(client);
  request.timeout = request_timeout;
  auto response = co_await sina_request(std::move(request));
  if (!response) co_return std::unexpected(SinaProviderError::request_failed(response.error().message(aggregate_texts)));
  co_return decode_sina_aggregate_quotes(response->body);
}

// The parameter request_timeout hides the constant of the same name that the other requests use.
// Passing no value therefore leaves the transport's own default in force, not that constant.
[[nodiscard]] asio::awaitable<SinaResult<std::vector<SinaDailyBar>>> daily_history_request(
    SinaClient client, std::string symbol, int sessions, std::optional<milliseconds> request_timeout) {
  if (!evidence::valid_symbol(symbol))
    co_return std::unexpected(SinaProviderError::invalid_request(std::string(symbol_message)));
  if (sessions < 2 || sessions > 1023) {
    co_return std::unexpected(
        SinaProviderError::invalid_request("Sina daily history sessions must be between 2 and 1023"));
  }
  // The body is read and decoded before the status is judged.
  SinaRequest request;
  request.base = client.kline_endpoint;
  request.path = kline_path(symbol, sessions);
  request.headers = sina_headers("application/json", finance_home_page, user_agent);
  request.pause = delay_of(client);
  request.timeout = request_timeout;
  request.content_check = utf8_body;
  auto response = co_await sina_request(std::move(request));
  if (!response) co_return std::unexpected(SinaProviderError::request_failed(response.error().message(daily_texts)));
  co_return decode_sina_daily_history(response->body);
}

// One attempt at one page, after the client's pause.
[[nodiscard]] asio::awaitable<SinaResult<std::string>> quote_page_attempt(const SinaClient& client, std::string path,
                                                                          SpotPageFetch mode) {
  const bool single = mode == SpotPageFetch::SingleAttempt;
  SinaRequest request;
  request.base = client.endpoint;
  request.path = std::move(path);
  request.headers = sina_headers("application/json", client.endpoint + "/mkt/", user_agent);
  request.pause = delay_of(client);
  // A single attempt sets no time-out of its own and runs under the transport's default; retried
  // attempts use the shared constant.
  if (!single) request.timeout = request_timeout;
  request.content_check = utf8_body;
  auto response = co_await sina_request(std::move(request));
  if (!response) {
    co_return std::unexpected(
        SinaProviderError::request_failed(response.error().message(single ? single_page_texts : retried_page_texts)));
  }
  co_return std::move(response->body);
}

// In retry mode every failed attempt is repeated, whatever its stage, so a 404 is retried just
// like a lost connection. Decoding happens later in the caller, so a body that arrives but does
// not parse is not fetched again.
[[nodiscard]] asio::awaitable<SinaResult<std::string>> quote_page_request(const SinaClient& client, int page,
                                                                          SpotPageFetch mode) {
  auto path = quote_page_path(page);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (mode == SpotPageFetch::SingleAttempt) co_return co_await quote_page_attempt(client, std::move(*path), mode);
  SinaProviderError last = SinaProviderError::request_failed("");
  for (int attempt = 1; attempt <= quote_page_attempts; ++attempt) {
    // Each attempt gets a copy of the path, because an attempt consumes the string it is given and
    // the next one needs it again.
    auto body = co_await quote_page_attempt(client, *path, mode);
    if (body) co_return body;
    last = std::move(body.error());
    // The wait grows with each attempt: 1000 ms after the first, 2000 ms after the second and none
    // after the last. The client's own pause is added on top before each new attempt.
    if (attempt < quote_page_attempts) co_await tessary::program::sleep_for(milliseconds(attempt * 1000));
  }
  // Only the last attempt's error is kept. The count in this text is written out, so it must
  // change together with quote_page_attempts.
  co_return std::unexpected(SinaProviderError::request_failed("Sina quote page " + std::to_string(page) +
                                                              " failed after 3 attempts: " + last.text));
}

// Holds its own copy of the client for as long as the request runs, since quote_page_request only
// borrows one.
[[nodiscard]] asio::awaitable<SinaResult<std::string>> quote_page_with_copy(SinaClient client, int page,
                                                                            SpotPageFetch mode) {
  co_return co_await quote_page_request(client, page, mode);
}

// Asks for pages one after another and joins their rows in page order, without removing repeats.
// Any page that fails to load or decode ends the walk with an error, and the rows gathered so far
// are dropped.
[[nodiscard]] asio::awaitable<SinaResult<SinaSpotWalk>> a_share_spot_walk(SinaClient client, SpotPageFetch mode) {
  SinaSpotWalk walk;
  json::Array& rows = walk.rows;
  for (int page = 1; page <= last_quote_page; ++page) {
    auto body = co_await quote_page_request(client, page, mode);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto page_rows = decode_sina_quote_page(*body);
    if (!page_rows) co_return std::unexpected(std::move(page_rows.error()));
    const std::size_t count = page_rows->size();
    rows.insert(rows.end(), std::make_move_iterator(page_rows->begin()), std::make_move_iterator(page_rows->end()));
    // A short page is the last one. With 100 rows a page, 250 rows end at page 3 with 50, while
    // exactly 200 rows need a third, empty page to end the walk.
    if (count < static_cast<std::size_t>(quote_page_size)) break;
    // Reached only when the last permitted page was full, so more rows may exist than were
    // collected. The flag tells the caller that the list may be cut short; the walk still
    // succeeds.
    if (page == last_quote_page) walk.stopped_at_page_limit = true;
  }
  if (rows.empty()) co_return std::unexpected(SinaProviderError::invalid_response("Sina returned no A-share quotes"));
  co_return walk;
}

// Returns the rows alone, dropping the page-limit flag. A caller that must know whether the list
// is complete needs walk_a_share_spot.
[[nodiscard]] asio::awaitable<SinaResult<json::Array>> a_share_spot_request(SinaClient client, SpotPageFetch mode) {
  auto walk = co_await a_share_spot_walk(std::move(client), mode);
  if (!walk) co_return std::unexpected(std::move(walk.error()));
  co_return std::move(walk->rows);
}

}  // namespace

asio::awaitable<SinaResult<std::vector<SinaAggregatedQuote>>> SinaClient::query_aggregate_quote_batch(
    std::vector<std::string> symbols) const {
  // This method is not a coroutine itself: it copies the client into the frame of
  // aggregate_request at the call, so the returned awaitable may outlive this object. The other
  // query methods below work the same way.
  return aggregate_request(*this, std::move(symbols));
}

asio::awaitable<SinaResult<std::vector<SinaDailyBar>>> SinaClient::query_daily_history(
    std::string symbol, int sessions, std::optional<milliseconds> request_timeout) const {
  return daily_history_request(*this, std::move(symbol), sessions, request_timeout);
}

asio::awaitable<SinaResult<std::string>> SinaClient::fetch_quote_page_with_retries(int page, SpotPageFetch mode) const {
  // Returns the body as text, checked for UTF-8 but not parsed. The mode decides whether there are
  // retries, so SingleAttempt makes just one request despite the method's name.
  return quote_page_with_copy(*this, page, mode);
}

asio::awaitable<SinaResult<json::Array>> SinaClient::query_a_share_spot(SpotPageFetch mode) const {
  return a_share_spot_request(*this, mode);
}

asio::awaitable<SinaResult<SinaSpotWalk>> SinaClient::walk_a_share_spot(SpotPageFetch mode) const {
  return a_share_spot_walk(*this, mode);
}

}  // namespace ashare::sina_provider
