// The program's usage text as every refused command line must print it,
// written out here rather than taken from the program so that a change to the
// program's text fails the tests.
#pragma once

#include <string>

namespace market_store_e2e {

inline const std::string usage =
    "Usage:\n"
    "  kestrane_market_store init <DB>\n"
    "  kestrane_market_store ingest-sina-universe <DB> <SNAPSHOT_JSON>\n"
    "  kestrane_market_store ingest-sina-snapshot <DB> <SNAPSHOT_JSON>\n"
    "  kestrane_market_store plan-sina <DB> <YYYY-MM-DD> [BATCH_SIZE]\n"
    "  kestrane_market_store sync-sina <DB> <YYYY-MM-DD> [REQUESTS_PER_MINUTE] [BATCH_SIZE]\n"
    "  kestrane_market_store bootstrap-sina-history <DB> <RAW_DIR> <COMPLETED_THROUGH> [SESSIONS] "
    "[REQUESTS_PER_MINUTE] [MAX_SYMBOLS] [SELECTION_JSON]\n"
    "  kestrane_market_store status <DB>\n";

}  // namespace market_store_e2e
