// Coverage for libFuzzer from g++. g++ can call __sanitizer_cov_trace_pc at
// the start of every basic block (it has none of clang's inline counters), and
// libFuzzer 14 only takes counters and a table of code addresses. The shim
// (linked in place of the stub libFuzzer keeps under that name) counts every
// call on one of 2^17 counters chosen by a hash of the block's address and
// hands the counters and the table to libFuzzer as one module before main, so
// its features, corpus growth and "cov:" figures work as with clang. Two
// blocks that share a counter are one feature: at these sizes that rarely
// hides anything.
#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned counter_bits = 17;
constexpr std::size_t counter_count = std::size_t{1} << counter_bits;

// libFuzzer's entry of its code-address table: the address and flags (bit 0
// marks a function's entry, which the shim cannot know).
struct PcEntry {
  std::uintptr_t pc;
  std::uintptr_t flags;
};

// Page-aligned, as libFuzzer reads the counters page by page.
alignas(4096) std::uint8_t counters[counter_count];
// The last address seen on each counter, for libFuzzer's reports.
PcEntry pcs[counter_count];

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const auto index = static_cast<std::size_t>((std::uint64_t{pc} * 0x9E3779B97F4A7C15ull) >> (64 - counter_bits));
  ++counters[index];
  pcs[index].pc = pc;
}

// g++ traces float and double comparisons too; libFuzzer 14 has no use for
// them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
  __sanitizer_cov_pcs_init(reinterpret_cast<const std::uintptr_t*>(pcs),
                           reinterpret_cast<const std::uintptr_t*>(pcs + counter_count));
}

}  // namespace
