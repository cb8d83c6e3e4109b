#include "nvrkit/event.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/timing.h"

namespace {

// A hang guard for a wait of `timeout_ms` (0 for one that returns at once).
int64_t hang_guard_ms(int timeout_ms) {
  return static_cast<int64_t>(nvrtest::hang_guard_s(timeout_ms / 1000.0) * 1000);
}

void* handle_of(uintptr_t n) { return reinterpret_cast<void*>(n); }

// A value whose low half names slot 1 (2^32 + 1 on 64-bit targets, 2^16 + 1
// on 32-bit ones): a check on a truncated handle would accept it.
void* const kWideHandle = handle_of((uintptr_t{1} << (4 * sizeof(uintptr_t))) | 1u);

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t timed_wait_ms(void* handle, int timeout_ms) {
  int64_t start = now_ms();
  EXPECT_EQ(0, WaitForSingleObject(handle, timeout_ms));
  return now_ms() - start;
}

// Creates an event and closes it, leaving a handle whose slot is free.
void* closed_handle() {
  void* h = CreateEvent(nullptr, 0, 0, nullptr);
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(0, CloseHandle(h));
  return h;
}

// Tests that hold events close them again, so every test starts (and ends)
// with an empty table.
class EventTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 1; i < kEventSlots; ++i) EXPECT_EQ(0, w_event_tab[i].in_use) << "slot " << i << " left open";
  }
};

TEST_F(EventTest, CreateHandsOutTheLowestFreeSlotUntilSixtyThreeAreLive) {
  std::vector<void*> live;
  for (uintptr_t expected = 1; expected < kEventSlots; ++expected) {
    // The same name every time: each call still makes a new event.
    void* h = CreateEvent(nullptr, 1, 1, "same");
    ASSERT_EQ(handle_of(expected), h);
    EXPECT_EQ(1, w_event_tab[expected].in_use);
    live.push_back(h);
  }
  EXPECT_EQ(nullptr, CreateEvent(nullptr, 0, 0, nullptr));

  EXPECT_EQ(0, CloseHandle(handle_of(5)));
  EXPECT_EQ(0, w_event_tab[5].in_use);
  EXPECT_EQ(handle_of(5), CreateEvent(nullptr, 0, 0, "again"));
  EXPECT_EQ(nullptr, CreateEvent(nullptr, 0, 0, nullptr));

  for (void* h : live) EXPECT_EQ(0, CloseHandle(h));
  EXPECT_EQ(handle_of(1), CreateEvent(nullptr, 0, 0, nullptr));
  EXPECT_EQ(0, CloseHandle(handle_of(1)));
}

TEST_F(EventTest, HandlesThatAreNotLiveEventsAreLeftAlone) {
  void* live = CreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_EQ(handle_of(1), live);
  void* closed = handle_of(2);
  ASSERT_EQ(closed, CreateEvent(nullptr, 0, 0, nullptr));
  ASSERT_EQ(0, CloseHandle(closed));

  struct Case {
    const char* what;
    void* handle;
    int set_result;
  };
  const Case cases[] = {
      {"null", nullptr, 0},
      {"64", handle_of(64), 0},
      {"all bits set", handle_of(UINTPTR_MAX), 0},
      {"wide value naming slot 1 in its low bits", kWideHandle, 0},
      {"closed event", closed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.set_result, SetEvent(c.handle));
    EXPECT_EQ(kCloseHandleNotAnEvent, CloseHandle(c.handle));
    EXPECT_EQ(1, ResetEvent(c.handle));
    EXPECT_EQ(0, GetLastError());
    EXPECT_EQ(0, WSAGetLastError());
  }
  EXPECT_EQ(1, w_event_tab[1].in_use);
  EXPECT_EQ(0, w_event_tab[2].in_use);
  EXPECT_EQ(1, SetEvent(live));
  EXPECT_EQ(1, ResetEvent(live));
  EXPECT_EQ(0, CloseHandle(live));
}

TEST_F(EventTest, TimedWaitsRunTheirFullTimeWhenNobodySets) {
  void* h = CreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_NE(nullptr, h);
  // A set with nobody waiting leaves nothing behind for the next wait.
  EXPECT_EQ(1, SetEvent(h));
  for (int timeout : {50, 99, 101}) {
    SCOPED_TRACE(timeout);
    int64_t waited = timed_wait_ms(h, timeout);
    EXPECT_GE(waited, timeout - 1);  // real-time deadline, monotonic measure
    EXPECT_LT(waited, hang_guard_ms(timeout));
  }
  EXPECT_EQ(0, CloseHandle(h));
}

TEST_F(EventTest, ZeroAndNegativeTimeOutsReturnAtOnceAndReleaseTheSlot) {
  void* h = CreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_NE(nullptr, h);
  w_event_slot_t& slot = w_event_tab[reinterpret_cast<uintptr_t>(h)];
  for (int timeout : {0, -1, -999, -1000, -1001, INT_MIN}) {
    SCOPED_TRACE(timeout);
    // Below the shortest wrong wait: -999 read as its size, 999 ms.
    EXPECT_LT(timed_wait_ms(h, timeout), 900);
    ASSERT_EQ(0, pthread_mutex_trylock(&slot.mutex)) << "the wait kept the slot's mutex";
    pthread_mutex_unlock(&slot.mutex);
  }
  EXPECT_EQ(0, CloseHandle(h));
}

// A closed event is waited on like an invalid handle: the wait only sleeps,
// never touching the destroyed condition, even for the unlimited time-out.
TEST_F(EventTest, WaitsOnHandlesThatAreNotLiveEventsOnlySleep) {
  void* closed = closed_handle();
  struct Case {
    const char* what;
    void* handle;
    int timeout;
  };
  const Case cases[] = {
      {"null", nullptr, 60},        {"null, unlimited", nullptr, kWaitForever},
      {"64", handle_of(64), 60},    {"wide value naming slot 1", kWideHandle, 60},
      {"closed event", closed, 60}, {"closed event, unlimited", closed, kWaitForever},
      {"null, zero", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t waited = timed_wait_ms(c.handle, c.timeout);
    EXPECT_GE(waited, c.timeout);
    EXPECT_LT(waited, hang_guard_ms(c.timeout));
  }
  EXPECT_EQ(0, w_event_tab[1].in_use);
}

TEST_F(EventTest, WaitEndsWhenAnotherThreadSets) {
  void* h = CreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_NE(nullptr, h);
  for (int timeout : {kWaitForever, 3000}) {
    SCOPED_TRACE(timeout);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      EXPECT_EQ(0, WaitForSingleObject(h, timeout));
      done = true;
    });
    // Far past 100 or 101 ms: an unlimited wait taken for a timed one has ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // The waiter is in its wait by now; the retries only guard a very slow start.
    int64_t set_at = now_ms();
    while (!done.load() && now_ms() - set_at < 5000) {
      EXPECT_EQ(1, SetEvent(h));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done.load());
    EXPECT_LT(now_ms() - set_at, 3000) << "ended by its deadline, not by the set";
    waiter.join();
  }
  EXPECT_EQ(0, CloseHandle(h));
}

TEST_F(EventTest, SetWakesOneWaiterAtATime) {
  void* h = CreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_NE(nullptr, h);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      WaitForSingleObject(h, kWaitForever);
      ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, woken.load());
  EXPECT_EQ(1, SetEvent(h));
  // Wait for the first waiter to come out, then give a second one the time
  // it would need to follow if the one set had woken both.
  int64_t first_by = now_ms() + 5000;
  while (woken.load() == 0 && now_ms() < first_by) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(1, woken.load()) << "one set woke no waiter within 5 s, or both at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, woken.load()) << "one set woke both waiters";
  int64_t give_up = now_ms() + 5000;
  while (woken.load() < 2 && now_ms() < give_up) {
    SetEvent(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(2, woken.load());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(0, CloseHandle(h));
}

TEST_F(EventTest, ConcurrentCreateAndCloseNeverShareASlot) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> owner[kEventSlots] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        void* h = CreateEvent(nullptr, 0, 0, nullptr);
        auto n = reinterpret_cast<uintptr_t>(h);
        if (n < 1 || n >= static_cast<uintptr_t>(kEventSlots)) {
          ++failures;
          continue;
        }
        if (owner[n].exchange(t) != 0) ++failures;  // another live event holds this slot
        SetEvent(h);
        WaitForSingleObject(h, 0);
        owner[n].store(0);
        if (CloseHandle(h) != 0) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

TEST(CriticalSection, ExcludesOtherThreadsUntilLeft) {
  pthread_mutex_t section;
  ASSERT_EQ(0, InitializeCriticalSection(&section));
  ASSERT_EQ(0, EnterCriticalSection(&section));
  int other = -1;
  std::thread([&] { other = pthread_mutex_trylock(&section); }).join();
  EXPECT_EQ(EBUSY, other);
  EXPECT_EQ(0, LeaveCriticalSection(&section));

  long counter = 0;  // plain on purpose: only the section protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, counter);
  EXPECT_EQ(0, DeleteCriticalSection(&section));
}

uint32_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

TEST(GetTickCount, CountsMillisecondsOfTheMonotonicClockModuloTwoToThe32) {
  uint32_t before = monotonic_ms();
  uint32_t tick = GetTickCount();
  uint32_t after = monotonic_ms();
  // Unsigned differences stay right across the wrap at 2^32.
  EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));
  Sleep(30);
  uint32_t later = GetTickCount();
  EXPECT_GE(static_cast<uint32_t>(later - tick), 30u);
  EXPECT_LT(static_cast<uint32_t>(later - tick), hang_guard_ms(30)) << "not a count of milliseconds";
}

TEST(Sleep, SuspendsForTheGivenMilliseconds) {
  int64_t start = now_ms();
  Sleep(0);
  EXPECT_LT(now_ms() - start, hang_guard_ms(0));
  start = now_ms();
  Sleep(30);
  int64_t slept = now_ms() - start;
  EXPECT_GE(slept, 30);
  EXPECT_LT(slept, hang_guard_ms(30)) << "slept seconds, not milliseconds";
}

TEST(ZeroMemory, ClearsExactlyTheGivenBytes) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  ZeroMemory(buf + 2, 0);
  EXPECT_EQ(0, memcmp(buf, "xxxxxxxx", 8));
  ZeroMemory(buf + 2, 4);
  EXPECT_EQ(0, memcmp(buf, "xx\0\0\0\0xx", 8));
}

TEST(SwapWordEndian, ExchangesTheTwoBytes) {
  struct Case {
    short in;
    unsigned short out;
  };
  const Case cases[] = {
      {0x1234, 0x3412}, {0x00FF, 0xFF00}, {static_cast<short>(0xFF00), 0x00FF},
      {-1, 0xFFFF},     {0, 0},           {static_cast<short>(0x8001), 0x0180},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, SwapWordEndian(c.in)) << std::hex << c.in;
}

}  // namespace
