#include "nvrkit/msg_queue.h"

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>

namespace {

struct MsgQueueRecord {
  uint8_t in_use = 0;
  void* key = nullptr;
  std::deque<TMsgParm*> queue;
};

// Built during static initialisation and destroyed at exit, last record
// first. One lock serialises every flag, key and queue of the table.
MsgQueueRecord w_msg_queue_tab[kMsgQueues];
pthread_mutex_t w_msg_queue_lock = PTHREAD_MUTEX_INITIALIZER;

// Scoped hold of the table lock, so an allocation failure leaves it released.
class QueueLock {
 public:
  QueueLock() { pthread_mutex_lock(&w_msg_queue_lock); }
  ~QueueLock() { pthread_mutex_unlock(&w_msg_queue_lock); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
};

MsgQueueRecord* find_record(void* handle) {
  for (MsgQueueRecord& rec : w_msg_queue_tab)
    if (rec.in_use != 0 && rec.key == handle) return &rec;
  return nullptr;
}

}  // namespace

int PostMessage(void* handle, unsigned int msg, short param1, int param2) {
  QueueLock hold;
  MsgQueueRecord* rec = find_record(handle);
  if (rec == nullptr) {
    for (MsgQueueRecord& candidate : w_msg_queue_tab) {
      if (candidate.in_use == 0) {
        rec = &candidate;
        break;
      }
    }
    if (rec == nullptr) return 0;
    rec->in_use = 1;
    rec->key = handle;
  }
  std::unique_ptr<TMsgParm> m(new TMsgParm{msg, param1, param2});
  rec->queue.push_back(m.get());
  m.release();
  return 1;
}

int GetMessage(void* handle, unsigned int& msg, short& param1, int& param2) {
  QueueLock hold;
  MsgQueueRecord* rec = find_record(handle);
  if (rec == nullptr || rec->queue.empty()) return 0;
  TMsgParm* m = rec->queue.front();
  msg = m->msg;
  param1 = m->param1;
  param2 = m->param2;
  delete m;
  rec->queue.pop_front();
  return 1;
}
