// The service's loopback HTTP server: one task per accepted connection, each
// request handed to `serve_app`, which routes by method and path and answers
// through the response helpers below. Requests whose Host is not the
// service's own loopback address and port, or whose Origin names another
// origin, are refused before routing, so a web page open in the user's browser
// cannot reach the API.
#pragma once

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/app_service/app_service.hpp"
#include "ashare/app_service/process.hpp"
#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::app_service {

// ---- Requests -----------------------------------------------------------------

// What the service uses of a request's head.
struct RequestHead {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // the raw request target
  std::vector<std::string> hosts;    // every Host header value
  std::vector<std::string> origins;  // every Origin header value
  bool has_body = false;             // a body follows the head
};

// The head of the first request in `bytes`, read by the same parser and in
// the same way as the server reads a connection; none when the bytes do not
// hold one whole, well-formed head.
std::optional<RequestHead> parse_request_head(std::string_view bytes);

// True when the request names exactly one Host, the service's own loopback
// address and port ("127.0.0.1:PORT" or "localhost:PORT"), and every Origin it
// carries is the service's own origin.
bool request_allowed(const RequestHead& head, std::int32_t port);

// The target up to, and without, the first "?".
std::string_view route_path(std::string_view target) noexcept;

// True for a target in absolute form ("http://other.host/api/health"): a
// scheme and ":" where a path should begin. Such a request names another
// server than the Host header does, and is refused before routing. (The
// authority form of CONNECT is no absolute form.)
bool absolute_form_target(std::string_view method, std::string_view target) noexcept;

// A request body: read, longer than the byte cap (and left unread), broken
// off by a connection failure, or answered by the connection itself (408 when
// the body came too slowly, 503 when it would take the bodies held past the
// service's budget), after which the connection closes.
struct BodyRead {
  enum class Status { Read, TooLarge, Failed, Answered };
  Status status = Status::Failed;
  std::string bytes;
};

// A request's body as decoded text within a limit of UTF-16 units.
struct BodyText {
  enum class Status { Text, TooLarge, Invalid, Answered };  // Invalid: unreadable or not UTF-8
  Status status = Status::Invalid;
  std::string text;
};

// Three bytes of UTF-8 per UTF-16 unit at most: a body longer than that cannot
// be within the limit and is refused unread.
constexpr std::size_t body_byte_cap(std::size_t unit_limit) noexcept { return unit_limit * 3; }

// Decodes and measures a body that was read (strict UTF-8, then the unit
// limit); a body refused unread stays TooLarge.
BodyText body_text(BodyRead body, std::size_t unit_limit);

// ---- Connections and responses ------------------------------------------------

// The connection's write failed: the client is gone.
struct SendFailure {
  std::string text;
};
using Sent = std::expected<void, SendFailure>;

struct Response {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  // "Retry-After" in seconds, sent only with the 503 of a full body budget.
  std::optional<int> retry_after;
};

// The connection a request came in on, one request at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const RequestHead& head() const = 0;
  // Reads the body, at most `byte_cap` bytes; only the POST routes call it.
  virtual boost::asio::awaitable<BodyRead> read_body(std::size_t byte_cap) = 0;
  // Sends the one response: the status line, "Content-Type" and
  // "Cache-Control: no-store", and the body (framing is the server's).
  virtual boost::asio::awaitable<Sent> send(Response response) = 0;
  // True once a response to the current request has begun to be written.
  virtual bool response_started() const = 0;
};

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";
inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";

// The reason phrase in lower case with spaces as "_".
std::string error_code(std::string_view reason);

struct AppError {
  std::string contract = "kestrane.app-error.v1";
  std::string code;
  std::string message;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = AppError;
    return json::describe("AppError", json::field("contract", &R::contract), json::field("code", &R::code),
                          json::field("message", &R::message));
  }
  friend bool operator==(const AppError&, const AppError&) = default;
};

struct AppErrorDocument {
  AppError error;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = AppErrorDocument;
    return json::describe("AppErrorDocument", json::field("error", &R::error));
  }
  friend bool operator==(const AppErrorDocument&, const AppErrorDocument&) = default;
};

// "kestrane.app-error.v1": {"error": {contract, code, message}}.
tessary::json::Value error_document(std::string_view reason, std::string_view message);

// "kestrane.app-health.v1": whether the runner and the invocation policy are
// in place.
struct AppHealth {
  std::string contract = "kestrane.app-health.v1";
  std::string status = "degraded";  // "ready" once both are in place
  std::string pack_id = std::string(app_service::pack_id);
  std::string app_area = "finance.kestrane";
  std::string runtime = "kestrane-native-asio";
  std::string execution_owner = std::string(app_service::execution_owner);
  std::string persistence_owner = std::string(app_service::persistence_owner);
  bool harrowick_runner_ready = false;
  bool invocation_policy_ready = false;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = AppHealth;
    return json::describe("AppHealth", json::field("contract", &R::contract), json::field("status", &R::status),
                          json::field("pack_id", &R::pack_id), json::field("app_area", &R::app_area),
                          json::field("runtime", &R::runtime), json::field("execution_owner", &R::execution_owner),
                          json::field("persistence_owner", &R::persistence_owner),
                          json::field("harrowick_runner_ready", &R::harrowick_runner_ready),
                          json::field("invocation_policy_ready", &R::invocation_policy_ready));
  }
  friend bool operator==(const AppHealth&, const AppHealth&) = default;
};

// "kestrane.workflow-run-list.v1": the stored runs as read_runs lists them.
struct WorkflowRunList {
  std::string contract = "kestrane.workflow-run-list.v1";
  tessary::json::Value runs{tessary::json::Array{}};

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = WorkflowRunList;
    return json::describe("WorkflowRunList", json::field("contract", &R::contract), json::field("runs", &R::runs));
  }
  friend bool operator==(const WorkflowRunList&, const WorkflowRunList&) = default;
};

boost::asio::awaitable<Sent> send_text(Connection& connection, int status, std::string_view reason,
                                       std::string_view content_type, std::string body);
boost::asio::awaitable<Sent> send_json(Connection& connection, int status, std::string_view reason,
                                       const tessary::json::Value& value);
boost::asio::awaitable<Sent> send_error(Connection& connection, int status, std::string_view reason,
                                        std::string_view message);

// ---- Errors ---------------------------------------------------------------------

// A failure of the service's own files or of its listener. The text is the
// platform's, or the record book's, and ends the start-up or the request.
enum class AppServiceErrorKind {
  RuntimeFile,  // the runtime directory or file could not be written
  RunListing,   // the record book's runs could not be listed or read
  Listen,       // the loopback address could not be listened on
  Accept,       // accepting a connection failed for good
};
using AppServiceError = evidence::Error<AppServiceErrorKind>;

// ---- Files ----------------------------------------------------------------------

// Creates the runtime directory (mode 0755, with its parents) when missing and
// writes the runtime file whole (mode 0644). Blocking; the platform's error
// text on failure.
[[nodiscard]] std::expected<void, AppServiceError> write_runtime_config(const ServiceOptions& options);

// ---- Record-book reads ----------------------------------------------------------

// The run entries of the book, in the order of their request records' file
// names (shorter first, then by UTF-16 code units): each run's result payload
// when its result record exists, else its request payload. Blocking; a failed
// listing or record read, or a stored run id that is no path-safe identity,
// fails the whole listing with its text.
[[nodiscard]] std::expected<tessary::json::Array, AppServiceError> read_runs(std::string_view book_root);

// ---- Serving ------------------------------------------------------------------

// Runs blocking file-system work off the event loop and resumes the waiting
// task on it.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  boost::asio::any_io_executor executor();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The workflow runs whose runner is running now, by run id: a submission of
// one of them waits for that runner instead of starting another.
class RunsInFlight {
 public:
  // How a run ended for those who waited for it: its result is in the book,
  // or the error answer its runner's submission got.
  struct Outcome {
    std::optional<Response> failure;
  };
  struct Entry;

  RunsInFlight();
  ~RunsInFlight();
  RunsInFlight(const RunsInFlight&) = delete;
  RunsInFlight& operator=(const RunsInFlight&) = delete;

  // The run's entry when its runner is running.
  std::shared_ptr<Entry> find(const std::string& run_id) const;
  // Marks the run as running, its waiters woken on `loop`; the caller must
  // finish it.
  std::shared_ptr<Entry> begin(const std::string& run_id, boost::asio::any_io_executor loop);
  // Ends the run, wakes those waiting for it and counts one more ending.
  void finish(const std::string& run_id, const std::shared_ptr<Entry>& entry, Outcome outcome);
  // Waits until the entry's run has ended and gives its outcome.
  static boost::asio::awaitable<Outcome> wait(std::shared_ptr<Entry> entry);
  // Runs ended so far: a reader of the book that sees this change across its
  // read may have missed a result stored meanwhile.
  std::uint64_t endings() const { return endings_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t endings_ = 0;
};

// What every request's handling reads: the settings (built once, then only
// read), the bounds on the runner, the pool for file work and the runs in
// flight.
struct ServiceContext {
  const ServiceOptions& options;
  ProcessLimits runner_limits;
  BlockingPool& blocking;
  RunsInFlight& runs;
};

// A failure a route passes up: answered 500 unless the response has begun.
struct RouteFailure {
  std::string text;
};
using Served = std::expected<void, RouteFailure>;

// Routes one request and sends its one response.
boost::asio::awaitable<Served> serve_app(const ServiceContext& context, Connection& connection);

// serve_app inside the request guard: a failure passed up (or thrown) is
// answered 500 "native service failure" unless the response had begun. False
// when the connection must end.
boost::asio::awaitable<bool> serve_guarded(const ServiceContext& context, Connection& connection);

// The loopback listener on 127.0.0.1 at the port, with address reuse.
class Listener {
 public:
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  // The platform's error text when the address cannot be listened on.
  static std::expected<Listener, AppServiceError> open(boost::asio::any_io_executor executor, std::int32_t port);

  // Accepts connections without end, each served in a task of its own, at
  // most the connection cap at once, each within the settings' time limits
  // and all their bodies within the body budget. Returns only when accepting
  // fails, with the platform's error text.
  boost::asio::awaitable<std::expected<void, AppServiceError>> serve(const ServiceContext& context);

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ashare::app_service
