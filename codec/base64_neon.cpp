// Base64 with NEON (ARM Advanced SIMD): 48 bytes / 64 characters a step.
// The interleaving loads and stores split a block by position: vld3 gives
// the first, second and third bytes of 16 groups, vst4 writes their four
// characters in place; vld4 and vst3 do the same for decoding.
//
// On 32-bit ARM, where NEON is optional, only this file is built with NEON
// (-mfpu=neon) and its kernels run only when cpu_features() shows it. It
// therefore holds nothing the rest of the library could pick up: the
// kernels, their tables and helpers of internal linkage, and calls into
// the scalar code for the ends.
#include "codec/base64_kernels.h"

#if !defined(NVRKIT_ISA_ARM)
#error "base64_neon.cpp is for ARM processors only"
#endif

#include <arm_neon.h>

namespace nvrkit::b64 {
namespace {

// The four 6-bit values of 16 groups of three bytes.
inline uint8x16x4_t split(const uint8x16x3_t& in) {
  const uint8x16_t k63 = vdupq_n_u8(63);
  uint8x16x4_t v;
  v.val[0] = vshrq_n_u8(in.val[0], 2);
  v.val[1] = vandq_u8(vsliq_n_u8(vshrq_n_u8(in.val[1], 4), in.val[0], 4), k63);
  v.val[2] = vandq_u8(vsliq_n_u8(vshrq_n_u8(in.val[2], 6), in.val[1], 2), k63);
  v.val[3] = vandq_u8(in.val[2], k63);
  return v;
}

// The three bytes of 16 groups of four 6-bit values; vsli keeps the low
// bits of its first operand and puts the shifted second above them.
inline uint8x16x3_t join(const uint8x16x4_t& v) {
  uint8x16x3_t out;
  out.val[0] = vsliq_n_u8(vshrq_n_u8(v.val[1], 4), v.val[0], 2);
  out.val[1] = vsliq_n_u8(vshrq_n_u8(v.val[2], 2), v.val[1], 4);
  out.val[2] = vsliq_n_u8(v.val[3], v.val[2], 6);
  return out;
}

struct Table64 {
  uint8_t b[64];
};

inline uint8x16x4_t load_table(const Table64& t) {
  return {{vld1q_u8(t.b), vld1q_u8(t.b + 16), vld1q_u8(t.b + 32), vld1q_u8(t.b + 48)}};
}

#if defined(__aarch64__)

// aarch64 looks up 64-byte tables in one instruction (tbl with four
// registers): value to character, and character to value for each half of
// ASCII, 0x80 marking a stop. Bytes 128-255 are stops by their own top bit.
constexpr Table64 make_characters() {
  Table64 t{};
  for (int i = 0; i < 64; ++i) t.b[i] = static_cast<uint8_t>(kAlphabet[i]);
  return t;
}

constexpr Table64 make_values(int base) {
  Table64 t{};
  for (int i = 0; i < 64; ++i) {
    const int v = value_of(base + i);
    t.b[i] = static_cast<uint8_t>(v < 0 ? 0x80 : v);
  }
  return t;
}

constexpr Table64 kCharacters = make_characters();
constexpr Table64 kValuesLow = make_values(0);
constexpr Table64 kValuesHigh = make_values(64);

struct Encoder {
  uint8x16x4_t chars = load_table(kCharacters);
  uint8x16_t operator()(uint8x16_t v) const { return vqtbl4q_u8(chars, v); }
};

struct Decoder {
  uint8x16x4_t low = load_table(kValuesLow);
  uint8x16x4_t high = load_table(kValuesHigh);
  uint8x16_t k64 = vdupq_n_u8(64);
  // The value of each character; `bad` collects what marks a stop (bit 7).
  uint8x16_t operator()(uint8x16_t c, uint8x16_t& bad) const {
    // tbx leaves the first look-up's result where its index is past 63.
    const uint8x16_t v = vqtbx4q_u8(vqtbl4q_u8(low, c), high, vsubq_u8(c, k64));
    bad = vorrq_u8(bad, vorrq_u8(v, c));
    return v;
  }
  static bool any(uint8x16_t bad) { return vmaxvq_u8(bad) >= 0x80; }
};

#else

// 32-bit ARM looks up 16-byte tables (two tbl on 8-byte halves), so both
// directions work by ranges: a 16-entry table of offsets chosen by range
// for encoding, and for decoding the nibble classes of the AVX2 code.
inline uint8x16_t lookup16(uint8x16_t table, uint8x16_t idx) {
  const uint8x8x2_t t = {{vget_low_u8(table), vget_high_u8(table)}};
  return vcombine_u8(vtbl2_u8(t, vget_low_u8(idx)), vtbl2_u8(t, vget_high_u8(idx)));
}

struct Bytes16 {
  uint8_t b[16];
};

// Offset added to a value per range: 0-25 'A', 26-51 'a'-26, 52-61 '0'-52,
// 62 '+'-62, 63 '/'-63. Range 13 is 0-25, 0 is 26-51, 1-12 are 52-63.
constexpr Bytes16 kOffsets = {{71, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 237, 240, 65, 0, 0}};
// A character is in the alphabet when the class bit of its high nibble is
// absent from the invalid set of its low nibble; 0x10 marks high nibbles
// with no valid character (0, 1, 8-15).
constexpr Bytes16 kInvalidByLow = {
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A}};
constexpr Bytes16 kClassByHigh = {
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}};
// Value = character + offset by high nibble; "/" shares its nibble with
// "+" and takes slot 1.
constexpr Bytes16 kRoll = {{0, 16, 19, 4, 191, 191, 185, 185, 0, 0, 0, 0, 0, 0, 0, 0}};

struct Encoder {
  uint8x16_t offsets = vld1q_u8(kOffsets.b);
  uint8x16_t k51 = vdupq_n_u8(51);
  uint8x16_t k26 = vdupq_n_u8(26);
  uint8x16_t k13 = vdupq_n_u8(13);
  uint8x16_t operator()(uint8x16_t v) const {
    const uint8x16_t range = vorrq_u8(vqsubq_u8(v, k51), vandq_u8(vcltq_u8(v, k26), k13));
    return vaddq_u8(v, lookup16(offsets, range));
  }
};

struct Decoder {
  uint8x16_t invalid = vld1q_u8(kInvalidByLow.b);
  uint8x16_t classes = vld1q_u8(kClassByHigh.b);
  uint8x16_t roll = vld1q_u8(kRoll.b);
  uint8x16_t nibble = vdupq_n_u8(0x0F);
  uint8x16_t slash = vdupq_n_u8('/');
  uint8x16_t operator()(uint8x16_t c, uint8x16_t& bad) const {
    const uint8x16_t hi = vshrq_n_u8(c, 4);
    bad = vorrq_u8(bad, vandq_u8(lookup16(invalid, vandq_u8(c, nibble)), lookup16(classes, hi)));
    return vaddq_u8(c, lookup16(roll, vaddq_u8(vceqq_u8(c, slash), hi)));
  }
  static bool any(uint8x16_t bad) {
    const uint8x8_t folded = vorr_u8(vget_low_u8(bad), vget_high_u8(bad));
    return vget_lane_u64(vreinterpret_u64_u8(folded), 0) != 0;
  }
};

#endif

}  // namespace

void encode_neon(const uint8_t* src, size_t n, char* dst) {
  const Encoder map;
  size_t i = 0;
  for (; i + 48 <= n; i += 48, dst += 64) {
    // Written out, not looped: a loop over the four keeps them in memory.
    const uint8x16x4_t v = split(vld3q_u8(src + i));
    const uint8x16x4_t c = {{map(v.val[0]), map(v.val[1]), map(v.val[2]), map(v.val[3])}};
    vst4q_u8(reinterpret_cast<uint8_t*>(dst), c);
  }
  encode_scalar(src + i, n - i, dst);
}

size_t decode_neon(const char* src, size_t n, uint8_t* dst) {
  const Decoder map;
  uint8_t* const start = dst;
  size_t i = 0;
  for (; i + 64 <= n; i += 64, dst += 48) {
    const uint8x16x4_t c = vld4q_u8(reinterpret_cast<const uint8_t*>(src + i));
    uint8x16_t bad = vdupq_n_u8(0);
    const uint8x16x4_t v = {{map(c.val[0], bad), map(c.val[1], bad), map(c.val[2], bad), map(c.val[3], bad)}};
    // A block with a stop in it is left to the scalar code, which decodes
    // the groups in front of the stop exactly.
    if (Decoder::any(bad)) break;
    vst3q_u8(dst, join(v));
  }
  dst += decode_scalar(src + i, n - i, dst);
  return static_cast<size_t>(dst - start);
}

}  // namespace nvrkit::b64
