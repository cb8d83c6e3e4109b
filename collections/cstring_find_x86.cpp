// The x86 vector needle searches for CString::Find (AVX2, AVX-512 BW).
//
// They look, a block of places at a time, for places where
// the needle's first byte stands and its last byte stands n - 1 further on
// (two bytes filter far more false candidates than one on real texts), and
// for a NUL, where the view ends. Only the candidates that pass both bytes
// are compared in full, in order, up to the first NUL. The loads stay within
// the text: the last place looked at is end - n, and its last byte end - 1.
#include "collections/cstring_find.h"

#if !defined(NVRKIT_ISA_X86)
#error "cstring_find_x86.cpp is for x86 processors only"
#endif

#include <immintrin.h>

namespace nvrkit::find {
namespace {

// The candidates of one block of places starting at `q` (bit i: place
// q + i, its first and last byte matching) and its NULs (bit i: q[i] is a
// NUL). True when the search is over, with the answer in *out.
bool settle(Budget& budget, const char* needle, const char* q, uint64_t cand, uint64_t nul,
            const char** out) {
  // Only places before the first NUL are in the view. A candidate before it
  // whose bytes reach it cannot match: the needle holds no NUL.
  if (nul != 0) cand &= (nul & (~nul + 1)) - 1;
  const size_t n = budget.n;
  while (cand != 0) {
    const char* p = q + __builtin_ctzll(cand);
    if (n <= 2 || memcmp(p + 1, needle + 1, n - 2) == 0) {
      *out = p;
      return true;
    }
    if (budget.spent(p + 1)) {
      *out = rest_by_memmem(p + 1, needle, n);
      return true;
    }
    cand &= cand - 1;
  }
  if (nul == 0) return false;
  *out = nullptr;
  return true;
}

}  // namespace

__attribute__((target("avx2"), noinline)) const char* pairs_avx2(const char* from, const char* end,
                                                                 const char* needle, size_t n) {
  if (static_cast<size_t>(end - from) < n) return nullptr;
  const char* const last = end - n;  // the last place a match can start
  // Fewer than one block of places: the overlapping last block below needs
  // a whole one.
  if (last - from + 1 < 32) return find_scalar(from, end, needle, n);
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i final = _mm256_set1_epi8(needle[n - 1]);
  const __m256i zero = _mm256_setzero_si256();
  const size_t back = n - 1;
  Budget budget{from, n};
  const char* out = nullptr;
  const char* q = from;
  // Two blocks a round. A byte of t is zero where both of the needle's end
  // bytes match; min(t, a) is zero there and at a NUL.
  for (; last + 1 - q >= 64; q += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + back));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + back + 32));
    const __m256i t0 = _mm256_or_si256(_mm256_xor_si256(a0, first), _mm256_xor_si256(b0, final));
    const __m256i t1 = _mm256_or_si256(_mm256_xor_si256(a1, first), _mm256_xor_si256(b1, final));
    const __m256i z = _mm256_min_epu8(_mm256_min_epu8(t0, a0), _mm256_min_epu8(t1, a1));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(z, zero)) == 0) continue;
    const uint64_t cand =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(t0, zero))) |
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(t1, zero)))) << 32;
    const uint64_t nul =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, zero))) |
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, zero)))) << 32;
    if (settle(budget, needle, q, cand, nul, &out)) return out;
  }
  // Fewer than 64 places left: whole blocks, then one block ending at the
  // last place, its places already seen left out.
  while (q <= last) {
    const char* r = q;
    uint32_t keep = ~0u;
    if (last + 1 - q < 32) {
      r = last - 31;
      keep <<= q - r;
    }
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + back));
    const __m256i t = _mm256_or_si256(_mm256_xor_si256(a, first), _mm256_xor_si256(b, final));
    const uint32_t cand = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(t, zero))) & keep;
    const uint32_t nul = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero))) & keep;
    if (settle(budget, needle, r, cand, nul, &out)) return out;
    q = r + 32;
  }
  return nullptr;
}

// AVX-512 BW is all this variant uses; cpu.h reports AVX-512 as one level
// (F, BW, VL and VBMI together).
#define NVRKIT_TARGET_AVX512BW __attribute__((target("avx2,avx512f,avx512bw")))

__attribute__((noinline)) NVRKIT_TARGET_AVX512BW const char* pairs_avx512bw(const char* from, const char* end,
                                                                            const char* needle, size_t n) {
  if (static_cast<size_t>(end - from) < n) return nullptr;
  const char* const last = end - n;
  const __m512i first = _mm512_set1_epi8(needle[0]);
  const __m512i final = _mm512_set1_epi8(needle[n - 1]);
  const size_t back = n - 1;
  Budget budget{from, n};
  const char* out = nullptr;
  const char* q = from;
  // Two blocks a round; t as in the AVX2 variant, in two instructions.
  for (; last + 1 - q >= 128; q += 128) {
    const __m512i a0 = _mm512_loadu_si512(q);
    const __m512i a1 = _mm512_loadu_si512(q + 64);
    const __m512i b0 = _mm512_loadu_si512(q + back);
    const __m512i b1 = _mm512_loadu_si512(q + back + 64);
    // 0xF6: A | (B ^ C).
    const __m512i t0 = _mm512_ternarylogic_epi32(_mm512_xor_si512(a0, first), b0, final, 0xF6);
    const __m512i t1 = _mm512_ternarylogic_epi32(_mm512_xor_si512(a1, first), b1, final, 0xF6);
    const __m512i z = _mm512_min_epu8(_mm512_min_epu8(t0, a0), _mm512_min_epu8(t1, a1));
    if (_mm512_testn_epi8_mask(z, z) == 0) continue;
    if (settle(budget, needle, q, _mm512_testn_epi8_mask(t0, t0), _mm512_testn_epi8_mask(a0, a0), &out))
      return out;
    if (settle(budget, needle, q + 64, _mm512_testn_epi8_mask(t1, t1), _mm512_testn_epi8_mask(a1, a1), &out))
      return out;
  }
  // The rest a block at a time; masked loads read nothing past the last
  // place (a masked-off byte reads as zero and is left out of both masks).
  for (; q <= last; q += 64) {
    const size_t left = static_cast<size_t>(last + 1 - q);
    const __mmask64 keep = left >= 64 ? ~0ull : (1ull << left) - 1;
    const __m512i a = _mm512_maskz_loadu_epi8(keep, q);
    const __m512i b = _mm512_maskz_loadu_epi8(keep, q + back);
    const __m512i t = _mm512_ternarylogic_epi32(_mm512_xor_si512(a, first), b, final, 0xF6);
    if (settle(budget, needle, q, _mm512_testn_epi8_mask(t, t) & keep, _mm512_testn_epi8_mask(a, a) & keep,
               &out))
      return out;
  }
  return nullptr;
}

namespace {

// The first stage of the vector variants: the places of the needle's first
// byte or of a NUL, a block at a time, over [from, end] (the terminator at
// `end` ends every scan). Each first-byte place is compared in full. When
// those places fail often (more than one in 16 bytes, or costing more than
// the scan), the rest goes to the two-byte filter, `pairs`.
struct FirstByte {
  const char* from;
  const char* end;
  const char* needle;
  size_t n;
  size_t failed = 0;
  const char* out = nullptr;
  // Where the two-byte stage takes over; null while this stage runs.
  const char* handover = nullptr;

  // The places of one block from `q` (bit i: q[i] is the first byte or a
  // NUL), those below `seen` already looked at. True when this stage is
  // over: `out` holds the answer, or `handover` is set.
  bool settle(const char* q, uint64_t hits, const char* seen) { return hits != 0 && resolve(q, hits, seen); }

  __attribute__((noinline)) bool resolve(const char* q, uint64_t hits, const char* seen) {
    if (seen > q) hits &= ~0ull << (seen - q);
    const char* const last = end - n;
    while (hits != 0) {
      const char* p = q + __builtin_ctzll(hits);
      // A NUL ends the view; past `last` no match fits.
      if (*p == '\0' || p > last) {
        out = nullptr;
        return true;
      }
      if (memcmp(p + 1, needle + 1, n - 1) == 0) {
        out = p;
        return true;
      }
      ++failed;
      const size_t scanned = static_cast<size_t>(p + 1 - from);
      if (failed * (n > 32 ? n : 32) > 64 + 2 * scanned) {
        handover = p + 1;
        return true;
      }
      hits &= hits - 1;
    }
    return false;
  }
};

}  // namespace

// The first-byte places come from the C library's strchrnul (itself a
// vector scan for the byte or a NUL, faster than a loop of our own at this
// width); what this variant adds is the two-byte filter in place of memmem
// when those places fail often.
__attribute__((target("avx2"))) const char* find_avx2(const char* from, const char* end, const char* needle,
                                                      size_t n) {
  size_t failed = 0;
  for (const char* p = from;;) {
    p = strchrnul(p, needle[0]);
    if (*p == '\0' || static_cast<size_t>(end - p) < n) return nullptr;
    if (memcmp(p, needle, n) == 0) return p;
    ++p;
    if (++failed * (n > 32 ? n : 32) > 64 + 2 * static_cast<size_t>(p - from))
      return pairs_avx2(p, end, needle, n);
  }
}

namespace {

// What one block's places decide in the AVX-512 first stage.
enum class Step { kNext, kDone, kHandOver };

// A needle of at most 64 bytes, compared in one masked load: the first
// stage then makes no call, and its registers need no saving.
struct ShortNeedle {
  const char* from;
  const char* last;  // the last place a match can start
  __mmask64 bytes;   // the needle's n bytes
  __m512i text;      // the needle, masked
  size_t n;
  size_t failed;
};

NVRKIT_TARGET_AVX512BW inline __attribute__((always_inline)) Step short_block(ShortNeedle& s, const char* q,
                                                                              uint64_t hits,
                                                                              const char** out) {
  while (hits != 0) {
    const char* p = q + __builtin_ctzll(hits);
    if (*p == '\0' || p > s.last) {
      *out = nullptr;
      return Step::kDone;
    }
    // p + n <= end: the load stays within the text.
    const __m512i here = _mm512_maskz_loadu_epi8(s.bytes, p);
    if (_mm512_mask_cmpneq_epi8_mask(s.bytes, here, s.text) == 0) {
      *out = p;
      return Step::kDone;
    }
    ++s.failed;
    if (s.failed * 32 > 64 + 2 * static_cast<size_t>(p + 1 - s.from)) {
      *out = p + 1;
      return Step::kHandOver;
    }
    hits &= hits - 1;
  }
  return Step::kNext;
}

// The first stage for needles of at most 64 bytes; null with *handover set
// when the two-byte stage is to take over there.
NVRKIT_TARGET_AVX512BW const char* first_avx512bw(const char* from, const char* end, const char* needle,
                                                  size_t n, const char** handover) {
  ShortNeedle s{from, end - n, n == 64 ? ~0ull : (1ull << n) - 1, _mm512_setzero_si512(), n, 0};
  s.text = _mm512_maskz_loadu_epi8(s.bytes, needle);
  const __m512i first = _mm512_set1_epi8(needle[0]);
  const char* const stop = end + 1;
  const char* out = nullptr;
  Step step = Step::kNext;
  const char* q = from;
  // min(a ^ first, a) is zero where a holds the first byte or a NUL.
  for (; step == Step::kNext && stop - q >= 256; q += 256) {
    __m512i a0 = _mm512_loadu_si512(q);
    __m512i a1 = _mm512_loadu_si512(q + 64);
    __m512i a2 = _mm512_loadu_si512(q + 128);
    __m512i a3 = _mm512_loadu_si512(q + 192);
    // Each block is used twice: without this the compiler folds the load
    // into both instructions and reads every byte twice.
    __asm__("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3));
    const __m512i z0 = _mm512_min_epu8(_mm512_xor_si512(a0, first), a0);
    const __m512i z1 = _mm512_min_epu8(_mm512_xor_si512(a1, first), a1);
    const __m512i z2 = _mm512_min_epu8(_mm512_xor_si512(a2, first), a2);
    const __m512i z3 = _mm512_min_epu8(_mm512_xor_si512(a3, first), a3);
    const __m512i z = _mm512_min_epu8(_mm512_min_epu8(z0, z1), _mm512_min_epu8(z2, z3));
    if (_mm512_testn_epi8_mask(z, z) == 0) continue;
    step = short_block(s, q, _mm512_testn_epi8_mask(z0, z0), &out);
    if (step == Step::kNext) step = short_block(s, q + 64, _mm512_testn_epi8_mask(z1, z1), &out);
    if (step == Step::kNext) step = short_block(s, q + 128, _mm512_testn_epi8_mask(z2, z2), &out);
    if (step == Step::kNext) step = short_block(s, q + 192, _mm512_testn_epi8_mask(z3, z3), &out);
  }
  for (; step == Step::kNext && q < stop; q += 64) {
    const size_t left = static_cast<size_t>(stop - q);
    const __mmask64 k = left >= 64 ? ~0ull : (1ull << left) - 1;
    const __m512i a = _mm512_maskz_loadu_epi8(k, q);
    step = short_block(s, q, (_mm512_cmpeq_epi8_mask(a, first) | _mm512_testn_epi8_mask(a, a)) & k, &out);
  }
  // The terminator at `end` ends the scan at the latest.
  if (step == Step::kHandOver) *handover = out;
  return step == Step::kHandOver ? nullptr : out;
}

}  // namespace

// Needles over 64 bytes: first-byte places compared with memcmp. Kept out
// of line so the short-needle path needs no saved registers.
__attribute__((noinline)) NVRKIT_TARGET_AVX512BW const char* long_avx512bw(const char* from, const char* end,
                                                                           const char* needle, size_t n) {
  FirstByte stage{from, end, needle, n};
  const __m512i first = _mm512_set1_epi8(needle[0]);
  const char* const stop = end + 1;
  bool over = false;
  for (const char* q = from; !over && q < stop; q += 64) {
    const size_t left = static_cast<size_t>(stop - q);
    const __mmask64 k = left >= 64 ? ~0ull : (1ull << left) - 1;
    const __m512i a = _mm512_maskz_loadu_epi8(k, q);
    over = stage.settle(q, (_mm512_cmpeq_epi8_mask(a, first) | _mm512_testn_epi8_mask(a, a)) & k, q);
  }
  if (stage.handover == nullptr) return stage.out;
  return pairs_avx512bw(stage.handover, end, needle, n);
}

NVRKIT_TARGET_AVX512BW const char* find_avx512bw(const char* from, const char* end, const char* needle,
                                                 size_t n) {
  if (static_cast<size_t>(end - from) < n) return nullptr;
  if (n > 64) return long_avx512bw(from, end, needle, n);
  const char* handover = nullptr;
  const char* hit = first_avx512bw(from, end, needle, n, &handover);
  if (handover == nullptr) return hit;
  return pairs_avx512bw(handover, end, needle, n);
}

}  // namespace nvrkit::find
