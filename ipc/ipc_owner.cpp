#include "ipc/ipc_owner.h"

#include <unistd.h>

namespace nvrkit::ipc {

bool trusted_owner(const struct ipc_perm& perm) {
  const uid_t me = geteuid();
  const auto ours = [me](uid_t u) { return u == 0 || u == me; };
  return ours(perm.uid) && ours(perm.cuid) && (perm.mode & 0022) == 0;
}

}  // namespace nvrkit::ipc
