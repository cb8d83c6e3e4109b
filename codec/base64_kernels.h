// Block encoders and decoders behind b64_encode_v2 / b64_decode_v2. Every
// variant has the same contract, so the public functions pick the fastest the
// processor supports and the tests compare them with each other.
#ifndef NVRKIT_CODEC_BASE64_KERNELS_H
#define NVRKIT_CODEC_BASE64_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace nvrkit_b64 {

/// Room the decoders may write past the last decoded byte (vector stores).
constexpr size_t kDecodeSlack = 32;

/// Characters written for `n` input bytes.
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }
/// Bytes a decoder may write for `n` characters, slack included.
constexpr size_t decode_room(size_t n) { return n / 4 * 3 + 2 + kDecodeSlack; }

/// Writes exactly encoded_size(n) characters, padding included, to `dst`.
void encode_scalar(const uint8_t* src, size_t n, char* dst);
void encode_avx2(const uint8_t* src, size_t n, char* dst);
void encode_avx512vbmi(const uint8_t* src, size_t n, char* dst);

/// Decodes up to the first "=", foreign character or the end; writes into
/// `dst` (decode_room(n) bytes) and returns the number of decoded bytes.
size_t decode_scalar(const char* src, size_t n, uint8_t* dst);
size_t decode_avx2(const char* src, size_t n, uint8_t* dst);
size_t decode_avx512vbmi(const char* src, size_t n, uint8_t* dst);

/// One variant: the instruction-set level it needs (a CpuFeature bit of
/// core/cpu.h, 0 for the scalar code) and its two halves.
struct Variant {
  const char* name;
  uint32_t needs;
  void (*encode)(const uint8_t* src, size_t n, char* dst);
  size_t (*decode)(const char* src, size_t n, uint8_t* dst);
};

/// Every variant, narrowest first.
extern const Variant kVariants[3];

/// The widest variant cpu_features() allows, looked up on each call (the
/// tests narrow it with cpu_limit_features()).
const Variant& best_variant();

}  // namespace nvrkit_b64

#endif
