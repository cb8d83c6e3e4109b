#include "nvrkit/global_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <cerrno>

#include "core/host.h"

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

int lookup(int id) { return store(id, semget(key_of(id), 1, 0600)); }

}  // namespace

bool global_lock_create(int id, bool recreate) {
  if (!valid_id(id)) return false;
  if (lookup(id) >= 0) {
    if (!recreate) return true;
    global_lock_destroy(id);
  }
  if (store(id, semget(key_of(id), 1, IPC_CREAT | 0600)) < 0) {
    log_Console("Sem Error=%d", errno);
    return false;
  }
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
  int ret = vort_exec(0, 0, 0, "/bin/touch", "/tmp/lock_rm_failed", static_cast<char*>(nullptr));
  if (ret != 0) log_Console("glblock:: global_lock_destroy touch file failed, ret=%d", ret);
  log_Console("glblock:: remove semaphore failed, errno=%d", err);
}
