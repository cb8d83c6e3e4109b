// CString against std::string doing the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "nvrkit/cstring.h"

namespace {

// A 4 KiB text in which one byte in eight is a point.
std::string dotted_text() {
  std::string s;
  while (s.size() < 4096) s += "1234567.";
  return s;
}

void replace_nvrkit(benchmark::State& state) {
  const std::string src = dotted_text();
  for (auto _ : state) {
    CString s(src.c_str());
    benchmark::DoNotOptimize(s.Replace(".", "::"));
    benchmark::DoNotOptimize(s.strText.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void replace_std(benchmark::State& state) {
  const std::string src = dotted_text();
  for (auto _ : state) {
    std::string s(src);
    std::string out;
    out.reserve(s.size() * 2);
    int n = 0;
    size_t pos = 0;
    for (size_t hit; (hit = s.find('.', pos)) != std::string::npos; pos = hit + 1, ++n) {
      out.append(s, pos, hit - pos);
      out += "::";
    }
    out.append(s, pos, std::string::npos);
    s.swap(out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// A text of `size` bytes of 'a' with the needle at its end.
std::string find_text(size_t size) { return std::string(size, 'a') + "needle"; }

template <size_t size>
void find_nvrkit(benchmark::State& state) {
  const std::string src = find_text(size);
  const CString s(src.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(s.Find("needle", 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

template <size_t size>
void find_std(benchmark::State& state) {
  const std::string src = find_text(size);
  for (auto _ : state) benchmark::DoNotOptimize(src.find("needle", 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// A 4 KiB line of HTTP-like text in which the needle's first byte (a space)
// stands every few bytes, the needle (64 bytes) at the end.
std::string spaced_text(std::string* needle) {
  std::string s;
  while (s.size() < 4096) s += "Accept: text/plain; q=0.5, ";
  *needle = " X-Long-Field-Name-" + std::string(44, 'z') + "!";
  return s + *needle;
}

void find_long_nvrkit(benchmark::State& state) {
  std::string needle;
  const std::string src = spaced_text(&needle);
  const CString s(src.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(s.Find(needle.c_str(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void find_long_std(benchmark::State& state) {
  std::string needle;
  const std::string src = spaced_text(&needle);
  for (auto _ : state) benchmark::DoNotOptimize(src.find(needle.c_str(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void format_nvrkit(benchmark::State& state) {
  CString s;
  for (auto _ : state) {
    s.Format("ch%02d %s:%d", 7, "192.168.0.10", 554);
    benchmark::DoNotOptimize(s.strText.data());
  }
}

void format_std(benchmark::State& state) {
  std::string s;
  for (auto _ : state) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "ch%02d %s:%d", 7, "192.168.0.10", 554);
    s.assign(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s.data());
  }
}

}  // namespace

BENCHMARK(replace_nvrkit)->Name("replace_4KiB/nvrkit");
BENCHMARK(replace_std)->Name("replace_4KiB/std");
BENCHMARK(find_nvrkit<64>)->Name("find_64B/nvrkit");
BENCHMARK(find_std<64>)->Name("find_64B/std");
BENCHMARK(find_nvrkit<4096>)->Name("find_4KiB/nvrkit");
BENCHMARK(find_std<4096>)->Name("find_4KiB/std");
BENCHMARK(find_nvrkit<65536>)->Name("find_64KiB/nvrkit");
BENCHMARK(find_std<65536>)->Name("find_64KiB/std");
BENCHMARK(find_long_nvrkit)->Name("find_long_needle_4KiB/nvrkit");
BENCHMARK(find_long_std)->Name("find_long_needle_4KiB/std");
BENCHMARK(format_nvrkit)->Name("format_short/nvrkit");
BENCHMARK(format_std)->Name("format_short/std");

BENCHMARK_MAIN();
