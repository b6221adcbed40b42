// The service's reading of a request from the wire: the head as the server's
// parser takes it, the Host/Origin admission, the route path, and a body
// decoded and measured against a small unit limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/app_service/server.hpp"
#include "tessary/text/text.hpp"

namespace app = ashare::app_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto head = app::parse_request_head(bytes)) {
    const std::string_view path = app::route_path(head->target);
    if (!head->target.starts_with(path) || path.find('?') != std::string_view::npos) __builtin_trap();
    if (path.size() < head->target.size() && head->target[path.size()] != '?') __builtin_trap();
    if (app::request_allowed(*head, 4317)) {
      // Admitted only with exactly one Host naming the service itself.
      if (head->hosts.size() != 1) __builtin_trap();
      const std::string& host = head->hosts.front();
      if (host != "127.0.0.1:4317" && host.size() != std::string_view("localhost:4317").size()) __builtin_trap();
      for (const std::string& origin : head->origins)
        if (origin.size() != std::string_view("http://127.0.0.1:4317").size() &&
            origin.size() != std::string_view("http://localhost:4317").size())
          __builtin_trap();
    }
  }

  constexpr std::size_t limit = 64;
  app::BodyRead read{app::BodyRead::Status::Read, std::string(bytes)};
  const app::BodyText body = app::body_text(std::move(read), limit);
  const bool utf8 = tessary::text::valid_utf8(bytes);
  const std::size_t units = tessary::text::utf16_length(bytes);
  switch (body.status) {
    case app::BodyText::Status::Text:
      if (!utf8 || units > limit || body.text != bytes) __builtin_trap();
      break;
    case app::BodyText::Status::TooLarge:
      if (!utf8 || units <= limit) __builtin_trap();
      break;
    case app::BodyText::Status::Invalid:
      if (utf8) __builtin_trap();
      break;
  }
  // No text within the limit can be longer than the byte cap.
  if (body.status == app::BodyText::Status::Text && bytes.size() > app::body_byte_cap(limit)) __builtin_trap();
  return 0;
}
