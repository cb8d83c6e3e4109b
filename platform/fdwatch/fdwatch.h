/* Descriptor-set service of the recorder platform: select(2) semantics on
 * sets of its own type, for descriptors far above FD_SETSIZE.
 *
 * This is a stand-in with C linkage, built over poll(2). A set holds the
 * descriptors 0 to 394,239 (fdwatch_capacity() tells); a descriptor beyond
 * that is refused visibly: the wait on its set fails with EINVAL and a log
 * line, rather than leaving it out. A recorder may install its own library
 * in its place; that library brings its own capacity, and fdwatch_capacity()
 * then reports that one. */
#ifndef NVRKIT_PLATFORM_FDWATCH_H
#define NVRKIT_PLATFORM_FDWATCH_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callers reserve this many bytes for a set (usually on the stack) and
 * zero-fill it before FDWATCH_ZERO. The layout is the service's own. */
#define FDWATCH_SET_BYTES 49296

typedef struct fdwatch_set {
  uint64_t opaque[FDWATCH_SET_BYTES / 8];
} fdwatch_set;

/* The highest descriptor a set can hold, plus one: 394,240 in this stand-in. */
int fdwatch_capacity(void);

void FDWATCH_ZERO(fdwatch_set* set);
/* Watch fd for reading, writing or exceptional conditions. A negative fd is
 * ignored. An fd at or beyond the capacity is not watched, but the set
 * remembers it until the next FDWATCH_ZERO, and every fdwatch_select on the
 * set fails with EINVAL. */
void FDWATCH_SET_R(int fd, fdwatch_set* set);
void FDWATCH_SET_W(int fd, fdwatch_set* set);
void FDWATCH_SET_E(int fd, fdwatch_set* set);
/* Non-zero when fd is in the set (after fdwatch_select: when it is ready). */
int FDWATCH_ISSET(int fd, const fdwatch_set* set);

/* As select(2): waits until a descriptor below nfds in one of the sets is
 * ready, or the time-out passes (null: no limit; zero: a poll). Returns the
 * number of ready memberships, 0 on time-out, -1 with errno set on failure
 * (EINTR when a signal interrupted the wait, EBADF for a closed descriptor,
 * EINVAL when a set was given a descriptor beyond the capacity, which is
 * also logged through log_Console, ENOMEM when memory for the wait ran out).
 * A failure leaves the sets as given; otherwise each then holds only its
 * ready descriptors (none after a time-out). As with select(2), a hang-up
 * or an error is readiness for reading (and an error for writing) only: a
 * descriptor watched for nothing else does not end the wait. The time-out
 * is never modified. */
int fdwatch_select(int nfds, fdwatch_set* read_set, fdwatch_set* write_set, fdwatch_set* except_set,
                   const struct timeval* timeout);

#ifdef __cplusplus
}
#endif

#endif
