// A writer killed (SIGKILL) while it stores records: every record file left
// in the book is whole and matches its digest.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "ashare/book_store/book_store.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tessary::json;
using tests::support::read_file;

TEST(BookCrash, AKilledWriterLeavesOnlyWholeRecords) {
  std::size_t records = 0;
  // The rounds kill after 60, 105, 150 and 195 ms, so the signal falls at different points of the
  // writing.
  for (int round = 0; round < 4; ++round) {
    tests::support::TempDir dir;
    const fs::path book = dir / "book";
    tests::support::BackgroundProgram writer(BOOK_WRITER, {book.string()});
    // Waiting for this line makes the delay count from the start of the writing and not from the
    // launch of the program.
    ASSERT_EQ(writer.read_line(), "writing");
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 45 * round));
    const tests::support::ProgramResult killed = writer.stop(SIGKILL);
    // The writer loops until killed and exits by itself just on an error, which would leave no
    // interrupted write to examine.
    ASSERT_TRUE(killed.signaled) << "the writer stopped by itself: " << killed.exit_code;
    // A kill before the first record leaves no directory, which is acceptable for a single round.
    if (!fs::exists(book / "records/runs")) continue;
    for (const auto& entry : fs::directory_iterator(book / "records/runs")) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json")) continue;  // a temporary name, never a record
      SCOPED_TRACE(name);
      auto value = json::parse(read_file(entry.path()));
      ASSERT_TRUE(value);
      auto record = json::from_json<ashare::book_store::QuilloryRecord>(*value, "");
      ASSERT_TRUE(record);
      // The digest cannot cover itself, so the body is rebuilt from the other fields and hashed
      // again.
      const json::Value body = ashare::book_store::record_body(record->record_id, record->schema_id, record->run_id,
                                                               record->relative_path, record->idempotency_key,
                                                               record->recorded_at, record->payload);
      EXPECT_EQ(record->content_digest, ashare::digest::sha256_digest(json::write_compact(body)));
      ++records;
    }
  }
  // Without this, four rounds that stored nothing would pass unnoticed.
  EXPECT_GT(records, 0u);
}

}  // namespace
