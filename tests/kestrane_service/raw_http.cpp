/*
 * Sends request bytes to a loopback port and cuts the returned byte stream into responses. fill()
 * and closed_by_peer() append what arrives to buffer_, and read_response() takes one response off
 * its front, so pipelined answers come out in order over several calls. fd_ doubles as the
 * connection state: it is -1 when there is no connection, which send(), fill() and
 * closed_by_peer() check first. get() and post() build their text with request_text() and pass it
 * to round_trip(), which opens a connection for that one exchange.
 */
#include "tests/kestrane_service/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tests::service {
namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Resetting fd_ makes connected() false and keeps the destructor from closing the same
  // descriptor number again.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // With MSG_NOSIGNAL a write to a closed peer fails with EPIPE; without it SIGPIPE would by
    // default end the whole test program. A short write is normal, so the loop goes on with the
    // rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the peer may have closed on purpose; reads tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends one batch of bytes to buffer_. False stands alike for time run out, end of stream and a
// socket error. The deadline is a point in time, so retries after EINTR and repeated calls share
// one allowance.
bool RawConnection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll() wait without end, so a passed deadline has to stop
    // here.
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawConnection::read_response(bool to_head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse r;
  r.head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);

  std::size_t line_end = r.head.find("\r\n");
  const std::string status_line = r.head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  const std::size_t first = status_line.find(' ');
  const std::size_t second = status_line.find(' ', first + 1);
  if (first == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 404 Not Found" first is 8 and second is 12, so three characters from 9 give 404,
  // and the reason is all that follows the second space.
  r.status = std::atoi(status_line.substr(first + 1, second - first - 1).c_str());
  r.reason = second == std::string::npos ? "" : status_line.substr(second + 1);
  std::size_t pos = line_end + 2;
  // The last two bytes of head are the blank line's CRLF, which is no header line.
  while (pos < r.head.size() - 2) {
    const std::size_t next = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, next - pos);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // This must come before the length is looked at, or a HEAD answer would wait for bytes that are
  // never sent. A 100 is returned as a response of its own; the final one takes another call.
  if (to_head || r.status == 100) return r;

  if (auto length = r.header("Content-Length")) {
    const std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
    while (buffer_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (auto coding = r.header("Transfer-Encoding"); coding && iequal(*coding, "chunked")) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      // Parsing stops at the first character that is no hex digit, so a chunk extension is
      // ignored. For "1a" size_end is 2 and size is 26, so 2 + 2 + 26 + 2 = 32 bytes must be
      // buffered before the chunk is cut out.
      const std::size_t size = std::strtoull(buffer_.substr(0, size_end).c_str(), nullptr, 16);
      while (buffer_.size() < size_end + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      r.body += buffer_.substr(size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With neither header the body runs until the peer closes. A peer that stays open costs the
    // full timeout, and what came by then is the body.
    while (fill(deadline)) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A reset counts as closed too: TCP may send one when the peer closes with input still unread.
    if (n < 0) return errno == ECONNRESET;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string request_text(std::string_view method, std::string_view target, int port, std::string_view body,
                         const std::vector<std::string>& extra_headers, std::optional<std::string> host) {
  std::string text(method);
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\n";
  const std::string host_value = host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host_value.empty()) text += "Host: " + host_value + "\r\n";
  for (const std::string& h : extra_headers) text += h + "\r\n";
  // A POST without a body still states "Content-Length: 0"; other methods then send no length.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

std::optional<RawResponse> round_trip(int port, const std::string& request, bool to_head) {
  RawConnection c(port);
  if (!c.connected()) return std::nullopt;
  c.send(request);
  return c.read_response(to_head);
}

std::optional<RawResponse> get(int port, std::string_view target) {
  return round_trip(port, request_text("GET", target, port));
}

std::optional<RawResponse> post(int port, std::string_view target, std::string_view body) {
  return round_trip(port, request_text("POST", target, port, body));
}

}  // namespace tests::service
