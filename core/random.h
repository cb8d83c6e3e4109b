// Bytes from the kernel's random source, for the values a peer must not
// guess: Digest cnonces, WS-Discovery message ids, ping's sequence and token.
#ifndef NVRKIT_CORE_RANDOM_H
#define NVRKIT_CORE_RANDOM_H

#include <cstddef>

namespace nvrkit {

/// Fills `size` bytes at `out` from getrandom, across short reads and
/// signals. False when the source fails; the bytes are then not all random.
bool fill_random(void* out, std::size_t size);

}  // namespace nvrkit

#endif
