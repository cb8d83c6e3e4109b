// Stand-in for the recorder platform's descriptor-set library, over poll(2).
//
// A set is a bitmap with a small header that remembers the lowest and highest
// descriptor ever added, so arming, scanning and clearing touch only the part
// of the 49,296 bytes that is in use.
#include "fdwatch.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "hostutil.h"

#define FDWATCH_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kMagic = 0x46445731u;  // "FDW1"
constexpr int kHeaderBytes = 16;
constexpr int kWords = (FDWATCH_SET_BYTES - kHeaderBytes) / 8;
// Tests build a second copy of the stand-in with a small capacity, so that a
// descriptor beyond it can be had without raising the open-file limit to
// 394,240. The set's layout and size stay the same.
#ifdef NVRKIT_FDWATCH_CAPACITY
constexpr int kCapacity = NVRKIT_FDWATCH_CAPACITY;
static_assert(kCapacity > 0 && kCapacity <= kWords * 64, "the capacity must fit the set's bitmap");
#else
constexpr int kCapacity = kWords * 64;
#endif

struct Layout {
  uint32_t magic;
  int32_t lo;  // lowest descriptor added since the last ZERO (INT_MAX: none)
  int32_t hi;  // highest descriptor added since the last ZERO (-1: none)
  // The first descriptor beyond the capacity added since the last ZERO (0:
  // none; such a descriptor is never 0). A wait on the set then fails.
  int32_t beyond;
  uint64_t bits[kWords];
};
static_assert(sizeof(Layout) == FDWATCH_SET_BYTES, "a set must fill exactly the reserved bytes");
static_assert(sizeof(Layout) <= sizeof(fdwatch_set), "layout larger than the reserved set");

Layout* as_layout(fdwatch_set* set) { return reinterpret_cast<Layout*>(set); }
const Layout* as_layout(const fdwatch_set* set) { return reinterpret_cast<const Layout*>(set); }

bool header_valid(const Layout* s) { return s->magic == kMagic && s->lo >= 0 && s->hi < kCapacity; }

void add(int fd, fdwatch_set* set) {
  if (set == nullptr || fd < 0) return;
  Layout* s = as_layout(set);
  if (s->magic != kMagic) {
    // Callers zero-fill a set before FDWATCH_ZERO; one that skipped ZERO
    // but was zero-filled is still empty.
    if (s->lo != 0 || s->hi != 0) memset(s->bits, 0, sizeof s->bits);
    s->magic = kMagic;
    s->lo = INT_MAX;
    s->hi = -1;
    s->beyond = 0;
  }
  if (__builtin_expect(fd >= kCapacity, 0)) {
    // Left out silently, the descriptor would make the wait time out or
    // hang for ever; remembered, it makes the wait fail instead.
    if (s->beyond == 0) s->beyond = fd;
    return;
  }
  s->bits[fd >> 6] |= uint64_t{1} << (fd & 63);
  // Only raise the bounds when they move: callers arm descriptors in rising
  // order, and a store on every call would chain each call to the last.
  if (__builtin_expect(fd > s->hi, 0)) s->hi = fd;
  if (__builtin_expect(fd < s->lo, 0)) s->lo = fd;
}

bool has(const Layout* s, int fd) { return (s->bits[fd >> 6] >> (fd & 63)) & 1u; }

// What select(2) counts as readiness: reading on data, a hang-up or an
// error; writing on room or an error; exceptional conditions on urgent data.
bool matches(short events, short revents) {
  return ((events & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR))) ||
         ((events & POLLOUT) && (revents & (POLLOUT | POLLERR))) ||
         ((events & POLLPRI) && (revents & POLLPRI));
}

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
  s->beyond = 0;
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

namespace {

int wait_on(int nfds, Layout* const (&sets)[3], const struct timeval* timeout);

}  // namespace

FDWATCH_API int fdwatch_select(int nfds, fdwatch_set* read_set, fdwatch_set* write_set,
                               fdwatch_set* except_set, const struct timeval* timeout) {
  if (nfds < 0 || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
    errno = EINVAL;
    return -1;
  }
  Layout* sets[3] = {read_set ? as_layout(read_set) : nullptr, write_set ? as_layout(write_set) : nullptr,
                     except_set ? as_layout(except_set) : nullptr};
  for (Layout* s : sets) {
    if (s != nullptr && s->magic == kMagic && s->beyond != 0) {
      log_Console("fdwatch: descriptor %d is beyond the set's capacity (%d); the wait fails", s->beyond,
                  kCapacity);
      errno = EINVAL;
      return -1;
    }
  }
  // A C caller cannot catch an exception: the growth of the descriptor
  // array fails the wait instead.
  try {
    return wait_on(nfds, sets, timeout);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

namespace {

int wait_on(int nfds, Layout* const (&sets)[3], const struct timeval* timeout) {
  int lo = INT_MAX, hi = -1;
  for (Layout* s : sets) {
    if (s == nullptr || s->magic != kMagic) continue;
    if (s->lo < lo) lo = s->lo;
    if (s->hi > hi) hi = s->hi;
  }
  if (hi >= nfds) hi = nfds - 1;
  if (hi >= kCapacity) hi = kCapacity - 1;
  if (lo < 0) lo = 0;

  // One array per thread, grown as needed, so a wait costs no allocation.
  static thread_local std::vector<struct pollfd> fds __attribute__((tls_model("initial-exec")));
  size_t used = 0;
  if (lo <= hi) {
    if (fds.size() < static_cast<size_t>(hi - lo + 1)) fds.resize(static_cast<size_t>(hi - lo + 1));
    struct pollfd* out = fds.data();
    const uint64_t* bits[3];
    for (int k = 0; k < 3; ++k)
      bits[k] = (sets[k] != nullptr && sets[k]->magic == kMagic) ? sets[k]->bits : nullptr;
    const int last_word = hi >> 6;
    for (int w = lo >> 6; w <= last_word; ++w) {
      const uint64_t r = bits[0] ? bits[0][w] : 0, wr = bits[1] ? bits[1][w] : 0,
                     ex = bits[2] ? bits[2][w] : 0;
      uint64_t any = r | wr | ex;
      if (w == last_word && (hi & 63) != 63) any &= (uint64_t{1} << ((hi & 63) + 1)) - 1;
      while (any != 0) {
        const int bit = __builtin_ctzll(any);
        any &= any - 1;
        short events = 0;
        if ((r >> bit) & 1u) events |= POLLIN;
        if ((wr >> bit) & 1u) events |= POLLOUT;
        if ((ex >> bit) & 1u) events |= POLLPRI;
        out[used++] = {w * 64 + bit, events, 0};
      }
    }
  }

  int ms = -1;
  if (timeout != nullptr) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  }
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  int r;
  for (;;) {
    r = poll(fds.data(), used, ms);
    if (r < 0) return -1;  // EINTR and every other failure leave the sets as given
    if (r == 0) break;
    bool any = false;
    for (size_t i = 0; i < used; ++i) {
      if (fds[i].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      if (matches(fds[i].events, fds[i].revents)) any = true;
    }
    if (any) break;
    // poll always reports a hang-up or an error, even for a descriptor
    // watched only for writing or exceptional conditions, where select(2)
    // sees no readiness and goes on waiting. Such descriptors are left out
    // (a negative fd is ignored by poll) and the wait goes on for the rest
    // of the time-out.
    for (size_t i = 0; i < used; ++i) {
      if (fds[i].revents != 0) fds[i].fd = -1;
    }
    if (ms > 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long long spent =
          (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
      if (spent >= ms) {
        r = 0;
        break;
      }
      ms -= static_cast<int>(spent);
      started = now;
    } else if (ms == 0) {
      r = 0;
      break;
    }
  }

  // As select(2): afterwards each set holds only its ready descriptors. The
  // watched range is cleared wholesale, then the ready ones are set again.
  if (lo <= hi) {
    for (Layout* s : sets) {
      if (s == nullptr || s->magic != kMagic) continue;
      const int first = lo >> 6, last = hi >> 6;
      for (int w = first; w < last; ++w) s->bits[w] = 0;
      if ((hi & 63) == 63) {
        s->bits[last] = 0;
      } else {
        s->bits[last] &= ~((uint64_t{1} << ((hi & 63) + 1)) - 1);
      }
    }
  }
  int count = 0;
  if (r > 0) {
    for (size_t i = 0; i < used; ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      const short ev = fds[i].events;
      const int fd = fds[i].fd;
      if ((ev & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) {
        sets[0]->bits[fd >> 6] |= uint64_t{1} << (fd & 63);
        ++count;
      }
      if ((ev & POLLOUT) && (re & (POLLOUT | POLLERR))) {
        sets[1]->bits[fd >> 6] |= uint64_t{1} << (fd & 63);
        ++count;
      }
      if ((ev & POLLPRI) && (re & POLLPRI)) {
        sets[2]->bits[fd >> 6] |= uint64_t{1} << (fd & 63);
        ++count;
      }
    }
  }
  return count;
}

}  // namespace
