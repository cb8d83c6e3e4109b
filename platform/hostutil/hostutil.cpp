// Stand-in for the recorder platform's host utility library.
#include "hostutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

extern char** environ;

#define HOSTUTIL_API extern "C" __attribute__((visibility("default")))

namespace {

struct SinkSlot {
  std::mutex lock;
  hostutil_log_sink sink = nullptr;
  void* context = nullptr;
};

SinkSlot& sink_slot() {
  static SinkSlot* slot = new SinkSlot;  // never destroyed: logging may run during exit
  return *slot;
}

std::atomic<bool> sink_installed{false};

int debug_fd() {
  // Resolved once; the debug log goes where the engineer pointed it.
  static int fd = [] {
    const char* where = getenv("HOSTUTIL_DEBUG_LOG");
    if (where == nullptr || *where == '\0' || strcmp(where, "-") == 0) return 2;
    if (strcmp(where, "off") == 0) return -1;
    int f = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return f >= 0 ? f : 2;
  }();
  return fd;
}

// Formats the message and writes prefix, message and line end with a single
// write(2), so lines from concurrent threads never interleave.
int emit_line(int which, const char* format, va_list args) {
  char stack_msg[2048];
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(stack_msg, sizeof stack_msg, format, copy);
  va_end(copy);
  if (len < 0) return len;
  std::vector<char> heap_msg;
  const char* msg = stack_msg;
  if (static_cast<size_t>(len) >= sizeof stack_msg) {
    heap_msg.resize(static_cast<size_t>(len) + 1);
    vsnprintf(heap_msg.data(), heap_msg.size(), format, args);
    msg = heap_msg.data();
  }

  if (sink_installed.load(std::memory_order_acquire)) {
    SinkSlot& slot = sink_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.sink != nullptr) {
      slot.sink(which, msg, slot.context);
      return len;
    }
  }

  int fd = which == HOSTUTIL_LOG_DEBUG ? debug_fd() : 2;
  if (fd < 0) return len;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm_now;
  localtime_r(&now.tv_sec, &tm_now);
  char prefix[96];
  int plen = snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%d:%ld]%s ",
                      tm_now.tm_year + 1900, tm_now.tm_mon + 1, tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min,
                      tm_now.tm_sec, now.tv_nsec / 1000000L, static_cast<int>(getpid()),
                      static_cast<long>(syscall(SYS_gettid)), which == HOSTUTIL_LOG_DEBUG ? " debug" : "");
  std::vector<char> line(static_cast<size_t>(plen) + static_cast<size_t>(len) + 1);
  memcpy(line.data(), prefix, static_cast<size_t>(plen));
  memcpy(line.data() + plen, msg, static_cast<size_t>(len));
  size_t total = static_cast<size_t>(plen) + static_cast<size_t>(len);
  // Messages that already end in a line end are passed unchanged.
  if (len == 0 || msg[len - 1] != '\n') line[total++] = '\n';
  const char* p = line.data();
  while (total > 0) {
    ssize_t n = write(fd, p, total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    total -= static_cast<size_t>(n);
  }
  return len;
}

// The log functions have C linkage: an exception (memory for a long line,
// a sink that throws) must not reach a C caller, so the line is dropped.
int emit(int which, const char* format, va_list args) {
  try {
    return emit_line(which, format, args);
  } catch (...) {
    return -1;
  }
}

}  // namespace

HOSTUTIL_API int log_Console(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int r = emit(HOSTUTIL_LOG_CONSOLE, format, args);
  va_end(args);
  return r;
}

HOSTUTIL_API int log_Debug(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int r = emit(HOSTUTIL_LOG_DEBUG, format, args);
  va_end(args);
  return r;
}

HOSTUTIL_API void hostutil_set_log_sink(hostutil_log_sink sink, void* context) {
  try {
    SinkSlot& slot = sink_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.sink = sink;
    slot.context = context;
    sink_installed.store(sink != nullptr, std::memory_order_release);
  } catch (...) {
    // No slot could be made or locked: nothing changes.
  }
}

HOSTUTIL_API int64_t current_time_stamp(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

HOSTUTIL_API int b2l2(int value) {
  unsigned v = static_cast<unsigned>(value) & 0xFFFFu;
  return static_cast<int>(((v & 0xFFu) << 8) | (v >> 8));
}

HOSTUTIL_API int vort_exec(int, int, int, const char* path, ...) {
  if (path == nullptr) return -1;
  std::vector<char*> argv;
  va_list args;
  va_start(args, path);
  // No exception may reach a C caller: an argument list that cannot be
  // stored means the program cannot be started.
  try {
    argv.push_back(const_cast<char*>(path));
    for (;;) {
      char* arg = va_arg(args, char*);
      if (arg == nullptr) break;
      argv.push_back(arg);
    }
    argv.push_back(nullptr);
  } catch (...) {
    va_end(args);
    return -1;
  }
  va_end(args);

  pid_t pid;
  // posix_spawn: no shell, and safe to call from a multi-threaded host.
  if (posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

HOSTUTIL_API int vos_file_lock(const char* path, int* handle) {
  if (path == nullptr || handle == nullptr) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  *handle = fd + 1;  // 0 stays "not held"
  return 0;
}

HOSTUTIL_API int vos_file_unlock(int* handle) {
  if (handle == nullptr || *handle <= 0) return -1;
  int fd = *handle - 1;
  flock(fd, LOCK_UN);
  close(fd);
  *handle = 0;
  return 0;
}
