#include "nvrkit/msg_queue.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/scoped_lock.h"

namespace {

// One handle's queue: a ring of messages kept by value, so a post or a take
// costs no allocation once the ring has grown to the queue's usual depth.
struct MsgQueueRecord {
  void* key;
  TMsgParm* ring;  // `capacity` slots, null until the first post
  size_t capacity;
  size_t head;   // index of the oldest message
  size_t count;  // messages queued
};

// Handles are found through an open-addressing table of twice as many slots
// as there are queues, so a look-up is one hash and, nearly always, one
// probe. Claimed queues are never given back, so the table only grows.
constexpr size_t kIndexSlots = 2 * kMsgQueues;
static_assert((kIndexSlots & (kIndexSlots - 1)) == 0, "the index is masked, not divided");
constexpr size_t kFirstCapacity = 16;
// An emptied ring larger than this is released.
constexpr size_t kKeptCapacity = 1024;

// Plain data, zero before any constructor runs and never destroyed: a thread
// still posting while the process exits finds its queue intact. One lock
// serialises every key, index slot and queue of the table.
MsgQueueRecord w_msg_queue_tab[kMsgQueues];
uint8_t w_msg_queue_index[kIndexSlots];  // record number + 1; 0 for a free slot
int w_msg_queues_claimed;
pthread_mutex_t w_msg_queue_lock = PTHREAD_MUTEX_INITIALIZER;

size_t first_slot(void* handle) {
  // Fibonacci hashing: keys are often small integers or aligned pointers,
  // whose low bits alone would crowd into a few slots.
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 58) & (kIndexSlots - 1);
}

// The record of `handle`, or null with `*free_slot` set to the index slot a
// new record for it would take.
MsgQueueRecord* find_record(void* handle, size_t* free_slot) {
  for (size_t i = first_slot(handle);; i = (i + 1) & (kIndexSlots - 1)) {
    uint8_t n = w_msg_queue_index[i];
    if (n == 0) {
      if (free_slot != nullptr) *free_slot = i;
      return nullptr;
    }
    MsgQueueRecord* rec = &w_msg_queue_tab[n - 1];
    if (rec->key == handle) return rec;
  }
}

// Doubles the ring (or makes the first one), keeping the order. The new ring
// is allocated before anything changes, so a failure (std::bad_alloc) leaves
// the queue as it was.
void grow(MsgQueueRecord* rec) {
  size_t capacity = rec->capacity == 0 ? kFirstCapacity : rec->capacity * 2;
  auto* ring = new TMsgParm[capacity];
  size_t first = rec->capacity - rec->head;
  if (first > rec->count) first = rec->count;
  if (first > 0) memcpy(ring, rec->ring + rec->head, first * sizeof(TMsgParm));
  if (rec->count > first) memcpy(ring + first, rec->ring, (rec->count - first) * sizeof(TMsgParm));
  delete[] rec->ring;
  rec->ring = ring;
  rec->capacity = capacity;
  rec->head = 0;
}

}  // namespace

int PostMessage(void* handle, unsigned int msg, short param1, int param2) {
  nvrkit::ScopedLock hold(&w_msg_queue_lock);
  size_t free_slot = 0;
  MsgQueueRecord* rec = find_record(handle, &free_slot);
  if (rec == nullptr) {
    if (w_msg_queues_claimed == kMsgQueues) return 0;
    rec = &w_msg_queue_tab[w_msg_queues_claimed];
    // The ring is made before the queue is claimed, so a failure claims nothing.
    grow(rec);
    rec->key = handle;
    ++w_msg_queues_claimed;
    w_msg_queue_index[free_slot] = static_cast<uint8_t>(w_msg_queues_claimed);
  } else if (rec->count == rec->capacity) {
    grow(rec);
  }
  size_t at = rec->head + rec->count;
  if (at >= rec->capacity) at -= rec->capacity;
  rec->ring[at] = TMsgParm{msg, param1, param2};
  ++rec->count;
  return 1;
}

int GetMessage(void* handle, unsigned int& msg, short& param1, int& param2) {
  nvrkit::ScopedLock hold(&w_msg_queue_lock);
  MsgQueueRecord* rec = find_record(handle, nullptr);
  if (rec == nullptr || rec->count == 0) return 0;
  const TMsgParm& m = rec->ring[rec->head];
  msg = m.msg;
  param1 = m.param1;
  param2 = m.param2;
  if (++rec->head == rec->capacity) rec->head = 0;
  if (--rec->count == 0 && rec->capacity > kKeptCapacity) {
    // A burst is over: give its memory back rather than keep it for ever.
    delete[] rec->ring;
    rec->ring = nullptr;
    rec->capacity = 0;
    rec->head = 0;
  }
  return 1;
}
