// Process utilities: guarded copy, temporary files, the SSL lock.
#ifndef NVRKIT_PROCESS_H
#define NVRKIT_PROCESS_H

#include "nvrkit/export.h"

/// Copies `n` bytes from `src` to `dst` and returns `dst`. A count above
/// 32 MiB (0x2000000), which includes every negative count, is taken as a
/// corrupted caller: the error and a stack dump go to the debug log and the
/// process ends with exit status 0.
NVRKIT_API void* qmemcpy(void* dst, const void* src, int n);

/// Creates a unique empty file from a template ending in "XXXXXX" (rewritten
/// in place) and closes it at once. 0 on success, -1 on failure or null.
NVRKIT_API int vort_mkstemp(char* name_template);

/// Sets up the library's one SSL lock (a process-wide mutex). Called once at
/// process start; a second call replaces the mutex.
NVRKIT_API void ssl_locking_init();
/// Destroys the SSL lock; without one it only logs.
NVRKIT_API void ssl_locking_uninit();

#endif
