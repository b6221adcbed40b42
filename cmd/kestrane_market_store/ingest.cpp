// `ingest-sina-universe` and `ingest-sina-snapshot`: a saved permissioned
// snapshot document becomes the security universe of its date, or one daily
// session of bars, in one store transaction.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ashare/sina_store_adapter/sina_store_adapter.hpp"
#include "cmd/kestrane_market_store/commands.hpp"
#include "tessary/text/text.hpp"

namespace kestrane_market_store {

namespace program = tessary::program;
namespace adapter = ashare::sina_store_adapter;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The whole file as strict UTF-8 text, or why it cannot be had.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto os_error = [&](int error) { return std::unexpected(path + ": " + std::strerror(error)); };
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_error(errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!tessary::text::valid_utf8(text)) return std::unexpected(path + ": stream did not contain valid UTF-8");
  return text;
}

// Checks the argument count and reads the document, both before the store is
// opened: a refused run leaves no store file behind.
std::string snapshot_text_or_abort(const Args& args) {
  if (args.size() != 4) abort_with_usage();
  auto text = read_utf8_file(args[3]);
  if (!text) program::fatal("Kestrane could not read Sina snapshot: " + text.error());
  return std::move(*text);
}

[[noreturn]] void fail_ingest(std::string_view prefix, const adapter::SinaStoreAdapterError& error) {
  // The store has rolled its transaction back; the connection is left to the
  // abort.
  std::string line(prefix);
  line += error.message();
  program::fatal(line);
}

}  // namespace

AsyncResult run_ingest_universe(const Args& args) {
  const std::string text = snapshot_text_or_abort(args);
  auto store = open_store(args[2]);
  auto result = adapter::ingest_permissioned_universe(store, text);
  if (!result) fail_ingest("Kestrane Sina universe ingestion failed: ", result.error());
  print_document(to_json(*result));
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

AsyncResult run_ingest_snapshot(const Args& args) {
  const std::string text = snapshot_text_or_abort(args);
  auto store = open_store(args[2]);
  auto result = adapter::ingest_permissioned_snapshot(store, text);
  if (!result) fail_ingest("Kestrane Sina snapshot ingestion failed: ", result.error());
  print_document(to_json(*result));
  store.close();
  co_return std::expected<void, program::Unhandled>{};
}

}  // namespace kestrane_market_store
