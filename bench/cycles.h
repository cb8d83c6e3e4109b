// Cycles per byte measured in the benchmark's own run: the core clock is
// taken on the benchmark's thread right after its timed loop, so the figure
// holds for the clock the loop ran at (turbo, power limits and the load of a
// shared machine included), with no fixed frequency assumed.
//
// ratios.py turns the two counters into cycles/byte = time x GHz / bytes.
#ifndef NVRKIT_BENCH_CYCLES_H
#define NVRKIT_BENCH_CYCLES_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace nvrkit::bench {

/// The core clock in GHz: a chain of dependent decrements retires one per
/// cycle on every x86-64 core (a macro-fused dec/jnz of latency 1), so
/// decrements per nanosecond is the clock. The best of a few 2 ms loops:
/// a loop the scheduler interrupted only reads lower.
inline double measure_core_ghz() {
#if defined(__x86_64__)
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    std::uint64_t n = 6'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    __asm__ volatile(
        ".p2align 4\n"
        "1: dec %0\n"
        "jnz 1b\n"
        : "+r"(n));
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double ghz = 6e6 / ns;
    if (ghz > best) best = ghz;
  }
  return best;
#else
  return 0;  // no figure: ratios.py prints none
#endif
}

/// Sets the counters ratios.py reads: the clock, and the bytes per
/// iteration the cycles/byte figure counts. Call after the timed loop.
inline void report_cycles(benchmark::State& state, double bytes_per_iteration) {
  state.counters["GHz"] = measure_core_ghz();
  state.counters["cpb_bytes"] = bytes_per_iteration;
}

}  // namespace nvrkit::bench

#endif
