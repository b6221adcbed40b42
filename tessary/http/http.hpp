// Outbound HTTP/1.1 over TCP and TLS, on libcurl.
//
// A Client is made for one base address and an ordered list of default
// headers; every request of the client sends exactly those headers, in that
// order, after Host, and nothing else the caller did not ask for: no Accept or
// User-Agent of curl's own, no "Expect: 100-continue", no Accept-Encoding (a
// body arrives as the server's raw bytes). A form POST adds Content-Length and,
// unless the default headers carry one, Content-Type
// "application/x-www-form-urlencoded". Redirects are never followed: a 3xx
// reaches the caller as its status. Received header names keep the server's
// spelling; look them up with Response::header, which ignores letter case.
//
// Every request is bounded: a connect time-out, a whole-request time-out
// (connect, send and read together) and a cap on the body, each with defaults
// when the caller gives none. TLS peers and host names are always verified.
// A client keeps its connection for its next request unless a request asks for
// a fresh one; it is closed when the client is destroyed. Proxies named in the
// environment (https_proxy and the like) serve https requests as curl has
// them; a loopback request never goes through a proxy.
//
// The mirror switch: when the environment variable KESTRANE_UPSTREAM holds an
// address (say http://127.0.0.1:41234), a request for https://HOST/PATH?QUERY
// is sent to $KESTRANE_UPSTREAM/HOST/PATH?QUERY instead; headers, time-outs and
// caps stay as they are (only Host names the mirror, since that is where the
// connection goes). The value must be an https:// address, verified as usual,
// or an http:// address on a loopback host (127.0.0.0/8, localhost, [::1]);
// plain HTTP to any other host would silently drop TLS, so it is refused.
// An empty value counts as unset. The variable is read when a client is made
// and again for every request.
//
// Concurrency: a request suspends the calling coroutine while one shared worker
// thread runs the blocking transfer; the coroutine resumes on its own executor,
// so the event loop (its timers included) keeps running meanwhile, and the loop
// does not run out of work while a request is in flight. Requests are carried
// out one at a time, in the order they were issued. A time-out ends the
// transfer itself, so nothing of an expired request is left running. When an
// event loop is destroyed while one of its requests is in flight (a task left
// behind when main returned), the waiting coroutine is destroyed with the loop
// and the transfer is stopped within about a second.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct FormField {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // the final response's headers, in received order
  std::string body;             // raw bytes, never decoded

  // Value of the first header of that name, letter case ignored; null if none.
  const std::string* header(std::string_view name) const;
};

// A caller that reports "could not open the client" apart from "the request
// failed" counts InvalidAddress, InvalidRequest and Connect as the former.
struct HttpError {
  enum class Kind {
    InvalidAddress,  // base address, path or KESTRANE_UPSTREAM value refused; nothing sent
    InvalidRequest,  // a default header or an option refused; nothing sent
    Connect,         // no connection could be set up (name, TCP, TLS); the request was not sent
    Transport,       // the connection failed while sending or receiving
    Timeout,         // the whole-request time-out expired
    BodyTooLarge,    // the body (or its declared length) exceeds the cap
  };
  Kind kind;
  std::string text;  // curl's own wording, except "TimeoutError" for Timeout
  // Status of the response head when one had arrived (BodyTooLarge, a Transport
  // failure while reading the body), else 0; lets a caller that must judge the
  // status before the size do so.
  int status = 0;

  const std::string& message() const noexcept { return text; }
};

inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};
inline constexpr std::chrono::milliseconds default_timeout{120'000};
inline constexpr std::size_t default_max_body_bytes = 64u << 20;

struct RequestOptions {
  // Both time-outs must be positive; the connect time-out bounds name
  // resolution, TCP and TLS set-up and never extends the whole-request one.
  std::chrono::milliseconds timeout = default_timeout;
  std::chrono::milliseconds connect_timeout = default_connect_timeout;
  // A body of exactly this many bytes passes. A declared Content-Length above
  // it fails before the body is read.
  std::size_t max_body_bytes = default_max_body_bytes;
  // Open a new connection for this request and close it afterwards, instead of
  // reusing (and keeping) the client's connection.
  bool fresh_connection = false;
  // Bounds of the exchange's two halves, inside the whole-request one, for a
  // caller whose peer is allowed so long for each: the head, from the moment
  // the request is sent on a standing connection until the final response
  // head has ended, and the body, from then until it is read. Either expiring
  // is a Timeout ("TimeoutError"), with the status only when the head had
  // ended. A head or a piece of body that arrives late is judged on arrival;
  // a peer that sends nothing is noticed within about a second. Must be
  // positive when given.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> body_timeout;
};

using Result = std::expected<Response, HttpError>;

class Client {
 public:
  // base_address: "https://HOST[:PORT][/PATH]" without a trailing "/", query or
  // user part; "http://" only for a loopback host. Checks the address, the
  // headers (names are tokens, values hold no CR, LF or NUL) and the
  // KESTRANE_UPSTREAM value; opens no connection.
  [[nodiscard]] static std::expected<Client, HttpError> create(std::string base_address,
                                                               std::vector<Header> default_headers);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& base_address() const noexcept;

  // GET base + path_and_query. The path must begin with "/" and is sent as
  // given: no encoding, no removal of dot segments.
  [[nodiscard]] boost::asio::awaitable<Result> get(std::string path_and_query, RequestOptions options = {});

  // POST of the fields as application/x-www-form-urlencoded (form_encode).
  [[nodiscard]] boost::asio::awaitable<Result> post_form(std::string path, std::vector<FormField> fields,
                                                         RequestOptions options = {});

  // POST of a form body the caller has already encoded, sent byte for byte.
  [[nodiscard]] boost::asio::awaitable<Result> post_form_body(std::string path, std::string body,
                                                              RequestOptions options = {});

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// UTF-8 percent-encoding by the unreserved set of RFC 3986: ASCII letters,
// digits and "-" "." "_" "~" stay, every other byte becomes "%XX" (upper-case
// hex), a space too.
std::string percent_encode(std::string_view text);

// "name=value" pairs joined by "&" in the given order; names and values are
// percent-encoded.
std::string form_encode(const std::vector<FormField>& fields);

// The URL a request for base + path_and_query goes to, with KESTRANE_UPSTREAM
// (read now) applied; the checks of Client::create and of the path included.
[[nodiscard]] std::expected<std::string, HttpError> effective_url(std::string_view base_address,
                                                                  std::string_view path_and_query);

}  // namespace tessary::http
