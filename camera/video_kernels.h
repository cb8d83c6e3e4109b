// Internal kernels of the video helpers: the YUV to RGB row converters of
// each instruction set and the line averaging of the height doubling. Not
// exported; the test suite compiles these sources in to check every path.
#ifndef NVRKIT_CAMERA_VIDEO_KERNELS_H
#define NVRKIT_CAMERA_VIDEO_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "core/cpu.h"

namespace nvrkit::video {

/// Narrowest first within each processor family; kAvx512Vbmi is AVX-512 F,
/// BW, VL and VBMI, kNeon ARM's Advanced SIMD.
enum class Isa { kPortable, kSse2, kSsse3, kAvx2, kAvx512Vbmi, kNeon };

/// The instruction sets this build has kernels for, narrowest first: the
/// x86 ones in video_x86.cpp, NEON in video_neon.cpp.
#if defined(NVRKIT_ISA_X86)
inline constexpr Isa kIsas[] = {Isa::kPortable, Isa::kSse2, Isa::kSsse3, Isa::kAvx2, Isa::kAvx512Vbmi};
#elif defined(NVRKIT_ISA_ARM)
inline constexpr Isa kIsas[] = {Isa::kPortable, Isa::kNeon};
#else
inline constexpr Isa kIsas[] = {Isa::kPortable};
#endif

/// The CpuFeature bits `isa` needs (0 for the portable code).
std::uint32_t isa_needs(Isa isa);
/// True when this build has kernels for `isa` and its features are in
/// nvrkit::cpu_features() (the running processor and operating system,
/// less any limit a test set).
bool isa_supported(Isa isa);
/// The widest supported instruction set, looked up on each call.
Isa best_isa();
const char* isa_name(Isa isa);

/// Converts one or two rows of even width `width` sharing one chroma row into
/// packed 24-bit pixels: byte order B, G, R when `swap_rb` is false, R, G, B
/// when true. `y1`/`dst1` may be null for a single row.
using RowPairFn = void (*)(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                           const uint8_t* v, uint8_t* dst0, uint8_t* dst1, bool swap_rb);

void rows_portable(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                   uint8_t* dst0, uint8_t* dst1, bool swap_rb);
#if defined(NVRKIT_ISA_X86)
void rows_sse2(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
               uint8_t* dst0, uint8_t* dst1, bool swap_rb);
void rows_ssse3(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                uint8_t* dst0, uint8_t* dst1, bool swap_rb);
void rows_avx2(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
               uint8_t* dst0, uint8_t* dst1, bool swap_rb);
void rows_avx512vbmi(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                     uint8_t* dst0, uint8_t* dst1, bool swap_rb);
#elif defined(NVRKIT_ISA_ARM)
void rows_neon(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
               uint8_t* dst0, uint8_t* dst1, bool swap_rb);
#endif

RowPairFn row_kernel(Isa isa);

/// The whole conversion with the kernel of `isa` (which must be supported);
/// yuv2rgb() is this with best_isa().
void convert(Isa isa, int width, int height, uint8_t* blue, uint8_t* green, uint8_t* red, const uint8_t* y,
             const uint8_t* v, const uint8_t* u);

/// dst[i] = (a[i] + b[i]) / 2, truncated. `dst` may be `a` or `b` (same
/// position only); no other overlap.
using AverageFn = void (*)(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);
void average_portable(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);
#if defined(NVRKIT_ISA_X86)
void average_sse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);
void average_avx2(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);
#elif defined(NVRKIT_ISA_ARM)
void average_neon(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);
#endif
AverageFn average_kernel(Isa isa);

/// Line doubling of `rows` rows of `row_bytes` bytes into 2 x `rows` rows in
/// place: the source rows sit at the start of `buf`, which holds the doubled
/// rows afterwards.
void double_lines_in_place(Isa isa, uint8_t* buf, size_t row_bytes, int rows);
/// Line doubling from `src` to a disjoint `dst`.
void double_lines(Isa isa, uint8_t* dst, const uint8_t* src, size_t row_bytes, int rows);

}  // namespace nvrkit::video

#endif
