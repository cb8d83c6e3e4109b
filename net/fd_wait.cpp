// Waiting on one descriptor with per-thread descriptor sets.
#include "net/fd_wait.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/call_deadline.h"

namespace nvrkit::net {
namespace {

struct FreeSets {
  void operator()(ThreadSets* sets) const { free(sets); }
};

// A pointer, not the sets themselves: a 98 KB thread-local block would be
// carved out of the static TLS of every thread in the process, most of which
// never wait on a session. The block is calloc'ed because the descriptor-set
// service wants a set zero-filled before its first FDWATCH_ZERO.
thread_local std::unique_ptr<ThreadSets, FreeSets> t_sets;

}  // namespace

ThreadSets* thread_sets() {
  if (!t_sets) t_sets.reset(static_cast<ThreadSets*>(calloc(1, sizeof(ThreadSets))));
  return t_sets.get();
}

int wait_fd(int fd, WaitFor what, const struct timeval* limit) {
  ThreadSets* sets = thread_sets();
  if (sets == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  fdwatch_set* read_set = nullptr;
  fdwatch_set* write_set = nullptr;
  if (what != WaitFor::kWrite) {
    FDWATCH_ZERO(&sets->first);
    FDWATCH_SET_R(fd, &sets->first);
    read_set = &sets->first;
  }
  if (what != WaitFor::kRead) {
    FDWATCH_ZERO(&sets->second);
    FDWATCH_SET_W(fd, &sets->second);
    write_set = &sets->second;
  }
  return fdwatch_select(fd + 1, read_set, write_set, nullptr, limit);
}

const struct timeval* call_wait(int seconds, struct timeval* tv, bool* passed) {
  *passed = nvrkit::deadline_passed();
  int ms = nvrkit::cut_wait_ms(seconds);
  if (ms < 0) return nullptr;
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
  return tv;
}

Ready wait_for_call(int fd, WaitFor what, int seconds, int interruptions) {
  for (int waits = 1;; ++waits) {
    struct timeval limit;
    bool passed = false;
    const struct timeval* wait_limit = call_wait(seconds, &limit, &passed);
    if (passed) return Ready::kTimedOut;
    int rc = wait_fd(fd, what, wait_limit);
    if (rc > 0) return Ready::kReady;
    if (rc == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kFailed;
    if (waits == interruptions) return Ready::kInterrupted;
  }
}

}  // namespace nvrkit::net
