/*
 * Compares the library's processor feature bits with the flags Linux lists, then checks two ways
 * of narrowing them: a run-time limit and an environment variable. The detected mask is what was
 * found, and the mask in use must stay a subset of it. For the environment variable the test
 * starts its own binary again, so each setting is seen by a fresh process that prints both masks.
 */
#include "core/cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

using nvrkit::cpu_detected_features;
using nvrkit::cpu_features;
using nvrkit::cpu_has;
using nvrkit::cpu_limit_features;

// Started again by EnvironmentSwitchKeepsTheLibraryOffAvx512, the binary
// prints what the library sees and ends before any test runs.
[[maybe_unused]] const bool kChildReport = [] {
  // This runs during static initialisation, ahead of main. _exit does not flush stdio buffers, so
  // without the fflush the report would be lost in the pipe.
  if (std::getenv("NVRKIT_CPU_TEST_CHILD") != nullptr) {
    std::printf("%u %u\n", cpu_features(), cpu_detected_features());
    std::fflush(stdout);
    _exit(0);
  }
  return false;
}();

// The kernel's view of the processor: it lists an extension only when it
// also saves the extension's register state.
std::set<std::string> cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line. The first
    // processor's flags are returned and later entries are not read.
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  return {};
}

TEST(CpuFeatures, DetectionAgreesWithTheKernel) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the feature bits are x86-64 extensions";
#endif
  const std::set<std::string> flags = cpuinfo_flags();
  if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no flags";
  // A bit is expected only when each flag named in its row is present: avx512f without avx512vbmi
  // must leave kCpuAvx512Vbmi clear.
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (flags.count(n) == 0) return false;
    }
    return true;
  };
  const struct {
    uint32_t bit;
    bool expected;
  } cases[] = {
      {nvrkit::kCpuSse2, has({"sse2"})},
      {nvrkit::kCpuSsse3, has({"sse2", "ssse3"})},
      {nvrkit::kCpuAvx2, has({"sse2", "ssse3", "avx", "avx2"})},
      {nvrkit::kCpuAvx512Vbmi, has({"avx2", "avx512f", "avx512bw", "avx512vl", "avx512vbmi"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, (cpu_detected_features() & c.bit) != 0) << nvrkit::cpu_feature_name(c.bit);
  }
}

TEST(CpuFeatures, LimitNarrowsAndLifts) {
  // The environment may already have narrowed this mask, so the expectations build on it and not
  // on the detected bits.
  const uint32_t all = cpu_features();
  const uint32_t levels[] = {0u, nvrkit::kCpuSse2, nvrkit::kCpuSse2 | nvrkit::kCpuSsse3,
                             nvrkit::kCpuSse2 | nvrkit::kCpuSsse3 | nvrkit::kCpuAvx2};
  for (uint32_t level : levels) {
    cpu_limit_features(level);
    EXPECT_EQ(all & level, cpu_features()) << level;
    EXPECT_FALSE(cpu_has(nvrkit::kCpuAvx512Vbmi)) << level;
  }
  // Lifting the limit must bring back exactly the starting mask, and it keeps the last narrow
  // level from leaking into later tests.
  cpu_limit_features(~0u);
  EXPECT_EQ(all, cpu_features());
  EXPECT_EQ(all & cpu_detected_features(), all);
}

TEST(CpuFeatures, EnvironmentSwitchKeepsTheLibraryOffAvx512) {
  char self[PATH_MAX];
  // readlink does not write a terminating zero, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (bool off : {false, true}) {
    // env -u removes an inherited switch, which would otherwise spoil the "switch unset" round.
    const std::string cmd = std::string("env -u NVRKIT_CPU_NO_AVX512 NVRKIT_CPU_TEST_CHILD=1 ") +
                            (off ? "NVRKIT_CPU_NO_AVX512=1 " : "") + "'" + self + "'";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, child);
    unsigned seen = 0, detected = 0;
    const int got = std::fscanf(child, "%u %u", &seen, &detected);
    // The child is reaped before its output is judged, because a failed ASSERT leaves the function
    // at once.
    ASSERT_EQ(0, pclose(child));
    ASSERT_EQ(2, got);
    EXPECT_EQ(cpu_detected_features(), detected);
    const uint32_t want = off ? detected & ~static_cast<uint32_t>(nvrkit::kCpuAvx512Vbmi) : detected;
    EXPECT_EQ(want, seen) << (off ? "switch set" : "switch unset");
  }
}

}  // namespace
