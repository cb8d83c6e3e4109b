/*
 * Finds which vector instruction levels both the processor and the operating system support, and
 * keeps the result as a word of feature bits. Detection runs once; cpu_features() then takes away
 * what the environment switches off and applies the current limit on each call.
 */
#include "core/cpu.h"

#include <atomic>
#include <cstdlib>

#if defined(NVRKIT_ISA_X86)
#include <cpuid.h>
#elif defined(NVRKIT_ISA_ARM)
#include <sys/auxv.h>
#endif

namespace nvrkit {
namespace {

#if defined(NVRKIT_ISA_X86)
// XCR0 bits: SSE (1), AVX upper halves (2), opmask (5), ZMM upper halves of
// 0-15 (6), ZMM 16-31 (7).
constexpr std::uint64_t kXcr0Ymm = (1u << 1) | (1u << 2);
constexpr std::uint64_t kXcr0Zmm = kXcr0Ymm | (1u << 5) | (1u << 6) | (1u << 7);

std::uint64_t read_xcr0() {
  std::uint32_t lo, hi;
  // xgetbv by its encoding: no -mxsave needed for this one file.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// Each failed test returns the bits gathered so far, so a level is reported only with those below
// it: SSSE3 without AVX gives kCpuSse2 | kCpuSsse3.
std::uint32_t detect() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
  std::uint32_t f = 0;
  if ((d & bit_SSE2) == 0) return 0;
  f |= kCpuSse2;
  if ((c & bit_SSSE3) == 0) return f;
  f |= kCpuSsse3;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  // Must come before read_xcr0(): xgetbv raises an invalid-opcode fault unless the system has
  // enabled OSXSAVE.
  if (!osxsave || !avx) return f;
  const std::uint64_t xcr0 = read_xcr0();
  // CPUID shows what the processor has, XCR0 which registers the system saves; AVX code needs
  // both.
  if ((xcr0 & kXcr0Ymm) != kXcr0Ymm) return f;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  if ((b & bit_AVX2) == 0) return f;
  f |= kCpuAvx2;
  const unsigned need_b = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  if ((b & need_b) == need_b && (c & bit_AVX512VBMI) != 0 && (xcr0 & kXcr0Zmm) == kXcr0Zmm) {
    f |= kCpuAvx512Vbmi;
  }
  return f;
}
#elif defined(__aarch64__)
std::uint32_t detect() { return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0 ? std::uint32_t{kCpuNeon} : 0u; }
#elif defined(__arm__)
std::uint32_t detect() { return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0 ? std::uint32_t{kCpuNeon} : 0u; }
#else
std::uint32_t detect() { return 0; }
#endif

// Limits and detection are plain words: the detection gives the same value
// on every thread, so a race on the first call only repeats the work.
std::atomic<std::uint32_t> g_limit{~0u};

}  // namespace

std::uint32_t cpu_detected_features() {
  static const std::uint32_t detected = detect();
  return detected;
}

std::uint32_t cpu_features() {
  // The environment is read on the first call only, and a variable counts by being set, even to an
  // empty value.
  static const std::uint32_t base = [] {
    std::uint32_t f = cpu_detected_features();
    if (std::getenv("NVRKIT_CPU_NO_AVX512") != nullptr) f &= ~static_cast<std::uint32_t>(kCpuAvx512Vbmi);
    if (std::getenv("NVRKIT_CPU_NO_NEON") != nullptr) f &= ~static_cast<std::uint32_t>(kCpuNeon);
    return f;
  }();
  // The limit can only remove bits; ~0u restores all of base.
  return base & g_limit.load(std::memory_order_relaxed);
}

void cpu_limit_features(std::uint32_t allowed) { g_limit.store(allowed, std::memory_order_relaxed); }

// Takes a single bit; 0 or a combination gives "?".
const char* cpu_feature_name(std::uint32_t feature) {
  switch (feature) {
    case kCpuSse2:
      return "sse2";
    case kCpuSsse3:
      return "ssse3";
    case kCpuAvx2:
      return "avx2";
    case kCpuAvx512Vbmi:
      return "avx512vbmi";
    case kCpuNeon:
      return "neon";
    default:
      return "?";
  }
}

}  // namespace nvrkit
