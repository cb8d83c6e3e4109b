// The searches behind CString::Find. Every variant has the same contract, so
// Find takes the widest the processor supports and the tests compare them
// with each other and with a plain model. The scalar search and the choice
// are in cstring_find.cpp, the x86 vector variants in cstring_find_x86.cpp.
// Internal.
#ifndef NVRKIT_COLLECTIONS_CSTRING_FIND_H
#define NVRKIT_COLLECTIONS_CSTRING_FIND_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpu.h"

namespace nvrkit::find {

/// The first place p at or after `from` where the `n` bytes of `needle`
/// (1 or more, none of them NUL) stand in full before `end`, and before the
/// first NUL at or after `from`: there the C-string view ends. Null when
/// there is none. `*end` must be a NUL (a std::string's own terminator).
/// Linear in the worst case: once failed comparisons cost more than the
/// scan, the rest is left to memmem.
using Search = const char* (*)(const char* from, const char* end, const char* needle, size_t n);

const char* find_scalar(const char* from, const char* end, const char* needle, size_t n);
#if defined(NVRKIT_ISA_X86)
const char* find_avx2(const char* from, const char* end, const char* needle, size_t n);
const char* find_avx512bw(const char* from, const char* end, const char* needle, size_t n);
#endif

// The rest of the view from `p`, searched with memmem (a two-way search:
// linear in the worst case).
inline const char* rest_by_memmem(const char* p, const char* needle, size_t n) {
  return static_cast<const char*>(memmem(p, strlen(p), needle, n));
}

// Many candidates that fail would make a candidate search quadratic, so
// once their comparisons cost more than the scan itself, the rest of the
// view goes to memmem.
struct Budget {
  const char* from;
  size_t n;
  size_t failed = 0;
  // True when one more failure at `p` (the place after it) is too many.
  bool spent(const char* next) { return ++failed * n > 64 + 2 * static_cast<size_t>(next - from); }
};

/// One variant: the instruction-set level it needs (a CpuFeature bit of
/// core/cpu.h, 0 for the scalar code) and its search.
struct Variant {
  const char* name;
  uint32_t needs;
  Search search;
};

/// The variants built for this processor family: scalar, then AVX2 and
/// AVX-512 BW on x86. On ARM the scalar search is the only one: its
/// candidates come from the C library's strchrnul, already an Advanced SIMD
/// scan there, which a NEON loop of our own does not beat (bench/qemu_counts.sh).
#if defined(NVRKIT_ISA_X86)
constexpr size_t kVariantCount = 3;
#else
constexpr size_t kVariantCount = 1;
#endif

/// Every variant, narrowest first.
extern const Variant kVariants[kVariantCount];

/// The widest variant cpu_features() allows, looked up on each call (the
/// tests narrow it with cpu_limit_features()).
const Variant& best_variant();

}  // namespace nvrkit::find

#endif
