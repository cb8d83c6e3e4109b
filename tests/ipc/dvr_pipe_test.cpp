// The in-memory ring pipe: index arithmetic, wrap-around, blocking on full
// and empty, and threads streaming through it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "nvrkit/pipe.h"

namespace {

constexpr int kLast = kDvrPipeRingSize - 1;

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Keeps what the ring must hold, in order, to check every byte read.
struct Model {
  std::deque<unsigned char> bytes;
  unsigned seed = 1;
};

TEST(DvrPipe, NewRingIsEmpty) {
  auto p = std::make_unique<TDvrPipe>(false);
  EXPECT_EQ(kLast, p->read_index);
  EXPECT_EQ(0, p->write_index);
  EXPECT_EQ(0, p->data_available_for_read());
  EXPECT_EQ(kDvrPipeCapacity, p->data_available_for_write());
  EXPECT_EQ(262142, kDvrPipeCapacity);
}

// Each step is a pipe_write (positive) or pipe_read (negative) of that many
// bytes that must not block; after it the result and both indices are checked.
struct Step {
  int amount;
  int expected_result;
  int expected_read_index;
  int expected_write_index;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(DvrPipe, IndicesFollowEveryTransfer) {
  const Scenario scenarios[] = {
      {"fill in one write", {{300000, 262142, kLast, 262142}, {-262142, 262142, 262141, 262142}}},
      {"wrap-around",
       {{200000, 200000, kLast, 200000},
        {-200000, 200000, 199999, 200000},
        {100000, 100000, 199999, 37856},
        {-100000, 100000, 37855, 37856}}},
      {"write ends exactly at the end of the ring",
       {{200000, 200000, kLast, 200000},
        {-200000, 200000, 199999, 200000},
        {62144, 62144, 199999, 0},
        {-62144, 62144, kLast, 0}}},
      {"read ends exactly at the end of the ring, then reads on from the start",
       {{200000, 200000, kLast, 200000},
        {-200000, 200000, 199999, 200000},
        {70000, 70000, 199999, 7856},
        {-62144, 62144, kLast, 7856},
        {-10000, 7856, 7855, 7856}}},
      {"fill across the end",
       {{100000, 100000, kLast, 100000},
        {-100000, 100000, 99999, 100000},
        {300000, 262142, 99999, 99998},
        {-300000, 262142, 99997, 99998}}},
      {"short read of a one-run ring", {{10, 10, kLast, 10}, {-4, 4, 3, 10}, {-100, 6, 9, 10}}},
  };
  for (const Scenario& sc : scenarios) {
    auto p = std::make_unique<TDvrPipe>(false);
    Model model;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE(std::string(sc.name) + ", step " + std::to_string(i));
      if (st.amount > 0) {
        std::vector<unsigned char> data = pattern(static_cast<size_t>(st.amount), model.seed++);
        int n = p->pipe_write(data.data(), st.amount);
        ASSERT_EQ(st.expected_result, n);
        model.bytes.insert(model.bytes.end(), data.begin(), data.begin() + n);
      } else {
        std::vector<unsigned char> out(static_cast<size_t>(-st.amount));
        int n = p->pipe_read(out.data(), -st.amount);
        ASSERT_EQ(st.expected_result, n);
        ASSERT_LE(static_cast<size_t>(n), model.bytes.size());
        std::vector<unsigned char> want(model.bytes.begin(), model.bytes.begin() + n);
        model.bytes.erase(model.bytes.begin(), model.bytes.begin() + n);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "bytes out of order";
      }
      EXPECT_EQ(st.expected_read_index, p->read_index);
      EXPECT_EQ(st.expected_write_index, p->write_index);
      EXPECT_EQ(static_cast<int>(model.bytes.size()), p->data_available_for_read());
      EXPECT_EQ(kDvrPipeCapacity, p->data_available_for_read() + p->data_available_for_write());
    }
  }
}

TEST(DvrPipe, WrappedWriteLandsAtTheEndAndTheStart) {
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<unsigned char> skip(200000);
  p->put(skip.data(), 200000);
  p->get(skip.data(), 200000);
  std::vector<unsigned char> data = pattern(100000, 7);
  p->put(data.data(), 100000);
  EXPECT_EQ(0, memcmp(p->ring + 200000, data.data(), 62144));
  EXPECT_EQ(0, memcmp(p->ring, data.data() + 62144, 37856));
  std::vector<unsigned char> out(100000);
  p->get(out.data(), 100000);
  EXPECT_EQ(data, out);
  EXPECT_EQ(0, p->data_available_for_read());
  EXPECT_EQ(kDvrPipeCapacity, p->data_available_for_write());
}

TEST(DvrPipe, OutOfContractLengthsMoveNothing) {
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<unsigned char> buf(kDvrPipeRingSize);
  p->put(buf.data(), 1000);
  struct Case {
    const char* name;
    bool is_put;
    int len;
  } cases[] = {
      {"negative put", true, -1},
      {"put beyond the free space", true, kDvrPipeCapacity - 1000 + 1},
      {"negative get", false, -5},
      {"get beyond the data", false, 1001},
  };
  for (const Case& c : cases) {
    if (c.is_put) {
      p->put(buf.data(), c.len);
    } else {
      p->get(buf.data(), c.len);
    }
    EXPECT_EQ(kLast, p->read_index) << c.name;
    EXPECT_EQ(1000, p->write_index) << c.name;
  }
  // Non-positive lengths return at once, even where a transfer would block.
  auto empty = std::make_unique<TDvrPipe>(false);
  EXPECT_EQ(0, empty->pipe_read(buf.data(), 0));
  EXPECT_EQ(0, empty->pipe_read(buf.data(), -3));
  p->put(buf.data(), p->data_available_for_write());
  EXPECT_EQ(0, p->pipe_write(buf.data(), 0));
  EXPECT_EQ(0, p->pipe_write(buf.data(), -3));
}

// Runs `fn` on a thread and tells whether it has finished.
class Background {
 public:
  template <typename Fn>
  explicit Background(Fn fn)
      : thread_([this, fn] {
          fn();
          done_.store(true);
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // Gives the thread time to get as far as it can.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  void join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(DvrPipe, WriteToFullRingWaitsAndStoresAtMostTheFreedAmount) {
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<unsigned char> fill = pattern(kDvrPipeCapacity, 1);
  ASSERT_EQ(kDvrPipeCapacity, p->pipe_write(fill.data(), kDvrPipeCapacity));

  std::vector<unsigned char> more = pattern(1000, 2);
  std::atomic<int> stored{-100};
  Background writer([&] { stored.store(p->pipe_write(more.data(), 1000)); });
  Background::settle();
  EXPECT_FALSE(writer.done()) << "a write into a full ring returned";

  std::vector<unsigned char> out(500);
  ASSERT_EQ(500, p->pipe_read(out.data(), 500));
  writer.join();
  EXPECT_EQ(500, stored.load());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), fill.begin()));
  EXPECT_EQ(0, p->data_available_for_write());
}

TEST(DvrPipe, WholeWriteReturnsOnlyOnceEverythingIsStored) {
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<unsigned char> data = pattern(300000, 3);
  Background writer([&] { p->write(data.data(), 300000); });
  Background::settle();
  EXPECT_FALSE(writer.done());
  EXPECT_EQ(kDvrPipeCapacity, p->data_available_for_read());

  std::vector<unsigned char> out(300000);
  ASSERT_EQ(30000, p->pipe_read(out.data(), 30000));
  Background::settle();
  EXPECT_FALSE(writer.done()) << "returned with 7,858 bytes still unstored";
  ASSERT_EQ(7858, p->pipe_read(out.data() + 30000, 7858));
  writer.join();
  for (int off = 37858; off < 300000;) {
    int n = p->pipe_read(out.data() + off, 300000 - off);
    ASSERT_GT(n, 0);
    off += n;
  }
  EXPECT_EQ(0, p->data_available_for_read());
  EXPECT_EQ(data, out);
}

TEST(DvrPipe, ReadFromEmptyRingWaitsForData) {
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<unsigned char> out(4096);
  std::atomic<int> got{-100};
  Background reader([&] { got.store(p->pipe_read(out.data(), 4096)); });
  Background::settle();
  EXPECT_FALSE(reader.done()) << "a read from an empty ring returned";
  unsigned char msg[] = "twelve bytes";
  ASSERT_EQ(12, p->pipe_write(msg, 12));
  reader.join();
  EXPECT_EQ(12, got.load());
  EXPECT_EQ(0, memcmp(out.data(), msg, 12));
}

// A writer and a reader thread move random data in random sizes, many of
// them larger than half the ring so that transfers keep straddling its end.
TEST(DvrPipe, ThreadsStreamRandomDataIntact) {
  constexpr size_t kTotal = 24u << 20;
  const std::vector<unsigned char> data = pattern(kTotal, 11);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered reader" : "unbuffered reader");
    auto p = std::make_unique<TDvrPipe>(buffered);
    std::thread writer([&] {
      std::mt19937 rng(5);
      size_t off = 0;
      while (off < kTotal) {
        size_t n = std::min<size_t>(kTotal - off, 1 + rng() % 200000);
        if (rng() % 2) {
          p->write(const_cast<unsigned char*>(data.data()) + off, static_cast<int>(n));
        } else {
          n = static_cast<size_t>(
              p->pipe_write(const_cast<unsigned char*>(data.data()) + off, static_cast<int>(n)));
        }
        off += n;
      }
    });
    std::vector<unsigned char> out(kTotal);
    std::mt19937 rng(9);
    size_t off = 0;
    while (off < kTotal) {
      int want = static_cast<int>(std::min<size_t>(kTotal - off, 1 + rng() % 150000));
      int n = p->read(out.data() + off, want);
      if (buffered) {
        ASSERT_EQ(0, n);
        n = want;
      }
      ASSERT_GT(n, 0);
      ASSERT_LE(n, want);
      off += static_cast<size_t>(n);
    }
    writer.join();
    ASSERT_EQ(data.size(), out.size());
    size_t first_bad = 0;
    while (first_bad < kTotal && data[first_bad] == out[first_bad]) ++first_bad;
    EXPECT_EQ(kTotal, first_bad) << "first differing byte";
    EXPECT_EQ(0, p->data_available_for_read());
  }
}

// Several writers and several readers on one ring: every waiter must be woken
// when it can go on, so that all of them finish, and no byte is lost or made.
TEST(DvrPipe, ManyWritersAndReadersAllFinish) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3 << 20;
  auto p = std::make_unique<TDvrPipe>(false);
  std::vector<std::thread> threads;
  std::vector<std::vector<long>> seen(kThreads, std::vector<long>(256, 0));
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      std::vector<unsigned char> chunk(100000, static_cast<unsigned char>(w + 1));
      int left = kPerThread;
      while (left > 0) {
        int n = std::min(left, static_cast<int>(1 + rng() % 100000));
        p->write(chunk.data(), n);
        left -= n;
      }
    });
  }
  for (int r = 0; r < kThreads; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(200 + r);
      std::vector<unsigned char> buf(100000);
      int left = kPerThread;
      while (left > 0) {
        int n = p->pipe_read(buf.data(), std::min(left, static_cast<int>(1 + rng() % 100000)));
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) ++seen[r][buf[i]];
        left -= n;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<long> total(256, 0);
  for (const auto& s : seen)
    for (int b = 0; b < 256; ++b) total[b] += s[b];
  for (int b = 0; b < 256; ++b) {
    long want = (b >= 1 && b <= kThreads) ? kPerThread : 0;
    EXPECT_EQ(want, total[b]) << "byte value " << b;
  }
  EXPECT_EQ(0, p->data_available_for_read());
}

// Two threads bounce one byte at a time over two rings, each pausing longer
// than the other side's short spin before it answers, so that every read
// finds its ring empty and goes to sleep on the condition: a transfer must
// wake a sleeping reader every time (a missed wake-up hangs the test). Many
// rings at once share the per-address waiter counts.
TEST(DvrPipe, SleepingReadersAreWokenOnEveryRoundTrip) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 100;
  std::vector<std::unique_ptr<TDvrPipe>> there, back;
  for (int i = 0; i < kPairs; ++i) {
    there.push_back(std::make_unique<TDvrPipe>(false));
    back.push_back(std::make_unique<TDvrPipe>(false));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {  // the far side: answers each byte plus one
      for (int r = 0; r < kRounds; ++r) {
        unsigned char b = 0;
        if (there[i]->pipe_read(&b, 1) != 1) ++wrong;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        unsigned char answer = static_cast<unsigned char>(b + 1);
        if (back[i]->pipe_write(&answer, 1) != 1) ++wrong;
      }
    });
    threads.emplace_back([&, i] {  // the near side: sends, then sleeps for the answer
      for (int r = 0; r < kRounds; ++r) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        unsigned char b = static_cast<unsigned char>(r * 3 + i);
        if (there[i]->pipe_write(&b, 1) != 1) ++wrong;
        unsigned char answer = 0;
        if (back[i]->pipe_read(&answer, 1) != 1 || answer != static_cast<unsigned char>(b + 1)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(0, there[i]->data_available_for_read());
    EXPECT_EQ(0, back[i]->data_available_for_read());
  }
}

}  // namespace
