// The HTTP side of the service on Boost.Beast: reading request heads and
// bodies, writing responses, the listener and the connection tasks. Beast is
// kept to this file.
#include "ashare/app_service/server.hpp"

// Asio needs <utility> first with g++ 12.
#include <utility>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>

#include "tessary/text/text.hpp"

namespace ashare::app_service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using HeaderParser = http::request_parser<http::empty_body>;

std::string text_of(beast::string_view s) { return std::string(s.data(), s.size()); }

// Bodies are bounded by the routes (from the UTF-16 limits), never by the
// parser's own default, which would refuse a declared length at the head.
// (Beast 1.74 compares a declared length with an unset limit as larger than
// it, so the limit is set to the largest value instead of being unset.)
void configure(HeaderParser& parser) { parser.body_limit(std::numeric_limits<std::uint64_t>::max()); }

// The most a connection holds of what it has read and the parser has not yet
// taken: a head (the parser refuses one over 8 KiB), a chunk-size line or the
// chunked trailer. Body bytes pass straight into the body and its own cap.
// Beast bounds neither chunk extensions nor the trailer, so without this a
// client could make one connection hold any amount of memory.
constexpr std::size_t connection_buffer_limit = 64 * 1024;

RequestHead head_of(const HeaderParser& parser) {
  const auto& message = parser.get();
  RequestHead head;
  head.method = text_of(message.method_string());
  head.target = text_of(message.target());
  for (const auto& field : message) {
    if (field.name() == http::field::host) head.hosts.push_back(text_of(field.value()));
    if (field.name() == http::field::origin) head.origins.push_back(text_of(field.value()));
  }
  head.has_body = !parser.is_done();
  return head;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a failed accept(2) means for the listener.
enum class AcceptFailure {
  // A pending network error of one connection: accept the next at once.
  Transient,
  // Out of descriptors or memory for one more connection: accepting works
  // again once connections have closed. Ending the service here would let any
  // local client that holds enough connections open stop it for good.
  Exhausted,
  // The listener itself failed.
  Fatal,
};

AcceptFailure accept_failure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::Fatal;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
    case EAGAIN:
      return AcceptFailure::Transient;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Exhausted;
    default:
      return AcceptFailure::Fatal;
  }
}

// How long accepting pauses when the process is out of descriptors; the
// pending connection waits in the listen queue meanwhile.
constexpr std::chrono::milliseconds exhausted_accept_pause{100};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds ms(std::int64_t value) { return std::chrono::milliseconds(value); }

class BeastConnection;

// What the connections of one listener share: the limits, the count of open
// connections, the body bytes held, and the connections themselves for the
// sweep that ends those past their deadline.
struct ServerState {
  ServerState(net::any_io_executor ex, const ServiceOptions& o)
      : head_timeout(ms(o.head_timeout_ms)),
        body_read_timeout(ms(o.body_read_timeout_ms)),
        body_timeout(ms(o.body_timeout_ms)),
        idle_timeout(ms(o.idle_timeout_ms)),
        max_connections(static_cast<std::size_t>(o.max_connections)),
        body_budget(o.body_budget_bytes),
        accept_wake(ex) {}

  std::chrono::milliseconds head_timeout;
  std::chrono::milliseconds body_read_timeout;
  std::chrono::milliseconds body_timeout;
  std::chrono::milliseconds idle_timeout;
  std::size_t max_connections;
  std::int64_t body_budget;

  std::size_t open = 0;
  std::int64_t body_held = 0;
  std::list<BeastConnection*> connections;
  net::steady_timer accept_wake;  // cancelled whenever a connection closes

  // How often deadlines are looked at: a fraction of the shortest limit, so
  // that a connection ends close to its own.
  std::chrono::milliseconds sweep_period() const {
    const auto shortest = std::min({head_timeout, body_read_timeout, body_timeout, idle_timeout});
    return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  }
};

// The most of a head the first read takes; a longer head is read on by the
// parser.
constexpr std::size_t first_read_size = 8192;

class BeastConnection final : public Connection {
 public:
  BeastConnection(tcp::socket socket, std::shared_ptr<ServerState> server)
      : socket_(std::move(socket)),
        buffer_(connection_buffer_limit),
        server_(std::move(server)),
        accepted_at_(Clock::now()) {
    server_->connections.push_front(this);
    position_ = server_->connections.begin();
  }
  ~BeastConnection() override {
    release_body();
    server_->connections.erase(position_);
  }
  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  // False at the end of the stream, on a head that cannot be read, or when
  // the head did not come in time (answered 408 when part of it had come);
  // the connection then ends.
  net::awaitable<bool> read_head() {
    const bool first = std::exchange(first_request_, false);
    head_read_ = false;
    response_started_ = false;
    const bool begun = buffer_.size() != 0;  // pipelined after the previous request
    if (first) {
      set_deadline(accepted_at_ + server_->head_timeout);
    } else if (begun) {
      set_deadline(Clock::now() + server_->head_timeout);
    } else {
      set_deadline(Clock::now() + server_->idle_timeout);
    }
    boost::system::error_code ec;
    if (!begun) {
      // Waits for the first bytes of the request: on a kept-alive connection
      // the idle limit holds until they come, the head limit from then on.
      const std::size_t n = co_await socket_.async_read_some(buffer_.prepare(first_read_size),
                                                             net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;  // closed, or nothing came in time: nothing to answer
      buffer_.commit(n);
      if (!first) set_deadline(Clock::now() + server_->head_timeout);
    }
    parser_.emplace();
    configure(*parser_);
    // The whole head has usually come with the first read: parsed here, it
    // costs no further trip through the loop.
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      co_await http::async_read_header(socket_, buffer_, *parser_, net::redirect_error(net::use_awaitable, ec));
    }
    if (ec) {
      if (timed_out(ec)) co_await answer_timeout();
      co_return false;
    }
    set_deadline(Clock::time_point::max());
    head_read_ = true;
    head_ = head_of(*parser_);
    const auto& message = parser_->get();
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    is_head_method_ = message.method() == http::verb::head;
    expects_continue_ = equal_ignoring_ascii_case(text_of(message[http::field::expect]), "100-continue");
    body_consumed_ = parser_->is_done();
    co_return true;
  }

  const RequestHead& head() const override { return head_; }

  net::awaitable<BodyRead> read_body(std::size_t byte_cap) override {
    if (body_consumed_) co_return BodyRead{BodyRead::Status::Read, {}};
    const auto declared = parser_->content_length();
    if (declared && *declared > byte_cap) co_return BodyRead{BodyRead::Status::TooLarge, {}};
    // A body of unknown length may grow to the cap.
    const auto wanted = static_cast<std::int64_t>(declared ? *declared : byte_cap);
    if (wanted > server_->body_budget - server_->body_held) {
      co_await answer(503, "Service Unavailable", "request bodies in progress fill the service's budget", 1);
      co_return BodyRead{BodyRead::Status::Answered, {}};
    }
    reserved_ = wanted;
    server_->body_held += wanted;

    boost::system::error_code ec;
    if (expects_continue_ && version_ >= 11) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(Clock::now() + server_->idle_timeout);
      co_await net::async_write(socket_, net::buffer(interim), net::redirect_error(net::use_awaitable, ec));
      set_deadline(Clock::time_point::max());
      if (ec) co_return BodyRead{BodyRead::Status::Failed, {}};
    }
    http::request_parser<http::string_body> body_parser(std::move(*parser_));
    body_parser.body_limit(byte_cap);
    const Clock::time_point whole = Clock::now() + server_->body_timeout;
    while (!body_parser.is_done()) {
      set_deadline(std::min(Clock::now() + server_->body_read_timeout, whole));
      co_await http::async_read_some(socket_, buffer_, body_parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    const bool late = timed_out(ec);
    set_deadline(Clock::time_point::max());
    if (late) {
      co_await answer_timeout();
      co_return BodyRead{BodyRead::Status::Answered, {}};
    }
    if (ec == http::error::body_limit) co_return BodyRead{BodyRead::Status::TooLarge, {}};
    if (ec) co_return BodyRead{BodyRead::Status::Failed, {}};
    body_consumed_ = true;
    co_return BodyRead{BodyRead::Status::Read, std::move(body_parser.get().body())};
  }

  net::awaitable<Sent> send(Response response) override {
    response_started_ = true;
    // A body left unread (refused, or never read by a GET route) leaves the
    // stream mid-request: the connection closes after this answer.
    const bool keep_alive = keep_alive_ && body_consumed_;
    boost::system::error_code ec;
    if (version_ == 11 && keep_alive && !is_head_method_ && !response.retry_after) {
      // The common answer, written as Beast writes it (the status line, the
      // two headers, the length and the body) without building a message.
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason +
                         "\r\nContent-Type: " + response.content_type +
                         "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(response.body.size()) +
                         "\r\n\r\n";
      const std::array<net::const_buffer, 2> buffers = {net::buffer(head), net::buffer(response.body)};
      set_deadline(Clock::now() + server_->idle_timeout);
      co_await net::async_write(socket_, buffers, net::redirect_error(net::use_awaitable, ec));
      set_deadline(Clock::time_point::max());
      if (ec) co_return std::unexpected(SendFailure{ec.message()});
      co_return Sent{};
    }
    http::response<http::string_body> message;
    message.version(version_);
    message.result(static_cast<unsigned>(response.status));
    message.reason(response.reason);
    message.set(http::field::content_type, response.content_type);
    message.set(http::field::cache_control, "no-store");
    if (response.retry_after) message.set(http::field::retry_after, std::to_string(*response.retry_after));
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    // A client that takes no part of its answer holds its connection idle.
    set_deadline(Clock::now() + server_->idle_timeout);
    if (is_head_method_) {
      // A response to HEAD carries the head alone; its length still says how
      // long the body would be.
      http::response_serializer<http::string_body> serializer(message);
      co_await http::async_write_header(socket_, serializer, net::redirect_error(net::use_awaitable, ec));
    } else {
      co_await http::async_write(socket_, message, net::redirect_error(net::use_awaitable, ec));
    }
    set_deadline(Clock::time_point::max());
    if (ec) co_return std::unexpected(SendFailure{ec.message()});
    close_after_ = close_after_ || !keep_alive;
    co_return Sent{};
  }

  bool response_started() const override { return response_started_; }
  bool close_after() const { return close_after_; }

  // The request is done: its body's bytes no longer count against the budget.
  void finish_request() { release_body(); }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // The sweep: a connection past its deadline has its pending read or write
  // broken off, and its task answers or ends it. (An operation that finished
  // just as it was cut off leaves the deadline passed: the next one is cut
  // off at the next sweep.)
  void expire_if_due(Clock::time_point now) {
    if (now < deadline_) return;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  void set_deadline(Clock::time_point at) { deadline_ = at; }
  // Only the sweep cancels a connection's operations.
  static bool timed_out(const boost::system::error_code& ec) { return ec == net::error::operation_aborted; }

  void release_body() {
    server_->body_held -= reserved_;
    reserved_ = 0;
  }

  // An answer of the connection's own, after which it closes.
  net::awaitable<void> answer(int status, std::string_view reason, std::string_view message,
                              std::optional<int> retry_after = std::nullopt) {
    close_after_ = true;
    if (response_started_) co_return;
    Response response{status, std::string(reason), std::string(json_content_type),
                      tessary::json::write_compact(error_document(reason, message)), retry_after};
    const Sent sent = co_await send(std::move(response));
    (void)sent;  // the connection closes either way
  }

  // A request begun and not finished in time is answered 408 (as an
  // HTTP/1.1 answer when its head never came whole).
  net::awaitable<void> answer_timeout() {
    if (!head_read_) {
      version_ = 11;
      is_head_method_ = false;
    }
    keep_alive_ = false;
    co_await answer(408, "Request Timeout", "request was not received in time");
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<ServerState> server_;
  std::list<BeastConnection*>::iterator position_;
  Clock::time_point accepted_at_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool first_request_ = true;
  bool head_read_ = false;
  std::int64_t reserved_ = 0;
  std::optional<HeaderParser> parser_;
  RequestHead head_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_method_ = false;
  bool expects_continue_ = false;
  bool body_consumed_ = true;
  bool response_started_ = false;
  bool close_after_ = false;
};

// Ends the connections past their deadlines, for as long as the listener's
// state lives.
net::awaitable<void> sweep(std::shared_ptr<ServerState> server) {
  net::steady_timer tick(co_await net::this_coro::executor);
  const auto period = server->sweep_period();
  for (;;) {
    tick.expires_after(period);
    boost::system::error_code ec;
    co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
    const Clock::time_point now = Clock::now();
    for (BeastConnection* connection : server->connections) connection->expire_if_due(now);
  }
}

net::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<ServerState> server,
                                     const ServiceContext& context) {
  // The slot is the accept loop's until this task ends.
  struct Slot {
    ServerState& server;
    ~Slot() {
      --server.open;
      server.accept_wake.cancel();
    }
  } slot{*server};
  BeastConnection connection(std::move(socket), server);
  while (co_await connection.read_head()) {
    const bool go_on = co_await serve_guarded(context, connection);
    connection.finish_request();
    if (!go_on || connection.close_after()) break;
  }
  connection.close();
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view bytes) {
  HeaderParser parser;
  configure(parser);
  // As async_read_header does with what the socket has delivered so far: the
  // parser takes the head only once it is whole in the buffer.
  boost::system::error_code ec;
  parser.put(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  return head_of(parser);
}

bool request_allowed(const RequestHead& head, std::int32_t port) {
  const std::string suffix = ":" + std::to_string(port);
  auto own_host = [&](std::string_view host) {
    if (port == 80 && (host == "127.0.0.1" || equal_ignoring_ascii_case(host, "localhost"))) return true;
    return host == "127.0.0.1" + suffix || equal_ignoring_ascii_case(host, "localhost" + suffix);
  };
  if (head.hosts.size() != 1 || !own_host(head.hosts.front())) return false;
  for (const std::string& origin : head.origins) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !equal_ignoring_ascii_case(std::string_view(origin).substr(0, scheme.size()), scheme))
      return false;
    if (!own_host(std::string_view(origin).substr(scheme.size()))) return false;
  }
  return true;
}

std::string_view route_path(std::string_view target) noexcept { return target.substr(0, target.find('?')); }

bool absolute_form_target(std::string_view method, std::string_view target) noexcept {
  if (method == "CONNECT") return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target.front())) return false;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return true;
    if (!alpha(c) && !evidence::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

BodyText body_text(BodyRead body, std::size_t unit_limit) {
  switch (body.status) {
    case BodyRead::Status::TooLarge:
      return BodyText{BodyText::Status::TooLarge, {}};
    case BodyRead::Status::Failed:
      return BodyText{BodyText::Status::Invalid, {}};
    case BodyRead::Status::Answered:
      return BodyText{BodyText::Status::Answered, {}};
    case BodyRead::Status::Read:
      break;
  }
  if (!tessary::text::valid_utf8(body.bytes)) return BodyText{BodyText::Status::Invalid, {}};
  if (tessary::text::utf16_length(body.bytes) > unit_limit) return BodyText{BodyText::Status::TooLarge, {}};
  return BodyText{BodyText::Status::Text, std::move(body.bytes)};
}

// ---- Listener ---------------------------------------------------------------

struct Listener::State {
  explicit State(net::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

std::expected<Listener, AppServiceError> Listener::open(net::any_io_executor executor, std::int32_t port) {
  auto refused = [](const boost::system::error_code& ec) {
    return std::unexpected(AppServiceError{AppServiceError::Kind::Listen, ec.message()});
  };
  auto state = std::make_unique<State>(executor);
  boost::system::error_code ec;
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(tcp::v4(), ec);
  if (ec) return refused(ec);
  // The runner child must not inherit the listener.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return refused(ec);
  acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return refused(ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return refused(ec);
  return Listener(std::move(state));
}

net::awaitable<std::expected<void, AppServiceError>> Listener::serve(const ServiceContext& context) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer pause(ex);
  auto server = std::make_shared<ServerState>(ex, context.options);
  net::co_spawn(ex, sweep(server), net::detached);
  for (;;) {
    boost::system::error_code ec;
    // At the cap, accepting waits for a connection to close; the clients
    // waiting meanwhile stay in the listen queue and are told nothing.
    while (server->open >= server->max_connections) {
      server->accept_wake.expires_at(Clock::time_point::max());
      co_await server->accept_wake.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    tcp::socket socket = co_await state_->acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      const AcceptFailure failure = accept_failure(ec);
      if (failure == AcceptFailure::Fatal)
        co_return std::unexpected(AppServiceError{AppServiceError::Kind::Accept, ec.message()});
      if (failure == AcceptFailure::Exhausted) {
        pause.expires_after(exhausted_accept_pause);
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      continue;
    }
    // Accepted and spawned on this one thread, so no child starts in between.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    ++server->open;
    net::co_spawn(ex, connection_task(std::move(socket), server, context), net::detached);
  }
}

}  // namespace ashare::app_service
