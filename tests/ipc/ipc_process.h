// Separate processes for the shared-memory and global-lock tests: a forked
// child running a test body, and one-way notices between processes.
#ifndef NVRKIT_TESTS_IPC_IPC_PROCESS_H
#define NVRKIT_TESTS_IPC_IPC_PROCESS_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace nvrtest {

inline long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/// A notice sent once from one process to another over a pipe made before
/// the fork.
class Notice {
 public:
  Notice() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Notice() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  void send() {
    char c = 1;
    if (::write(fds_[1], &c, 1) != 1) perror("notice");
  }
  /// True when the notice arrived within `timeout_ms`.
  bool wait(int timeout_ms = 5000) {
    struct pollfd p = {fds_[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

/// A forked child that runs `body`; GoogleTest assertions inside it print in
/// the child, and its exit status is 1 when any of them failed.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      body();
      fflush(stdout);
      fflush(stderr);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  /// True when the child ended within `timeout_ms`; its status is then in
  /// status().
  bool finished_within(int timeout_ms) {
    if (reaped_) return true;
    long end = now_ms() + timeout_ms;
    for (;;) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return true;
      }
      if (now_ms() >= end) return false;
      usleep(1000);
    }
  }
  /// True when the child ended within `timeout_ms` with exit status 0.
  bool succeeded_within(int timeout_ms = 10000) {
    return finished_within(timeout_ms) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

/// How long a process gets to show that it is blocked.
constexpr int kBlockedMs = 200;

}  // namespace nvrtest

#endif
