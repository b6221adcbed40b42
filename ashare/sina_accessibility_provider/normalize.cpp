// The batch normalisation: pure computation over what one run acquired. Every
// source that is missing becomes an explicit unknown with its reason, so the
// per-symbol record cannot fail.
#include <cmath>
#include <string>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::sina_accessibility_provider {

namespace json = tessary::json;

namespace {

// Marks a time that rests on the session the caller asked for. Market-centre rows carry a clock
// time but no date, so their facts must not look as if the source had dated them.
constexpr std::string_view requested_session_prefix = "requested-session:";
// U+9000, the first character of the Chinese word for delisting.
constexpr std::string_view delisting_character = "\xE9\x80\x80";
// In percentage points, the same for every board.
constexpr double limit_tolerance = 0.15;

// Appends one fact. The strings and the value are taken over by move, while the receipt id is
// copied, because the same id goes into many facts and into the receipt list.
void observe(std::vector<SinaAccessibilityObservedFactV1>& facts, std::string metric, json::Value value,
             std::string source_field, std::string source_unit, std::string source_effective_at,
             std::string_view receipt_id) {
  facts.push_back({std::move(metric), std::move(value), std::move(source_field), std::move(source_unit),
                   std::move(source_effective_at), std::string(receipt_id)});
}

// The reasons are fixed texts that tell why a metric is missing, so that an absent source can be
// told from a reading of zero.
void unknown(std::vector<SinaAccessibilityUnknownV1>& unknowns, std::string metric, std::string reason) {
  unknowns.push_back({std::move(metric), std::move(reason)});
}

// A missing reading counts as not positive, like zero and negative ones, so callers need no
// separate check for presence.
bool positive(const std::optional<double>& reading) { return reading && *reading > 0; }

}  // namespace

// ---- Lookups --------------------------------------------------------------------

std::optional<FoundRow> row_for_symbol(std::string_view symbol, const std::vector<SinaAccessibilitySpotPageV1>& pages) {
  // Pages are searched in the order given and the first match wins, so a symbol that shows up on
  // two pages is taken from the earlier one. The result points into pages, which must stay alive
  // and unchanged while it is used.
  for (const SinaAccessibilitySpotPageV1& page : pages) {
    for (const json::Value& row : page.rows) {
      if (row_symbol(row) == symbol) return FoundRow{&row, &page.raw_payload.receipt_id};
    }
  }
  return std::nullopt;
}

// Takes the first match in batch order, and returns pointers into batches that are valid only as
// long as the batches are. A symbol with an empty assignment has no entry in quotes, so it comes
// back as not found.
std::optional<FoundQuote> quote_for_symbol(std::string_view symbol,
                                           const std::vector<SinaAccessibilityAggregateBatchV1>& batches) {
  for (const SinaAccessibilityAggregateBatchV1& batch : batches) {
    for (const sina_provider::SinaAggregatedQuote& quote : batch.quotes) {
      if (quote.symbol == symbol) return FoundQuote{&quote, &batch.raw_payload.receipt_id};
    }
  }
  return std::nullopt;
}

// ---- Readings and rules ---------------------------------------------------------

std::optional<double> json_number(const json::Value& value) {
  // Accepts both forms of a reading: the number 10.01 and the text "10.010" give the same value.
  // Null, booleans, arrays, objects and text that is no decimal give no reading, which the rules
  // treat as unobserved.
  std::optional<double> reading;
  if (value.is_number()) {
    reading = value.as_double();
  } else if (value.is_string()) {
    // The Sina quote form: sign, digits, point, exponent.
    reading = evidence::finite_decimal(value.as_string());
  }
  // A literal beyond the double range, or a spelled-out infinity or NaN, is no
  // reading: every rule below compares finite values only.
  if (reading && !std::isfinite(*reading)) return std::nullopt;
  return reading;
}

bool name_has_st_marker(std::string_view name) {
  // Blanks around the name are dropped and only the ASCII letters a to z are raised, which leaves
  // the bytes of Chinese characters untouched. " *st" followed by a name therefore counts as
  // marked, while ST in the middle of a name does not.
  std::string upper(tessary::text::trim_blank(name));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.starts_with("ST") || upper.starts_with("*ST");
}

bool name_has_delisting_marker(std::string_view name) {
  // A plain byte search is enough: in valid UTF-8 the three bytes of one character cannot match
  // across the border of two others. The character may stand anywhere in the name.
  return name.find(delisting_character) != std::string_view::npos;
}

int candidate_limit_percent(std::string_view symbol, bool st) {
  // The order of the tests matters. The prefix bj decides first, then the code after the
  // two-letter market prefix, and the ST marker counts only for what is left: bj830799 gives 30
  // and a sz300 code gives 20 with or without the marker, while sh600000 gives 10, or 5 with it.
  if (symbol.starts_with("bj")) return 30;
  // The length check keeps substr from throwing on a symbol shorter than its prefix; the empty
  // code then matches no board.
  std::string_view code = symbol.size() > 2 ? symbol.substr(2) : std::string_view();
  for (std::string_view board : {"300", "301", "688", "689"}) {
    if (code.starts_with(board)) return 20;
  }
  return st ? 5 : 10;
}

std::string_view candidate_limit_state(std::string_view symbol, bool st, std::optional<double> change_percent) {
  // NaN is tested on its own because both comparisons below would be false for it, and the result
  // would wrongly read as away from the limit.
  if (!change_percent || std::isnan(*change_percent)) return "unknown";
  const double c = *change_percent;
  const double p = candidate_limit_percent(symbol, st);
  // Written as the board comparison is stated: rearranged as p - c <= 0.15
  // the double arithmetic would miss 9.85 at the 10 % board.
  if (c >= p - limit_tolerance) return "candidate-upper-limit";
  // The mirror image of the upper test. At the 10 % board the bound is 0.15 - 10 = -9.85, so -9.9
  // is a lower candidate and -9.8 is not; with an ST marker the bounds are 4.85 and -4.85.
  if (c <= limit_tolerance - p) return "candidate-lower-limit";
  return "not-at-candidate-limit";
}

// ---- Spot facts -----------------------------------------------------------------

SpotSummary add_spot_facts(const json::Value& row, std::string_view receipt_id, std::string_view effective_at,
                           std::vector<SinaAccessibilityObservedFactV1>& facts) {
  // The row is used whole or not at all. The name, the tick time and all required members are
  // checked before the first fact is written, so a row with a gap adds nothing to facts and
  // returns an empty summary, which the later rules report as unknowns.
  struct Field {
    std::string_view member, metric, unit;
  };
  static constexpr Field required[] = {
      {"trade", "trade_price", "CNY-per-share"},     {"settlement", "previous_close", "CNY-per-share"},
      {"open", "open_price", "CNY-per-share"},       {"high", "session_high", "CNY-per-share"},
      {"low", "session_low", "CNY-per-share"},       {"volume", "volume", "shares"},
      {"amount", "amount", "CNY-source-convention"},
  };
  // A missing member of this group only leaves out its own fact; the rest of the row is still
  // used.
  static constexpr Field optional[] = {
      {"changepercent", "change_percent", "percent-source-convention"},
      {"turnoverratio", "turnover_ratio", "percent-source-convention"},
      {"mktcap", "total_market_cap_source_value", "undocumented-sina-source-unit"},
      {"nmc", "float_market_cap_source_value", "undocumented-sina-source-unit"},
  };

  const json::Value* name = row.find("name");
  const json::Value* ticktime = row.find("ticktime");
  if (name == nullptr || !name->is_string() || ticktime == nullptr || !ticktime->is_string()) return {};
  for (const Field& field : required) {
    // Only presence is tested. A required member that holds null passes and is recorded as a fact,
    // but gives no reading in the summary below.
    if (row.find(field.member) == nullptr) return {};
  }

  const std::string session = std::string(requested_session_prefix) + std::string(effective_at);
  // Only the name carries the tick time, for example "requested-session:2025-01-02T15:00:00"; the
  // other facts stop at the session.
  observe(facts, "symbol_name", *name, "name", "source-text", session + "T" + std::string(ticktime->as_string()),
          receipt_id);
  for (const Field& field : required) {
    // The value is stored as the source wrote it, so the text "10.010" stays text with its last
    // zero. The conversion to a number is done apart, for the summary alone.
    observe(facts, std::string(field.metric), *row.find(field.member), std::string(field.member),
            std::string(field.unit), session, receipt_id);
  }
  for (const Field& field : optional) {
    if (const json::Value* value = row.find(field.member)) {
      observe(facts, std::string(field.metric), *value, std::string(field.member), std::string(field.unit), session,
              receipt_id);
    }
  }

  // The summary holds the readings that the rules of normalize_symbol work on. The lookups of
  // trade, volume and amount can be dereferenced directly because the loop over the required
  // members has already found them; the two optional members still need their check.
  SpotSummary summary;
  summary.name = name->as_string();
  summary.trade = json_number(*row.find("trade"));
  summary.volume = json_number(*row.find("volume"));
  summary.amount = json_number(*row.find("amount"));
  if (const json::Value* change = row.find("changepercent")) summary.change_percent = json_number(*change);
  if (const json::Value* turnover = row.find("turnoverratio")) summary.turnover_ratio = json_number(*turnover);
  return summary;
}

// ---- Per-symbol evidence --------------------------------------------------------

SinaSymbolAccessibilityEvidenceV1 normalize_symbol(const std::string& symbol, std::string_view effective_at,
                                                   std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                   const std::vector<SinaAccessibilitySpotPageV1>& pages,
                                                   const std::vector<SinaAccessibilityAggregateBatchV1>& batches) {
  // The four references below are short names for lists inside record, so each step writes
  // straight into the value that is returned.
  SinaSymbolAccessibilityEvidenceV1 record;
  std::vector<std::string>& receipts = record.raw_receipt_ids;
  std::vector<SinaAccessibilityObservedFactV1>& facts = record.observed_facts;
  std::vector<SinaAccessibilityInferenceV1>& inferences = record.inferences;
  std::vector<SinaAccessibilityUnknownV1>& unknowns = record.explicit_unknowns;

  // 1. The market-centre row.
  SpotSummary spot;
  // A found row adds its receipt even if add_spot_facts then rejects it as incomplete. In that
  // case the row is reported as present, while the name and the readings turn up as unknown in the
  // steps below.
  if (auto found = row_for_symbol(symbol, pages)) {
    receipts.push_back(*found->receipt_id);
    observe(facts, "market_center_row_present", true, "row-presence", "boolean", std::string(effective_at),
            *found->receipt_id);
    spot = add_spot_facts(*found->row, *found->receipt_id, effective_at, facts);
  } else {
    unknown(unknowns, "market_center_row", "symbol-was-not-observed-in-the-bounded-sorted-node-pages");
    unknown(unknowns, "symbol_name", "Sina-market-center-row-was-not-observed");
  }

  // 2. The quote-list quote.
  if (auto found = quote_for_symbol(symbol, batches)) {
    const sina_provider::SinaAggregatedQuote& quote = *found->quote;
    // Keeps each receipt id once in the list, even if a quote batch were to carry the same id as
    // the page.
    if (std::find(receipts.begin(), receipts.end(), *found->receipt_id) == receipts.end()) {
      receipts.push_back(*found->receipt_id);
    }
    // These facts take their session and time from the quote itself, so they need no
    // requested-session prefix.
    observe(facts, "aggregate_quote_present", true, "non-empty-aggregate-assignment", "boolean",
            quote.session + "T" + quote.quote_time, *found->receipt_id);
    observe(facts, "aggregate_amount", quote.amount, "amount", "CNY-source-convention", quote.session,
            *found->receipt_id);
    observe(facts, "aggregate_volume", quote.volume, "volume", "shares", quote.session, *found->receipt_id);
    // A quote from another day is kept with its own date and not dropped. The added unknown says
    // that it proves nothing about trading in the session asked for.
    if (quote.session != effective_at) {
      unknown(unknowns, "current-session-trading-presence",
              "aggregate-quote-session-does-not-match-requested-effective-session");
    }
  } else {
    unknown(unknowns, "aggregate_quote",
            "missing-or-empty-aggregate-assignment-cannot-distinguish-suspension-delisting-or-provider-absence");
  }

  // 3. Name markers.
  bool st = false;
  bool delisting = false;
  // An empty name is treated like a missing one, since finding no marker in it would say nothing.
  // Both markers then stay false for the steps below and are reported as unknown.
  if (spot.name && !spot.name->empty()) {
    st = name_has_st_marker(*spot.name);
    delisting = name_has_delisting_marker(*spot.name);
    inferences.push_back(
        {"st_name_marker",
         st ? "present" : "not-present",
         "case-normalized-name-starts-with-ST-or-*ST",
         {"symbol_name"},
         {"name-marker-is-not-an-authoritative-exchange-status", "renaming-or-provider-lag-can-change-the-result"}});
    inferences.push_back({"delisting_risk_name_marker",
                          delisting ? "present" : "not-present",
                          "source-name-contains-the-Chinese-delisting-character",
                          {"symbol_name"},
                          {"name-marker-is-not-an-authoritative-delisting-determination",
                           "exchange-announcements-and-listing-status-remain-required"}});
  } else {
    unknown(unknowns, "st_name_marker", "symbol-name-was-not-observed");
    unknown(unknowns, "delisting_risk_name_marker", "symbol-name-was-not-observed");
  }

  // 4. Trading presence.
  if (positive(spot.trade) && positive(spot.volume) && positive(spot.amount)) {
    inferences.push_back({"trading_presence",
                          "priced-and-active-in-snapshot",
                          "positive-trade-price-volume-and-amount-in-market-center-row",
                          {"trade_price", "volume", "amount"},
                          {"snapshot-presence-does-not-establish-continuous-tradability",
                           "halt-events-outside-the-snapshot-are-not-observed"}});
  } else {
    // A failed check is never turned into a claim of suspension. With trade "10.010" and volume
    // "0" the result is these two unknowns, just as it is when the row is missing altogether.
    unknown(unknowns, "suspension_status", "zero-missing-or-absent-market-fields-do-not-prove-suspension");
    unknown(unknowns, "trading_presence", "positive-price-volume-and-amount-were-not-all-observed");
  }

  // 5. Candidate daily limit. A change percent that is no finite number has no
  // reading, so it is reported unknown rather than away from the limit.
  if (delisting) {
    // The delisting marker is tested before the change percent, so such a symbol gets no candidate
    // state even when a change was observed.
    unknown(unknowns, "daily_limit_accessibility",
            "delisting-name-marker-prevents-use-of-a-standard-board-limit-candidate");
  } else if (!spot.change_percent) {
    unknown(unknowns, "daily_limit_accessibility", "change-percent-was-not-observed");
  } else {
    // The change is known to be finite here, because json_number gives no reading otherwise, so
    // the state is one of the three candidate answers and never "unknown". For sh600000 without a
    // marker a change of 9.9 gives the upper limit, as 9.9 >= 9.85.
    inferences.push_back(
        {"candidate_daily_limit_state",
         std::string(candidate_limit_state(symbol, st, spot.change_percent)),
         "compare-source-changepercent-to-board-candidate-with-0.15-percentage-point-tolerance",
         {"change_percent", "symbol_name", "symbol"},
         {"does-not-cover-IPO-relisting-merger-resumption-or-other-no-limit-sessions",
          "ST-status-is-only-a-name-marker-inference", "price-limit-rounding-is-not-reconstructed-from-official-rules",
          "candidate-state-is-not-an-order-executability-guarantee"}});
  }

  // 6. and 7. Turnover and liquidity (presence only, not the sign).
  if (!spot.turnover_ratio) unknown(unknowns, "turnover_ratio", "Sina-turnoverratio-field-was-not-observed");
  // A zero counts as observed here. Volume "0" with an amount of "0" adds no unknown at this step,
  // although step 4 has already reported trading presence as unknown.
  if (!spot.amount || !spot.volume) {
    unknown(unknowns, "snapshot_liquidity", "positive-volume-and-amount-were-not-both-observed");
  }

  // 8. What this source never establishes.
  unknown(unknowns, "market_center_source_session_date",
          "market-center-row-provides-ticktime-but-no-session-date-so-requested-effective-at-is-not-source-attested");
  unknown(unknowns, "authoritative_suspension_status", "Sina-snapshot-presence-is-not-an-official-halt-feed");
  unknown(unknowns, "authoritative_st_and_delisting_status", "name-markers-require-exchange-and-issuer-confirmation");
  unknown(unknowns, "authoritative_market_cap_unit",
          "mktcap-and-nmc-unit-semantics-are-not-machine-documented-by-the-endpoint");
  unknown(unknowns, "historical_liquidity_and_accessibility",
          "this-lane-preserves-a-current-snapshot-not-a-20-session-liquidity-series");

  record.contract = std::string(symbol_contract);
  record.schema_id = std::string(symbol_schema_id);
  record.provider_id = std::string(provider_id);
  record.source_class = std::string(source_class);
  record.symbol = symbol;
  record.requested_effective_at = std::string(effective_at);
  record.retrieval = {.retrieved_at_unix_ms = retrieved_at_unix_ms, .requests_per_minute = requests_per_minute};
  // The policy and readiness flags are constants and do not depend on the facts gathered above; no
  // input can turn one of them to true.
  record.follows_complete_policy = false;
  record.policy_evaluation = std::string(policy_evaluation);
  record.readiness = {.investment_ready = false,
                      .recommendation_eligible = false,
                      .readiness_blockers = symbol_readiness_blockers()};
  return record;
}

// ---- The batch ------------------------------------------------------------------

std::string batch_digest_text(const std::vector<SinaAccessibilityRawPayloadV1>& payloads,
                              const std::vector<std::string>& failure_lines) {
  // One line for each payload in the order given, then one for each failure, joined by line feeds
  // with none at the end. Two payloads and a failure give "id1=digest1", "id2=digest2" and
  // "failure=text" on three lines; without any input the text is empty. A change of order or form
  // changes every digest.
  std::string text;
  bool first = true;
  // The flag puts the separator before each line but the first, whichever of the two loops writes
  // that first line.
  auto line = [&](std::string_view a, std::string_view b, std::string_view c) {
    if (!first) text += '\n';
    first = false;
    text += a;
    text += b;
    text += c;
  };
  for (const SinaAccessibilityRawPayloadV1& payload : payloads) line(payload.receipt_id, "=", payload.source_digest);
  for (const std::string& failure : failure_lines) line("failure=", failure, "");
  return text;
}

AccessibilityResult<SinaAccessibilityEvidenceBatchV1> normalize_sina_accessibility_batch_v1(
    const std::vector<std::string>& symbols, std::string_view effective_at, std::uint64_t retrieved_at_unix_ms,
    int requests_per_minute, const std::vector<SinaAccessibilitySpotPageV1>& pages,
    const std::vector<SinaAccessibilityAggregateBatchV1>& batches, const std::vector<std::string>& failure_lines) {
  // The only point at which this function refuses. The checks run before any record is built, so
  // the steps below can rely on valid symbols, session and rate.
  if (auto valid = validate_accessibility_request(symbols, effective_at, requests_per_minute, 1); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  SinaAccessibilityEvidenceBatchV1 batch;
  batch.evidence.reserve(symbols.size());
  // The records follow the order of the request, one for each symbol, whether or not a source
  // mentioned it. An index into symbols is therefore also an index into evidence.
  for (const std::string& symbol : symbols) {
    batch.evidence.push_back(
        normalize_symbol(symbol, effective_at, retrieved_at_unix_ms, requests_per_minute, pages, batches));
  }
  batch.raw_payloads.reserve(pages.size() + batches.size());
  // Page payloads go in before quote payloads. This order is part of the digest, so swapping the
  // two loops would change the digest of the same data.
  for (const SinaAccessibilitySpotPageV1& page : pages) batch.raw_payloads.push_back(page.raw_payload);
  for (const SinaAccessibilityAggregateBatchV1& quotes : batches) batch.raw_payloads.push_back(quotes.raw_payload);

  batch.contract = std::string(batch_contract);
  batch.schema_id = std::string(batch_schema_id);
  batch.provider_id = std::string(provider_id);
  batch.source_class = std::string(source_class);
  batch.requested_effective_at = std::string(effective_at);
  batch.retrieval = {.retrieved_at_unix_ms = retrieved_at_unix_ms, .requests_per_minute = requests_per_minute};
  batch.requested_symbols = symbols;
  // The failure lines are stored exactly as they enter the digest, so a reader of the batch can
  // recompute it from raw_payloads and this list.
  batch.acquisition_failures = failure_lines;
  batch.follows_complete_policy = false;
  batch.investment_ready = false;
  batch.recommendation_eligible = false;
  // Has to come after raw_payloads is filled. The digest covers receipt ids, source digests and
  // failure lines, but not the evidence, the symbols or the retrieval time.
  batch.batch_digest = digest::sha256_digest(batch_digest_text(batch.raw_payloads, failure_lines));
  return batch;
}

}  // namespace ashare::sina_accessibility_provider
