#include "codec/base64_kernels.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "core/cpu.h"

namespace nvrkit_b64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per look-up: entry i holds the characters of the two
// 6-bit halves of the 12-bit value i, first character in the low byte.
constexpr std::array<uint16_t, 4096> make_pair_table() {
  std::array<uint16_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    t[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                 (static_cast<uint8_t>(kAlphabet[i & 63]) << 8));
  }
  return t;
}
constexpr std::array<uint16_t, 4096> kPairs = make_pair_table();

// Decoding: one table per position in a group of four. Each entry holds the
// character's six bits already moved to where they land in the three output
// bytes (little-endian word), or kBad for anything outside the alphabet,
// "=" included.
constexpr uint32_t kBad = 0xFF000000u;

constexpr int value_of(int c) {
  for (int i = 0; i < 64; ++i) {
    if (static_cast<uint8_t>(kAlphabet[i]) == c) return i;
  }
  return -1;
}

constexpr std::array<uint32_t, 256> make_decode_table(int pos) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = value_of(c);
    if (v < 0) {
      t[c] = kBad;
      continue;
    }
    uint32_t u = static_cast<uint32_t>(v);
    switch (pos) {
      case 0:
        t[c] = u << 2;
        break;
      case 1:
        t[c] = (u >> 4) | ((u & 0xF) << 12);
        break;
      case 2:
        t[c] = ((u >> 2) << 8) | ((u & 3) << 22);
        break;
      default:
        t[c] = u << 16;
        break;
    }
  }
  return t;
}
constexpr std::array<uint32_t, 256> kDec0 = make_decode_table(0);
constexpr std::array<uint32_t, 256> kDec1 = make_decode_table(1);
constexpr std::array<uint32_t, 256> kDec2 = make_decode_table(2);
constexpr std::array<uint32_t, 256> kDec3 = make_decode_table(3);

inline uint8_t u8(char c) { return static_cast<uint8_t>(c); }

inline void put_pair(char* dst, uint32_t twelve_bits) {
  uint16_t p = kPairs[twelve_bits];
  std::memcpy(dst, &p, 2);
}

// The last one or two bytes, with "=" padding.
void encode_tail(const uint8_t* src, size_t rest, char* dst) {
  if (rest == 0) return;
  uint32_t x = static_cast<uint32_t>(src[0]) << 16;
  if (rest == 2) x |= static_cast<uint32_t>(src[1]) << 8;
  put_pair(dst, x >> 12);
  if (rest == 2) {
    dst[2] = kAlphabet[(x >> 6) & 63];
  } else {
    dst[2] = '=';
  }
  dst[3] = '=';
}

}  // namespace

void encode_scalar(const uint8_t* src, size_t n, char* dst) {
  size_t i = 0;
  // Eight input bytes are loaded at once and six of them encoded.
  for (; i + 8 <= n; i += 6, dst += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w = __builtin_bswap64(w);
    put_pair(dst, static_cast<uint32_t>(w >> 52));
    put_pair(dst + 2, static_cast<uint32_t>(w >> 40) & 0xFFF);
    put_pair(dst + 4, static_cast<uint32_t>(w >> 28) & 0xFFF);
    put_pair(dst + 6, static_cast<uint32_t>(w >> 16) & 0xFFF);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t x =
        (static_cast<uint32_t>(src[i]) << 16) | (static_cast<uint32_t>(src[i + 1]) << 8) | src[i + 2];
    put_pair(dst, x >> 12);
    put_pair(dst + 2, x & 0xFFF);
  }
  encode_tail(src + i, n - i, dst);
}

size_t decode_scalar(const char* src, size_t n, uint8_t* dst) {
  uint8_t* const start = dst;
  size_t i = 0;
  for (; i + 4 <= n; i += 4, dst += 3) {
    uint32_t w = kDec0[u8(src[i])] | kDec1[u8(src[i + 1])] | kDec2[u8(src[i + 2])] | kDec3[u8(src[i + 3])];
    if (w & kBad) break;
    std::memcpy(dst, &w, 4);  // the fourth byte is slack, overwritten next
  }
  // Fewer than four characters remain, or this group holds the stop: decode
  // the characters in front of it. One lone character gives nothing.
  uint32_t w = 0;
  size_t k = 0;
  const uint32_t* tables[3] = {kDec0.data(), kDec1.data(), kDec2.data()};
  while (k < 3 && i + k < n) {
    uint32_t v = tables[k][u8(src[i + k])];
    if (v & kBad) break;
    w |= v;
    ++k;
  }
  if (k >= 2) dst[0] = static_cast<uint8_t>(w);
  if (k == 3) dst[1] = static_cast<uint8_t>(w >> 8);
  if (k >= 2) dst += k - 1;
  return static_cast<size_t>(dst - start);
}

__attribute__((target("avx2"))) void encode_avx2(const uint8_t* src, size_t n, char* dst) {
  // Each 128-bit lane takes 12 input bytes; per 3 bytes a b c the shuffle
  // builds the word b a c b, from which the four 6-bit fields are moved into
  // place with two multiplies, then mapped to characters by range.
  const __m256i shuf = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                        1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mul_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i mul_bd = _mm256_set1_epi32(0x01000010);
  // Offset added to a 6-bit value per range: 0-25 'A', 26-51 'a'-26,
  // 52-61 '0'-52, 62 '+'-62, 63 '/'-63.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  const __m256i k51 = _mm256_set1_epi8(51);
  const __m256i k26 = _mm256_set1_epi8(26);
  const __m256i k13 = _mm256_set1_epi8(13);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, dst += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, shuf);
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_ac), mul_ac);
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, mask_bd), mul_bd);
    __m256i idx = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(idx, k51);
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(k26, idx), k13));
    __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
  }
  encode_scalar(src + i, n - i, dst);
}

__attribute__((target("avx2"))) size_t decode_avx2(const char* src, size_t n, uint8_t* dst) {
  // Validity: a character is in the alphabet when the class bit of its high
  // nibble is absent from the invalid set of its low nibble. Bit 0x10 marks
  // high nibbles with no valid character at all (0, 1, 8-15).
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Value = character + offset chosen by high nibble; "/" (0x2F) shares its
  // nibble with "+" and is moved to slot 1.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i merge1 = _mm256_set1_epi32(0x01400140);
  const __m256i merge2 = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  uint8_t* const start = dst;
  size_t i = 0;
  for (; i + 32 <= n; i += 32, dst += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    __m256i lo_nib = _mm256_and_si256(in, nibble);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nib);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
    // A block with a stop in it is left to the scalar code, which decodes the
    // groups in front of the stop exactly.
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi_nib));
    __m256i v = _mm256_add_epi8(in, roll);
    v = _mm256_maddubs_epi16(v, merge1);
    v = _mm256_madd_epi16(v, merge2);
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);  // 24 bytes and 8 of slack
  }
  dst += decode_scalar(src + i, n - i, dst);
  return static_cast<size_t>(dst - start);
}

// ---- AVX-512 VBMI: one 64-byte vector per 48 bytes / 64 characters ----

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

const Variant kVariants[3] = {
    {"scalar", 0, encode_scalar, decode_scalar},
    {"avx2", nvrkit::kCpuAvx2, encode_avx2, decode_avx2},
    {"avx512vbmi", nvrkit::kCpuAvx512Vbmi, encode_avx512vbmi, decode_avx512vbmi},
};

const Variant& best_variant() {
  // Called first from another library's static initialisation, perhaps:
  // cpu_features() detects on its first call, whenever that is.
  const uint32_t have = nvrkit::cpu_features();
  for (size_t i = sizeof kVariants / sizeof kVariants[0]; i-- > 1;) {
    if ((have & kVariants[i].needs) == kVariants[i].needs) return kVariants[i];
  }
  return kVariants[0];
}

}  // namespace nvrkit_b64
