// SendPacket, RecvPacket and ReadLine of a session whose descriptor carries
// TLS: the plain primitives' results, waits and carry-over rules, with the
// bytes going through OpenSSL. Decrypted bytes past a line feed stay in the
// descriptor's TLS state, where the next read finds them first.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "net/tcp_internal.h"
#include "net/tls.h"
#include "net/tls_conn.h"
#include "nvrkit/tcp_session.h"

namespace nvrkit {
namespace tls {

namespace {

constexpr int kMaxWaitsPerByte = 1001;
constexpr std::size_t kFill = 16384;  // one TLS record's worth of plaintext

// Each wait lasts up to recv_timeout seconds (0: no limit of its own), cut
// to the current call's deadline.
int wait_s_of(const TTCPSession& s) { return s.recv_timeout > 0 ? s.recv_timeout : 0; }

}  // namespace

bool send_packet(TTCPSession& s, Conn& c, const unsigned char* buf, int len) {
  if (len <= 0) return true;
  pthread_mutex_lock(&s.send_lock);
  Io r = write_all(s.sock, c, buf, static_cast<std::size_t>(len), wait_s_of(s));
  if (r != Io::kData) {
    log_Console("write sock %d failed (TLS%s)", s.sock, r == Io::kTimedOut ? ", no room in time" : "");
    close_session(s);
    pthread_mutex_unlock(&s.send_lock);
    return false;
  }
  pthread_mutex_unlock(&s.send_lock);
  return true;
}

int recv_packet(TTCPSession& s, Conn& c, unsigned char* buf, int len, bool all) {
  std::size_t got = 0;
  if (!s.blocking) {
    Io r = read_some(s.sock, c, buf, static_cast<std::size_t>(len), kNoWait, &got);
    if (r == Io::kData) return static_cast<int>(got);
    if (r == Io::kFailed) {
      log_Console("TTCPSession::RecvPacket(..)-> TLS read on sock %d failed", s.sock);
      return -1;
    }
    return 0;  // nothing there yet, or the peer closed
  }
  int done = 0;
  for (;;) {
    Io r = read_some(s.sock, c, buf + done, static_cast<std::size_t>(len - done), wait_s_of(s), &got);
    if (r == Io::kClosed) return 0;
    if (r == Io::kFailed) {
      log_Console("read sock %d failed (TLS)", s.sock);
      return -1;
    }
    if (r != Io::kData) return -1;  // time-out or wait failure
    if (!all) return static_cast<int>(got);
    done += static_cast<int>(got);
    if (done >= len) return len;
  }
}

int read_line(TTCPSession& s, Conn& c, unsigned char* buf, int len) {
  int n = 0;
  if (s.tmp_buf != nullptr && s.tmp_buf_len > 0) {
    if (s.tmp_buf_len >= len) {
      log_Debug("tcpsess: RESTORE_FROM_TMP len %d < tmp_buf_len %d, sock=%d(%08X)", len, s.tmp_buf_len,
                s.sock, nvrkit_net::address_tag(s));
      return kReadLineError;
    }
    std::memcpy(buf, s.tmp_buf, static_cast<std::size_t>(s.tmp_buf_len));
    n = s.tmp_buf_len;
    s.tmp_buf_len = 0;
  }

  const int wait_s = s.blocking ? wait_s_of(s) : kNoWait;
  for (;;) {
    if (c.held_bytes() == 0) {
      c.held.resize(kFill);
      c.held_off = kFill;  // empty while filling
      std::size_t got = 0;
      Io r = Io::kInterrupted;
      for (int waits = 1; r == Io::kInterrupted; ++waits) {
        r = read_some(s.sock, c, c.held.data(), kFill, wait_s, &got);
        if (r == Io::kInterrupted && waits == kMaxWaitsPerByte) {
          c.held.clear();
          c.held_off = 0;
          return kReadLineInterrupted;
        }
      }
      c.held.resize(r == Io::kData ? got : 0);
      c.held_off = 0;
      if (r == Io::kWouldBlock || r == Io::kClosed) break;  // save what we have
      if (r == Io::kTimedOut || r == Io::kWaitFailed) return kReadLineTimedOut;
      if (r == Io::kFailed) {
        log_Console("read sock %d failed (TLS)", s.sock);
        bool was_blocking = s.blocking;
        close_session(s);
        return was_blocking ? kReadLineReadFailed : kReadLinePollReadFailed;
      }
    }
    const unsigned char* from = c.held.data() + c.held_off;
    std::size_t avail = c.held_bytes();
    std::size_t room = static_cast<std::size_t>(len - n);
    std::size_t look = avail < room ? avail : room;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(from, '\n', look));
    std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) + 1 : look;
    std::memcpy(buf + n, from, take);
    c.held_off += take;
    if (c.held_off == c.held.size()) {
      c.held.clear();
      c.held_off = 0;
    }
    n += static_cast<int>(take);
    if (lf != nullptr) return n;
    if (n >= len) break;  // buffer full without a line feed
  }

  if (n > MAX_TMP_BUF_SIZE - 1) {
    log_Debug("tcpsess: STORE_TO_TMP %d >= MAX_TMP_BUF_SIZE %d,sock=%d(%08X)", n, MAX_TMP_BUF_SIZE, s.sock,
              nvrkit_net::address_tag(s));
    return kReadLineError;
  }
  if (s.tmp_buf == nullptr) {
    s.tmp_buf = static_cast<char*>(std::malloc(MAX_TMP_BUF_SIZE));
    if (s.tmp_buf == nullptr) {
      log_Debug("tcpsess: STORE_TO_TMP alloc failure");
      return kReadLineError;
    }
  }
  std::memcpy(s.tmp_buf, buf, static_cast<std::size_t>(n));
  s.tmp_buf_len = n;
  return kReadLineNoLine;
}

long recv_wait(int fd, void* buf, std::size_t len, int wait_s) {
  ConnRef c = for_fd(fd);
  if (c == nullptr) return -2;
  for (;;) {
    std::size_t got = 0;
    Io r = read_some(fd, *c, static_cast<unsigned char*>(buf), len, wait_s < 0 ? 0 : wait_s, &got);
    switch (r) {
      case Io::kData:
        return static_cast<long>(got);
      case Io::kClosed:
        return 0;
      case Io::kInterrupted:
        continue;
      case Io::kTimedOut:
        return -1;
      default:
        return -2;
    }
  }
}

bool send_all(int fd, const void* data, std::size_t len, int wait_s) {
  ConnRef c = for_fd(fd);
  return c != nullptr && write_all(fd, *c, static_cast<const unsigned char*>(data), len, wait_s) == Io::kData;
}

}  // namespace tls
}  // namespace nvrkit
