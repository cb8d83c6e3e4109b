// fdwatch_select against a direct poll(2) over the same idle sockets: the
// set handling must be negligible beside the kernel's own cost.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fdwatch.h"

namespace {

struct IdleSockets {
  std::vector<int> watched;  // both ends of n/2 pairs: the hard open-file limit is 20,000
  explicit IdleSockets(int n) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    for (int i = 0; i < n / 2; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
      watched.push_back(sv[0]);
      watched.push_back(sv[1]);
    }
  }
  ~IdleSockets() {
    for (int fd : watched) close(fd);
  }
};

// Both implementations wait on the very same sockets, made once per size.
IdleSockets& sockets_for(int n) {
  static std::unique_ptr<IdleSockets> current;
  if (!current || static_cast<int>(current->watched.size()) != n) {
    current.reset();
    current = std::make_unique<IdleSockets>(n);
  }
  return *current;
}

void fdwatch_idle(benchmark::State& state) {
  IdleSockets& sockets = sockets_for(static_cast<int>(state.range(0)));
  if (static_cast<int64_t>(sockets.watched.size()) != state.range(0)) {
    state.SkipWithError("cannot open enough sockets (open-file limit)");
    return;
  }
  auto set = std::make_unique<fdwatch_set>();
  int highest = 0;
  for (int fd : sockets.watched) highest = std::max(highest, fd);
  struct timeval zero = {0, 0};
  for (auto _ : state) {
    // Armed afresh for every wait, as the library's callers do.
    memset(set.get(), 0, sizeof(fdwatch_set));
    FDWATCH_ZERO(set.get());
    for (int fd : sockets.watched) FDWATCH_SET_R(fd, set.get());
    int r = fdwatch_select(highest + 1, set.get(), nullptr, nullptr, &zero);
    benchmark::DoNotOptimize(r);
  }
}

void poll_idle(benchmark::State& state) {
  IdleSockets& sockets = sockets_for(static_cast<int>(state.range(0)));
  if (static_cast<int64_t>(sockets.watched.size()) != state.range(0)) {
    state.SkipWithError("cannot open enough sockets (open-file limit)");
    return;
  }
  std::vector<struct pollfd> fds;
  for (auto _ : state) {
    fds.clear();
    for (int fd : sockets.watched) fds.push_back({fd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), 0);
    benchmark::DoNotOptimize(r);
  }
}

int register_all() {
  // Each size's pair runs back to back, on the same sockets.
  for (int n : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark("fdwatch_idle/nvrkit", fdwatch_idle)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fdwatch_idle/poll", poll_idle)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
