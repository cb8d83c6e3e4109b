// The descriptor-set stand-in built at a small capacity: a real socket above
// the capacity makes the wait fail with EINVAL and a log line at once, where
// leaving it out of the set would time out or wait for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fdwatch.h"
#include "fdwatch_fixture.h"
#include "hostutil.h"

namespace {

constexpr int kCapacity = NVRKIT_FDWATCH_TEST_CAPACITY;

using nvrtest::fresh_set;
using nvrtest::Pair;

std::mutex g_log_lock;
std::vector<std::string> g_log;

void sink(int, const char* message, void*) {
  std::lock_guard<std::mutex> guard(g_log_lock);
  g_log.push_back(message);
}

class FdwatchCapacity : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    hostutil_set_log_sink(sink, nullptr);
  }
  void TearDown() override { hostutil_set_log_sink(nullptr, nullptr); }
  static bool logged(const std::string& needle) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    for (const std::string& line : g_log)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(FdwatchCapacity, ReportsTheBuildCapacity) { EXPECT_EQ(kCapacity, fdwatch_capacity()); }

// The last descriptor inside the capacity is watched as any other.
TEST_F(FdwatchCapacity, TheLastDescriptorInsideTheCapacityIsWatched) {
  Pair p(kCapacity - 2);
  ASSERT_EQ(kCapacity - 1, p.b);
  ASSERT_EQ(1, write(p.a, "x", 1));
  auto rs = fresh_set();
  FDWATCH_SET_R(p.b, rs.get());
  struct timeval tv = {1, 0};
  EXPECT_EQ(1, fdwatch_select(p.b + 1, rs.get(), nullptr, nullptr, &tv));
  EXPECT_TRUE(FDWATCH_ISSET(p.b, rs.get()));
  EXPECT_TRUE(g_log.empty());
}

// A ready socket above the capacity, in each of the three sets: the wait
// fails at once, names the descriptor in the log, and leaves the sets as
// given; the time value stays as it was.
TEST_F(FdwatchCapacity, ADescriptorBeyondTheCapacityFailsTheWaitAtOnce) {
  Pair low, high(kCapacity + 36);
  ASSERT_GE(high.a, kCapacity);
  ASSERT_EQ(1, write(high.b, "x", 1));
  ASSERT_EQ(1, write(low.b, "x", 1));
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    g_log.clear();
    auto sets = std::vector<std::unique_ptr<fdwatch_set>>();
    for (int k = 0; k < 3; ++k) sets.push_back(fresh_set());
    FDWATCH_SET_R(low.a, sets[0].get());
    if (which == 0) FDWATCH_SET_R(high.a, sets[0].get());
    if (which == 1) FDWATCH_SET_W(high.a, sets[1].get());
    if (which == 2) FDWATCH_SET_E(high.a, sets[2].get());
    struct timeval tv = {2, 0};
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    int r = fdwatch_select(high.a + 1, sets[0].get(), sets[1].get(), sets[2].get(), &tv);
    int err = errno;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(-1, r);
    EXPECT_EQ(EINVAL, err);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the refused wait lasted its time-out";
    EXPECT_TRUE(logged("fdwatch: descriptor " + std::to_string(high.a) + " is beyond the set's capacity (" +
                       std::to_string(kCapacity) + ")"));
    EXPECT_TRUE(FDWATCH_ISSET(low.a, sets[0].get())) << "a failed wait leaves the sets as given";
    EXPECT_EQ(2, tv.tv_sec);
  }
}

// Alone in its set with no time-out, the descriptor left out would leave an
// empty wait without end. The wait runs in a child that is killed after 5 s.
TEST_F(FdwatchCapacity, AWaitWithoutLimitOnADescriptorBeyondTheCapacityDoesNotHang) {
  Pair high(kCapacity + 10);
  ASSERT_GE(high.a, kCapacity);
  ASSERT_EQ(1, write(high.b, "x", 1));
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto rs = fresh_set();
    FDWATCH_SET_R(high.a, rs.get());
    int r = fdwatch_select(high.a + 1, rs.get(), nullptr, nullptr, nullptr);
    _exit(r == -1 && errno == EINVAL ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the wait hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the wait did not fail with EINVAL";
}

// FDWATCH_ZERO forgets the refused descriptor: the set is usable again.
TEST_F(FdwatchCapacity, ZeroForgetsTheRefusedDescriptor) {
  Pair low;
  ASSERT_EQ(1, write(low.b, "x", 1));
  auto rs = fresh_set();
  FDWATCH_SET_R(kCapacity, rs.get());
  EXPECT_FALSE(FDWATCH_ISSET(kCapacity, rs.get()));
  struct timeval zero = {0, 0};
  EXPECT_EQ(-1, fdwatch_select(kCapacity + 1, rs.get(), nullptr, nullptr, &zero));
  FDWATCH_ZERO(rs.get());
  FDWATCH_SET_R(low.a, rs.get());
  EXPECT_EQ(1, fdwatch_select(low.a + 1, rs.get(), nullptr, nullptr, &zero));
  // A negative descriptor is still only ignored.
  FDWATCH_ZERO(rs.get());
  FDWATCH_SET_R(-1, rs.get());
  FDWATCH_SET_R(low.a, rs.get());
  EXPECT_EQ(1, fdwatch_select(low.a + 1, rs.get(), nullptr, nullptr, &zero));
}

}  // namespace
