// Waiting on one descriptor with per-thread descriptor sets.
#include "net/fd_wait.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/host.h"

namespace nvrkit_net {
namespace {

struct WaitSets {
  fdwatch_set read;
  fdwatch_set write;
};

struct FreeSets {
  void operator()(WaitSets* sets) const { free(sets); }
};

// A pointer, not the sets themselves: a 98 KB thread-local block would be
// carved out of the static TLS of every thread in the process, most of which
// never wait on a session. The block is calloc'ed because the descriptor-set
// service wants a set zero-filled before its first FDWATCH_ZERO.
thread_local std::unique_ptr<WaitSets, FreeSets> t_sets;

WaitSets* thread_sets() {
  if (!t_sets) t_sets.reset(static_cast<WaitSets*>(calloc(1, sizeof(WaitSets))));
  return t_sets.get();
}

}  // namespace

int wait_fd(int fd, WaitFor what, const struct timeval* limit) {
  WaitSets* sets = thread_sets();
  if (sets == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  FDWATCH_ZERO(&sets->read);
  FDWATCH_SET_R(fd, &sets->read);
  fdwatch_set* write_set = nullptr;
  if (what == WaitFor::kReadOrWrite) {
    FDWATCH_ZERO(&sets->write);
    FDWATCH_SET_W(fd, &sets->write);
    write_set = &sets->write;
  }
  return fdwatch_select(fd + 1, &sets->read, write_set, nullptr, limit);
}

}  // namespace nvrkit_net
