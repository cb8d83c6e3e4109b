// Data transfer of a TCP session: whole-buffer sends, counted receives and
// line reads with the carry-over buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "core/scoped_lock.h"
#include "net/fd_wait.h"
#include "net/tcp_internal.h"
#include "net/tls.h"
#include "nvrkit/tcp_session.h"

namespace {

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

ssize_t send_some(int fd, const unsigned char* p, size_t n) {
  // The peer may have gone away: MSG_NOSIGNAL keeps a reset from killing the
  // host with SIGPIPE, without touching any signal disposition.
  ssize_t rc = send(fd, p, n, MSG_NOSIGNAL);
  if (rc < 0 && errno == ENOTSOCK) rc = write(fd, p, n);
  return rc;
}

}  // namespace

bool TTCPSession::SendPacket(unsigned char* buf, int len) {
  if (sock < 0) return false;
  if (auto t = nvrkit::tls::for_fd(sock)) return nvrkit::tls::send_packet(*this, *t, buf, len);
  nvrkit::ScopedLock hold(&send_lock);
  int sent = 0;
  while (sent < len) {
    ssize_t rc = send_some(sock, buf + sent, static_cast<size_t>(len - sent));
    if (rc < 0) {
      log_Console("write sock %d failed, errno=%d", sock, errno);
      close(sock);
      sock = -1;
      return false;
    }
    sent += static_cast<int>(rc);
  }
  return true;
}

int TTCPSession::RecvPacket(unsigned char* buf, int len, bool all) {
  int early = 0;
  if (!check_buffer("RecvPacket", buf, len, &early)) return early;
  if (auto t = nvrkit::tls::for_fd(sock)) return nvrkit::tls::recv_packet(*this, *t, buf, len, all);

  if (!blocking) {
    struct timeval poll_now = {0, 0};
    int rc = nvrkit_net::wait_fd(sock, nvrkit_net::WaitFor::kRead, &poll_now);
    if (rc < 0) {
      log_Console("TTCPSession::RecvPacket(..)-> select error on sock %d, errno=%d", sock, errno);
      return rc;
    }
    if (rc == 0) return 0;
    ssize_t got = recv(sock, buf, static_cast<size_t>(len), 0);
    if (got < 0) {
      if (errno == EAGAIN) return 0;
      log_Console("TTCPSession::RecvPacket(..)-> read sock %d ret=%d, errno=%d", sock, static_cast<int>(got),
                  errno);
    }
    return static_cast<int>(got);
  }

  struct timeval limit;
  int done = 0;
  for (;;) {
    // Each wait is cut to what is left of the current call's deadline.
    bool passed = false;
    const struct timeval* wait_limit = nvrkit_net::call_wait(recv_timeout, &limit, &passed);
    if (passed) return -1;
    if (nvrkit_net::wait_fd(sock, nvrkit_net::WaitFor::kRead, wait_limit) <= 0) return -1;
    ssize_t got = read(sock, buf + done, static_cast<size_t>(len - done));
    if (got == 0) return 0;
    if (got < 0) {
      int err = errno;
      log_Console("read sock %d failed", sock);
      fprintf(stderr, "read sock %d failed, errno=%d\n", sock, err);
      return static_cast<int>(got);
    }
    if (!all) return static_cast<int>(got);
    done += static_cast<int>(got);
    if (done >= len) return len;
  }
}

namespace {

// Peeks are made into this much scratch space, never into the caller's
// buffer: bytes past the line feed must not show up there either.
constexpr int kPeekBytes = 2048;

// Waits until `sock` is readable for up to `seconds` (0: no limit of its
// own), cut to what is left of the current call's deadline, waiting again
// after an interruption up to kMaxWaitsPerByte times in a row. 0 when
// readable, else ReadLine's result.
int wait_readable(int sock, int seconds) {
  for (int waits = 1;; ++waits) {
    struct timeval limit;
    bool passed = false;
    const struct timeval* wait_limit = nvrkit_net::call_wait(seconds, &limit, &passed);
    if (passed) return kReadLineTimedOut;
    int rc = nvrkit_net::wait_fd(sock, nvrkit_net::WaitFor::kRead, wait_limit);
    if (rc > 0) return 0;
    if (rc != -1 || errno != EINTR) return kReadLineTimedOut;
    if (waits == kMaxWaitsPerByte) return kReadLineInterrupted;
  }
}

}  // namespace

int TTCPSession::ReadLine(unsigned char* buf, int len) {
  int early = 0;
  if (!check_buffer("ReadLine", buf, len, &early)) return early;
  if (sock < 0) return kReadLineError;
  if (auto t = nvrkit::tls::for_fd(sock)) return nvrkit::tls::read_line(*this, *t, buf, len);

  int n = 0;
  if (tmp_buf != nullptr && tmp_buf_len > 0) {
    if (tmp_buf_len >= len) {
      log_Debug("tcpsess: RESTORE_FROM_TMP len %d < tmp_buf_len %d, sock=%d(%08X)", len, tmp_buf_len, sock,
                nvrkit_net::address_tag(*this));
      return kReadLineError;
    }
    memcpy(buf, tmp_buf, static_cast<size_t>(tmp_buf_len));
    n = tmp_buf_len;
    tmp_buf_len = 0;
  }

  for (;;) {
    // Look at what has arrived without taking it, then take exactly the
    // bytes through the line feed: nothing past it ever leaves the socket.
    // The look never waits, so a line already queued costs two calls; a
    // waiting session waits only when nothing is queued.
    unsigned char scratch[kPeekBytes];
    int room = len - n < kPeekBytes ? len - n : kPeekBytes;
    ssize_t got = recv(sock, scratch, static_cast<size_t>(room), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!blocking) break;  // nothing more now: save what we have
      int waited = wait_readable(sock, recv_timeout);
      if (waited != 0) return waited;
      continue;
    }
    bool peeked = true;
    if (got < 0 && errno == ENOTSOCK) {
      // A descriptor that cannot be peeked at is read a byte at a time.
      if (blocking) {
        int waited = wait_readable(sock, recv_timeout);
        if (waited != 0) return waited;
      }
      peeked = false;
      got = read(sock, buf + n, 1);
    }
    if (got < 0) {
      if (!blocking && errno == EAGAIN) break;  // nothing more now: save what we have
      int err = errno;
      log_Console("read sock %d failed, errno=%d", sock, err);
      close(sock);
      sock = -1;
      return blocking ? kReadLineReadFailed : kReadLinePollReadFailed;
    }
    if (got == 0) break;  // the peer closed

    const unsigned char* from = peeked ? scratch : buf + n;
    const auto* lf = static_cast<const unsigned char*>(memchr(from, '\n', static_cast<size_t>(got)));
    int take = lf != nullptr ? static_cast<int>(lf - from) + 1 : static_cast<int>(got);
    if (peeked) {
      // The bytes are already queued for this (only) reader.
      ssize_t taken = recv(sock, buf + n, static_cast<size_t>(take), 0);
      if (taken < 0) {
        int err = errno;
        if (!blocking && err == EAGAIN) break;
        log_Console("read sock %d failed, errno=%d", sock, err);
        close(sock);
        sock = -1;
        return blocking ? kReadLineReadFailed : kReadLinePollReadFailed;
      }
      if (taken == 0) break;
      if (taken < take) lf = nullptr;
      take = static_cast<int>(taken);
    }
    n += take;
    if (lf != nullptr) return n;
    if (n >= len) break;  // buffer full without a line feed
  }

  // Save the partial line for the next call.
  if (n > MAX_TMP_BUF_SIZE - 1) {
    log_Debug("tcpsess: STORE_TO_TMP %d >= MAX_TMP_BUF_SIZE %d,sock=%d(%08X)", n, MAX_TMP_BUF_SIZE, sock,
              nvrkit_net::address_tag(*this));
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
