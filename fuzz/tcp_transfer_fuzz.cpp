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
        fuzzmodel::step_read_line(s, st, in, 9000);
        break;
      }
      case 5: {  // RecvPacket
        fuzzmodel::step_recv_packet(s, st, in, 9000);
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
