// Line reads of a 12-line HTTP reply head: the session's ReadLine against a
// plain buffered line reader (its own 4 KiB buffer, refilled by one read
// when empty: it may take bytes past a line feed, which ReadLine must not)
// and a byte-at-a-time reader (one descriptor-set wait and one read per
// byte), all on a real loopback TCP connection in the same run. The binary
// interposes recv, read and poll to count the reading side's system calls
// (the descriptor-set service waits through poll).
//
// Also: the cost of one Select over 5,000 listed sessions (descriptors above
// 1024) whose last one is ready, against one bare poll(2) over the same
// descriptors.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/host.h"
#include "nvrkit/session_list.h"
#include "nvrkit/tcp_session.h"
#include "tests/support/interpose.h"
#include "tests/support/listener.h"

namespace {

thread_local bool g_counting = false;
thread_local long g_calls = 0;

ssize_t count_recv(nvrtest::RecvFn real, int fd, void* buf, size_t n, int flags) {
  if (g_counting) g_calls++;
  return real(fd, buf, n, flags);
}

ssize_t count_read(nvrtest::ReadFn real, int fd, void* buf, size_t n) {
  if (g_counting) g_calls++;
  return real(fd, buf, n);
}

const bool g_io_hooked = nvrtest::interpose_recv_read(count_recv, count_read);

}  // namespace

// Only this benchmark counts poll: it is defined here.
NVRTEST_INTERPOSE int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static const auto real = NVRTEST_NEXT(poll);
  if (g_counting) g_calls++;
  return real(fds, n, timeout);
}

namespace {

std::string reply_head() {
  std::string head = "HTTP/1.1 200 OK\r\n";
  const char* fields[] = {"Server: nvr-camera/2.1",
                          "Date: Wed, 23 Dec 2026 01:00:00 GMT",
                          "Content-Type: application/json",
                          "Content-Length: 1234",
                          "Connection: keep-alive",
                          "Cache-Control: no-cache",
                          "Pragma: no-cache",
                          "X-Frame-Options: SAMEORIGIN",
                          "Access-Control-Allow-Origin: *",
                          "Set-Cookie: session=abcdef0123456789"};
  for (const char* f : fields) head += std::string(f) + "\r\n";
  return head + "\r\n";  // 12 lines
}

struct Pair {
  int near = -1, far = -1;
  Pair() { nvrtest::connected_pair(&near, &far); }
  ~Pair() {
    close(near);
    close(far);
  }
};

// The reader ReadLine replaces: one wait and one read per byte.
int byte_reader_line(int sock, unsigned char* buf, int len) {
  fdwatch_set set;
  memset(&set, 0, sizeof(set));
  struct timeval limit = {5, 0};
  int n = 0;
  while (n < len) {
    FDWATCH_ZERO(&set);
    FDWATCH_SET_R(sock, &set);
    if (fdwatch_select(sock + 1, &set, nullptr, nullptr, &limit) <= 0) return -3;
    if (::read(sock, buf + n, 1) != 1) return -4;
    if (buf[n++] == '\n') return n;
  }
  return 0;
}

// The strongest plain reader: lines are served from a buffer that one
// blocking read refills when it runs dry.
struct BufferedReader {
  int sock;
  unsigned char data[4096];
  size_t pos = 0, end = 0;
  int read_line(unsigned char* out, int len) {
    int n = 0;
    while (n < len) {
      if (pos == end) {
        ssize_t got = ::read(sock, data, sizeof(data));
        if (got <= 0) return -4;
        pos = 0;
        end = static_cast<size_t>(got);
      }
      size_t room = std::min(end - pos, static_cast<size_t>(len - n));
      const auto* lf = static_cast<const unsigned char*>(memchr(data + pos, '\n', room));
      size_t take = lf != nullptr ? static_cast<size_t>(lf - (data + pos)) + 1 : room;
      memcpy(out + n, data + pos, take);
      pos += take;
      n += static_cast<int>(take);
      if (lf != nullptr) return n;
    }
    return 0;
  }
};

template <typename ReadOne>
void run_head(benchmark::State& state, int far, ReadOne read_one) {
  const std::string head = reply_head();
  unsigned char buf[512];
  long calls = 0, lines = 0;
  for (auto _ : state) {
    if (send(far, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
      state.SkipWithError("send failed");
      break;
    }
    g_calls = 0;
    g_counting = true;
    size_t got = 0;
    for (int i = 0; i < 12; ++i) {
      int r = read_one(buf, static_cast<int>(sizeof(buf)));
      if (r <= 0) {
        g_counting = false;
        state.SkipWithError("line read failed");
        return;
      }
      got += static_cast<size_t>(r);
    }
    g_counting = false;
    calls += g_calls;
    lines += 12;
    benchmark::DoNotOptimize(got);
  }
  state.counters["syscalls_per_line"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(lines));
  state.counters["time_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadLineNvrkit(benchmark::State& state) {
  Pair pair;
  TTCPSession session;
  session.sock = pair.near;
  session.blocking = true;
  session.recv_timeout = 5;
  run_head(state, pair.far, [&](unsigned char* buf, int len) { return session.ReadLine(buf, len); });
  session.sock = -1;  // the pair closes it
}

void BM_ReadLineBuffered(benchmark::State& state) {
  Pair pair;
  auto reader = std::make_unique<BufferedReader>();
  reader->sock = pair.near;
  run_head(state, pair.far, [&](unsigned char* buf, int len) { return reader->read_line(buf, len); });
}

void BM_ReadLineByteReader(benchmark::State& state) {
  Pair pair;
  run_head(state, pair.far,
           [&](unsigned char* buf, int len) { return byte_reader_line(pair.near, buf, len); });
}

// 5,000 listed sessions over socketpairs; only the last one is readable.
struct ManySessions {
  static constexpr int kCount = 5000;
  std::vector<std::unique_ptr<TTCPSession>> sessions;
  std::vector<int> far;
  bool ok = true;
  ManySessions() {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    for (int i = 0; i < kCount && ok; ++i) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ok = false;
        break;
      }
      auto s = std::make_unique<TTCPSession>();
      s->sock = fds[0];
      far.push_back(fds[1]);
      TTCPSession::InsertSelectList(s.get());
      sessions.push_back(std::move(s));
    }
    if (ok) ok = write(far.back(), "x", 1) == 1 && sessions.back()->sock > 1024;
  }
  ~ManySessions() {
    for (auto& s : sessions) {
      TTCPSession::DeleteSelectList(s.get());
      close(s->sock);
      s->sock = -1;
    }
    for (int fd : far) close(fd);
  }
};

void BM_SelectNvrkit(benchmark::State& state) {
  ManySessions many;
  if (!many.ok) {
    state.SkipWithError("cannot open 10,000 descriptors");
    return;
  }
  for (auto _ : state) {
    int which = 0;
    TTCPSession* ready = TTCPSession::Select(which);
    if (ready != many.sessions.back().get() || which != kSelectReadable) {
      state.SkipWithError("wrong session reported");
      break;
    }
  }
}

void BM_SelectPoll(benchmark::State& state) {
  ManySessions many;
  if (!many.ok) {
    state.SkipWithError("cannot open 10,000 descriptors");
    return;
  }
  std::vector<struct pollfd> fds;
  for (auto& s : many.sessions) fds.push_back({s->sock, POLLIN | POLLPRI, 0});
  for (auto _ : state) {
    for (auto& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), 60000);
    size_t first = 0;
    while (first < fds.size() && fds[first].revents == 0) ++first;
    if (n <= 0 || first != fds.size() - 1) {
      state.SkipWithError("wrong descriptor reported");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_ReadLineNvrkit)->Name("readline_http_head_12/nvrkit");
BENCHMARK(BM_ReadLineBuffered)->Name("readline_http_head_12/buffered_reader");
BENCHMARK(BM_ReadLineByteReader)->Name("readline_http_head_12/byte_reader");
BENCHMARK(BM_SelectNvrkit)->Name("select_5000_sessions/nvrkit");
BENCHMARK(BM_SelectPoll)->Name("select_5000_sessions/poll");

BENCHMARK_MAIN();
