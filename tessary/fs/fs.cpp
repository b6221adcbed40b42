/*
 * Wraps the POSIX file calls so that failures come back as FsError values with errno and a
 * finished message. The whole-file writers all run through write_whole_at, which tidies the
 * directory, fills and flushes a temporary, and then renames or links it into place. Callers that
 * go by path pass AT_FDCWD and full paths, while the _at functions pass a held directory
 * descriptor and bare names. The file readers share read_descriptor. The state shared between
 * calls is one atomic counter for temporary names, and temporary_writer must be able to parse the
 * names that create_temporary builds.
 */
#include "tessary/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace tessary::fs {

namespace {

// read_descriptor keeps a buffer of this size, 65536 bytes, on the stack, so raising it raises the
// stack need of each thread that reads.
constexpr std::size_t read_chunk = 1 << 16;

std::string errno_text(int code) { return std::strerror(code); }

FsError failure(FsError::Kind kind, std::string path, int code, std::string text) {
  return FsError{kind, std::move(path), code, std::move(text)};
}

// "<what> <path>: <reason>", the form of every write-side message.
FsError write_failure(FsError::Kind kind, std::string_view what, const std::string& path, int code) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += errno_text(code);
  return failure(kind, path, code, std::move(text));
}

// Splits at the same last slash as parent_directory, so the two results together name the same
// file: "a/b/c" gives "a/b" and "c".
std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Without the root case, "/" and "x" would join to "//x".
std::string joined(const std::string& directory, std::string_view name) {
  if (directory == "/") return "/" + std::string(name);
  return directory + "/" + std::string(name);
}

// Two writers of one file in one process (tasks, threads) each get a
// temporary of their own; O_EXCL keeps one from ever opening another's.
std::atomic<unsigned> temporary_counter{0};

// Destroying this closes the descriptor but leaves the file on disk, so whoever holds one must
// unlink it on each way out.
struct Temporary {
  std::string path;  // for messages, and the name itself with AT_FDCWD
  std::string leaf;  // the name within its directory
  FileDescriptor fd;
};

// The temporary beside `name` in the directory that `directory_fd` opens
// (AT_FDCWD for the directory named by `directory` itself); `directory` labels
// the messages and, with AT_FDCWD, locates the file.
[[nodiscard]] FsResult<Temporary> create_temporary(int directory_fd, const std::string& directory,
                                                   std::string_view name, mode_t mode) {
  // For doc.json in process 42 the stem is ".doc.json.42." and a first leaf could be
  // ".doc.json.42.0.tmp". temporary_writer reads the pid back out of this form, so change the two
  // together.
  const std::string stem = "." + std::string(name) + "." + std::to_string(::getpid()) + ".";
  // Attempts 0 to 63 may move on after EEXIST and attempt 64 reports it, so at most 65 names are
  // tried.
  for (int attempt = 0;; ++attempt) {
    const std::string leaf = stem + std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    std::string path = joined(directory, leaf);
    // With a held descriptor the bare leaf must be used: a path with directories in it would be
    // walked again and could end outside the held directory.
    const std::string& at = directory_fd == AT_FDCWD ? path : leaf;
    const int fd = ::openat(directory_fd, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return Temporary{std::move(path), std::move(leaf), FileDescriptor(fd)};
    // A leftover of an earlier process that had this pid: take the next name.
    if (errno == EEXIST && attempt < 64) continue;
    return std::unexpected(write_failure(FsError::Kind::Create, "cannot create", path, errno));
  }
}

// all_of is true for an empty range, so the first test is what refuses an empty pid or counter, as
// in ".doc.json.42..tmp".
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A writer killed between creating its temporary and renaming it leaves the
// temporary behind, and nothing else would ever remove it: before writing into
// a directory, the temporaries of this layer's form whose process no longer
// runs are removed. One whose writer still runs (or whose pid has since been
// given to another process) stays; a failure here costs only the tidying and
// never the write.
void remove_stale_temporaries(int directory_fd, const std::string& directory) {
  // Opening "." gives a descriptor with a read position of its own, so listing does not move the
  // caller's directory_fd and closedir does not close it.
  const int listing_fd = directory_fd == AT_FDCWD
                             ? ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  // fdopendir takes the descriptor over; closedir closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing_fd), ::closedir);
  if (!stream) {
    ::close(listing_fd);
    return;
  }
  // readdir gives null both at the end and on an error; the two need not be told apart here, as
  // either one just ends the tidying.
  while (const dirent* entry = ::readdir(stream.get())) {
    const auto writer = temporary_writer(entry->d_name);
    // Signal 0 sends nothing and only tests whether the process exists. Success means it runs, and
    // EPERM means it runs under another user, so ESRCH alone lets the file be removed.
    if (!writer || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(stream.get()), entry->d_name, 0);
  }
}

// write may take fewer bytes than asked, so the loop goes on from the count written so far. Empty
// input makes no write call and succeeds.
[[nodiscard]] FsResult<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_failure(FsError::Kind::Write, "cannot write", path, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens the directory just to flush the new entry in it. Failures are dropped, because the file
// already has its name by then.
void sync_directory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Rename replaces a file at the target and uses up the temporary's name. Link fails if the target
// is there, and on success leaves two names for one file, so the temporary's name must then be
// unlinked.
enum class Placement { Rename, Link };

// The temporary file whole and on the disk, then in place as `name` in the
// directory that `directory_fd` opens (AT_FDCWD: the directory `directory`
// names). The temporary is removed on every path but a successful rename.
[[nodiscard]] FsResult<void> write_whole_at(int directory_fd, const std::string& directory, std::string_view name,
                                            const std::string& path, std::string_view bytes, mode_t mode,
                                            Placement placement) {
  // The name handed to the system calls, while `path` serves the messages. With a held descriptor
  // it stays a bare name, so that it resolves in that directory.
  const std::string target = directory_fd == AT_FDCWD ? path : std::string(name);
  // Temporaries of other threads survive this, since their pid is that of this running process.
  remove_stale_temporaries(directory_fd, directory);
  auto temporary = create_temporary(directory_fd, directory, name, mode);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  // Refers into `temporary`, as discard does, so `temporary` must stay in place until the last
  // unlink.
  const std::string& from_at = directory_fd == AT_FDCWD ? temporary->path : temporary->leaf;
  // The error is built before this runs, so the close and unlink here cannot change the errno it
  // reports.
  auto discard = [&](FsError error) -> FsResult<void> {
    (void)temporary->fd.close();
    ::unlinkat(directory_fd, from_at.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(temporary->fd.get(), bytes, temporary->path); !written) {
    return discard(std::move(written.error()));
  }
  // The flush must come before the name is taken; otherwise a crash could leave the final name on
  // a file whose bytes never reached the disk.
  if (::fsync(temporary->fd.get()) != 0) {
    return discard(write_failure(FsError::Kind::Sync, "cannot flush", temporary->path, errno));
  }
  // Some file systems report a failed write only at close, so this result still decides whether
  // the file may take its name. The close inside discard then does nothing, as the descriptor is
  // already given up.
  if (const int closed = temporary->fd.close(); closed != 0) {
    return discard(write_failure(FsError::Kind::Close, "cannot close", temporary->path, closed));
  }
  const std::string& from = temporary->path;
  if (placement == Placement::Rename) {
    // Rename swaps the name in one step, so another process opening the path gets the old file or
    // the new one and never finds a gap.
    if (::renameat(directory_fd, from_at.c_str(), directory_fd, target.c_str()) != 0) {
      return discard(write_failure(FsError::Kind::Rename, "cannot rename " + from + " to", path, errno));
    }
  } else {
    // linkat refuses an existing target within the call itself, which leaves no gap between a test
    // and the placing in which another writer could slip in.
    if (::linkat(directory_fd, from_at.c_str(), directory_fd, target.c_str(), 0) != 0) {
      // Saved at once, because it is used twice below and building the message strings may change
      // errno.
      const int code = errno;
      return discard(write_failure(code == EEXIST ? FsError::Kind::Exists : FsError::Kind::Link,
                                   "cannot link " + from + " to", path, code));
    }
    ::unlinkat(directory_fd, from_at.c_str(), 0);
  }
  // A held directory is flushed through its own descriptor, since its path may lead somewhere else
  // by now.
  if (directory_fd == AT_FDCWD) {
    sync_directory(directory);
  } else {
    ::fsync(directory_fd);
  }
  return {};
}

[[nodiscard]] FsResult<void> write_whole(std::string_view path, std::string_view bytes, mode_t mode,
                                         Placement placement) {
  // For a bare "doc" the parent is ".", so the temporary appears in messages as "./.doc.42.0.tmp"
  // while the target is still "doc".
  const std::string whole(path);
  return write_whole_at(AT_FDCWD, parent_directory(whole), base_name(whole), whole, bytes, mode, placement);
}

}  // namespace

// Works from the right, because the name itself may hold dots: ".a.b.42.7.tmp" is cut to
// "a.b.42.7", then loses the counter "7", and the digits after the next dot give pid 42.
std::optional<pid_t> temporary_writer(std::string_view leaf) {
  constexpr std::string_view suffix = ".tmp";
  // The size test comes first for two reasons: front() needs a character, and ".tmp" alone would
  // make the length below 4 - 1 - 4, which wraps round in an unsigned type.
  if (leaf.size() <= 1 + suffix.size() || leaf.front() != '.' || !leaf.ends_with(suffix)) return std::nullopt;
  std::string_view stem = leaf.substr(1, leaf.size() - 1 - suffix.size());  // "<name>.<pid>.<n>"
  const std::size_t counter_dot = stem.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(stem.substr(counter_dot + 1))) return std::nullopt;
  stem = stem.substr(0, counter_dot);
  const std::size_t pid_dot = stem.rfind('.');
  // No dot means there is no name before the pid, as in ".42.0.tmp"; a dot at 0 means the name is
  // empty, as in "..42.0.tmp".
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const std::string_view digits = stem.substr(pid_dot + 1);
  // Process ids have at most seven digits on Linux; nine still fit an int.
  if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  // Zero is refused because kill with pid 0 addresses the caller's process group, not one process.
  if (pid <= 0) return std::nullopt;
  return pid;
}

// TooLarge carries code 0, for which strerror would give a text that does not describe a failure.
std::string FsError::reason() const { return code == 0 ? std::string() : errno_text(code); }

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

int FileDescriptor::close() noexcept {
  // A second call, or the destructor after a close, stops here and so cannot hit a number the
  // system has since given to another file.
  if (fd_ < 0) return 0;
  // The descriptor is gone after close(2) even when it reports a failure,
  // EINTR included, so it is never closed twice.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

FsResult<FileDescriptor> open_file(std::string_view path_text, int flags, mode_t mode) {
  // A string_view need not end in a zero byte, which open requires, hence the copy.
  const std::string path(path_text);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(failure(FsError::Kind::Open, path, errno, path + ": " + errno_text(errno)));
  return FileDescriptor(fd);
}

// The cap is tested at the top of the loop, after the previous append. With cap 6 and a 7-byte
// file, the first read asks for 7 bytes and the next pass finds 7 > 6; with cap 7 it asks for 8,
// gets 7, asks for 1 more and sees the end.
FsResult<std::string> read_descriptor(int fd, std::string_view name, std::optional<std::size_t> cap) {
  std::string text;
  char buffer[read_chunk];
  for (;;) {
    std::size_t ask = sizeof buffer;
    if (cap) {
      if (text.size() > *cap) {
        return std::unexpected(failure(FsError::Kind::TooLarge, std::string(name), 0,
                                       std::string(name) + ": more than " + std::to_string(*cap) + " bytes"));
      }
      // Never past one byte beyond the cap: that byte alone tells a source
      // that is too large.
      const std::size_t remaining = *cap - text.size();
      // At the cap exactly, remaining is 0 and 1 byte is asked for; asking for 0 would return 0
      // and look like the end. Adding only when remaining is below the buffer size keeps the sum
      // within the buffer and free of overflow.
      if (remaining < ask) ask = remaining + 1;
    }
    const ssize_t n = ::read(fd, buffer, ask);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      return std::unexpected(
          failure(FsError::Kind::Read, std::string(name), code, std::string(name) + ": " + errno_text(code)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

FsResult<std::string> read_file(std::string_view path, std::optional<std::size_t> cap) {
  auto file = open_file(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_descriptor(file->get(), path, cap);
}

FsResult<void> write_file_atomic(std::string_view path, std::string_view bytes, mode_t mode) {
  return write_whole(path, bytes, mode, Placement::Rename);
}

FsResult<void> write_file_exclusive(std::string_view path, std::string_view bytes, mode_t mode) {
  return write_whole(path, bytes, mode, Placement::Link);
}

// The bytes of `from` are not flushed here. They must be on the disk already, as after
// write_file_atomic, or a crash could leave the new name on incomplete data.
FsResult<void> rename_file(std::string_view from, std::string_view to) {
  const std::string source(from);
  const std::string target(to);
  if (::rename(source.c_str(), target.c_str()) != 0)
    return std::unexpected(write_failure(FsError::Kind::Rename, "cannot rename " + source + " to", target, errno));
  sync_directory(parent_directory(target));
  return {};
}

// The name does not end in ".tmp", so remove_stale_temporaries leaves a waiting file alone.
std::string pending_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "." + std::string(path) + ".pending";
  return std::string(path.substr(0, slash + 1)) + "." + std::string(path.substr(slash + 1)) + ".pending";
}

FsResult<bool> path_exists(std::string_view path, ThroughFile through_file) {
  const std::string file(path);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return true;
  const int code = errno;
  // stat follows links, so a link to a missing target gives ENOENT and counts as nothing there.
  if (code == ENOENT || (code == ENOTDIR && through_file == ThroughFile::NothingThere)) return false;
  return std::unexpected(write_failure(FsError::Kind::Examine, "cannot examine", file, code));
}

// Grows `prefix` by one part at a time and tests or creates it before going on: "/a//b/" visits
// "/a", then "/a/b". Parts made before a failure stay.
FsResult<void> make_directories(std::string_view path, mode_t mode) {
  // An empty path would pass the walk below with no part to test, and a
  // caller joining "" + "/" + name would then write at the filesystem root.
  if (path.empty()) {
    return std::unexpected(failure(FsError::Kind::Create, "", ENOENT, "cannot create : " + errno_text(ENOENT)));
  }
  std::string prefix;
  std::size_t start = 0;
  if (path.front() == '/') {
    prefix = "/";
    start = 1;
  }
  // The last part has no slash after it, so `slash` becomes size() and `start` size() + 1, which
  // ends the loop. After a trailing slash, one more pass sees an empty part.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;  // "//" or a trailing "/"
    // No separator goes before the first part of a relative path or straight after the root.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += part;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) continue;
    const int missing = errno;
    // ENOTDIR is let through to mkdir, which fails with the same code, so a file in the way is
    // reported as Create and not as Examine.
    if (missing != ENOENT && missing != ENOTDIR) {
      return std::unexpected(write_failure(FsError::Kind::Examine, "cannot examine", prefix, missing));
    }
    // Another process may create the part between the stat and this call, so EEXIST is no failure.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(write_failure(FsError::Kind::Create, "cannot create", prefix, errno));
    }
  }
  return {};
}

std::string parent_directory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

FsResult<std::vector<std::string>> list_directory(std::string_view path_text) {
  const std::string path(path_text);
  auto directory = open_directory(path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // fdopendir takes the descriptor over; closedir closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(directory->get()), ::closedir);
  // When fdopendir fails it has not taken the descriptor, and `directory` still closes it.
  // Ownership is released only after success, or it would be closed twice.
  if (!stream) return std::unexpected(failure(FsError::Kind::Open, path, errno, path + ": " + errno_text(errno)));
  (void)directory->release();
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means the end or an error, and only errno tells which, so it is cleared
    // before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failure(FsError::Kind::Read, path, errno, path + ": " + errno_text(errno)));
      return names;
    }
    const std::string_view name(entry->d_name);
    // The entry may be overwritten by the next readdir, so the name is copied into the vector.
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

FsResult<std::string> real_path(std::string_view path_text) {
  const std::string path(path_text);
  // With a null buffer realpath allocates the result with malloc, so it must go back through free.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::unexpected(write_failure(FsError::Kind::Examine, "cannot resolve", path, errno));
  return std::string(resolved.get());
}

FsResult<FileDescriptor> open_directory(std::string_view path) { return open_file(path, O_RDONLY | O_DIRECTORY); }

// O_NOFOLLOW covers just the last part of a path, so `name` must be a single entry; links in
// earlier parts of "a/b" would be followed.
FsResult<FileDescriptor> open_directory_at(int directory_fd, std::string_view name_text, std::string_view label) {
  const std::string name(name_text);
  const int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(failure(FsError::Kind::Open, std::string(label), code, std::string(label) + ": " + errno_text(code)));
  }
  return FileDescriptor(fd);
}

// The answer holds for the moment of the call. An entry can be swapped before it is opened, so the
// opening itself must refuse links too, as open_directory_at does.
FsResult<EntryKind> entry_kind_at(int directory_fd, std::string_view name_text, std::string_view label) {
  const std::string name(name_text);
  struct stat info {};
  if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    return std::unexpected(write_failure(FsError::Kind::Examine, "cannot examine", std::string(label), errno));
  }
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(info.st_mode)) return EntryKind::SymbolicLink;
  return EntryKind::Other;
}

// The flag 0 makes this follow a link, unlike entry_kind_at, so a dangling link is false here and
// SymbolicLink there.
FsResult<bool> path_exists_at(int directory_fd, std::string_view name_text, std::string_view label) {
  const std::string name(name_text);
  struct stat info {};
  if (::fstatat(directory_fd, name.c_str(), &info, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(write_failure(FsError::Kind::Examine, "cannot examine", std::string(label), errno));
}

FsResult<void> make_directory_at(int directory_fd, std::string_view name_text, mode_t mode, std::string_view label) {
  const std::string name(name_text);
  // EEXIST also covers a file or a link of that name; a caller learns of that when
  // open_directory_at then fails.
  if (::mkdirat(directory_fd, name.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(write_failure(FsError::Kind::Create, "cannot create", std::string(label), errno));
  return {};
}

FsResult<std::string> read_file_at(int directory_fd, std::string_view name_text, std::string_view label,
                                   std::optional<std::size_t> cap) {
  const std::string name(name_text);
  FileDescriptor file(::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int code = errno;
    return std::unexpected(failure(FsError::Kind::Open, std::string(label), code, std::string(label) + ": " + errno_text(code)));
  }
  return read_descriptor(file.get(), label, cap);
}

FsResult<void> write_file_exclusive_at(int directory_fd, std::string_view directory, std::string_view name,
                                       std::string_view bytes, mode_t mode) {
  const std::string directory_text(directory);
  // The joined path only feeds the messages. The descriptor stays the caller's and is not closed
  // here.
  return write_whole_at(directory_fd, directory_text, name, joined(directory_text, name), bytes, mode, Placement::Link);
}

}  // namespace tessary::fs
