#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace nvrkit {

bool replace_file_at(int dir, const char* name, const void* data, std::size_t len, mode_t mode,
                     bool durable) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d.%lx", static_cast<int>(getpid()),
             static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(attempt) << 20));
    temp = std::string(".") + name + suffix;
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;  // whatever the umask
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (ok && done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (ok && durable) ok = fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok) ok = renameat(dir, temp.c_str(), dir, name) == 0;
  if (!ok) {
    saved = errno;
    unlinkat(dir, temp.c_str(), 0);
    errno = saved;
  }
  return ok;
}

}  // namespace nvrkit
