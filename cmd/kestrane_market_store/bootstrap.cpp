// `bootstrap-sina-history`: per-symbol daily K-line history for the cached
// universe (or a selection of it), one symbol at a time under the store's
// shared request lease. Each fetched history is kept as a raw file and then
// ingested; a symbol that fails is reported and the run goes on, and the
// symbol cursors make a rerun skip whatever is already complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ashare/sina_provider/sina_provider.hpp"
#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "cmd/kestrane_market_store/lease.hpp"
#include "tessary/text/text.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace json = tessary::json;
using ashare::market_store::SymbolHistoryCursor;
using ashare::sina_provider::SinaClient;

namespace {

constexpr std::chrono::milliseconds history_request_timeout{30'000};
constexpr std::int64_t progress_every = 25;

std::string errno_text(int error) { return std::strerror(error); }

// The whole file, or the platform's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + errno_text(errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(path + ": " + errno_text(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The distinct symbols of a selection file, first seen first.
std::vector<std::string> read_selection(const std::string& path) {
  auto read = read_whole_file(path);
  if (!read) program::fatal("Kestrane could not read history selection: " + read.error());
  const std::string& text = *read;
  if (!tessary::text::valid_utf8(text)) {
    program::fatal("Kestrane could not read history selection: " + path + ": file is not valid UTF-8");
  }

  auto document = json::parse(text);
  if (!document) program::fatal("Kestrane history selection is not valid JSON");
  const json::Value* candidates = document->find("candidates");
  if (!candidates || !candidates->is_array()) {
    program::fatal("Kestrane history selection must contain a candidates array");
  }
  std::vector<std::string> selection;
  std::unordered_set<std::string> seen;
  for (const json::Value& candidate : candidates->as_array()) {
    const json::Value* symbol = candidate.find("symbol");
    if (!symbol || !symbol->is_string()) program::fatal("Kestrane history selection candidate is missing symbol");
    if (seen.insert(symbol->as_string()).second) selection.push_back(symbol->as_string());
  }
  return selection;
}

// Creates the raw directory and its missing parents with mode 0755. An
// existing path is taken as it is, whatever its kind; a path that cannot be
// examined or made is the caller's unhandled error.
std::expected<void, program::Unhandled> ensure_raw_directory(const std::string& raw_dir) {
  // An empty path names no directory and none can be made; the walk below
  // would find no part to test and pass it, and "" + "/" + symbol would then
  // put every raw file at the filesystem root.
  if (raw_dir.empty()) {
    return std::unexpected(program::Unhandled{"cannot create raw directory " + raw_dir + ": " + errno_text(ENOENT)});
  }
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(raw_dir)) {
    if (part.empty()) continue;  // what a trailing "/" leaves
    prefix /= part;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) continue;
    const int missing = errno;
    if (missing != ENOENT && missing != ENOTDIR) {
      return std::unexpected(program::Unhandled{"cannot examine raw directory " + prefix.string() + ": " +
                                                errno_text(missing)});
    }
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(
          program::Unhandled{"cannot create raw directory " + prefix.string() + ": " + errno_text(errno)});
    }
  }
  return {};
}

// Writes the file whole or not at all: the bytes go to a temporary file in the
// same directory, reach the disk, and only then take the file's name. A crash
// part-way leaves the old file (or none), never a truncated one that a later
// run would read as evidence.
std::expected<void, std::string> write_whole_file(const std::string& directory, const std::string& path,
                                                  const std::string& temporary, std::string_view bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected("cannot create " + temporary + ": " + errno_text(errno));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(what + ": " + errno_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush " + temporary);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot close " + temporary + ": " + errno_text(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot rename " + temporary + " to " + path + ": " + errno_text(error));
  }
  // Makes the rename itself durable. The file is whole and in place already,
  // so a directory that cannot be flushed costs nothing but that durability.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// The raw file of a symbol is RAW_DIR/SYMBOL.json, joined as text. Only a
// symbol of the Sina form may become a path: a stored symbol is outside text
// and could otherwise name any file ("../..").
std::expected<void, std::string> write_raw_file(const std::string& raw_dir, const std::string& symbol,
                                                std::string_view bytes) {
  if (!ashare::sina_provider::valid_symbol(symbol)) {
    return std::unexpected("symbol " + symbol + " is not a Sina symbol and cannot name a raw file");
  }
  const std::string path = raw_dir + "/" + symbol + ".json";
  const std::string temporary = raw_dir + "/." + symbol + ".json." + std::to_string(::getpid()) + ".tmp";
  return write_whole_file(raw_dir, path, temporary, bytes);
}

}  // namespace

bool history_request_satisfied(const std::optional<SymbolHistoryCursor>& cursor, std::string_view completed_through,
                               std::int32_t sessions) {
  return cursor && cursor->status == "complete" &&
         tessary::text::compare_text(cursor->last_complete_session, completed_through) >= 0 &&
         cursor->requested_sessions.value_or(0) >= sessions;
}

AsyncResult run_bootstrap_history(const Args& args) {
  if (args.size() < 5 || args.size() > 9) abort_with_usage();
  const std::string& raw_dir = args[3];
  const std::string& completed_through = args[4];
  const std::int32_t sessions = args.size() > 5 ? parse_int(args[5], "SESSIONS") : 120;
  const std::int32_t requests_per_minute = args.size() > 6 ? parse_int(args[6], "REQUESTS_PER_MINUTE") : 30;
  const std::int32_t max_symbols =
      args.size() > 7 ? parse_int(args[7], "MAX_SYMBOLS") : std::numeric_limits<std::int32_t>::max();
  if (max_symbols <= 0) program::fatal("MAX_SYMBOLS must be positive");

  std::optional<std::unordered_set<std::string>> selected;
  std::int64_t selection_count = 0;
  if (args.size() > 8) {
    auto selection = read_selection(args[8]);
    selection_count = static_cast<std::int64_t>(selection.size());
    selected.emplace(selection.begin(), selection.end());
  }

  if (auto made = ensure_raw_directory(raw_dir); !made) co_return std::unexpected(std::move(made.error()));

  auto store = open_store(args[2]);
  auto universe = store.securities(sina_provider_id);
  if (!universe) fail_with("Kestrane could not read cached universe: ", universe.error());
  if (universe->empty()) program::fatal("Kestrane Sina history bootstrap requires a cached security universe");
  auto client = SinaClient::new_externally_rate_limited(ashare::sina_provider::market_centre_endpoint,
                                                        requests_per_minute,
                                                        ashare::sina_provider::kline_endpoint_quotes);
  if (!client) program::fatal("Kestrane Sina configuration failed: " + client.error().message());
  if (!selected) selection_count = static_cast<std::int64_t>(universe->size());

  std::int64_t skipped = 0;
  std::int64_t attempted = 0;
  std::int64_t imported = 0;
  std::int64_t inserted_revisions = 0;
  json::Array failures;

  for (const auto& identity : *universe) {
    const std::string& symbol = identity.symbol;
    if (selected && !selected->contains(symbol)) continue;
    auto cursor = store.symbol_history_cursor(sina_provider_id, symbol);
    if (!cursor) fail_with("Kestrane could not read history cursor: ", cursor.error());
    if (history_request_satisfied(*cursor, completed_through, sessions)) {
      ++skipped;
      continue;
    }
    if (attempted >= max_symbols) break;

    ++attempted;
    co_await wait_for_provider_lease(store, requests_per_minute, "history-" + completed_through + "-" + symbol);
    // The time-out starts once the lease is granted: the wait for the budget
    // is not the provider's slowness.
    auto bars = co_await within(client->query_daily_history(symbol, sessions, history_request_timeout),
                                 history_request_timeout);
    if (!bars) {
      failures.push_back(symbol + ": acquisition failed: TimeoutError");
      continue;
    }
    if (!*bars) {
      failures.push_back(symbol + ": acquisition failed: " + bars->error().message());
      continue;
    }
    auto snapshot = ashare::sina_provider::daily_history_snapshot(
        symbol, static_cast<std::uint64_t>(program::now_unix_ms()), requests_per_minute, std::move(**bars));
    if (!snapshot) {
      failures.push_back(symbol + ": snapshot failed: " + snapshot.error().message());
      continue;
    }
    const std::string text = json::write_compact(snapshot->to_json());
    if (auto written = write_raw_file(raw_dir, symbol, text + "\n"); !written) {
      failures.push_back(symbol + ": raw write failed: " + written.error());
      continue;
    }
    // The digest is taken over the document without the file's line feed.
    auto ingested = ashare::sina_store_adapter::ingest_daily_history(store, text, completed_through, sessions);
    if (!ingested) {
      failures.push_back(symbol + ": import failed: " + ingested.error().message());
      continue;
    }
    ++imported;
    inserted_revisions += ingested->inserted_revisions;
    if (imported % progress_every == 0) {
      program::print_line("history progress imported=" + std::to_string(imported) +
                          " attempted=" + std::to_string(attempted) + " skipped=" + std::to_string(skipped) +
                          " failures=" + std::to_string(failures.size()));
    }
  }

  json::Value document;
  document.set("contract", "kestrane.sina-history-bootstrap.v1");
  document.set("provider", sina_provider_id);
  document.set("completed_through", completed_through);
  document.set("requested_sessions", sessions);
  document.set("requests_per_minute", requests_per_minute);
  document.set("universe_count", static_cast<std::int64_t>(universe->size()));
  document.set("selection_count", selection_count);
  document.set("skipped", skipped);
  document.set("attempted", attempted);
  document.set("imported", imported);
  document.set("inserted_revisions", inserted_revisions);
  document.set("failures", std::move(failures));
  print_document(document);
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
