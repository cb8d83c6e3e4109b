#include "nvrkit/global_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "core/host.h"
#include "ipc/ipc_owner.h"

namespace {

// Semaphore identifiers by lock id, as the last lookup in this process found
// them (-1 after a failed one). Threads of one process may take and release
// the same lock at once, and concurrent lookups store the same identifier;
// the relaxed atomic accesses keep that from being a data race.
int lock_ids[kGlobalLockCount];
// Whether a lookup of the id has stored an identifier yet. The zero-filled
// table cannot say so itself: 0 is a real identifier (the first set made on
// the system gets it), so a blank entry would release or remove a stranger's
// set. Before the first lookup the stored identifier counts as -1.
bool looked_up[kGlobalLockCount];

bool valid_id(int id) { return id >= 0 && id < kGlobalLockCount; }

key_t key_of(int id) { return static_cast<key_t>(kGlobalLockKeyBase + id); }

int stored(int id) {
  if (!__atomic_load_n(&looked_up[id], __ATOMIC_ACQUIRE)) return -1;
  return __atomic_load_n(&lock_ids[id], __ATOMIC_RELAXED);
}

int store(int id, int semid) {
  __atomic_store_n(&lock_ids[id], semid, __ATOMIC_RELAXED);
  __atomic_store_n(&looked_up[id], true, __ATOMIC_RELEASE);
  return semid;
}

// The set that semget found or made, when it may be used; -1 (logged) when
// another user owns it or may write it: such a set could be held for ever,
// or changed under us, by whoever made it first at the fixed key.
int checked(int id, int semid) {
  if (semid < 0) return semid;
  struct semid_ds info;
  union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.buf = &info;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) {
    log_Console("[global_lock] semaphore set key=%d cannot be checked, errno=%d",
                static_cast<int>(key_of(id)), errno);
    return -1;
  }
  if (!nvrkit::ipc::trusted_owner(info.sem_perm)) {
    log_Console("[global_lock] refused semaphore set key=%d: owner uid=%u cuid=%u mode=%03o",
                static_cast<int>(key_of(id)), static_cast<unsigned>(info.sem_perm.uid),
                static_cast<unsigned>(info.sem_perm.cuid), static_cast<unsigned>(info.sem_perm.mode & 0777));
    return -1;
  }
  return semid;
}

int lookup(int id) { return store(id, checked(id, semget(key_of(id), 1, 0600))); }

// Leaves the failure marker as `touch` would: created when missing (0644),
// its times set when it is there, never through a link (a planted link fails
// the open), never truncated, never blocking on a FIFO. True when done.
bool leave_marker(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Only a marker of our own renews its times: a hard link to another file
  // planted under the name is left exactly as it is.
  if (ok && st.st_uid == geteuid() && st.st_nlink == 1) futimens(fd, nullptr);
  close(fd);
  if (!ok) errno = EINVAL;  // something other than a file is in its place
  return ok;
}

}  // namespace

bool global_lock_create(int id, bool recreate) {
  if (!valid_id(id)) return false;
  if (lookup(id) >= 0) {
    if (!recreate) return true;
    global_lock_destroy(id);
  }
  const int made = semget(key_of(id), 1, IPC_CREAT | 0600);
  if (made < 0) {
    store(id, made);
    log_Console("Sem Error=%d", errno);
    return false;
  }
  if (store(id, checked(id, made)) < 0) return false;
  log_Console("[global_lock] global_lock_create OK (id=%d)", id);
  return true;
}

bool global_lock_create(int id) { return global_lock_create(id, true); }

bool global_get_lock(int id) {
  if (!valid_id(id)) return false;
  if (lookup(id) < 0) {
    log_Console("[global_lock] global_get_lock fail (id=%d)", id);
    return false;
  }
  return true;
}

bool global_lock(int id) {
  if (!valid_id(id)) return false;
  if (!global_get_lock(id)) {
    log_Console("[global_lock] global_get_lock fail (id=%d)", id);
    return false;
  }
  // Wait for 0 and add 1 in one step. SEM_UNDO makes the kernel take the 1
  // back when the holder ends without releasing.
  struct sembuf ops[2] = {{0, 0, SEM_UNDO}, {0, 1, SEM_UNDO}};
  if (semop(stored(id), ops, 2) != 0) {
    log_Console("[global_lock] semop fail (id=%d)", id);
    return false;
  }
  return true;
}

bool global_unlock(int id) {
  if (!valid_id(id)) return false;
  // The release carries SEM_UNDO as well, so the kernel's undo count of this
  // process goes back to 0 with every release: a process that takes and
  // releases a lock many times never overflows it, and one that ends without
  // holding the lock leaves nothing to undo that could free another
  // process's hold.
  struct sembuf op = {0, -1, IPC_NOWAIT | SEM_UNDO};
  return semop(stored(id), &op, 1) == 0;
}

bool global_is_lock(int id) {
  if (!valid_id(id)) return false;
  if (lookup(id) < 0) return false;
  return semctl(stored(id), 0, GETVAL) > 0;
}

void global_lock_destroy(int id) {
  if (!valid_id(id)) return;
  if (semctl(stored(id), 0, IPC_RMID) == 0) return;
  int err = errno;
  // ret=1 is what the line has always shown for a marker that could not be
  // made (touch's status); the errno now says why.
  if (!leave_marker("/tmp/lock_rm_failed"))
    log_Console("glblock:: global_lock_destroy touch file failed, ret=1, errno=%d", errno);
  log_Console("glblock:: remove semaphore failed, errno=%d", err);
}
