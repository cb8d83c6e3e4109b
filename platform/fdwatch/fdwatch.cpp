// Stand-in for the recorder platform's descriptor-set library, over poll(2).
//
// A set is a bitmap with a small header that remembers the lowest and highest
// descriptor ever added, so arming, scanning and clearing touch only the part
// of the 49,296 bytes that is in use.
#include "fdwatch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <vector>

#define FDWATCH_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kMagic = 0x46445731u;  // "FDW1"
constexpr int kHeaderBytes = 16;
constexpr int kWords = (FDWATCH_SET_BYTES - kHeaderBytes) / 8;
constexpr int kCapacity = kWords * 64;

struct Layout {
  uint32_t magic;
  int32_t lo;  // lowest descriptor added since the last ZERO (INT_MAX: none)
  int32_t hi;  // highest descriptor added since the last ZERO (-1: none)
  int32_t reserved;
  uint64_t bits[kWords];
};
static_assert(sizeof(Layout) == FDWATCH_SET_BYTES, "a set must fill exactly the reserved bytes");
static_assert(sizeof(Layout) <= sizeof(fdwatch_set), "layout larger than the reserved set");

Layout* as_layout(fdwatch_set* set) { return reinterpret_cast<Layout*>(set); }
const Layout* as_layout(const fdwatch_set* set) { return reinterpret_cast<const Layout*>(set); }

bool header_valid(const Layout* s) {
  return s->magic == kMagic && s->lo >= 0 && s->hi < kCapacity;
}

void add(int fd, fdwatch_set* set) {
  if (set == nullptr || fd < 0 || fd >= kCapacity) return;
  Layout* s = as_layout(set);
  if (s->magic != kMagic) {
    // Callers zero-fill a set before FDWATCH_ZERO; one that skipped ZERO
    // but was zero-filled is still empty.
    if (s->lo != 0 || s->hi != 0) memset(s->bits, 0, sizeof s->bits);
    s->magic = kMagic;
    s->lo = INT_MAX;
    s->hi = -1;
  }
  s->bits[fd >> 6] |= uint64_t{1} << (fd & 63);
  if (fd < s->lo) s->lo = fd;
  if (fd > s->hi) s->hi = fd;
}

bool has(const Layout* s, int fd) { return (s->bits[fd >> 6] >> (fd & 63)) & 1u; }
void clear_bit(Layout* s, int fd) { s->bits[fd >> 6] &= ~(uint64_t{1} << (fd & 63)); }

}  // namespace

FDWATCH_API int fdwatch_capacity(void) { return kCapacity; }

FDWATCH_API void FDWATCH_ZERO(fdwatch_set* set) {
  if (set == nullptr) return;
  Layout* s = as_layout(set);
  if (s->magic == kMagic && header_valid(s)) {
    if (s->lo <= s->hi) {
      int first = s->lo >> 6, last = s->hi >> 6;
      memset(&s->bits[first], 0, static_cast<size_t>(last - first + 1) * 8);
    }
  } else if (!(s->magic == 0 && s->lo == 0 && s->hi == 0)) {
    // Not a set we know and not zero-filled: clear it all.
    memset(s->bits, 0, sizeof s->bits);
  }
  s->magic = kMagic;
  s->lo = INT_MAX;
  s->hi = -1;
  s->reserved = 0;
}

FDWATCH_API void FDWATCH_SET_R(int fd, fdwatch_set* set) { add(fd, set); }
FDWATCH_API void FDWATCH_SET_W(int fd, fdwatch_set* set) { add(fd, set); }
FDWATCH_API void FDWATCH_SET_E(int fd, fdwatch_set* set) { add(fd, set); }

FDWATCH_API int FDWATCH_ISSET(int fd, const fdwatch_set* set) {
  if (set == nullptr || fd < 0 || fd >= kCapacity) return 0;
  const Layout* s = as_layout(set);
  if (s->magic != kMagic) return has(s, fd) ? 1 : 0;
  if (fd < s->lo || fd > s->hi) return 0;
  return has(s, fd) ? 1 : 0;
}

FDWATCH_API int fdwatch_select(int nfds, fdwatch_set* read_set, fdwatch_set* write_set,
                               fdwatch_set* except_set, const struct timeval* timeout) {
  if (nfds < 0 || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
    errno = EINVAL;
    return -1;
  }
  Layout* sets[3] = {read_set ? as_layout(read_set) : nullptr,
                     write_set ? as_layout(write_set) : nullptr,
                     except_set ? as_layout(except_set) : nullptr};
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};

  int lo = INT_MAX, hi = -1;
  for (Layout* s : sets) {
    if (s == nullptr || s->magic != kMagic) continue;
    if (s->lo < lo) lo = s->lo;
    if (s->hi > hi) hi = s->hi;
  }
  if (hi >= nfds) hi = nfds - 1;
  if (hi >= kCapacity) hi = kCapacity - 1;

  // One array per thread, grown as needed, so a wait costs no allocation.
  thread_local std::vector<struct pollfd> fds;
  fds.clear();
  if (lo <= hi) {
    for (int w = lo >> 6; w <= (hi >> 6); ++w) {
      uint64_t word[3];
      uint64_t any = 0;
      for (int k = 0; k < 3; ++k) {
        word[k] = (sets[k] != nullptr && sets[k]->magic == kMagic) ? sets[k]->bits[w] : 0;
        any |= word[k];
      }
      while (any != 0) {
        int bit = __builtin_ctzll(any);
        any &= any - 1;
        int fd = w * 64 + bit;
        if (fd < lo || fd > hi) continue;
        short events = 0;
        for (int k = 0; k < 3; ++k)
          if ((word[k] >> bit) & 1u) events |= wanted[k];
        fds.push_back({fd, events, 0});
      }
    }
  }

  int ms = -1;
  if (timeout != nullptr) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  }
  int r = poll(fds.data(), fds.size(), ms);
  if (r < 0) return -1;  // EINTR and every other failure leave the sets as given
  for (const struct pollfd& p : fds) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }

  // As select(2): afterwards each set holds only its ready descriptors.
  int count = 0;
  for (const struct pollfd& p : fds) {
    const short re = p.revents;
    const bool ready[3] = {(re & (POLLIN | POLLHUP | POLLERR)) != 0,
                           (re & (POLLOUT | POLLERR)) != 0, (re & POLLPRI) != 0};
    for (int k = 0; k < 3; ++k) {
      Layout* s = sets[k];
      if (s == nullptr || s->magic != kMagic || !has(s, p.fd)) continue;
      if (ready[k]) {
        ++count;
      } else {
        clear_bit(s, p.fd);
      }
    }
  }
  return count;
}
