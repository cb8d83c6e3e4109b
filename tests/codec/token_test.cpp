/*
 * Tests the splitting of fields, the signing of "name=value" text with a seed and token, and the
 * check of such text. The seed depends on the clock, so this program supplies its own time()
 * driven by fake_now, and the expected seed and token are computed here with srand(), rand() and
 * OpenSSL. The DataToken fixture pins the clock before each test and afterwards restores the real
 * clock and the default key, both of which are shared by the whole process. Its helpers tokened()
 * and legal() wrap the two library calls and also check that the input text is left unchanged.
 */
#include "nvrkit/token.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// The library's clock, under the test's control: with fake_now at -1 the
// real time is given. Default visibility, so that libnvrkit binds to it.
static std::atomic<long long> fake_now{-1};

extern "C" __attribute__((visibility("default"))) time_t time(time_t* t) noexcept {
  long long v = fake_now.load();
  if (v < 0) {
    // The real time comes from clock_gettime(), since a call to time() here would come back to
    // this function.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = ts.tv_sec;
  }
  if (t != nullptr) *t = static_cast<time_t>(v);
  return static_cast<time_t>(v);
}

namespace {

// The documented default key.
const char kDefaultKey[] = "nvrk";

std::string hex_upper(unsigned value) {
  char buf[16];
  // No leading zeros: 10 gives "A", 171 gives "AB" and 0 gives "0". Seeds and digest bytes share
  // this form, so a token has between 16 and 32 characters.
  std::snprintf(buf, sizeof buf, "%X", value);
  return buf;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Each digest byte as "%X", computed with OpenSSL.
std::string token_for(const std::string& data_fields, const std::string& seed, const std::string& key) {
  // The order matters: data fields without their "&", then the seed text, then the key. Callers
  // must already have left out the separators and any old seed or token field.
  const std::string input = data_fields + seed + key;
  unsigned char d[16];
  MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  std::string t;
  for (unsigned char b : d) t += hex_upper(b);
  return t;
}
#pragma GCC diagnostic pop

// The seed text GetDataWithToken draws at time `when`.
std::string seed_at(long long when) {
  // This reseeds the process's own rand(), so a test that watches that sequence must call srand()
  // again afterwards. The cast keeps the low 32 bits of the time: 4294967296 + 5 seeds with 5.
  srand(static_cast<unsigned>(when));
  return hex_upper(static_cast<unsigned>(rand()));
}

class DataToken : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = 1700000000; }
  void TearDown() override {
    // Undone here rather than in the tests, so that a test that stops early does not pass its
    // clock or key on to the next one.
    fake_now = -1;
    ASSERT_TRUE(SetDataTokenKey(kDefaultKey));
  }

  static std::string tokened(const std::string& data) {
    // The added text takes at most 54 characters: "&seed=" with 8 digits, "&token=" with 32, and
    // the terminator. The zero fill makes the result an empty string if the call fails without
    // writing.
    std::vector<char> out(data.size() + 128, '\0');
    std::string copy = data;
    EXPECT_TRUE(GetDataWithToken(&copy[0], out.data(), static_cast<unsigned>(out.size()))) << data;
    EXPECT_EQ(data, copy) << "data must not change";
    return out.data();
  }

  static bool legal(std::string text) {
    // The check takes a writable pointer, so it gets a copy that can be compared with the original
    // afterwards.
    std::string copy = text;
    bool ok = IsDataWithTokenLegal(&copy[0]);
    EXPECT_EQ(text, copy) << "data must not change";
    return ok;
  }
};

TEST(Tokenize, SplitsAtEveryDelimiter) {
  const struct {
    std::string str, delims;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", "&", {""}},
      {"a", "&", {"a"}},
      {"a=1&b=2", "&", {"a=1", "b=2"}},
      {"&a&&b&", "&", {"", "a", "", "b", ""}},
      {"&", "&", {"", ""}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"a&b", "", {"a&b"}},
  };
  // Every delimiter character cuts, so n of them give n + 1 pieces, empty ones included: "&a&&b&"
  // has four and gives five. The second argument is a set of characters, not a separator string.
  for (const auto& c : cases) EXPECT_EQ(c.pieces, Tokenize(c.str, c.delims)) << '"' << c.str << '"';
}

TEST_F(DataToken, ProducesTheExactText) {
  const std::string seed = seed_at(fake_now);
  const struct {
    std::string data, fields_out, digested;
  } cases[] = {
      {"a=1", "a=1&", "a=1"},
      {"ch=3&cmd=start&user=admin", "ch=3&cmd=start&user=admin&", "ch=3cmd=startuser=admin"},
      {"a=1&&b=2", "a=1&&b=2&", "a=1b=2"},
      {"&x&", "&x&&", "x"},
      {"a=1&seed=77&b=2&token=ABC", "a=1&b=2&", "a=1b=2"},
      {"seedling=1&tokens", "seedling=1&tokens&", "seedling=1tokens"},
      {"seed&token", "seed&token&", "seedtoken"},
  };
  for (const auto& c : cases) {
    // Each field goes out followed by "&", even an empty one, while the digest takes the fields
    // without it. Old "seed=" and "token=" fields are dropped from both; names that merely start
    // that way, or lack the "=", count as data.
    EXPECT_EQ(c.fields_out + "seed=" + seed + "&token=" + token_for(c.digested, seed, kDefaultKey),
              tokened(c.data))
        << c.data;
  }
}

TEST_F(DataToken, OutputIsAcceptedByTheCheck) {
  for (const char* data : {"a=1", "ch=3&cmd=start&user=admin", "a=1&&b=2&", "&&x=1", "a=1&seed=5&token=FF"}) {
    const std::string text = tokened(data);
    EXPECT_TRUE(legal(text)) << text;
    // Tokening the tokened text replaces its seed and token.
    const std::string again = tokened(text);
    // The texts can only be equal because the clock is pinned: the same second gives the same
    // seed, and the old seed and token are removed before new ones are added.
    EXPECT_EQ(text, again);
    EXPECT_TRUE(legal(again));
  }
}

TEST_F(DataToken, SeedFollowsTheSecond) {
  const std::string first = tokened("a=1&b=2");
  EXPECT_EQ(first, tokened("a=1&b=2"));
  fake_now = fake_now + 1;
  const std::string next = tokened("a=1&b=2");
  EXPECT_NE(first, next);
  EXPECT_TRUE(legal(next));
  // The real clock: two calls in the same second agree.
  fake_now = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = std::time(nullptr);
    const std::string x = tokened("a=1"), y = tokened("a=1");
    // If the second changed between the two readings, the calls may have drawn different seeds, so
    // the attempt is discarded. The first attempt within one second decides the test.
    if (std::time(nullptr) != before) continue;
    EXPECT_EQ(x, y);
    return;
  }
  FAIL() << "the clock moved during every attempt";
}

// The seed is what glibc's srand(t); rand() gives, over the whole range of
// clock values, yet the process's own rand() sequence runs on undisturbed.
TEST_F(DataToken, SeedMatchesTheCLibraryWithoutResettingItsSequence) {
  for (long long when : {0LL, 1LL, 1700000000LL, 2147483647LL, 4294967295LL, 4294967296LL + 5}) {
    SCOPED_TRACE(when);
    fake_now = when;
    // Has to come before srand(42), since seed_at() reseeds the sequence that is about to be
    // watched.
    const std::string seed = seed_at(when);  // glibc's own srand/rand
    srand(42);
    const int first = rand();
    const std::string text = tokened("a=1&b=2");
    const int second = rand();
    // Replays the sequence without the library call in between. Had GetDataWithToken drawn from or
    // reseeded the shared generator, the second number would differ from the one drawn after it.
    srand(42);
    EXPECT_EQ(first, rand());
    EXPECT_EQ(second, rand()) << "GetDataWithToken reseeded the process's rand()";
    EXPECT_EQ("a=1&b=2&seed=" + seed + "&token=" + token_for("a=1b=2", seed, kDefaultKey), text);
  }
}

TEST_F(DataToken, NothingToTokenLeavesTheBufferUntouched) {
  for (const char* data : {"", "&", "&&&", "seed=12&token=AB", "token=&seed=", "seed=1&&token=2&"}) {
    char out[64];
    // A known fill shows any write at all, even a partial one before the call gave up. With no
    // terminator in it, the buffer has to be compared by explicit length.
    std::memset(out, '#', sizeof out);
    std::string copy = data;
    EXPECT_FALSE(GetDataWithToken(&copy[0], out, sizeof out)) << '"' << data << '"';
    EXPECT_EQ(std::string(sizeof out, '#'), std::string(out, sizeof out)) << '"' << data << '"';
  }
}

TEST_F(DataToken, BufferMustHoldTheTerminator) {
  const std::string text = tokened("cam=1&mode=live");
  std::string data = "cam=1&mode=live";
  std::vector<char> out(text.size() + 8, '#');
  // The size given is one short, with room for the text but not its NUL. The vector really is
  // larger, so a write past the stated size would land in the '#' fill and be seen.
  EXPECT_FALSE(GetDataWithToken(&data[0], out.data(), static_cast<unsigned>(text.size())));
  EXPECT_EQ(std::string(out.size(), '#'), std::string(out.begin(), out.end()));
  EXPECT_FALSE(GetDataWithToken(&data[0], out.data(), 0));
  ASSERT_TRUE(GetDataWithToken(&data[0], out.data(), static_cast<unsigned>(text.size() + 1)));
  EXPECT_EQ(text, std::string(out.data()));
  EXPECT_EQ('\0', out[text.size()]);
  // The byte after the terminator keeps its fill: with size() + 1, the smallest size that
  // succeeds, nothing is written beyond it.
  EXPECT_EQ('#', out[text.size() + 1]);
}

TEST_F(DataToken, AnyChangedCharacterFailsTheCheck) {
  const std::string text = tokened("ch=3&cmd=start&user=admin");
  ASSERT_TRUE(legal(text));
  for (size_t i = 0; i < text.size(); ++i) {
    // Three replacements per position: a neighbouring character, a separator that splits a field,
    // and a digit. One equal to the original is skipped, because the text would still be valid.
    for (char repl : {static_cast<char>(text[i] == 'z' ? 'y' : text[i] + 1), '&', '0'}) {
      if (repl == text[i]) continue;
      std::string t = text;
      t[i] = repl;
      EXPECT_FALSE(legal(t)) << t;
    }
  }
  // Fields cut off or missing.
  EXPECT_FALSE(legal(text.substr(0, text.size() - 1)));
  EXPECT_FALSE(legal(text + "0"));
}

TEST_F(DataToken, WhatTheCheckLooksAt) {
  const std::string seed = seed_at(fake_now);
  // The digest input is the data fields joined in order of appearance, so "ab=1&cd=2" is signed as
  // "ab=1cd=2". The table below varies the text around this one token.
  const std::string token = token_for("ab=1cd=2", seed, kDefaultKey);
  const std::string s = "seed=" + seed, t = "token=" + token;
  const struct {
    std::string text;
    bool legal;
  } cases[] = {
      {"ab=1&cd=2&" + s + "&" + t, true},
      {s + "&" + t + "&ab=1&cd=2", true},
      {"ab=1&" + t + "&cd=2&" + s, true},
      {"ab=1c&d=2&" + s + "&" + t, true},                  // "&" moved inside the data
      {"&&ab=1&&cd=2&&" + s + "&" + t + "&", true},        // empty fields add nothing
      {"ab=1&cd=2&seed=0&" + s + "&token=00&" + t, true},  // later fields win
      {"cd=2&ab=1&" + s + "&" + t, false},                 // data fields swapped
      {"ab=1&cd=2&" + t, false},                           // no seed
      {"ab=1&cd=2&seed=&" + t, false},                     // bare seed
      {"ab=1&cd=2&" + s, false},                           // no token
      {"ab=1&cd=2&" + s + "&token=", false},               // bare token
      {"ab=1&cd=2&" + t + "&" + s + "&seed=0", false},     // a later seed replaces the right one
      {"&&" + s + "&" + t, false},                         // no data
  };
  for (const auto& c : cases) EXPECT_EQ(c.legal, legal(c.text)) << c.text;

  // The seed value is used as it stands, whatever it holds.
  const std::string odd = "zz!=x";
  EXPECT_TRUE(legal("ab=1&seed=" + odd + "&token=" + token_for("ab=1", odd, kDefaultKey)));
}

// The digest text is "%X" per byte: upper case and no zero padding, so the
// common lower-case or two-digit forms of the same digest are refused.
TEST_F(DataToken, TokenMustBeUpperCaseUnpaddedHex) {
  bool saw_letter = false, saw_small_byte = false;
  // Not every digest has both a letter and a byte below 16, so the clock steps forward until both
  // kinds have turned up, for at most 200 seconds.
  for (long long when = 1700000000; when < 1700000200 && !(saw_letter && saw_small_byte); ++when) {
    fake_now = when;
    const std::string seed = seed_at(when);
    const std::string input = "a=1" + seed + kDefaultKey;
    unsigned char d[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
#pragma GCC diagnostic pop
    std::string lower, padded;
    bool small = false;
    for (unsigned char b : d) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%x", b);
      lower += buf;
      std::snprintf(buf, sizeof buf, "%02X", b);
      padded += buf;
      small = small || b < 16;
    }
    const std::string text = tokened("a=1");
    ASSERT_TRUE(legal(text));
    const std::string prefix = "a=1&seed=" + seed + "&token=";
    ASSERT_EQ(prefix + token_for("a=1", seed, kDefaultKey), text);
    // The lower-case form differs only if some digit is a letter; otherwise it is the correct
    // token and would be accepted.
    if (lower != token_for("a=1", seed, kDefaultKey)) {
      saw_letter = true;
      EXPECT_FALSE(legal(prefix + lower));
    }
    // Padding changes the text only for bytes below 16: 10 is "A" in the token but "0A" here.
    // Without such a byte the padded form is the token itself.
    if (small) {
      saw_small_byte = true;
      EXPECT_EQ(32u, padded.size());
      EXPECT_FALSE(legal(prefix + padded));
    }
  }
  // Guards against a run in which the refusals above were never tried.
  EXPECT_TRUE(saw_letter && saw_small_byte);
}

TEST_F(DataToken, KeyIsAProcessSetting) {
  const std::string with_default = tokened("a=1&b=2");
  ASSERT_TRUE(SetDataTokenKey("Q7#z"));
  // The check uses the key set at the time of the call, so text signed under the earlier key stops
  // passing at once and passes again when that key returns.
  EXPECT_FALSE(legal(with_default));
  const std::string seed = seed_at(fake_now);
  const std::string with_new = tokened("a=1&b=2");
  EXPECT_EQ("a=1&b=2&seed=" + seed + "&token=" + token_for("a=1b=2", seed, "Q7#z"), with_new);
  EXPECT_TRUE(legal(with_new));

  // Anything but four ASCII characters is refused and the key stays.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "abc", "abcde", "ab\x80z"}) {
    EXPECT_FALSE(SetDataTokenKey(bad)) << (bad ? bad : "null");
  }
  EXPECT_TRUE(legal(with_new));
  ASSERT_TRUE(SetDataTokenKey(kDefaultKey));
  EXPECT_TRUE(legal(with_default));
}

}  // namespace
