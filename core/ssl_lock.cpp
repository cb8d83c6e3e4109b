// The library's single SSL lock. Nothing in the library takes it and it is
// not handed to any cryptographic library; hosts set it up and tear it down.
#include <pthread.h>

#include <cstdlib>

#include "core/host.h"
#include "nvrkit/process.h"

namespace {
pthread_mutex_t* ssl_mutex = nullptr;
}

void ssl_locking_init() {
  log_Console("%s:%s(%d) CRYPTO_num_locks=[%d]", "ssl_lock", "ssl_locking_init", 36, 1);
  auto* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) return;
  pthread_mutex_init(m, nullptr);
  // A second init without uninit replaces the mutex. Nothing in the library
  // ever takes it, so the earlier one is released rather than leaked.
  if (ssl_mutex != nullptr) {
    pthread_mutex_destroy(ssl_mutex);
    free(ssl_mutex);
  }
  ssl_mutex = m;
}

void ssl_locking_uninit() {
  log_Console("%s:%s(%d)", "ssl_lock", "ssl_locking_uninit", 49);
  if (ssl_mutex == nullptr) return;
  pthread_mutex_destroy(ssl_mutex);
  free(ssl_mutex);
  ssl_mutex = nullptr;
}
