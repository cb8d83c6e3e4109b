// Base64 and MD5 against OpenSSL's block encoder/decoder and MD5.
//
// OpenSSL's Base64 is scalar: no packaged codec is a fair anchor for the
// vector paths. The Base64 cases therefore also report cycles per byte
// (per input byte encoding, per text character decoding) beside "memcpy",
// a copy of the 1,398,104-byte text (the larger side of both directions)
// on one core: the physical limit. "nvrkit" is the public call appending
// to a std::string, "nvrkit_<path>" one kernel into a ready buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/base64_kernels.h"
#include "core/cpu.h"
#include "cycles.h"
#include "nvrkit/base64.h"
#include "nvrkit/md5.h"

namespace {

constexpr size_t kMiB = 1 << 20;

const std::string& random_bytes() {
  static std::string s = [] {
    std::mt19937 gen(1);
    std::string r(kMiB, '\0');
    for (auto& c : r) c = static_cast<char>(gen());
    return r;
  }();
  return s;
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void md5_nvrkit(benchmark::State& state, size_t n) {
  const std::string& data = random_bytes();
  unsigned char d[16];
  for (auto _ : state) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, u(data), static_cast<unsigned>(n));
    MD5Final(d, &ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The low-level calls, OpenSSL's fastest path (no EVP dispatch).
void md5_openssl(benchmark::State& state, size_t n) {
  const std::string& data = random_bytes();
  unsigned char d[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), n);
    MD5_Final(d, &ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
#pragma GCC diagnostic pop

void b64_encode_nvrkit(benchmark::State& state) {
  const std::string& data = random_bytes();
  std::string out;
  for (auto _ : state) {
    out.clear();
    b64_encode_v2(u(data), static_cast<unsigned>(kMiB), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  nvrkit::bench::report_cycles(state, kMiB);
}

void b64_encode_kernel(benchmark::State& state, const nvrkit::b64::Variant* k) {
  const std::string& data = random_bytes();
  std::vector<char> out(nvrkit::b64::encoded_size(kMiB));
  for (auto _ : state) {
    k->encode(u(data), kMiB, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  nvrkit::bench::report_cycles(state, kMiB);
}

void b64_encode_openssl(benchmark::State& state) {
  const std::string& data = random_bytes();
  std::string out(4 * ((kMiB + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), u(data), static_cast<int>(kMiB));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  nvrkit::bench::report_cycles(state, kMiB);
}

const std::string& encoded() {
  static std::string text = [] {
    std::string t;
    b64_encode_v2(u(random_bytes()), static_cast<unsigned>(kMiB), t);
    return t;
  }();
  return text;
}

// The copy of the text, with the cycles counted per `per` bytes (the
// figure of the direction it stands beside).
void b64_memcpy(benchmark::State& state, size_t per) {
  const std::string& text = encoded();
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per));
  nvrkit::bench::report_cycles(state, static_cast<double>(per));
}

void b64_decode_nvrkit(benchmark::State& state) {
  const std::string& text = encoded();
  std::string out;
  for (auto _ : state) {
    out.clear();
    b64_decode_v2(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  nvrkit::bench::report_cycles(state, static_cast<double>(text.size()));
}

void b64_decode_kernel(benchmark::State& state, const nvrkit::b64::Variant* k) {
  const std::string& text = encoded();
  std::vector<uint8_t> out(nvrkit::b64::decode_room(text.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->decode(text.data(), text.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  nvrkit::bench::report_cycles(state, static_cast<double>(text.size()));
}

void b64_decode_openssl(benchmark::State& state) {
  const std::string& text = encoded();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  for (auto _ : state) {
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), u(text), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  nvrkit::bench::report_cycles(state, static_cast<double>(text.size()));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("md5_1MiB/nvrkit", md5_nvrkit, kMiB);
  benchmark::RegisterBenchmark("md5_1MiB/openssl", md5_openssl, kMiB);
  benchmark::RegisterBenchmark("md5_64B/nvrkit", md5_nvrkit, 64);
  benchmark::RegisterBenchmark("md5_64B/openssl", md5_openssl, 64);
  benchmark::RegisterBenchmark("b64_encode_1MiB/nvrkit", b64_encode_nvrkit);
  benchmark::RegisterBenchmark("b64_encode_1MiB/openssl", b64_encode_openssl);
  benchmark::RegisterBenchmark("b64_encode_1MiB/memcpy", b64_memcpy, kMiB);
  benchmark::RegisterBenchmark("b64_decode_1MiB/nvrkit", b64_decode_nvrkit);
  benchmark::RegisterBenchmark("b64_decode_1MiB/openssl", b64_decode_openssl);
  benchmark::RegisterBenchmark("b64_decode_1MiB/memcpy", b64_memcpy, encoded().size());
  // The vector kernels on their own, each path this processor has.
  for (const nvrkit::b64::Variant& k : nvrkit::b64::kVariants) {
    if (k.needs == 0 || !nvrkit::cpu_has(k.needs)) continue;
    const std::string impl = std::string("/nvrkit_") + k.name;
    benchmark::RegisterBenchmark(("b64_encode_1MiB" + impl).c_str(), b64_encode_kernel, &k);
    benchmark::RegisterBenchmark(("b64_decode_1MiB" + impl).c_str(), b64_decode_kernel, &k);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
