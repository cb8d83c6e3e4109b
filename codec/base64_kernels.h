// Block encoders and decoders behind b64_encode_v2 / b64_decode_v2. Every
// variant has the same contract, so the public functions pick the fastest the
// processor supports and the tests compare them with each other. The scalar
// code and the choice live in base64_kernels.cpp; each instruction set's
// kernels in a file of their own, built only for processors that have it
// (base64_avx2.cpp and base64_avx512.cpp on x86, base64_neon.cpp on ARM).
#ifndef NVRKIT_CODEC_BASE64_KERNELS_H
#define NVRKIT_CODEC_BASE64_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "core/cpu.h"

namespace nvrkit::b64 {

/// Room the decoders may write past the last decoded byte (vector stores).
constexpr size_t kDecodeSlack = 32;

/// Characters written for `n` input bytes.
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }
/// Bytes a decoder may write for `n` characters, slack included.
constexpr size_t decode_room(size_t n) { return n / 4 * 3 + 2 + kDecodeSlack; }

/// The 64 characters in value order, with a NUL after them.
inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The value (0-63) of character `c` (0-255), -1 outside the alphabet.
constexpr int value_of(int c) {
  for (int i = 0; i < 64; ++i) {
    if (static_cast<uint8_t>(kAlphabet[i]) == c) return i;
  }
  return -1;
}

/// Writes exactly encoded_size(n) characters, padding included, to `dst`.
void encode_scalar(const uint8_t* src, size_t n, char* dst);
/// Decodes up to the first "=", foreign character or the end; writes into
/// `dst` (decode_room(n) bytes) and returns the number of decoded bytes.
size_t decode_scalar(const char* src, size_t n, uint8_t* dst);

#if defined(NVRKIT_ISA_X86)
void encode_avx2(const uint8_t* src, size_t n, char* dst);
void encode_avx512vbmi(const uint8_t* src, size_t n, char* dst);
size_t decode_avx2(const char* src, size_t n, uint8_t* dst);
size_t decode_avx512vbmi(const char* src, size_t n, uint8_t* dst);
#elif defined(NVRKIT_ISA_ARM)
void encode_neon(const uint8_t* src, size_t n, char* dst);
size_t decode_neon(const char* src, size_t n, uint8_t* dst);
#endif

/// One variant: the instruction-set level it needs (a CpuFeature bit of
/// core/cpu.h, 0 for the scalar code) and its two halves.
struct Variant {
  const char* name;
  uint32_t needs;
  void (*encode)(const uint8_t* src, size_t n, char* dst);
  size_t (*decode)(const char* src, size_t n, uint8_t* dst);
};

/// The variants built for this processor family: scalar, then AVX2 and
/// AVX-512 VBMI on x86, NEON on ARM.
#if defined(NVRKIT_ISA_X86)
constexpr size_t kVariantCount = 3;
#elif defined(NVRKIT_ISA_ARM)
constexpr size_t kVariantCount = 2;
#else
constexpr size_t kVariantCount = 1;
#endif

/// Every variant, narrowest first.
extern const Variant kVariants[kVariantCount];

/// The widest variant cpu_features() allows, looked up on each call (the
/// tests narrow it with cpu_limit_features()).
const Variant& best_variant();

}  // namespace nvrkit::b64

#endif
