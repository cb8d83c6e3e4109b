#include "nvrkit/pipe.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/host.h"
#include "core/scoped_lock.h"

// ---- TPipe ----

TPipe::TPipe(bool buffered) : buffered(buffered), buffer_count(0), buffer_pos(0) {}

TPipe::~TPipe() = default;

int TPipe::pipe_read(unsigned char*, int) { return -1; }

int TPipe::pipe_write(unsigned char*, int) { return -1; }

int TPipe::read_next(unsigned char* buf, int len) {
  if (buffer_pos >= buffer_count) {
    int got = pipe_read(read_buffer, kPipeReadBufferSize);
    buffer_pos = 0;
    buffer_count = got;
    if (got < 1) return got;
  }
  int k = buffer_count - buffer_pos;
  if (len < k) k = len;
  if (k < 1) return k;
  memcpy(buf, read_buffer + buffer_pos, static_cast<size_t>(k));
  buffer_pos += k;
  return k;
}

int TPipe::read(unsigned char* buf, int len) {
  if (!buffered) return pipe_read(buf, len);
  if (len <= 0) return len;
  int missing = len;
  while (missing > 0) {
    int got = read_next(buf, missing);
    // End of data leaves the missing count as the result; a failure is
    // passed on. Either way the caller's buffer is never walked backwards.
    if (got == 0) return missing;
    if (got < 0) return got;
    buf += got;
    missing -= got;
  }
  return 0;
}

void TPipe::write(unsigned char* buf, int len) {
  int remaining = len;
  while (remaining > 0) {
    int put = pipe_write(buf, remaining);
    // A primitive that stores nothing or fails would otherwise keep this
    // loop going for ever (or step back through the caller's buffer).
    if (put <= 0) return;
    if (put > remaining) put = remaining;
    buf += put;
    remaining -= put;
  }
}

// ---- TSysPipe ----

namespace {

bool is_transient(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

TSysPipe::TSysPipe(bool buffered) : TPipe(buffered), fds{-1, -1} {
  int r = pipe(fds);
  if (r != 0) {
    int err = errno;
    // pipe(2) leaves the array as it was on failure; keep both ends invalid
    // so that reads and writes fail at once instead of touching a stranger.
    fds[0] = -1;
    fds[1] = -1;
    log_Debug("pipe=%d, errno=%d", r, err);
  }
}

TSysPipe::~TSysPipe() = default;

int TSysPipe::pipe_read(unsigned char* buf, int len) {
  if (fds[0] < 0) return -1;
  for (;;) {
    ssize_t r = ::read(fds[0], buf, len < 0 ? 0 : static_cast<size_t>(len));
    if (r >= 0) return static_cast<int>(r);
    // Only an interrupted call is worth repeating: a lasting error (a closed
    // or invalid descriptor) would repeat for ever.
    if (!is_transient(errno)) return -1;
  }
}

int TSysPipe::pipe_write(unsigned char* buf, int len) {
  if (fds[1] < 0) return -1;
  for (;;) {
    ssize_t r = ::write(fds[1], buf, len < 0 ? 0 : static_cast<size_t>(len));
    if (r >= 0) return static_cast<int>(r);
    if (!is_transient(errno)) return -1;
  }
}

// ---- TExternalPipe ----

TExternalPipe::TExternalPipe(bool buffered, int fd) : TPipe(buffered), fd(fd) {}

TExternalPipe::~TExternalPipe() = default;

int TExternalPipe::pipe_read(unsigned char* buf, int len) {
  if (len < 0) return -1;
  return static_cast<int>(::read(fd, buf, static_cast<size_t>(len)));
}

int TExternalPipe::pipe_write(unsigned char* buf, int len) {
  if (len < 0) return -1;
  return static_cast<int>(::write(fd, buf, static_cast<size_t>(len)));
}

// ---- TDvrPipe ----

namespace {

constexpr int kLastIndex = kDvrPipeRingSize - 1;

// The other side holds the mutex only for one block copy (a few microseconds
// at most), far less than a sleep and wake-up in the kernel costs; so a
// contended lock is first retried for about that long.
constexpr int kLockSpins = 2000;
constexpr int kWaitSpins = 4000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void lock_spinning(pthread_mutex_t* mutex) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    cpu_relax();
  }
  pthread_mutex_lock(mutex);
}

// Threads asleep on a pipe's condition, counted so that a transfer signals
// only when somebody may be waiting: with both sides busy the ring is seldom
// empty or full, and a signal nobody needs would cost every transfer. The
// class has no room for a count, so counts are kept per address stripe
// (pipes that share a stripe only cause each other an extra, harmless
// signal). A count is raised and lowered with the pipe's mutex held and read
// under it by the other side, so a waiter counted before it sleeps is seen
// by the next transfer.
constexpr int kWaiterStripes = 64;
struct alignas(64) WaiterCount {
  std::atomic<int> n{0};
};
WaiterCount waiter_stripes[kWaiterStripes];

std::atomic<int>& waiters_of(const TDvrPipe* pipe) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pipe));
  return waiter_stripes[(v * 0x9E3779B97F4A7C15ull) >> 58].n;
}

// Waits, with the mutex held, for the other side to move `index` (the write
// index while the ring is empty, the read index while it is full); returns
// with the mutex held, and the caller checks its condition again. The other
// side usually moves it within one block copy, so the index is watched for a
// short while before the thread sleeps on the condition.
void wait_for_change(TDvrPipe* pipe, nvrkit::ScopedLock& hold, int* index) {
  int seen = *index;
  hold.unlock();
  for (int i = 0; i < kWaitSpins; ++i) {
    if (__atomic_load_n(index, __ATOMIC_RELAXED) != seen) break;
    cpu_relax();
  }
  lock_spinning(&pipe->mutex);
  hold.adopt();
  if (*index == seen) {
    std::atomic<int>& waiters = waiters_of(pipe);
    waiters.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_wait(&pipe->cond, &pipe->mutex);
    waiters.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The indices change only under the mutex; the atomic store lets a waiting
// thread watch them without it.
inline void set_index(int* index, int value) { __atomic_store_n(index, value, __ATOMIC_RELAXED); }

}  // namespace

// The mutex and the condition variable get their static initialisers (default
// attributes) from the class definition.
TDvrPipe::TDvrPipe(bool buffered) : TPipe(buffered), read_index(kLastIndex), write_index(0) {}

TDvrPipe::~TDvrPipe() = default;

int TDvrPipe::data_available_for_read() {
  if (write_index > read_index) return write_index - read_index - 1;
  return write_index - read_index + kLastIndex;
}

int TDvrPipe::data_available_for_write() {
  if (write_index > read_index) return read_index - write_index + kLastIndex;
  return read_index - write_index - 1;
}

void TDvrPipe::put(unsigned char* buf, int len) {
  if (len <= 0 || len > data_available_for_write()) return;
  int next;
  if (write_index <= read_index) {
    memcpy(ring + write_index, buf, static_cast<size_t>(len));
    next = write_index + len;
  } else {
    int first = kDvrPipeRingSize - write_index;
    if (len < first) first = len;
    if (first > 0) memcpy(ring + write_index, buf, static_cast<size_t>(first));
    if (len > first) {
      memcpy(ring, buf + first, static_cast<size_t>(len - first));
      next = len - first;
    } else {
      next = write_index + first;
    }
  }
  set_index(&write_index, next == kDvrPipeRingSize ? 0 : next);
}

void TDvrPipe::get(unsigned char* buf, int len) {
  if (len <= 0 || len > data_available_for_read()) return;
  int next;
  if (read_index > write_index) {
    int first = kLastIndex - read_index;
    if (len < first) first = len;
    if (first > 0) memcpy(buf, ring + read_index + 1, static_cast<size_t>(first));
    if (len > first) {
      memcpy(buf + first, ring, static_cast<size_t>(len - first));
      next = len - first - 1;
    } else {
      next = read_index + first;
    }
  } else {
    memcpy(buf, ring + read_index + 1, static_cast<size_t>(len));
    next = read_index + len;
  }
  set_index(&read_index, next);
}

int TDvrPipe::pipe_write(unsigned char* buf, int len) {
  if (len < 1) return 0;
  lock_spinning(&mutex);
  nvrkit::ScopedLock hold(&mutex, nvrkit::kAdoptLock);
  int room;
  while ((room = data_available_for_write()) == 0) wait_for_change(this, hold, &read_index);
  int n = len < room ? len : room;
  put(buf, n);
  bool wake = waiters_of(this).load(std::memory_order_relaxed) != 0;
  hold.unlock();
  if (wake) pthread_cond_signal(&cond);
  return n;
}

int TDvrPipe::pipe_read(unsigned char* buf, int len) {
  if (len < 1) return 0;
  lock_spinning(&mutex);
  nvrkit::ScopedLock hold(&mutex, nvrkit::kAdoptLock);
  int ready;
  while ((ready = data_available_for_read()) == 0) wait_for_change(this, hold, &write_index);
  int n = len < ready ? len : ready;
  get(buf, n);
  bool wake = waiters_of(this).load(std::memory_order_relaxed) != 0;
  hold.unlock();
  if (wake) pthread_cond_signal(&cond);
  return n;
}
