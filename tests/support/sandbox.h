// Private Linux namespaces for tests that touch system-wide names and fixed
// paths (IPC keys, /var, /tmp, interfaces, /etc/hosts), plus small helpers
// for descriptors and shell commands.
#ifndef NVRKIT_TESTS_SUPPORT_SANDBOX_H
#define NVRKIT_TESTS_SUPPORT_SANDBOX_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nvrtest {

bool is_root();

/// Skips the current test with a clear message unless running as root.
#define NVRTEST_REQUIRE_ROOT()                                                         \
  do {                                                                                 \
    if (!::nvrtest::is_root())                                                         \
      GTEST_SKIP() << "needs root to build private namespaces; run the suite as root"; \
  } while (0)

/// Runs `body` in a forked child that first unshares `clone_flags`
/// (CLONE_NEWIPC, CLONE_NEWNET, CLONE_NEWNS, ...). With CLONE_NEWNS every
/// mount is made private first, so mounts made by the body never reach the
/// machine. With CLONE_NEWNET the loopback interface is brought up.
/// GoogleTest assertions inside the body work as usual: their failures are
/// printed by the child, and a child that failed, crashed or ran past
/// `timeout_sec` fails the calling test.
void run_isolated(int clone_flags, const std::function<void()>& body, int timeout_sec = 60);

/// The hostile local user of the attack tests.
constexpr int kNobody = 65534;

/// Runs `body` in a forked child that has dropped to uid and gid kNobody
/// (no supplementary groups) and waits for it, at most `timeout_sec`. True
/// when the body returned true. Use it inside run_isolated: the child shares
/// the caller's namespaces.
bool as_nobody(const std::function<bool()>& body, int timeout_sec = 10);

/// Inside a private mount namespace: mounts a fresh tmpfs over `path`.
bool mount_tmpfs(const std::string& path);
/// Inside a private mount namespace: bind-mounts file or folder `src` over `dst`.
bool bind_mount(const std::string& src, const std::string& dst);

/// Runs a command through /bin/sh; returns its exit status (-1 if it could
/// not run). Output is captured into `*output` when given.
int shell(const std::string& command, std::string* output = nullptr);

/// Raises the soft open-file limit to the hard limit; returns the new limit.
long raise_nofile_limit();
/// Number of descriptors open in this process (entries of /proc/self/fd).
int open_fd_count();

/// A temporary folder, removed with its contents when this object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace nvrtest

#endif
