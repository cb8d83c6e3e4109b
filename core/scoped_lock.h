// The one lock guard of the library: a scoped hold of a pthread mutex, so an
// early return (or an allocation failure) can never leave a lock taken.
// Internal.
#ifndef NVRKIT_CORE_SCOPED_LOCK_H
#define NVRKIT_CORE_SCOPED_LOCK_H

#include <pthread.h>

namespace nvrkit {

/// Tag for ScopedLock: the calling thread already holds the mutex.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

/// Holds `mutex` from construction to destruction. unlock() / lock() let a
/// holder drop the mutex for a while (never sleep with a table lock held);
/// the destructor releases it only when it is held at that moment.
/// Not copyable or movable: the hold belongs to one scope of one thread.
class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  /// Takes over a hold the caller made itself (e.g. with a spinning trylock).
  ScopedLock(pthread_mutex_t* mutex, AdoptLock) : mutex_(mutex) {}
  ~ScopedLock() {
    if (held_) pthread_mutex_unlock(mutex_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  /// Releases the mutex before the end of the scope. The caller holds it.
  void unlock() {
    held_ = false;
    pthread_mutex_unlock(mutex_);
  }
  /// Takes the mutex again after unlock().
  void lock() {
    pthread_mutex_lock(mutex_);
    held_ = true;
  }
  /// Records that the caller took the mutex again itself after unlock()
  /// (e.g. with a spinning trylock).
  void adopt() { held_ = true; }
  /// The guarded mutex, for a condition wait (which keeps the hold).
  pthread_mutex_t* mutex() const { return mutex_; }

 private:
  pthread_mutex_t* mutex_;
  bool held_ = true;
};

}  // namespace nvrkit

#endif
