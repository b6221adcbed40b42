// Selection files: the documents that name the cohort a program works on. A
// selection is a JSON object whose "candidates" array holds objects with a
// string "symbol"; nothing else of it is read here (no contract, no other
// key, and the symbol's form only where the caller asks). The price acquisition shortlist and
// the cohort and queue selections written outside the system all have this
// shape.
//
// Programs word their failure lines apart ("history selection", "enrichment
// selection", ...), so a failure comes back as its kind with the text the
// line needs, and each program prints its own line for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"

namespace ashare::selection {

enum class SelectionErrorKind {
  Unreadable,       // text: "<path>: <reason>", or "<path>: file is not valid UTF-8"
  NotJson,          // text: ""
  NoCandidates,     // not an object, or no "candidates" array; text: ""
  MissingSymbol,    // an element that is not an object with a string "symbol"; text: ""
  DuplicateSymbol,  // with Duplicates::Refuse; text: the symbol
};
using SelectionError = evidence::Error<SelectionErrorKind>;

template <class T>
using SelectionResult = std::expected<T, SelectionError>;

// What a repeated symbol does: dropped silently (first seen stays), or the
// failure DuplicateSymbol.
enum class Duplicates { Drop, Refuse };

// Which symbols a selection may name: with no check, any text; with one, a
// symbol the check refuses is taken as missing (MissingSymbol at its element),
// for programs that build paths from symbols.
using SymbolCheck = bool (*)(std::string_view symbol) noexcept;

// The distinct symbols of a parsed selection document, first seen first. The
// elements are judged in order, so the first faulty one decides the failure.
[[nodiscard]] SelectionResult<std::vector<std::string>> selection_symbols(const tessary::json::Value& document,
                                                                          Duplicates duplicates,
                                                                          SymbolCheck check = nullptr);

// Reads the whole file as strict UTF-8, parses it (nesting limit 1024) and
// takes its symbols with selection_symbols.
[[nodiscard]] SelectionResult<std::vector<std::string>> read_selection_symbols(std::string_view path,
                                                                               Duplicates duplicates);

}  // namespace ashare::selection
