// The scalar needle search for CString::Find over the C-string view of a
// text, and the choice of variant.
#include "collections/cstring_find.h"

#include "core/cpu.h"

namespace nvrkit::find {

const char* find_scalar(const char* from, const char* end, const char* needle, size_t n) {
  // Candidates are the places of the needle's first byte, found with
  // strchrnul, which also stops at the first NUL (the text's own terminator
  // at the latest).
  Budget budget{from, n};
  for (const char* p = from;;) {
    p = strchrnul(p, needle[0]);
    if (*p == '\0' || static_cast<size_t>(end - p) < n) return nullptr;
    if (memcmp(p, needle, n) == 0) return p;
    ++p;
    if (budget.spent(p)) return rest_by_memmem(p, needle, n);
  }
}

const Variant kVariants[kVariantCount] = {
    {"scalar", 0, find_scalar},
#if defined(NVRKIT_ISA_X86)
    {"avx2", nvrkit::kCpuAvx2, find_avx2},
    {"avx512bw", nvrkit::kCpuAvx512Vbmi, find_avx512bw},
#endif
};

const Variant& best_variant() {
  const uint32_t have = nvrkit::cpu_features();
  for (size_t i = kVariantCount; i-- > 1;) {
    if ((have & kVariants[i].needs) == kVariants[i].needs) return kVariants[i];
  }
  return kVariants[0];
}

}  // namespace nvrkit::find
