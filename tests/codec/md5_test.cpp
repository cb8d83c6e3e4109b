/*
 * Tests the MD5 calls against known digests and OpenSSL, with messages fed whole and in pieces.
 * Most tests go through digest_in_pieces(), which runs the required order of MD5Init, any number
 * of MD5Update calls and MD5Final on a fresh context. The others use MD5Context directly to look
 * at its bit count, its buffer and its state after finishing, or call MD5Transform on a block
 * padded by hand.
 */
#include "nvrkit/md5.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* d) {
  char buf[33];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // buf[32].
  for (int i = 0; i < 16; ++i) std::snprintf(buf + 2 * i, 3, "%02x", d[i]);
  return buf;
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Feeds `msg` in the pieces whose sizes are listed (the rest in one piece).
std::string digest_in_pieces(const std::string& msg, const std::vector<size_t>& pieces) {
  MD5Context ctx;
  MD5Init(&ctx);
  size_t at = 0;
  // The sizes must not add up to more than the message, or the remainder computed after the loop
  // would wrap around. When they add up exactly, the last update has length zero, which must leave
  // the digest unchanged.
  for (size_t n : pieces) {
    MD5Update(&ctx, bytes_of(msg) + at, static_cast<unsigned>(n));
    at += n;
  }
  MD5Update(&ctx, bytes_of(msg) + at, static_cast<unsigned>(msg.size() - at));
  unsigned char d[16];
  MD5Final(d, &ctx);
  return hex(d);
}

std::string digest(const std::string& msg) { return digest_in_pieces(msg, {}); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string openssl_digest(const std::string& msg) {
  unsigned char d[16];
  MD5(bytes_of(msg), msg.size(), d);
  return hex(d);
}
#pragma GCC diagnostic pop

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Md5, ReferenceSuite) {
  const struct {
    const char* msg;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex, digest(c.msg)) << '"' << c.msg << '"';
  // A million bytes is exactly 15625 blocks of 64, so the padding and bit count fill one more
  // block of their own.
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", digest(std::string(1000000, 'a')));
}

TEST(Md5, AgreesWithOpenSslAtEveryLength) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Long inputs on and off a block boundary: 4096 and 1048576 are whole blocks, 65535 is one byte
  // short of one, and 1048589 leaves 13 bytes over.
  for (size_t n : {4096u, 65535u, 1048576u, 1048589u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const std::string msg = random_bytes(n, static_cast<uint32_t>(n) + 1);
    ASSERT_EQ(openssl_digest(msg), digest(msg)) << "length " << n;
  }
}

// Lengths where the padding and the bit count change blocks: 55 bytes and
// the padding fit one block, 56-63 push the count into a second, 64 is a
// full block followed by one of padding alone.
TEST(Md5, PaddingBoundaries) {
  // 119, 120, 127 and 128 repeat the cases 55, 56, 63 and 64 with one full block in front.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u}) {
    const std::string msg(n, static_cast<char>('A' + n % 26));
    EXPECT_EQ(openssl_digest(msg), digest(msg)) << "length " << n;
    // The same message finished from a buffer that held other data before.
    MD5Context ctx;
    // Filled before MD5Init so that stale bytes are there if the padding fails to write its zeros.
    // Only this array is overwritten, because the class derives from TObject and the object may
    // hold more than its own fields.
    std::memset(ctx.block_buffer, 0xA5, sizeof ctx.block_buffer);
    MD5Init(&ctx);
    MD5Update(&ctx, bytes_of(msg), static_cast<unsigned>(n));
    unsigned char d[16];
    MD5Final(d, &ctx);
    EXPECT_EQ(openssl_digest(msg), hex(d)) << "length " << n << " over a dirty buffer";
  }
}

TEST(Md5, EverySplitGivesTheSameDigest) {
  const std::string msg = random_bytes(150, 99);
  const std::string want = openssl_digest(msg);
  for (size_t i = 0; i <= msg.size(); ++i) {
    // Together with the remainder this makes three pieces, any of which may be empty. With 150
    // bytes the cuts fall inside, on and across the boundaries at 64 and 128.
    for (size_t j = i; j <= msg.size(); ++j) {
      ASSERT_EQ(want, digest_in_pieces(msg, {i, j - i})) << "pieces " << i << ", " << j - i;
    }
  }
  // Many small pieces, empty ones among them, straddling block boundaries.
  std::mt19937 gen(5);
  const std::string big = random_bytes(5000, 3);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> pieces;
    size_t left = big.size();
    while (left > 0) {
      // Sizes run from 0 to 139, so one piece can complete a waiting block, pass a whole one and
      // leave a rest. A zero does not shorten what is left; the loop just draws again.
      size_t n = std::min<size_t>(left, gen() % 140);
      pieces.push_back(n);
      left -= n;
    }
    ASSERT_EQ(openssl_digest(big), digest_in_pieces(big, pieces)) << "round " << round;
  }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
  MD5Context ctx;
  MD5Init(&ctx);
  const std::string block(200, 'x');
  MD5Update(&ctx, bytes_of(block), 3);
  // The count is in bits, low word first: 3 bytes make 24.
  EXPECT_EQ(24u, ctx.bit_count[0]);
  EXPECT_EQ(0u, ctx.bit_count[1]);
  MD5Init(&ctx);
  ctx.bit_count[0] = 0xFFFFFC00u;  // a whole number of blocks, none waiting
  MD5Update(&ctx, bytes_of(block), 200);
  // The sum wraps in unsigned arithmetic: 0xFFFFFC00 is 1024 below 2^32, so adding 1600 leaves 576
  // and carries one into the high word.
  EXPECT_EQ(0xFFFFFC00u + 1600u, ctx.bit_count[0]);
  EXPECT_EQ(1u, ctx.bit_count[1]);
}

TEST(Md5, FinalClearsTheStateAndTheContextRestarts) {
  auto* ctx = new MD5Context;
  MD5Init(ctx);
  // The temporary string lives until the end of the full statement, so the pointer stays valid
  // throughout the update.
  MD5Update(ctx, bytes_of(std::string("secret text")), 11);
  unsigned char d[16];
  MD5Final(d, ctx);
  const MD5Context zero{};
  // The fields are compared one by one rather than the whole object, whose base part and padding
  // are not what is being tested.
  EXPECT_EQ(0, std::memcmp(zero.hash_state, ctx->hash_state, sizeof zero.hash_state));
  EXPECT_EQ(0, std::memcmp(zero.bit_count, ctx->bit_count, sizeof zero.bit_count));
  EXPECT_EQ(0, std::memcmp(zero.block_buffer, ctx->block_buffer, sizeof zero.block_buffer));

  // MD5Final has zeroed the state, so the context needs MD5Init again before it can produce a
  // correct digest.
  MD5Init(ctx);
  MD5Update(ctx, bytes_of(std::string("abc")), 3);
  MD5Final(d, ctx);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(d));
  std::unique_ptr<TObject> owner(ctx);  // destroyed through the root class
}

TEST(Md5, TransformCompressesOnePaddedBlock) {
  // "abc" padded by hand: the one block of its digest.
  unsigned int block[16] = {};
  // The message, the 0x80 marker, zeros, and from byte 56 the length in bits, low byte first: 3 *
  // 8 = 24.
  unsigned char bytes[64] = {'a', 'b', 'c', 0x80};
  bytes[56] = 24;
  std::memcpy(block, bytes, 64);
  unsigned int state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  MD5Transform(state, block);
  unsigned char d[16];
  // Copying words straight to bytes gives the digest order on a little-endian machine: it begins
  // 90 01 50 98, so state[0] must be 0x98500190.
  std::memcpy(d, state, 16);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(d));
}

}  // namespace
