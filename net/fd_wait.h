// The one wait of the session sources on a single descriptor. Internal.
#ifndef NVRKIT_NET_FD_WAIT_H
#define NVRKIT_NET_FD_WAIT_H

#include <sys/time.h>

#include "core/host.h"

namespace nvrkit_net {

/// The calling thread's own pair of descriptor sets, zero-filled when made.
struct ThreadSets {
  fdwatch_set first;
  fdwatch_set second;
};

/// The calling thread's sets, made (calloc) on its first call and released
/// when the thread ends; null when they cannot be made. wait_fd uses the
/// same pair, so a caller must not keep anything in them across a wait_fd
/// call. They are never on the caller's stack: two sets are about 98 KB.
ThreadSets* thread_sets();

/// What wait_fd waits for.
enum class WaitFor { kRead, kReadOrWrite };

/// Waits through fdwatch_select until `fd` is readable (or, for
/// kReadOrWrite, readable or writable), or `limit` passes (null: no limit;
/// zero: a poll). Returns fdwatch_select's result: the ready count, 0 on
/// time-out, -1 with errno set on failure (EINTR included; the caller
/// decides whether to wait again). The descriptor sets are thread_sets():
/// neither on the caller's stack nor allocated per wait. When they cannot
/// be made, -1 with errno ENOMEM.
int wait_fd(int fd, WaitFor what, const struct timeval* limit);

}  // namespace nvrkit_net

#endif
