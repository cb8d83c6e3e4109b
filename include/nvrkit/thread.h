// Windows-style worker threads: detached POSIX threads described by CWinThread.
#ifndef NVRKIT_THREAD_H
#define NVRKIT_THREAD_H

#include "nvrkit/export.h"

/// A started (or to be started) worker thread. Plain class: no base, no
/// virtual operations. Its address is the thread's handle.
///
/// Ownership: the object belongs to the caller and must outlive the thread's
/// function, because the thread clears `is_running` in it when the function
/// returns. Destroying it neither stops nor waits for the thread.
class NVRKIT_API CWinThread {
 public:
  /// The function the thread runs; its result is discarded.
  unsigned int (*thread_proc)(void*);
  /// The argument the function receives.
  void* thread_param;
  /// The object's own address once the thread has started; not set before.
  void* handle;
  /// 1 from just before the thread is created until its function has
  /// returned, 0 otherwise. Read and written atomically (__atomic builtins);
  /// read it the same way from another thread.
  int is_running;

  /// Sets is_running to 0; nothing else.
  CWinThread();
  /// Does nothing to the thread.
  ~CWinThread();

  /// Starts a detached thread running proc(param). The third argument is
  /// ignored. 0 on success; otherwise the error number of the thread
  /// creation, which is also logged to the debug log, and is_running is 0 again.
  int run(unsigned int (*proc)(void*), void* param, int ignored);
};

/// Allocates a CWinThread (operator new) and starts it with `run`. Returns the
/// object, which the caller deletes once the function has returned; null when
/// the thread could not be created (logged to the debug log with the error number).
NVRKIT_API CWinThread* AfxBeginThread(unsigned int (*proc)(void*), void* param, int ignored);

/// Threads cannot be stopped from outside: does nothing and returns 1.
NVRKIT_API int TerminateThread(void* handle, int exit_code);

#endif
