// The record book: the service's directory of JSON records (workflow-run
// requests and results, pack-tool results). A record is an envelope of
// identities, its place in the book, the caller's idempotency key and time of
// recording, a free payload and a content digest over all of these.
//
// Storing is idempotent: the same key and digest at an occupied path is a
// replay, anything else there a conflict, and a stored file is never changed.
// Both storing and reading stay inside the book root by comparing real paths
// and by walking the record's directories without following symbolic links,
// so a link inside the book cannot carry a record outside it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::book_store {

inline constexpr std::string_view record_contract = "kestrane.quillory-record.v1";
inline constexpr std::string_view record_pack_id = "kestrane";

enum class QuilloryRecordErrorKind {
  InvalidRecord,   // a rule of the book refused the record or the path
  RecordConflict,  // `text` is the relative path whose stored file disagrees
  Decode,          // a stored file that is not a record
  FileSystem,      // a platform failure, with the platform's text
};
using QuilloryRecordError = evidence::Error<QuilloryRecordErrorKind>;

template <class T>
using BookResult = std::expected<T, QuilloryRecordError>;

// The nine members the content digest covers, in order.
struct QuilloryRecordBody {
  std::string contract;
  std::string pack_id;
  std::string record_id;
  std::string schema_id;
  std::string run_id;
  std::string relative_path;
  std::string idempotency_key;
  std::string recorded_at;
  tessary::json::Value payload;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = QuilloryRecordBody;
    return json::describe("QuilloryRecordBody", json::field("contract", &R::contract),
                          json::field("pack_id", &R::pack_id), json::field("record_id", &R::record_id),
                          json::field("schema_id", &R::schema_id), json::field("run_id", &R::run_id),
                          json::field("relative_path", &R::relative_path),
                          json::field("idempotency_key", &R::idempotency_key),
                          json::field("recorded_at", &R::recorded_at), json::field("payload", &R::payload));
  }
  friend bool operator==(const QuilloryRecordBody&, const QuilloryRecordBody&) = default;
};

// The body and its digest: the ten fields in order. Reading checks only the
// keys and their types: no rule, no digest.
struct QuilloryRecord : QuilloryRecordBody {
  std::string content_digest;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    return std::apply(
        [](auto... body) {
          return json::describe("QuilloryRecord", body...,
                                json::field("content_digest", &QuilloryRecord::content_digest));
        },
        QuilloryRecordBody::json_description().items);
  }
  friend bool operator==(const QuilloryRecord&, const QuilloryRecord&) = default;
};

enum class QuilloryPersistenceStatus { Persisted, IdempotentReplay };

// A persistence status as its name ("Persisted", "IdempotentReplay").
struct PersistenceStatusCodec {
  using type = QuilloryPersistenceStatus;
  tessary::json::Value write(QuilloryPersistenceStatus status) const;
  tessary::json::Decoded<QuilloryPersistenceStatus> read(const tessary::json::Value& value,
                                                         std::string_view path) const;
  QuilloryPersistenceStatus sample() const { return QuilloryPersistenceStatus::IdempotentReplay; }  // not the default
};

struct QuilloryPersistenceReceipt {
  QuilloryPersistenceStatus status;
  std::string record_id;
  std::string relative_path;
  std::string content_digest;
  std::string idempotency_key;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = QuilloryPersistenceReceipt;
    return json::describe("QuilloryPersistenceReceipt", json::field("status", &R::status, PersistenceStatusCodec{}),
                          json::field("record_id", &R::record_id), json::field("relative_path", &R::relative_path),
                          json::field("content_digest", &R::content_digest),
                          json::field("idempotency_key", &R::idempotency_key));
  }
  friend bool operator==(const QuilloryPersistenceReceipt&, const QuilloryPersistenceReceipt&) = default;
};

// ---- Rules and records --------------------------------------------------------

// The identity rule: trimmed of space, tab, LF and CR, 1 to 160 UTF-16 units of
// ASCII letters, digits and "-", ".", ":", "@", "_". The value itself keeps its
// surrounding whitespace.
[[nodiscard]] BookResult<void> validate_identity(std::string_view field, std::string_view value);

// The record-path rule: a relative path below one of the accepted roots, ending
// in ".json", at most 512 units, without "//", "\\", "%", surrounding
// whitespace, or a ".", ".." or blank segment.
[[nodiscard]] BookResult<void> validate_record_path(std::string_view relative_path);

// True when the path begins with "raw/", "snapshots/", "records/",
// "evaluations/" or "deliveries/".
bool accepted_record_root(std::string_view relative_path) noexcept;

// The body of a record with these members: what the content digest covers.
tessary::json::Value record_body(std::string_view record_id, std::string_view schema_id, std::string_view run_id,
                                 std::string_view relative_path, std::string_view idempotency_key,
                                 std::string_view recorded_at, const tessary::json::Value& payload);

// Checks the identities, the path and the time of recording, and digests the
// compact text of the body. A body holding a lone surrogate (which has no UTF-8
// form) is refused.
[[nodiscard]] BookResult<QuilloryRecord> quillory_record(std::string_view record_id, std::string_view schema_id,
                                                         std::string_view run_id, std::string_view relative_path,
                                                         std::string_view idempotency_key,
                                                         std::string_view recorded_at, tessary::json::Value payload);

QuilloryPersistenceReceipt receipt(const QuilloryRecord& record, QuilloryPersistenceStatus status);

// ---- Persistence --------------------------------------------------------------
// Blocking file-system work; the service runs these off its event loop.

// Stores a record built by `quillory_record` below the book root (an absolute
// path, created when missing). The file is written whole to a temporary name,
// flushed, and linked into place, so it is either whole or absent and an
// existing record is never replaced.
[[nodiscard]] BookResult<QuilloryPersistenceReceipt> persist_quillory_record(std::string_view book_root,
                                                                             const QuilloryRecord& record);

// Reads the record at a relative path; none when the book root, the record's
// directory or its file does not exist.
[[nodiscard]] BookResult<std::optional<QuilloryRecord>> read_quillory_record(std::string_view book_root,
                                                                             std::string_view relative_path);

}  // namespace ashare::book_store
