// The scalar Base64 code and the choice of variant.
#include "codec/base64_kernels.h"

#include <array>
#include <cstring>

// The pair table is stored as 16-bit words with the first character in the
// low byte, the decoding tables as words whose low byte is the first output
// byte, and the encoder swaps a loaded 64-bit word into big-endian order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "codec/base64_kernels.cpp stores characters and bytes through little-endian words");

namespace nvrkit::b64 {

namespace {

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

const Variant kVariants[kVariantCount] = {
    {"scalar", 0, encode_scalar, decode_scalar},
#if defined(NVRKIT_ISA_X86)
    {"avx2", nvrkit::kCpuAvx2, encode_avx2, decode_avx2},
    {"avx512vbmi", nvrkit::kCpuAvx512Vbmi, encode_avx512vbmi, decode_avx512vbmi},
#elif defined(NVRKIT_ISA_ARM)
    {"neon", nvrkit::kCpuNeon, encode_neon, decode_neon},
#endif
};

const Variant& best_variant() {
  // Called first from another library's static initialisation, perhaps:
  // cpu_features() detects on its first call, whenever that is.
  const uint32_t have = nvrkit::cpu_features();
  for (size_t i = kVariantCount; i-- > 1;) {
    if ((have & kVariants[i].needs) == kVariants[i].needs) return kVariants[i];
  }
  return kVariants[0];
}

}  // namespace nvrkit::b64
