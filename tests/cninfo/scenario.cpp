/*
 * Builds fixture paths, starts the fake upstream, points a program at it through KESTRANE_UPSTREAM
 * and checks the single line of an aborted run.
 */
#include "tests/cninfo/scenario.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tests::cninfo {

namespace json = tessary::json;
using tests::fake_upstream::FakeUpstream;

// The header's constants call this during static initialization, so it must not depend on objects
// that another source file initializes.
std::string fixture(std::string_view host, std::string_view name) {
  return std::string(KESTRANE_FIXTURES_DIR) + "/" + std::string(host) + "/" + std::string(name);
}

FakeUpstream start(json::Array routes) {
  auto upstream = tests::fake_upstream::start_routes(std::move(routes));
  // GoogleTest reports the uncaught exception as a failure of the calling test.
  if (!upstream) throw std::runtime_error(upstream.error().message());
  return std::move(*upstream);
}

tests::support::ProgramResult run_against(const FakeUpstream* upstream, std::string_view program,
                                          const std::vector<std::string>& args) {
  const std::string base = upstream ? upstream->base_url() : std::string("http://127.0.0.1:1");
  return tests::support::run_program(program, args, {}, {{"KESTRANE_UPSTREAM", base}});
}

void expect_abort_with(const tests::support::ProgramResult& r, const std::string& line) {
  tests::support::expect_aborted_with(r, line + "\n");
}

}  // namespace tests::cninfo
