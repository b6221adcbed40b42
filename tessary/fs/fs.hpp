// The file layer every program and package goes through: an owned file
// descriptor, whole-file reads, whole-file writes that are atomic, and
// directory creation. Every failure is a value carrying the platform's own
// error text (strerror); nothing here prints or ends the process.
//
// A file written here is either absent, whole as before or whole as after,
// whatever happens part-way (a crash, a full disk, a kill): the bytes go to a
// temporary file in the same directory, reach the disk (fsync), and only then
// take the file's name (rename, or link where an existing file must never be
// replaced), after which the directory itself is flushed. A writer killed in
// between leaves its temporary (".<name>.<pid>.<n>.tmp"); every write removes
// those in its directory whose process no longer runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::fs {

struct FsError {
  enum class Kind {
    Open,      // the file could not be opened
    Read,      // reading failed
    TooLarge,  // the file holds more bytes than the caller's cap
    Create,    // a temporary file or a directory could not be created
    Write,     // writing failed
    Sync,      // the written bytes could not be flushed to the disk
    Close,     // closing the written file failed
    Rename,    // the temporary file could not take the file's name
    Link,      // the temporary file could not be linked to the file's name
    Exists,    // the file is already there and must not be replaced
    Examine,   // a part of a directory path could not be examined (stat)
  };
  Kind kind;
  std::string path;    // the file or directory the failed call named
  int code = 0;        // errno of the failed call; 0 for TooLarge
  std::string text;    // the whole message (see each function)

  const std::string& message() const noexcept { return text; }
  // The platform's text for `code` ("No such file or directory"); "" for 0.
  std::string reason() const;

  friend bool operator==(const FsError&, const FsError&) = default;
};

template <class T>
using FsResult = std::expected<T, FsError>;

// An owned file descriptor, closed when it goes (a close failure there is
// lost; call close() where it matters). Move-only.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes now; the errno of a failed close(2), or 0. Idempotent.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added. Failure: Open, "<path>: <reason>".
[[nodiscard]] FsResult<FileDescriptor> open_file(std::string_view path, int flags, mode_t mode = 0);

// Reads `fd` to its end (retrying interrupted reads); the descriptor stays
// open. With a cap, at most cap + 1 bytes are ever read, so a source of any
// size costs at most that much: more than `cap` bytes fail with TooLarge
// "<name>: more than <cap> bytes". A failed read is Read "<name>: <reason>".
// `name` only labels the messages (a path, or "standard input").
[[nodiscard]] FsResult<std::string> read_descriptor(int fd, std::string_view name,
                                                    std::optional<std::size_t> cap = std::nullopt);

// The whole file, read as read_descriptor does. Open and read failures are
// "<path>: <reason>" (a directory fails its read: "<path>: Is a directory").
[[nodiscard]] FsResult<std::string> read_file(std::string_view path, std::optional<std::size_t> cap = std::nullopt);

// The process id in the name of a temporary of this layer,
// ".<name>.<pid>.<n>.tmp" (a non-empty name, a positive pid of at most nine
// digits, a counter of digits), or nothing for any other name.
std::optional<pid_t> temporary_writer(std::string_view leaf);

// Writes `bytes` as the whole file at `path`, replacing any file there, with
// permission bits `mode` (less the process umask) for a file it creates. The
// temporary file is ".<name>.<pid>.<n>.tmp" beside it and is removed on every
// failure. Messages: "cannot create <temporary>: <reason>", "cannot write
// <temporary>: ...", "cannot flush <temporary>: ...", "cannot close
// <temporary>: ...", "cannot rename <temporary> to <path>: ...". Once the file
// has its name the directory is flushed; a directory that cannot be flushed
// costs only the durability of the rename and is not reported.
[[nodiscard]] FsResult<void> write_file_atomic(std::string_view path, std::string_view bytes, mode_t mode);

// As write_file_atomic, but an existing file at `path` is never replaced: the
// name is taken with link(2), which fails when it is there. That failure is
// Exists "cannot link <temporary> to <path>: File exists" and leaves the
// existing file untouched; other link failures are Link with the same form.
[[nodiscard]] FsResult<void> write_file_exclusive(std::string_view path, std::string_view bytes, mode_t mode);

// Gives the file at `from` the name `to` in one step (rename(2); a file at
// `to` is replaced), then flushes the directory of `to`, as a file written
// whole to a name of its own takes its final name once something else it
// belongs with is done. Both names must be in one file system. Failure: Rename
// "cannot rename <from> to <to>: <reason>".
[[nodiscard]] FsResult<void> rename_file(std::string_view from, std::string_view to);

// The name a file waits under beside its own until rename_file gives it that
// one: ".<name>.pending" in the same directory. One fixed name per file, so a
// leftover of a run that stopped in between is replaced by the next write.
std::string pending_path(std::string_view path);

// What a part of a path that is no directory (ENOTDIR) means to a caller:
// nothing there, or a failed test (for a caller whose root must be a
// directory, so that a regular file in its place is a fault to report).
enum class ThroughFile { NothingThere, Fails };

// Whether anything (a file, a directory, ...) is at `path`, by stat(2),
// following symbolic links. False when the platform reports that there is
// nothing there (ENOENT, or ENOTDIR: a part of the path is no directory, unless
// `through_file` is Fails); any other failure tells nothing and is Examine
// "cannot examine <path>: <reason>".
[[nodiscard]] FsResult<bool> path_exists(std::string_view path,
                                         ThroughFile through_file = ThroughFile::NothingThere);

// Creates `path` and its missing parents, each with `mode` (less the umask).
// A part that exists is taken as it is, whatever its kind, so a file at
// `path` itself passes here and fails the first write into it. Failures name
// the part that failed: Examine "cannot examine <part>: <reason>", Create
// "cannot create <part>: <reason>"; an empty path names no directory and is
// Create "cannot create : No such file or directory".
[[nodiscard]] FsResult<void> make_directories(std::string_view path, mode_t mode);

// The names in a directory, "." and ".." left out, in the order the system
// gives them. Failures: Open or Read "<path>: <reason>".
[[nodiscard]] FsResult<std::vector<std::string>> list_directory(std::string_view path);

// The absolute path with every symbolic link, "." and ".." resolved
// (realpath). Failure: Examine "cannot resolve <path>: <reason>".
[[nodiscard]] FsResult<std::string> real_path(std::string_view path);

// ---- Below a directory held open ------------------------------------------
// Callers that must not be led elsewhere by a symbolic link swapped in along
// a path walk it one directory at a time with these. `label` names the entry
// in messages (its path as the caller knows it).

enum class EntryKind { Missing, Directory, SymbolicLink, Other };

// A directory, for walking below it. Failure: Open "<path>: <reason>".
[[nodiscard]] FsResult<FileDescriptor> open_directory(std::string_view path);

// The directory `name` in `directory_fd`, never through a symbolic link
// (a link there fails: "<label>: Not a directory").
[[nodiscard]] FsResult<FileDescriptor> open_directory_at(int directory_fd, std::string_view name,
                                                         std::string_view label);

// What `name` in `directory_fd` is, a symbolic link not followed. Failure:
// Examine "cannot examine <label>: <reason>".
[[nodiscard]] FsResult<EntryKind> entry_kind_at(int directory_fd, std::string_view name, std::string_view label);

// path_exists for `name` in `directory_fd` (a symbolic link there is
// followed).
[[nodiscard]] FsResult<bool> path_exists_at(int directory_fd, std::string_view name, std::string_view label);

// Creates the directory `name` in `directory_fd` with `mode` (less the umask);
// one that is already there (made by someone else meanwhile) is taken as it
// is. Failure: Create "cannot create <label>: <reason>".
[[nodiscard]] FsResult<void> make_directory_at(int directory_fd, std::string_view name, mode_t mode,
                                               std::string_view label);

// The whole file `name` in `directory_fd`, read as read_descriptor does and
// never through a symbolic link ("<label>: Too many levels of symbolic links").
[[nodiscard]] FsResult<std::string> read_file_at(int directory_fd, std::string_view name, std::string_view label,
                                                 std::optional<std::size_t> cap = std::nullopt);

// write_file_exclusive into `directory_fd`: the temporary and the name are
// created in that directory itself, whatever happens to the path that led to
// it, and the directory is flushed through the descriptor. `directory` labels
// the messages as the directory's path.
[[nodiscard]] FsResult<void> write_file_exclusive_at(int directory_fd, std::string_view directory,
                                                     std::string_view name, std::string_view bytes, mode_t mode);

// The directory part of a path as written: "a/b" for "a/b/c", "." for "c",
// "/" for "/c".
std::string parent_directory(std::string_view path);

}  // namespace tessary::fs
