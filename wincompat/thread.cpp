#include "nvrkit/thread.h"

#include <pthread.h>

#include <new>

#include "core/host.h"

namespace {

void* thread_start(void* arg) {
  auto* self = static_cast<CWinThread*>(arg);
  self->thread_proc(self->thread_param);
  // The last touch of the object: after this store its owner may delete it.
  __atomic_store_n(&self->is_running, 0, __ATOMIC_RELEASE);
  return nullptr;
}

}  // namespace

CWinThread::CWinThread() { __atomic_store_n(&is_running, 0, __ATOMIC_RELEASE); }

CWinThread::~CWinThread() {}

int CWinThread::run(unsigned int (*proc)(void*), void* param, int) {
  thread_proc = proc;
  thread_param = param;
  // Set before the thread exists, so the thread's final 0 is always the last write.
  __atomic_store_n(&is_running, 1, __ATOMIC_RELEASE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int ret = pthread_create(&id, &attr, thread_start, this);
  if (ret != 0) {
    log_Debug("[pelkor] CWinThread::run() pthread_create() failed, ret=%d", ret);
    __atomic_store_n(&is_running, 0, __ATOMIC_RELEASE);
  } else {
    handle = this;
  }
  pthread_attr_destroy(&attr);
  return ret;
}

CWinThread* AfxBeginThread(unsigned int (*proc)(void*), void* param, int ignored) {
  auto* thread = new CWinThread();
  int ret = thread->run(proc, param, ignored);
  if (ret != 0) {
    log_Debug("CWinThread* AfxBeginThread >>> win_thread->run() failed, ret=%d", ret);
    delete thread;
    return nullptr;
  }
  return thread;
}

int TerminateThread(void*, int) { return 1; }
