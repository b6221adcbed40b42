#include "tessary/program/program.hpp"

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "tessary/text/text.hpp"

namespace tessary::program {
namespace {

void write_line(std::string_view text) {
  // Text written through std::cout (should anyone unsync it from stdio) goes
  // out first, so lines keep the order they were printed in.
  std::cout.flush();
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The one writer of failure lines. Every failure (fatal, an escaped
// exception, an error the event loop is left with) is printed here and
// nowhere else, as one line of UTF-8 whatever outside text it echoes, so that
// the reader of standard output can always take it as one line.
void write_failure_line(std::string_view text) { write_line(tessary::text::one_line(text)); }

// A failure line is a designed ending, not a crash: where core dumps are
// enabled, an abort would leave a core file (or a crash collector's report)
// for every typo on a command line. A process marked not dumpable gets no
// core whatever the limits and the system's core pattern say, and still ends
// by SIGABRT. abort() itself prints nothing; the "Aborted" a shell may show
// is the shell's own report of the signal.
[[noreturn]] void abort_without_core() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::abort();
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unhandled exception";
  }
}

// The C++ runtime's default terminate handler reports to standard error; an
// exception that escapes anywhere takes the fatal path instead.
[[noreturn]] void terminate_on_stdout() {
  const std::exception_ptr error = std::current_exception();
  write_failure_line(error ? exception_text(error) : std::string("terminate called"));
  abort_without_core();
}

struct TerminateOnStdout {
  TerminateOnStdout() { std::set_terminate(terminate_on_stdout); }
} const terminate_on_stdout_installed;

// Lives as long as the process: every later TLS connection relies on it.
SSL_CTX* tls_client_context = nullptr;

// The system trust store, read by directory: a verification looks up each
// issuer by its subject hash in the system CA directory (as OpenSSL's default
// paths name it, $SSL_CERT_DIR first) when it needs it. Parsing the whole CA
// bundle up front was most of the start-up time of every program that sends
// HTTPS requests, also when it sends none. The directory holds the same
// authorities as the bundle, and libcurl, which makes the connections, trusts
// that same system store.
bool trust_system_store(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP* directory = store ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
  return directory != nullptr && X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT) == 1;
}

}  // namespace

Args arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return Args(argv + 1, argv + argc);
}

void print_line(std::string_view text) { write_line(text); }

void print_document(const tessary::json::Value& document, Layout layout) {
  write_line(layout == Layout::Indented ? tessary::json::write_indented(document, 2)
                                        : tessary::json::write_compact(document));
}

void fatal(std::string_view text) {
  write_failure_line(text);
  abort_without_core();
}

void fatal_usage(std::string_view usage) {
  write_line(usage);
  abort_without_core();
}

void init_tls_client_context() {
  if (tls_client_context != nullptr) return;
  constexpr std::string_view failure = "failed to initialize SSL client context";
  if (OPENSSL_init_ssl(0, nullptr) != 1) fatal(failure);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) fatal(failure);
  if (!trust_system_store(context)) {
    SSL_CTX_free(context);
    fatal(failure);
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  tls_client_context = context;
}

int run_event_loop(AsyncMain main) {
  try {
    boost::asio::io_context loop(1);
    std::optional<int> status;
    boost::asio::co_spawn(loop, std::move(main),
                          [&](std::exception_ptr error, std::expected<void, Unhandled> result) {
                            if (error) {
                              write_failure_line(exception_text(error));
                              status = 1;
                            } else if (!result) {
                              write_failure_line(result.error().text);
                              status = 1;
                            } else {
                              status = 0;
                            }
                            // Tasks that main left behind do not keep the
                            // process alive once main is done.
                            loop.stop();
                          });
    loop.run();
    return status.value_or(1);
  } catch (...) {
    write_failure_line(exception_text(std::current_exception()));
    return 1;
  }
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessary::program
