/*
 * Turns a parsed selection document into per-symbol learning series, with a `CohortRules` value
 * supplying the limits and wording for each program. The contract text decides which array holds
 * the candidates, and the distinct symbols taken from it are what the loader walks. For each
 * symbol the loader combines store data with the adjustment sessions from a JSON file under the
 * actions root. Failures travel as `CohortHistoryError` values and stop the work at the first one,
 * while a missing or malformed actions file merely yields no sessions. The functions keep no state
 * between calls.
 */
#include "ashare/cohort_history/cohort_history.hpp"

#include <algorithm>
#include <utility>

#include "ashare/sina_actions_provider/records.hpp"
#include "ashare/sina_capability/sina_capability.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cohort_history {
namespace {

using market_store::DailyBarRecord;
using market_store::RevisionRule;
using sina_actions_provider::SinaActionsEvidenceBundle;
using sina_actions_provider::SinaAdjustmentFactorEvidence;
using sina_actions_provider::SinaAdjustmentFactorRow;
using tessary::json::Value;

CohortHistoryError fatal(std::string text) { return {CohortHistoryError::Kind::Fatal, std::move(text)}; }

// The prefixes end in a space, so `rest` is appended directly and must not begin with one.
std::string line(const CohortRules& rules, std::string_view rest) {
  std::string out(rules.prefix);
  out += rest;
  return out;
}

}  // namespace

HistoryResult<std::string> read_document_text(const std::string& path) {
  auto text = tessary::fs::read_file(path);
  if (!text) return std::unexpected(fatal(text.error().message()));
  if (!tessary::text::valid_utf8(*text)) return std::unexpected(fatal(path + ": file is not valid UTF-8"));
  return std::move(*text);
}

// Text that is not an integer and an integer out of range give different messages. Both bounds are
// inclusive: under `candidate_rules`, 600 and 1023 pass while 599 and 1024 fail.
HistoryResult<std::int32_t> parse_history_limit(std::string_view text, const CohortRules& rules) {
  const auto value = tessary::cli::parse_int32(text);
  if (!value) return std::unexpected(fatal("HISTORY_LIMIT must be an integer"));
  if (*value < rules.minimum_bars || *value > maximum_history_limit)
    return std::unexpected(fatal(std::string(rules.history_limit_range)));
  return *value;
}

// Checks run from the outside in: contract, array, entry count, each entry, then the number of
// distinct symbols. The first failed check decides the message.
HistoryResult<CohortSelection> selection_symbols(const Value& document, const CohortRules& rules) {
  const Value* contract = document.is_object() ? document.find("contract") : nullptr;
  if (contract == nullptr || !contract->is_string())
    return std::unexpected(fatal(line(rules, "selection must declare its contract")));

  const std::string text(contract->as_string());
  std::string_view array_key;
  std::string_view missing_array;
  if (text == queue_contract) {
    array_key = "candidates";
    missing_array = "Kestrane basic-filter selection must contain candidates";
  } else if (text == cohort_contract) {
    // Same array as the queue contract; only the message for a missing array differs.
    array_key = "candidates";
    missing_array = "Kestrane post-filter selection must contain candidates";
  } else if (rules.accepts_policy_filter_report && text == policy_filter_report_contract) {
    // Reached only when the rules accept this report; under `post_filter_rules` the same contract
    // text falls through to the rejection below.
    array_key = tessary::json::key<&policy_filter::PolicyFilterReport::fully_policy_qualified>;
    missing_array = "Kestrane policy-filter selection must contain fully_policy_qualified";
  } else {
    // `rejected_contract` already carries the program's prefix, so `line` is not used here.
    return std::unexpected(fatal(std::string(rules.rejected_contract) + text));
  }

  const Value* entries = document.find(array_key);
  if (entries == nullptr || !entries->is_array()) return std::unexpected(fatal(std::string(missing_array)));
  // The bound counts the entries as written, repeats included.
  if (entries->as_array().size() > maximum_cohort_entries)
    return std::unexpected(
        fatal(line(rules, "rejects cohorts above 100 names; whole-universe learning is prohibited")));

  CohortSelection out{text, {}};
  for (const Value& entry : entries->as_array()) {
    const Value* symbol = entry.is_object() ? entry.find("symbol") : nullptr;
    if (symbol == nullptr || !symbol->is_string())
      return std::unexpected(fatal(line(rules, "candidate is missing symbol")));
    // Exact comparison that keeps the first occurrence: A, B, A becomes A, B. The linear search
    // stays cheap because the array holds at most 100 entries.
    if (std::find(out.symbols.begin(), out.symbols.end(), symbol->as_string()) == out.symbols.end())
      out.symbols.emplace_back(symbol->as_string());
  }
  // Counts distinct symbols, so two entries naming the same symbol give 1 and fail the minimum of
  // 2 in `post_filter_rules`. An empty array also ends here.
  if (out.symbols.size() < rules.minimum_symbols) return std::unexpected(fatal(std::string(rules.too_few_symbols)));
  return out;
}

// A defect in the document's outer shape returns an empty list, whereas a defective row is skipped
// and the remaining rows still count.
std::vector<std::string> adjustment_sessions_in(std::string_view bytes) {
  std::vector<std::string> out;
  if (!tessary::text::valid_utf8(bytes)) return out;
  const auto document = tessary::json::parse(bytes, tessary::json::default_max_depth);
  if (!document || !document->is_object()) return out;
  const Value* factors = document->find(tessary::json::key<&SinaActionsEvidenceBundle::qfq_factors>);
  if (factors == nullptr || !factors->is_object()) return out;
  const Value* rows = factors->find(tessary::json::key<&SinaAdjustmentFactorEvidence::rows>);
  if (rows == nullptr || !rows->is_array()) return out;
  for (const Value& row : rows->as_array()) {
    const Value* session =
        row.is_object() ? row.find(tessary::json::key<&SinaAdjustmentFactorRow::effective_session>) : nullptr;
    if (session == nullptr || !session->is_string()) continue;
    const std::string_view text = session->as_string();
    // The undated marker names no real session, so it must not reach the learning engine as an
    // adjustment date.
    if (text == cohort_learning::undated_adjustment_session) continue;
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.emplace_back(text);
  }
  return out;
}

// Must hold before `actions_file_path` is called, because that function joins its parts unchecked.
// A "/" would lead into another directory.
bool actions_file_name(std::string_view symbol) noexcept {
  return symbol.find('/') == std::string_view::npos && symbol.find('\0') == std::string_view::npos &&
         symbol != "." && symbol != "..";
}

// Root "actions" and symbol "600000" give "actions/600000.json"; a root already ending in "/"
// keeps both slashes.
std::string actions_file_path(std::string_view actions_root, std::string_view symbol) {
  std::string out(actions_root);
  out += '/';
  out += symbol;
  out += ".json";
  return out;
}

HistoryResult<std::vector<std::string>> adjustment_events(const std::string& path) {
  // An actions root that is a regular file is a fault, not a missing file.
  auto present = tessary::fs::path_exists(path, tessary::fs::ThroughFile::Fails);
  // Kept apart from `Fatal` so that a broken actions root is not mistaken for a symbol without
  // adjustments.
  if (!present)
    return std::unexpected(CohortHistoryError{CohortHistoryError::Kind::Unhandled, present.error().message()});
  if (!*present) return std::vector<std::string>{};
  // A file that cannot be read (a directory, a refused file) has no sessions.
  auto bytes = tessary::fs::read_file(path);
  if (!bytes) return std::vector<std::string>{};
  return adjustment_sessions_in(*bytes);
}

// Series come back in the order of `symbols`. A failure discards those already built, so the
// caller gets either the full cohort or an error.
HistoryResult<std::vector<CohortSeries>> load_cohort_series(market_store::MarketStore& store,
                                                            std::span<const std::string> symbols,
                                                            std::int32_t history_limit, std::string_view actions_root,
                                                            const CohortRules& rules) {
  std::vector<CohortSeries> out;
  out.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    CohortSeries series;
    series.symbol = symbol;
    if (rules.reads_security_names) {
      auto identity = store.security_identity(sina_capability::provider_id, symbol);
      if (!identity) {
        return std::unexpected(fatal(line(rules, "identity failed for ") + symbol + ": " + identity.error().message()));
      }
      // The lookup has two layers: the outer one reports a store failure, the inner one a security
      // with no stored identity.
      if (!*identity) return std::unexpected(fatal(line(rules, "identity is missing for ") + symbol));
      series.name = (*identity)->name;
    }

    // `history_limit` should have passed `parse_history_limit` with the same rules; a limit below
    // `minimum_bars` would make the length check below fail for every symbol.
    auto bars = store.recent_daily_bars(sina_capability::provider_id, symbol, history_limit, RevisionRule::AmountFirst);
    if (!bars) {
      return std::unexpected(fatal(line(rules, "history failed for ") + symbol + ": " + bars.error().message()));
    }
    if (bars->size() < static_cast<std::size_t>(rules.minimum_bars)) {
      return std::unexpected(
          fatal(line(rules, "requires at least ") + std::to_string(rules.minimum_bars) + " bars for " + symbol));
    }
    series.bars.reserve(bars->size());
    for (const DailyBarRecord& bar : *bars)
      series.bars.push_back({bar.session, bar.open, bar.high, bar.low, bar.close, bar.volume});

    // Every symbol's file is read, as written: a symbol of another form whose
    // adjustments were skipped would let trades across them count.
    if (!actions_file_name(symbol)) {
      return std::unexpected(fatal(line(rules, "symbol cannot name an actions file: ") + symbol));
    }
    auto sessions = adjustment_events(actions_file_path(actions_root, symbol));
    // Passed on unchanged, since wrapping it with `fatal` would lose the `Unhandled` kind.
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    series.adjustment_sessions = std::move(*sessions);
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace ashare::cohort_history
