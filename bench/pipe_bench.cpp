// Streaming bytes between two threads of one process in writes of 64 bytes,
// 1 KiB and 64 KiB: the in-memory ring against a pipe(2) as it comes (64 KiB
// of buffer), a pipe(2) grown to 1 MiB with F_SETPIPE_SZ (its strongest
// setting: the writer seldom finds it full), and a local socket pair. The
// reader always asks for up to 64 KiB, so every implementation hands over
// whatever has arrived.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "nvrkit/pipe.h"

namespace {

constexpr int kReadChunk = 64 * 1024;

// The bytes one iteration moves for a write size: small writes move less so
// that an iteration stays well under a second.
int64_t total_for(int chunk) {
  if (chunk <= 64) return int64_t{16} << 20;
  if (chunk <= 1024) return int64_t{256} << 20;
  return int64_t{1} << 30;
}

// Moves total_for(chunk) bytes from a writer thread to the calling thread in
// writes of state.range(0) bytes. `put` and `take` return the count moved
// (<= 0 on failure).
template <typename Put, typename Take>
void stream(benchmark::State& state, Put put, Take take) {
  const int chunk = static_cast<int>(state.range(0));
  const int64_t total = total_for(chunk);
  std::vector<unsigned char> out(static_cast<size_t>(chunk), 0x5a);
  std::vector<unsigned char> in(kReadChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      int64_t left = total;
      while (left > 0) {
        int n = put(out.data(), chunk);
        if (n <= 0) return;
        left -= n;
      }
    });
    int64_t left = total;
    while (left > 0) {
      int n = take(in.data(), kReadChunk);
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      left -= n;
    }
    benchmark::DoNotOptimize(in.data());
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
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

// Streams from fds[1] to fds[0] (a pipe or a socket pair), then closes both.
void stream_fds(benchmark::State& state, const int fds[2]) {
  stream(
      state, [&](unsigned char* p, int n) { return write_all(fds[1], p, n); },
      [&](unsigned char* p, int n) { return static_cast<int>(::read(fds[0], p, static_cast<size_t>(n))); });
  close(fds[0]);
  close(fds[1]);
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

// A pipe(2), grown to `size` bytes when `size` is not 0.
void pipe2_stream(benchmark::State& state, int size) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  if (size != 0 && fcntl(fds[1], F_SETPIPE_SZ, size) < size) {
    state.SkipWithError("F_SETPIPE_SZ refused (see /proc/sys/fs/pipe-max-size)");
    close(fds[0]);
    close(fds[1]);
    return;
  }
  stream_fds(state, fds);
}

void BM_pipe2(benchmark::State& state) { pipe2_stream(state, 0); }

void BM_pipe2_1MiB(benchmark::State& state) { pipe2_stream(state, 1 << 20); }

void BM_socketpair(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  stream_fds(state, fds);
}

// Names are "pipe_stream/<implementation>/<write size>"; the bytes moved per
// iteration are 16 MiB (64-byte writes), 256 MiB (1 KiB) and 1 GiB (64 KiB).
#define PIPE_CASE(fn, impl)           \
  BENCHMARK(fn)                       \
      ->Name("pipe_stream/" impl)     \
      ->Arg(64)                       \
      ->Arg(1024)                     \
      ->Arg(65536)                    \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()
PIPE_CASE(BM_ring, "nvrkit");
PIPE_CASE(BM_pipe2, "pipe2");
PIPE_CASE(BM_pipe2_1MiB, "pipe2_1MiB");
PIPE_CASE(BM_socketpair, "socketpair");

}  // namespace

BENCHMARK_MAIN();
