// How the two learning programs turn a selection document, the market store
// and the actions root into the series their engines learn on: the history
// limit argument, the selection's contract and symbols, each symbol's stored
// daily bars (and, for the post-filter program, its security name), and the
// adjustment sessions of its actions file.
//
// The two programs differ only in the texts and limits of `CohortRules`.
// Every defect ends the run with one line (`CohortHistoryError::Kind::Fatal`)
// except an existence test of an actions file that fails for another reason
// than a missing file, which the program leaves unhandled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/cohort_learning/cohort_learning.hpp"
#include "ashare/evidence/evidence.hpp"
#include "ashare/market_store/market_store.hpp"
#include "ashare/policy_filter/policy_filter.hpp"
#include "tessary/json/json.hpp"

namespace ashare::cohort_history {

inline constexpr std::string_view queue_contract = "kestrane.price-next-stage-main-board-queue.v1";
inline constexpr std::string_view cohort_contract = "kestrane.post-basic-filter-candidate-cohort.v1";
inline constexpr std::string_view policy_filter_report_contract = policy_filter::report_contract;
inline constexpr std::int32_t maximum_history_limit = 1023;
inline constexpr std::size_t maximum_cohort_entries = 100;

// Every store lookup is of the Sina provider's bars and identities.

// The texts and limits in which the two learning programs differ.
struct CohortRules {
  std::string_view prefix;             // of the program's own failure lines
  std::string_view rejected_contract;  // followed by the contract text
  std::string_view too_few_symbols;
  std::string_view history_limit_range;
  std::int32_t minimum_bars = 0;  // also the lower bound of HISTORY_LIMIT
  std::size_t minimum_symbols = 0;
  bool accepts_policy_filter_report = false;
  bool reads_security_names = false;
};

inline constexpr CohortRules post_filter_rules{"Kestrane post-filter RL ",
                                               "Kestrane post-filter RL rejects non-basic-filter selection contract: ",
                                               "Kestrane post-filter RL selection requires at least two names",
                                               "HISTORY_LIMIT must be between 700 and 1023",
                                               700,
                                               2,
                                               false,
                                               true};

inline constexpr CohortRules candidate_rules{"Kestrane candidate learning ",
                                             "Kestrane candidate learning rejects non-filter selection contract: ",
                                             "Kestrane candidate learning selection must not be empty",
                                             "HISTORY_LIMIT must be between 600 and 1023",
                                             600,
                                             1,
                                             true,
                                             false};

enum class CohortHistoryErrorKind {
  Fatal,      // the run ends with this line
  Unhandled,  // an existence test failed for another reason than a missing file
};
using CohortHistoryError = evidence::Error<CohortHistoryErrorKind>;

template <class T>
using HistoryResult = std::expected<T, CohortHistoryError>;

// The whole file at `path` as strict UTF-8 text (a leading byte-order mark
// stays in the text). Failure: "<path>: <reason>", or "<path>: file is not
// valid UTF-8", for the program to put behind its own words.
[[nodiscard]] HistoryResult<std::string> read_document_text(const std::string& path);

// The HISTORY_LIMIT argument: the command-line integer syntax, untrimmed,
// within [rules.minimum_bars, 1023].
[[nodiscard]] HistoryResult<std::int32_t> parse_history_limit(std::string_view text, const CohortRules& rules);

struct CohortSelection {
  std::string contract;              // as read
  std::vector<std::string> symbols;  // distinct, in order of first occurrence, untrimmed
  friend bool operator==(const CohortSelection&, const CohortSelection&) = default;
};

// The contract and the distinct symbols of a parsed selection document.
[[nodiscard]] HistoryResult<CohortSelection> selection_symbols(const tessary::json::Value& document,
                                                               const CohortRules& rules);

// The adjustment sessions of an actions bundle's bytes: the string
// `effective_session` of each `qfq_factors.rows` entry in file order, without
// "1900-01-01" and without repeats. Bytes that are not strict UTF-8, not JSON
// or not shaped so give none.
std::vector<std::string> adjustment_sessions_in(std::string_view bytes);

// The path of a symbol's actions file: the root, "/", the symbol and ".json",
// joined as they are.
std::string actions_file_path(std::string_view actions_root, std::string_view symbol);

// True when the symbol, as written, names a file directly under the actions
// root: it holds no "/" and no NUL byte and is neither "." nor "..".
bool actions_file_name(std::string_view symbol) noexcept;

// The adjustment sessions of the actions file at `path`: none for a missing,
// unreadable or malformed file; an Unhandled error when the existence test
// fails otherwise (a path through a regular file, a refused directory).
[[nodiscard]] HistoryResult<std::vector<std::string>> adjustment_events(const std::string& path);

// One loaded symbol. `name` is the stored security name when the rules read
// names, else empty.
struct CohortSeries {
  std::string symbol;
  std::string name;
  std::vector<cohort_learning::CohortBar> bars;  // ascending sessions, at most the history limit
  std::vector<std::string> adjustment_sessions;
  friend bool operator==(const CohortSeries&, const CohortSeries&) = default;
};

// Loads the symbols one after another; the first failing symbol ends the run.
// Every symbol's actions file is read as the symbol is written; a symbol that
// could name a file outside the actions root ends the run with its own line.
[[nodiscard]] HistoryResult<std::vector<CohortSeries>> load_cohort_series(market_store::MarketStore& store,
                                                                          std::span<const std::string> symbols,
                                                                          std::int32_t history_limit,
                                                                          std::string_view actions_root,
                                                                          const CohortRules& rules);

}  // namespace ashare::cohort_history
