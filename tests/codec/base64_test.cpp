/*
 * Checks the Base64 encoder and decoder against two independent yardsticks: OpenSSL for encoding
 * and a slow bit-by-bit reader for lenient decoding. Parameterised tests take one path at a time,
 * and codecs() turns it into callable encode and decode pairs, so the same tables run on the
 * public calls and on each variant's kernel. The feature limit set through cpu_limit_features() is
 * state shared by these calls, so code that narrows it lifts it again with ~0u before results are
 * compared. Dispatch and the appending behaviour of the public calls have tests of their own.
 */
#include "nvrkit/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec/base64_kernels.h"
#include "core/cpu.h"

namespace {

// A character's index is its six-bit value, so 'A' is 0 and '/' is 63; reference_decode relies on
// this order.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Passes an explicit length, so NUL bytes are encoded like others, and starts from an empty string
// because the public call appends.
std::string encode(const std::string& bytes) {
  std::string out;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                out);
  return out;
}

std::string decode(const std::string& text) {
  std::string out;
  b64_decode_v2(text, out);
  return out;
}

// The seed fixes the content, so a failing length or position can be reproduced.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string openssl_encode(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out, hence the
  // extra byte and the resize below. For 4 bytes the buffer holds 4 * 2 + 1 = 9 and n is 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A deliberately plain reader of the lenient format, bit by bit, as the
// oracle for the table-driven and vector decoders.
std::string reference_decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    // strchr would match the alphabet's own terminator, so a NUL has to be ruled out first to
    // count as foreign.
    const char* p = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    if (p == nullptr) break;
    bits = (bits << 6) | static_cast<uint32_t>(p - kAlphabet);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      // The cast keeps the low eight bits and drops those already emitted. For "Zg", 25 and 32
      // give bits = 1632 and nbits = 12; 1632 >> 4 is 102, 'f', and the four bits left over are
      // never written.
      out.push_back(static_cast<char>(bits >> nbits));
    }
  }
  return out;
}

// The tables run once per path: the public calls as dispatched, and for each
// variant its kernel alone and the public calls held to its level with
// cpu_limit_features(). A variant the machine cannot run is skipped, named.
struct Codec {
  std::string name;
  std::function<std::string(const std::string&)> enc;
  std::function<std::string(const std::string&)> dec;
};

// The public calls with the features limited to `allowed` for the call.
template <typename F>
auto limited(uint32_t allowed, F f) {
  return [allowed, f](const std::string& s) {
    nvrkit::cpu_limit_features(allowed);
    std::string out = f(s);
    nvrkit::cpu_limit_features(~0u);
    return out;
  };
}

struct Path {
  std::string name;
  const nvrkit::b64::Variant* variant;  // null: the public calls as dispatched
  friend void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }
};

std::vector<Path> paths() {
  std::vector<Path> out{{"public", nullptr}};
  // Iterates by reference so that &k points into kVariants itself and stays valid after the loop.
  for (const nvrkit::b64::Variant& k : nvrkit::b64::kVariants) out.push_back({k.name, &k});
  return out;
}

class Base64Path : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    const nvrkit::b64::Variant* k = GetParam().variant;
    // Skipping in SetUp keeps the test body from running, so the kernel's instructions are never
    // executed on a machine without them.
    if (k != nullptr && !nvrkit::cpu_has(k->needs)) {
      GTEST_SKIP()
          << "Base64 variant " << k->name
          << " not available here (processor, operating system, NVRKIT_CPU_NO_AVX512 or NVRKIT_CPU_NO_NEON)";
    }
  }

  std::vector<Codec> codecs() const {
    const nvrkit::b64::Variant* k = GetParam().variant;
    if (k == nullptr) return {{"public", encode, decode}};
    auto enc = [f = k->encode](const std::string& b) {
      // The string keeps the full encoded_size() length whatever the kernel does, so a wrong size
      // shows up as a mismatch with the expected text.
      std::string out(nvrkit::b64::encoded_size(b.size()), '\0');
      f(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &out[0]);
      return out;
    };
    auto dec = [f = k->decode](const std::string& t) {
      std::string out(nvrkit::b64::decode_room(t.size()), '\0');
      // decode_room() only sizes the buffer; the count the kernel returns decides how many bytes
      // remain.
      out.resize(f(t.data(), t.size(), reinterpret_cast<uint8_t*>(&out[0])));
      return out;
    };
    return {
        {k->name, enc, dec},
        {std::string("public limited to ") + k->name, limited(k->needs, encode), limited(k->needs, decode)}};
  }
};

// The dispatcher follows the features it is allowed, level by level.
TEST(Base64, DispatchTakesTheWidestAllowedVariant) {
  for (const nvrkit::b64::Variant& k : nvrkit::b64::kVariants) {
    if (!nvrkit::cpu_has(k.needs)) continue;
    nvrkit::cpu_limit_features(k.needs);
    const char* chosen = nvrkit::b64::best_variant().name;
    nvrkit::cpu_limit_features(~0u);
    EXPECT_STREQ(k.name, chosen);
  }
}

TEST_P(Base64Path, StandardVectors) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& codec : codecs()) {
    for (const auto& c : cases) {
      EXPECT_EQ(c.text, codec.enc(c.bytes)) << codec.name << " encoding \"" << c.bytes << "\"";
      EXPECT_EQ(c.bytes, codec.dec(c.text)) << codec.name << " decoding \"" << c.text << "\"";
    }
  }
}

TEST(Base64, EncodesEveryByteValueByCount) {
  // The explicit 4 keeps the NULs, which a plain literal conversion would cut at the first one.
  const std::string bytes("\0\xff\x80\0", 4);
  EXPECT_EQ("AP+AAA==", encode(bytes));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(openssl_encode(all), encode(all));
  EXPECT_EQ(all, decode(encode(all)));
}

TEST(Base64, AppendsAndReturnsTheWholeLength) {
  std::string out = "Basic ";
  // The result counts what was there before: 6 characters of prefix plus 12 for 7 bytes, in three
  // groups, make 18.
  EXPECT_EQ(18, b64_encode_v2(reinterpret_cast<const unsigned char*>("user:pw"), 7, out));
  EXPECT_EQ("Basic dXNlcjpwdw==", out);
  EXPECT_EQ(18, b64_encode_v2(reinterpret_cast<const unsigned char*>(""), 0, out));
  EXPECT_EQ("Basic dXNlcjpwdw==", out);

  std::string bytes = "head:";
  EXPECT_EQ(11, b64_decode_v2("Zm9vYmFy", bytes));
  EXPECT_EQ("head:foobar", bytes);
  EXPECT_EQ(11, b64_decode_v2("", bytes));
  // The foreign first character stops decoding at once, so nothing is appended and the old length
  // comes back.
  EXPECT_EQ(11, b64_decode_v2("!Zm9v", bytes));
  EXPECT_EQ("head:foobar", bytes);
}

// Where the reader is more forgiving than a strict codec.
TEST_P(Base64Path, LenientDecoding) {
  const struct {
    const char* what;
    // Held as std::string so the case with an embedded NUL keeps its 9 characters.
    std::string text;
    std::string bytes;
  } cases[] = {
      {"stops at the first padding sign", "Zm8=Zm9v", "fo"},
      {"two padded groups give the first only", "Zg==Zm8=", "f"},
      {"padding alone", "====", ""},
      {"line break ends the text", "Zm9v\nYmFy", "foo"},
      {"blank ends the text", "Zm9v YmFy", "foo"},
      {"carriage return ends the text", "Zm9vYmFy\r\n", "foobar"},
      {"unpadded pair gives one byte", "Zm9vYg", "foob"},
      {"unpadded triple gives two bytes", "Zm9vYmE", "fooba"},
      {"lone trailing character adds nothing", "Zm9vY", "foo"},
      {"single character adds nothing", "Z", ""},
      {"spare bits need not be zero", "Zh", "f"},
      {"spare bits need not be zero in a triple", "Zm9", "fo"},
      {"foreign first character", "@Zm9v", ""},
      {"URL-safe alphabet is foreign", "Zm9v-_8", "foo"},
      {"byte above 127 ends the text", "Zm9v\x80YmFy", "foo"},
      {"NUL ends the text", std::string("Zm9v\0YmFy", 9), "foo"},
      {"stop inside a group keeps the pending pair", "Zm9vYm.Fy", "foob"},
  };
  for (const auto& codec : codecs()) {
    for (const auto& c : cases) {
      EXPECT_EQ(c.bytes, codec.dec(c.text)) << codec.name << ": " << c.what;
      // Checks the oracle against the same table, since the block position test below trusts it
      // alone.
      EXPECT_EQ(reference_decode(c.text), c.bytes) << "oracle: " << c.what;
    }
  }
}

TEST_P(Base64Path, AgreesWithOpenSslAndRoundTripsAtEveryLength) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // The last three lengths leave remainders 1, 2 and 0 modulo 3, so each kind of ending is met
  // after a long run.
  for (size_t n : {4095u, 65536u, 1048576u, 1048577u, 1048578u}) lengths.push_back(n);
  for (const auto& codec : codecs()) {
    for (size_t n : lengths) {
      const std::string bytes = random_bytes(n, static_cast<uint32_t>(n));
      const std::string text = codec.enc(bytes);
      ASSERT_EQ(openssl_encode(bytes), text) << codec.name << " length " << n;
      ASSERT_EQ(bytes, codec.dec(text)) << codec.name << " length " << n;
      // Without the padding the same bytes come back.
      ASSERT_EQ(bytes, codec.dec(text.substr(0, text.find('=')))) << codec.name << " length " << n;
    }
  }
}

// Every byte value at every position of three 64-character vector blocks
// (six 32-character ones) either continues the text or ends it exactly there.
TEST_P(Base64Path, EveryCharacterAtEveryBlockPositionStopsExactly) {
  // 144 is a multiple of 3, so the text has no padding and only the replaced character can end it
  // early.
  const std::string text = encode(random_bytes(144, 7));  // 192 characters
  const std::vector<Codec> all = codecs();
  for (int c = 0; c < 256; ++c) {
    for (size_t p = 0; p < text.size(); ++p) {
      std::string t = text;
      t[p] = static_cast<char>(c);
      // A foreign character at position 5 leaves five usable ones, 30 bits, so three bytes are
      // wanted.
      const std::string want = reference_decode(t);
      for (const auto& codec : all) {
        ASSERT_EQ(want, codec.dec(t)) << codec.name << " byte " << c << " at " << p;
      }
    }
  }
}

// The path name becomes part of the test name, so variant names must be unique and made of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Paths, Base64Path, testing::ValuesIn(paths()),
                         [](const testing::TestParamInfo<Path>& info) { return info.param.name; });

}  // namespace
