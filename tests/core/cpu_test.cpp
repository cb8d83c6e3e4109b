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
#include <vector>

#include "support/emulator.h"

namespace {

using nvrkit::cpu_detected_features;
using nvrkit::cpu_features;
using nvrkit::cpu_has;
using nvrkit::cpu_limit_features;

// Started again by EnvironmentSwitchesKeepTheLibraryOffTheirPaths, the
// binary prints what the library sees and ends before any test runs.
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
// also saves the extension's register state ("flags" on x86, "Features" on
// ARM).
std::set<std::string> cpuinfo_flags(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  return {};
}

struct Expected {
  uint32_t bit;
  std::vector<const char*> names;  // all of them listed: the bit is set
};

TEST(CpuFeatures, DetectionAgreesWithTheKernel) {
#if defined(__x86_64__)
  const std::string key = "flags";
  const Expected cases[] = {
      {nvrkit::kCpuSse2, {"sse2"}},
      {nvrkit::kCpuSsse3, {"sse2", "ssse3"}},
      {nvrkit::kCpuAvx2, {"sse2", "ssse3", "avx", "avx2"}},
      {nvrkit::kCpuAvx512Vbmi, {"avx2", "avx512f", "avx512bw", "avx512vl", "avx512vbmi"}},
  };
#elif defined(__aarch64__)
  const std::string key = "Features";
  const Expected cases[] = {{nvrkit::kCpuNeon, {"asimd"}}};
#elif defined(__arm__)
  const std::string key = "Features";
  const Expected cases[] = {{nvrkit::kCpuNeon, {"neon"}}};
#else
  GTEST_SKIP() << "no feature bits are defined for this processor";
  const std::string key;
  const Expected cases[] = {{0, {}}};
#endif
  const std::set<std::string> flags = cpuinfo_flags(key);
  if (flags.empty()) {
    GTEST_SKIP() << "/proc/cpuinfo has no '" << key << "' line"
                 << (nvrtest::emulator().empty() ? "" : " (under the emulator it is the build machine's)");
  }
  for (const auto& c : cases) {
    bool listed = true;
    for (const char* n : c.names) listed = listed && flags.count(n) != 0;
    EXPECT_EQ(listed, (cpu_detected_features() & c.bit) != 0) << nvrkit::cpu_feature_name(c.bit);
  }
}

// The widest level of this processor family, which no narrower limit lets in.
#if defined(__aarch64__) || defined(__arm__)
constexpr uint32_t kWidest = nvrkit::kCpuNeon;
#else
constexpr uint32_t kWidest = nvrkit::kCpuAvx512Vbmi;
#endif

TEST(CpuFeatures, LimitNarrowsAndLifts) {
  const uint32_t all = cpu_features();
  const uint32_t levels[] = {0u, nvrkit::kCpuSse2, nvrkit::kCpuSse2 | nvrkit::kCpuSsse3,
                             nvrkit::kCpuSse2 | nvrkit::kCpuSsse3 | nvrkit::kCpuAvx2};
  for (uint32_t level : levels) {
    cpu_limit_features(level);
    EXPECT_EQ(all & level, cpu_features()) << level;
    EXPECT_FALSE(cpu_has(kWidest)) << level;
  }
  cpu_limit_features(~0u);
  EXPECT_EQ(all, cpu_features());
  EXPECT_EQ(all & cpu_detected_features(), all);
}

// Each switch, set before the first call, takes its own bit away and no
// other, on every processor (where the bit is never detected, nothing).
TEST(CpuFeatures, EnvironmentSwitchesKeepTheLibraryOffTheirPaths) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const struct {
    const char* variable;
    uint32_t bit;
  } switches[] = {{"NVRKIT_CPU_NO_AVX512", nvrkit::kCpuAvx512Vbmi}, {"NVRKIT_CPU_NO_NEON", nvrkit::kCpuNeon}};
  for (const auto& sw : switches) {
    for (bool off : {false, true}) {
      const std::string cmd =
          std::string("env -u NVRKIT_CPU_NO_AVX512 -u NVRKIT_CPU_NO_NEON NVRKIT_CPU_TEST_CHILD=1 ") +
          (off ? std::string(sw.variable) + "=1 " : "") +
          nvrtest::target_program("'" + std::string(self) + "'");
      FILE* child = popen(cmd.c_str(), "r");
      ASSERT_NE(nullptr, child);
      unsigned seen = 0, detected = 0;
      const int got = std::fscanf(child, "%u %u", &seen, &detected);
      ASSERT_EQ(0, pclose(child)) << cmd;
      ASSERT_EQ(2, got) << cmd;
      EXPECT_EQ(cpu_detected_features(), detected);
      const uint32_t want = off ? detected & ~sw.bit : detected;
      EXPECT_EQ(want, seen) << sw.variable << (off ? " set" : " unset");
    }
  }
}

}  // namespace
