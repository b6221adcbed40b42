// A raw-socket HTTP/1.1 client for the service tests: it sends exactly the
// bytes a test gives and reads responses off the wire as they come, so HEAD,
// keep-alive, header lines and Host/Origin can be checked without a library
// fixing them up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::service {

struct RawResponse {
  std::string head;  // the status line and header lines, each with its CRLF, and the blank line
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The header names in wire order.
  std::vector<std::string> header_names() const;
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // One response; a response to HEAD has no body whatever its length says.
  // None when the peer closed or the time ran out first.
  std::optional<RawResponse> read_response(bool to_head = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closes the connection (end of stream) within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// "METHOD target HTTP/1.1", a Host header for the port (unless `host` is
// given; an empty `host` sends none), the extra header lines, a Content-Length
// when there is a body, then the body.
std::string request_text(std::string_view method, std::string_view target, int port, std::string_view body = {},
                         const std::vector<std::string>& extra_headers = {},
                         std::optional<std::string> host = std::nullopt);

// One request on a fresh connection, one response.
std::optional<RawResponse> round_trip(int port, const std::string& request, bool to_head = false);
std::optional<RawResponse> get(int port, std::string_view target);
std::optional<RawResponse> post(int port, std::string_view target, std::string_view body);

}  // namespace tests::service
