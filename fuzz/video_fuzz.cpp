// Planar 4:2:0 to RGB conversion over random pictures and sizes: the packed
// BGR and RGB layouts (vector kernels) and a plane-per-colour layout (pixel
// by pixel) must agree, for even widths equal the fixed-point formula pixel
// for pixel, and no layout may touch a byte outside exactly sized buffers
// (chroma planes of (width / 2) x (height / 2) samples). Height doubling
// runs in a buffer of exactly the frame's size; its luma rows are checked.
// Every vector path the processor runs gives the exported call's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/video_kernels.h"
#include "check.h"
#include "nvrkit/video.h"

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
  // Mostly even widths; odd ones follow a stepping of their own, for which
  // only agreement between the layouts and the buffer bounds are checked.
  const int w = in.ConsumeIntegralInRange<int>(1, 96);
  const int h = in.ConsumeIntegralInRange<int>(1, 40);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t chroma = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
  std::vector<unsigned char> y(n),
      uv_planes[2] = {std::vector<unsigned char>(chroma), std::vector<unsigned char>(chroma)};
  std::vector<unsigned char>& u = uv_planes[0];
  std::vector<unsigned char>& v = uv_planes[1];
  // An empty chroma plane (a single row) still gets an address, of an
  // allocation of no bytes: any read of it is caught.
  std::unique_ptr<unsigned char[]> none(new unsigned char[0]);
  unsigned char* up = chroma > 0 ? u.data() : none.get();
  unsigned char* vp = chroma > 0 ? v.data() : none.get();
  for (auto* plane : {&y, &u, &v}) {
    std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(plane->size());
    std::copy(bytes.begin(), bytes.end(), plane->begin());
  }

  std::vector<unsigned char> bgr(3 * n), rgb(3 * n);
  std::vector<unsigned char> rp(3 * n - 2), gp(3 * n - 2), bp(3 * n - 2);
  yuv2rgb(w, h, bgr.data(), bgr.data() + 1, bgr.data() + 2, y.data(), vp, up);
  yuv2rgb(w, h, rgb.data() + 2, rgb.data() + 1, rgb.data(), y.data(), vp, up);
  yuv2rgb(w, h, bp.data(), gp.data(), rp.data(), y.data(), vp, up);
  for (nvrkit::video::Isa isa : nvrkit::video::kIsas) {
    if (!nvrkit::video::isa_supported(isa)) continue;
    std::vector<unsigned char> path_bgr(3 * n), path_rgb(3 * n);
    nvrkit::video::convert(isa, w, h, path_bgr.data(), path_bgr.data() + 1, path_bgr.data() + 2, y.data(), vp,
                           up);
    nvrkit::video::convert(isa, w, h, path_rgb.data() + 2, path_rgb.data() + 1, path_rgb.data(), y.data(), vp,
                           up);
    CHECK(path_bgr == bgr);
    CHECK(path_rgb == rgb);
  }
  for (int r = 0; r < h; ++r) {
    // The last row of an odd height reuses the last chroma row; a single
    // row has no chroma and is grey.
    int chroma_row = std::min(r / 2, h / 2 - 1);
    for (int c = 0; c < w; ++c) {
      size_t i = static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(c);
      if (w % 2 == 1) {
        CHECK(bgr[3 * i] == bp[3 * i] && bgr[3 * i + 1] == gp[3 * i] && bgr[3 * i + 2] == rp[3 * i]);
        CHECK(rgb[3 * i] == rp[3 * i] && rgb[3 * i + 1] == gp[3 * i] && rgb[3 * i + 2] == bp[3 * i]);
        continue;
      }
      Rgb want = model_pixel(y[i], 128, 128);
      if (h > 1) {
        size_t k = static_cast<size_t>(chroma_row) * static_cast<size_t>(w / 2) + static_cast<size_t>(c / 2);
        want = model_pixel(y[i], u[k], v[k]);
      }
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
