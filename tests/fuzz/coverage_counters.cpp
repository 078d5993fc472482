// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
//
// The project builds with g++ (its std::expected needs a newer clang than the
// machine's), while libFuzzer reads coverage from 8-bit counters that only
// clang emits. GCC calls __sanitizer_cov_trace_pc at every basic block; this
// file turns consecutive blocks into edges, AFL style, counts them in a table
// and hands that table to libFuzzer as one module of 8-bit counters. This file
// itself must be compiled without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t counters[kCounters];
thread_local std::uintptr_t previous = 0;

[[gnu::constructor]] void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t block = (pc ^ (pc >> 15)) * 0x9E3779B1u;
    std::size_t edge = (block ^ previous) % kCounters;
    previous = block >> 1;
    ++counters[edge];
}
