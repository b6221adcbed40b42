// fake_upstream: a scripted HTTP/1.1 server on 127.0.0.1 that stands in for
// every outside host in the tests. See README.md for the scenario and log
// formats. Beast is kept to this one file.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/fake_upstream/json_integer.hpp"
#include "tests/support/hex.hpp"

namespace {

using tests::fake_upstream::integer;
using tests::support::decode_hex;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using tessary::json::Value;

// Beast's string view may be a type of its own, so it is rebuilt here as the standard one. The
// result still points into the request and is good only as long as that request lives.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Ends the program with one line on standard output, not standard error, because the process that
// starts this one waits there for the port and shows whatever line comes instead.
[[noreturn]] void fatal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::abort();
}

// ---- Scenario --------------------------------------------------------------

struct Reply {
  int status = 200;
  // When this is absent, Beast fills in its own phrase for the status.
  std::optional<std::string> reason;
  // A list of pairs, not a map, so that the order of the scenario and repeated names such as two
  // Set-Cookie lines survive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // Waited out before anything else is done with the reply, so it also holds back a raw answer or
  // a bare close.
  int delay_ms = 0;
  int body_delay_ms = 0;           // between the head and the body
  std::optional<std::string> raw;  // written instead of a response
  bool close = false;              // close without answering
};

// One method and target with the replies it gives in turn. The reader guarantees at least one
// reply, which pick relies on.
struct Route {
  std::string method;
  std::string target;
  bool prefix = false;
  std::vector<Reply> replies;
  // How many requests this route has answered, over all connections together; pick turns it into
  // the index of the next reply.
  std::size_t served = 0;
};

// The path names the faulty place in the scenario from its root, such as
// /routes/0/responses/1/status; it is empty when the root itself is at fault.
struct ScenarioError {
  std::string path;
  std::string message;
};

// Scenario files may wrap a long body over several lines.
std::optional<std::string> decode_base64(std::string_view text) {
  // Only line breaks and spaces are dropped. Other characters, tabs included, go on to the
  // decoder.
  std::string packed;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') packed.push_back(c);
  return tessary::text::base64_decode(packed);
}

// An empty file gives an empty string, while one that cannot be opened gives nullopt, so callers
// can tell the two apart.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Turns parsed scenario JSON into routes and stops at the first fault. Each level hands its path
// down to the next, so an error names the exact member. Members that are not looked up here go
// unreported, so a misspelt optional one silently leaves its default in place.
class ScenarioReader {
 public:
  // The directory is the base for relative paths in members such as body_file, so a scenario can
  // be started from any working directory.
  explicit ScenarioReader(std::filesystem::path directory) : directory_(std::move(directory)) {}

  [[nodiscard]] std::expected<std::vector<Route>, ScenarioError> routes(const Value& root) {
    if (!root.is_object()) return fail("", "the scenario must be a JSON object");
    const Value* routes = root.find("routes");
    if (!routes || !routes->is_array()) return fail("", "\"routes\" must be an array");
    std::vector<Route> out;
    for (std::size_t i = 0; i < routes->as_array().size(); ++i) {
      auto route = read_route(routes->as_array()[i], "/routes/" + std::to_string(i));
      if (!route) return std::unexpected(route.error());
      out.push_back(std::move(*route));
    }
    return out;
  }

 private:
  // std::unexpected converts to any std::expected with the same error type, so this one helper
  // serves methods that return routes, replies and bytes alike.
  std::unexpected<ScenarioError> fail(std::string path, std::string message) {
    return std::unexpected(ScenarioError{std::move(path), std::move(message)});
  }

  [[nodiscard]] std::expected<Route, ScenarioError> read_route(const Value& value, const std::string& path) {
    if (!value.is_object()) return fail(path, "a route must be an object");
    Route route;
    const Value* method = value.find("method");
    const Value* target = value.find("target");
    if (!method || !method->is_string() || method->as_string().empty())
      return fail(path + "/method", "expected a method text such as \"GET\"");
    // The leading slash means that targets in absolute form, such as those sent to a proxy, cannot
    // be scripted as routes.
    if (!target || !target->is_string() || !target->as_string().starts_with('/'))
      return fail(path + "/target", "expected a target text beginning with \"/\"");
    route.method = method->as_string();
    route.target = target->as_string();
    // Without this member the route is exact. The comparison takes in the query, so a target of /a
    // does not match a request for /a?x=1 unless the route is a prefix.
    if (const Value* match = value.find("match")) {
      if (!match->is_string() || (match->as_string() != "exact" && match->as_string() != "prefix"))
        return fail(path + "/match", "expected \"exact\" or \"prefix\"");
      route.prefix = match->as_string() == "prefix";
    }
    const Value* responses = value.find("responses");
    // An empty list must be refused here: pick computes the size minus one, which would wrap round
    // to a huge index for an empty vector.
    if (!responses || !responses->is_array() || responses->as_array().empty())
      return fail(path + "/responses", "expected a non-empty array of responses");
    for (std::size_t i = 0; i < responses->as_array().size(); ++i) {
      auto reply = read_reply(responses->as_array()[i], path + "/responses/" + std::to_string(i));
      if (!reply) return std::unexpected(reply.error());
      route.replies.push_back(std::move(*reply));
    }
    return route;
  }

  // One of KEY, KEY_file, KEY_base64, KEY_hex; absent gives nullopt.
  [[nodiscard]] std::expected<std::optional<std::string>, ScenarioError> bytes(const Value& value,
                                                                               const std::string& path,
                                                                               const std::string& key) {
    // There are three outcomes: an error, nullopt when no form is given, and the decoded bytes.
    // Callers must tell the last two apart, because the mere presence of raw changes how a reply
    // is sent.
    std::optional<std::string> out;
    int given = 0;
    for (const char* suffix : {"", "_file", "_base64", "_hex"}) {
      std::string name = key + suffix;
      const Value* member = value.find(name);
      if (!member) continue;
      std::string member_path = path + "/" + name;
      // The forms are tried in the order of the list, so the error points at the later one. With
      // body and body_hex both given, the path ends in /body_hex.
      if (++given > 1) return fail(member_path, "give only one of " + key + ", " + key + "_file, " + key +
                                                    "_base64 and " + key + "_hex");
      if (!member->is_string()) return fail(member_path, "expected a string");
      const std::string text(member->as_string());
      std::string_view kind(suffix);
      if (kind.empty()) {
        out = text;
      } else if (kind == "_file") {
        std::filesystem::path file(text);
        // The file is read while the scenario loads, not when the reply is served. Later changes
        // to it have no effect, and it may be deleted once the server is up.
        if (file.is_relative()) file = directory_ / file;
        out = read_file(file);
        if (!out) return fail(member_path, "cannot read " + file.string());
      } else if (kind == "_base64") {
        out = decode_base64(text);
        if (!out) return fail(member_path, "not valid Base64");
      } else {
        out = decode_hex(text);
        if (!out) return fail(member_path, "not valid hexadecimal");
      }
    }
    return out;
  }

  [[nodiscard]] std::expected<Reply, ScenarioError> read_reply(const Value& value, const std::string& path) {
    if (!value.is_object()) return fail(path, "a response must be an object");
    Reply reply;
    if (const Value* status = value.find("status")) {
      auto n = integer(*status);
      // The range keeps the status at three digits, as the HTTP status line needs, and makes the
      // cast to int lossless.
      if (!n || *n < 100 || *n > 999) return fail(path + "/status", "expected an integer from 100 to 999");
      reply.status = static_cast<int>(*n);
    }
    if (const Value* reason = value.find("reason")) {
      if (!reason->is_string()) return fail(path + "/reason", "expected a string");
      reply.reason = reason->as_string();
    }
    if (const Value* headers = value.find("headers")) {
      if (!headers->is_array()) return fail(path + "/headers", "expected an array of [name, value] pairs");
      for (std::size_t i = 0; i < headers->as_array().size(); ++i) {
        const Value& pair = headers->as_array()[i];
        if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
            !pair.as_array()[1].is_string() || pair.as_array()[0].as_string().empty())
          return fail(path + "/headers/" + std::to_string(i), "expected a [name, value] pair of strings");
        reply.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
      }
    }
    auto body = bytes(value, path, "body");
    if (!body) return std::unexpected(body.error());
    // An absent body leaves the empty default, which is still sent as a proper response with a
    // length of zero.
    if (*body) reply.body = std::move(**body);
    auto raw = bytes(value, path, "raw");
    if (!raw) return std::unexpected(raw.error());
    // The optional is moved as a whole, since serve asks whether raw is set and not whether it has
    // any bytes.
    reply.raw = std::move(*raw);
    // Each name is paired with the address of its field in reply, so an absent member simply
    // leaves the default there.
    for (auto [key, field] : {std::pair{"chunked", &reply.chunked}, std::pair{"close", &reply.close}}) {
      if (const Value* member = value.find(key)) {
        if (!member->is_bool()) return fail(path + "/" + key, "expected true or false");
        *field = member->as_bool();
      }
    }
    for (auto [key, field] : {std::pair{"delay_ms", &reply.delay_ms}, std::pair{"body_delay_ms", &reply.body_delay_ms}}) {
      if (const Value* delay = value.find(key)) {
        auto n = integer(*delay);
        // The upper bound is one hour in milliseconds, which also fits an int on the platforms
        // this runs on.
        if (!n || *n < 0 || *n > 3'600'000)
          return fail(path + "/" + key, "expected an integer from 0 to 3600000");
        *field = static_cast<int>(*n);
      }
    }
    if (reply.raw && reply.close) return fail(path, "\"raw\" and \"close\" exclude each other");
    // This asks whether the member is present, not what it holds, so even a body_delay_ms of 0 is
    // refused next to raw or close.
    if ((reply.raw || reply.close) && value.find("body_delay_ms"))
      return fail(path + "/body_delay_ms", "only a well-formed response has a body to delay");
    return reply;
  }

  std::filesystem::path directory_;
};

// ---- Log -------------------------------------------------------------------

// JSON strings must be UTF-8; a header text that is not is logged with each of
// its bytes as the code point of the same number (Latin-1).
std::string as_utf8(std::string_view text) {
  if (tessary::text::valid_utf8(text)) return std::string(text);
  std::string out;
  // The loop variable is unsigned because a plain char may be signed, and a byte such as 0xE9
  // would then be negative and pass as ASCII. Here 0xE9 becomes two bytes: 0xC0 | 3 = 0xC3 and
  // 0x80 | 0x29 = 0xA9.
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

class Log {
 public:
  // The file is opened for appending, so existing lines stay. This happens before the port is
  // announced, so a bad path shows up as a failed start.
  explicit Log(const std::string& path) : file_(std::fopen(path.c_str(), "ab")) {
    if (!file_) fatal("fake_upstream: cannot open log " + path);
  }

  // Writes one request as a single line of JSON. The time is stored as a string, and the reader of
  // the log insists on that type.
  void request(int connection, const http::request<http::string_body>& req) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Value line;
    line.set("time_unix_ms", std::to_string(now.count()));
    line.set("connection", connection);
    line.set("method", as_utf8(sv(req.method_string())));
    line.set("target", as_utf8(sv(req.target())));
    Value headers = tessary::json::Array{};
    for (const auto& field : req) {
      Value pair = tessary::json::Array{};
      pair.push_back(as_utf8(sv(field.name_string())));
      pair.push_back(as_utf8(sv(field.value())));
      headers.push_back(std::move(pair));
    }
    line.set("headers", std::move(headers));
    const std::string& body = req.body();
    // Body bytes must come back exactly, so the Latin-1 mapping used for headers will not do here.
    // A body that is not valid UTF-8 goes under another name as hexadecimal, and each line has
    // just one of the two.
    if (tessary::text::valid_utf8(body))
      line.set("body", body);
    else
      line.set("body_hex", tests::support::hex_of(body));
    std::string text = tessary::json::write_compact(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), file_);
    // Without the flush the line could sit in the buffer while a test that already has its answer
    // reads the log and misses the request.
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

// ---- Serving ---------------------------------------------------------------

struct Server {
  std::vector<Route> routes;
  Log log;

  // The reply for this request, or null when no route matches.
  const Reply* pick(std::string_view method, std::string_view target) {
    // The first match in list order wins, so a specific route must stand before a prefix route
    // that covers it.
    for (Route& route : routes) {
      if (route.method != method) continue;
      bool match = route.prefix ? target.starts_with(route.target) : target == route.target;
      if (!match) continue;
      // The last reply repeats once the list is used up. With two replies, served values of 0, 1,
      // 2 and 3 pick the indexes 0, 1, 1 and 1.
      const Reply& reply = route.replies[std::min(route.served, route.replies.size() - 1)];
      ++route.served;
      return &reply;
    }
    return nullptr;
  }
};

// On entry keep_alive says whether the request allows the connection to stay open; on return it
// says whether serve should read another request. A scripted "Connection: close" can turn it off,
// but nothing here turns it on.
http::response<http::string_body> build(const Reply& reply, unsigned version, bool& keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  if (reply.reason) res.reason(*reply.reason);
  bool names_connection = false;
  for (const auto& [name, value] : reply.headers) {
    // insert adds a field even when the name is already there, where set would replace the earlier
    // one and lose repeated headers.
    res.insert(name, value);
    if (beast::iequals(name, "Connection")) {
      names_connection = true;
      if (beast::iequals(value, "close")) keep_alive = false;
    }
  }
  res.body() = reply.body;
  if (reply.chunked)
    res.chunked(true);
  else
    res.content_length(reply.body.size());
  // When the connection will end and the scenario has no Connection header, the response has to
  // announce it. A scripted one is left as written, even if it says something else.
  if (!keep_alive && !names_connection) res.keep_alive(false);
  return res;
}

// Handles one connection, request by request, until an error, a scripted close, a raw reply or the
// end of keep-alive. The socket is taken by value so that it lives in the coroutine frame, while
// server is only referred to and must outlive the coroutine.
net::awaitable<void> serve(tcp::socket socket, int connection, Server& server) {
  beast::error_code ec;
  // Turns off Nagle's algorithm, so small writes such as a head sent ahead of its body are not
  // held back to be merged with later ones.
  socket.set_option(tcp::no_delay(true), ec);
  // The buffer lives outside the loop because one read may take in the start of the next request;
  // those bytes must be there for the next pass. The parser is new each time, as it handles a
  // single message.
  beast::flat_buffer buffer;
  net::steady_timer timer(socket.get_executor());
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1u << 20);
    // The limits are 1 MiB for the header and 256 MiB for the body, so large uploads are not cut
    // off by Beast's smaller default for requests.
    parser.body_limit(std::uint64_t{256} << 20);
    co_await http::async_read(socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    // This covers a client that hangs up between requests as well as a malformed request. Neither
    // gets an answer or a log line.
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    // Logging comes before the choice of reply and any delay, so a client that has its answer, or
    // gave up waiting for it, can already find its request in the log.
    server.log.request(connection, req);

    const Reply* reply = server.pick(sv(req.method_string()), sv(req.target()));
    // Declared outside the branch because reply may point at it until the end of this pass.
    Reply missing;
    if (!reply) {
      missing.status = 404;
      missing.headers.emplace_back("Content-Type", "text/plain");
      missing.body = "fake_upstream: no route for " + std::string(req.method_string()) + " " +
                     std::string(req.target()) + "\n";
      reply = &missing;
    }
    if (reply->delay_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(reply->delay_ms));
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (reply->close) break;
    // Raw bytes may not form a complete HTTP message, so the connection cannot be reused and ends
    // after them.
    if (reply->raw) {
      co_await net::async_write(socket, net::buffer(*reply->raw), net::redirect_error(net::use_awaitable, ec));
      break;
    }
    bool keep_alive = req.keep_alive();
    http::response<http::string_body> res = build(*reply, req.version(), keep_alive);
    // The serializer refers to res and remembers how far it has got, so the full write below sends
    // only the body if the head has already gone out.
    http::response_serializer<http::string_body> serializer(res);
    if (reply->body_delay_ms > 0) {
      // The head goes out whole, then the body only after the pause.
      co_await http::async_write_header(socket, serializer, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      timer.expires_after(std::chrono::milliseconds(reply->body_delay_ms));
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    co_await http::async_write(socket, serializer, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Each connection gets its own coroutine, so a delayed reply on one does not hold up the others.
// Numbering starts at 1 and appears in the log, where it shows which requests shared a connection.
net::awaitable<void> accept_all(tcp::acceptor& acceptor, Server& server) {
  int connections = 0;
  beast::error_code ec;
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // The accept is aborted when the acceptor is closed or cancelled, so that ends the loop;
      // other errors concern a single attempt and the next one follows.
      if (ec == net::error::operation_aborted) co_return;
      continue;
    }
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket), ++connections, server), net::detached);
  }
}

constexpr std::string_view usage =
    "usage: fake_upstream --scenario FILE [--scenario FILE ...] --log FILE [--port N] [--until-stdin-closes]";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> scenario_paths;
  std::string log_path;
  int port = 0;
  bool until_stdin_closes = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // An option that comes last without its value fails this test and ends in the usage message.
    // Repeating --scenario adds a file, while for --log and --port the last one counts.
    if ((arg == "--scenario" || arg == "--log" || arg == "--port") && i + 1 < argc) {
      std::string value(argv[++i]);
      if (arg == "--scenario") {
        scenario_paths.push_back(value);
      } else if (arg == "--log") {
        log_path = value;
      } else {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0 || n > 65535) fatal("fake_upstream: invalid --port " + value);
        port = static_cast<int>(n);
      }
    } else if (arg == "--until-stdin-closes") {
      until_stdin_closes = true;
    } else {
      fatal(usage);
    }
  }
  if (scenario_paths.empty() || log_path.empty()) fatal(usage);

  // Several scenario files act as one: their routes in argument order, so a
  // route of an earlier file wins over a later one that matches the same request.
  std::vector<Route> all_routes;
  for (const std::string& scenario_path : scenario_paths) {
    std::optional<std::string> text = read_file(scenario_path);
    if (!text) fatal("fake_upstream: cannot read scenario " + scenario_path);
    auto parsed = tessary::json::parse(*text);
    if (!parsed)
      fatal("fake_upstream: scenario " + scenario_path + " is not valid JSON at byte " +
            std::to_string(parsed.error().offset) + ": " + parsed.error().message);
    // The path is made absolute first, because a bare file name has an empty parent path; this way
    // its base is the current directory.
    ScenarioReader reader(std::filesystem::absolute(scenario_path).parent_path());
    auto routes = reader.routes(*parsed);
    if (!routes)
      fatal("fake_upstream: invalid scenario " + scenario_path + " at \"" + routes.error().path +
            "\": " + routes.error().message);
    for (Route& route : *routes) all_routes.push_back(std::move(route));
  }

  // A write to a pipe or socket whose reader has gone then returns an error instead of killing the
  // whole server.
  std::signal(SIGPIPE, SIG_IGN);
  // server is declared before io and so destroyed after it. Coroutines still held by io at exit go
  // away while the routes and the log they refer to exist.
  Server server{std::move(all_routes), Log(log_path)};
  net::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fatal("fake_upstream: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());

  // With port 0 the system picks a free one, so the number is read back from the socket. It is
  // printed only after listen has succeeded, so a client may connect as soon as it sees the line;
  // the flush matters because output to a pipe is buffered.
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  if (until_stdin_closes) {
    // The blocking read needs a thread of its own, as the main one runs the event loop. End of
    // file means that no process holds the write end any more, so the server also goes away when
    // its parent dies.
    std::thread([&io] {
      char buffer[256];
      while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      net::post(io, [&io] { io.stop(); });
    }).detach();
  }

  net::co_spawn(io, accept_all(acceptor, server), net::detached);
  // All coroutines run on this one thread, which is why the served counters and the log need no
  // lock.
  io.run();
  return 0;
}
