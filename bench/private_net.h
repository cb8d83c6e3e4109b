// Private network and mount namespaces for the benchmarks that make names,
// interfaces and servers of their own (root only).
#ifndef NVRKIT_BENCH_PRIVATE_NET_H
#define NVRKIT_BENCH_PRIVATE_NET_H

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace nvrkit_bench {

/// Moves the process into fresh network and mount namespaces, every mount
/// made private first so that none reaches the machine. False with `*error`
/// said when not root or when they cannot be made.
inline bool enter_private_net(std::string* error) {
  if (geteuid() != 0) {
    *error = "needs root for private namespaces";
    return false;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = "cannot make private namespaces";
    return false;
  }
  return true;
}

}  // namespace nvrkit_bench

#endif
