#include "tessary/http/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tessary::http {
namespace {

constexpr std::string_view upstream_variable = "KESTRANE_UPSTREAM";

HttpError error(HttpError::Kind kind, std::string text) { return HttpError{kind, std::move(text), 0}; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// ---- Addresses -------------------------------------------------------------

struct Address {
  bool https = false;
  std::string_view authority;  // host[:port]
  std::string_view host;
  std::string_view path;       // "" or "/..." without a trailing "/"
};

bool dotted_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    if (i == start || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

bool loopback_host(std::string_view host) {
  return iequals(host, "localhost") || host == "[::1]" || dotted_loopback(host);
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Printable ASCII without space; "?" and "#" are refused by the callers that
// need to.
bool url_char(char c) { return c > 0x20 && c < 0x7f; }

std::optional<Address> parse_address(std::string_view text) {
  Address out;
  std::string_view rest;
  if (text.starts_with("https://")) {
    out.https = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  out.authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view authority = out.authority;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), host_char)) return std::nullopt;
    authority.remove_prefix(out.host.size());
  }
  if (!authority.empty()) {
    if (authority[0] != ':' || authority.size() < 2 || authority.size() > 6) return std::nullopt;
    long port = 0;
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
  }
  if (!out.path.empty()) {
    if (out.path.ends_with('/')) return std::nullopt;
    for (char c : out.path)
      if (!url_char(c) || c == '?' || c == '#') return std::nullopt;
  }
  return out;
}

[[nodiscard]] std::expected<Address, HttpError> check_base(std::string_view base) {
  std::optional<Address> address = parse_address(base);
  if (!address)
    return std::unexpected(error(HttpError::Kind::InvalidAddress,
                                 "invalid HTTP base address \"" + std::string(base) +
                                     "\": expected https://HOST[:PORT][/PATH] without a trailing \"/\""));
  if (!address->https && !loopback_host(address->host))
    return std::unexpected(error(HttpError::Kind::InvalidAddress,
                                 "plain http:// is only allowed to a loopback host, not \"" + std::string(base) + "\""));
  return *address;
}

// The mirror address, without trailing "/"; nullopt when the variable is unset.
[[nodiscard]] std::expected<std::optional<std::string>, HttpError> upstream() {
  const char* raw = std::getenv(upstream_variable.data());
  if (raw == nullptr || *raw == '\0') return std::optional<std::string>();
  std::string_view value(raw);
  std::string_view trimmed = value;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::optional<Address> address = parse_address(trimmed);
  if (!address || (!address->https && !loopback_host(address->host)))
    return std::unexpected(error(HttpError::Kind::InvalidAddress,
                                 std::string(upstream_variable) +
                                     " must be an https:// address or an http:// address on a loopback host "
                                     "(127.0.0.0/8, localhost, [::1]), not \"" +
                                     std::string(value) + "\""));
  return std::optional<std::string>(std::string(trimmed));
}

[[nodiscard]] std::expected<void, HttpError> check_path(std::string_view path) {
  bool ok = path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) { return url_char(c) && c != '#'; });
  if (!ok)
    return std::unexpected(error(HttpError::Kind::InvalidAddress,
                                 "invalid request path \"" + std::string(path) +
                                     "\": it must begin with \"/\" and hold only printable ASCII without spaces or \"#\""));
  return {};
}

struct Target {
  std::string url;
  bool loopback_http = false;  // goes to a local plain-HTTP listener
};

[[nodiscard]] std::expected<Target, HttpError> resolve(std::string_view base, std::string_view path) {
  auto address = check_base(base);
  if (!address) return std::unexpected(address.error());
  if (auto checked = check_path(path); !checked) return std::unexpected(checked.error());
  if (!address->https) return Target{std::string(base) + std::string(path), true};
  auto mirror = upstream();
  if (!mirror) return std::unexpected(mirror.error());
  if (!*mirror) return Target{std::string(base) + std::string(path), false};
  std::string url = **mirror;
  url += '/';
  url += address->authority;
  url += address->path;
  url += path;
  return Target{std::move(url), !parse_address(**mirror)->https};
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[nodiscard]] std::expected<void, HttpError> check_header(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), token_char))
    return std::unexpected(error(HttpError::Kind::InvalidRequest, "invalid HTTP header name \"" + header.name + "\""));
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::unexpected(
        error(HttpError::Kind::InvalidRequest, "HTTP header " + header.name + " holds a line break or NUL"));
  return {};
}

[[nodiscard]] std::expected<void, HttpError> check_options(const RequestOptions& options) {
  const bool bad_half = (options.head_timeout && options.head_timeout->count() <= 0) ||
                        (options.body_timeout && options.body_timeout->count() <= 0);
  if (options.timeout.count() <= 0 || options.connect_timeout.count() <= 0 || bad_half)
    return std::unexpected(error(HttpError::Kind::InvalidRequest, "HTTP time-outs must be positive"));
  return {};
}

// ---- curl ------------------------------------------------------------------

// libcurl is loaded when the first client is made, not when the program
// starts. Linked into the program, it and the thirty-odd libraries it needs
// (Kerberos, LDAP, SSH, RTMP, GnuTLS, ...) were loaded and relocated at every
// start: most of the start-up time of each program that can send a request,
// also of every command that sends none.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, loaded and globally initialised once (before any other call
// into it, as libcurl requires), or the reason it could not be.
const std::expected<Curl, std::string>& load_curl() {
  static const std::expected<Curl, std::string> loaded = []() -> std::expected<Curl, std::string> {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      return std::unexpected(std::string("failed to load libcurl: ") + (why ? why : "unknown error"));
    }
    Curl curl{};
    const char* missing = nullptr;
    auto bind = [&](auto& entry, const char* name) {
      void* symbol = dlsym(library, name);
      if (symbol == nullptr && missing == nullptr) missing = name;
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(curl.global_init, "curl_global_init");
    bind(curl.easy_init, "curl_easy_init");
    bind(curl.easy_cleanup, "curl_easy_cleanup");
    bind(curl.easy_reset, "curl_easy_reset");
    bind(curl.easy_setopt, "curl_easy_setopt");
    bind(curl.easy_perform, "curl_easy_perform");
    bind(curl.easy_getinfo, "curl_easy_getinfo");
    bind(curl.easy_strerror, "curl_easy_strerror");
    bind(curl.slist_append, "curl_slist_append");
    bind(curl.slist_free_all, "curl_slist_free_all");
    if (missing != nullptr) return std::unexpected(std::string("failed to load libcurl: no ") + missing);
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("failed to initialise libcurl"));
    return curl;
  }();
  return loaded;
}

// For code that runs only once a client exists, so the library is loaded.
const Curl& curl() { return *load_curl(); }

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Everything one transfer touches; it lives in the job until the transfer ends.
struct Transfer {
  std::string url;
  bool loopback_http = false;
  std::optional<std::string> form_body;  // set for a POST
  RequestOptions options;

  Response response;
  bool head_seen = false;
  bool connected = false;  // the request was about to be sent on an open connection
  bool too_large = false;
  // The two halves of the exchange, for RequestOptions::head_timeout and
  // body_timeout: when the request went out, the status of the head being
  // read, when the final head ended, and which bound expired.
  using Clock = std::chrono::steady_clock;
  Clock::time_point sent_at;
  int head_status = 0;
  std::optional<Clock::time_point> head_ended_at;
  enum class Expired { None, Head, Body } expired = Expired::None;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Set when the event loop that waits for this transfer is destroyed; the
  // progress callback then ends the transfer within about a second.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// Whether the bound of the half the exchange is in has run out; it is then
// recorded as the one that expired.
bool half_expired(Transfer& t) {
  const auto now = Transfer::Clock::now();
  if (!t.head_ended_at) {
    if (t.connected && t.options.head_timeout && now - t.sent_at > *t.options.head_timeout)
      t.expired = Transfer::Expired::Head;
  } else if (t.options.body_timeout && now - *t.head_ended_at > *t.options.body_timeout) {
    t.expired = Transfer::Expired::Body;
  }
  return t.expired != Transfer::Expired::None;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->abandoned && transfer->abandoned->load()) return 1;
  return half_expired(*transfer) ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (half_expired(*transfer)) return 0;  // makes curl stop with CURLE_WRITE_ERROR
  // The body never grows past the cap, so the subtraction cannot wrap.
  if (n > transfer->options.max_body_bytes - transfer->response.body.size()) {
    transfer->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The code of a status line ("HTTP/1.1 200 OK"), or 0.
int status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response's headers are not the final ones.
    transfer->response.headers.clear();
    transfer->head_seen = true;
    transfer->head_status = status_of(line);
    return n;
  }
  std::string_view content = line;
  while (content.ends_with('\n') || content.ends_with('\r')) content.remove_suffix(1);
  if (content.empty()) {
    // The blank line ends a head; only a final one ends the head's half. A head
    // that ends after its bound is late however soon it is handed over.
    if (transfer->head_status >= 200 && !transfer->head_ended_at) {
      if (half_expired(*transfer)) return 0;
      transfer->head_ended_at = Transfer::Clock::now();
    }
    return n;
  }
  std::vector<Header>& headers = transfer->response.headers;
  if ((content.front() == ' ' || content.front() == '\t') && !headers.empty()) {
    // obsolete line folding: continues the previous value
    headers.back().value += ' ';
    headers.back().value += trim_space(content);
    return n;
  }
  std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  headers.push_back(Header{std::string(content.substr(0, colon)), std::string(trim_space(content.substr(colon + 1)))});
  return n;
}

int on_prerequest(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->sent_at = Transfer::Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::string body_too_large_text(std::size_t cap) {
  return "response body exceeds the limit of " + std::to_string(cap) + " bytes";
}

template <class T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl().easy_setopt(handle, option, value) == CURLE_OK;
}

[[nodiscard]] Result perform(CURL* handle, curl_slist* headers, Transfer& t) {
  curl().easy_reset(handle);  // keeps the connection cache
  long timeout_ms = static_cast<long>(std::min<long long>(t.options.timeout.count(), 0x7fffffff));
  long connect_ms = static_cast<long>(std::min<long long>(t.options.connect_timeout.count(), 0x7fffffff));
  bool ok = set(handle, CURLOPT_URL, t.url.c_str()) && set(handle, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") && set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(handle, CURLOPT_PATH_AS_IS, 1L) && set(handle, CURLOPT_NOSIGNAL, 1L) &&
            set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(handle, CURLOPT_TIMEOUT_MS, timeout_ms) && set(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
            set(handle, CURLOPT_HTTPHEADER, headers) && set(handle, CURLOPT_ERRORBUFFER, t.error_buffer) &&
            set(handle, CURLOPT_WRITEFUNCTION, on_body) && set(handle, CURLOPT_WRITEDATA, &t) &&
            set(handle, CURLOPT_HEADERFUNCTION, on_header) && set(handle, CURLOPT_HEADERDATA, &t) &&
            set(handle, CURLOPT_PREREQFUNCTION, on_prerequest) && set(handle, CURLOPT_PREREQDATA, &t) &&
            set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(
                                                       t.options.max_body_bytes, 0x7fffffffffffffffULL)));
  // A loopback request must never be handed to a proxy named in the environment.
  if (ok && (t.abandoned || t.options.head_timeout || t.options.body_timeout))
    ok = set(handle, CURLOPT_NOPROGRESS, 0L) && set(handle, CURLOPT_XFERINFOFUNCTION, on_progress) &&
         set(handle, CURLOPT_XFERINFODATA, &t);
  if (ok && t.loopback_http) ok = set(handle, CURLOPT_PROXY, "");
  if (ok && t.options.fresh_connection)
    ok = set(handle, CURLOPT_FRESH_CONNECT, 1L) && set(handle, CURLOPT_FORBID_REUSE, 1L);
  if (ok && t.form_body)
    ok = set(handle, CURLOPT_POST, 1L) && set(handle, CURLOPT_POSTFIELDS, t.form_body->data()) &&
         set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.form_body->size()));
  if (!ok) return std::unexpected(error(HttpError::Kind::InvalidRequest, "libcurl refused a transfer option"));

  CURLcode code = curl().easy_perform(handle);
  long status = 0;
  curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this transfer once it ends.
  curl().easy_reset(handle);
  if (code == CURLE_OK) {
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

  auto fail = [&](HttpError::Kind kind, std::string text) {
    return std::unexpected(HttpError{kind, std::move(text), t.head_seen ? static_cast<int>(status) : 0});
  };
  std::string text = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : std::string(curl().easy_strerror(code));
  if (t.expired == Transfer::Expired::Head)
    return std::unexpected(HttpError{HttpError::Kind::Timeout, "TimeoutError", 0});
  if (t.expired == Transfer::Expired::Body) return fail(HttpError::Kind::Timeout, "TimeoutError");
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(HttpError::Kind::BodyTooLarge, body_too_large_text(t.options.max_body_bytes));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // curl applies the nearer of the two deadlines; only the connect deadline
    // expiring before the connection stood is a connect failure.
    if (!t.connected && t.options.connect_timeout < t.options.timeout) return fail(HttpError::Kind::Connect, text);
    return fail(HttpError::Kind::Timeout, "TimeoutError");
  }
  // Once connected, curl reports a reply it cannot speak (HTTP/0.9) with a
  // protocol code as well; that is the peer's fault, not the address's.
  if (!t.connected && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL))
    return fail(HttpError::Kind::InvalidAddress, text);
  return fail(t.connected ? HttpError::Kind::Transport : HttpError::Kind::Connect, text);
}

// ---- The worker ------------------------------------------------------------

// One thread for every transfer of the process: programs send one outside
// request at a time, and one queue keeps a client's handle from ever being used
// by two transfers at once.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();  // a queued transfer is bounded by its time-outs
  }

  void submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

Worker& worker() {
  static Worker instance;
  return instance;
}

}  // namespace

// ---- Client ----------------------------------------------------------------

struct Client::State {
  std::string base;
  Easy handle;
  Slist headers;
};

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::expected<Client, HttpError> Client::create(std::string base_address, std::vector<Header> default_headers) {
  if (auto checked = resolve(base_address, "/"); !checked) return std::unexpected(checked.error());
  bool has_accept = false;
  bool has_expect = false;
  for (const Header& header : default_headers) {
    if (auto checked = check_header(header); !checked) return std::unexpected(checked.error());
    has_accept = has_accept || iequals(header.name, "Accept");
    has_expect = has_expect || iequals(header.name, "Expect");
  }

  const auto& library = load_curl();
  if (!library) return std::unexpected(error(HttpError::Kind::Connect, library.error()));
  auto state = std::make_shared<State>();
  state->base = std::move(base_address);
  state->handle.reset(library->easy_init());
  if (!state->handle) return std::unexpected(error(HttpError::Kind::Connect, "failed to initialise libcurl"));
  bool ok = true;
  for (const Header& header : default_headers)
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    ok = ok && append(state->headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  // An empty "Name:" entry removes the header curl would otherwise add by itself.
  if (!has_accept) ok = ok && append(state->headers, "Accept:");
  if (!has_expect) ok = ok && append(state->headers, "Expect:");
  if (!ok) return std::unexpected(error(HttpError::Kind::InvalidRequest, "out of memory building HTTP headers"));
  return Client(std::move(state));
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const std::string& Client::base_address() const noexcept { return state_->base; }

namespace {

// The waiting side of one transfer: the coroutine to resume and the executor
// (counted as outstanding work, so the loop does not run dry while the
// transfer is in flight) to resume it on.
struct Waiter {
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> executor;  // empty once resumed or abandoned
  std::move_only_function<void(Result)> resume;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);

  // Called on the worker thread. Posting under the lock means the loop's
  // shutdown either sees the waiter still pending or finds the result posted.
  void complete(Result result) {
    std::lock_guard lock(mutex);
    if (!executor) return;  // the loop is gone; nobody waits
    boost::asio::post(*executor, [resume = std::move(resume), result = std::move(result)]() mutable {
      resume(std::move(result));
    });
    executor.reset();
  }
};

// Lives in each event loop that awaits transfers. When the loop is destroyed
// with transfers still in flight (a task left behind when main returned), the
// waiting coroutines are destroyed here, on the loop's side, and their
// transfers are told to stop, so no completion is ever posted to a dead loop.
class LoopGuard final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit LoopGuard(boost::asio::execution_context& context) : service(context) {}

  void track(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (const std::weak_ptr<Waiter>& weak : waiters) {
      std::shared_ptr<Waiter> waiter = weak.lock();
      if (!waiter) continue;
      std::move_only_function<void(Result)> resume;
      std::optional<boost::asio::any_io_executor> executor;
      {
        std::lock_guard lock(waiter->mutex);
        waiter->abandoned->store(true);
        resume = std::move(waiter->resume);
        executor = std::move(waiter->executor);
        waiter->executor.reset();
      }
      // resume and executor go out of scope here, outside the waiter's lock.
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

boost::asio::execution_context::id LoopGuard::id;

template <class Token>
auto async_transfer(std::shared_ptr<Client::State> state, std::unique_ptr<Transfer> transfer, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result)>(
      [](auto handler, std::shared_ptr<Client::State> state, std::unique_ptr<Transfer> transfer) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->executor.emplace(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
        waiter->resume = std::move(handler);
        transfer->abandoned = waiter->abandoned;
        boost::asio::use_service<LoopGuard>(boost::asio::query(executor, boost::asio::execution::context))
            .track(waiter);
        worker().submit([state = std::move(state), transfer = std::move(transfer), waiter = std::move(waiter)] {
          waiter->complete(perform(state->handle.get(), state->headers.get(), *transfer));
        });
      },
      token, std::move(state), std::move(transfer));
}

[[nodiscard]] boost::asio::awaitable<Result> send(std::shared_ptr<Client::State> state, std::string path,
                                                  std::optional<std::string> form_body, RequestOptions options) {
  if (auto checked = check_options(options); !checked) co_return std::unexpected(checked.error());
  auto target = resolve(state->base, path);
  if (!target) co_return std::unexpected(target.error());
  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(target->url);
  transfer->loopback_http = target->loopback_http;
  transfer->form_body = std::move(form_body);
  transfer->options = options;
  co_return co_await async_transfer(std::move(state), std::move(transfer), boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result> Client::get(std::string path_and_query, RequestOptions options) {
  return send(state_, std::move(path_and_query), std::nullopt, options);
}

boost::asio::awaitable<Result> Client::post_form(std::string path, std::vector<FormField> fields,
                                                 RequestOptions options) {
  return send(state_, std::move(path), form_encode(fields), options);
}

boost::asio::awaitable<Result> Client::post_form_body(std::string path, std::string body, RequestOptions options) {
  return send(state_, std::move(path), std::move(body), options);
}

namespace {

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text);
  return out;
}

std::string form_encode(const std::vector<FormField>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    append_percent_encoded(out, fields[i].name);
    out += '=';
    append_percent_encoded(out, fields[i].value);
  }
  return out;
}

std::expected<std::string, HttpError> effective_url(std::string_view base_address, std::string_view path_and_query) {
  auto target = resolve(base_address, path_and_query);
  if (!target) return std::unexpected(target.error());
  return std::move(target->url);
}

}  // namespace tessary::http
