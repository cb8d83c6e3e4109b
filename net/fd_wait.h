// The one wait on a single descriptor, for every transfer of the network
// family (plain and TLS streams, the connection wait, the TLS handshake).
// Internal.
#ifndef NVRKIT_NET_FD_WAIT_H
#define NVRKIT_NET_FD_WAIT_H

#include <sys/time.h>

#include "core/host.h"

namespace nvrkit::net {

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
enum class WaitFor { kRead, kWrite, kReadOrWrite };

/// Waits through fdwatch_select until `fd` is readable (kRead), writable
/// (kWrite) or either (kReadOrWrite), or `limit` passes (null: no limit;
/// zero: a poll). Returns fdwatch_select's result: the ready count, 0 on
/// time-out, -1 with errno set on failure (EINTR included; the caller
/// decides whether to wait again). The descriptor sets are thread_sets():
/// neither on the caller's stack nor allocated per wait. When they cannot
/// be made, -1 with errno ENOMEM.
int wait_fd(int fd, WaitFor what, const struct timeval* limit);

/// A wait of `seconds` (0 or less: no limit of its own) cut to the current
/// call's deadline (core/call_deadline.h), as the limit wait_fd takes: null
/// for no limit at all. `*passed` is set when the deadline has already
/// passed (the caller then fails as on a time-out, without waiting).
const struct timeval* call_wait(int seconds, struct timeval* tv, bool* passed);

/// Outcome of a wait for the call: ready, out of time (its own limit or the
/// call's deadline), interrupted `interruptions` times in a row, or failed
/// (errno set).
enum class Ready { kReady, kTimedOut, kInterrupted, kFailed };

/// wait_fd for `what`, each wait lasting up to `seconds` (0 or less: no
/// limit of its own) cut to the call's deadline, waiting again after an
/// interruption until `interruptions` came in a row (0: however many).
Ready wait_for_call(int fd, WaitFor what, int seconds, int interruptions);

}  // namespace nvrkit::net

#endif
