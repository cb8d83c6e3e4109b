#include "nvrkit/base64.h"

#include <cstdint>

#include "codec/base64_kernels.h"

// The alphabet and its look-up tables are compile-time constants inside the
// kernels, so both calls work from the first instruction of the process,
// static initialisation included.

int b64_encode_v2(const unsigned char* data, unsigned int length, std::string& out) {
  const size_t old = out.size();
  if (length == 0) return static_cast<int>(old);
  out.resize(old + nvrkit::b64::encoded_size(length));
  char* dst = &out[old];
  nvrkit::b64::best_variant().encode(data, length, dst);
  return static_cast<int>(out.size());
}

int b64_decode_v2(const std::string& in, std::string& out) {
  const size_t old = out.size();
  const size_t n = static_cast<uint32_t>(in.size());
  if (n == 0) return static_cast<int>(old);
  out.resize(old + nvrkit::b64::decode_room(n));
  auto* dst = reinterpret_cast<uint8_t*>(&out[old]);
  const size_t got = nvrkit::b64::best_variant().decode(in.data(), n, dst);
  out.resize(old + got);
  return static_cast<int>(out.size());
}
