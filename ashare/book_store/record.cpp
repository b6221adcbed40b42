// Records, their rules, digests and JSON forms: pure functions over values.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "ashare/book_store/book_store.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/pathx/pathx.hpp"
#include "tessary/text/text.hpp"

namespace ashare::book_store {

namespace json = tessary::json;
namespace text = tessary::text;

namespace {

// Both limits are inclusive and count UTF-16 units, not bytes. An identity is measured after
// trimming, a path as given.
constexpr std::size_t identity_max_units = 160;
constexpr std::size_t record_path_max_units = 512;
// The closing slash is part of the match, so recordsx/a.json is refused, and so is Records/a.json,
// since case counts.
constexpr std::array<std::string_view, 5> accepted_roots = {"raw/", "snapshots/", "records/", "evaluations/",
                                                            "deliveries/"};

QuilloryRecordError invalid(std::string text) {
  return QuilloryRecordError{QuilloryRecordError::Kind::InvalidRecord, std::move(text)};
}

// Explicit ranges keep the answer independent of the locale. A byte of 0x80 or above matches none
// of them, whether char is signed or not.
bool identity_character(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == ':' || c == '@' || c == '_';
}

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when a string anywhere in the value (member names included) holds a
// lone surrogate kept by the JSON reader.
bool holds_lone_surrogate(const json::Value& value) {
  // The recursion goes as deep as the value is nested, and stops at the first string that holds
  // one.
  switch (value.kind()) {
    case json::Value::Kind::String:
      return text::holds_surrogate(value.as_string());
    case json::Value::Kind::Array:
      for (const json::Value& item : value.as_array())
        if (holds_lone_surrogate(item)) return true;
      return false;
    case json::Value::Kind::Object:
      for (const json::Member& m : value.as_object())
        if (text::holds_surrogate(m.name) || holds_lone_surrogate(m.value)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

// Only the trimmed view is checked and nothing is handed back, so a caller that stores the value
// keeps its outer spaces: " id " passes and stays " id ". The field name serves only for the
// message.
BookResult<void> validate_identity(std::string_view field, std::string_view value) {
  const std::string_view checked = text::trim_blank(value);
  // Length comes first, so a blank value is reported as too short and not as holding a bad
  // character.
  if (checked.empty() || text::utf16_length(checked) > identity_max_units)
    return std::unexpected(invalid(std::string(field) + " must contain 1 to 160 characters"));
  // Every allowed character is ASCII, so any byte of a multi-byte character
  // (and a kept lone surrogate) is refused at its first byte.
  for (char c : checked)
    if (!identity_character(c)) return std::unexpected(invalid(std::string(field) + " contains an unsafe character"));
  return {};
}

// A test of the prefix alone: "records/" passes here, and validate_record_path refuses it for
// lacking the .json ending.
bool accepted_record_root(std::string_view relative_path) noexcept {
  for (std::string_view root : accepted_roots)
    if (relative_path.starts_with(root)) return true;
  return false;
}

// Applies two groups of rules with a message each: the form of the whole path first, then its
// segments. A path that passes has at least two segments, an accepted root and a file name, which
// the storing code relies on when it drops the last one to get the directories.
BookResult<void> validate_record_path(std::string_view path) {
  // The test for an empty path must stay first, because front() and back() are undefined on an
  // empty view. Whitespace is looked for at the two ends only, so records/runs/ x .json is
  // accepted.
  const bool outside = path.empty() || is_whitespace(path.front()) || is_whitespace(path.back()) ||
                       text::utf16_length(path) > record_path_max_units || tessary::pathx::is_absolute(path) ||
                       path.find('\\') != std::string_view::npos || path.find('%') != std::string_view::npos ||
                       path.find("//") != std::string_view::npos || !path.ends_with(".json") ||
                       !accepted_record_root(path);
  if (outside) return std::unexpected(invalid("relative_path is outside Kestrane Quillory roots"));
  // A path such as records/../x.json has a good root and ending and gets this far; only the look
  // at each segment stops it.
  for (std::string_view segment : tessary::pathx::split(path)) {
    if (segment == "." || segment == ".." || text::is_blank(segment))
      return std::unexpected(invalid("relative_path contains an unsafe segment"));
  }
  return {};
}

// Gives the body without content_digest, the value whose compact form is digested. It applies no
// rules to its arguments, unlike quillory_record.
json::Value record_body(std::string_view record_id, std::string_view schema_id, std::string_view run_id,
                        std::string_view relative_path, std::string_view idempotency_key,
                        std::string_view recorded_at, const json::Value& payload) {
  return json::to_json(QuilloryRecordBody{std::string(record_contract), std::string(record_pack_id),
                                          std::string(record_id), std::string(schema_id), std::string(run_id),
                                          std::string(relative_path), std::string(idempotency_key),
                                          std::string(recorded_at), payload});
}

// The first broken rule decides the error, so the order of the checks is visible to callers: the
// idempotency key is checked before the path, although it comes after it in the parameters.
BookResult<QuilloryRecord> quillory_record(std::string_view record_id, std::string_view schema_id,
                                           std::string_view run_id, std::string_view relative_path,
                                           std::string_view idempotency_key, std::string_view recorded_at,
                                           json::Value payload) {
  if (auto ok = validate_identity("record_id", record_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity("schema_id", schema_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity("run_id", run_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity("idempotency_key", idempotency_key); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_record_path(relative_path); !ok) return std::unexpected(ok.error());
  if (text::is_blank(recorded_at)) return std::unexpected(invalid("recorded_at must not be blank"));
  // The digest is over UTF-8, which a lone surrogate does not have; the
  // identities cannot hold one once their rule passed.
  if (text::holds_surrogate(relative_path) || text::holds_surrogate(recorded_at) || holds_lone_surrogate(payload))
    return std::unexpected(invalid("record body holds a lone surrogate"));

  // Values are stored exactly as passed, with any spaces around an identity, and so they enter the
  // digest.
  QuilloryRecord record;
  record.contract = record_contract;
  record.pack_id = record_pack_id;
  record.record_id = record_id;
  record.schema_id = schema_id;
  record.run_id = run_id;
  record.relative_path = relative_path;
  record.idempotency_key = idempotency_key;
  record.recorded_at = recorded_at;
  record.payload = std::move(payload);
  // Viewing the record as its body leaves content_digest out of the JSON, so the digest does not
  // cover itself. Every body field has to be set before this point, the payload included, since it
  // was moved into the record.
  const QuilloryRecordBody& body = record;
  record.content_digest = digest::sha256_digest(json::write_compact(json::to_json(body)));
  return record;
}

// These names are what read accepts. Any status other than Persisted is written as
// IdempotentReplay, so a further status needs a branch in both methods.
json::Value PersistenceStatusCodec::write(QuilloryPersistenceStatus status) const {
  return json::Value(status == QuilloryPersistenceStatus::Persisted ? "Persisted" : "IdempotentReplay");
}

json::Decoded<QuilloryPersistenceStatus> PersistenceStatusCodec::read(const json::Value& value,
                                                                      std::string_view path) const {
  // A value that is not a string fails here with the reader's own error; the names below are
  // matched exactly, case included.
  json::Decoded<std::string> name = json::read_string(value, path);
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name == "Persisted") return QuilloryPersistenceStatus::Persisted;
  if (*name == "IdempotentReplay") return QuilloryPersistenceStatus::IdempotentReplay;
  return std::unexpected(
      json::DecodeError{std::string(path), "QuilloryPersistenceStatus::from_json: unknown status " + *name});
}

// Copies its fields from the record it is given. For a replay that is the offered record, whose
// key and digest have just been found equal to the stored ones.
QuilloryPersistenceReceipt receipt(const QuilloryRecord& record, QuilloryPersistenceStatus status) {
  return QuilloryPersistenceReceipt{status, record.record_id, record.relative_path, record.content_digest,
                                    record.idempotency_key};
}

}  // namespace ashare::book_store
