// Test helper: stores records into a record book as fast as it can, until it
// is killed. Prints one line once it has begun.
//   book_writer <BOOK_ROOT>
#include <cstdio>
#include <string>

#include "ashare/book_store/book_store.hpp"
#include "tessary/json/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace json = tessary::json;
  const std::string filler(32 * 1024, 'x');
  std::puts("writing");
  std::fflush(stdout);
  for (long i = 0;; ++i) {
    json::Value payload{json::Object{}};
    payload.set("index", i);
    payload.set("filler", filler);
    const std::string id = "run-" + std::to_string(i);
    auto record = ashare::book_store::quillory_record(id, "schema@1", id, "records/runs/" + id + ".json", id, "t",
                                                      std::move(payload));
    if (!record) return 3;
    if (!ashare::book_store::persist_quillory_record(argv[1], *record)) return 4;
  }
}
