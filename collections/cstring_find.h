// The searches behind CString::Find. Every variant has the same contract, so
// Find takes the widest the processor supports and the tests compare them
// with each other and with a plain model. Internal.
#ifndef NVRKIT_COLLECTIONS_CSTRING_FIND_H
#define NVRKIT_COLLECTIONS_CSTRING_FIND_H

#include <cstddef>
#include <cstdint>

namespace nvrkit::find {

/// The first place p at or after `from` where the `n` bytes of `needle`
/// (1 or more, none of them NUL) stand in full before `end`, and before the
/// first NUL at or after `from`: there the C-string view ends. Null when
/// there is none. `*end` must be a NUL (a std::string's own terminator).
/// Linear in the worst case: once failed comparisons cost more than the
/// scan, the rest is left to memmem.
using Search = const char* (*)(const char* from, const char* end, const char* needle, size_t n);

const char* find_scalar(const char* from, const char* end, const char* needle, size_t n);
const char* find_avx2(const char* from, const char* end, const char* needle, size_t n);
const char* find_avx512bw(const char* from, const char* end, const char* needle, size_t n);

/// One variant: the instruction-set level it needs (a CpuFeature bit of
/// core/cpu.h, 0 for the scalar code) and its search.
struct Variant {
  const char* name;
  uint32_t needs;
  Search search;
};

/// Every variant, narrowest first.
extern const Variant kVariants[3];

/// The widest variant cpu_features() allows, looked up on each call (the
/// tests narrow it with cpu_limit_features()).
const Variant& best_variant();

}  // namespace nvrkit::find

#endif
