// Whom a System V object at one of the library's fixed keys belongs to.
// Internal.
#ifndef NVRKIT_IPC_IPC_OWNER_H
#define NVRKIT_IPC_IPC_OWNER_H

#include <sys/ipc.h>
#include <sys/types.h>

namespace nvrkit::ipc {

/// True when an object with these permissions may be used: its owner and
/// its creator are each root or this process's effective user, and neither
/// group nor others may write it. Anyone else could have made the object
/// first at the fixed key (a squatter), or could change it under us.
bool trusted_owner(const struct ipc_perm& perm);

}  // namespace nvrkit::ipc

#endif
