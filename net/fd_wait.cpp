// Waiting on one descriptor with per-thread descriptor sets.
#include "net/fd_wait.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace nvrkit_net {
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
  FDWATCH_ZERO(&sets->first);
  FDWATCH_SET_R(fd, &sets->first);
  fdwatch_set* write_set = nullptr;
  if (what == WaitFor::kReadOrWrite) {
    FDWATCH_ZERO(&sets->second);
    FDWATCH_SET_W(fd, &sets->second);
    write_set = &sets->second;
  }
  return fdwatch_select(fd + 1, &sets->first, write_set, nullptr, limit);
}

}  // namespace nvrkit_net
