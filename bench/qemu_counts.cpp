// The driver of bench/qemu_counts.sh: runs one kernel REPS times on a small
// input, so that the instructions qemu-user counts for two runs with
// different REPS give the kernel's own cost, free of start-up.
//
//   qemu_counts b64enc|b64dec scalar|neon BYTES REPS
//   qemu_counts yuv2rgb|average portable|neon PIXELS REPS
//   qemu_counts scan strchrnul|neon BYTES REPS
//
// "scan" is the first stage of CString::Find: the first place of a byte or
// of the NUL that ends the text. strchrnul is glibc's (an Advanced SIMD
// scan on aarch64); neon is the loop a NEON variant would use.
#include <arm_neon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/video_kernels.h"
#include "codec/base64_kernels.h"

namespace {

// The first place of `c` or of a NUL from `p`, 16 bytes a step (aligned
// loads, the first one masked, as strchrnul does).
__attribute__((noinline)) const char* scan_neon(const char* p, char c) {
  const uint8x16_t want = vdupq_n_u8(static_cast<uint8_t>(c));
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(p) & 15;
  const uint8_t* q = reinterpret_cast<const uint8_t*>(p) - misalign;
  uint8x16_t v = vld1q_u8(q);
  // Places before p count as neither.
  uint8x16_t hit = vorrq_u8(vceqq_u8(v, want), vceqzq_u8(v));
  static const uint8_t kIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  hit = vandq_u8(hit, vcgeq_u8(vld1q_u8(kIndex), vdupq_n_u8(static_cast<uint8_t>(misalign))));
  while (vmaxvq_u8(hit) == 0) {
    q += 16;
    v = vld1q_u8(q);
    hit = vorrq_u8(vceqq_u8(v, want), vceqzq_u8(v));
  }
  // One bit in four per byte: the narrowing shift leaves a 64-bit mask.
  const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hit), 4)), 0);
  return reinterpret_cast<const char*>(q) + __builtin_ctzll(mask) / 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KERNEL PATH SIZE REPS\n", argv[0]);
    return 2;
  }
  const std::string kernel = argv[1], path = argv[2];
  const size_t n = std::strtoul(argv[3], nullptr, 10);
  const int reps = std::atoi(argv[4]);
  const bool neon = path == "neon";
  std::vector<uint8_t> in(n + 64);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  unsigned sink = 0;
  if (kernel == "b64enc") {
    std::vector<char> out(nvrkit::b64::encoded_size(n));
    for (int r = 0; r < reps; ++r) {
      (neon ? nvrkit::b64::encode_neon : nvrkit::b64::encode_scalar)(in.data(), n, out.data());
      sink += static_cast<unsigned char>(out[r % out.size()]);
    }
  } else if (kernel == "b64dec") {
    std::vector<char> text(nvrkit::b64::encoded_size(n));
    nvrkit::b64::encode_scalar(in.data(), n, text.data());
    std::vector<uint8_t> out(nvrkit::b64::decode_room(text.size()));
    for (int r = 0; r < reps; ++r) {
      sink += static_cast<unsigned>((neon ? nvrkit::b64::decode_neon : nvrkit::b64::decode_scalar)(
          text.data(), text.size(), out.data()));
    }
  } else if (kernel == "yuv2rgb") {
    // n pixels as rows of 256 (two rows per chroma row).
    const int w = 256, h = static_cast<int>(n / 256);
    std::vector<uint8_t> y(n), u(n / 4), v(n / 4), out(3 * n);
    for (size_t i = 0; i < n; ++i) y[i] = in[i % in.size()];
    for (size_t i = 0; i < n / 4; ++i)
      u[i] = static_cast<uint8_t>(i * 7), v[i] = static_cast<uint8_t>(i * 13);
    const auto isa = neon ? nvrkit::video::Isa::kNeon : nvrkit::video::Isa::kPortable;
    for (int r = 0; r < reps; ++r) {
      nvrkit::video::convert(isa, w, h, out.data(), out.data() + 1, out.data() + 2, y.data(), v.data(),
                             u.data());
      sink += out[r % out.size()];
    }
  } else if (kernel == "average") {
    std::vector<uint8_t> b(in.rbegin(), in.rend()), out(n);
    for (int r = 0; r < reps; ++r) {
      (neon ? nvrkit::video::average_neon : nvrkit::video::average_portable)(out.data(), in.data(), b.data(),
                                                                             n);
      sink += out[r % n];
    }
  } else if (kernel == "scan") {
    // A text of n bytes without the byte looked for: the scan runs to the NUL.
    std::string text(n, 'a');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    const char* volatile base = text.c_str();
    for (int r = 0; r < reps; ++r) {
      const char* end = neon ? scan_neon(base + r % 8, '#') : strchrnul(base + r % 8, '#');
      sink += static_cast<unsigned>(end - base);
    }
  } else {
    std::fprintf(stderr, "unknown kernel %s\n", kernel.c_str());
    return 2;
  }
  std::printf("%u\n", sink);
  return 0;
}
