// Windows-style thread message queues: small messages kept per handle.
#ifndef NVRKIT_MSG_QUEUE_H
#define NVRKIT_MSG_QUEUE_H

#include "nvrkit/export.h"

/// The fields of one message. The queues keep messages by value.
struct TMsgParm {
  unsigned int msg;
  short param1;
  int param2;
};

/// Number of distinct handles that can ever receive messages in one process:
/// a handle's queue, once claimed by its first post, is never given back.
constexpr int kMsgQueues = 32;

/// Appends a message to the first-in, first-out queue of `handle` (any value,
/// null included; it is only a key), claiming a queue for a new handle.
/// 1 on success; 0 when the handle is new and all kMsgQueues queues are
/// claimed (the message is dropped). Queues have no length limit; allocation
/// failure throws std::bad_alloc with the queue unchanged. Never blocks
/// beyond the short hold of the process-wide queue lock.
NVRKIT_API int PostMessage(void* handle, unsigned int msg, short param1, int param2);

/// Takes the oldest message of `handle` into the three references and returns
/// 1. Never waits: 0, references untouched, when the handle has no queue or
/// its queue is empty. Claims no queue.
NVRKIT_API int GetMessage(void* handle, unsigned int& msg, short& param1, int& param2);

#endif
