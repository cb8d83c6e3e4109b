// Post-and-take round trips through the thread message queues, against a
// mutex-guarded standard deque of heap records (the obvious hand-written queue).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "nvrkit/msg_queue.h"

namespace {

void* key(uintptr_t n) { return reinterpret_cast<void*>(n); }

// The handle used is the last of `claimed` handles, so the lookup walks them all.
void round_trip_nvrkit(benchmark::State& state) {
  const auto claimed = static_cast<uintptr_t>(state.range(0));
  static bool primed = false;
  if (!primed) {
    for (uintptr_t h = 1; h <= kMsgQueues; ++h) {
      PostMessage(key(h), 0, 0, 0);
      unsigned int m;
      short p1;
      int p2;
      GetMessage(key(h), m, p1, p2);
    }
    primed = true;
  }
  unsigned int msg = 0;
  short p1 = 0;
  int p2 = 0;
  for (auto _ : state) {
    PostMessage(key(claimed), 1, 2, 3);
    GetMessage(key(claimed), msg, p1, p2);
    benchmark::DoNotOptimize(msg);
  }
}

void round_trip_std(benchmark::State& state) {
  const auto claimed = static_cast<uintptr_t>(state.range(0));
  struct Record {
    void* key;
    std::deque<TMsgParm*> queue;
  };
  static Record table[kMsgQueues];
  static std::mutex lock;
  for (uintptr_t h = 1; h <= kMsgQueues; ++h) table[h - 1].key = key(h);
  auto find = [&](void* k) -> Record* {
    for (Record& r : table)
      if (r.key == k) return &r;
    return nullptr;
  };
  unsigned int msg = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(lock);
      find(key(claimed))->queue.push_back(new TMsgParm{1, 2, 3});
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      Record* r = find(key(claimed));
      TMsgParm* m = r->queue.front();
      msg = m->msg;
      delete m;
      r->queue.pop_front();
    }
    benchmark::DoNotOptimize(msg);
  }
}

}  // namespace

BENCHMARK(round_trip_nvrkit)->Name("msg_round_trip/nvrkit")->Arg(1)->Arg(32);
BENCHMARK(round_trip_std)->Name("msg_round_trip/std_deque")->Arg(1)->Arg(32);

BENCHMARK_MAIN();
