// The documents bench_json reads and writes, made the same way on every run:
// the permissioned spot snapshot that kestrane_sina prints, grown to 20 MB,
// synthetic documents of the shapes of the three files JSON readers are
// usually compared on (twitter, citm_catalog, canada), and a deeply nested
// one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench_json {

struct Document {
  std::string name;
  std::string text;
  std::string description;
};

// The names of every document, in the order the bench reports them.
const std::vector<std::string>& document_names();

// Makes the named document (one of document_names()); aborts on any other.
Document make_document(std::string_view name);

}  // namespace bench_json
