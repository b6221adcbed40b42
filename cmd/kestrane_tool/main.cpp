// kestrane_tool: one pack-tool invocation on standard input, one result line on
// standard output. The host suite starts it; it takes no arguments.
#include <utility>

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>

#include "ashare/pack_tool/pack_tool.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace program = tessary::program;

namespace {

// Bytes; an input of the whole allowance is refused, so at most this many are
// ever read, whatever the host sends.
constexpr std::size_t input_allowance = 1048576;

}  // namespace

int main() {
  return program::run_event_loop([]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    auto input = tessary::fs::read_descriptor(STDIN_FILENO, "standard input", input_allowance - 1);
    if (!input) {
      if (input.error().kind == tessary::fs::FsError::Kind::TooLarge) {
        program::fatal("Kestrane tool input exceeds 1 MiB");
      }
      co_return std::unexpected(program::Unhandled{input.error().reason()});
    }
    if (!tessary::text::valid_utf8(*input)) program::fatal("Kestrane tool input is not UTF-8");

    const auto result = program::must("Kestrane tool failed: ", ashare::pack_tool::execute_pack_tool_json(
                                                                    *input, ashare::pack_tool::tool_program_context()));
    program::print_line(result);
    co_return std::expected<void, program::Unhandled>{};
  });
}
