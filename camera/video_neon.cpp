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

namespace nvrkit_video {
namespace {

// One chroma term of four samples: 65536 * hi + factor * s, in 32 bits.
inline int32x4_t term(int16x4_t hi, int16x4_t s, int16_t factor) {
  return vmlal_n_s16(vshll_n_s16(hi, 16), s, factor);
}

// The three chroma terms of 16 samples, four to a register.
struct Chroma {
  int32x4_t r[4], g[4], b[4];
};

inline Chroma chroma16(const uint8_t* u, const uint8_t* v) {
  const uint8x16_t uu = vld1q_u8(u);
  const uint8x16_t vv = vld1q_u8(v);
  const uint8x8_t k128 = vdup_n_u8(128);
  // D = U - 128 and E = V - 128, wrapped to 16 bits and read as signed.
  const int16x8_t d[2] = {vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(uu), k128)),
                          vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(uu), k128))};
  const int16x8_t e[2] = {vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(vv), k128)),
                          vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(vv), k128))};
  Chroma c;
  for (int h = 0; h < 2; ++h) {
    const int16x8_t e2 = vaddq_s16(e[h], e[h]);
    const int16x8_t d2 = vaddq_s16(d[h], d[h]);
    const int16x8_t ne = vnegq_s16(e[h]);
    for (int q = 0; q < 2; ++q) {
      const int16x4_t eq = q == 0 ? vget_low_s16(e[h]) : vget_high_s16(e[h]);
      const int16x4_t dq = q == 0 ? vget_low_s16(d[h]) : vget_high_s16(d[h]);
      const int k = 2 * h + q;
      c.r[k] = term(q == 0 ? vget_low_s16(e2) : vget_high_s16(e2), eq, -26477);
      c.b[k] = term(q == 0 ? vget_low_s16(d2) : vget_high_s16(d2), dq, 1180);
      c.g[k] = vmlsl_n_s16(term(q == 0 ? vget_low_s16(ne) : vget_high_s16(ne), eq, 12255), dq, 25625);
    }
  }
  return c;
}

// 76284 * C of 16 pixels (C = Y - 16), four to a register.
struct Luma {
  int32x4_t t[4];
};

inline Luma luma16(uint8x16_t y) {
  const uint8x8_t k16 = vdup_n_u8(16);
  const int16x8_t c[2] = {vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(y), k16)),
                          vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(y), k16))};
  Luma l;
  for (int h = 0; h < 2; ++h) {
    l.t[2 * h] = term(vget_low_s16(c[h]), vget_low_s16(c[h]), 10748);
    l.t[2 * h + 1] = term(vget_high_s16(c[h]), vget_high_s16(c[h]), 10748);
  }
  return l;
}

// One channel of 16 pixels: the high halves of the sums, clamped to bytes.
inline uint8x16_t channel(const Luma& l, const int32x4_t (&ch)[4]) {
  const int16x8_t lo = vcombine_s16(vaddhn_s32(l.t[0], ch[0]), vaddhn_s32(l.t[1], ch[1]));
  const int16x8_t hi = vcombine_s16(vaddhn_s32(l.t[2], ch[2]), vaddhn_s32(l.t[3], ch[3]));
  return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
}

// 32 pixels of one row at `y`, written as 96 bytes at `dst`.
inline void row32(const uint8_t* y, const Chroma& c, uint8_t* dst, bool swap_rb) {
  const uint8x16x2_t split = vld2q_u8(y);  // even pixels, odd pixels
  uint8x16_t out[2][3];                    // [even, odd][blue, green, red]
  for (int half = 0; half < 2; ++half) {
    const Luma l = luma16(split.val[half]);
    out[half][0] = channel(l, c.b);
    out[half][1] = channel(l, c.g);
    out[half][2] = channel(l, c.r);
  }
  uint8x16x3_t first, second;
  const int order[3] = {swap_rb ? 2 : 0, 1, swap_rb ? 0 : 2};
  for (int k = 0; k < 3; ++k) {
    const uint8x16x2_t z = vzipq_u8(out[0][order[k]], out[1][order[k]]);
    first.val[k] = z.val[0];
    second.val[k] = z.val[1];
  }
  vst3q_u8(dst, first);
  vst3q_u8(dst + 48, second);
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
  int x = 0;
  for (; x + 32 <= width; x += 32) block32(x, y0, y1, u, v, dst0, dst1, swap_rb);
  // The last group overlaps the one before; the width is even, so its
  // chroma column is whole.
  if (x < width) block32(width - 32, y0, y1, u, v, dst0, dst1, swap_rb);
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

}  // namespace nvrkit_video
