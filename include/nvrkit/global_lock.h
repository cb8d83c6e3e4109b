// Thirty system-wide locks, each a System V semaphore set under a fixed key,
// that every process of the recorder can take and release.
#ifndef NVRKIT_GLOBAL_LOCK_H
#define NVRKIT_GLOBAL_LOCK_H

#include "nvrkit/export.h"

/// Lock ids run from 0 to kGlobalLockCount - 1; a negative id means no lock.
constexpr int kGlobalLockCount = 30;
/// Lock id `id` is the semaphore set with key kGlobalLockKeyBase + id.
constexpr int kGlobalLockKeyBase = 19429511;

/// Makes sure that the set of `id` exists. With `recreate` true an existing
/// set is removed and made anew (free); with false it stays as it is, held
/// or free. False for an id outside 0-29 (nothing touched) or when the set
/// cannot be created ("Sem Error=%d" logged).
///
/// Every lookup and creation checks the set it finds (IPC_STAT): a set whose
/// owner or creator is neither root nor this process's effective user, or
/// whose mode lets group or others write, is refused, as if it were missing,
/// with one line "[global_lock] refused semaphore set key=%d: owner uid=%u
/// cuid=%u mode=%03o" logged. Whoever made it first at the fixed key could
/// hold it for ever. Such a set is never removed or made anew.
NVRKIT_API bool global_lock_create(int id, bool recreate);
/// global_lock_create(id, true).
NVRKIT_API bool global_lock_create(int id);
/// Looks the set of `id` up (never creates it) and remembers its identifier
/// for this process. False, with "[global_lock] global_get_lock fail (id=%d)"
/// logged, when it does not exist or is refused; false for an id outside 0-29.
NVRKIT_API bool global_get_lock(int id);
/// Takes the lock, blocking without a time limit while any other holder
/// (process or thread) has it. Not recursive. The kernel releases it when the
/// holding process ends. False when the set does not exist or is refused
/// (without waiting), when it is
/// removed while waiting or a signal interrupts the wait
/// ("[global_lock] semop fail (id=%d)"), or for an id outside 0-29.
NVRKIT_API bool global_lock(int id);
/// Releases the lock, without waiting, through the identifier that an
/// earlier lookup of `id` in this process stored. False when the lock is not
/// held (the value stays 0), the set is gone or no lookup of `id` has been
/// made in this process yet; false for an id outside 0-29. Silent.
NVRKIT_API bool global_unlock(int id);
/// True while somebody holds the lock; false when it is free, when the set
/// does not exist or for an id outside 0-29. Silent, except for a refused set.
NVRKIT_API bool global_is_lock(int id);
/// Removes the set through the stored identifier. When the removal fails
/// (also when no lookup of `id` has been made in this process yet, or the
/// last one was refused) the marker file "/tmp/lock_rm_failed" is made and
/// the failure logged. The marker is made by this process itself, as an empty
/// file (mode 0644), or by renewing the times of its own file already there; a
/// symbolic link, FIFO or anything else in its place is never followed or
/// written ("glblock:: global_lock_destroy touch file failed, ret=1,
/// errno=%d" logged). Does nothing for an id outside 0-29.
NVRKIT_API void global_lock_destroy(int id);

#endif
