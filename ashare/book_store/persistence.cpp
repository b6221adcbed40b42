// Storing and reading records below the book root.
//
// Containment follows the book's rule: the real path of a record's directory
// must be the real book root or lie below it, so a symbolic link inside the
// book is followed only when its target stays inside. On top of that the
// directories are walked by descriptor from the real root down, never
// following a link the walk has not checked, so a directory swapped for a link
// after its check cannot lead a write out of the book.
#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "ashare/book_store/book_store.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/pathx/pathx.hpp"
#include "tessary/text/text.hpp"

namespace ashare::book_store {

namespace json = tessary::json;
namespace fs = tessary::fs;
namespace pathx = tessary::pathx;

namespace {

constexpr mode_t directory_mode = 0755;
constexpr mode_t record_mode = 0644;
// Far above any record the service writes (a runner result is capped at
// 64 MiB of output); a file beyond it is no record of this book.
constexpr std::size_t record_byte_cap = std::size_t{1} << 30;

QuilloryRecordError invalid(std::string text) {
  return QuilloryRecordError{QuilloryRecordError::Kind::InvalidRecord, std::move(text)};
}

QuilloryRecordError platform(const fs::FsError& error) {
  return QuilloryRecordError{QuilloryRecordError::Kind::FileSystem, error.text};
}

QuilloryRecordError outside_root() { return invalid("relative_path resolves outside the Quillory root"); }

BookResult<void> check_book_root(std::string_view book_root) {
  if (tessary::text::is_blank(book_root) || !pathx::is_absolute(book_root))
    return std::unexpected(invalid("book_root must be an absolute Quillory path"));
  return {};
}

// Both are real paths, so both begin with one "/".
bool path_is_within(std::string_view real_root, std::string_view candidate) {
  const std::string r = pathx::relative(real_root, candidate);
  if (r == ".") return true;
  return !(pathx::is_absolute(r) || r == ".." || r.starts_with("../") || r.starts_with("..\\"));
}

struct OpenDirectory {
  fs::FileDescriptor fd;
  std::string real_path;
};

enum class Walk { Create, Read };

// Opens the directory `segments` below the real root, one level at a time,
// without following any link it has not resolved and checked itself. With
// Walk::Read a missing directory gives none; with Walk::Create it is made.
BookResult<std::optional<OpenDirectory>> open_below(const std::string& real_root, const std::vector<std::string_view>& segments,
                                                    Walk walk, bool follow_links = true) {
  auto root = fs::open_directory(real_root);
  if (!root) return std::unexpected(platform(root.error()));
  OpenDirectory current{std::move(*root), real_root};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const std::string label = pathx::join(current.real_path, segment);
    auto kind = fs::entry_kind_at(current.fd.get(), segment, label);
    if (!kind) return std::unexpected(platform(kind.error()));

    if (*kind == fs::EntryKind::Missing) {
      if (walk == Walk::Read) return std::optional<OpenDirectory>{};
      // The holder is the current directory, inside the real root by the
      // walk itself. One that another task creates meanwhile is as good.
      auto made = fs::make_directory_at(current.fd.get(), segment, directory_mode, label);
      if (!made) return std::unexpected(platform(made.error()));
      kind = fs::entry_kind_at(current.fd.get(), segment, label);
      if (!kind) return std::unexpected(platform(kind.error()));
    }

    if (*kind == fs::EntryKind::SymbolicLink && follow_links) {
      auto target = fs::real_path(label);
      if (!target) {
        if (walk == Walk::Read && target.error().code == ENOENT) return std::optional<OpenDirectory>{};
        return std::unexpected(platform(target.error()));
      }
      if (!path_is_within(real_root, *target)) return std::unexpected(outside_root());
      // The target is a real path below the root: walk to it afresh, this
      // time refusing every link, then go on below it.
      const std::string from_root = pathx::relative(real_root, *target);
      std::vector<std::string_view> rest;
      if (from_root != ".") rest = pathx::split(from_root);
      auto resolved = open_below(real_root, rest, Walk::Read, false);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (!*resolved) return std::unexpected(platform(fs::FsError{fs::FsError::Kind::Open, *target, ENOENT,
                                                                  *target + ": No such file or directory"}));
      current = std::move(**resolved);
      continue;
    }

    // A directory (or anything else, which the open refuses as the platform
    // does): opened without following, so a link put there since the check
    // fails here instead of being followed.
    auto next = fs::open_directory_at(current.fd.get(), segment, label);
    if (!next) return std::unexpected(platform(next.error()));
    current = OpenDirectory{std::move(*next), label};
  }
  return std::optional<OpenDirectory>{std::move(current)};
}

// The record file's directory segments below the book root. The record-path
// rule has already refused ".", ".." and blank segments.
std::vector<std::string_view> directory_segments(std::string_view relative_path) {
  std::vector<std::string_view> segments = pathx::split(relative_path);
  segments.pop_back();
  return segments;
}

// The record stored under `name` in the directory, or none when no file is
// there. The name itself is never followed: a link there fails the read.
BookResult<std::optional<QuilloryRecord>> existing_record(const OpenDirectory& directory, std::string_view name) {
  const std::string label = pathx::join(directory.real_path, name);
  auto present = fs::path_exists_at(directory.fd.get(), name, label);
  if (!present) return std::unexpected(platform(present.error()));
  if (!*present) return std::optional<QuilloryRecord>{};
  auto bytes = fs::read_file_at(directory.fd.get(), name, label, record_byte_cap);
  if (!bytes) return std::unexpected(platform(bytes.error()));
  auto decode_failure = [](std::string text) {
    return std::unexpected(QuilloryRecordError{QuilloryRecordError::Kind::Decode, std::move(text)});
  };
  if (!tessary::text::valid_utf8(*bytes)) return decode_failure(label + ": not valid UTF-8");
  auto value = json::parse(*bytes, json::default_max_depth);
  if (!value) return decode_failure(label + ": " + value.error().message);
  auto record = json::from_json<QuilloryRecord>(*value, "");
  if (!record) return decode_failure(label + ": " + record.error().message);
  return std::optional<QuilloryRecord>{std::move(*record)};
}

BookResult<QuilloryPersistenceReceipt> compare(const QuilloryRecord& stored, const QuilloryRecord& offered) {
  if (stored.idempotency_key == offered.idempotency_key && stored.content_digest == offered.content_digest)
    return receipt(offered, QuilloryPersistenceStatus::IdempotentReplay);
  return std::unexpected(QuilloryRecordError{QuilloryRecordError::Kind::RecordConflict, offered.relative_path});
}

}  // namespace

BookResult<QuilloryPersistenceReceipt> persist_quillory_record(std::string_view book_root, const QuilloryRecord& record) {
  if (auto ok = check_book_root(book_root); !ok) return std::unexpected(ok.error());
  // Records decoded from files never come here, but a path that escaped its
  // rule must not reach the walk.
  if (auto ok = validate_record_path(record.relative_path); !ok) return std::unexpected(ok.error());

  auto root_present = fs::path_exists(book_root, fs::ThroughFile::Fails);
  if (!root_present) return std::unexpected(platform(root_present.error()));
  if (!*root_present) {
    if (auto made = fs::make_directories(book_root, directory_mode); !made) return std::unexpected(platform(made.error()));
  }
  auto real_root = fs::real_path(book_root);
  if (!real_root) return std::unexpected(platform(real_root.error()));

  auto directory = open_below(*real_root, directory_segments(record.relative_path), Walk::Create);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const std::string_view name = pathx::basename(record.relative_path);

  auto stored = existing_record(**directory, name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return compare(**stored, record);

  const std::string text = json::write_indented(json::to_json(record), 2) + "\n";
  // Whole or absent: written to a temporary name, flushed, then linked into
  // place, which fails instead of replacing a file that appeared meanwhile.
  auto written = fs::write_file_exclusive_at((*directory)->fd.get(), (*directory)->real_path, name, text, record_mode);
  if (written) return receipt(record, QuilloryPersistenceStatus::Persisted);
  if (written.error().kind != fs::FsError::Kind::Exists) return std::unexpected(platform(written.error()));
  // Another writer took the name first: its record decides.
  auto again = existing_record(**directory, name);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return compare(**again, record);
  return std::unexpected(platform(written.error()));
}

BookResult<std::optional<QuilloryRecord>> read_quillory_record(std::string_view book_root, std::string_view relative_path) {
  if (auto ok = validate_record_path(relative_path); !ok) return std::unexpected(ok.error());
  if (auto ok = check_book_root(book_root); !ok) return std::unexpected(ok.error());
  auto root_present = fs::path_exists(book_root, fs::ThroughFile::Fails);
  if (!root_present) return std::unexpected(platform(root_present.error()));
  if (!*root_present) return std::optional<QuilloryRecord>{};
  auto real_root = fs::real_path(book_root);
  if (!real_root) return std::unexpected(platform(real_root.error()));
  auto directory = open_below(*real_root, directory_segments(relative_path), Walk::Read);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (!*directory) return std::optional<QuilloryRecord>{};
  return existing_record(**directory, pathx::basename(relative_path));
}

}  // namespace ashare::book_store
