// x86 vector kernels of the YUV to RGB conversion and of the line averaging:
// SSE2, SSSE3, AVX2 and AVX-512 VBMI, which share their 128-bit helpers.
//
// The conversion stays exact to the 32-bit formula while working on 16-bit
// lanes. Every term is split at 2^16: the luma term 76284*C is
// 65536*(C + hi(10748*C)) + lo(10748*C), and each chroma term likewise
// (104595*E = 131072*E - 26477*E, 132252*D = 131072*D + 1180*D, and
// -53281*E - 25625*D = -65536*E + (12255*E - 25625*D)). For a pixel,
//   (luma + chroma) >> 16 = luma_hi + chroma_hi + carry(luma_lo + chroma_lo)
// with the carry of the unsigned 16-bit sum of the low halves. That carry is
// luma_lo > 0xFFFF - chroma_lo, an unsigned compare; with both sides biased
// by 0x8000 it becomes one signed compare, and the chroma side of it
// (chroma_lo ^ 0x7FFF) is worked out once per chroma sample. The final clamp
// is the unsigned saturation of the 16 to 8 bit pack.
//
// One chroma row serves two luma rows, so the kernels take rows in pairs and
// work the chroma terms out once for both.
#include "camera/video_kernels.h"
#include "core/cpu.h"

#if !defined(NVRKIT_ISA_X86)
#error "video_x86.cpp is for x86 processors only"
#endif

#include <immintrin.h>

namespace nvrkit::video {
namespace {

constexpr short kYLow = 10748;   // 76284 - 65536
constexpr short kRLow = -26477;  // 104595 - 2 * 65536
constexpr short kBLow = 1180;    // 132252 - 2 * 65536
constexpr short kGE = 12255;     // -53281 + 65536
constexpr short kGD = -25625;
constexpr int kGPair = static_cast<int>((static_cast<unsigned>(static_cast<unsigned short>(kGD)) << 16) |
                                        static_cast<unsigned short>(kGE));

// ---- 128-bit lanes ----

// Split chroma terms of 8 samples, one sample per 16-bit lane: the high
// halves, and the low halves as compare thresholds (low ^ 0x7FFF).
struct Chroma128 {
  __m128i rh, rl, gh, gl, bh, bl;
};

inline Chroma128 chroma8(__m128i d, __m128i e) {
  Chroma128 c;
  const __m128i kr = _mm_set1_epi16(kRLow);
  const __m128i kb = _mm_set1_epi16(kBLow);
  c.rh = _mm_add_epi16(_mm_add_epi16(e, e), _mm_mulhi_epi16(e, kr));
  c.rl = _mm_mullo_epi16(e, kr);
  c.bh = _mm_add_epi16(_mm_add_epi16(d, d), _mm_mulhi_epi16(d, kb));
  c.bl = _mm_mullo_epi16(d, kb);
  const __m128i kg = _mm_set1_epi32(kGPair);
  const __m128i g0 = _mm_madd_epi16(_mm_unpacklo_epi16(e, d), kg);
  const __m128i g1 = _mm_madd_epi16(_mm_unpackhi_epi16(e, d), kg);
  c.gh = _mm_sub_epi16(_mm_packs_epi32(_mm_srai_epi32(g0, 16), _mm_srai_epi32(g1, 16)), e);
  c.gl =
      _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(g0, 16), 16), _mm_srai_epi32(_mm_slli_epi32(g1, 16), 16));
  const __m128i flip = _mm_set1_epi16(0x7FFF);
  c.rl = _mm_xor_si128(c.rl, flip);
  c.gl = _mm_xor_si128(c.gl, flip);
  c.bl = _mm_xor_si128(c.bl, flip);
  return c;
}

// Each sample twice: `lo` for the first 8 pixels, `hi` for the next 8.
inline void widen(const Chroma128& c, Chroma128* lo, Chroma128* hi) {
  lo->rh = _mm_unpacklo_epi16(c.rh, c.rh);
  hi->rh = _mm_unpackhi_epi16(c.rh, c.rh);
  lo->rl = _mm_unpacklo_epi16(c.rl, c.rl);
  hi->rl = _mm_unpackhi_epi16(c.rl, c.rl);
  lo->gh = _mm_unpacklo_epi16(c.gh, c.gh);
  hi->gh = _mm_unpackhi_epi16(c.gh, c.gh);
  lo->gl = _mm_unpacklo_epi16(c.gl, c.gl);
  hi->gl = _mm_unpackhi_epi16(c.gl, c.gl);
  lo->bh = _mm_unpacklo_epi16(c.bh, c.bh);
  hi->bh = _mm_unpackhi_epi16(c.bh, c.bh);
  lo->bl = _mm_unpacklo_epi16(c.bl, c.bl);
  hi->bl = _mm_unpackhi_epi16(c.bl, c.bl);
}

// `alx` is luma_lo ^ 0x8000, `ct` the chroma threshold.
inline __m128i channel8(__m128i ah, __m128i alx, __m128i ch, __m128i ct) {
  const __m128i carry = _mm_cmpgt_epi16(alx, ct);  // all ones where the low halves carry
  return _mm_sub_epi16(_mm_add_epi16(ah, ch), carry);
}

struct Planes128 {
  __m128i b, g, r;
};

// 16 pixels of one row: luma bytes `y`, widened chroma `lo`/`hi`.
inline Planes128 pixels16(const uint8_t* y, const Chroma128& lo, const Chroma128& hi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k16 = _mm_set1_epi16(16);
  const __m128i ky = _mm_set1_epi16(kYLow);
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  const __m128i c0 = _mm_sub_epi16(_mm_unpacklo_epi8(yb, zero), k16);
  const __m128i c1 = _mm_sub_epi16(_mm_unpackhi_epi8(yb, zero), k16);
  const __m128i ah0 = _mm_add_epi16(c0, _mm_mulhi_epi16(c0, ky));
  const __m128i ah1 = _mm_add_epi16(c1, _mm_mulhi_epi16(c1, ky));
  const __m128i al0 = _mm_xor_si128(_mm_mullo_epi16(c0, ky), bias);
  const __m128i al1 = _mm_xor_si128(_mm_mullo_epi16(c1, ky), bias);
  Planes128 p;
  p.b = _mm_packus_epi16(channel8(ah0, al0, lo.bh, lo.bl), channel8(ah1, al1, hi.bh, hi.bl));
  p.g = _mm_packus_epi16(channel8(ah0, al0, lo.gh, lo.gl), channel8(ah1, al1, hi.gh, hi.gl));
  p.r = _mm_packus_epi16(channel8(ah0, al0, lo.rh, lo.rl), channel8(ah1, al1, hi.rh, hi.rl));
  return p;
}

// 4 pixels of B,G,R,0 quads into the low 12 bytes.
inline __m128i squeeze_quads(__m128i q) {
  const __m128i m0 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i m1 =
      _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000), 0x0000FFFF, static_cast<int>(0xFF000000));
  const __m128i y = _mm_or_si128(_mm_and_si128(q, m0), _mm_and_si128(_mm_srli_epi64(q, 8), m1));
  return _mm_or_si128(_mm_move_epi64(y), _mm_slli_si128(_mm_srli_si128(y, 8), 6));
}

// 48 bytes of packed pixels with SSE2 alone: bytes to B,G,R,0 quads, then
// each quad squeezed to three bytes.
inline void store48_sse2(uint8_t* dst, __m128i c0, __m128i c1, __m128i c2) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i p01l = _mm_unpacklo_epi8(c0, c1);
  const __m128i p01h = _mm_unpackhi_epi8(c0, c1);
  const __m128i p2l = _mm_unpacklo_epi8(c2, zero);
  const __m128i p2h = _mm_unpackhi_epi8(c2, zero);
  const __m128i z0 = squeeze_quads(_mm_unpacklo_epi16(p01l, p2l));
  const __m128i z1 = squeeze_quads(_mm_unpackhi_epi16(p01l, p2l));
  const __m128i z2 = squeeze_quads(_mm_unpacklo_epi16(p01h, p2h));
  const __m128i z3 = squeeze_quads(_mm_unpackhi_epi16(p01h, p2h));
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, _mm_or_si128(z0, _mm_slli_si128(z1, 12)));
  _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(z1, 4), _mm_slli_si128(z2, 8)));
  _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(z2, 8), _mm_slli_si128(z3, 4)));
}

// Byte t of output vector k (0..2) of a 48-byte group is pixel (16k + t) / 3,
// channel (16k + t) % 3, and since 16 = 1 (mod 3) channel c owns position t
// in exactly one output vector. One shuffle per channel thus puts every byte
// at its final position, and output k takes channel (k + t) % 3 at t.
struct alignas(16) Lane16 {
  char b[16];
};

// Where pixel p (0-15) of a 16-byte lane lies: in order (`even_odd` false),
// or the even pixels 0, 2, .. 14 first and then the odd ones (the order the
// 256-bit kernel packs them in).
constexpr int lane_slot(int p, bool even_odd) { return even_odd ? (p % 2 == 0 ? p / 2 : 8 + p / 2) : p; }

constexpr Lane16 shuffle_for(int channel, bool even_odd = false) {
  Lane16 out{};
  for (int t = 0; t < 16; ++t) {
    const int k = ((channel - t) % 3 + 3) % 3;  // the output vector in which t is this channel's
    out.b[t] = static_cast<char>(lane_slot((16 * k + t) / 3, even_odd));
  }
  return out;
}

constexpr Lane16 select_for(int m) {
  Lane16 out{};
  for (int t = 0; t < 16; ++t) out.b[t] = static_cast<char>(t % 3 == m ? -1 : 0);
  return out;
}

constexpr Lane16 kShuffle[3] = {shuffle_for(0), shuffle_for(1), shuffle_for(2)};
constexpr Lane16 kShuffleEvenOdd[3] = {shuffle_for(0, true), shuffle_for(1, true), shuffle_for(2, true)};
constexpr Lane16 kSelect[3] = {select_for(0), select_for(1), select_for(2)};

inline __m128i lane16(const Lane16& l) { return _mm_load_si128(reinterpret_cast<const __m128i*>(l.b)); }

__attribute__((target("ssse3"))) inline void store48_ssse3(uint8_t* dst, __m128i c0, __m128i c1, __m128i c2) {
  const __m128i s0 = _mm_shuffle_epi8(c0, lane16(kShuffle[0]));
  const __m128i s1 = _mm_shuffle_epi8(c1, lane16(kShuffle[1]));
  const __m128i s2 = _mm_shuffle_epi8(c2, lane16(kShuffle[2]));
  const __m128i m0 = lane16(kSelect[0]);
  const __m128i m1 = lane16(kSelect[1]);
  const __m128i m2 = lane16(kSelect[2]);
  auto pick = [&](__m128i a, __m128i b, __m128i c) {
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(a, m0), _mm_and_si128(b, m1)), _mm_and_si128(c, m2));
  };
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, pick(s0, s1, s2));
  _mm_storeu_si128(out + 1, pick(s1, s2, s0));
  _mm_storeu_si128(out + 2, pick(s2, s0, s1));
}

enum class Pack { kSse2, kSsse3 };

template <Pack P>
inline void store16px(uint8_t* dst, const Planes128& p, bool swap_rb) {
  const __m128i first = swap_rb ? p.r : p.b;
  const __m128i last = swap_rb ? p.b : p.r;
  if constexpr (P == Pack::kSsse3) {
    store48_ssse3(dst, first, p.g, last);
  } else {
    store48_sse2(dst, first, p.g, last);
  }
}

inline __m128i load_chroma8(const uint8_t* s) {
  const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  return _mm_sub_epi16(_mm_unpacklo_epi8(raw, _mm_setzero_si128()), _mm_set1_epi16(128));
}

// 16 pixels at column x of one or two rows.
template <Pack P>
inline void block16(int x, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                    uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  Chroma128 lo, hi;
  widen(chroma8(load_chroma8(u + x / 2), load_chroma8(v + x / 2)), &lo, &hi);
  store16px<P>(dst0 + 3 * x, pixels16(y0 + x, lo, hi), swap_rb);
  if (y1 != nullptr) store16px<P>(dst1 + 3 * x, pixels16(y1 + x, lo, hi), swap_rb);
}

template <Pack P>
inline void rows128(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                    uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  if (width < 16) {
    rows_portable(width, y0, y1, u, v, dst0, dst1, swap_rb);
    return;
  }
  int x = 0;
  for (; x + 16 <= width; x += 16) block16<P>(x, y0, y1, u, v, dst0, dst1, swap_rb);
  // The last group overlaps the one before; the width is even, so its
  // chroma column is whole.
  if (x < width) block16<P>(width - 16, y0, y1, u, v, dst0, dst1, swap_rb);
}

// ---- 256-bit lanes ----

struct Chroma256 {
  __m256i rh, rl, gh, gl, bh, bl;
};

__attribute__((target("avx2"))) inline Chroma256 chroma16(__m256i d, __m256i e) {
  Chroma256 c;
  const __m256i kr = _mm256_set1_epi16(kRLow);
  const __m256i kb = _mm256_set1_epi16(kBLow);
  c.rh = _mm256_add_epi16(_mm256_add_epi16(e, e), _mm256_mulhi_epi16(e, kr));
  c.rl = _mm256_mullo_epi16(e, kr);
  c.bh = _mm256_add_epi16(_mm256_add_epi16(d, d), _mm256_mulhi_epi16(d, kb));
  c.bl = _mm256_mullo_epi16(d, kb);
  // unpack and pack both work within 128-bit lanes and undo each other, so
  // the sample order survives.
  const __m256i kg = _mm256_set1_epi32(kGPair);
  const __m256i g0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(e, d), kg);
  const __m256i g1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(e, d), kg);
  c.gh = _mm256_sub_epi16(_mm256_packs_epi32(_mm256_srai_epi32(g0, 16), _mm256_srai_epi32(g1, 16)), e);
  c.gl = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(g0, 16), 16),
                            _mm256_srai_epi32(_mm256_slli_epi32(g1, 16), 16));
  const __m256i flip = _mm256_set1_epi16(0x7FFF);
  c.rl = _mm256_xor_si256(c.rl, flip);
  c.gl = _mm256_xor_si256(c.gl, flip);
  c.bl = _mm256_xor_si256(c.bl, flip);
  return c;
}

__attribute__((target("avx2"))) inline __m256i channel16(__m256i ah, __m256i alx, __m256i ch, __m256i ct) {
  const __m256i carry = _mm256_cmpgt_epi16(alx, ct);
  return _mm256_sub_epi16(_mm256_add_epi16(ah, ch), carry);
}

struct Planes256 {
  __m256i b, g, r;  // pixels 0-31, each 16-byte lane in the order of lane_slot(p, true)
};

// Luma split into even and odd pixels: pixels 2k and 2k + 1 share chroma
// sample k, and 128-bit lane l of the chroma vector holds samples 8l .. 8l+7
// as the split luma lane holds pixels 16l .. 16l+15, so the chroma terms
// serve both halves as they are. The packs leave each 16-byte lane's even
// pixels before its odd ones (lane_slot).
__attribute__((target("avx2"))) inline Planes256 pixels32(const uint8_t* y, const Chroma256& c) {
  const __m256i k16 = _mm256_set1_epi16(16);
  const __m256i ky = _mm256_set1_epi16(kYLow);
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i yb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i c0 = _mm256_sub_epi16(_mm256_and_si256(yb, _mm256_set1_epi16(0x00FF)), k16);
  const __m256i c1 = _mm256_sub_epi16(_mm256_srli_epi16(yb, 8), k16);
  const __m256i ah0 = _mm256_add_epi16(c0, _mm256_mulhi_epi16(c0, ky));
  const __m256i ah1 = _mm256_add_epi16(c1, _mm256_mulhi_epi16(c1, ky));
  const __m256i al0 = _mm256_xor_si256(_mm256_mullo_epi16(c0, ky), bias);
  const __m256i al1 = _mm256_xor_si256(_mm256_mullo_epi16(c1, ky), bias);
  Planes256 p;
  p.b = _mm256_packus_epi16(channel16(ah0, al0, c.bh, c.bl), channel16(ah1, al1, c.bh, c.bl));
  p.g = _mm256_packus_epi16(channel16(ah0, al0, c.gh, c.gl), channel16(ah1, al1, c.gh, c.gl));
  p.r = _mm256_packus_epi16(channel16(ah0, al0, c.rh, c.rl), channel16(ah1, al1, c.rh, c.rl));
  return p;
}

// 96 bytes of packed pixels: per 128-bit lane the same shuffle-and-select as
// the 128-bit store, then the lane halves go to their places.
__attribute__((target("avx2"))) inline void store96(uint8_t* dst, __m256i c0, __m256i c1, __m256i c2) {
  const __m256i s0 = _mm256_shuffle_epi8(c0, _mm256_broadcastsi128_si256(lane16(kShuffleEvenOdd[0])));
  const __m256i s1 = _mm256_shuffle_epi8(c1, _mm256_broadcastsi128_si256(lane16(kShuffleEvenOdd[1])));
  const __m256i s2 = _mm256_shuffle_epi8(c2, _mm256_broadcastsi128_si256(lane16(kShuffleEvenOdd[2])));
  const __m256i m1 = _mm256_broadcastsi128_si256(lane16(kSelect[1]));
  const __m256i m2 = _mm256_broadcastsi128_si256(lane16(kSelect[2]));
  const __m256i o0 = _mm256_blendv_epi8(_mm256_blendv_epi8(s0, s1, m1), s2, m2);
  const __m256i o1 = _mm256_blendv_epi8(_mm256_blendv_epi8(s1, s2, m1), s0, m2);
  const __m256i o2 = _mm256_blendv_epi8(_mm256_blendv_epi8(s2, s0, m1), s1, m2);
  __m256i* out = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(o0, o1, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(o2, o0, 0x30));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(o1, o2, 0x31));
}

__attribute__((target("avx2"))) inline __m256i load_chroma16(const uint8_t* s) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(raw), _mm256_set1_epi16(128));
}

__attribute__((target("avx2"))) inline void store32px(uint8_t* dst, const Planes256& p, bool swap_rb) {
  store96(dst, swap_rb ? p.r : p.b, p.g, swap_rb ? p.b : p.r);
}

__attribute__((target("avx2"))) inline void block32(int x, const uint8_t* y0, const uint8_t* y1,
                                                    const uint8_t* u, const uint8_t* v, uint8_t* dst0,
                                                    uint8_t* dst1, bool swap_rb) {
  const Chroma256 c = chroma16(load_chroma16(u + x / 2), load_chroma16(v + x / 2));
  store32px(dst0 + 3 * x, pixels32(y0 + x, c), swap_rb);
  if (y1 != nullptr) store32px(dst1 + 3 * x, pixels32(y1 + x, c), swap_rb);
}

// ---- 512-bit lanes (AVX-512 BW with VBMI) ----
//
// The same arithmetic on 32 lanes of 16 bits: 64 pixels of each row per
// step. The carry of the low halves is a mask and adds one where set. The
// 192 output bytes are put together with byte permutes across the whole
// vector: each output vector takes its blue and green bytes with one
// two-table permute and its red bytes with one masked permute.

#define NVRKIT_TARGET_512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

// GCC's AVX-512 intrinsics start some results from _mm512_undefined_epi32(),
// a self-initialised variable its own flow analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

struct Chroma512 {
  __m512i rh, rl, gh, gl, bh, bl;
};

NVRKIT_TARGET_512 inline Chroma512 chroma32(__m512i d, __m512i e) {
  Chroma512 c;
  const __m512i kr = _mm512_set1_epi16(kRLow);
  const __m512i kb = _mm512_set1_epi16(kBLow);
  c.rh = _mm512_add_epi16(_mm512_add_epi16(e, e), _mm512_mulhi_epi16(e, kr));
  c.rl = _mm512_mullo_epi16(e, kr);
  c.bh = _mm512_add_epi16(_mm512_add_epi16(d, d), _mm512_mulhi_epi16(d, kb));
  c.bl = _mm512_mullo_epi16(d, kb);
  // In-lane unpack and pack undo each other, as in the 256-bit code.
  const __m512i kg = _mm512_set1_epi32(kGPair);
  const __m512i g0 = _mm512_madd_epi16(_mm512_unpacklo_epi16(e, d), kg);
  const __m512i g1 = _mm512_madd_epi16(_mm512_unpackhi_epi16(e, d), kg);
  c.gh = _mm512_sub_epi16(_mm512_packs_epi32(_mm512_srai_epi32(g0, 16), _mm512_srai_epi32(g1, 16)), e);
  c.gl = _mm512_packs_epi32(_mm512_srai_epi32(_mm512_slli_epi32(g0, 16), 16),
                            _mm512_srai_epi32(_mm512_slli_epi32(g1, 16), 16));
  const __m512i flip = _mm512_set1_epi16(0x7FFF);
  c.rl = _mm512_xor_si512(c.rl, flip);
  c.gl = _mm512_xor_si512(c.gl, flip);
  c.bl = _mm512_xor_si512(c.bl, flip);
  return c;
}

NVRKIT_TARGET_512 inline __m512i channel32(__m512i ah, __m512i alx, __m512i ch, __m512i ct) {
  const __mmask32 carry = _mm512_cmpgt_epi16_mask(alx, ct);
  const __m512i sum = _mm512_add_epi16(ah, ch);
  return _mm512_mask_add_epi16(sum, carry, sum, _mm512_set1_epi16(1));
}

struct Planes512 {
  __m512i b, g, r;  // pixels 0-63, in the slots of plane_slot()
};

// Luma split into even and odd pixels: pixels 2k and 2k + 1 share chroma
// sample k, so both halves take the chroma vector as it is, with no
// widening. The packs leave, in 128-bit lane l, the even pixels 16l,
// 16l+2, .. 16l+14 and then the odd ones 16l+1, .. 16l+15 (plane_slot).
NVRKIT_TARGET_512 inline Planes512 pixels64(const uint8_t* y, const Chroma512& c) {
  const __m512i k16 = _mm512_set1_epi16(16);
  const __m512i ky = _mm512_set1_epi16(kYLow);
  const __m512i bias = _mm512_set1_epi16(static_cast<short>(0x8000));
  const __m512i yb = _mm512_loadu_si512(y);
  const __m512i c0 = _mm512_sub_epi16(_mm512_and_si512(yb, _mm512_set1_epi16(0x00FF)), k16);
  const __m512i c1 = _mm512_sub_epi16(_mm512_srli_epi16(yb, 8), k16);
  const __m512i ah0 = _mm512_add_epi16(c0, _mm512_mulhi_epi16(c0, ky));
  const __m512i ah1 = _mm512_add_epi16(c1, _mm512_mulhi_epi16(c1, ky));
  const __m512i al0 = _mm512_xor_si512(_mm512_mullo_epi16(c0, ky), bias);
  const __m512i al1 = _mm512_xor_si512(_mm512_mullo_epi16(c1, ky), bias);
  Planes512 p;
  p.b = _mm512_packus_epi16(channel32(ah0, al0, c.bh, c.bl), channel32(ah1, al1, c.bh, c.bl));
  p.g = _mm512_packus_epi16(channel32(ah0, al0, c.gh, c.gl), channel32(ah1, al1, c.gh, c.gl));
  p.r = _mm512_packus_epi16(channel32(ah0, al0, c.rh, c.rl), channel32(ah1, al1, c.rh, c.rl));
  return p;
}

// Where pixel p (0-63) lies in a plane vector of pixels64.
constexpr int plane_slot(int p) {
  const int r = p % 16;
  return p - r + (r % 2 == 0 ? r / 2 : 8 + r / 2);
}

// Byte t of output vector k (0..2) is byte q = 64k + t of the 192: pixel
// q / 3, channel q % 3, which is blue, green, red in that order, or red,
// green, blue with `swap`. The index picks the pixel's slot in the blue
// plane (0-63) or the green one (64-127) for the two-table permute, and the
// slot again for the masked permute of the red bytes, so the byte order
// costs no instruction.
struct alignas(64) Lane64 {
  uint8_t b[64];
};

constexpr int channel_at(int q, bool swap) { return swap ? 2 - q % 3 : q % 3; }  // 0 blue, 1 green, 2 red

constexpr Lane64 pack_index(int k, bool swap) {
  Lane64 out{};
  for (int t = 0; t < 64; ++t) {
    const int q = 64 * k + t;
    out.b[t] = static_cast<uint8_t>(plane_slot(q / 3) + (channel_at(q, swap) == 1 ? 64 : 0));
  }
  return out;
}

constexpr uint64_t red_mask(int k, bool swap) {
  uint64_t m = 0;
  for (int t = 0; t < 64; ++t) {
    if (channel_at(64 * k + t, swap) == 2) m |= uint64_t{1} << t;
  }
  return m;
}

constexpr Lane64 kPackIndex[2][3] = {{pack_index(0, false), pack_index(1, false), pack_index(2, false)},
                                     {pack_index(0, true), pack_index(1, true), pack_index(2, true)}};
constexpr uint64_t kRedMask[2][3] = {{red_mask(0, false), red_mask(1, false), red_mask(2, false)},
                                     {red_mask(0, true), red_mask(1, true), red_mask(2, true)}};

NVRKIT_TARGET_512 inline void store64px(uint8_t* dst, const Planes512& p, bool swap_rb) {
  const int s = swap_rb ? 1 : 0;
  for (int k = 0; k < 3; ++k) {
    const __m512i idx = _mm512_load_si512(kPackIndex[s][k].b);
    const __m512i two = _mm512_permutex2var_epi8(p.b, idx, p.g);
    _mm512_storeu_si512(dst + 64 * k, _mm512_mask_permutexvar_epi8(two, kRedMask[s][k], idx, p.r));
  }
}

NVRKIT_TARGET_512 inline __m512i load_chroma32(const uint8_t* s) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  return _mm512_sub_epi16(_mm512_cvtepu8_epi16(raw), _mm512_set1_epi16(128));
}

NVRKIT_TARGET_512 inline void block64(int x, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                      const uint8_t* v, uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  const Chroma512 c = chroma32(load_chroma32(u + x / 2), load_chroma32(v + x / 2));
  store64px(dst0 + 3 * x, pixels64(y0 + x, c), swap_rb);
  if (y1 != nullptr) store64px(dst1 + 3 * x, pixels64(y1 + x, c), swap_rb);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef NVRKIT_TARGET_512

}  // namespace

// The row entry points are flattened: the shared 128-bit helpers carry the
// baseline target, and only inlining them all into a function of the wider
// target lets the SSSE3 store (and VEX encoding under AVX2) be used inline.
__attribute__((flatten)) void rows_sse2(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                        const uint8_t* v, uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  rows128<Pack::kSse2>(width, y0, y1, u, v, dst0, dst1, swap_rb);
}

__attribute__((target("ssse3"), flatten)) void rows_ssse3(int width, const uint8_t* y0, const uint8_t* y1,
                                                          const uint8_t* u, const uint8_t* v, uint8_t* dst0,
                                                          uint8_t* dst1, bool swap_rb) {
  rows128<Pack::kSsse3>(width, y0, y1, u, v, dst0, dst1, swap_rb);
}

__attribute__((target("avx2"), flatten)) void rows_avx2(int width, const uint8_t* y0, const uint8_t* y1,
                                                        const uint8_t* u, const uint8_t* v, uint8_t* dst0,
                                                        uint8_t* dst1, bool swap_rb) {
  if (width < 32) {
    rows128<Pack::kSsse3>(width, y0, y1, u, v, dst0, dst1, swap_rb);
    return;
  }
  int x = 0;
  for (; x + 32 <= width; x += 32) block32(x, y0, y1, u, v, dst0, dst1, swap_rb);
  if (x < width) block32(width - 32, y0, y1, u, v, dst0, dst1, swap_rb);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"), flatten)) void rows_avx512vbmi(
    int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* dst0,
    uint8_t* dst1, bool swap_rb) {
  if (width < 64) {
    rows_avx2(width, y0, y1, u, v, dst0, dst1, swap_rb);
    return;
  }
  int x = 0;
  for (; x + 64 <= width; x += 64) block64(x, y0, y1, u, v, dst0, dst1, swap_rb);
  if (x < width) block64(width - 64, y0, y1, u, v, dst0, dst1, swap_rb);
}

// Truncated average: the rounding-up average less the dropped low bit.
void average_sse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(va, vb), _mm_and_si128(_mm_xor_si128(va, vb), one));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), avg);
  }
  // No overlapping last vector: dst may be a or b, already rewritten.
  average_portable(dst + i, a + i, b + i, n - i);
}

__attribute__((target("avx2"))) void average_avx2(uint8_t* dst, const uint8_t* a, const uint8_t* b,
                                                  size_t n) {
  const __m256i one = _mm256_set1_epi8(1);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i),
        _mm256_sub_epi8(_mm256_avg_epu8(a0, b0), _mm256_and_si256(_mm256_xor_si256(a0, b0), one)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i + 32),
        _mm256_sub_epi8(_mm256_avg_epu8(a1, b1), _mm256_and_si256(_mm256_xor_si256(a1, b1), one)));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i),
        _mm256_sub_epi8(_mm256_avg_epu8(a0, b0), _mm256_and_si256(_mm256_xor_si256(a0, b0), one)));
  }
  average_sse2(dst + i, a + i, b + i, n - i);
}

}  // namespace nvrkit::video
