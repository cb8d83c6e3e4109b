// recv and read for the binaries that install hooks: in their own object, so
// that only those binaries take them from the support library.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/interpose.h"

namespace {

std::atomic<nvrtest::RecvHook> g_recv_hook{nullptr};
std::atomic<nvrtest::ReadHook> g_read_hook{nullptr};

}  // namespace

NVRTEST_INTERPOSE ssize_t recv(int fd, void* buf, size_t n, int flags) {
  static const nvrtest::RecvFn real = NVRTEST_NEXT(recv);
  nvrtest::RecvHook hook = g_recv_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(real, fd, buf, n, flags) : real(fd, buf, n, flags);
}

NVRTEST_INTERPOSE ssize_t read(int fd, void* buf, size_t n) {
  static const nvrtest::ReadFn real = NVRTEST_NEXT(read);
  nvrtest::ReadHook hook = g_read_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(real, fd, buf, n) : real(fd, buf, n);
}

// Hardened builds are fortified (_FORTIFY_SOURCE): a recv or read into a
// buffer of known size calls glibc's checked form instead, which takes the
// same hooks here after glibc's own check.
NVRTEST_INTERPOSE ssize_t __recv_chk(int fd, void* buf, size_t n, size_t buflen, int flags) {
  if (n > buflen) std::abort();
  return recv(fd, buf, n, flags);
}

NVRTEST_INTERPOSE ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (n > buflen) std::abort();
  return read(fd, buf, n);
}

namespace nvrtest {

bool interpose_recv_read(RecvHook recv_hook, ReadHook read_hook) {
  g_recv_hook.store(recv_hook, std::memory_order_release);
  g_read_hook.store(read_hook, std::memory_order_release);
  return true;
}

}  // namespace nvrtest
