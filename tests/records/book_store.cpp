/*
 * Puts the book store's record body, record and persistence receipt through the JSON round trip.
 */
#include "ashare/book_store/book_store.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace book = ashare::book_store;
using BookStoreRecords =
    ::testing::Types<book::QuilloryRecordBody, book::QuilloryRecord, book::QuilloryPersistenceReceipt>;
// The BookStore prefix keeps these test names apart from other packages' instantiations.
INSTANTIATE_TYPED_TEST_SUITE_P(BookStore, DescribedRecord, BookStoreRecords);
}  // namespace tests::records
