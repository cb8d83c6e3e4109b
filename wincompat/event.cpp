#include "nvrkit/event.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

#include "core/host.h"
#include "core/scoped_lock.h"

w_event_slot_t w_event_tab[kEventSlots];

namespace {

// Guards every in-use flag and the creation and destruction of each slot's
// condition. The slot mutexes cannot do this: a free slot's mutex may be
// reset by the next CreateEvent at any moment. Lock order: this lock, then a
// slot mutex; nobody takes this lock while holding a slot mutex.
pthread_mutex_t event_tab_lock = PTHREAD_MUTEX_INITIALIZER;

// The slot a handle names, or null. The whole pointer value is compared, so
// no handle outside 1 to 63 selects a slot.
w_event_slot_t* slot_of(void* handle) {
  auto n = reinterpret_cast<uintptr_t>(handle);
  if (n < 1 || n >= static_cast<uintptr_t>(kEventSlots)) return nullptr;
  return &w_event_tab[n];
}

// The microsecond count is 32-bit unsigned, as callers of Sleep expect.
void sleep_ms(int ms) { usleep(static_cast<useconds_t>(static_cast<uint32_t>(ms) * 1000u)); }

}  // namespace

void* CreateEvent(void*, int, int, char const*) {
  nvrkit::ScopedLock hold(&event_tab_lock);
  for (int i = 1; i < kEventSlots; ++i) {
    w_event_slot_t& slot = w_event_tab[i];
    if (slot.in_use != 0) continue;
    slot.in_use = 1;
    pthread_cond_init(&slot.cond, nullptr);
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    slot.mutex = fresh;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i));
  }
  return nullptr;
}

int SetEvent(void* handle) {
  w_event_slot_t* slot = slot_of(handle);
  if (slot == nullptr) return 0;
  // Signalled under the table lock, so a concurrent CloseHandle cannot
  // destroy the condition between the check and the signal.
  nvrkit::ScopedLock hold(&event_tab_lock);
  if (slot->in_use != 0) pthread_cond_signal(&slot->cond);
  return 1;
}

int ResetEvent(void*) { return 1; }

int WaitForSingleObject(void* handle, int timeout_ms) {
  w_event_slot_t* slot = slot_of(handle);
  if (slot != nullptr) {
    // The flag is checked and the slot mutex taken under the table lock, so
    // the condition cannot be destroyed before this thread waits on it. A
    // closed event's condition is never touched: the wait sleeps instead.
    nvrkit::ScopedLock table(&event_tab_lock);
    if (slot->in_use != 0) {
      nvrkit::ScopedLock hold(&slot->mutex);
      table.unlock();
      if (timeout_ms == kWaitForever) {
        pthread_cond_wait(&slot->cond, &slot->mutex);
      } else {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
          deadline.tv_sec += 1;
          deadline.tv_nsec -= 1000000000L;
        } else if (deadline.tv_nsec < 0) {
          deadline.tv_sec -= 1;
          deadline.tv_nsec += 1000000000L;
        }
        pthread_cond_timedwait(&slot->cond, &slot->mutex, &deadline);
      }
      return 0;
    }
  }
  sleep_ms(timeout_ms);
  return 0;
}

int CloseHandle(void* handle) {
  w_event_slot_t* slot = slot_of(handle);
  if (slot == nullptr) return kCloseHandleNotAnEvent;
  nvrkit::ScopedLock hold(&event_tab_lock);
  if (slot->in_use == 0) return kCloseHandleNotAnEvent;
  slot->in_use = 0;
  return pthread_cond_destroy(&slot->cond);
}

int InitializeCriticalSection(pthread_mutex_t* section) { return pthread_mutex_init(section, nullptr); }

int DeleteCriticalSection(pthread_mutex_t* section) { return pthread_mutex_destroy(section); }

int EnterCriticalSection(pthread_mutex_t* section) { return pthread_mutex_lock(section); }

int LeaveCriticalSection(pthread_mutex_t* section) { return pthread_mutex_unlock(section); }

int GetLastError() { return 0; }

int WSAGetLastError() { return 0; }

unsigned int GetTickCount() {
  // A tick count must grow with time and never jump with the wall clock.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<unsigned int>(ms);
}

void Sleep(int ms) { sleep_ms(ms); }

void ZeroMemory(void* address, unsigned long count) {
  if (count != 0) memset(address, 0, count);
}

unsigned short SwapWordEndian(short value) { return static_cast<unsigned short>(b2l2(value)); }
