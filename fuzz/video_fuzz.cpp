// Planar 4:2:0 to RGB conversion over random pictures and sizes: the packed
// BGR and RGB layouts (vector kernels) and a plane-per-colour layout (pixel
// by pixel) must all equal the fixed-point formula, pixel for pixel, and no
// layout may touch a byte outside exactly sized buffers. Height doubling
// runs in a buffer of exactly the frame's size; its luma rows are checked.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nvrkit/video.h"
#include "stream_model.h"

namespace {

unsigned char clamp8(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Rgb {
  unsigned char r, g, b;
};

Rgb model_pixel(int yv, int uv, int vv) {
  int c = yv - 16, d = uv - 128, e = vv - 128;
  return {clamp8((76284 * c + 104595 * e) >> 16), clamp8((76284 * c - 53281 * e - 25625 * d) >> 16),
          clamp8((76284 * c + 132252 * d) >> 16)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Even widths (the chroma stepping assumes one), any height.
  const int w = 2 * in.ConsumeIntegralInRange<int>(1, 48);
  const int h = in.ConsumeIntegralInRange<int>(1, 40);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t chroma = static_cast<size_t>(w / 2) * static_cast<size_t>((h + 1) / 2);
  std::vector<unsigned char> y(n), u(chroma), v(chroma);
  for (auto* plane : {&y, &u, &v}) {
    std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(plane->size());
    std::copy(bytes.begin(), bytes.end(), plane->begin());
  }

  std::vector<unsigned char> bgr(3 * n), rgb(3 * n);
  std::vector<unsigned char> rp(3 * n - 2), gp(3 * n - 2), bp(3 * n - 2);
  yuv2rgb(w, h, bgr.data(), bgr.data() + 1, bgr.data() + 2, y.data(), v.data(), u.data());
  yuv2rgb(w, h, rgb.data() + 2, rgb.data() + 1, rgb.data(), y.data(), v.data(), u.data());
  yuv2rgb(w, h, bp.data(), gp.data(), rp.data(), y.data(), v.data(), u.data());
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      size_t i = static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(c);
      size_t k = static_cast<size_t>(r / 2) * static_cast<size_t>(w / 2) + static_cast<size_t>(c / 2);
      Rgb want = model_pixel(y[i], u[k], v[k]);
      CHECK(bgr[3 * i] == want.b && bgr[3 * i + 1] == want.g && bgr[3 * i + 2] == want.r);
      CHECK(rgb[3 * i] == want.r && rgb[3 * i + 1] == want.g && rgb[3 * i + 2] == want.b);
      CHECK(bp[3 * i] == want.b && gp[3 * i] == want.g && rp[3 * i] == want.r);
    }
  }

  // Height doubling in place: luma row 2r is row r, row 2r + 1 the average
  // of rows r and r + 1, and the last row is repeated.
  std::vector<unsigned char> frame(3 * n);
  std::copy(y.begin(), y.end(), frame.begin());
  std::vector<unsigned char> rest = in.ConsumeBytes<unsigned char>(frame.size() - n);
  std::copy(rest.begin(), rest.end(), frame.begin() + static_cast<long>(n));
  stretch_yuv(frame.data(), w, h);
  for (int r = 0; r < h; ++r) {
    const unsigned char* row = y.data() + static_cast<size_t>(r) * static_cast<size_t>(w);
    const unsigned char* next = r + 1 < h ? row + w : row;
    const unsigned char* out = frame.data() + 2 * static_cast<size_t>(r) * static_cast<size_t>(w);
    for (int c = 0; c < w; ++c) {
      CHECK(out[c] == row[c]);
      CHECK(out[w + c] == ((row[c] + next[c]) >> 1));
    }
  }
  return 0;
}
