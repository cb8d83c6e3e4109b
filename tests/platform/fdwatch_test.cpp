// The descriptor-set stand-in: select(2) semantics for descriptors of any
// value, sets untouched by a failed wait, the time-out never modified.
#include "fdwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fdwatch_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using nvrtest::fresh_set;
using nvrtest::Pair;

TEST(Fdwatch, SetFitsTheReservedBytes) {
  EXPECT_EQ(49296u, sizeof(fdwatch_set));
  EXPECT_GT(fdwatch_capacity(), 20000);
}

TEST(Fdwatch, ReportsReadinessForDescriptorsFarAboveFdSetsize) {
  ASSERT_GE(nvrtest::raise_nofile_limit(), 6000) << "needs an open-file limit above 6000";
  Pair quiet(5001), busy(5101);
  ASSERT_GE(quiet.a, 5001);
  ASSERT_GE(busy.a, 5101);
  ASSERT_EQ(1, write(busy.b, "x", 1));
  auto rs = fresh_set();
  FDWATCH_SET_R(quiet.a, rs.get());
  FDWATCH_SET_R(busy.a, rs.get());
  struct timeval tv = {1, 0};
  EXPECT_EQ(1, fdwatch_select(busy.a + 1, rs.get(), nullptr, nullptr, &tv));
  EXPECT_TRUE(FDWATCH_ISSET(busy.a, rs.get()));
  EXPECT_FALSE(FDWATCH_ISSET(quiet.a, rs.get()));
}

TEST(Fdwatch, CountsReadWriteAndExceptMembershipsLikeSelect) {
  Pair p;
  ASSERT_EQ(1, write(p.b, "x", 1));
  ASSERT_EQ(1, send(p.b, "!", 1, 0));
  auto rs = fresh_set(), ws = fresh_set(), es = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  FDWATCH_SET_W(p.a, ws.get());
  FDWATCH_SET_E(p.a, es.get());
  struct timeval zero = {0, 0};
  // Readable and writable; a local stream socket has no urgent data.
  EXPECT_EQ(2, fdwatch_select(p.a + 1, rs.get(), ws.get(), es.get(), &zero));
  EXPECT_TRUE(FDWATCH_ISSET(p.a, rs.get()));
  EXPECT_TRUE(FDWATCH_ISSET(p.a, ws.get()));
  EXPECT_FALSE(FDWATCH_ISSET(p.a, es.get()));
}

TEST(Fdwatch, PeerClosingMakesTheSocketReadable) {
  Pair p;
  close(p.b);
  p.b = -1;
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  EXPECT_EQ(1, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(FDWATCH_ISSET(p.a, rs.get()));
}

TEST(Fdwatch, TimesOutWithoutTouchingTheTimeValue) {
  Pair p;
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  struct timeval tv = {0, 50000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &tv));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 45);
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(50000, tv.tv_usec);
  EXPECT_FALSE(FDWATCH_ISSET(p.a, rs.get()));
  // An empty wait (nfds 0) just sleeps out the time-out.
  EXPECT_EQ(0, fdwatch_select(0, nullptr, nullptr, nullptr, &tv));
}

// A hang-up is readiness for reading only. A socket whose peer has gone,
// watched for nothing but exceptional conditions, is not ready: the wait
// lasts its whole time-out, as select(2) does, and does not end early with
// a zero that pretends the time-out passed.
TEST(Fdwatch, HangUpOutsideTheReadSetDoesNotEndTheWait) {
  Pair p;
  close(p.b);
  p.b = -1;
  auto es = fresh_set();
  FDWATCH_SET_E(p.a, es.get());
  struct timeval tv = {0, 100000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, fdwatch_select(p.a + 1, nullptr, nullptr, es.get(), &tv));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 95);
  EXPECT_FALSE(FDWATCH_ISSET(p.a, es.get()));
  // Watched for reading as well, the same socket is ready at once.
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  FDWATCH_SET_E(p.a, es.get());
  EXPECT_EQ(1, fdwatch_select(p.a + 1, rs.get(), nullptr, es.get(), &tv));
  EXPECT_TRUE(FDWATCH_ISSET(p.a, rs.get()));
  EXPECT_FALSE(FDWATCH_ISSET(p.a, es.get()));
}

TEST(Fdwatch, DescriptorsAtOrAboveNfdsAreNotWatched) {
  Pair p;
  ASSERT_EQ(1, write(p.b, "x", 1));
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  struct timeval zero = {0, 0};
  EXPECT_EQ(0, fdwatch_select(p.a, rs.get(), nullptr, nullptr, &zero));
}

void on_signal(int) {}

TEST(Fdwatch, InterruptedWaitFailsWithEintrAndLeavesTheSetsAsGiven) {
  Pair p;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  // no SA_RESTART: poll(2) is interrupted
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  pthread_t self = pthread_self();
  std::atomic<bool> returned{false};
  // The signal is repeated until the wait has returned: one sent before the
  // wait began would be handled early and leave nothing to interrupt it.
  std::thread kicker([self, &returned] {
    while (!returned.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!returned.load()) pthread_kill(self, SIGUSR1);
    }
  });
  struct timeval tv = {5, 0};
  errno = 0;
  int r = fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &tv);
  int err = errno;
  returned = true;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(-1, r);
  EXPECT_EQ(EINTR, err);
  EXPECT_TRUE(FDWATCH_ISSET(p.a, rs.get())) << "the set must stay armed for the retry";
  EXPECT_EQ(5, tv.tv_sec);
  // The retry with the same set and time value sees data that arrives later.
  ASSERT_EQ(1, write(p.b, "x", 1));
  EXPECT_EQ(1, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &tv));
}

TEST(Fdwatch, ClosedDescriptorFailsWithEbadf) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  close(fds[0]);
  close(fds[1]);
  auto rs = fresh_set();
  FDWATCH_SET_R(fds[0], rs.get());
  struct timeval zero = {0, 0};
  errno = 0;
  EXPECT_EQ(-1, fdwatch_select(fds[0] + 1, rs.get(), nullptr, nullptr, &zero));
  EXPECT_EQ(EBADF, errno);
}

TEST(Fdwatch, ZeroEmptiesASetThatWasUsedBefore) {
  Pair p;
  ASSERT_EQ(1, write(p.b, "x", 1));
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  FDWATCH_ZERO(rs.get());
  EXPECT_FALSE(FDWATCH_ISSET(p.a, rs.get()));
  struct timeval zero = {0, 0};
  EXPECT_EQ(0, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &zero));
  // Out-of-range descriptors are ignored, never written.
  FDWATCH_SET_R(-1, rs.get());
  FDWATCH_SET_R(fdwatch_capacity(), rs.get());
  EXPECT_FALSE(FDWATCH_ISSET(-1, rs.get()));
  EXPECT_FALSE(FDWATCH_ISSET(fdwatch_capacity(), rs.get()));
}

// A descriptor beyond the capacity cannot be watched. Left out silently, it
// made the wait report a time-out (or, alone and without a time-out, wait
// for ever); now the wait fails visibly and the sets stay as given.
TEST(Fdwatch, ADescriptorBeyondTheCapacityFailsTheWaitWithEinval) {
  Pair p;
  ASSERT_EQ(1, write(p.b, "x", 1));
  const int beyond = fdwatch_capacity() + 5;
  auto rs = fresh_set();
  FDWATCH_SET_R(p.a, rs.get());
  FDWATCH_SET_R(beyond, rs.get());
  nvrtest::LogCapture log;
  struct timeval zero = {0, 0};
  errno = 0;
  EXPECT_EQ(-1, fdwatch_select(beyond + 1, rs.get(), nullptr, nullptr, &zero));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(log.contains("fdwatch: descriptor " + std::to_string(beyond) +
                           " is beyond the set's capacity (" + std::to_string(fdwatch_capacity()) +
                           "); the wait fails"))
      << log.dump();
  EXPECT_TRUE(FDWATCH_ISSET(p.a, rs.get()));
  // Until the next ZERO the set stays refused; then it works again.
  EXPECT_EQ(-1, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &zero));
  FDWATCH_ZERO(rs.get());
  FDWATCH_SET_R(p.a, rs.get());
  EXPECT_EQ(1, fdwatch_select(p.a + 1, rs.get(), nullptr, nullptr, &zero));
}

TEST(Fdwatch, ManyIdleSocketsWithOneReady) {
  long limit = nvrtest::raise_nofile_limit();
  int pairs = static_cast<int>(std::min<long>(4000, (limit - 64) / 2));
  std::vector<std::unique_ptr<Pair>> all;
  for (int i = 0; i < pairs; ++i) all.push_back(std::make_unique<Pair>());
  auto rs = fresh_set();
  int highest = 0;
  for (auto& p : all) {
    FDWATCH_SET_R(p->a, rs.get());
    highest = std::max(highest, p->a);
  }
  Pair& chosen = *all[pairs / 2];
  ASSERT_EQ(1, write(chosen.b, "x", 1));
  EXPECT_EQ(1, fdwatch_select(highest + 1, rs.get(), nullptr, nullptr, nullptr));
  for (auto& p : all) EXPECT_EQ(p.get() == &chosen, FDWATCH_ISSET(p->a, rs.get()) != 0);
}

}  // namespace
