// The searches behind CString::Find, each variant on its own and through
// Find held to its level, against a plain model of the C-string view
// (std::string::find up to the first NUL). A variant the machine cannot run
// is skipped, named.
#include "collections/cstring_find.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "nvrkit/cstring.h"

namespace {

int model_find(const std::string& t, const std::string& needle, int start) {
  if (start < 0 || static_cast<size_t>(start) > t.size()) return -1;
  if (needle.empty()) return start;
  const std::string view = t.substr(0, t.find('\0'));
  if (static_cast<size_t>(start) > view.size()) return -1;
  size_t at = view.find(needle, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

class FindPath : public testing::TestWithParam<const nvrkit::find::Variant*> {
 protected:
  void SetUp() override {
    if (!nvrkit::cpu_has(GetParam()->needs)) {
      GTEST_SKIP()
          << "Find variant " << GetParam()->name
          << " not available here (processor, operating system, NVRKIT_CPU_NO_AVX512 or NVRKIT_CPU_NO_NEON)";
    }
  }
  void TearDown() override { nvrkit::cpu_limit_features(~0u); }

  // The variant alone, over the text from `start` (the model's answer when
  // a NUL stands before the start is Find's own business, checked below).
  int kernel(const std::string& t, const std::string& needle, int start) const {
    const char* text = t.c_str();
    const char* hit = GetParam()->search(text + start, text + t.size(), needle.c_str(), needle.size());
    return hit == nullptr ? -1 : static_cast<int>(hit - text);
  }

  // The public call with the features limited to the variant's level.
  int find(const std::string& t, const std::string& needle, int start) const {
    CString s;
    s.strText = t;
    nvrkit::cpu_limit_features(GetParam()->needs);
    int got = s.Find(needle.c_str(), start);
    nvrkit::cpu_limit_features(~0u);
    return got;
  }

  // Both agree with the model; the kernel only where its contract applies.
  void check(const std::string& t, const std::string& needle, int start, const std::string& what) const {
    const int want = model_find(t, needle, start);
    EXPECT_EQ(want, find(t, needle, start)) << what;
    const bool nul_before = memchr(t.data(), '\0', static_cast<size_t>(start)) != nullptr;
    if (!needle.empty() && !nul_before) {
      EXPECT_EQ(want, kernel(t, needle, start)) << what << " (variant alone)";
    }
  }
};

std::string with_nul(const char* s, size_t n) { return std::string(s, n); }

// The cases of the public table and of the embedded-NUL table, on every path.
TEST_P(FindPath, TablesOfCases) {
  struct {
    std::string text;
    const char* needle;
    int start;
  } const cases[] = {
      {"abcb", "b", 0},
      {"abcb", "b", 2},
      {"abcb", "x", 0},
      {"abcb", "cb", 0},
      {"abcb", "bcbx", 0},
      {"abcb", "b", 4},
      {"", "a", 0},
      {with_nul("ab\0cab", 6), "a", 0},
      {with_nul("ab\0cab", 6), "c", 0},
      {with_nul("ab\0cab", 6), "ab", 1},
      {with_nul("ab\0cab", 6), "cab", 0},
      {with_nul("ab\0cab", 6), "a", 3},
      {with_nul("\0abc", 4), "a", 0},
      {with_nul("abc\0", 4), "bc", 1},
      {with_nul("xy\0\0xy", 6), "y", 2},
  };
  for (const auto& c : cases)
    check(c.text, c.needle, c.start, std::string("'") + c.needle + "' from " + std::to_string(c.start));
}

// Random texts over a small alphabet (many near matches, now and then a
// NUL) at every length up to a few vector blocks and beyond, needles cut
// from the text or made up, of lengths around the block sizes.
TEST_P(FindPath, AgreesWithTheModelOnRandomTexts) {
  std::mt19937 rng(20261224);
  const size_t needle_lengths[] = {1, 2, 3, 5, 31, 32, 33, 63, 64, 65, 100};
  for (size_t len = 0; len <= 700; len += (len < 300 ? 1 : 37)) {
    for (int round = 0; round < 4; ++round) {
      std::string t(len, 'a');
      const int alphabet = round < 2 ? 2 : 4;
      for (char& ch : t) ch = static_cast<char>('a' + rng() % alphabet);
      if (round == 1 && len > 0) t[rng() % len] = '\0';
      for (size_t n : needle_lengths) {
        std::string needle;
        if (len >= n && rng() % 2 == 0) {
          needle = t.substr(rng() % (len - n + 1), n);
          if (needle.find('\0') != std::string::npos) continue;
        } else {
          for (size_t i = 0; i < n; ++i) needle += static_cast<char>('a' + rng() % alphabet);
        }
        const int start = len == 0 ? 0 : static_cast<int>(rng() % (len + 1));
        check(t, needle, start,
              "len " + std::to_string(len) + " needle " + needle + " from " + std::to_string(start));
        check(t, needle, 0, "len " + std::to_string(len) + " needle " + needle);
      }
    }
  }
}

// Texts where the needle's first byte, or first and last, stand everywhere:
// the first stage hands over to the two-byte filter, and that to memmem.
TEST_P(FindPath, NearMatchesHandOverAndStillFindTheFirst) {
  const std::string run(3000, 'a');
  for (size_t n : {3, 40, 64, 65, 200}) {
    const std::string near = std::string(n - 1, 'a') + "b";
    const std::string both = "a" + std::string(n - 2, 'b') + "a";
    check(run + near, near, 0, "first byte everywhere, n " + std::to_string(n));
    check(run + near + run + near, near, 7, "first byte everywhere, twice, n " + std::to_string(n));
    check(run + std::string(1, '\0') + near, near, 0, "a NUL before the only match, n " + std::to_string(n));
    std::string spaced;
    while (spaced.size() < 3000) spaced += "a" + std::string(n - 2, 'b') + "c ";
    check(spaced + both, both, 0, "first and last byte everywhere, n " + std::to_string(n));
    check(spaced + std::string(1, '\0') + both, both, 0,
          "a NUL after the near matches, n " + std::to_string(n));
  }
}

// A text ending at the last byte before an inaccessible page, or starting
// at the first byte after one: a load past the terminator or before the
// start would fault.
TEST_P(FindPath, ReadsNothingOutsideTheText) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* area =
      static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, area);
  ASSERT_EQ(0, mprotect(area, page, PROT_NONE));
  ASSERT_EQ(0, mprotect(area + 2 * page, page, PROT_NONE));
  char* const body = area + page;
  for (size_t len : {0, 1, 5, 31, 32, 63, 64, 65, 127, 255, 256, 300, 1000}) {
    for (const char* needle : {"q", "xq", "abq", "zz"}) {
      const size_t n = strlen(needle);
      // At the end of the page: the terminator is its last byte.
      char* text = body + page - 1 - len;
      memset(text, 'x', len);
      text[len] = '\0';
      if (len >= n) memcpy(text + len - n, needle, n);
      const char* hit = GetParam()->search(text, text + len, needle, n);
      EXPECT_EQ(len >= n ? text + len - n : nullptr, hit) << "at the page end, len " << len << " " << needle;
      // At the start of the page.
      text = body;
      memset(text, 'x', len);
      text[len] = '\0';
      if (len >= n) memcpy(text, needle, n);
      hit = GetParam()->search(text, text + len, needle, n);
      EXPECT_EQ(len >= n ? text : nullptr, hit) << "at the page start, len " << len << " " << needle;
    }
  }
  munmap(area, 3 * page);
}

std::vector<const nvrkit::find::Variant*> variants() {
  std::vector<const nvrkit::find::Variant*> out;
  for (const nvrkit::find::Variant& v : nvrkit::find::kVariants) out.push_back(&v);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Variants, FindPath, testing::ValuesIn(variants()),
                         [](const testing::TestParamInfo<const nvrkit::find::Variant*>& info) {
                           return std::string(info.param->name);
                         });

// The dispatcher follows the features it is allowed, level by level.
TEST(FindDispatch, TakesTheWidestAllowedVariant) {
  for (const nvrkit::find::Variant& v : nvrkit::find::kVariants) {
    if (!nvrkit::cpu_has(v.needs)) continue;
    nvrkit::cpu_limit_features(v.needs);
    const char* chosen = nvrkit::find::best_variant().name;
    nvrkit::cpu_limit_features(~0u);
    EXPECT_STREQ(v.name, chosen);
  }
}

}  // namespace
