/*
 * Runs the file layer against a real temporary directory and checks what is on disk along with
 * error kinds and exact message texts. The fixture supplies the directory and a fixed umask, so
 * modes and whole listings can be compared for equality. A listing includes hidden names, which is
 * how a temporary left behind would show. The stale-temporary test also forks children, because
 * the code under test asks the system whether a writer's process still exists.
 */
#include "tessary/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tessary::fs {
namespace {

namespace stdfs = std::filesystem;
using Kind = FsError::Kind;

class FsTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and put back. 022 clears write
  // for group and others; 0640, 0644, 0750 and 0755 hold neither bit, so files and directories get
  // exactly the mode asked for.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // A file that cannot be opened also reads as "", so an empty result alone does not prove that
  // the file is there.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // an unexpected special bit would fail a comparison too.
  static mode_t mode_of(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
  }
  // Directory order is unspecified, so the names are sorted before tests compare them with a fixed
  // list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tests::support::TempDir temp_;
  // Bound to the path inside temp_, which must stay declared above it, since members are
  // initialised in order of declaration.
  const stdfs::path& dir_ = temp_.path();
  mode_t old_umask_ = 0;
};

// 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, then 269 - 256 =
// 13. Zero bytes are among them, so code that treated the data as C strings would cut it short.
std::string varied(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

TEST_F(FsTest, ReadFileIsTheWholeFileOrThePlatformsText) {
  // 3 * 65536 + 17 is 196625 bytes, so the last stretch does not fill the read buffer.
  const std::string big = varied((1 << 16) * 3 + 17);  // several read chunks, bytes of every value
  put(path("big"), big);
  put(path("empty"), "");
  EXPECT_EQ(read_file(path("big")), big);
  EXPECT_EQ(read_file(path("empty")), "");

  auto missing = read_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Open);
  EXPECT_EQ(missing.error().message(), path("missing") + ": No such file or directory");
  EXPECT_EQ(missing.error().reason(), "No such file or directory");
  EXPECT_EQ(missing.error().path, path("missing"));

  // Opening a directory read-only succeeds and the read on it fails, so the kind is Read, not
  // Open.
  auto directory = read_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, Kind::Read);
  EXPECT_EQ(directory.error().message(), dir_.string() + ": Is a directory");
}

TEST_F(FsTest, ACapPassesItsOwnSizeAndRefusesOneByteMore) {
  put(path("seven"), "1234567");
  EXPECT_EQ(read_file(path("seven"), 7), "1234567");
  EXPECT_EQ(read_file(path("seven"), 100), "1234567");
  // The reader asks for 7 bytes, one above the cap, and receiving all 7 is what proves the file
  // too large.
  auto over = read_file(path("seven"), 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_EQ(over.error().message(), path("seven") + ": more than 6 bytes");
  EXPECT_EQ(over.error().code, 0);
  // Even a cap of 0 asks for one byte, so a file with content is told from an empty one, which
  // passes below.
  EXPECT_EQ(read_file(path("seven"), 0).error().kind, Kind::TooLarge);
  put(path("empty"), "");
  EXPECT_EQ(read_file(path("empty"), 0), "");
}

// Bytes read from a pipe are gone from it, so what a second read finds shows exactly how many the
// first one took.
TEST_F(FsTest, ACappedReadTakesAtMostOneByteBeyondTheCap) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FileDescriptor read_end(pipe_fds[0]);
  FileDescriptor write_end(pipe_fds[1]);
  const std::string sent = varied(5000);
  // Nobody reads yet, so the write must fit in the pipe's buffer or it would block; 5000 bytes do
  // on Linux.
  ASSERT_EQ(::write(write_end.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The uncapped read below ends only when no write end is open, so this one must be closed first.
  ASSERT_EQ(write_end.close(), 0);

  auto capped = read_descriptor(read_end.get(), "standard input", 999);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "standard input: more than 999 bytes");
  // 1000 bytes were taken; the rest is still in the pipe, unread.
  auto rest = read_descriptor(read_end.get(), "standard input");
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, sent.substr(1000));
}

TEST_F(FsTest, WriteFileAtomicWritesWholeFilesWithTheirModeAndLeavesNoTemporary) {
  const std::string file = path("doc.json");
  ASSERT_TRUE(write_file_atomic(file, "first\n", 0640));
  EXPECT_EQ(contents(file), "first\n");
  EXPECT_EQ(mode_of(file), 0640u);
  const std::string big = varied(300000);
  ASSERT_TRUE(write_file_atomic(file, big, 0640));  // replaces
  EXPECT_EQ(contents(file), big);
  // With no bytes the write loop never runs, yet the file must still be created and take its name.
  ASSERT_TRUE(write_file_atomic(path("empty"), "", 0644));
  EXPECT_EQ(contents(path("empty")), "");
  EXPECT_EQ(mode_of(path("empty")), 0644u);
  EXPECT_EQ(names(), (std::vector<std::string>{"doc.json", "empty"}));
}

TEST_F(FsTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  // The name is held by a directory: the rename fails, the temporary goes.
  stdfs::create_directory(path("taken"));
  auto onto_directory = write_file_atomic(path("taken"), "x", 0644);
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().kind, Kind::Rename);
  // The middle of the temporary's name holds the pid and a counter that depends on earlier writes,
  // so only the two ends of the message are compared.
  EXPECT_TRUE(onto_directory.error().message().starts_with("cannot rename " + path(".taken.")))
      << onto_directory.error().message();
  EXPECT_TRUE(onto_directory.error().message().ends_with(".tmp to " + path("taken") + ": Is a directory"))
      << onto_directory.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"taken"}));

  // The tidying cannot open the missing directory and returns quietly, so the failure comes from
  // creating the temporary. A write does not create parent directories.
  auto no_directory = write_file_atomic(path("absent/doc.json"), "x", 0644);
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().kind, Kind::Create);
  EXPECT_TRUE(no_directory.error().message().starts_with("cannot create " + path("absent/.doc.json.")));
  EXPECT_TRUE(no_directory.error().message().ends_with(".tmp: No such file or directory"));
}

TEST_F(FsTest, WriteFileExclusiveNeverReplacesAnExistingFile) {
  const std::string file = path("record.json");
  ASSERT_TRUE(write_file_exclusive(file, "one", 0644));
  EXPECT_EQ(contents(file), "one");
  // The second write completes its temporary before the link fails, so the listing below also
  // checks that it was removed.
  auto again = write_file_exclusive(file, "two", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Exists);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_TRUE(again.error().message().ends_with(" to " + file + ": File exists")) << again.error().message();
  EXPECT_EQ(contents(file), "one");
  EXPECT_EQ(names(), (std::vector<std::string>{"record.json"}));
}

// A process id that no process has any more: a child that has ended and been
// waited for.
pid_t ended_pid() {
  // _exit ends the child without running exit handlers or flushing buffers it copied from the test
  // process, which could otherwise print output twice.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, an ended child still exists for kill, and its temporaries would count
  // as those of a running writer.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// The temporaries a killed writer left are removed by the next write into
// their directory, by any of the three writers; those of a writer that still
// runs (this test, a child it holds) and every name of another form stay.
TEST_F(FsTest, AWriteRemovesTheTemporariesOfWritersThatNoLongerRun) {
  // The pipe is the leash of the held child: it blocks reading until the write end is closed at
  // the end of the test.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t held = ::fork();
  // The child closes its own copy of the write end; with that open, its read would never see the
  // end of the pipe.
  if (held == 0) {
    ::close(hold[1]);
    char byte;
    (void)::read(hold[0], &byte, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string gone = std::to_string(ended_pid());
  const std::string mine = std::to_string(::getpid());
  const std::string child = std::to_string(held);
  // These differ in the name, with dots inside it, and in the counter. 4294967295 is the largest
  // 32-bit unsigned value; a counter is checked for digits and never converted, so its size does
  // not matter.
  const std::vector<std::string> stale = {".doc.json." + gone + ".0.tmp", ".other.json." + gone + ".17.tmp",
                                          ".a.b.c." + gone + ".4294967295.tmp"};
  // The first two have a living writer. The others break the form: a missing leading dot, an empty
  // name, no counter, a letter before the pid, text after the suffix, or pid 0. Should the counter
  // stand at 3, the writer meets the first name, gets EEXIST and takes the next number.
  const std::vector<std::string> kept = {
      ".doc.json." + mine + ".3.tmp",  ".doc.json." + child + ".0.tmp", ".doc.json.pending",
      "doc.json." + gone + ".0.tmp",   "." + gone + ".0.tmp",           ".doc.json." + gone + ".tmp",
      ".doc.json.x" + gone + ".0.tmp", ".doc.json." + gone + ".0.tmp~", ".doc.json.0.0.tmp",
      "notes.tmp"};

  struct Writer {
    std::string name;
    std::function<FsResult<void>(const std::string& directory)> write;
  };
  const std::vector<Writer> writers = {
      {"atomic", [](const std::string& d) { return write_file_atomic(d + "/doc.json", "x", 0644); }},
      {"exclusive", [](const std::string& d) { return write_file_exclusive(d + "/doc.json", "x", 0644); }},
      {"exclusive at",
       [](const std::string& d) -> FsResult<void> {
         // The descriptor lives until the lambda returns, so it is still open while the write uses
         // it.
         auto directory = open_directory(d);
         if (!directory) return std::unexpected(directory.error());
         return write_file_exclusive_at(directory->get(), d, "doc.json", "x", 0644);
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Each writer gets a directory of its own, so one writer's tidying cannot make the next one
    // pass.
    const std::string directory = path(writer.name);
    stdfs::create_directory(directory);
    for (const std::string& name : stale) put(directory + "/" + name, "partial");
    for (const std::string& name : kept) put(directory + "/" + name, "partial");
    ASSERT_TRUE(writer.write(directory));
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(directory)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Exactly the kept names and the new file must remain: a missing name means too much was
    // removed, an extra one too little.
    std::vector<std::string> expected = kept;
    expected.push_back("doc.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
  ::close(hold[1]);
  // Closing the last write end lets the child's read return, so waiting comes after it; the other
  // way round the test would hang.
  int status = 0;
  EXPECT_EQ(::waitpid(held, &status, 0), held);
}

TEST_F(FsTest, RenameFileGivesAWholeFileItsFinalName) {
  ASSERT_TRUE(write_file_atomic(path(".staged"), "new", 0644));
  ASSERT_TRUE(write_file_atomic(path("final"), "old", 0644));
  ASSERT_TRUE(rename_file(path(".staged"), path("final")));
  EXPECT_EQ(contents(path("final")), "new");
  EXPECT_FALSE(*path_exists(path(".staged")));
  // The first rename used up the source name, so a repeat fails, and the final file must keep its
  // content.
  auto missing = rename_file(path(".staged"), path("final"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Rename);
  EXPECT_EQ(missing.error().message(),
            "cannot rename " + path(".staged") + " to " + path("final") + ": No such file or directory");
  EXPECT_EQ(contents(path("final")), "new");
}

TEST(PendingPath, IsHiddenBesideTheFile) {
  EXPECT_EQ(pending_path("root/fundamentals/sh600000.json"), "root/fundamentals/.sh600000.json.pending");
  EXPECT_EQ(pending_path("doc.json"), ".doc.json.pending");
  EXPECT_EQ(pending_path("/doc"), "/.doc.pending");
  // Only the last slash splits the path, so a doubled one is kept as written.
  EXPECT_EQ(pending_path("a//b"), "a//.b.pending");
}

TEST_F(FsTest, MakeDirectoriesCreatesEveryMissingPartWithItsMode) {
  // The trailing slash gives an empty last part, which is skipped.
  ASSERT_TRUE(make_directories(path("a/b/c/"), 0750));
  EXPECT_TRUE(stdfs::is_directory(path("a/b/c")));
  EXPECT_EQ(mode_of(path("a")), 0750u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0750u);
  ASSERT_TRUE(make_directories(path("a//b/d"), 0755));  // existing parts are taken as they are
  EXPECT_EQ(mode_of(path("a/b/d")), 0755u);
  put(path("file"), "x");
  EXPECT_TRUE(make_directories(path("file"), 0755));  // an existing part of any kind passes

  // stat on the part below a file gives ENOTDIR, which is passed on to mkdir, so the kind is
  // Create.
  auto under_file = make_directories(path("file/sub"), 0755);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, Kind::Create);
  EXPECT_EQ(under_file.error().path, path("file/sub"));
  EXPECT_EQ(under_file.error().message(), "cannot create " + path("file/sub") + ": Not a directory");

  ::symlink("loop", path("loop").c_str());
  // A link to itself makes stat fail with ELOOP, which says nothing about whether the part exists.
  // The walk stops there, so the error names "loop" and not "loop/sub".
  auto looped = make_directories(path("loop/sub"), 0755);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, Kind::Examine);
  EXPECT_EQ(looped.error().message(), "cannot examine " + path("loop") + ": Too many levels of symbolic links");

  auto empty = make_directories("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot create : No such file or directory");
  EXPECT_EQ(empty.error().path, "");
}

TEST_F(FsTest, PathExistsTellsNothingThereFromATestThatFailed) {
  put(path("file"), "x");
  EXPECT_EQ(path_exists(path("file")), FsResult<bool>(true));
  EXPECT_EQ(path_exists(dir_.string()), FsResult<bool>(true));
  EXPECT_EQ(path_exists(path("absent")), FsResult<bool>(false));
  EXPECT_EQ(path_exists(path("absent/deeper")), FsResult<bool>(false));
  EXPECT_EQ(path_exists(path("file/under-a-file")), FsResult<bool>(false));
  // stat on an empty path reports ENOENT, so this is a plain false.
  EXPECT_EQ(path_exists(""), FsResult<bool>(false));

  ::symlink("loop", path("loop").c_str());
  auto looped = path_exists(path("loop"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, Kind::Examine);
  EXPECT_EQ(looped.error().message(), "cannot examine " + path("loop") + ": Too many levels of symbolic links");
  // 300 bytes is over the 255 that common Linux file systems allow for one name, so the test fails
  // without telling whether anything is there.
  auto too_long = path_exists(path(std::string(300, 'n')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().reason(), "File name too long");
}

TEST_F(FsTest, ListAndResolve) {
  put(path("file"), "x");
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_symlink("sub", dir_ / "link");
  stdfs::create_symlink("nowhere", dir_ / "dangling");

  auto listed = list_directory(dir_.string());
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  // The dangling link is listed as well, since entries are named without being examined.
  EXPECT_EQ(*listed, (std::vector<std::string>{"dangling", "file", "link", "sub"}));
  EXPECT_FALSE(list_directory(path("file")));

  // "link" leads to "sub", ".." goes back to the test directory, and the second "link" ends in
  // "sub" again.
  auto real = real_path(path("link/../link/"));
  ASSERT_TRUE(real);
  // canonical is applied to the expected path too, because the temporary directory may itself lie
  // behind a link.
  EXPECT_EQ(*real, stdfs::canonical(dir_ / "sub").string());
  EXPECT_EQ(real_path(path("dangling")).error().code, ENOENT);
}

TEST_F(FsTest, BelowADirectoryHeldOpenLinksAreNeverFollowed) {
  auto dir = open_directory(dir_.string());
  ASSERT_TRUE(dir);
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_symlink("sub", dir_ / "link");
  put(path("file"), "bytes");
  stdfs::create_symlink("file", dir_ / "file-link");
  EXPECT_EQ(entry_kind_at(dir->get(), "sub", "sub"), FsResult<EntryKind>(EntryKind::Directory));
  EXPECT_EQ(entry_kind_at(dir->get(), "link", "link"), FsResult<EntryKind>(EntryKind::SymbolicLink));
  EXPECT_EQ(entry_kind_at(dir->get(), "file", "file"), FsResult<EntryKind>(EntryKind::Other));
  EXPECT_EQ(entry_kind_at(dir->get(), "gone", "gone"), FsResult<EntryKind>(EntryKind::Missing));
  EXPECT_TRUE(open_directory_at(dir->get(), "sub", "sub"));
  // The label differs from the name here, which shows that messages carry the label.
  auto through_link = open_directory_at(dir->get(), "link", "the link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text, "the link: Not a directory");

  EXPECT_EQ(read_file_at(dir->get(), "file", "file"), FsResult<std::string>("bytes"));
  // The existence test follows the link to "file" and finds it, while reading the same name below
  // is refused with ELOOP.
  EXPECT_EQ(path_exists_at(dir->get(), "file-link", "file-link"), FsResult<bool>(true));
  EXPECT_EQ(path_exists_at(dir->get(), "gone", "gone"), FsResult<bool>(false));
  auto linked = read_file_at(dir->get(), "file-link", "file-link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ELOOP);

  EXPECT_TRUE(make_directory_at(dir->get(), "made", 0750, "made"));
  EXPECT_TRUE(make_directory_at(dir->get(), "made", 0750, "made"));  // already there
  EXPECT_EQ(mode_of(path("made")), 0750u);
  auto sub = open_directory_at(dir->get(), "made", "made");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(write_file_exclusive_at(sub->get(), path("made"), "r.json", "{}\n", 0644));
  EXPECT_EQ(contents(path("made/r.json")), "{}\n");
  EXPECT_EQ(mode_of(path("made/r.json")), 0644u);
  // The temporary and the link both go through the descriptor, and an existing name is refused
  // just as with a path.
  auto again = write_file_exclusive_at(sub->get(), path("made"), "r.json", "other", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsError::Kind::Exists);
  EXPECT_EQ(contents(path("made/r.json")), "{}\n");
  // The write lands in the directory held open, even once its path leads
  // elsewhere.
  stdfs::rename(dir_ / "made", dir_ / "moved");
  stdfs::create_directory(dir_ / "made");
  ASSERT_TRUE(write_file_exclusive_at(sub->get(), path("made"), "s.json", "s", 0644));
  EXPECT_EQ(contents(path("moved/s.json")), "s");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "made"));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir_ / "moved")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"r.json", "s.json"}));  // no temporary left
}

TEST_F(FsTest, PathExistsThroughAFileFailsWhenAskedTo) {
  put(path("file"), "x");
  EXPECT_EQ(path_exists(path("file"), ThroughFile::Fails), FsResult<bool>(true));
  // Fails changes the meaning of ENOTDIR alone; a missing part is ENOENT and stays false.
  EXPECT_EQ(path_exists(path("absent/deeper"), ThroughFile::Fails), FsResult<bool>(false));
  ::symlink("nowhere", path("dangling").c_str());
  EXPECT_EQ(path_exists(path("dangling"), ThroughFile::Fails), FsResult<bool>(false));
  auto through_file = path_exists(path("file/inner"), ThroughFile::Fails);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, Kind::Examine);
  EXPECT_EQ(through_file.error().message(), "cannot examine " + path("file/inner") + ": Not a directory");
}

TEST(ParentDirectory, AsWritten) {
  EXPECT_EQ(parent_directory("a/b/c"), "a/b");
  EXPECT_EQ(parent_directory("c"), ".");
  // A slash at position 0 needs its own case, or the parent would come out empty.
  EXPECT_EQ(parent_directory("/c"), "/");
  EXPECT_EQ(parent_directory("/a/c"), "/a");
}

TEST(FileDescriptorTest, OwnsOneDescriptor) {
  auto opened = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened);
  const int fd = opened->get();
  // Only O_RDONLY was passed, so the flag seen here was added by open_file.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  FileDescriptor moved(std::move(*opened));
  // The moved-from object holds -1 and tests false, so just one of the two will close the
  // descriptor.
  EXPECT_FALSE(*opened);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.close(), 0);  // idempotent
  // fcntl fails on a number that is not open, which proves that the close reached the system.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // A duplicate is used so that the test never owns, and never closes, standard input itself.
  FileDescriptor kept(::dup(STDIN_FILENO));
  const int raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, not closed
  ::close(raw);
}

}  // namespace
}  // namespace tessary::fs
