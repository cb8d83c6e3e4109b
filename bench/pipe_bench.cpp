// Streaming 1 GiB between two threads of one process in 64 KiB writes:
// the in-memory ring against a pipe(2) and a local socket pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "nvrkit/pipe.h"

namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int kChunk = 64 * 1024;

// Moves kTotal bytes from a writer thread to the calling thread. `put` and
// `take` return the count moved (<= 0 on failure).
template <typename Put, typename Take>
void stream(benchmark::State& state, Put put, Take take) {
  std::vector<unsigned char> out(kChunk, 0x5a);
  std::vector<unsigned char> in(kChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      int64_t left = kTotal;
      while (left > 0) {
        int n = put(out.data(), kChunk);
        if (n <= 0) return;
        left -= n;
      }
    });
    int64_t left = kTotal;
    while (left > 0) {
      int n = take(in.data(), kChunk);
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      left -= n;
    }
    benchmark::DoNotOptimize(in.data());
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// Writes a whole chunk to a descriptor, as TPipe::write does over a primitive.
int write_all(int fd, const unsigned char* p, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, static_cast<size_t>(len - done));
    if (n <= 0) return -1;
    done += static_cast<int>(n);
  }
  return done;
}

void BM_ring(benchmark::State& state) {
  auto pipe = std::make_unique<TDvrPipe>(false);
  stream(
      state,
      [&](unsigned char* p, int n) {
        pipe->write(p, n);
        return n;
      },
      [&](unsigned char* p, int n) { return pipe->read(p, n); });
}

void BM_pipe2(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  stream(
      state, [&](unsigned char* p, int n) { return write_all(fds[1], p, n); },
      [&](unsigned char* p, int n) { return static_cast<int>(::read(fds[0], p, static_cast<size_t>(n))); });
  close(fds[0]);
  close(fds[1]);
}

void BM_socketpair(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  stream(
      state, [&](unsigned char* p, int n) { return write_all(fds[1], p, n); },
      [&](unsigned char* p, int n) { return static_cast<int>(::read(fds[0], p, static_cast<size_t>(n))); });
  close(fds[0]);
  close(fds[1]);
}

BENCHMARK(BM_ring)->Name("pipe_1GiB/nvrkit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pipe2)->Name("pipe_1GiB/pipe2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_socketpair)->Name("pipe_1GiB/socketpair")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
