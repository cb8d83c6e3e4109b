#include "nvrkit/shared_memory.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "core/host.h"
#include "ipc/ipc_owner.h"
#include "nvrkit/global_lock.h"

namespace {

// One attachment of this process. Callers serialise access to the table.
struct SmSlot {
  int lock_id;
  int shmid;
  void* address;
  bool in_use;
  // The begin function really took the lock: only then does the end release
  // it, so a failed take never frees somebody else's hold.
  bool locked;
};

SmSlot sm_slots[kSharedMemorySlots];

// A writer polls for the removal of the previous block this often.
constexpr useconds_t kWriterPollMicros = 100;
// A reader retries a failed removal this often...
constexpr useconds_t kRemoveRetryMicros = 50;
// ...and this many times for an error that might pass; an error that can
// never pass ends the retries at once.
constexpr int kRemoveAttempts = 200;

key_t key_of(int key) {
  return static_cast<key_t>(static_cast<unsigned>(key) + static_cast<unsigned>(kSharedMemoryKeyBase));
}

int take_slot() {
  for (int i = 0; i < kSharedMemorySlots; ++i) {
    if (!sm_slots[i].in_use) {
      sm_slots[i] = SmSlot{-1, -1, nullptr, true, false};
      return i;
    }
  }
  return -1;
}

void take_lock(SmSlot& s, int lock_id) {
  s.lock_id = lock_id;
  if (lock_id >= 0) s.locked = global_lock(lock_id);
}

void release(SmSlot& s) {
  if (s.lock_id >= 0 && s.locked) global_unlock(s.lock_id);
  s = SmSlot{-1, -1, nullptr, false, false};
}

SmSlot* taken(int index) {
  if (index < 0 || index >= kSharedMemorySlots || !sm_slots[index].in_use) return nullptr;
  return &sm_slots[index];
}

// The segment's identifier when it may be used; -1 (logged) when another
// user owns it or may write it. Whoever made it first at the fixed key could
// keep a writer waiting for ever or hand a reader bytes of its choosing.
int checked(int key, int shmid) {
  if (shmid < 0) return shmid;
  struct shmid_ds info;
  if (shmctl(shmid, IPC_STAT, &info) != 0) {
    log_Console("sm: segment key=%d cannot be checked, errno=%d", static_cast<int>(key_of(key)), errno);
    return -1;
  }
  if (!nvrkit::ipc::trusted_owner(info.shm_perm)) {
    log_Console("sm: refused segment key=%d: owner uid=%u cuid=%u mode=%03o", static_cast<int>(key_of(key)),
                static_cast<unsigned>(info.shm_perm.uid), static_cast<unsigned>(info.shm_perm.cuid),
                static_cast<unsigned>(info.shm_perm.mode & 0777));
    return -1;
  }
  return shmid;
}

bool removal_can_never_succeed(int err) {
  return err == EINVAL || err == EIDRM || err == EPERM || err == EACCES;
}

}  // namespace

int sm_begin_write(int key, int lock_id, int size, unsigned char** addr) {
  int index = take_slot();
  if (index < 0) return -1;
  SmSlot& s = sm_slots[index];
  take_lock(s, lock_id);
  // The previous block under this key has not been read yet. A segment that
  // is not ours would never be read: it ends the wait and the call.
  for (int found; (found = shmget(key_of(key), static_cast<size_t>(size), 0600)) >= 0;) {
    if (checked(key, found) < 0) {
      release(s);
      return -1;
    }
    usleep(kWriterPollMicros);
  }
  int id = shmget(key_of(key), static_cast<size_t>(size), IPC_CREAT | 0600);
  if (id < 0) {
    log_Console("create sm failed, size=%d, errno=%d...", size, errno);
    release(s);
    return -1;
  }
  if (checked(key, id) < 0) {
    release(s);
    return -1;
  }
  void* at = shmat(id, nullptr, 0);
  *addr = static_cast<unsigned char*>(at);
  log_Console("create sm return=%d...", id);
  s.shmid = id;
  s.address = at;
  return index;
}

int sm_begin_read(int key, int lock_id, int size, unsigned char** addr) {
  int index = take_slot();
  if (index < 0) return -1;
  SmSlot& s = sm_slots[index];
  take_lock(s, lock_id);
  int id = checked(key, shmget(key_of(key), static_cast<size_t>(size), IPC_CREAT | 0600));
  if (id < 0) {
    release(s);
    return -1;
  }
  void* at = shmat(id, nullptr, 0);
  *addr = static_cast<unsigned char*>(at);
  s.shmid = id;
  s.address = at;
  return index;
}

void sm_end_write(int index) {
  SmSlot* s = taken(index);
  if (s == nullptr) return;
  shmdt(s->address);
  release(*s);
}

void sm_end_read(int index) {
  SmSlot* s = taken(index);
  if (s == nullptr) return;
  shmdt(s->address);
  for (int attempt = 1; shmctl(s->shmid, IPC_RMID, nullptr) != 0; ++attempt) {
    if (removal_can_never_succeed(errno) || attempt >= kRemoveAttempts) break;
    usleep(kRemoveRetryMicros);
  }
  release(*s);
}

TSharedMemory::TSharedMemory(int key, int lock_id, int size)
    : address(nullptr), key(key), lock_id(lock_id), size(size), shmid(-1), slot(-1), created(false) {
  slot = take_slot();
  if (slot < 0) return;
  sm_slots[slot].lock_id = lock_id;
  shmid = shmget(key_of(key), static_cast<size_t>(size), 0600);
  if (shmid < 0) {
    shmid = shmget(key_of(key), static_cast<size_t>(size), IPC_CREAT | 0600);
    created = true;
    if (shmid < 0) return;
  }
  if (checked(key, shmid) < 0) {
    shmid = -1;
    return;
  }
  address = shmat(shmid, nullptr, 0);
  sm_slots[slot].shmid = shmid;
  sm_slots[slot].address = address;
}

TSharedMemory::~TSharedMemory() = default;

void TSharedMemory::lock() {
  if (lock_id >= 0) global_lock(lock_id);
}

void TSharedMemory::unlock() {
  if (lock_id >= 0) global_unlock(lock_id);
}
