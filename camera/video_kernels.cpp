// Portable kernels of the video helpers and the choice of kernel by CPU.
#include "camera/video_kernels.h"

#include <cstring>

namespace nvrkit::video {
namespace {

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The reference conversion of one pixel. The shift is arithmetic on every
// compiler this library supports (and defined as such from C++20 on).
inline void pixel(int y, int d, int e, uint8_t* b, uint8_t* g, uint8_t* r) {
  const int c = 76284 * (y - 16);
  *r = clamp8((c + 104595 * e) >> 16);
  *g = clamp8((c - 53281 * e - 25625 * d) >> 16);
  *b = clamp8((c + 132252 * d) >> 16);
}

// A picture without a single whole chroma sample (one row, or one column):
// every pixel takes the neutral chroma value 128.
void convert_grey(long long pixels, uint8_t* blue, uint8_t* green, uint8_t* red, const uint8_t* y) {
  for (long long i = 0; i < pixels; ++i) pixel(y[i], 0, 0, blue + 3 * i, green + 3 * i, red + 3 * i);
}

// Pixel-by-pixel conversion with the chroma stepping in its original form:
// the chroma samples advance after every odd pixel index and step back by
// width / 2 after the last pixel of each even-numbered row. Serves odd
// widths (where the stepping is not a plain row mapping) and output layouts
// other than packed BGR or RGB.
//
// The chroma planes hold (width / 2) x (height / 2) samples. The stepping
// would take the last row of an odd height from one chroma row past them,
// so that row reuses the last chroma row; and with an odd width, where the
// stepping drifts a sample per row pair, no read goes past the last sample.
void convert_stepping(int width, int height, uint8_t* blue, uint8_t* green, uint8_t* red, const uint8_t* y,
                      const uint8_t* v, const uint8_t* u) {
  const long long pixels = static_cast<long long>(width) * height;
  const long long period = 2LL * width;
  const long long back = width / 2;
  const long long last = static_cast<long long>(width / 2) * (height / 2) - 1;
  if (last < 0) {
    convert_grey(pixels, blue, green, red, y);
    return;
  }
  const long long last_row_start = (height & 1) != 0 && (width & 1) == 0 ? pixels - width : pixels;
  long long chroma = 0;
  for (long long i = 0; i < pixels; ++i) {
    long long at = i >= last_row_start ? chroma - back : chroma;
    if (at > last) at = last;
    pixel(y[i], u[at] - 128, v[at] - 128, blue + 3 * i, green + 3 * i, red + 3 * i);
    if (i & 1) ++chroma;
    if (i % period == width - 1) chroma -= back;
  }
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::kPortable:
      return "portable";
    case Isa::kSse2:
      return "sse2";
    case Isa::kSsse3:
      return "ssse3";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512Vbmi:
      return "avx512vbmi";
    case Isa::kNeon:
      return "neon";
  }
  return "?";
}

std::uint32_t isa_needs(Isa isa) {
  switch (isa) {
    case Isa::kPortable:
      return 0;
    case Isa::kSse2:
      return nvrkit::kCpuSse2;
    case Isa::kSsse3:
      return nvrkit::kCpuSsse3;
    case Isa::kAvx2:
      return nvrkit::kCpuAvx2;
    case Isa::kAvx512Vbmi:
      return nvrkit::kCpuAvx512Vbmi;
    case Isa::kNeon:
      return nvrkit::kCpuNeon;
  }
  return 0;
}

bool isa_supported(Isa isa) {
  for (Isa built : kIsas) {
    if (built == isa) return nvrkit::cpu_has(isa_needs(isa));
  }
  return false;
}

Isa best_isa() {
  constexpr size_t count = sizeof kIsas / sizeof kIsas[0];
  for (size_t i = count; i-- > 1;) {
    if (isa_supported(kIsas[i])) return kIsas[i];
  }
  return Isa::kPortable;
}

void rows_portable(int width, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                   uint8_t* dst0, uint8_t* dst1, bool swap_rb) {
  const int bi = swap_rb ? 2 : 0;
  const int ri = swap_rb ? 0 : 2;
  for (int x = 0; x + 1 < width; x += 2) {
    const int d = u[x / 2] - 128;
    const int e = v[x / 2] - 128;
    pixel(y0[x], d, e, dst0 + 3 * x + bi, dst0 + 3 * x + 1, dst0 + 3 * x + ri);
    pixel(y0[x + 1], d, e, dst0 + 3 * x + 3 + bi, dst0 + 3 * x + 4, dst0 + 3 * x + 3 + ri);
    if (y1 != nullptr) {
      pixel(y1[x], d, e, dst1 + 3 * x + bi, dst1 + 3 * x + 1, dst1 + 3 * x + ri);
      pixel(y1[x + 1], d, e, dst1 + 3 * x + 3 + bi, dst1 + 3 * x + 4, dst1 + 3 * x + 3 + ri);
    }
  }
}

RowPairFn row_kernel(Isa isa) {
  switch (isa) {
#if defined(NVRKIT_ISA_X86)
    case Isa::kAvx512Vbmi:
      return rows_avx512vbmi;
    case Isa::kAvx2:
      return rows_avx2;
    case Isa::kSsse3:
      return rows_ssse3;
    case Isa::kSse2:
      return rows_sse2;
#elif defined(NVRKIT_ISA_ARM)
    case Isa::kNeon:
      return rows_neon;
#endif
    default:
      return rows_portable;
  }
}

void convert(Isa isa, int width, int height, uint8_t* blue, uint8_t* green, uint8_t* red, const uint8_t* y,
             const uint8_t* v, const uint8_t* u) {
  // Both sizes are checked, not their product: two negative sizes would
  // otherwise pass as a positive pixel count.
  if (width < 1 || height < 1) return;
  const bool bgr = green == blue + 1 && red == blue + 2;
  const bool rgb = green == red + 1 && blue == red + 2;
  if ((width & 1) != 0 || !(bgr || rgb)) {
    convert_stepping(width, height, blue, green, red, y, v, u);
    return;
  }
  const RowPairFn rows = row_kernel(isa);
  uint8_t* dst = bgr ? blue : red;
  const size_t w = static_cast<size_t>(width);
  const size_t cw = w / 2;
  int r = 0;
  for (; r + 1 < height; r += 2) {
    const size_t k = static_cast<size_t>(r / 2);
    rows(width, y + r * w, y + (r + 1) * w, u + k * cw, v + k * cw, dst + 3 * r * w, dst + 3 * (r + 1) * w,
         rgb);
  }
  if (r < height) {
    // The last row of an odd height has no chroma row of its own: it reuses
    // the one above. A single row has none at all and is grey.
    if (height == 1) {
      convert_grey(width, blue, green, red, y);
      return;
    }
    const size_t k = static_cast<size_t>(height / 2 - 1);
    rows(width, y + r * w, nullptr, u + k * cw, v + k * cw, dst + 3 * r * w, nullptr, rgb);
  }
}

void average_portable(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((a[i] + b[i]) >> 1);
}

AverageFn average_kernel(Isa isa) {
  switch (isa) {
#if defined(NVRKIT_ISA_X86)
    case Isa::kAvx512Vbmi:  // bound by memory: the 256-bit average keeps up
    case Isa::kAvx2:
      return average_avx2;
    case Isa::kSsse3:
    case Isa::kSse2:
      return average_sse2;
#elif defined(NVRKIT_ISA_ARM)
    case Isa::kNeon:
      return average_neon;
#endif
    default:
      return average_portable;
  }
}

void double_lines(Isa isa, uint8_t* dst, const uint8_t* src, size_t row_bytes, int rows) {
  const AverageFn average = average_kernel(isa);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = src + r * row_bytes;
    std::memcpy(dst + 2 * r * row_bytes, row, row_bytes);
    uint8_t* between = dst + (2 * r + 1) * row_bytes;
    if (r == rows - 1) {
      std::memcpy(between, row, row_bytes);
    } else {
      average(between, row, row + row_bytes, row_bytes);
    }
  }
}

void double_lines_in_place(Isa isa, uint8_t* buf, size_t row_bytes, int rows) {
  const AverageFn average = average_kernel(isa);
  // From the last row up: doubled rows 2r and 2r + 1 lie at or above source
  // row r + 1, so every source row is read before anything lands on it.
  // Row 2r + 1 goes first: for r = 1 row 2r is source row r + 1.
  for (int r = rows - 1; r >= 0; --r) {
    const uint8_t* row = buf + r * row_bytes;
    uint8_t* between = buf + (2 * r + 1) * row_bytes;
    if (r == rows - 1) {
      std::memmove(between, row, row_bytes);
    } else {
      average(between, row, row + row_bytes, row_bytes);  // for r = 0 in place
    }
    if (r > 0) std::memmove(buf + 2 * r * row_bytes, row, row_bytes);
  }
}

}  // namespace nvrkit::video
