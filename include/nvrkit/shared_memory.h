// System V shared-memory segments between the recorder's processes: one-block
// hand-over from a writer to a reader, and long-lived attachments.
#ifndef NVRKIT_SHARED_MEMORY_H
#define NVRKIT_SHARED_MEMORY_H

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// The segment of a caller's key is the one with key kSharedMemoryKeyBase + key.
constexpr int kSharedMemoryKeyBase = 143163973;
/// Attachment records per process, shared by the four hand-over functions
/// and TSharedMemory.
constexpr int kSharedMemorySlots = 3;

// Every segment that the functions and the constructor below find or make is
// checked first (IPC_STAT): one whose owner or creator is neither root nor
// this process's effective user, or whose mode lets group or others write, is
// refused, with one line "sm: refused segment key=%d: owner uid=%u cuid=%u
// mode=%03o" logged. Whoever made it first at the fixed key could keep a
// writer waiting for ever or hand a reader bytes of its choosing. A refused
// segment is never attached, written, read or removed.
//
// The functions and the constructor below take and free attachment records;
// they must not run on two threads of one process at once. A negative
// lock_id means that no global lock guards the access.

/// Writer side: takes a record, takes global lock `lock_id`, waits (polling
/// every 100 microseconds, without a time limit) while a segment of `key`
/// still exists (its block has not been read yet), then creates the segment
/// of `size` bytes, attaches it and stores its address through `addr`.
/// Returns the record index 0-2, or -1 when no record is free, when the
/// segment found or made is refused (without waiting further), or when the
/// creation fails ("create sm failed, size=%d, errno=%d..." logged); on a
/// failure after the record was taken, the record and the lock are freed.
/// When only the attach fails, the index is returned and `*addr` holds
/// shmat's failure value, (unsigned char*)-1.
NVRKIT_API int sm_begin_write(int key, int lock_id, int size, unsigned char** addr);
/// Reader side: takes a record and the lock, attaches the segment of `key`
/// (creating an empty, zero-filled one when no writer made it) and stores its
/// address through `addr`. Returns the record index 0-2, or -1 (silently)
/// when no record is free or the segment cannot be had, -1 with the refusal
/// logged when it is refused; on a failure after
/// the record was taken, the record and the lock are freed. An attach
/// failure shows as for sm_begin_write.
NVRKIT_API int sm_begin_read(int key, int lock_id, int size, unsigned char** addr);
/// Ends a write: detaches, releases the lock, frees the record. The segment
/// stays for the reader. An index outside 0-2 or of a free record is ignored.
NVRKIT_API void sm_end_write(int index);
/// Ends a read: detaches, removes the segment (retrying every 50 microseconds;
/// given up when the removal can never succeed, e.g. the segment is gone or
/// this process has no right), releases the lock, frees the record. Removal
/// frees the key for the next writer. An index outside 0-2 or of a free
/// record is ignored.
NVRKIT_API void sm_end_read(int index);

/// A long-lived attachment to the segment of `key`, looked up or created when
/// missing. The library never removes it; the destructor leaves the segment
/// attached and the record taken for the rest of the process's life. Failure
/// shows as `slot` -1 (no free record) or a negative `shmid` (also for a
/// refused segment, which is then not attached: `address` stays null).
class NVRKIT_API TSharedMemory : public TObject {
 public:
  /// Where the segment is attached: null when no segment was found or made,
  /// (void*)-1 when the attach failed.
  void* address;
  /// The caller's key, before the key base is added.
  int key;
  /// Lock id for lock() and unlock(); negative for none.
  int lock_id;
  /// Segment size in bytes.
  int size;
  /// Segment identifier; negative when neither lookup nor creation succeeded.
  int shmid;
  /// Index of the attachment record taken; -1 when none was free.
  int slot;
  /// True when the lookup found no segment and it was created.
  bool created;

  /// Takes no lock and logs nothing but a refusal.
  TSharedMemory(int key, int lock_id, int size);
  ~TSharedMemory() override;

  /// global_lock(lock_id) when lock_id >= 0.
  void lock();
  /// global_unlock(lock_id) when lock_id >= 0.
  void unlock();
};

#endif
