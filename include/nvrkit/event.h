// Windows-style events, critical sections and small shims over POSIX.
#ifndef NVRKIT_EVENT_H
#define NVRKIT_EVENT_H

#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "nvrkit/export.h"

/// One slot of the process-wide event table. An event keeps no signalled
/// state: setting it wakes a thread that waits on it at that moment, if any.
struct w_event_slot_t {
  /// 1 while an event occupies the slot, 0 while it is free.
  uint8_t in_use;
  /// What waiters block on; initialised (default attributes, so timed waits
  /// use the real-time clock) when an event is created, destroyed on close.
  pthread_cond_t cond;
  /// Held by a waiter around its wait; reset to the static initial state when
  /// an event is created, never destroyed.
  pthread_mutex_t mutex;
};

/// Number of slots in w_event_tab; slot 0 is never handed out, so event
/// handles run from 1 to kEventSlots - 1.
constexpr int kEventSlots = 64;

/// The event table, zero-filled at load (every slot free) and never torn
/// down. An event handle is its slot number converted to void*.
extern NVRKIT_API w_event_slot_t w_event_tab[kEventSlots];

/// The time-out that makes WaitForSingleObject wait without limit.
constexpr int kWaitForever = 100;

/// What CloseHandle returns for a handle it does not touch (outside 1 to 63,
/// or a free slot).
constexpr int kCloseHandleNotAnEvent = EINVAL;

/// Creates an event in the lowest free slot and returns its handle (1 to 63).
/// The four arguments are ignored: every call makes a new event. Null when all
/// 63 slots are in use.
NVRKIT_API void* CreateEvent(void* security, int manual_reset, int initial_state, char const* name);

/// Wakes one thread that is waiting on the event right now; with nobody
/// waiting nothing happens. 0 for a handle outside 1 to 63, otherwise 1
/// (also for a closed handle, which is then left alone).
NVRKIT_API int SetEvent(void* handle);

/// Does nothing (events keep no state); always 1.
NVRKIT_API int ResetEvent(void* handle);

/// Blocks until the event is set or `timeout_ms` milliseconds have passed on
/// the real-time clock; kWaitForever (100) waits without limit, 0 or less
/// returns at once. A handle outside 1 to 63, or one whose event has been
/// closed, only sleeps for the time-out as Sleep() does, with the same
/// arithmetic (so a negative time-out there wraps). Always 0: the result
/// does not tell a signal from a time-out.
NVRKIT_API int WaitForSingleObject(void* handle, int timeout_ms);

/// Closes a live event: frees its slot and destroys its condition, returning
/// that result (0 on success). Any other handle is ignored and gives
/// kCloseHandleNotAnEvent. Nobody may wait on or set the event meanwhile.
NVRKIT_API int CloseHandle(void* handle);

/// pthread_mutex_init with default attributes (not recursive); its result.
NVRKIT_API int InitializeCriticalSection(pthread_mutex_t* section);
/// pthread_mutex_destroy; its result.
NVRKIT_API int DeleteCriticalSection(pthread_mutex_t* section);
/// pthread_mutex_lock; its result. The calling thread must not hold it already.
NVRKIT_API int EnterCriticalSection(pthread_mutex_t* section);
/// pthread_mutex_unlock; its result. Only the holder may leave.
NVRKIT_API int LeaveCriticalSection(pthread_mutex_t* section);

/// Always 0: no call of this layer stores an error code.
NVRKIT_API int GetLastError();
/// Always 0.
NVRKIT_API int WSAGetLastError();

/// Milliseconds since an arbitrary point, from a monotonic clock, wrapping at
/// 2^32 like a Windows tick count. Compare two counts by unsigned difference.
NVRKIT_API unsigned int GetTickCount();

/// Suspends the calling thread for `ms` milliseconds (usleep of ms * 1000 as
/// a 32-bit unsigned count, so 0 to 4,294,967 are meaningful). 0 returns at
/// once. Other values wrap in that count: -1 sleeps about 71 minutes, not for
/// ever and not at all.
NVRKIT_API void Sleep(int ms);

/// Sets `count` bytes at `address` to zero.
NVRKIT_API void ZeroMemory(void* address, unsigned long count);

/// The low 16 bits of `value` with their two bytes exchanged (0x1234 gives
/// 0x3412), as the host's byte swap service computes it.
NVRKIT_API unsigned short SwapWordEndian(short value);

#endif
