// MD5 message digest: a context object and the init / update / final calls.
#ifndef NVRKIT_MD5_H
#define NVRKIT_MD5_H

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// State of one MD5 digest. Construction sets nothing: call MD5Init before
/// use. The number of bytes waiting in block_buffer is
/// (bit_count[0] / 8) % 64. One context must not be used by two threads at
/// once; different contexts are independent.
class NVRKIT_API MD5Context : public TObject {
 public:
  /// Running state A, B, C, D.
  unsigned int hash_state[4];
  /// Message length in bits modulo 2^64, low word first.
  unsigned int bit_count[2];
  /// Bytes of the current, incomplete 64-byte block.
  unsigned char block_buffer[64];
};

/// Starts a digest: sets the initial state and a zero bit count
/// (block_buffer is left as it is).
NVRKIT_API void MD5Init(MD5Context* ctx);

/// Feeds `length` bytes at `data` (`length` may be 0) into the digest.
NVRKIT_API void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int length);

/// Writes the 16-byte digest to `digest`, then clears hash_state, bit_count
/// and block_buffer to zero. The context may be restarted with MD5Init.
NVRKIT_API void MD5Final(unsigned char* digest, MD5Context* ctx);

/// Compresses one 64-byte block, given as sixteen little-endian words, into
/// the four words at `state`.
NVRKIT_API void MD5Transform(unsigned int* state, const unsigned int* block);

#endif
