// fopen for the binaries that watch a path's opens: in its own object, so
// that only those binaries take it from the support library.
#include <time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/interpose.h"

namespace {

std::mutex g_lock;
std::string g_path;               // guarded by g_lock; empty: nothing watched
std::vector<long long> g_opened;  // guarded by g_lock

long long monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

NVRTEST_INTERPOSE FILE* fopen(const char* path, const char* mode) {
  static const auto real = NVRTEST_NEXT(fopen);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (path != nullptr && !g_path.empty() && g_path == path) g_opened.push_back(monotonic_ms());
  }
  return real(path, mode);
}

namespace nvrtest {

bool watch_fopen(const char* path) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_path = path;
  g_opened.clear();
  return true;
}

std::vector<long long> take_fopen_times() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<long long> taken;
  taken.swap(g_opened);
  return taken;
}

}  // namespace nvrtest
