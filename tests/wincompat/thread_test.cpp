#include "nvrkit/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostutil.h"
#include "support/log_capture.h"

namespace {

int running(const CWinThread* t) { return __atomic_load_n(&t->is_running, __ATOMIC_ACQUIRE); }

// Polls until the thread's function has returned; false after five seconds.
bool wait_until_stopped(const CWinThread* t) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running(t) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The worker blocks until the test releases it, so the test sees it running.
struct Gate {
  std::atomic<int> calls{0};
  std::atomic<void*> seen_param{nullptr};
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
};

unsigned int gated(void* param) {
  auto* gate = static_cast<Gate*>(param);
  gate->seen_param = param;
  ++gate->calls;
  while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate->finished = true;
  return 7;
}

TEST(AfxBeginThread, RunsTheFunctionOnceAndReportsItRunningUntilItReturns) {
  for (int ignored : {0, 1, -1, INT_MAX}) {
    SCOPED_TRACE(ignored);
    Gate gate;
    CWinThread* t = AfxBeginThread(gated, &gate, ignored);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(static_cast<void*>(t), t->handle);
    EXPECT_EQ(&gated, t->thread_proc);
    EXPECT_EQ(&gate, t->thread_param);
    while (gate.calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, running(t));
    EXPECT_EQ(&gate, gate.seen_param.load());

    // Threads cannot be stopped from outside: the function still runs to its end.
    EXPECT_EQ(1, TerminateThread(t->handle, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, running(t));
    EXPECT_FALSE(gate.finished.load());

    gate.open = true;
    ASSERT_TRUE(wait_until_stopped(t));
    EXPECT_TRUE(gate.finished.load());
    EXPECT_EQ(1, gate.calls.load());
    delete t;
  }
}

// The function reads the flag of its own object: it must already be 1, even
// though the function starts before run() has returned.
struct Quick {
  CWinThread thread;
  std::atomic<int> seen{-1};
};

unsigned int returns_at_once(void* param) {
  auto* q = static_cast<Quick*>(param);
  q->seen = running(&q->thread);
  return 0;
}

TEST(CWinThread, FlagIsOneInsideAndZeroAfterAFunctionThatReturnsAtOnce) {
  for (int round = 0; round < 200; ++round) {
    Quick q;
    EXPECT_EQ(0, running(&q.thread));
    ASSERT_EQ(0, q.thread.run(returns_at_once, &q, round));
    EXPECT_EQ(static_cast<void*>(&q.thread), q.thread.handle);
    ASSERT_TRUE(wait_until_stopped(&q.thread)) << "round " << round;
    EXPECT_EQ(1, q.seen.load()) << "round " << round;
  }
}

// The error number in a message such as "..., ret=11", or -1.
int ret_of(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("ret=(-?[0-9]+)$"))) return -1;
  return std::atoi(m[1].str().c_str());
}

unsigned int never_called(void* param) {
  static_cast<std::atomic<int>*>(param)->fetch_add(1);
  return 0;
}

// A default stack larger than the address space (2^60 bytes on 64-bit
// targets; on 32-bit ones the whole 4 GiB less 64 KiB, more than the space
// left) makes the system refuse every new thread; the old default is put
// back for whatever runs next.
class RefusedThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, pthread_getattr_default_np(&saved_));
    pthread_attr_t huge;
    ASSERT_EQ(0, pthread_attr_init(&huge));
    ASSERT_EQ(0, pthread_attr_setstacksize(
                     &huge, sizeof(size_t) == 8 ? size_t{1} << (sizeof(size_t) * 8 - 4) : ~size_t{0xFFFF}));
    ASSERT_EQ(0, pthread_setattr_default_np(&huge));
    pthread_attr_destroy(&huge);
  }
  void TearDown() override {
    EXPECT_EQ(0, pthread_setattr_default_np(&saved_));
    pthread_attr_destroy(&saved_);
  }
  pthread_attr_t saved_;
};

TEST_F(RefusedThreads, BothMessagesCarryTheSameErrorAndNoObjectIsReturned) {
  std::atomic<int> calls{0};
  nvrtest::LogCapture log;
  EXPECT_EQ(nullptr, AfxBeginThread(never_called, &calls, 0));

  std::vector<nvrtest::LogLine> lines = log.lines();
  ASSERT_EQ(2u, lines.size()) << log.dump();
  EXPECT_EQ(HOSTUTIL_LOG_DEBUG, lines[0].which);
  EXPECT_EQ(HOSTUTIL_LOG_DEBUG, lines[1].which);
  EXPECT_EQ(0u, lines[0].text.rfind("[pelkor] CWinThread::run() pthread_create() failed, ret=", 0))
      << log.dump();
  EXPECT_EQ(0u, lines[1].text.rfind("CWinThread* AfxBeginThread >>> win_thread->run() failed, ret=", 0))
      << log.dump();
  int err = ret_of(lines[0].text);
  EXPECT_GT(err, 0) << log.dump();
  EXPECT_EQ(err, ret_of(lines[1].text));

  // run() itself returns that number and leaves the flag and the handle alone.
  log.clear();
  CWinThread t;
  t.handle = nullptr;
  EXPECT_EQ(err, t.run(never_called, &calls, 0));
  EXPECT_EQ(0, running(&t));
  EXPECT_EQ(nullptr, t.handle);
  EXPECT_EQ(1, log.count("pthread_create() failed, ret=" + std::to_string(err))) << log.dump();
  EXPECT_EQ(0, calls.load());
}

}  // namespace
