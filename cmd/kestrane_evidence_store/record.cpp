// record: files one evidence artifact and rewrites its import cursor.
#include "ashare/market_store/market_store.hpp"
#include "cmd/kestrane_evidence_store/commands.hpp"
#include "tessary/cli/cli.hpp"

namespace kestrane_evidence_store {

namespace program = tessary::program;
using ashare::market_store::EvidenceArtifactRecord;
using ashare::market_store::MarketStore;
using ashare::market_store::SchemaTarget;

void run_record(const Args& args) {
  if (args.size() != 15) program::fatal_usage(usage_text);
  // Every text but the store path is stored, and printed back here and by
  // later cursor reads. UTF-8 is all that is judged of them here.
  require_utf8_texts(args, {{2, "PROVIDER"},
                            {3, "DATASET"},
                            {4, "CATEGORY"},
                            {5, "SYMBOL"},
                            {6, "EFFECTIVE_AT"},
                            {8, "SOURCE_URI"},
                            {9, "RAW_PATH"},
                            {10, "SHA256"},
                            {11, "EVIDENCE_STATE"},
                            {12, "CURSOR_STATUS"},
                            {13, "DETAIL"},
                            {14, "CURSOR_DETAIL"}});
  // Read before the store is opened, so a typo creates no file.
  const auto retrieved_at = tessary::cli::parse_integer(args[7]);
  if (!retrieved_at) program::fatal("RETRIEVED_UNIX_MS must be an integer");
  auto store = program::must(open_failure, MarketStore::open(args[1], SchemaTarget::Version3));

  // Every text goes to the store unchanged: the ledger's own validation is the
  // one judge of what may be filed, so no check here can drift from it.
  EvidenceArtifactRecord record;
  record.provider = args[2];
  record.dataset = args[3];
  record.policy_category = args[4];
  record.symbol = args[5];
  record.effective_at = args[6];
  record.retrieved_at_unix_ms = *retrieved_at;
  record.source_uri = args[8];
  record.raw_path = args[9];
  record.source_digest = args[10];
  record.evidence_state = args[11];
  record.detail = args[13];
  const std::string& cursor_status = args[12];
  const std::string& cursor_detail = args[14];

  auto commit = store.commit_evidence_artifact(record, cursor_status, cursor_detail);
  store.close();
  program::print_document(to_json(program::must("Kestrane evidence artifact commit failed: ", std::move(commit))),
                          program::Layout::Compact);
}

}  // namespace kestrane_evidence_store
