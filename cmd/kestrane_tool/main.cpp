// kestrane_tool: one pack-tool invocation on standard input, one result line on
// standard output. The host suite starts it; it takes no arguments.
#include <utility>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <variant>
#include <unistd.h>

#include "ashare/pack_tool/pack_tool.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace {

constexpr std::size_t input_allowance = 1048576;  // bytes; the allowance itself is refused
constexpr std::size_t read_chunk = 65536;

struct InputTooLarge {};

// Reads standard input to its end. Before every read the bytes kept so far are
// checked against the allowance, and no read asks for more than is left of it,
// so at most `input_allowance` bytes are ever read whatever the host sends.
std::expected<std::string, std::variant<InputTooLarge, tessary::program::Unhandled>> read_standard_input() {
  std::string input;
  char buffer[read_chunk];
  for (;;) {
    if (input.size() >= input_allowance) return std::unexpected(InputTooLarge{});
    const std::size_t remaining = input_allowance - input.size();
    const std::size_t ask = remaining < read_chunk ? remaining : read_chunk;
    const ssize_t got = ::read(STDIN_FILENO, buffer, ask);
    if (got == 0) return input;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(tessary::program::Unhandled{std::generic_category().message(errno)});
    }
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

int main() {
  return tessary::program::run_event_loop(
      []() -> boost::asio::awaitable<std::expected<void, tessary::program::Unhandled>> {
        auto input = read_standard_input();
        if (!input) {
          if (std::holds_alternative<InputTooLarge>(input.error())) {
            tessary::program::fatal("Kestrane tool input exceeds 1 MiB");
          }
          co_return std::unexpected(std::get<tessary::program::Unhandled>(std::move(input.error())));
        }
        if (!tessary::text::valid_utf8(*input)) tessary::program::fatal("Kestrane tool input is not UTF-8");

        auto result = ashare::pack_tool::execute_pack_tool_json(*input, ashare::pack_tool::tool_program_context());
        if (!result) tessary::program::fatal("Kestrane tool failed: " + result.error().message());
        tessary::program::print_line(*result);
        co_return std::expected<void, tessary::program::Unhandled>{};
      });
}
