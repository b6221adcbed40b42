// The commands of kestrane_evidence_store. Each command checks its own
// argument count, opens the store, runs its one ledger operation, closes the
// store and prints one compact document, or prints one failure line and
// aborts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "tessary/cli/cli.hpp"
#include "tessary/program/program.hpp"

namespace kestrane_evidence_store {

using tessary::program::Args;

inline constexpr std::string_view usage_text =
    "Usage:\n"
    "  kestrane_evidence_store record <DB> <PROVIDER> <DATASET> <CATEGORY> <SYMBOL> <EFFECTIVE_AT> "
    "<RETRIEVED_UNIX_MS> <SOURCE_URI> <RAW_PATH> <SHA256> <EVIDENCE_STATE> <CURSOR_STATUS> <DETAIL> "
    "<CURSOR_DETAIL>\n"
    "  kestrane_evidence_store coverage <DB> <PROVIDER> <DATASET> <CATEGORY>\n"
    "  kestrane_evidence_store cursor <DB> <PROVIDER> <DATASET> <SYMBOL>";

// The line before the store's message when the store cannot be opened (at
// schema version 3, created when missing).
inline constexpr std::string_view open_failure = "Kestrane evidence store failed to open: ";

// One argument of a command and its name in the usage text.
struct NamedArgument {
  std::size_t position;
  std::string_view name;
};

// Each named argument is UTF-8, or its failure line (tessary::cli) and abort,
// before the store is opened: the texts are stored or echoed in the document.
inline void require_utf8_texts(const Args& args, std::initializer_list<NamedArgument> named) {
  for (const NamedArgument& argument : named) tessary::cli::utf8_argument(args[argument.position], argument.name);
}

void run_record(const Args& args);
void run_coverage(const Args& args);
void run_cursor(const Args& args);

}  // namespace kestrane_evidence_store
