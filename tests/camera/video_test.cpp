#include "nvrkit/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "camera/video_kernels.h"
#include "core/cpu.h"

namespace {

using nvrkit::video::Isa;
using Bytes = std::vector<uint8_t>;

// ---- references, written straight from the definitions ----

uint8_t ref_clamp(long v) { return static_cast<uint8_t>(std::min(255L, std::max(0L, v))); }

// Floor division by 2^16, independent of how the compiler shifts negatives.
long floor_div16(long v) { return v >= 0 ? v / 65536 : -((-v + 65535) / 65536); }

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

Rgb ref_pixel(int y, int u, int v) {
  const long c = y - 16, d = u - 128, e = v - 128;
  return {ref_clamp(floor_div16(76284 * c + 104595 * e)),
          ref_clamp(floor_div16(76284 * c - 53281 * e - 25625 * d)),
          ref_clamp(floor_div16(76284 * c + 132252 * d))};
}

// The whole conversion with the chroma pointers stepped pixel by pixel,
// reading only the (w / 2) x (h / 2) samples of each chroma plane: the last
// row of an odd height takes the last chroma row (an even width), a read
// the stepping would take past the plane takes its last sample (the drift
// of an odd width), and without any sample the chroma is neutral.
void ref_yuv2rgb(int w, int h, uint8_t* blue, uint8_t* green, uint8_t* red, const uint8_t* y,
                 const uint8_t* v, const uint8_t* u) {
  if (w < 1 || h < 1) return;
  const long samples = static_cast<long>(w / 2) * (h / 2);
  long at = 0;
  for (long i = 0; i < static_cast<long>(w) * h; ++i) {
    long k = at;
    if (h % 2 == 1 && w % 2 == 0 && i >= static_cast<long>(w) * (h - 1)) k -= w / 2;
    k = std::min(k, samples - 1);
    const Rgb p = samples == 0 ? ref_pixel(y[i], 128, 128) : ref_pixel(y[i], u[k], v[k]);
    blue[3 * i] = p.b;
    green[3 * i] = p.g;
    red[3 * i] = p.r;
    if (i % 2 == 1) ++at;
    if (i % (2L * w) == w - 1) at -= w / 2;
  }
}

// Samples in each chroma plane of a w x h picture.
size_t chroma_samples(int w, int h) { return static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2); }

void ref_double_lines(uint8_t* dst, const uint8_t* src, long row, long rows) {
  for (long r = 0; r < rows; ++r) {
    std::memcpy(dst + 2 * r * row, src + r * row, row);
    for (long i = 0; i < row; ++i) {
      const int below = r == rows - 1 ? src[r * row + i] : src[(r + 1) * row + i];
      dst[(2 * r + 1) * row + i] = static_cast<uint8_t>((src[r * row + i] + below) / 2);
    }
  }
}

// Doubling from a copy of the frame, plane by plane.
void ref_stretch(uint8_t* frame, int w, int h) {
  const long area = static_cast<long>(w) * h;
  Bytes copy(frame, frame + 12 * area / 8);
  ref_double_lines(frame, copy.data(), w, h);
  ref_double_lines(frame + 2 * area, copy.data() + area, w, h / 4);
  ref_double_lines(frame + 5 * area / 2, copy.data() + 5 * area / 4, w, h / 4);
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The paths this machine runs.
std::vector<Isa> supported_isas() {
  std::vector<Isa> out;
  for (Isa isa : nvrkit::video::kIsas) {
    if (nvrkit::video::isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

// Every path gets its tests; one the machine cannot run is skipped, named.
void skip_unless_supported(Isa isa) {
  if (!nvrkit::video::isa_supported(isa)) {
    GTEST_SKIP()
        << "video path " << nvrkit::video::isa_name(isa)
        << " not available here (processor, operating system, NVRKIT_CPU_NO_AVX512 or NVRKIT_CPU_NO_NEON)";
  }
}

// A conversion under test: one kernel, or the exported entry point (which
// picks the kernel itself).
struct Converter {
  std::string name;
  bool exported;
  Isa isa;
  void operator()(int w, int h, uint8_t* b, uint8_t* g, uint8_t* r, const uint8_t* y, const uint8_t* v,
                  const uint8_t* u) const {
    if (exported) {
      yuv2rgb(w, h, b, g, r, const_cast<uint8_t*>(y), const_cast<uint8_t*>(v), const_cast<uint8_t*>(u));
    } else {
      nvrkit::video::convert(isa, w, h, b, g, r, y, v, u);
    }
  }
  friend void PrintTo(const Converter& c, std::ostream* os) { *os << c.name; }
};

std::vector<Converter> converters() {
  std::vector<Converter> out{{"exported", true, Isa::kPortable}};
  for (Isa isa : nvrkit::video::kIsas) out.push_back({nvrkit::video::isa_name(isa), false, isa});
  return out;
}

std::string converter_name(const testing::TestParamInfo<Converter>& info) { return info.param.name; }

// ---- picture sizes ----

TEST(FrameSize, TableAndOutOfRange) {
  const int widths[] = {176, 352, 720, 720, 176, 352, 720, 720};
  const int heights[] = {112, 240, 240, 480, 144, 288, 288, 576};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(widths[i], FrameWidth(static_cast<TPicResolution>(i))) << i;
    EXPECT_EQ(heights[i], FrameHeight(static_cast<TPicResolution>(i))) << i;
  }
  for (int bad : {8, 9, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(-1, FrameWidth(static_cast<TPicResolution>(bad))) << bad;
    EXPECT_EQ(-1, FrameHeight(static_cast<TPicResolution>(bad))) << bad;
  }
}

TEST(FrameSize, DoublingTheHeightGivesTheNextSize) {
  for (auto [from, to] : {std::pair{kPicResolution720x240, kPicResolution720x480},
                          std::pair{kPicResolution720x288, kPicResolution720x576}}) {
    const int w = FrameWidth(from), h = FrameHeight(from);
    ASSERT_EQ(w, FrameWidth(to));
    ASSERT_EQ(2 * h, FrameHeight(to));
    // The doubled frame fills exactly the 4:2:0 frame of the larger size.
    Bytes frame = random_bytes(3 * static_cast<size_t>(w) * h, 7);
    Bytes expected = frame;
    stretch_yuv(frame.data(), w, h);
    ref_stretch(expected.data(), w, h);
    EXPECT_EQ(static_cast<size_t>(FrameWidth(to)) * FrameHeight(to) * 3 / 2, frame.size());
    EXPECT_TRUE(frame == expected) << w << "x" << h;
  }
}

// ---- conversion: fixed cases through every kernel ----

class Yuv2Rgb : public testing::TestWithParam<Converter> {
 protected:
  void SetUp() override {
    if (!GetParam().exported) skip_unless_supported(GetParam().isa);
  }
};

struct ColourCase {
  int y, u, v;
  Rgb rgb;
};

TEST_P(Yuv2Rgb, KnownColours) {
  const ColourCase cases[] = {
      {16, 128, 128, {0, 0, 0}},   {235, 128, 128, {254, 254, 254}}, {255, 128, 128, {255, 255, 255}},
      {0, 128, 128, {0, 0, 0}},    {81, 90, 240, {254, 0, 0}},       {145, 54, 34, {0, 255, 0}},
      {41, 240, 110, {0, 0, 255}},
  };
  // Wide enough for every vector width, and narrow (the portable tail).
  for (int w : {2, 64}) {
    for (const ColourCase& c : cases) {
      const Bytes y(2 * w, c.y), u(w / 2, c.u), v(w / 2, c.v);
      Bytes bgr(6 * w), rgb(6 * w);
      GetParam()(w, 2, bgr.data(), bgr.data() + 1, bgr.data() + 2, y.data(), v.data(), u.data());
      GetParam()(w, 2, rgb.data() + 2, rgb.data() + 1, rgb.data(), y.data(), v.data(), u.data());
      for (int i = 0; i < 2 * w; ++i) {
        ASSERT_EQ(c.rgb, (Rgb{bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i]})) << "BGR y=" << c.y << " px " << i;
        ASSERT_EQ(c.rgb, (Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]})) << "RGB y=" << c.y << " px " << i;
      }
    }
  }
}

TEST_P(Yuv2Rgb, ChromaSampleServesTwoByTwoPixels) {
  // Luma chosen so sample (90, 240) gives red, (54, 34) green, (240, 110) blue.
  // 4 x 2: both rows read samples 0, 0, 1, 1.
  {
    const uint8_t y[] = {81, 81, 145, 145, 81, 81, 145, 145};
    const uint8_t u[] = {90, 54}, v[] = {240, 34};
    uint8_t out[24];
    GetParam()(4, 2, out, out + 1, out + 2, y, v, u);
    const uint8_t expected[24] = {0, 0, 254, 0, 0, 254, 0, 255, 0, 0, 255, 0,
                                  0, 0, 254, 0, 0, 254, 0, 255, 0, 0, 255, 0};
    EXPECT_EQ(Bytes(expected, expected + sizeof expected), Bytes(out, out + sizeof out));
  }
}

// An odd height leaves the last row without a chroma row of its own: the
// planes hold height / 2 rows. The sample behind each plane here would turn
// the row blue; the row must take the last chroma row instead (red), and a
// single row, which has no chroma row at all, comes out grey.
TEST_P(Yuv2Rgb, OddHeightStaysInsideTheChromaPlanes) {
  const uint8_t u[] = {90, 240}, v[] = {240, 110};  // one sample each, then what lies behind
  {
    const uint8_t y[] = {81, 81, 81, 81, 81, 81};
    uint8_t out[18];
    GetParam()(2, 3, out, out + 1, out + 2, y, v, u);
    const uint8_t expected[18] = {0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0, 254};
    EXPECT_EQ(Bytes(expected, expected + sizeof expected), Bytes(out, out + sizeof out));
  }
  {
    const uint8_t y[] = {81, 81, 81, 81};
    uint8_t out[12];
    GetParam()(4, 1, out, out + 1, out + 2, y, v, u);
    const uint8_t expected[12] = {75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75};
    EXPECT_EQ(Bytes(expected, expected + sizeof expected), Bytes(out, out + sizeof out));
  }
}

TEST_P(Yuv2Rgb, EmptyOrNegativeSizeWritesNothing) {
  const Bytes y(64, 200), u(16, 30), v(16, 220);
  for (auto [w, h] : {std::pair{0, 2}, {2, 0}, {0, 0}, {-2, 4}, {4, -2}, {-4, -4}}) {
    Bytes out(3 * 64, 0xA5);
    GetParam()(w, h, out.data(), out.data() + 1, out.data() + 2, y.data(), v.data(), u.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; })) << w << "x" << h;
  }
}

// Every frame size of a range, odd ones and widths that are no multiple of
// any vector width included, in packed BGR, packed RGB and three separate
// planes with a stride of three. Buffers are sized exactly, so a kernel that
// reads or writes past them shows up under the address sanitizer.
TEST_P(Yuv2Rgb, EveryFrameSizeMatchesTheFormula) {
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  for (int w : {94, 95, 96, 98, 126, 128, 130, 176, 178, 352, 720}) widths.push_back(w);
  uint32_t seed = 1;
  for (int w : widths) {
    for (int h = 1; h <= 5; ++h) {
      const size_t px = static_cast<size_t>(w) * h;
      const size_t chroma = chroma_samples(w, h);
      const Bytes y = random_bytes(px, seed++), u = random_bytes(chroma, seed++),
                  v = random_bytes(chroma, seed++);
      Bytes expected(3 * px);
      ref_yuv2rgb(w, h, expected.data(), expected.data() + 1, expected.data() + 2, y.data(), v.data(),
                  u.data());

      Bytes bgr(3 * px);
      GetParam()(w, h, bgr.data(), bgr.data() + 1, bgr.data() + 2, y.data(), v.data(), u.data());
      ASSERT_TRUE(bgr == expected) << "BGR " << w << "x" << h;

      Bytes rgb(3 * px);
      GetParam()(w, h, rgb.data() + 2, rgb.data() + 1, rgb.data(), y.data(), v.data(), u.data());
      for (size_t i = 0; i < px; ++i) std::swap(rgb[3 * i], rgb[3 * i + 2]);
      ASSERT_TRUE(rgb == expected) << "RGB " << w << "x" << h;

      // Separate planes: only every third byte is the function's.
      Bytes pb(3 * px, 0x5A), pg(3 * px, 0x5A), pr(3 * px, 0x5A);
      GetParam()(w, h, pb.data(), pg.data(), pr.data(), y.data(), v.data(), u.data());
      for (size_t i = 0; i < 3 * px; ++i) {
        const bool mine = i % 3 == 0;
        ASSERT_EQ(mine ? expected[i] : 0x5A, pb[i]) << w << "x" << h << " blue byte " << i;
        ASSERT_EQ(mine ? expected[i + 1] : 0x5A, pg[i]) << w << "x" << h << " green byte " << i;
        ASSERT_EQ(mine ? expected[i + 2] : 0x5A, pr[i]) << w << "x" << h << " red byte " << i;
      }
    }
  }
}

// All 2^24 (Y, U, V) triples. For each U a 256 x 512 frame: chroma row k is
// V = k throughout, and its two luma rows run Y 0..255 forwards and
// backwards, so every triple lands in a vector at two different columns.
TEST_P(Yuv2Rgb, EveryTripleMatchesTheFormula) {
  constexpr int kW = 256, kH = 512;
  Bytes y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2), out(3 * kW * kH);
  for (int row = 0; row < kH; ++row) {
    for (int x = 0; x < kW; ++x) y[row * kW + x] = static_cast<uint8_t>(row % 2 == 0 ? x : 255 - x);
  }
  for (int k = 0; k < kH / 2; ++k) std::fill_n(v.begin() + k * kW / 2, kW / 2, static_cast<uint8_t>(k));
  std::vector<Rgb> by_y(256);
  for (int uu = 0; uu < 256; ++uu) {
    std::fill(u.begin(), u.end(), static_cast<uint8_t>(uu));
    GetParam()(kW, kH, out.data(), out.data() + 1, out.data() + 2, y.data(), v.data(), u.data());
    for (int vv = 0; vv < 256; ++vv) {
      for (int yy = 0; yy < 256; ++yy) by_y[yy] = ref_pixel(yy, uu, vv);
      for (int row = 2 * vv; row < 2 * vv + 2; ++row) {
        const uint8_t* px = out.data() + 3 * row * kW;
        for (int x = 0; x < kW; ++x, px += 3) {
          const Rgb& e = by_y[y[row * kW + x]];
          if (px[0] != e.b || px[1] != e.g || px[2] != e.r) {
            FAIL() << "Y=" << int(y[row * kW + x]) << " U=" << uu << " V=" << vv << ": got B,G,R "
                   << int(px[0]) << "," << int(px[1]) << "," << int(px[2]) << " want " << int(e.b) << ","
                   << int(e.g) << "," << int(e.r);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Yuv2Rgb, testing::ValuesIn(converters()), converter_name);

TEST(Yuv2RgbDispatch, PicksTheWidestSupportedKernel) {
  const Isa best = nvrkit::video::best_isa();
  EXPECT_TRUE(nvrkit::video::isa_supported(best));
  const std::vector<Isa> all = supported_isas();
  EXPECT_EQ(all.back(), best) << nvrkit::video::isa_name(best);
}

// Held to each narrower level, the exported call takes that level's kernel
// and still gives the formula's bytes.
TEST(Yuv2RgbDispatch, FollowsTheAllowedFeatures) {
  constexpr int w = 200, h = 6;
  const Bytes y = random_bytes(w * h, 1), u = random_bytes(w * h / 4, 2), v = random_bytes(w * h / 4, 3);
  Bytes expected(3 * w * h);
  ref_yuv2rgb(w, h, expected.data(), expected.data() + 1, expected.data() + 2, y.data(), v.data(), u.data());
  for (Isa isa : supported_isas()) {
    nvrkit::cpu_limit_features(nvrkit::video::isa_needs(isa));
    const Isa chosen = nvrkit::video::best_isa();
    Bytes out(3 * w * h);
    yuv2rgb(w, h, out.data(), out.data() + 1, out.data() + 2, const_cast<uint8_t*>(y.data()),
            const_cast<uint8_t*>(v.data()), const_cast<uint8_t*>(u.data()));
    nvrkit::cpu_limit_features(~0u);
    EXPECT_EQ(nvrkit::video::isa_name(isa), std::string(nvrkit::video::isa_name(chosen)));
    EXPECT_TRUE(out == expected) << nvrkit::video::isa_name(isa);
  }
}

// ---- height doubling ----

TEST(StretchYuv, TwoRowLumaPlaneGivesRowsAveragedAndRepeated) {
  constexpr int w = 4;
  Bytes frame(3 * w * 2, 0);
  std::fill_n(frame.begin(), w, 10);
  std::fill_n(frame.begin() + w, w, 20);
  stretch_yuv(frame.data(), w, 2);
  const int rows[] = {10, 15, 20, 20};
  for (int r = 0; r < 4; ++r) {
    for (int x = 0; x < w; ++x) EXPECT_EQ(rows[r], frame[r * w + x]) << "row " << r;
  }
}

TEST(StretchYuv, AveragesTruncate) {
  constexpr int w = 3;
  Bytes frame(3 * w * 2, 0);
  const uint8_t top[w] = {255, 1, 254}, bottom[w] = {254, 0, 255};
  std::copy(top, top + w, frame.begin());
  std::copy(bottom, bottom + w, frame.begin() + w);
  stretch_yuv(frame.data(), w, 2);
  EXPECT_EQ(254, frame[w + 0]);
  EXPECT_EQ(0, frame[w + 1]);
  EXPECT_EQ(254, frame[w + 2]);
}

TEST(StretchYuv, ChromaRowsAverageTwoApart) {
  // 4 x 8: the plane's chroma rows of the plane c0..c3 become c0 c1 avg(c0,c2) avg(c1,c3)
  // c2 c3 c2 c3.
  constexpr int w = 4, h = 8;
  Bytes frame(3 * w * h, 0);
  uint8_t* cb = frame.data() + w * h;
  const uint8_t rows[4] = {10, 20, 30, 41};  // chroma rows of 2 samples
  for (int k = 0; k < 4; ++k) std::fill_n(cb + 2 * k, 2, rows[k]);
  stretch_yuv(frame.data(), w, h);
  const uint8_t* out = frame.data() + 2 * w * h;
  const int expected[8] = {10, 20, 20, 30, 30, 41, 30, 41};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(expected[k], out[2 * k]) << "chroma row " << k;
    EXPECT_EQ(expected[k], out[2 * k + 1]) << "chroma row " << k;
  }
}

TEST(StretchYuv, MatchesDoublingFromACopyForManySizes) {
  uint32_t seed = 100;
  for (int w : {1, 2, 3, 4, 6, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 129, 720}) {
    for (int h : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 288}) {
      // Bytes beyond the source frame hold old data that must stay where
      // nothing is written.
      Bytes frame = random_bytes(3 * static_cast<size_t>(w) * h, seed++);
      Bytes expected = frame;
      ref_stretch(expected.data(), w, h);
      stretch_yuv(frame.data(), w, h);
      ASSERT_TRUE(frame == expected) << w << "x" << h;
    }
  }
}

TEST(StretchYuv, EmptyOrNegativeSizeChangesNothing) {
  const Bytes original = random_bytes(96, 3);
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-4, 4}, {4, -4}, {-4, -4}}) {
    Bytes frame = original;
    stretch_yuv(frame.data(), w, h);
    EXPECT_TRUE(frame == original) << w << "x" << h;
  }
}

class Average : public testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { skip_unless_supported(GetParam()); }
};

TEST_P(Average, EveryPairAndEveryLengthAndInPlace) {
  const nvrkit::video::AverageFn average = nvrkit::video::average_kernel(GetParam());
  Bytes a(65536), b(65536), out(65536);
  for (int i = 0; i < 65536; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(i >> 8);
  }
  average(out.data(), a.data(), b.data(), out.size());
  for (int i = 0; i < 65536; ++i) ASSERT_EQ((a[i] + b[i]) / 2, out[i]) << int(a[i]) << "+" << int(b[i]);

  for (size_t n = 0; n <= 140; ++n) {
    const Bytes x = random_bytes(n, 50 + n), y = random_bytes(n, 500 + n);
    Bytes expected(n);
    for (size_t i = 0; i < n; ++i) expected[i] = static_cast<uint8_t>((x[i] + y[i]) / 2);
    Bytes dst(n), in_a = x, in_b = y;
    average(dst.data(), x.data(), y.data(), n);
    average(in_a.data(), in_a.data(), y.data(), n);
    average(in_b.data(), x.data(), in_b.data(), n);
    ASSERT_TRUE(dst == expected) << n;
    ASSERT_TRUE(in_a == expected) << "in place over a, " << n;
    ASSERT_TRUE(in_b == expected) << "in place over b, " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Average, testing::ValuesIn(nvrkit::video::kIsas),
                         [](const testing::TestParamInfo<Isa>& info) {
                           return nvrkit::video::isa_name(info.param);
                         });

TEST(GetStartTimeCode, LeavesTheBufferAlone) {
  Bytes data = random_bytes(16, 9);
  const Bytes before = data;
  GetStartTimeCode(data.data());
  GetStartTimeCode(nullptr);
  EXPECT_TRUE(data == before);
}

}  // namespace
