// TTCPSession::ReadLine, RecvPacket and SendPacket over a socketpair fed in
// random chunks, read with random buffer sizes, on a polling or a waiting
// session. A model of the byte stream and of the carry-over buffer checks
// every result: no saved byte may be lost or duplicated, no line may come
// out other than as written, and nothing may be written past a buffer.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "nvrkit/tcp_session.h"
#include "stream_model.h"

namespace {

using fuzzmodel::LineOutcome;
using fuzzmodel::Stream;

constexpr size_t kMaxPending = 48 * 1024;  // well inside the socket buffer

void write_peer(int peer, Stream& st, const std::string& bytes) {
  if (st.closed || bytes.empty()) return;
  size_t room = kMaxPending - std::min(kMaxPending, st.pending.size());
  size_t n = std::min(room, bytes.size());
  if (n == 0) return;
  ssize_t w = send(peer, bytes.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  CHECK(w > 0);
  st.pending.insert(st.pending.end(), bytes.begin(), bytes.begin() + w);
}

int pick_len(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<int>(-1, 8);
    case 1:
      return in.ConsumeIntegralInRange<int>(1, 300);
    case 2:
      return in.ConsumeIntegralInRange<int>(4090, 4100);
    default:
      return in.ConsumeIntegralInRange<int>(1, 9000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int fds[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int peer = fds[1];
  Stream st;
  st.polling = in.ConsumeBool();

  TTCPSession s;
  s.sock = fds[0];
  s.recv_timeout = 1;  // a wrong prediction fails in a second, not a hang
  if (st.polling) {
    CHECK(s.set_non_blocking() == 0);
    CHECK(!s.blocking);
  } else {
    s.blocking = true;
  }

  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {  // a chunk of literal bytes
        write_peer(peer, st, in.ConsumeRandomLengthString(64));
        break;
      }
      case 2: {  // a long run of one byte, optionally ending a line
        size_t n = in.ConsumeIntegralInRange<size_t>(1, 6000);
        std::string run(n, static_cast<char>(in.ConsumeIntegralInRange<int>('a', 'z')));
        if (in.ConsumeBool()) run += '\n';
        write_peer(peer, st, run);
        break;
      }
      case 3:
      case 4: {  // ReadLine
        int len = pick_len(in);
        bool null_buf = len > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;
        LineOutcome want = fuzzmodel::predict_line(st, len, null_buf);
        if (want.wait) break;  // would only wait out the time-out
        // Exactly `len` bytes on the heap, so a write past them is caught.
        std::vector<unsigned char>* heap = len > 0 ? new std::vector<unsigned char>(len) : nullptr;
        unsigned char* buf = null_buf || heap == nullptr ? nullptr : heap->data();
        unsigned char dummy;
        int got = s.ReadLine(len == 0 ? &dummy : buf, len);
        CHECK(got == want.result);
        if (got > 0) CHECK(memcmp(buf, want.line.data(), want.line.size()) == 0);
        fuzzmodel::apply_line(st, want);
        fuzzmodel::check_saved(s, st);
        CHECK(s.sock == fds[0]);
        delete heap;
        break;
      }
      case 5: {  // RecvPacket
        int len = pick_len(in);
        bool all = in.ConsumeBool();
        bool null_buf = len > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;
        size_t avail = st.pending.size();
        if (!st.polling && !st.closed && (avail == 0 || (all && avail < static_cast<size_t>(len)))) break;
        std::vector<unsigned char> buf(len > 0 ? len : 1);
        int got = s.RecvPacket(null_buf ? nullptr : buf.data(), len, all);
        if (len < 0 || null_buf) {
          CHECK(got == -1);
        } else if (len == 0) {
          CHECK(got == 0);
        } else if (!st.polling && all && avail < static_cast<size_t>(len)) {
          // The peer closed before the count was complete: 0, the bytes are gone.
          CHECK(got == 0);
          st.pending.clear();
        } else if (avail == 0) {
          CHECK(got == 0);
        } else {
          size_t most = std::min(avail, static_cast<size_t>(len));
          CHECK(got >= 1 && static_cast<size_t>(got) <= most);
          if (!st.polling && all) CHECK(got == len);
          CHECK(std::equal(buf.begin(), buf.begin() + got, st.pending.begin()));
          st.pending.erase(st.pending.begin(), st.pending.begin() + got);
        }
        fuzzmodel::check_saved(s, st);
        break;
      }
      case 6: {  // SendPacket, read back whole by the peer
        std::string bytes = in.ConsumeRandomLengthString(2048);
        CHECK(s.SendPacket(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
        std::string back;
        while (back.size() < bytes.size()) {
          char tmp[4096];
          ssize_t r = recv(peer, tmp, sizeof tmp, MSG_DONTWAIT);
          CHECK(r > 0);
          back.append(tmp, static_cast<size_t>(r));
        }
        CHECK(back == bytes);
        break;
      }
      case 7:
        if (!st.closed) {
          shutdown(peer, SHUT_WR);
          st.closed = true;
        }
        break;
    }
  }
  close(peer);
  return 0;  // the session closes its own end
}
