// The one wait of the session sources on a single descriptor. Internal.
#ifndef NVRKIT_NET_FD_WAIT_H
#define NVRKIT_NET_FD_WAIT_H

#include <sys/time.h>

namespace nvrkit_net {

/// What wait_fd waits for.
enum class WaitFor { kRead, kReadOrWrite };

/// Waits through fdwatch_select until `fd` is readable (or, for
/// kReadOrWrite, readable or writable), or `limit` passes (null: no limit;
/// zero: a poll). Returns fdwatch_select's result: the ready count, 0 on
/// time-out, -1 with errno set on failure (EINTR included; the caller
/// decides whether to wait again). The descriptor sets are the calling
/// thread's own, made once per thread on its first wait and released when
/// it ends: neither on the caller's stack (two sets are about 98 KB) nor
/// allocated per wait. When they cannot be made, -1 with errno ENOMEM.
int wait_fd(int fd, WaitFor what, const struct timeval* limit);

}  // namespace nvrkit_net

#endif
