#include "nvrkit/md5.h"

#include <cstdint>
#include <cstring>

// MD5's words are little-endian: they are read and written in place, and
// MD5Transform takes the block as the words it holds.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "codec/md5.cpp reads and writes MD5's little-endian words in place");

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline void store_le32(unsigned char* p, uint32_t w) { std::memcpy(p, &w, 4); }

// The round functions are shaped for a short dependency chain: the message
// word and constant are added before the function of the previous result is
// known, F and G avoid a NOT on the critical path, and G's two halves are
// disjoint, so they are added one by one instead of or-ed.
#define X(i) load_le32(p + 4 * (i))
#define NVR_MD5_F(a, b, c, d, x, s, k) \
  a += (x) + (k);                      \
  a += (((c) ^ (d)) & (b)) ^ (d);      \
  a = rotl(a, s) + (b)
#define NVR_MD5_G(a, b, c, d, x, s, k) \
  a += (x) + (k);                      \
  a += (~(d)) & (c);                   \
  a += (d) & (b);                      \
  a = rotl(a, s) + (b)
#define NVR_MD5_H(a, b, c, d, x, s, k) \
  a += (x) + (k);                      \
  a += (b) ^ ((c) ^ (d));              \
  a = rotl(a, s) + (b)
#define NVR_MD5_I(a, b, c, d, x, s, k) \
  a += (x) + (k);                      \
  a += (c) ^ ((b) | ~(d));             \
  a = rotl(a, s) + (b)

// One compression of the 64 bytes at `p` into `st`.
inline void compress(uint32_t* st, const unsigned char* p) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  // Message words are read where they are used, as memory operands: held
  // in registers all sixteen would crowd out the chain.

  NVR_MD5_F(a, b, c, d, X(0), 7, 0xd76aa478);
  NVR_MD5_F(d, a, b, c, X(1), 12, 0xe8c7b756);
  NVR_MD5_F(c, d, a, b, X(2), 17, 0x242070db);
  NVR_MD5_F(b, c, d, a, X(3), 22, 0xc1bdceee);
  NVR_MD5_F(a, b, c, d, X(4), 7, 0xf57c0faf);
  NVR_MD5_F(d, a, b, c, X(5), 12, 0x4787c62a);
  NVR_MD5_F(c, d, a, b, X(6), 17, 0xa8304613);
  NVR_MD5_F(b, c, d, a, X(7), 22, 0xfd469501);
  NVR_MD5_F(a, b, c, d, X(8), 7, 0x698098d8);
  NVR_MD5_F(d, a, b, c, X(9), 12, 0x8b44f7af);
  NVR_MD5_F(c, d, a, b, X(10), 17, 0xffff5bb1);
  NVR_MD5_F(b, c, d, a, X(11), 22, 0x895cd7be);
  NVR_MD5_F(a, b, c, d, X(12), 7, 0x6b901122);
  NVR_MD5_F(d, a, b, c, X(13), 12, 0xfd987193);
  NVR_MD5_F(c, d, a, b, X(14), 17, 0xa679438e);
  NVR_MD5_F(b, c, d, a, X(15), 22, 0x49b40821);

  NVR_MD5_G(a, b, c, d, X(1), 5, 0xf61e2562);
  NVR_MD5_G(d, a, b, c, X(6), 9, 0xc040b340);
  NVR_MD5_G(c, d, a, b, X(11), 14, 0x265e5a51);
  NVR_MD5_G(b, c, d, a, X(0), 20, 0xe9b6c7aa);
  NVR_MD5_G(a, b, c, d, X(5), 5, 0xd62f105d);
  NVR_MD5_G(d, a, b, c, X(10), 9, 0x02441453);
  NVR_MD5_G(c, d, a, b, X(15), 14, 0xd8a1e681);
  NVR_MD5_G(b, c, d, a, X(4), 20, 0xe7d3fbc8);
  NVR_MD5_G(a, b, c, d, X(9), 5, 0x21e1cde6);
  NVR_MD5_G(d, a, b, c, X(14), 9, 0xc33707d6);
  NVR_MD5_G(c, d, a, b, X(3), 14, 0xf4d50d87);
  NVR_MD5_G(b, c, d, a, X(8), 20, 0x455a14ed);
  NVR_MD5_G(a, b, c, d, X(13), 5, 0xa9e3e905);
  NVR_MD5_G(d, a, b, c, X(2), 9, 0xfcefa3f8);
  NVR_MD5_G(c, d, a, b, X(7), 14, 0x676f02d9);
  NVR_MD5_G(b, c, d, a, X(12), 20, 0x8d2a4c8a);

  NVR_MD5_H(a, b, c, d, X(5), 4, 0xfffa3942);
  NVR_MD5_H(d, a, b, c, X(8), 11, 0x8771f681);
  NVR_MD5_H(c, d, a, b, X(11), 16, 0x6d9d6122);
  NVR_MD5_H(b, c, d, a, X(14), 23, 0xfde5380c);
  NVR_MD5_H(a, b, c, d, X(1), 4, 0xa4beea44);
  NVR_MD5_H(d, a, b, c, X(4), 11, 0x4bdecfa9);
  NVR_MD5_H(c, d, a, b, X(7), 16, 0xf6bb4b60);
  NVR_MD5_H(b, c, d, a, X(10), 23, 0xbebfbc70);
  NVR_MD5_H(a, b, c, d, X(13), 4, 0x289b7ec6);
  NVR_MD5_H(d, a, b, c, X(0), 11, 0xeaa127fa);
  NVR_MD5_H(c, d, a, b, X(3), 16, 0xd4ef3085);
  NVR_MD5_H(b, c, d, a, X(6), 23, 0x04881d05);
  NVR_MD5_H(a, b, c, d, X(9), 4, 0xd9d4d039);
  NVR_MD5_H(d, a, b, c, X(12), 11, 0xe6db99e5);
  NVR_MD5_H(c, d, a, b, X(15), 16, 0x1fa27cf8);
  NVR_MD5_H(b, c, d, a, X(2), 23, 0xc4ac5665);

  NVR_MD5_I(a, b, c, d, X(0), 6, 0xf4292244);
  NVR_MD5_I(d, a, b, c, X(7), 10, 0x432aff97);
  NVR_MD5_I(c, d, a, b, X(14), 15, 0xab9423a7);
  NVR_MD5_I(b, c, d, a, X(5), 21, 0xfc93a039);
  NVR_MD5_I(a, b, c, d, X(12), 6, 0x655b59c3);
  NVR_MD5_I(d, a, b, c, X(3), 10, 0x8f0ccc92);
  NVR_MD5_I(c, d, a, b, X(10), 15, 0xffeff47d);
  NVR_MD5_I(b, c, d, a, X(1), 21, 0x85845dd1);
  NVR_MD5_I(a, b, c, d, X(8), 6, 0x6fa87e4f);
  NVR_MD5_I(d, a, b, c, X(15), 10, 0xfe2ce6e0);
  NVR_MD5_I(c, d, a, b, X(6), 15, 0xa3014314);
  NVR_MD5_I(b, c, d, a, X(13), 21, 0x4e0811a1);
  NVR_MD5_I(a, b, c, d, X(4), 6, 0xf7537e82);
  NVR_MD5_I(d, a, b, c, X(11), 10, 0xbd3af235);
  NVR_MD5_I(c, d, a, b, X(2), 15, 0x2ad7d2bb);
  NVR_MD5_I(b, c, d, a, X(9), 21, 0xeb86d391);

  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

#undef X
#undef NVR_MD5_F
#undef NVR_MD5_G
#undef NVR_MD5_H
#undef NVR_MD5_I

}  // namespace

void MD5Transform(unsigned int* state, const unsigned int* block) {
  compress(state, reinterpret_cast<const unsigned char*>(block));
}

void MD5Init(MD5Context* ctx) {
  ctx->hash_state[0] = 0x67452301;
  ctx->hash_state[1] = 0xefcdab89;
  ctx->hash_state[2] = 0x98badcfe;
  ctx->hash_state[3] = 0x10325476;
  ctx->bit_count[0] = 0;
  ctx->bit_count[1] = 0;
}

void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int length) {
  unsigned int waiting = (ctx->bit_count[0] >> 3) & 63;
  const unsigned int low = ctx->bit_count[0] + (length << 3);
  if (low < ctx->bit_count[0]) ++ctx->bit_count[1];
  ctx->bit_count[0] = low;
  ctx->bit_count[1] += length >> 29;

  if (waiting > 0) {
    const unsigned int room = 64 - waiting;
    if (length < room) {
      std::memcpy(ctx->block_buffer + waiting, data, length);
      return;
    }
    std::memcpy(ctx->block_buffer + waiting, data, room);
    compress(ctx->hash_state, ctx->block_buffer);
    data += room;
    length -= room;
  }
  // Whole blocks pass through block_buffer: the compression then always
  // reads an aligned copy, and a caller's buffer is read exactly once.
  while (length >= 64) {
    std::memcpy(ctx->block_buffer, data, 64);
    compress(ctx->hash_state, ctx->block_buffer);
    data += 64;
    length -= 64;
  }
  std::memcpy(ctx->block_buffer, data, length);
}

void MD5Final(unsigned char* digest, MD5Context* ctx) {
  const unsigned int waiting = (ctx->bit_count[0] >> 3) & 63;
  ctx->block_buffer[waiting] = 0x80;
  if (waiting >= 56) {
    std::memset(ctx->block_buffer + waiting + 1, 0, 63 - waiting);
    compress(ctx->hash_state, ctx->block_buffer);
    std::memset(ctx->block_buffer, 0, 56);
  } else {
    std::memset(ctx->block_buffer + waiting + 1, 0, 55 - waiting);
  }
  store_le32(ctx->block_buffer + 56, ctx->bit_count[0]);
  store_le32(ctx->block_buffer + 60, ctx->bit_count[1]);
  compress(ctx->hash_state, ctx->block_buffer);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->hash_state[i]);
  // The digest is out; nothing of the message may stay behind in the object.
  std::memset(ctx->hash_state, 0, sizeof ctx->hash_state);
  std::memset(ctx->bit_count, 0, sizeof ctx->bit_count);
  std::memset(ctx->block_buffer, 0, sizeof ctx->block_buffer);
}
