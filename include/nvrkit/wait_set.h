// NvrWaitSet: one wait over many TCP sessions through epoll, for servers that
// outgrow TTCPSession::Select and its one session per call.
//
// Usage: add every listening and accepted session once, with what it is
// waited for; loop on wait() on one thread and serve every session it hands
// back; remove a session before closing its descriptor yourself or
// destroying it. Sessions may be added, changed and removed from any thread,
// also while another thread waits. The set never owns, closes or reads from
// its sessions; it looks at their `sock` in add, change and wait, so a
// thread other than the waiting one that closes a listed session's socket
// must order that with the wait itself (or remove the session first).
#ifndef NVRKIT_WAIT_SET_H
#define NVRKIT_WAIT_SET_H

#include "nvrkit/export.h"

class TTCPSession;
struct NvrWaitSetState;

/// What a session is waited for (add, change), and what a wait reports
/// (NvrWaitEvent::events): a combination of these bits.
enum : unsigned {
  /// Data to read, or decrypted TLS bytes the session holds although its
  /// socket has none; a connection to accept on a listening session; the
  /// peer's close (a read then returns 0).
  kNvrWaitReadable = 1u,
  /// Room to send.
  kNvrWaitWritable = 2u,
  /// An error or a hang-up on the socket; reported whatever was asked.
  kNvrWaitError = 4u,
  /// The session's descriptor is closed (`sock` -1, e.g. after a failed
  /// transfer) or is no longer the one it had when added or changed. Such a
  /// session is reported in every wait, without waiting, until it is removed
  /// or changed; its old descriptor is never waited on.
  kNvrWaitClosed = 8u,
};

/// One session handed back by NvrWaitSet::wait, with what it is ready for.
struct NvrWaitEvent {
  TTCPSession* session;
  unsigned events;  ///< kNvrWait* bits
};

/// Waits at most this long in one wait (milliseconds): the bound of a wait
/// asked for longer.
enum : int { kNvrWaitLongestMs = 60 * 60 * 1000 };

/// Sessions waited on together. Level-triggered, as Select: a session stays
/// ready, and is handed back by every wait, until what made it ready is
/// consumed. All members are thread-safe; wait() is for one thread at a time.
class NVRKIT_API NvrWaitSet {
 public:
  /// An empty set with its own epoll instance (close-on-exec). ok() is false
  /// when the instance could not be made; every call then fails.
  NvrWaitSet();
  /// Closes the epoll instance; the sessions are left as they are.
  ~NvrWaitSet();
  NvrWaitSet(const NvrWaitSet&) = delete;
  NvrWaitSet& operator=(const NvrWaitSet&) = delete;

  /// True when the set could be made.
  bool ok() const;

  /// Adds `session`, waited for `interest` (kNvrWaitReadable and/or
  /// kNvrWaitWritable; 0 waits for errors only). A session without a
  /// descriptor (`sock` -1) is added and reported closed. False for a null
  /// session, other bits in `interest`, a session already in the set, or a
  /// descriptor epoll cannot wait on (errno set, e.g. EEXIST for a
  /// descriptor another session of the set holds, EPERM for a regular file).
  bool add(TTCPSession* session, unsigned interest);
  /// Waits for `interest` on `session` from now on; a session whose
  /// descriptor was replaced is waited on through its new one. False when
  /// the session is not in the set or `interest` has other bits.
  bool change(TTCPSession* session, unsigned interest);
  /// Takes `session` out. Once this returns, no wait that starts afterwards
  /// hands it back (a wait already returning on another thread may still
  /// hold it). False when it is not in the set.
  bool remove(TTCPSession* session);
  /// Sessions in the set.
  int size() const;

  /// Waits until at least one session is ready or `timeout_ms` (0: poll; at
  /// most kNvrWaitLongestMs) has passed, then writes every ready session,
  /// each once, into `events` (up to `capacity` entries) and returns how
  /// many. With a capacity of at least size(), every ready session is handed
  /// back by every wait, so no ready session waits more than one round
  /// whatever the others do. With less, ready sessions are handed back in
  /// turn: those left out come before the others in the next waits.
  /// Interrupted waits go on until the time-out. Returns 0 on time-out or
  /// after wake(); -1 with errno EINVAL for a null `events`, a capacity below
  /// 1 or a negative time-out, EBUSY while another thread waits on this set.
  int wait(NvrWaitEvent* events, int capacity, int timeout_ms);

  /// Makes a wait in progress on another thread return now (0 when nothing
  /// is ready), or the next wait, when none is in progress, return at once.
  void wake();

 private:
  NvrWaitSetState* state_;
};

#endif
