// Base64 with AVX2: 24 bytes / 32 characters a step.
#include "codec/base64_kernels.h"

#if !defined(NVRKIT_ISA_X86)
#error "base64_avx2.cpp is for x86 processors only"
#endif

#include <immintrin.h>

namespace nvrkit::b64 {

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

}  // namespace nvrkit::b64
