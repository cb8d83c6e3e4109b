#include "nvrkit/process.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/host.h"

namespace {

constexpr uint32_t kMaxCopy = 0x2000000;  // 32 MiB: beyond it a count is corrupt

// Logs the calling thread's stack, innermost frame first.
void dump_backtrace() {
  void* frames[64];
  int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    Dl_info info;
    memset(&info, 0, sizeof info);
    int found = dladdr(frames[i], &info);
    const char* object =
        (found != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') ? info.dli_fname : "(vdso)";
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    if (found != 0 && info.dli_saddr != nullptr && info.dli_sname != nullptr) {
      log_Debug("%d: %s (%s+0x%lx) [%p](pid=%d)", i, object, info.dli_sname,
                static_cast<unsigned long>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)), frames[i],
                static_cast<int>(getpid()));
    } else {
      // No symbol: the offset is from the object's load address (0 when even
      // the object is unknown, so the offset is then the address itself).
      auto base = reinterpret_cast<uintptr_t>(found != 0 ? info.dli_fbase : nullptr);
      log_Debug("%d: %s (%p+0x%lx) [%p](pid=%d)", i, object, reinterpret_cast<void*>(base),
                static_cast<unsigned long>(addr - base), frames[i], static_cast<int>(getpid()));
    }
  }
}

}  // namespace

void* qmemcpy(void* dst, const void* src, int n) {
  if (static_cast<uint32_t>(n) > kMaxCopy) {
    log_Debug("qmemcpy(%08X, %08X, %d) error", static_cast<unsigned>(reinterpret_cast<uintptr_t>(dst)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(src)), n);
    dump_backtrace();
    exit(0);
  }
  if (n > 0) memcpy(dst, src, static_cast<size_t>(n));
  return dst;
}

int vort_mkstemp(char* name_template) {
  if (name_template == nullptr) return -1;
  int fd = mkstemp(name_template);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}
