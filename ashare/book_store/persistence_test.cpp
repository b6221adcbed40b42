/*
 * Stores and reads records on a real file system and checks three things: the receipt or error
 * returned, the bytes left on disk, and the record read back. Tests that touch the disk work in a
 * temporary directory of their own, so no state passes from one to the next. Records come from one
 * helper whose defaults form a valid record, and a test changes a single argument to provoke a
 * replay, a conflict or a refusal. The later tests plant symbolic links or files that are no
 * record before storing, and the last one races four threads for one path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ashare/book_store/book_store.hpp"
#include "tests/support/support.hpp"

namespace ashare::book_store {
namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;

using tests::support::read_file;
using tests::support::TempDir;
using tests::support::write_file;

// A text that does not parse is noted as a non-fatal failure and a default value is returned, so
// the calling test runs on and reports its other checks too.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// With no arguments it gives the same record each time, digest included. Path, payload, key and
// time all belong to the digested body, so changing one of them changes the digest as well.
// Arguments that break a record rule fail the test here and yield an empty record.
QuilloryRecord make(std::string_view path = "records/runs/run-1.json", std::string_view payload = "{\"n\":1}",
                    std::string_view key = "key-1", std::string_view at = "2026-07-24T09:30:00Z") {
  auto r = quillory_record("run-1", "schema@1", "run-1", path, key, at, parsed(payload));
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : QuilloryRecord{};
}

std::string message_of(const QuilloryRecordError& e) { return e.text; }

TEST(PersistRecord, CreatesTheBookAndWritesTheRecordWhole) {
  TempDir t;
  // None of the three directories exists yet, so storing has to make the root and its parents
  // before it can resolve the real path.
  const fs::path root = t.path() / "missing/parents/book";
  const QuilloryRecord record = make();
  auto receipt_or = persist_quillory_record(root.string(), record);
  ASSERT_TRUE(receipt_or) << receipt_or.error().text;
  EXPECT_EQ(*receipt_or, receipt(record, QuilloryPersistenceStatus::Persisted));

  const fs::path file = root / "records/runs/run-1.json";
  const std::string bytes = read_file(file);
  // The file holds the form indented by two spaces with a newline added, not the compact form the
  // digest is taken over.
  EXPECT_EQ(bytes, json::write_indented(json::to_json(record), 2) + "\n");
  EXPECT_TRUE(bytes.starts_with("{\n  \"contract\": \"kestrane.quillory-record.v1\",\n"));
  EXPECT_TRUE(bytes.ends_with("\n}\n"));
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // modes then hold under any mask: with 077, 0644 becomes 0600 and 0755 becomes 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions()), 0644 & ~mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(root / "records/runs").permissions()), 0755 & ~mask);
  // Nothing but the record is left in its directory.
  std::vector<std::string> names;
  // A temporary file left behind by the write would show up here as a second name.
  for (const auto& entry : fs::directory_iterator(root / "records/runs")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"run-1.json"});

  auto read = read_quillory_record(root.string(), "records/runs/run-1.json");
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, record);
}

// Storing again is judged by idempotency key and content digest alone: both equal is a replay,
// anything else a conflict. Neither outcome writes.
TEST(PersistRecord, ReplayLeavesTheFileAloneAndConflictsAreRefused) {
  TempDir t;
  const std::string root = t.path().string();
  const QuilloryRecord record = make();
  ASSERT_TRUE(persist_quillory_record(root, record));
  const fs::path file = t.path() / "records/runs/run-1.json";
  const std::string bytes = read_file(file);
  // The time is kept as well as the bytes, since a rewrite with equal content would pass a
  // comparison of bytes.
  const auto written_at = fs::last_write_time(file);

  auto replay = persist_quillory_record(root, record);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, QuilloryPersistenceStatus::IdempotentReplay);
  EXPECT_EQ(replay->content_digest, record.content_digest);

  // The first two keep the key and change the digest, through the payload and through the time.
  // The third changes the key, and with it the digest, because the key is part of the body. The
  // error text is just the record's path.
  for (const QuilloryRecord& other : {make("records/runs/run-1.json", "{\"n\":2}"),
                                      make("records/runs/run-1.json", "{\"n\":1}", "key-1", "2026-07-25"),
                                      make("records/runs/run-1.json", "{\"n\":1}", "key-2")}) {
    auto conflict = persist_quillory_record(root, other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, QuilloryRecordError::Kind::RecordConflict);
    EXPECT_EQ(conflict.error().text, "records/runs/run-1.json");
  }
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written_at);

  // A payload edited by hand, key and digest left alone: still a replay, and
  // reading gives the edited payload.
  std::string edited = bytes;
  // The indented form has a space after the colon, so the text replaced is six characters long.
  // The digest is not computed again when a stored record is read, which is why the edit goes
  // unnoticed by the comparison.
  edited.replace(edited.find("\"n\": 1"), 6, "\"n\": 9");
  write_file(file, edited);
  auto after_edit = persist_quillory_record(root, record);
  ASSERT_TRUE(after_edit);
  EXPECT_EQ(after_edit->status, QuilloryPersistenceStatus::IdempotentReplay);
  auto read = read_quillory_record(root, "records/runs/run-1.json");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(json::write_compact((*read)->payload), "{\"n\":9}");
}

TEST(ReadRecord, AbsenceIsNoneAndCreatesNothing) {
  TempDir t;
  const fs::path root = t.path() / "book";
  // The root itself is missing here, so the read ends before any real path is resolved.
  auto none = read_quillory_record(root.string(), "records/runs/x.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(root));
  fs::create_directories(root / "records/runs");
  // The first path lacks its directory, so the walk down stops with none. The second has its
  // directory but no file, so none comes from the look at the record's name.
  for (const char* path : {"records/job-results/x.json", "records/runs/x.json"}) {
    auto r = read_quillory_record(root.string(), path);
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(*r) << path;
  }
  EXPECT_FALSE(fs::exists(root / "records/job-results"));
}

// Storing checks the root before anything else, while reading checks the record path first. A
// blank root gets the same message as a relative one.
TEST(BookRoot, MustBeAbsoluteAndPathRulesComeFirstWhenReading) {
  const QuilloryRecord record = make();
  for (const char* root : {"", "  ", "relative/book", "./book"}) {
    auto stored = persist_quillory_record(root, record);
    ASSERT_FALSE(stored) << root;
    EXPECT_EQ(message_of(stored.error()), "book_root must be an absolute Quillory path");
    auto read = read_quillory_record(root, "records/runs/x.json");
    ASSERT_FALSE(read) << root;
    EXPECT_EQ(message_of(read.error()), "book_root must be an absolute Quillory path");
  }
  // Both arguments break a rule here, and the message about the path shows which check ran first.
  auto rule = read_quillory_record("", "records/../x.json");
  ASSERT_FALSE(rule);
  EXPECT_EQ(message_of(rule.error()), "relative_path contains an unsafe segment");
}

TEST(Containment, LinksInsideTheBookAreFollowedOnlyWhileTheyStayInside) {
  TempDir t;
  const fs::path real_root = t.path() / "real-book";
  fs::create_directories(real_root / "records/elsewhere");
  // A root given through a link works as its target.
  fs::create_directory_symlink(real_root, t.path() / "book-link");
  // The root is resolved to its real path before the walk, so containment is measured against
  // real-book and not against the link's own location.
  const std::string root = (t.path() / "book-link").string();
  ASSERT_TRUE(persist_quillory_record(root, make("records/direct/a.json")));
  EXPECT_TRUE(fs::exists(real_root / "records/direct/a.json"));

  // A link inside the book to a directory inside it: stored in the target.
  fs::create_directory_symlink("elsewhere", real_root / "records/inside");
  // The record keeps records/inside/b.json as its relative_path although the file ends up under
  // records/elsewhere.
  ASSERT_TRUE(persist_quillory_record(root, make("records/inside/b.json")));
  EXPECT_TRUE(fs::is_regular_file(real_root / "records/elsewhere/b.json"));
  auto read = read_quillory_record(root, "records/inside/b.json");
  ASSERT_TRUE(read && *read);

  // A link leading out of the book: refused, and nothing is written outside.
  const fs::path outside = t.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, real_root / "records/out");
  // The target is taken from records/: one step up is real-book, two steps up is the temporary
  // directory, so this link reaches the same place as the absolute one.
  fs::create_directory_symlink("../../outside", real_root / "records/up");
  // The middle path names a directory that does not exist outside. The refusal has to come at the
  // link, before the storing walk would make anything below it.
  for (const char* path : {"records/out/c.json", "records/out/deeper/c.json", "records/up/c.json"}) {
    auto stored = persist_quillory_record(root, make(path));
    ASSERT_FALSE(stored) << path;
    EXPECT_EQ(message_of(stored.error()), "relative_path resolves outside the Quillory root") << path;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A readable record is placed outside, so the refusal below comes from containment and not from
  // a missing file.
  write_file(outside / "c.json", json::write_indented(json::to_json(make("records/out/c.json"))) + "\n");
  auto outside_read = read_quillory_record(root, "records/out/c.json");
  ASSERT_FALSE(outside_read);
  EXPECT_EQ(message_of(outside_read.error()), "relative_path resolves outside the Quillory root");
}

// Here target.json lies inside the book, so containment does not explain the failure. Had the link
// been followed, storing would have returned a replay.
TEST(Containment, TheRecordFileItselfIsNeverFollowed) {
  TempDir t;
  const std::string root = t.path().string();
  const QuilloryRecord record = make("records/runs/linked.json");
  fs::create_directories(t.path() / "records/runs");
  // A link to a file holding the very same record.
  write_file(t.path() / "target.json", json::write_indented(json::to_json(record)) + "\n");
  fs::create_symlink(t.path() / "target.json", t.path() / "records/runs/linked.json");
  EXPECT_FALSE(persist_quillory_record(root, record));
  EXPECT_FALSE(read_quillory_record(root, "records/runs/linked.json"));
  // A link that points nowhere: storing fails on the exclusive creation.
  fs::create_symlink(t.path() / "nowhere.json", t.path() / "records/runs/dangling.json");
  auto dangling = persist_quillory_record(root, make("records/runs/dangling.json"));
  ASSERT_FALSE(dangling);
  // There is no stored record to compare with, so the failed creation is reported as a file system
  // error and not as a conflict.
  EXPECT_EQ(dangling.error().kind, QuilloryRecordError::Kind::FileSystem);
  EXPECT_FALSE(fs::exists(t.path() / "nowhere.json"));
}

TEST(PersistRecord, AForeignFileAtTheRecordPathStaysAsItIs) {
  TempDir t;
  const std::string root = t.path().string();
  // The contents fail at different steps: malformed JSON, valid JSON that is not an object, a byte
  // that is not UTF-8, and 1100 brackets opened and never closed. They all end as the same kind of
  // error.
  for (const std::string& junk : {std::string("{not json"), std::string("[1,2]"), std::string("{\"a\":\"\xFF\"}"),
                                  std::string(1100, '[')}) {
    const fs::path file = t.path() / "records/runs/run-1.json";
    write_file(file, junk);
    auto stored = persist_quillory_record(root, make());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, QuilloryRecordError::Kind::Decode);
    EXPECT_FALSE(read_quillory_record(root, "records/runs/run-1.json"));
    // The existing file is decoded before any write is tried, so a failure there leaves it byte
    // for byte.
    EXPECT_EQ(read_file(file), junk);
  }
}

TEST(PersistRecord, ConcurrentWritersOfOnePathSeeSequentialOutcomes) {
  for (int round = 0; round < 20; ++round) {
    TempDir t;
    const std::string root = t.path().string();
    const QuilloryRecord same = make();
    const QuilloryRecord other = make("records/runs/run-1.json", "{\"n\":2}");
    // One slot for each thread, sized up front: the threads write to different elements, so no
    // lock is needed.
    std::vector<BookResult<QuilloryPersistenceReceipt>> results(4, std::unexpected(QuilloryRecordError{}));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference and stays alive until the joins.
      threads.emplace_back([&, i] {
        ++ready;
        // Each thread spins until all four have counted themselves in, so that the calls overlap
        // as far as possible.
        while (ready < 4) {
        }
        results[i] = persist_quillory_record(root, i == 3 ? other : same);
      });
    }
    for (auto& th : threads) th.join();
    int persisted = 0, replays = 0, conflicts = 0;
    for (const auto& r : results) {
      if (r && r->status == QuilloryPersistenceStatus::Persisted) ++persisted;
      if (r && r->status == QuilloryPersistenceStatus::IdempotentReplay) ++replays;
      if (!r && r.error().kind == QuilloryRecordError::Kind::RecordConflict) ++conflicts;
    }
    EXPECT_EQ(persisted, 1);
    // With exactly one write, the other three must be replays or conflicts; any other error would
    // leave the sum below 4.
    EXPECT_EQ(persisted + replays + conflicts, 4);
    // Whichever record took the path, every other writer agrees with it.
    auto stored = read_quillory_record(root, "records/runs/run-1.json");
    ASSERT_TRUE(stored && *stored);
    const bool first_won = (*stored)->content_digest == same.content_digest;
    // Three writers offer the same record and one offers the other. If the shared record won,
    // there are two replays and one conflict; if the single one won, all three others conflict.
    EXPECT_EQ(conflicts, first_won ? 1 : 3);
  }
}

}  // namespace
}  // namespace ashare::book_store
