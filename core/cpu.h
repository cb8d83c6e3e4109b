// The processor features the vector kernels may use, found once. On x86
// with cpuid and xgetbv: an extension counts only when the processor has it
// AND the operating system saves its register state (YMM for AVX2; opmask
// and the full ZMM file for AVX-512), since a kernel run without that state
// faults or corrupts registers at the next context switch. On ARM from the
// kernel's hardware capabilities (getauxval(AT_HWCAP)): the kernel lists
// Advanced SIMD only when it saves the registers. Internal.
#ifndef NVRKIT_CORE_CPU_H
#define NVRKIT_CORE_CPU_H

#include <cstdint>

// The processor family the build is for: each has kernel files of its own
// (*_avx2.cpp, *_avx512.cpp and *_x86.cpp on x86; *_neon.cpp on ARM).
#if defined(__x86_64__) || defined(__i386__)
#define NVRKIT_ISA_X86 1
#elif defined(__aarch64__) || defined(__arm__)
#define NVRKIT_ISA_ARM 1
#endif

namespace nvrkit {

/// One bit per instruction-set level the kernels are written for. Each
/// level implies the ones below it on every processor that exists, and the
/// detection enforces that, so a kernel may use the lower levels freely.
enum CpuFeature : std::uint32_t {
  kCpuSse2 = 1u << 0,
  kCpuSsse3 = 1u << 1,
  kCpuAvx2 = 1u << 2,  ///< AVX2 with the OS saving YMM state
  /// AVX-512 F, BW, VL and VBMI with the OS saving opmask and ZMM state.
  kCpuAvx512Vbmi = 1u << 3,
  /// ARM Advanced SIMD (NEON): always there on aarch64 (HWCAP_ASIMD),
  /// optional on 32-bit ARM (HWCAP_ARM_NEON). No x86 level implies it.
  kCpuNeon = 1u << 4,
};

/// The features of the running processor, detected on the first call (safe
/// from static initialisation and from any thread), limited by
/// cpu_limit_features(). Without the NVRKIT_CPU_NO_AVX512 environment
/// variable set at the first call, AVX-512 counts when present; with it,
/// the AVX-512 kernels are never chosen (to compare paths on one machine).
/// NVRKIT_CPU_NO_NEON likewise keeps the NEON kernels off, so the scalar
/// paths a 32-bit ARM without NEON takes run on any ARM.
std::uint32_t cpu_features();

/// True when every feature bit of `features` is in cpu_features().
inline bool cpu_has(std::uint32_t features) { return (cpu_features() & features) == features; }

/// The features the processor really has, no limit applied.
std::uint32_t cpu_detected_features();

/// Limits cpu_features() to `allowed` (bits of CpuFeature; ~0u lifts the
/// limit), so a test can make the public calls take a narrower path. The
/// limit is process-wide; the dispatchers read it on every call.
void cpu_limit_features(std::uint32_t allowed);

/// "sse2", "ssse3", "avx2", "avx512vbmi", "neon" for one bit, "?" otherwise.
const char* cpu_feature_name(std::uint32_t feature);

}  // namespace nvrkit

#endif
