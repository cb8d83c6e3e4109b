#include "nvrkit/msg_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Queues once claimed stay claimed for the life of the process; ctest gives
// every test a process of its own, and each test drains what it posts.
void* key(uintptr_t n) { return reinterpret_cast<void*>(n); }

struct Msg {
  unsigned int msg;
  short param1;
  int param2;
};

// Takes one message; false (and the sentinel values untouched) when none.
bool take(void* handle, Msg* out) {
  Msg m{0xDEADBEEFu, 0x5A5A, 0x12345678};
  int r = GetMessage(handle, m.msg, m.param1, m.param2);
  EXPECT_TRUE(r == 0 || r == 1) << r;
  if (r == 0) {
    EXPECT_EQ(0xDEADBEEFu, m.msg);
    EXPECT_EQ(0x5A5A, m.param1);
    EXPECT_EQ(0x12345678, m.param2);
    return false;
  }
  *out = m;
  return true;
}

TEST(MsgQueue, MessagesOfOneHandleComeBackInPostOrder) {
  Msg m;
  EXPECT_FALSE(take(key(0x1000), &m));
  for (unsigned int i = 1; i <= 3; ++i)
    ASSERT_EQ(1, PostMessage(key(0x1000), i, static_cast<short>(10 * i), 100 * i));
  for (unsigned int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(take(key(0x1000), &m));
    EXPECT_EQ(i, m.msg);
    EXPECT_EQ(static_cast<short>(10 * i), m.param1);
    EXPECT_EQ(static_cast<int>(100 * i), m.param2);
  }
  EXPECT_FALSE(take(key(0x1000), &m));
}

TEST(MsgQueue, InterleavedPostsToTwoHandlesDoNotMix) {
  void* a = key(0xA);
  void* b = nullptr;  // the null handle is a key like any other
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_EQ(1, PostMessage(a, 100 + i, 1, 0));
    ASSERT_EQ(1, PostMessage(b, 200 + i, 2, 0));
  }
  Msg m;
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_TRUE(take(b, &m));
    EXPECT_EQ(200 + i, m.msg);
    EXPECT_EQ(2, m.param1);
  }
  EXPECT_FALSE(take(b, &m));
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_TRUE(take(a, &m));
    EXPECT_EQ(100 + i, m.msg);
    EXPECT_EQ(1, m.param1);
  }
  EXPECT_FALSE(take(a, &m));
}

TEST(MsgQueue, ValuesKeepTheirSignAndFullRange) {
  const Msg cases[] = {
      {0u, -1, -1},
      {UINT_MAX, SHRT_MIN, INT_MIN},
      {0x80000000u, SHRT_MAX, INT_MAX},
      {1u, 0, 0},
      {42u, -2, static_cast<int>(0x80000001u)},
  };
  for (const Msg& c : cases) ASSERT_EQ(1, PostMessage(key(7), c.msg, c.param1, c.param2));
  for (const Msg& c : cases) {
    Msg m;
    ASSERT_TRUE(take(key(7), &m));
    EXPECT_EQ(c.msg, m.msg);
    EXPECT_EQ(c.param1, m.param1);
    EXPECT_EQ(c.param2, m.param2);
  }
}

TEST(MsgQueue, ThirtyThirdHandleIsRefusedWhileTheFirstThirtyTwoKeepWorking) {
  Msg m;
  // Asking an unknown handle claims nothing: all 32 queues are still free after it.
  EXPECT_FALSE(take(key(999), &m));
  for (uintptr_t h = 1; h <= kMsgQueues; ++h)
    ASSERT_EQ(1, PostMessage(key(h), static_cast<unsigned>(h), 0, 0)) << h;
  EXPECT_EQ(0, PostMessage(key(999), 1, 0, 0));
  EXPECT_FALSE(take(key(999), &m));

  for (uintptr_t h = 1; h <= kMsgQueues; ++h) {
    ASSERT_TRUE(take(key(h), &m)) << h;
    EXPECT_EQ(h, m.msg);
  }
  // Empty queues stay their handles' own.
  for (uintptr_t h = 1; h <= kMsgQueues; ++h)
    ASSERT_EQ(1, PostMessage(key(h), 1000u + static_cast<unsigned>(h), 0, 0));
  EXPECT_EQ(0, PostMessage(key(998), 1, 0, 0));
  for (uintptr_t h = kMsgQueues; h >= 1; --h) {
    ASSERT_TRUE(take(key(h), &m)) << h;
    EXPECT_EQ(1000u + h, m.msg);
    EXPECT_FALSE(take(key(h), &m));
  }
}

// Producers post numbered messages to two handles while consumers take from
// both: each message arrives exactly once, and each consumer sees the
// messages of one producer in the order they were posted.
TEST(MsgQueue, ConcurrentPostsAndGetsLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  void* const handles[2] = {key(0x51), key(0x52)};
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> taken{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        if (PostMessage(handles[i % 2], static_cast<unsigned>(p * kPerProducer + i), static_cast<short>(p),
                        i) != 1)
          ++failures;
    });
  // A lost message would keep the consumers waiting: they give up after a
  // while, so the counts below say what went missing instead of a time-out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      int last[2][kProducers];
      for (auto& row : last)
        for (int& v : row) v = -1;
      while (taken.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < give_up) {
        for (int h = 0; h < 2; ++h) {
          unsigned int msg;
          short p;
          int i;
          if (GetMessage(handles[h], msg, p, i) != 1) continue;
          ++taken;
          if (p < 0 || p >= kProducers || i < 0 || i >= kPerProducer ||
              msg != static_cast<unsigned>(p * kPerProducer + i) || i % 2 != h) {
            ++failures;
            continue;
          }
          seen[msg].fetch_add(1);
          if (i <= last[h][p]) ++failures;  // out of post order
          last[h][p] = i;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kProducers * kPerProducer, taken.load());
  for (size_t n = 0; n < seen.size(); ++n) ASSERT_EQ(1, seen[n].load()) << "message " << n;
  Msg m;
  EXPECT_FALSE(take(handles[0], &m));
  EXPECT_FALSE(take(handles[1], &m));
}

// A queue keeps its order while it grows with older messages still queued
// and its oldest one somewhere in the middle of its storage, and after a
// burst has been drained.
TEST(MsgQueue, OrderSurvivesGrowthAfterPartialDrainsAndLongBursts) {
  void* h = key(0x77);
  unsigned int next_post = 0, next_take = 0;
  Msg m;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_post)
      ASSERT_EQ(1, PostMessage(h, next_post, static_cast<short>(next_post), -static_cast<int>(next_post)));
  };
  auto drain = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_take) {
      ASSERT_TRUE(take(h, &m)) << next_take;
      ASSERT_EQ(next_take, m.msg);
      ASSERT_EQ(static_cast<short>(next_take), m.param1);
      ASSERT_EQ(-static_cast<int>(next_take), m.param2);
    }
  };
  const int steps[][2] = {{10, 5}, {20, 3}, {1, 20}, {40, 0}, {7, 50}, {100000, 100000}, {3, 0}, {50, 53}};
  for (const auto& step : steps) {
    post(step[0]);
    drain(step[1]);
  }
  EXPECT_EQ(next_post, next_take);
  EXPECT_FALSE(take(h, &m));
}

// Thirty-two handles of every kind (null, small numbers, aligned addresses,
// values that differ only in their high bits) keep apart, and the table
// refuses a thirty-third.
TEST(MsgQueue, HandlesOfEveryShapeKeepTheirOwnQueues) {
  // The top four bits of a handle, and where the system maps memory.
  constexpr int kTop = 8 * sizeof(uintptr_t) - 4;
  const uintptr_t mapped = static_cast<uintptr_t>(sizeof(uintptr_t) == 8 ? 0x7f0000001000u : 0xb6f01000u);
  std::vector<void*> handles = {nullptr, key(1), key(2), key(3), key(~uintptr_t{0})};
  for (uintptr_t i = 1; handles.size() < 12; ++i) handles.push_back(key(i << kTop));
  for (uintptr_t i = 1; handles.size() < 22; ++i) handles.push_back(key(mapped + i * 4096));
  for (uintptr_t i = 1; handles.size() < static_cast<size_t>(kMsgQueues); ++i) handles.push_back(key(i * 64));
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < handles.size(); ++i)
      ASSERT_EQ(1, PostMessage(handles[i], static_cast<unsigned>(i), static_cast<short>(round), 0)) << i;
  EXPECT_EQ(0, PostMessage(key(uintptr_t{9} << kTop), 0, 0, 0));
  Msg m;
  for (size_t i = handles.size(); i-- > 0;) {
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(take(handles[i], &m)) << i;
      EXPECT_EQ(i, m.msg);
      EXPECT_EQ(round, m.param1);
    }
    EXPECT_FALSE(take(handles[i], &m)) << i;
  }
}

}  // namespace
