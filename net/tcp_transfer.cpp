// Data transfer of a TCP session, plain or TLS alike, over its stream:
// whole-buffer sends, counted receives and line reads with the carry-over
// buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "core/scoped_lock.h"
#include "net/fd_wait.h"
#include "net/stream.h"
#include "net/tcp_internal.h"
#include "nvrkit/tcp_session.h"

namespace {

using nvrkit::net::Io;
using nvrkit::net::Stream;
using nvrkit::net::Wait;

// A wait may be interrupted this many times in a row before ReadLine gives up.
constexpr int kMaxWaitsPerByte = 1001;

bool check_buffer(const char* op, const unsigned char* buf, int len, int* result) {
  if (len < 0) {
    log_Debug("TTCPSession::%s error buffer len=%d", op, len);
    *result = -1;
    return false;
  }
  if (len == 0) {
    log_Debug("TTCPSession::%s WARN buffer len=%d", op, len);
    *result = 0;
    return false;
  }
  if (buf == nullptr) {
    log_Debug("TTCPSession::%s error buffer ptr NULL", op);
    *result = -1;
    return false;
  }
  return true;
}

// Each wait lasts up to recv_timeout seconds (0: no limit of its own), cut
// to the current call's deadline; an interrupted wait fails the step.
Wait wait_of(const TTCPSession& s) { return Wait{s.recv_timeout > 0 ? s.recv_timeout : 0, 1}; }

// Looks are made into the stream's own space, never into the caller's
// buffer: bytes past the line feed must not show up there either.
constexpr std::size_t kPeekBytes = 2048;

}  // namespace

bool TTCPSession::SendPacket(unsigned char* buf, int len) {
  if (sock < 0) return false;
  Stream st = Stream::make(&sock);
  nvrkit::ScopedLock hold(&send_lock);
  Io r = st.write_all(buf, len > 0 ? static_cast<std::size_t>(len) : 0, wait_of(*this));
  if (r != Io::kData) {
    if (st.tls())
      log_Console("write sock %d failed (TLS%s)", sock, r == Io::kTimedOut ? ", no room in time" : "");
    else
      log_Console("write sock %d failed, errno=%d", sock, errno);
    st.close();
    return false;
  }
  return true;
}

int TTCPSession::RecvPacket(unsigned char* buf, int len, bool all) {
  int early = 0;
  if (!check_buffer("RecvPacket", buf, len, &early)) return early;
  Stream st = Stream::make(&sock);
  std::size_t got = 0;
  if (!blocking) {
    Io r = st.read_some(buf, static_cast<std::size_t>(len), Wait{Wait::kNoWait, 1}, &got);
    switch (r) {
      case Io::kData:
        return static_cast<int>(got);
      case Io::kWaitFailed:
        log_Console("TTCPSession::RecvPacket(..)-> select error on sock %d, errno=%d", sock, errno);
        return -1;
      case Io::kFailed:
        if (st.tls())
          log_Console("TTCPSession::RecvPacket(..)-> TLS read on sock %d failed", sock);
        else
          log_Console("TTCPSession::RecvPacket(..)-> read sock %d ret=%d, errno=%d", sock, -1, errno);
        return -1;
      default:
        return 0;  // nothing there yet, or the peer closed
    }
  }

  int done = 0;
  for (;;) {
    Io r = st.read_some(buf + done, static_cast<std::size_t>(len - done), wait_of(*this), &got);
    if (r == Io::kClosed) return 0;
    if (r == Io::kFailed) {
      if (st.tls()) {
        log_Console("read sock %d failed (TLS)", sock);
      } else {
        int err = errno;
        log_Console("read sock %d failed", sock);
        fprintf(stderr, "read sock %d failed, errno=%d\n", sock, err);
      }
      return -1;
    }
    if (r != Io::kData) return -1;  // time-out, interruption or wait failure
    if (!all) return static_cast<int>(got);
    done += static_cast<int>(got);
    if (done >= len) return len;
  }
}

int TTCPSession::ReadLine(unsigned char* buf, int len) {
  int early = 0;
  if (!check_buffer("ReadLine", buf, len, &early)) return early;
  if (sock < 0) return kReadLineError;

  int n = 0;
  if (tmp_buf != nullptr && tmp_buf_len > 0) {
    if (tmp_buf_len >= len) {
      log_Debug("tcpsess: RESTORE_FROM_TMP len %d < tmp_buf_len %d, sock=%d(%08X)", len, tmp_buf_len, sock,
                nvrkit::net::address_tag(*this));
      return kReadLineError;
    }
    memcpy(buf, tmp_buf, static_cast<size_t>(tmp_buf_len));
    n = tmp_buf_len;
    tmp_buf_len = 0;
  }

  Stream st = Stream::make(&sock);
  // A wait may be interrupted this many times in a row before ReadLine gives up.
  const Wait wait = blocking ? Wait{wait_of(*this).seconds, kMaxWaitsPerByte} : Wait{Wait::kNoWait, 1};
  for (;;) {
    // Look at what has arrived, then take exactly the bytes through the line
    // feed: nothing past it ever leaves the stream.
    const unsigned char* from = nullptr;
    std::size_t avail = 0;
    // A plain look peeks at most kPeekBytes, as a line is usually short.
    std::size_t room = static_cast<std::size_t>(len - n);
    if (!st.tls() && room > kPeekBytes) room = kPeekBytes;
    Io r = st.look(room, wait, &from, &avail);
    std::size_t taken = 0;
    const unsigned char* lf = nullptr;
    if (r == Io::kData) {
      if (avail > static_cast<std::size_t>(len - n)) avail = static_cast<std::size_t>(len - n);
      lf = static_cast<const unsigned char*>(memchr(from, '\n', avail));
      std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) + 1 : avail;
      r = st.take(buf + n, take, &taken);
      if (r == Io::kData && taken < take) lf = nullptr;
    }
    if (r == Io::kWouldBlock && !blocking) break;  // nothing more now: save what we have
    if (r == Io::kClosed) break;                   // the peer closed
    if (r == Io::kTimedOut || r == Io::kWaitFailed) return kReadLineTimedOut;
    if (r == Io::kInterrupted) return kReadLineInterrupted;
    if (r != Io::kData) {
      if (st.tls()) {
        log_Console("read sock %d failed (TLS)", sock);
      } else {
        int err = errno;
        log_Console("read sock %d failed, errno=%d", sock, err);
      }
      st.close();
      return blocking ? kReadLineReadFailed : kReadLinePollReadFailed;
    }
    n += static_cast<int>(taken);
    if (lf != nullptr) return n;
    if (n >= len) break;  // buffer full without a line feed
  }

  // Save the partial line for the next call.
  if (n > MAX_TMP_BUF_SIZE - 1) {
    log_Debug("tcpsess: STORE_TO_TMP %d >= MAX_TMP_BUF_SIZE %d,sock=%d(%08X)", n, MAX_TMP_BUF_SIZE, sock,
              nvrkit::net::address_tag(*this));
    return kReadLineError;
  }
  if (tmp_buf == nullptr) {
    tmp_buf = static_cast<char*>(malloc(MAX_TMP_BUF_SIZE));
    if (tmp_buf == nullptr) {
      log_Debug("tcpsess: STORE_TO_TMP alloc failure");
      return kReadLineError;
    }
  }
  memcpy(tmp_buf, buf, static_cast<size_t>(n));
  tmp_buf_len = n;
  return kReadLineNoLine;
}
