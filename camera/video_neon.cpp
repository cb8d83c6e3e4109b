// NEON (ARM Advanced SIMD) kernels of the YUV to RGB conversion and of the
// line averaging.
//
// The conversion is the 32-bit formula itself, four pixels to a register:
// for each channel, (luma + chroma) >> 16 is the high half of the 32-bit
// sum, which one add-and-narrow (vaddhn) gives; the unsigned saturating
// narrow (vqmovun) is the clamp. 76284 and the chroma factors do not fit a
// 16-bit multiplier, so every term is its multiple of 65536 (a widening
// shift by 16) plus a 16-bit product: 76284*C = 65536*C + 10748*C,
// 104595*E = 65536*2E - 26477*E, 132252*D = 65536*2D + 1180*D and
// -53281*E - 25625*D = 65536*(-E) + 12255*E - 25625*D. The luma is loaded
// split into even and odd pixels (vld2), which share chroma sample k as
// pixels 2k and 2k + 1 do, so the chroma terms serve both halves as they
// are; a zip puts the pixels back in order and vst3 interleaves the three
// channels.
//
// On 32-bit ARM, where NEON is optional, only this file is built with NEON
// (-mfpu=neon) and its kernels run only when cpu_features() shows it; it
// therefore defines nothing the rest of the library could pick up.
#include "camera/video_kernels.h"

#if !defined(NVRKIT_ISA_ARM)
#error "video_neon.cpp is for ARM processors only"
#endif

#include <arm_neon.h>

namespace nvrkit::video {
namespace {

// One chroma term of four samples: 65536 * hi + factor * s, in 32 bits.
inline int32x4_t term(int16x4_t hi, int16x4_t s, int16_t factor) {
  return vmlal_n_s16(vshll_n_s16(hi, 16), s, factor);
}

// A term of 16 samples or pixels, four to a register. Everything below is
// written out, not looped: GCC keeps looped-over vectors in memory.
struct Term16 {
  int32x4_t q0, q1, q2, q3;
};

// The three chroma terms of 8 samples `d`, `e` into quarters `a` and `b`.
inline void chroma8(int16x8_t d, int16x8_t e, int32x4_t& ra, int32x4_t& rb, int32x4_t& ga, int32x4_t& gb,
                    int32x4_t& ba, int32x4_t& bb) {
  const int16x8_t e2 = vaddq_s16(e, e);
  const int16x8_t d2 = vaddq_s16(d, d);
  const int16x8_t ne = vnegq_s16(e);
  ra = term(vget_low_s16(e2), vget_low_s16(e), -26477);
  rb = term(vget_high_s16(e2), vget_high_s16(e), -26477);
  ba = term(vget_low_s16(d2), vget_low_s16(d), 1180);
  bb = term(vget_high_s16(d2), vget_high_s16(d), 1180);
  ga = vmlsl_n_s16(term(vget_low_s16(ne), vget_low_s16(e), 12255), vget_low_s16(d), 25625);
  gb = vmlsl_n_s16(term(vget_high_s16(ne), vget_high_s16(e), 12255), vget_high_s16(d), 25625);
}

// The chroma terms of 16 samples.
struct Chroma {
  Term16 r, g, b;
};

// X - k for 8 bytes, wrapped to 16 bits and read as signed.
inline int16x8_t less(uint8x8_t x, uint8x8_t k) { return vreinterpretq_s16_u16(vsubl_u8(x, k)); }

inline Chroma chroma16(const uint8_t* u, const uint8_t* v) {
  const uint8x16_t uu = vld1q_u8(u);
  const uint8x16_t vv = vld1q_u8(v);
  const uint8x8_t k128 = vdup_n_u8(128);
  Chroma c;
  chroma8(less(vget_low_u8(uu), k128), less(vget_low_u8(vv), k128), c.r.q0, c.r.q1, c.g.q0, c.g.q1, c.b.q0,
          c.b.q1);
  chroma8(less(vget_high_u8(uu), k128), less(vget_high_u8(vv), k128), c.r.q2, c.r.q3, c.g.q2, c.g.q3, c.b.q2,
          c.b.q3);
  return c;
}

// 76284 * C of 16 pixels (C = Y - 16).
inline Term16 luma16(uint8x16_t y) {
  const uint8x8_t k16 = vdup_n_u8(16);
  const int16x8_t lo = less(vget_low_u8(y), k16);
  const int16x8_t hi = less(vget_high_u8(y), k16);
  return {term(vget_low_s16(lo), vget_low_s16(lo), 10748), term(vget_high_s16(lo), vget_high_s16(lo), 10748),
          term(vget_low_s16(hi), vget_low_s16(hi), 10748), term(vget_high_s16(hi), vget_high_s16(hi), 10748)};
}

// One channel of 16 pixels: the high halves of the sums, clamped to bytes.
inline uint8x16_t channel(const Term16& l, const Term16& ch) {
  const int16x8_t lo = vcombine_s16(vaddhn_s32(l.q0, ch.q0), vaddhn_s32(l.q1, ch.q1));
  const int16x8_t hi = vcombine_s16(vaddhn_s32(l.q2, ch.q2), vaddhn_s32(l.q3, ch.q3));
  return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
}

// 32 pixels of one row at `y`, written as 96 bytes at `dst`.
inline void row32(const uint8_t* y, const Chroma& c, uint8_t* dst, bool swap_rb) {
  const uint8x16x2_t split = vld2q_u8(y);  // even pixels, odd pixels
  const Term16 even = luma16(split.val[0]);
  const Term16 odd = luma16(split.val[1]);
  // Back in pixel order: pixels 0-15 in val[0], 16-31 in val[1].
  uint8x16x2_t first = vzipq_u8(channel(even, c.b), channel(odd, c.b));
  const uint8x16x2_t green = vzipq_u8(channel(even, c.g), channel(odd, c.g));
  uint8x16x2_t last = vzipq_u8(channel(even, c.r), channel(odd, c.r));
  if (swap_rb) {
    const uint8x16x2_t red = last;
    last = first;
    first = red;
  }
  vst3q_u8(dst, uint8x16x3_t{{first.val[0], green.val[0], last.val[0]}});
  vst3q_u8(dst + 48, uint8x16x3_t{{first.val[1], green.val[1], last.val[1]}});
}

inline void block32(int x, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                    uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  const Chroma c = chroma16(u + x / 2, v + x / 2);
  row32(y0 + x, c, dst0 + 3 * x, swap_rb);
  if (y1 != nullptr) row32(y1 + x, c, dst1 + 3 * x, swap_rb);
}

}  // namespace

void rows_neon(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
               uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  if (width < 32) {
    rows_portable(width, y0, y1, u, v, dst0, dst1, swap_rb);
    return;
  }
  // Blocks of 32 pixels; a last one that does not fit overlaps the one
  // before (the width is even, so its chroma column is whole).
  for (int x = 0; x < width; x += 32)
    block32(x + 32 <= width ? x : width - 32, y0, y1, u, v, dst0, dst1, swap_rb);
}

// The halving add truncates: (a + b) >> 1 without overflow, as the formula.
void average_neon(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8x16_t a0 = vld1q_u8(a + i), a1 = vld1q_u8(a + i + 16);
    const uint8x16_t b0 = vld1q_u8(b + i), b1 = vld1q_u8(b + i + 16);
    vst1q_u8(dst + i, vhaddq_u8(a0, b0));
    vst1q_u8(dst + i + 16, vhaddq_u8(a1, b1));
  }
  for (; i + 16 <= n; i += 16) vst1q_u8(dst + i, vhaddq_u8(vld1q_u8(a + i), vld1q_u8(b + i)));
  // No overlapping last vector: dst may be a or b, already rewritten.
  average_portable(dst + i, a + i, b + i, n - i);
}

}  // namespace nvrkit::video
