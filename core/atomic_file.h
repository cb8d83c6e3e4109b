// Replacing a small file whole, never through a link. Internal.
#ifndef NVRKIT_CORE_ATOMIC_FILE_H
#define NVRKIT_CORE_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>

namespace nvrkit {

/// Writes `len` bytes of `data` to a new file (O_EXCL, O_NOFOLLOW) in the
/// folder open as `dir` and renames it to `name` there. A reader sees the
/// old content or the new one whole, and a link planted at `name` is
/// replaced, never written through. The file gets `mode` whatever the umask;
/// with `durable` it reaches the disk before the rename. False, with errno
/// set, when a step fails; the temporary file is removed then.
bool replace_file_at(int dir, const char* name, const void* data, std::size_t len, mode_t mode, bool durable);

}  // namespace nvrkit

#endif
