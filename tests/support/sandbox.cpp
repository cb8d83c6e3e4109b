/*
 * Runs test code in forked children and turns their exit status into a result for the caller.
 * run_isolated unshares namespaces, prepares mounts and loopback, then runs the body; as_nobody
 * gives up root first and stays in the caller's namespaces. Both parents poll waitpid without
 * blocking, so they can kill a child that overruns. The mount helpers change whichever mount
 * namespace the calling process is in, which is why they belong inside an isolated body.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nvrtest {

bool is_root() { return geteuid() == 0; }

void run_isolated(int clone_flags, const std::function<void()>& body, int timeout_sec) {
  // Text still buffered at the fork would be copied into the child and printed twice, since the
  // child flushes too.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << strerror(errno);
  if (pid == 0) {
    if (unshare(clone_flags) != 0) {
      fprintf(stderr, "unshare(0x%x): %s\n", clone_flags, strerror(errno));
      fflush(stderr);
      _exit(3);
    }
    // A new mount namespace keeps the sharing mode of the mounts it copies, so shared ones would
    // pass the body's mounts back until this makes the whole tree private.
    if ((clone_flags & CLONE_NEWNS) != 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fprintf(stderr, "making mounts private: %s\n", strerror(errno));
      _exit(3);
    }
    if ((clone_flags & CLONE_NEWNET) != 0 && shell("ip link set lo up") != 0) {
      fprintf(stderr, "cannot bring up lo in the new network namespace\n");
      _exit(3);
    }
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and static destructors inherited from the test process. Status
    // 1 means failed assertions, while 3 is kept for a failed setup and is checked separately by
    // the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared: started at 100.9 with a limit of 60, the child is killed
    // once the clock reads 161, after 60.1 s.
    if (now.tv_sec - start.tv_sec > timeout_sec) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "isolated child ran past " << timeout_sec << " s and was killed";
    }
    usleep(2000);
  }
  if (WIFSIGNALED(status)) FAIL() << "isolated child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(3, WEXITSTATUS(status)) << "could not set up the namespaces";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "isolated child reported failures (see its output above)";
}

bool as_nobody(const std::function<bool()>& body, int timeout_sec) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The user id goes last, because changing groups needs the privilege that setuid gives up.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    bool ok = body();
    fflush(stdout);
    fflush(stderr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Counts the 2 ms sleeps rather than reading a clock, so the real limit can be somewhat longer
  // than timeout_sec.
  for (int waited_ms = 0;; waited_ms += 2) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || waited_ms > timeout_sec * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(2000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool mount_tmpfs(const std::string& path) {
  return mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool bind_mount(const std::string& src, const std::string& dst) {
  return mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

int shell(const std::string& command, std::string* output) {
  std::string cmd = command + (output ? " 2>&1" : "");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even when no output is wanted; otherwise a command with much to say could
  // block on a full pipe or die of SIGPIPE.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (output) output->append(buf, n);
  int status = pclose(p);
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long raise_nofile_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Reads the limit back so that the result is what the kernel holds, even if the change was
  // refused.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

// With 0, 1 and 2 open the listing shows four numbers, one of them the listing's own, and the
// result is 3.
int open_fd_count() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/nvrkit-test-XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) shell("rm -rf '" + path_ + "'");
}

}  // namespace nvrtest
