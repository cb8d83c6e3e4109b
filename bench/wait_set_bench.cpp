// The wait set against a bare epoll over the very same sessions, at 100,
// 1,000 and 10,000 sessions: one session ready (the cost of a wait), and all
// of them ready (handing every one back and reading its byte until none is
// left). Both ends of each socket pair are sessions, so 10,000 sessions fit
// the open-file limit.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "nvrkit/wait_set.h"
#include "support/session_pairs.h"

namespace {

struct Bench {
  nvrtest::SessionPairs pairs;
  NvrWaitSet set;
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  explicit Bench(int n) : pairs(n, true) {
    for (int i = 0; i < pairs.size(); ++i) {
      set.add(pairs.session(i), kNvrWaitReadable);
      epoll_event ev = {};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epfd, EPOLL_CTL_ADD, pairs.session(i)->sock, &ev);
    }
  }
  ~Bench() { close(epfd); }
  bool ok(int n) const { return pairs.size() == n && set.size() == n && epfd >= 0; }
};

// Both implementations wait on the same sessions, made once per size.
Bench* bench_for(benchmark::State& state) {
  static std::unique_ptr<Bench> current;
  int n = static_cast<int>(state.range(0));
  if (!current || current->pairs.size() != n) {
    current.reset();
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    current = std::make_unique<Bench>(n);
  }
  if (!current->ok(n)) {
    state.SkipWithError("cannot open enough sockets (open-file limit)");
    return nullptr;
  }
  return current.get();
}

// Leaves only session `n / 2` ready (one byte), whatever the case before did.
void one_ready_only(Bench& b) {
  for (int i = 0; i < b.pairs.size(); ++i) b.pairs.drain(i);
  b.pairs.poke(b.pairs.size() / 2);
}

void one_ready_nvrkit(benchmark::State& state) {
  Bench* b = bench_for(state);
  if (b == nullptr) return;
  one_ready_only(*b);
  std::vector<NvrWaitEvent> events(static_cast<size_t>(b->pairs.size()));
  for (auto _ : state) {
    int n = b->set.wait(events.data(), static_cast<int>(events.size()), 1000);
    if (n != 1) state.SkipWithError("the wait did not hand back the one ready session");
    benchmark::DoNotOptimize(events[0]);
  }
}

void one_ready_epoll(benchmark::State& state) {
  Bench* b = bench_for(state);
  if (b == nullptr) return;
  one_ready_only(*b);
  std::vector<epoll_event> events(static_cast<size_t>(b->pairs.size()));
  for (auto _ : state) {
    int n = epoll_wait(b->epfd, events.data(), static_cast<int>(events.size()), 1000);
    if (n != 1) state.SkipWithError("epoll did not report the one ready session");
    benchmark::DoNotOptimize(events[0]);
  }
}

// Every session gets one byte (untimed); the timed part waits and reads each
// session handed back until every byte is read.
template <typename Drain>
void drain_all(benchmark::State& state, Drain drain) {
  Bench* b = bench_for(state);
  if (b == nullptr) return;
  const int n = b->pairs.size();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) b->pairs.drain(i);
    for (int i = 0; i < n; ++i) b->pairs.poke(i);
    auto start = std::chrono::steady_clock::now();
    int served = drain(*b);
    auto took = std::chrono::steady_clock::now() - start;
    if (served != n) state.SkipWithError("not every session was served");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Waits through `wait_once` (which fills `events`) and reads one byte of
// each session handed back, until a wait hands back none; the bytes read.
template <typename Event, typename Wait, typename SockOf>
int serve_until_idle(std::vector<Event>& events, Wait wait_once, SockOf sock_of) {
  int served = 0;
  char byte;
  for (;;) {
    int got = wait_once();
    if (got <= 0) return served;
    for (int k = 0; k < got; ++k) served += recv(sock_of(events[k]), &byte, 1, MSG_DONTWAIT) == 1;
  }
}

void drain_all_nvrkit(benchmark::State& state) {
  std::vector<NvrWaitEvent> events;
  drain_all(state, [&](Bench& b) {
    events.resize(static_cast<size_t>(b.pairs.size()));
    return serve_until_idle(
        events, [&] { return b.set.wait(events.data(), static_cast<int>(events.size()), 0); },
        [](const NvrWaitEvent& e) { return e.session->sock; });
  });
}

void drain_all_epoll(benchmark::State& state) {
  std::vector<epoll_event> events;
  drain_all(state, [&](Bench& b) {
    events.resize(static_cast<size_t>(b.pairs.size()));
    return serve_until_idle(
        events, [&] { return epoll_wait(b.epfd, events.data(), static_cast<int>(events.size()), 0); },
        [&](const epoll_event& e) { return b.pairs.session(static_cast<int>(e.data.u32))->sock; });
  });
}

int register_all() {
  for (int n : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark("wait_one_ready/nvrkit", one_ready_nvrkit)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("wait_one_ready/epoll", one_ready_epoll)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("wait_drain_all/nvrkit", drain_all_nvrkit)
        ->Arg(n)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("wait_drain_all/epoll", drain_all_epoll)
        ->Arg(n)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
