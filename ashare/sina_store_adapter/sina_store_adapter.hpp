// The Sina-to-store adapter: turns what the Sina client fetched or saved into
// the market store's input records, fingerprints every row and source, and
// hands the result to the store in one write operation.
//
// Three roads lead in: a permissioned spot snapshot document (the universe of
// a date, or one daily session), one session of aggregate quotes checked
// against the cached universe, and one symbol's daily-history document. Every
// normalisation is pure and stops at its first fault; nothing reaches the store
// unless the whole input normalised, and the store then writes all or nothing.
//
// Digests are taken over texts as received (quote and bar texts, the file text,
// a row's compact JSON text), never over re-formatted numbers, so a rerun over
// the same source stores no new revision.
#pragma once

// Asio needs <utility> first with g++ 12 (sina_provider.hpp pulls it in).
#include <utility>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "tessary/json/json.hpp"

namespace ashare::sina_store_adapter {

// ---- Errors ------------------------------------------------------------------

enum class SinaStoreAdapterErrorKind {
  InvalidSnapshot,             // a value or document that cannot be read
  IncompleteAggregateSession,  // quotes that are not one closed session of the cached universe
  MarketStoreFailed,           // the store refused or failed; carries the store's message unchanged
  RawFileFailed,               // a raw file could not be named or written
};
struct SinaStoreAdapterError : evidence::Error<SinaStoreAdapterErrorKind> {
  static SinaStoreAdapterError invalid_snapshot(std::string text);
  static SinaStoreAdapterError incomplete_aggregate_session(std::string text);
  static SinaStoreAdapterError market_store_failed(const market_store::MarketStoreError& error);
  static SinaStoreAdapterError raw_file_failed(std::string text);
};

template <class T>
using AdapterResult = std::expected<T, SinaStoreAdapterError>;

// The dataset of the store's Sina daily sessions (session commits and the
// provider cursor).
inline constexpr std::string_view daily_dataset = "daily";

// ---- Normalised records ------------------------------------------------------

// One daily session ready for MarketStore::ingest_daily_session.
struct NormalizedDailySession {
  std::string provider;
  std::string dataset;  // always "daily"
  std::string session;  // "YYYY-MM-DD"
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::vector<market_store::DailyBarInput> bars;  // traded rows only, in source order
};

// One date's security universe ready for MarketStore::ingest_security_universe.
struct NormalizedSecurityUniverse {
  std::string provider;
  std::string session;  // "YYYY-MM-DD"
  std::uint64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::vector<market_store::SecurityIdentityInput> identities;  // every row, in row order
};

// One symbol's history ready for MarketStore::ingest_symbol_history.
struct NormalizedSymbolHistory {
  std::string provider;
  std::string symbol;
  std::int64_t retrieved_at_unix_ms = 0;
  std::string source_digest;
  std::vector<market_store::HistoricalDailyBarInput> bars;  // oldest first
};

// ---- Shared pieces -----------------------------------------------------------

// The whole text as a decimal number, nothing trimmed: optional sign, digits
// with an optional point (at least one digit), optional exponent; "_" between
// two digits is ignored; inf, infinity and nan in any case, optionally signed,
// are numbers too. The nearest double, so "1e400" is infinity and "1e-400" is
// zero. Otherwise InvalidSnapshot "Sina <label> is not numeric for <symbol>".
[[nodiscard]] AdapterResult<double> parse_numeric_text(std::string_view text, std::string_view label,
                                                       std::string_view symbol);

// A suspended security's row: open, high and low zero, a positive previous
// close, close zero or equal to it, and no volume or amount. -0 counts as zero;
// a NaN anywhere makes it a trading row.
bool is_non_trading_row(double open, double high, double low, double close, double previous_close, double volume,
                        double amount) noexcept;

// ---- Aggregate quotes (one session of the cached universe) -------------------

// The bar of one quote, with name and board from the cached identity; nothing
// for a non-trading row. The row digest is over the quote's compact JSON text.
[[nodiscard]] AdapterResult<std::optional<market_store::DailyBarInput>> normalize_aggregate_quote(
    const market_store::SecurityIdentity& identity, const sina_provider::SinaAggregatedQuote& quote);

// Checks that the quotes are exactly one closed session (quote time from
// "15:00:00") of the requested date for every cached security, and builds its
// bars. The source digest covers every quote, non-trading ones included.
[[nodiscard]] AdapterResult<NormalizedDailySession> normalize_aggregate_session(
    std::span<const market_store::SecurityIdentity> universe,
    std::span<const sina_provider::SinaAggregatedQuote> quotes, std::string_view session,
    std::uint64_t retrieved_at_unix_ms);

[[nodiscard]] AdapterResult<market_store::SessionIngestResult> ingest_aggregate_session(
    market_store::MarketStore& store, std::span<const market_store::SecurityIdentity> universe,
    std::span<const sina_provider::SinaAggregatedQuote> quotes, std::string_view session,
    std::uint64_t retrieved_at_unix_ms);

// ---- Permissioned snapshot document ------------------------------------------

// Parses and reads the document and checks its provenance, its retrieval time
// and that it has rows. The rows themselves are not looked at.
[[nodiscard]] AdapterResult<sina_provider::SinaPermissionedSnapshot> decode_permissioned_snapshot(
    std::string_view text);

// The daily session of a snapshot file. Rows are checked before the session
// date, so a bad row is reported even when the date is bad too.
[[nodiscard]] AdapterResult<NormalizedDailySession> normalize_permissioned_snapshot(std::string_view text);

// One spot row as a bar; nothing for a row that did not trade. The board is
// decided before the skip, so an unsupported symbol fails even when idle.
[[nodiscard]] AdapterResult<std::optional<market_store::DailyBarInput>> normalize_snapshot_row(
    const tessary::json::Value& row);

// "YYYYMMDD" (eight ASCII digits, no calendar check) as "YYYY-MM-DD".
[[nodiscard]] AdapterResult<std::string> normalized_session(std::string_view source_effective_session);

// The security universe of a snapshot file: one identity per row, traded or
// not; duplicates are left for the store to refuse.
[[nodiscard]] AdapterResult<NormalizedSecurityUniverse> normalize_permissioned_universe(std::string_view text);

[[nodiscard]] AdapterResult<market_store::SecurityIdentityInput> normalize_identity_row(
    const tessary::json::Value& row);

// "star" (sh68), "main" (sh60, sz00), "chinext" (sz30), "bse" (bj), by prefix
// only; otherwise "unsupported A-share symbol <symbol>".
[[nodiscard]] AdapterResult<std::string> board_for_symbol(std::string_view symbol);

// A JSON string as numeric text, a JSON number as it is; any other type is
// "Sina <field> has an invalid type for <symbol>".
[[nodiscard]] AdapterResult<double> parse_numeric_json(const tessary::json::Value& value, std::string_view field,
                                                       std::string_view symbol);

[[nodiscard]] AdapterResult<market_store::SessionIngestResult> ingest_permissioned_snapshot(
    market_store::MarketStore& store, std::string_view text);
[[nodiscard]] AdapterResult<market_store::UniverseIngestResult> ingest_permissioned_universe(
    market_store::MarketStore& store, std::string_view text);

// ---- Daily-history document --------------------------------------------------

// The bars of one daily-history document completed through `cutoff`
// ("YYYY-MM-DD"). The first bar only lends its close as the previous close of
// the second, so N bars give at most N - 1.
[[nodiscard]] AdapterResult<NormalizedSymbolHistory> normalize_daily_history(std::string_view text,
                                                                             std::string_view cutoff);

// Normalises, looks the symbol up in the cached universe and stores the history
// with its request depth (0 stands for the number of bars).
[[nodiscard]] AdapterResult<market_store::SymbolHistoryIngestResult> ingest_daily_history(
    market_store::MarketStore& store, std::string_view text, std::string_view cutoff, std::int32_t requested_sessions);

// ---- Daily-history raw files ------------------------------------------------

// Keeps one symbol's daily-history document as RAW_DIR/SYMBOL.json: the
// compact document text followed by a line feed (the digest is taken over the
// text without it), written whole with mode 0644, replacing an older file.
// Only a symbol of the Sina form may name the file: a stored symbol is outside
// text and could otherwise name any file ("../.."). Failures are
// RawFileFailed: "symbol <symbol> is not a Sina symbol and cannot name a raw
// file", or the file layer's message.
[[nodiscard]] AdapterResult<void> write_daily_history_file(std::string_view raw_dir, std::string_view symbol,
                                                           std::string_view document_text);

}  // namespace ashare::sina_store_adapter
