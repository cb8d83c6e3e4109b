// Base64 with AVX-512 VBMI: one 64-byte vector per 48 bytes / 64 characters.
#include "codec/base64_kernels.h"

#if !defined(NVRKIT_ISA_X86)
#error "base64_avx512.cpp is for x86 processors only"
#endif

#include <immintrin.h>

namespace nvrkit::b64 {

#define NVRKIT_TARGET_VBMI __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

// GCC's AVX-512 intrinsics start some results from _mm512_undefined_epi32(),
// a self-initialised variable its own flow analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace {

struct alignas(64) Bytes64 {
  uint8_t b[64];
};

// Encoding, step 1: the 3 bytes a b c of group k (bytes 3k..3k+2) become the
// little-endian word b a c b of 32-bit lane k, in which every 6-bit field of
// the group lies whole (see kEncodeShifts).
constexpr Bytes64 make_encode_gather() {
  Bytes64 t{};
  for (int k = 0; k < 16; ++k) {
    t.b[4 * k] = static_cast<uint8_t>(3 * k + 1);
    t.b[4 * k + 1] = static_cast<uint8_t>(3 * k);
    t.b[4 * k + 2] = static_cast<uint8_t>(3 * k + 2);
    t.b[4 * k + 3] = static_cast<uint8_t>(3 * k + 1);
  }
  return t;
}
constexpr Bytes64 kEncodeGather = make_encode_gather();

// Step 2: in the word b | a << 8 | c << 16 | b << 24 the four fields start
// at bits 10 (a >> 2), 4 (a low 2, b high 4), 22 (b low 4, c high 2) and 16
// (c low 6); the second word of each 64-bit lane adds 32. vpmultishiftqb
// takes the 8 bits from each start; the look-up ignores the top two.
constexpr uint64_t kEncodeShifts = 0x3036242a1016040aULL;

// Decoding: character to 6-bit value for the 128 ASCII codes; 0x80 marks
// a stop. Bytes 128-255 are stops too: their own top bit is tested.
constexpr Bytes64 make_decode_half(int half) {
  Bytes64 t{};
  for (int i = 0; i < 64; ++i) {
    const int v = value_of(64 * half + i);
    t.b[i] = static_cast<uint8_t>(v < 0 ? 0x80 : v);
  }
  return t;
}
constexpr Bytes64 kDecodeLow = make_decode_half(0);
constexpr Bytes64 kDecodeHigh = make_decode_half(1);

// After the multiply-adds lane k holds v0 << 18 | v1 << 12 | v2 << 6 | v3,
// the three bytes from its top: bytes 4k+2, 4k+1, 4k of the vector.
constexpr Bytes64 make_decode_pack() {
  Bytes64 t{};
  for (int k = 0; k < 16; ++k) {
    t.b[3 * k] = static_cast<uint8_t>(4 * k + 2);
    t.b[3 * k + 1] = static_cast<uint8_t>(4 * k + 1);
    t.b[3 * k + 2] = static_cast<uint8_t>(4 * k);
  }
  for (int i = 48; i < 64; ++i) t.b[i] = 0;
  return t;
}
constexpr Bytes64 kDecodePack = make_decode_pack();

NVRKIT_TARGET_VBMI inline __m512i load64(const Bytes64& t) { return _mm512_load_si512(t.b); }

}  // namespace

NVRKIT_TARGET_VBMI void encode_avx512vbmi(const uint8_t* src, size_t n, char* dst) {
  const __m512i gather = load64(kEncodeGather);
  const __m512i shifts = _mm512_set1_epi64(static_cast<long long>(kEncodeShifts));
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  // Loads of 64 bytes of which 48 are used: the loop stops while 64 remain.
  size_t i = 0;
  for (; i + 64 <= n; i += 48, dst += 64) {
    const __m512i in = _mm512_permutexvar_epi8(gather, _mm512_loadu_si512(src + i));
    const __m512i fields = _mm512_multishift_epi64_epi8(shifts, in);
    _mm512_storeu_si512(dst, _mm512_permutexvar_epi8(fields, alphabet));
  }
  encode_avx2(src + i, n - i, dst);
}

NVRKIT_TARGET_VBMI size_t decode_avx512vbmi(const char* src, size_t n, uint8_t* dst) {
  const __m512i low = load64(kDecodeLow);
  const __m512i high = load64(kDecodeHigh);
  const __m512i pack = load64(kDecodePack);
  const __m512i merge1 = _mm512_set1_epi32(0x01400140);
  const __m512i merge2 = _mm512_set1_epi32(0x00011000);
  uint8_t* const start = dst;
  size_t i = 0;
  for (; i + 64 <= n; i += 64, dst += 48) {
    const __m512i in = _mm512_loadu_si512(src + i);
    const __m512i v = _mm512_permutex2var_epi8(low, in, high);
    // A block with a stop in it goes to the narrower code, which decodes
    // the groups in front of the stop exactly.
    if (_mm512_movepi8_mask(_mm512_or_si512(v, in)) != 0) break;
    const __m512i words = _mm512_madd_epi16(_mm512_maddubs_epi16(v, merge1), merge2);
    // 48 bytes and 16 of slack, inside decode_room.
    _mm512_storeu_si512(dst, _mm512_permutexvar_epi8(pack, words));
  }
  dst += decode_avx2(src + i, n - i, dst);
  return static_cast<size_t>(dst - start);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef NVRKIT_TARGET_VBMI

}  // namespace nvrkit::b64
