// The backfill root's files: raw JSON files with their digests, documents,
// existence tests and directories, each failure worded for its step.
#include <string>

#include "ashare/cninfo_backfill/cninfo_backfill.hpp"
#include "ashare/digest/digest.hpp"
#include "ashare/evidence/evidence.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_backfill {

namespace fs = tessary::fs;
namespace json = tessary::json;

namespace {

constexpr mode_t file_mode = 0644;
constexpr mode_t directory_mode = 0755;

std::unexpected<CninfoBackfillError> fail(std::string text) {
  return std::unexpected(CninfoBackfillError{std::move(text)});
}

// The one layout for JSON files. write_json and stage_json both digest this text, so the same
// value gives the same digest by either way.
std::string indented(const json::Value& value) { return json::write_indented(value, 2); }

}  // namespace

// The counterpart of write_json and stage_json, which digest the text before they add its final
// newline. Dropping one newline here gives their digest back from the file as read: "{}\n" digests
// as "{}". Just one is dropped, so "{}\n\n" gives another digest.
std::string file_digest(std::string_view file_text) {
  if (file_text.ends_with('\n')) file_text.remove_suffix(1);
  return ashare::digest::sha256_digest(file_text);
}

// Returns the digest of the text without the final newline, the value file_digest finds for the
// finished file.
BackfillResult<std::string> write_json(const std::string& path, const json::Value& value) {
  const std::string text = indented(value);
  if (auto written = fs::write_file_atomic(path, text + "\n", file_mode); !written)
    return fail("Kestrane CNInfo backfill JSON write failed: " + written.error().message());
  return ashare::digest::sha256_digest(text);
}

// The label names what is being read and goes into the error text. Bytes that are not valid UTF-8
// count as a failed read, so callers get text they can parse.
BackfillResult<std::string> read_text(const std::string& path, std::string_view label) {
  const std::string prefix = "Kestrane CNInfo backfill " + std::string(label) + " read failed: ";
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(prefix + bytes.error().message());
  if (!tessary::text::valid_utf8(*bytes)) return fail(prefix + path + ": file is not valid UTF-8");
  return std::move(*bytes);
}

// The bytes go out unchanged, with no newline added, so a document's digest is that of its plain
// bytes and file_digest is not meant for it.
BackfillResult<void> write_bytes(const std::string& path, std::string_view bytes) {
  if (auto written = fs::write_file_atomic(path, bytes, file_mode); !written)
    return fail("Kestrane CNInfo backfill document write failed: " + written.error().message());
  return {};
}

// A test that could not be made is an error, not false; otherwise a caller would take an
// unreadable path for a missing file and fetch it again.
BackfillResult<bool> path_exists(const std::string& path) {
  auto exists = fs::path_exists(path, fs::ThroughFile::Fails);
  if (!exists) return fail("Kestrane CNInfo backfill path check failed: " + exists.error().message());
  return *exists;
}

BackfillResult<void> ensure_directory(const std::string& path) {
  auto exists = path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  // A path that exists is left as it is, its mode included; directory_mode applies to what is made
  // here.
  if (*exists) return {};
  if (auto made = fs::make_directories(path, directory_mode); !made)
    return fail("Kestrane CNInfo backfill directory creation failed: " + made.error().message());
  return {};
}

// The first half of a write in two steps. The text goes to a pending name, the caller commits the
// digest, and publish then gives the file its real name. A failure in between leaves the real name
// as it was.
BackfillResult<StagedJson> stage_json(const std::string& path, const json::Value& value) {
  StagedJson staged{path, fs::pending_path(path), {}};
  const std::string text = indented(value);
  if (auto written = fs::write_file_atomic(staged.staged_path, text + "\n", file_mode); !written)
    return fail("Kestrane CNInfo backfill JSON write failed: " + written.error().message());
  // Set after the write succeeded, from the text without its newline.
  staged.digest = ashare::digest::sha256_digest(text);
  return staged;
}

// Must follow the commits of the staged digest. If the rename fails after a commit, the ledger is
// ahead of the file; the facts step notices this by comparing digests and fetches again.
BackfillResult<void> publish(const StagedJson& staged) {
  if (auto renamed = fs::rename_file(staged.staged_path, staged.path); !renamed)
    return fail("Kestrane CNInfo backfill JSON write failed: " + renamed.error().message());
  return {};
}

// ---- Options and selection ----------------------------------------------------------

std::optional<FactsMode> parse_facts_mode(std::string_view text) {
  // The match is exact: "Core" or "core " gives no mode.
  if (text == "none") return FactsMode::None;
  if (text == "core") return FactsMode::Core;
  if (text == "all") return FactsMode::All;
  return std::nullopt;
}

std::string_view facts_mode_name(FactsMode mode) {
  switch (mode) {
    case FactsMode::None:
      return "none";
    case FactsMode::Core:
      return "core";
    case FactsMode::All:
      // Leaves the switch for the return below, so the function has a value to return on every
      // path while the switch still names each mode.
      break;
  }
  return "all";
}

json::Decoded<FactsMode> FactsModeCodec::read(const json::Value& value, std::string_view path) const {
  auto name = json::read_string(value, path);
  if (!name) return std::unexpected(std::move(name.error()));
  if (const std::optional<FactsMode> mode = parse_facts_mode(*name)) return *mode;
  return std::unexpected(json::DecodeError{std::string(path), "FactsMode::from_json: expected none, core or all"});
}

// Maps the stored word to a bool, true for "complete". Any other word is a decode error and is not
// taken for partial.
json::Decoded<bool> DisclosureStateCodec::read(const json::Value& value, std::string_view path) const {
  auto state = json::read_string(value, path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == "complete") return true;
  if (*state == "partial") return false;
  return std::unexpected(
      json::DecodeError{std::string(path), "DisclosureState::from_json: expected complete or partial"});
}

bool valid_cohort_symbol(std::string_view symbol) noexcept {
  // Two letters of market and six characters of code: "sh600000" passes "600000" on. The size is
  // tested first, so substr(2) cannot go out of range.
  if (symbol.size() != 8 || !(symbol.starts_with("sh") || symbol.starts_with("sz"))) return false;
  return evidence::valid_security_code(symbol.substr(2));
}

// Gives the symbols in the order of the candidates. One bad candidate refuses the whole selection,
// and the error names the first one found.
BackfillResult<BackfillSelection> selection_symbols(const json::Value& selection) {
  // A selection that is not an object gives a null pointer too, and so the same error as a missing
  // contract.
  const json::Value* contract = selection.is_object() ? selection.find("contract") : nullptr;
  if (contract == nullptr || !contract->is_string())
    return fail("Kestrane CNInfo backfill selection must declare its contract");
  if (contract->as_string() != cohort_contract && contract->as_string() != queue_contract)
    return fail("Kestrane CNInfo backfill rejects non-basic-filter selection contract: " +
                std::string(contract->as_string()));
  const json::Value* candidates = selection.find("candidates");
  if (candidates == nullptr || !candidates->is_array())
    return fail("Kestrane CNInfo backfill selection must contain candidates");
  const json::Array& list = candidates->as_array();
  // Both ends are allowed: 1 and 100 names pass, 0 and 101 are refused.
  if (list.empty() || list.size() > 100) return fail("Kestrane CNInfo backfill selection must contain 1 to 100 names");

  BackfillSelection out{std::string(contract->as_string()), {}};
  for (const json::Value& candidate : list) {
    const json::Value* symbol = candidate.is_object() ? candidate.find("symbol") : nullptr;
    if (symbol == nullptr || !symbol->is_string()) return fail("Kestrane CNInfo backfill candidate is missing symbol");
    const std::string text(symbol->as_string());
    // A repeat is refused like a malformed symbol: the cohort is never shortened.
    if (!valid_cohort_symbol(text) || std::find(out.symbols.begin(), out.symbols.end(), text) != out.symbols.end())
      return fail("Kestrane CNInfo backfill candidate symbol is invalid: " + text);
    out.symbols.push_back(text);
  }
  return out;
}

}  // namespace ashare::cninfo_backfill
