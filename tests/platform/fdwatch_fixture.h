// What the descriptor-set tests share: a connected socket pair, optionally
// moved to high descriptors, and a set emptied as a caller would.
#ifndef NVRKIT_TESTS_PLATFORM_FDWATCH_FIXTURE_H
#define NVRKIT_TESTS_PLATFORM_FDWATCH_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fdwatch.h"

namespace nvrtest {

// A connected pair, moved to descriptors at or above `at` when given.
struct Pair {
  int a = -1, b = -1;
  explicit Pair(int at = -1) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    a = fds[0];
    b = fds[1];
    if (at >= 0) {
      a = fcntl(fds[0], F_DUPFD, at);
      b = fcntl(fds[1], F_DUPFD, at + 1);
      close(fds[0]);
      close(fds[1]);
    }
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

inline std::unique_ptr<fdwatch_set> fresh_set() {
  auto set = std::make_unique<fdwatch_set>();
  memset(set.get(), 0, sizeof(fdwatch_set));
  FDWATCH_ZERO(set.get());
  return set;
}

}  // namespace nvrtest

#endif
