/*
 * Turns Sina quote data, in memory or as JSON text, into bars and security identities and hands
 * them to a MarketStore. Each ingest function first runs its normalize counterpart to the end and
 * calls the store's write only when the whole input passed, so one bad row leaves nothing half
 * written. Bars carry a digest of their own source text and each normalized result carries a
 * digest of its whole source. Rows of securities that did not trade yield no bar, though they
 * still count as input. History ingest also needs the symbol's identity to be in the store
 * already, and a separate writer saves raw history documents to disk.
 */
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ashare/digest/digest.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_store_adapter {

namespace json = tessary::json;
using market_store::DailyBarInput;
using market_store::HistoricalDailyBarInput;
using market_store::MarketStore;
using market_store::SecurityIdentity;
using market_store::SecurityIdentityInput;
using market_store::SessionIngestResult;
using market_store::SymbolHistoryIngestResult;
using market_store::UniverseIngestResult;
using sina_provider::SinaAggregatedQuote;
using sina_provider::SinaDailyHistorySnapshot;
using sina_provider::SinaPermissionedSnapshot;

SinaStoreAdapterError SinaStoreAdapterError::invalid_snapshot(std::string text) {
  return {Kind::InvalidSnapshot, std::move(text)};
}

SinaStoreAdapterError SinaStoreAdapterError::incomplete_aggregate_session(std::string text) {
  return {Kind::IncompleteAggregateSession, std::move(text)};
}

// The store's error is reduced to its message text. Callers can tell from the kind that the store
// failed, but not which store failure it was.
SinaStoreAdapterError SinaStoreAdapterError::market_store_failed(const market_store::MarketStoreError& error) {
  return {Kind::MarketStoreFailed, error.message()};
}

SinaStoreAdapterError SinaStoreAdapterError::raw_file_failed(std::string text) {
  return {Kind::RawFileFailed, std::move(text)};
}

namespace {

// Compared as text, so quote times have to be zero-padded HH:MM:SS for text order to match time
// order. "14:59:57" falls short and fails the session, while "15:00:00" itself counts as
// completed.
constexpr std::string_view completed_quote_time = "15:00:00";

// Returning std::unexpected instead of an AdapterResult lets the same helper serve functions with
// different value types, since it converts to each of them on return. The two helpers below work
// the same way.
std::unexpected<SinaStoreAdapterError> invalid(std::string text) {
  return std::unexpected(SinaStoreAdapterError::invalid_snapshot(std::move(text)));
}

std::unexpected<SinaStoreAdapterError> incomplete(std::string text) {
  return std::unexpected(SinaStoreAdapterError::incomplete_aggregate_session(std::move(text)));
}

std::unexpected<SinaStoreAdapterError> store_failed(const market_store::MarketStoreError& error) {
  return std::unexpected(SinaStoreAdapterError::market_store_failed(error));
}

// Joins views into one allocated string. The parts are only read during the call, so temporaries
// such as a std::to_string result may be passed directly.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The compact JSON text that a row digest is taken over.
std::string compact(const json::Value& value) { return json::write_compact(value); }

// `quote_text` is the quote's compact JSON text, which the session digest needs
// as well.
[[nodiscard]] AdapterResult<std::optional<DailyBarInput>> aggregate_bar(const SecurityIdentity& identity,
                                                                        const SinaAggregatedQuote& quote,
                                                                        std::string_view quote_text) {
  DailyBarInput bar;
  // Paired by index with the targets array below, so an entry added or moved here must be added or
  // moved there too. The order also decides which field is reported when several are malformed.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"open", &quote.open},   {"high", &quote.high},     {"low", &quote.low},
      {"close", &quote.close}, {"previous_close", &quote.previous_close},
      {"volume", &quote.volume}, {"amount", &quote.amount},
  };
  double* targets[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.previous_close, &bar.volume, &bar.amount};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto value = parse_numeric_text(*fields[i].second, fields[i].first, quote.symbol);
    if (!value) return std::unexpected(std::move(value.error()));
    *targets[i] = *value;
  }
  // Tested after all seven numbers have parsed, so a malformed row is an error even if the rest of
  // it looks suspended. An empty optional means success without a bar, and callers must tell it
  // apart from an error.
  if (is_non_trading_row(bar.open, bar.high, bar.low, bar.close, bar.previous_close, bar.volume, bar.amount))
    return std::optional<DailyBarInput>{};
  bar.symbol = quote.symbol;
  // Name and board come from the cached identity, not from the quote. The caller must therefore
  // pass the identity that belongs to this quote's symbol.
  bar.name = identity.name;
  bar.board = identity.board;
  // Taken over the serialised quote and not over the parsed numbers, so it also covers members of
  // that text which never reach the bar.
  bar.row_digest = digest::sha256_digest(quote_text);
  return bar;
}

}  // namespace

// ---- Shared pieces -----------------------------------------------------------

AdapterResult<double> parse_numeric_text(std::string_view text, std::string_view label, std::string_view symbol) {
  // The text must satisfy the quote_decimal rules in full or the caller gets an error, never a
  // default of zero. Label and symbol serve the message alone.
  if (std::optional<double> value = evidence::read_decimal(text, evidence::quote_decimal)) return *value;
  return invalid(concat({"Sina ", label, " is not numeric for ", symbol}));
}

bool is_non_trading_row(double open, double high, double low, double close, double previous_close, double volume,
                        double amount) noexcept {
  return open == 0 && high == 0 && low == 0 && previous_close > 0 && (close == 0 || close == previous_close) &&
         volume == 0 && amount == 0;
}

// ---- Aggregate quotes --------------------------------------------------------

AdapterResult<std::optional<DailyBarInput>> normalize_aggregate_quote(const SecurityIdentity& identity,
                                                                     const SinaAggregatedQuote& quote) {
  // Serialises the quote exactly as the session path does, so a single quote and the same quote
  // inside a session get equal row digests.
  return aggregate_bar(identity, quote, compact(json::to_json(quote)));
}

// Accepts a session only if the quotes match the universe one to one. Equal counts, no repeated
// symbol and no unknown symbol together prove that. For a universe of A, B, C the quotes A, B fail
// on count, A, B, B on the duplicate and A, B, D on the lookup. Dropping one of these checks would
// let a gap through.
AdapterResult<NormalizedDailySession> normalize_aggregate_session(std::span<const SecurityIdentity> universe,
                                                                  std::span<const SinaAggregatedQuote> quotes,
                                                                  std::string_view session,
                                                                  std::uint64_t retrieved_at_unix_ms) {
  if (universe.empty()) return incomplete("Sina aggregate sync requires a cached security universe");
  if (quotes.size() != universe.size()) {
    return incomplete(concat({"Sina aggregate session returned ", std::to_string(quotes.size()), " of ",
                              std::to_string(universe.size()), " cached symbols"}));
  }

  // Keys and pointers borrow from the universe span, which outlives the map. If the universe
  // repeats a symbol, emplace keeps the first identity; the map then has fewer keys than the
  // quotes need, so such a session cannot pass.
  std::unordered_map<std::string_view, const SecurityIdentity*> by_symbol;
  by_symbol.reserve(universe.size());
  // Iterates by reference because the map stores the element's address. A by-value loop variable
  // would leave dangling pointers.
  for (const SecurityIdentity& identity : universe) {
    // The result has one provider field, filled from the first identity, so a mixed universe could
    // not be described correctly.
    if (identity.provider != universe.front().provider) return incomplete("cached security universe mixes providers");
    by_symbol.emplace(identity.symbol, &identity);
  }

  NormalizedDailySession result;
  result.provider = universe.front().provider;
  result.dataset = std::string(daily_dataset);
  result.session = std::string(session);
  result.retrieved_at_unix_ms = retrieved_at_unix_ms;
  result.bars.reserve(quotes.size());

  std::unordered_set<std::string_view> seen;
  seen.reserve(quotes.size());
  // Builds the JSON array of all quotes piece by piece, reusing each quote's text so it is
  // serialised once. Two quotes give [q1,q2] without spaces. The digest depends on the order
  // received: the same quotes in another order give another digest.
  std::string all_quotes = "[";
  for (const SinaAggregatedQuote& quote : quotes) {
    // The session is checked before duplicates, time and membership, so a quote with several
    // faults is reported as belonging to the wrong day.
    if (quote.session != session) {
      return incomplete(concat({"Sina quote for ", quote.symbol, " belongs to ", quote.session, ", expected ", session}));
    }
    if (seen.contains(quote.symbol)) return incomplete("Sina aggregate session duplicated " + quote.symbol);
    if (tessary::text::compare_text(quote.quote_time, completed_quote_time) < 0) {
      return incomplete(concat({"Sina quote for ", quote.symbol, " is not a completed daily session"}));
    }
    seen.insert(quote.symbol);
    auto identity = by_symbol.find(quote.symbol);
    if (identity == by_symbol.end()) return incomplete("Sina returned symbol outside cached universe: " + quote.symbol);

    const std::string quote_text = compact(json::to_json(quote));
    auto bar = aggregate_bar(*identity->second, quote, quote_text);
    if (!bar) return std::unexpected(std::move(bar.error()));
    // A suspended security adds no bar but its text still enters the session digest below. The
    // bars can thus be fewer than the quotes, or even none, while the digest covers the full set.
    if (*bar) result.bars.push_back(std::move(**bar));

    // A size above 1 means something already follows the opening bracket, so the first quote gets
    // no leading comma.
    if (all_quotes.size() > 1) all_quotes.push_back(',');
    all_quotes += quote_text;
  }
  all_quotes.push_back(']');
  result.source_digest = "sha256:" + digest::sha256_hex(all_quotes);
  return result;
}

AdapterResult<SessionIngestResult> ingest_aggregate_session(MarketStore& store,
                                                            std::span<const SecurityIdentity> universe,
                                                            std::span<const SinaAggregatedQuote> quotes,
                                                            std::string_view session,
                                                            std::uint64_t retrieved_at_unix_ms) {
  auto normalized = normalize_aggregate_session(universe, quotes, session, retrieved_at_unix_ms);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto stored = store.ingest_daily_session(normalized->provider, normalized->dataset, normalized->session,
                                           static_cast<std::int64_t>(normalized->retrieved_at_unix_ms),
                                           normalized->source_digest, normalized->bars);
  if (!stored) return store_failed(stored.error());
  // The dereferenced result is an lvalue, so without std::move it would be copied into the return
  // value. The other ingest functions do the same.
  return std::move(*stored);
}

// ---- Permissioned snapshot document ------------------------------------------

AdapterResult<SinaPermissionedSnapshot> decode_permissioned_snapshot(std::string_view text) {
  // Text that is not JSON and JSON of the wrong shape get separate messages. The parser's own
  // error detail is not passed on.
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return invalid("Sina snapshot is not valid JSON");
  auto document = json::from_json<SinaPermissionedSnapshot>(*parsed, "");
  if (!document) return invalid("Sina snapshot does not match its contract");
  // Contract, provider and source class must equal the expected constants, and a document that
  // declares itself investment ready is refused. Callers may rely on these values after decoding.
  if (document->contract != sina_provider::permissioned_snapshot_contract ||
      document->provider_id != sina_provider::provider_id || document->source_class != sina_provider::source_class ||
      document->readiness.investment_ready) {
    return invalid("Sina snapshot provenance contract is invalid");
  }
  // The store keeps times as signed 64-bit values: 2^63 and beyond would come
  // out negative there.
  if (static_cast<std::int64_t>(document->retrieved_at_unix_ms) < 1 || document->rows.empty()) {
    return invalid("Sina snapshot contains no usable session evidence");
  }
  return std::move(*document);
}

AdapterResult<std::string> board_for_symbol(std::string_view symbol) {
  // The board is worked out from the symbol alone, since snapshot rows are handled without a
  // cached identity. A symbol with no known board fails the whole document.
  if (auto board = evidence::symbol_board(symbol)) return std::string(*board);
  return invalid(concat({"unsupported A-share symbol ", symbol}));
}

AdapterResult<double> parse_numeric_json(const json::Value& value, std::string_view field, std::string_view symbol) {
  // Volume and amount may arrive as a string or as a JSON number. Strings go through the same
  // decimal rules as prices, while null, booleans, arrays and objects are errors.
  if (value.is_string()) return parse_numeric_text(value.as_string(), field, symbol);
  // A literal too large for a double holds ±infinity here; the store refuses
  // such a bar as invalid.
  if (value.is_number()) return value.as_double();
  return invalid(concat({"Sina ", field, " has an invalid type for ", symbol}));
}

AdapterResult<std::optional<DailyBarInput>> normalize_snapshot_row(const json::Value& row) {
  // The code below reads these by position: 2 is the close, 3 the previous close, 4 to 6 open,
  // high and low. Reordering this list without changing those indexes would silently swap prices.
  static constexpr std::string_view text_members[] = {"symbol", "name", "trade", "settlement", "open", "high", "low"};
  const json::Value* text[std::size(text_members)] = {};
  const json::Value* volume = row.find("volume");
  const json::Value* amount = row.find("amount");
  // For volume and amount only presence is required here, because their type is judged later by
  // parse_numeric_json. The seven text members must be strings.
  bool complete = row.is_object() && volume && amount;
  // The loop stops at the first missing or non-string member and leaves later pointers null. The
  // return just below keeps them from being dereferenced.
  for (std::size_t i = 0; complete && i < std::size(text_members); ++i) {
    text[i] = row.find(text_members[i]);
    complete = text[i] && text[i]->is_string();
  }
  if (!complete) return invalid("Sina snapshot row is missing daily market fields");

  const std::string_view symbol = text[0]->as_string();
  const std::string_view name = text[1]->as_string();
  DailyBarInput bar;
  // Parse order decides which fault a row reports; labels are the bar's field
  // names, not the row's member names.
  const std::tuple<const json::Value*, std::string_view, double*> prices[] = {
      {text[4], "open", &bar.open},
      {text[5], "high", &bar.high},
      {text[6], "low", &bar.low},
      {text[2], "close", &bar.close},
      {text[3], "previous_close", &bar.previous_close},
  };
  for (const auto& [member, label, target] : prices) {
    auto value = parse_numeric_text(member->as_string(), label, symbol);
    if (!value) return std::unexpected(std::move(value.error()));
    *target = *value;
  }
  auto volume_value = parse_numeric_json(*volume, "volume", symbol);
  if (!volume_value) return std::unexpected(std::move(volume_value.error()));
  bar.volume = *volume_value;
  auto amount_value = parse_numeric_json(*amount, "amount", symbol);
  if (!amount_value) return std::unexpected(std::move(amount_value.error()));
  bar.amount = *amount_value;

  // Derived before the non-trading test, so an unsupported symbol is reported even when its row
  // would have been skipped.
  auto board = board_for_symbol(symbol);
  if (!board) return std::unexpected(std::move(board.error()));
  if (is_non_trading_row(bar.open, bar.high, bar.low, bar.close, bar.previous_close, bar.volume, bar.amount))
    return std::optional<DailyBarInput>{};

  bar.symbol = symbol;
  bar.name = name;
  bar.board = std::move(*board);
  // Covers the complete row, including members not read here, so a change in one of those also
  // changes the digest.
  bar.row_digest = digest::sha256_digest(compact(row));
  return bar;
}

AdapterResult<std::string> normalized_session(std::string_view source_effective_session) {
  // Snapshot documents write their date without dashes, unlike the history cutoff, so it is
  // converted before it can serve as a session.
  std::optional<std::string> session = evidence::session_from_compact(source_effective_session);
  if (!session) return invalid("Sina source session must use YYYYMMDD");
  return std::move(*session);
}

// One faulty row rejects the document, while non-trading rows are left out quietly. Rows are taken
// as they come, without comparing them with a cached universe as the aggregate path does.
AdapterResult<NormalizedDailySession> normalize_permissioned_snapshot(std::string_view text) {
  auto document = decode_permissioned_snapshot(text);
  if (!document) return std::unexpected(std::move(document.error()));

  NormalizedDailySession result;
  result.bars.reserve(document->rows.size());
  for (const json::Value& row : document->rows) {
    auto bar = normalize_snapshot_row(row);
    if (!bar) return std::unexpected(std::move(bar.error()));
    if (*bar) result.bars.push_back(std::move(**bar));
  }
  // Converted after the rows, so a document with both a bad row and a bad date reports the row.
  auto session = normalized_session(document->source_effective_session);
  if (!session) return std::unexpected(std::move(session.error()));

  result.provider = std::move(document->provider_id);
  result.dataset = std::string(daily_dataset);
  result.session = std::move(*session);
  result.retrieved_at_unix_ms = document->retrieved_at_unix_ms;
  // Over the file text exactly as read, a final line feed included: the
  // document is never re-serialised for this digest.
  result.source_digest = digest::sha256_digest(text);
  return result;
}

// Asks for symbol and name alone, so prices may be missing or malformed without costing the
// security its identity.
AdapterResult<SecurityIdentityInput> normalize_identity_row(const json::Value& row) {
  const json::Value* symbol = row.find("symbol");
  const json::Value* name = row.find("name");
  if (!row.is_object() || !symbol || !symbol->is_string() || !name || !name->is_string())
    return invalid("Sina snapshot row is missing security identity");
  auto board = board_for_symbol(symbol->as_string());
  if (!board) return std::unexpected(std::move(board.error()));
  return SecurityIdentityInput{std::string(symbol->as_string()), std::string(name->as_string()), std::move(*board)};
}

// Reads the same document as the daily-bar path but keeps every row. Three rows of which one did
// not trade give three identities here and two bars there.
AdapterResult<NormalizedSecurityUniverse> normalize_permissioned_universe(std::string_view text) {
  auto document = decode_permissioned_snapshot(text);
  if (!document) return std::unexpected(std::move(document.error()));

  NormalizedSecurityUniverse result;
  result.identities.reserve(document->rows.size());
  for (const json::Value& row : document->rows) {
    auto identity = normalize_identity_row(row);
    if (!identity) return std::unexpected(std::move(identity.error()));
    result.identities.push_back(std::move(*identity));
  }
  auto session = normalized_session(document->source_effective_session);
  if (!session) return std::unexpected(std::move(session.error()));

  result.provider = std::move(document->provider_id);
  result.session = std::move(*session);
  result.retrieved_at_unix_ms = document->retrieved_at_unix_ms;
  // Taken over the same unchanged text as in the daily-bar path, so the universe and the session
  // from one document share a source digest.
  result.source_digest = digest::sha256_digest(text);
  return result;
}

AdapterResult<SessionIngestResult> ingest_permissioned_snapshot(MarketStore& store, std::string_view text) {
  auto normalized = normalize_permissioned_snapshot(text);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // The cast cannot change the time here, because decoding has already refused values that come
  // out below 1 as signed.
  auto stored = store.ingest_daily_session(normalized->provider, normalized->dataset, normalized->session,
                                           static_cast<std::int64_t>(normalized->retrieved_at_unix_ms),
                                           normalized->source_digest, normalized->bars);
  if (!stored) return store_failed(stored.error());
  return std::move(*stored);
}

AdapterResult<UniverseIngestResult> ingest_permissioned_universe(MarketStore& store, std::string_view text) {
  auto normalized = normalize_permissioned_universe(text);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Universe records are tied to a session but, unlike daily bars, carry no dataset name.
  auto stored = store.ingest_security_universe(normalized->provider, normalized->session,
                                               static_cast<std::int64_t>(normalized->retrieved_at_unix_ms),
                                               normalized->source_digest, normalized->identities);
  if (!stored) return store_failed(stored.error());
  return std::move(*stored);
}

// ---- Daily-history document --------------------------------------------------

AdapterResult<NormalizedSymbolHistory> normalize_daily_history(std::string_view text, std::string_view cutoff) {
  // Checked first because the cutoff is later compared with bar days as text, and text order
  // equals date order only in the fixed-width YYYY-MM-DD form.
  if (!market_store::valid_session(cutoff)) return invalid("completed history cutoff must use YYYY-MM-DD");
  auto parsed = json::parse(text, json::default_max_depth);
  if (!parsed) return invalid("Sina daily history is not valid JSON");
  auto document = json::from_json<SinaDailyHistorySnapshot>(*parsed, "");
  if (!document) return invalid("Sina daily history does not match its contract");
  // Adjusted prices are refused, so what is stored is unadjusted. At least two bars are needed
  // because the first one only supplies a previous close.
  if (document->contract != sina_provider::daily_history_contract ||
      document->provider_id != sina_provider::provider_id || document->source_class != sina_provider::source_class ||
      document->adjusted || document->readiness.investment_ready || document->bars.size() < 2) {
    return invalid("Sina daily history provenance contract is invalid");
  }
  // A value of 2^63 or more turns negative in this cast, so the single test below catches both
  // zero and times too large for the store.
  const auto retrieved_at = static_cast<std::int64_t>(document->retrieved_at_unix_ms);
  if (retrieved_at < 1) return invalid("Sina daily history retrieval time is invalid");

  NormalizedSymbolHistory result;
  // A reference into the document, used for messages in the loop. The symbol may be moved out only
  // after the loop, as happens near the end.
  const std::string& symbol = document->symbol;
  result.bars.reserve(document->bars.size() - 1);
  // Starts at 1 because history bars have no previous close of their own. Closes of 10, 11 and 12
  // on three days give two bars, with previous closes 10 and 11, and the first day is not stored.
  for (std::size_t i = 1; i < document->bars.size(); ++i) {
    const sina_provider::SinaDailyBar& previous = document->bars[i - 1];
    const sina_provider::SinaDailyBar& bar = document->bars[i];
    // Strict comparison of neighbours is enough to prove the whole list ascending and free of
    // repeats, so no set of seen days is needed.
    if (tessary::text::compare_text(bar.day, previous.day) <= 0)
      return invalid("Sina daily history sessions are not ascending");
    // Bars after the cutoff are still order-checked above: a repeated session
    // anywhere means the document is not one history.
    if (tessary::text::compare_text(bar.day, cutoff) > 0) continue;

    // Bars later than the cutoff never get here, so a malformed price in one of them does not fail
    // the document.
    HistoricalDailyBarInput kept;
    kept.session = bar.day;
    // The previous close comes from the preceding bar in the document, whatever the gap in days.
    // It is parsed again under its own label, so a bad close in the very first bar is still
    // reported, as a previous_close.
    const std::tuple<const std::string*, std::string_view, double*> fields[] = {
        {&bar.open, "open", &kept.open},
        {&bar.high, "high", &kept.high},
        {&bar.low, "low", &kept.low},
        {&bar.close, "close", &kept.close},
        {&previous.close, "previous_close", &kept.previous_close},
        {&bar.volume, "volume", &kept.volume},
    };
    for (const auto& [source, label, target] : fields) {
      auto value = parse_numeric_text(*source, label, symbol);
      if (!value) return std::unexpected(std::move(value.error()));
      *target = *value;
    }
    // The bar's own texts only: the previous close is not part of its identity.
    kept.row_digest = digest::sha256_digest(compact(json::to_json(bar)));
    result.bars.push_back(std::move(kept));
  }
  // Happens when just the first bar lies within the cutoff. Bars for 2024-03-01 and 2024-03-04
  // with cutoff 2024-03-01 leave nothing, since the first serves only as a source for the previous
  // close.
  if (result.bars.empty()) return invalid(concat({"Sina daily history contains no completed bars through ", cutoff}));

  result.provider = std::move(document->provider_id);
  result.symbol = std::move(document->symbol);
  result.retrieved_at_unix_ms = retrieved_at;
  result.source_digest = digest::sha256_digest(text);
  return result;
}

AdapterResult<SymbolHistoryIngestResult> ingest_daily_history(MarketStore& store, std::string_view text,
                                                              std::string_view cutoff,
                                                              std::int32_t requested_sessions) {
  auto normalized = normalize_daily_history(text, cutoff);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // The result has two layers: the outer one fails when the store cannot answer, the inner one is
  // empty when the symbol is unknown. The first is a store failure, the second an invalid
  // snapshot, so the universe has to be ingested before its histories.
  auto identity = store.security_identity(normalized->provider, normalized->symbol);
  if (!identity) return store_failed(identity.error());
  if (!*identity) return invalid("Sina history symbol is absent from cached universe: " + normalized->symbol);
  // Passes on the same cutoff that filtered the bars, so the store is told the range they were
  // chosen for. The requested session count goes through unchecked by this function.
  auto stored = store.ingest_symbol_history(normalized->provider, **identity, cutoff, normalized->retrieved_at_unix_ms,
                                            normalized->source_digest, normalized->bars, requested_sessions);
  if (!stored) return store_failed(stored.error());
  return std::move(*stored);
}

// ---- Daily-history raw files ------------------------------------------------------

AdapterResult<void> write_daily_history_file(std::string_view raw_dir, std::string_view symbol,
                                             std::string_view document_text) {
  // The symbol becomes the file name, so it is validated before the path is built. Path separators
  // or an empty symbol must not get that far.
  if (!evidence::valid_symbol(symbol)) {
    return std::unexpected(SinaStoreAdapterError::raw_file_failed(
        concat({"symbol ", symbol, " is not a Sina symbol and cannot name a raw file"})));
  }
  // The file holds the document plus one line feed. Since history digests cover the text exactly
  // as given, ingesting the file's contents yields a different source digest from ingesting
  // document_text itself.
  std::string bytes(document_text);
  bytes += '\n';
  // The name depends on the symbol alone, so a later document for the same symbol in the same
  // directory goes to the same path. The atomic write is there so that readers do not meet a
  // partly written file.
  if (auto written = tessary::fs::write_file_atomic(concat({raw_dir, "/", symbol, ".json"}), bytes, 0644); !written) {
    return std::unexpected(SinaStoreAdapterError::raw_file_failed(std::move(written.error().text)));
  }
  return {};
}

}  // namespace ashare::sina_store_adapter
