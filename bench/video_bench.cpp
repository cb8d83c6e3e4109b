// YUV 4:2:0 to packed BGR at 720x480 and 1920x1080 against libyuv and
// libswscale, and the height doubling of a 720x288 frame.
//
// The conversion also reports cycles per output byte beside "memcpy_pass",
// a pass of plain copies over the same bytes on one core: every row reads
// its luma row and its chroma rows and writes its 3 x width bytes, as the
// conversion does. "nvrkit" is the exported call (the widest path the
// processor has), "nvrkit_<path>" the conversion held to one vector path.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "camera/video_kernels.h"
#include "cycles.h"
#include "nvrkit/video.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  int w, h;
  Bytes y, u, v;
  Frame(int width, int height)
      : w(width), h(height), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
    std::mt19937 gen(42);
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = static_cast<uint8_t>(gen());
    }
  }
};

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The conversion written as the plain per-pixel loop, for scale.
void scalar_yuv2rgb(const Frame& f, uint8_t* bgr) {
  for (int r = 0; r < f.h; ++r) {
    const uint8_t* yr = f.y.data() + size_t(r) * f.w;
    const uint8_t* ur = f.u.data() + size_t(r / 2) * (f.w / 2);
    const uint8_t* vr = f.v.data() + size_t(r / 2) * (f.w / 2);
    uint8_t* out = bgr + size_t(3) * r * f.w;
    for (int x = 0; x < f.w; ++x) {
      const int c = 76284 * (yr[x] - 16), d = ur[x / 2] - 128, e = vr[x / 2] - 128;
      out[3 * x] = clamp8((c + 132252 * d) >> 16);
      out[3 * x + 1] = clamp8((c - 53281 * e - 25625 * d) >> 16);
      out[3 * x + 2] = clamp8((c + 104595 * e) >> 16);
    }
  }
}

// Share of output bytes that differ from the formula.
double off_share(const Bytes& got, const Bytes& want) {
  size_t off = 0;
  for (size_t i = 0; i < got.size(); ++i) off += got[i] != want[i];
  return double(off) / double(got.size());
}

void finish(benchmark::State& state, const Frame& f, const Bytes& out) {
  nvrkit::bench::report_cycles(state, 3.0 * f.w * f.h);  // the clock first, right after the loop
  Bytes want(out.size());
  scalar_yuv2rgb(f, want.data());
  state.counters["off_formula"] = off_share(out, want);
  state.SetItemsProcessed(int64_t(state.iterations()) * f.w * f.h);
  state.SetBytesProcessed(int64_t(state.iterations()) * f.w * f.h * 3);
}

void BM_nvrkit(benchmark::State& state, int w, int h) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  for (auto _ : state) {
    yuv2rgb(w, h, out.data(), out.data() + 1, out.data() + 2, f.y.data(), f.v.data(), f.u.data());
    benchmark::ClobberMemory();
  }
  finish(state, f, out);
}

void BM_path(benchmark::State& state, int w, int h, nvrkit::video::Isa isa) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  for (auto _ : state) {
    nvrkit::video::convert(isa, w, h, out.data(), out.data() + 1, out.data() + 2, f.y.data(), f.v.data(),
                           f.u.data());
    benchmark::ClobberMemory();
  }
  finish(state, f, out);
}

// The same reads and writes as the conversion, as copies: per row the luma
// row (twice, the second from cache), the U and V rows, 3 x width bytes out.
void BM_memcpy_pass(benchmark::State& state, int w, int h) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  const size_t cw = size_t(w) / 2;
  for (auto _ : state) {
    for (int r = 0; r < h; ++r) {
      const uint8_t* yr = f.y.data() + size_t(r) * w;
      uint8_t* o = out.data() + size_t(3) * r * w;
      std::memcpy(o, yr, w);
      std::memcpy(o + w, f.u.data() + size_t(r / 2) * cw, cw);
      std::memcpy(o + w + cw, f.v.data() + size_t(r / 2) * cw, cw);
      std::memcpy(o + 2 * w, yr, w);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
  nvrkit::bench::report_cycles(state, 3.0 * w * h);
}

void BM_scalar(benchmark::State& state, int w, int h) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  for (auto _ : state) {
    scalar_yuv2rgb(f, out.data());
    benchmark::ClobberMemory();
  }
  finish(state, f, out);
}

void BM_libyuv(benchmark::State& state, int w, int h) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  for (auto _ : state) {
    // libyuv's RGB24 is B, G, R in memory.
    libyuv::I420ToRGB24(f.y.data(), w, f.u.data(), w / 2, f.v.data(), w / 2, out.data(), 3 * w, w, h);
    benchmark::ClobberMemory();
  }
  finish(state, f, out);
}

void BM_swscale(benchmark::State& state, int w, int h) {
  Frame f(w, h);
  Bytes out(size_t(3) * w * h);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* src[4] = {f.y.data(), f.u.data(), f.v.data(), nullptr};
  const int src_stride[4] = {w, w / 2, w / 2, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {3 * w, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, h, dst, dst_stride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  finish(state, f, out);
}

// ---- height doubling of a 720 x 288 frame ----

constexpr int kSw = 720, kSh = 288;

Bytes stretch_frame() {
  Bytes frame(size_t(3) * kSw * kSh);
  std::mt19937 gen(7);
  for (auto& b : frame) b = static_cast<uint8_t>(gen());
  return frame;
}

void BM_stretch_nvrkit(benchmark::State& state) {
  Bytes frame = stretch_frame();
  for (auto _ : state) {
    stretch_yuv(frame.data(), kSw, kSh);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSw * kSh * 3);
}

void copy_double_lines(uint8_t* dst, const uint8_t* src, int row, int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* a = src + size_t(r) * row;
    const uint8_t* b = r == rows - 1 ? a : a + row;
    std::memcpy(dst + size_t(2 * r) * row, a, row);
    uint8_t* out = dst + size_t(2 * r + 1) * row;
    for (int i = 0; i < row; ++i) out[i] = static_cast<uint8_t>((a[i] + b[i]) / 2);
  }
}

// Doubling from a fresh copy of the frame with a plain loop.
void BM_stretch_copy(benchmark::State& state) {
  Bytes frame = stretch_frame();
  const size_t area = size_t(kSw) * kSh;
  for (auto _ : state) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(12 * area / 8));
    std::memcpy(copy, frame.data(), 12 * area / 8);
    copy_double_lines(frame.data(), copy, kSw, kSh);
    copy_double_lines(frame.data() + 2 * area, copy + area, kSw, kSh / 4);
    copy_double_lines(frame.data() + 5 * area / 2, copy + 5 * area / 4, kSw, kSh / 4);
    std::free(copy);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSw * kSh * 3);
}

// libyuv's linear vertical scaling of the same frame into a second buffer.
void BM_stretch_libyuv(benchmark::State& state) {
  Bytes src = stretch_frame();
  Bytes dst(size_t(3) * kSw * kSh);
  const size_t area = size_t(kSw) * kSh;
  for (auto _ : state) {
    libyuv::I420Scale(src.data(), kSw, src.data() + area, kSw / 2, src.data() + 5 * area / 4, kSw / 2, kSw,
                      kSh, dst.data(), kSw, dst.data() + 2 * area, kSw / 2, dst.data() + 5 * area / 2,
                      kSw / 2, kSw, 2 * kSh, libyuv::kFilterLinear);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSw * kSh * 3);
}

struct Size {
  const char* name;
  int w, h;
};

const int registered = [] {
  for (Size s : {Size{"yuv2rgb_480p", 720, 480}, Size{"yuv2rgb_1080p", 1920, 1080}}) {
    const std::string base = s.name;
    benchmark::RegisterBenchmark((base + "/nvrkit").c_str(), BM_nvrkit, s.w, s.h);
    benchmark::RegisterBenchmark((base + "/libyuv").c_str(), BM_libyuv, s.w, s.h);
    benchmark::RegisterBenchmark((base + "/swscale").c_str(), BM_swscale, s.w, s.h);
    benchmark::RegisterBenchmark((base + "/scalar").c_str(), BM_scalar, s.w, s.h);
    benchmark::RegisterBenchmark((base + "/memcpy_pass").c_str(), BM_memcpy_pass, s.w, s.h);
    for (nvrkit::video::Isa isa :
         {nvrkit::video::Isa::kAvx2, nvrkit::video::Isa::kAvx512Vbmi, nvrkit::video::Isa::kNeon}) {
      if (!nvrkit::video::isa_supported(isa)) continue;
      benchmark::RegisterBenchmark((base + "/nvrkit_" + nvrkit::video::isa_name(isa)).c_str(), BM_path, s.w,
                                   s.h, isa);
    }
  }
  benchmark::RegisterBenchmark("stretch_yuv_720x288/nvrkit", BM_stretch_nvrkit);
  benchmark::RegisterBenchmark("stretch_yuv_720x288/copy_loop", BM_stretch_copy);
  benchmark::RegisterBenchmark("stretch_yuv_720x288/libyuv", BM_stretch_libyuv);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
