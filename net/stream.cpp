// The plain and TLS backends of the connection stream.
#include "net/stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "net/fd_wait.h"
#include "net/tls.h"
#include "net/tls_conn.h"

namespace nvrkit::net {

namespace {

// One TLS record's worth of plaintext: what a look fills the held bytes with.
constexpr std::size_t kFill = 16384;

Io from_ready(Ready r) {
  switch (r) {
    case Ready::kReady:
      return Io::kData;
    case Ready::kTimedOut:
      return Io::kTimedOut;
    case Ready::kInterrupted:
      return Io::kInterrupted;
    default:
      return Io::kWaitFailed;
  }
}

// ---------------------------------------------------------------------------
// Plain: the descriptor as it is.

Io plain_read(int fd, void* buf, std::size_t len, const Wait& wait, std::size_t* got) {
  if (wait.seconds == Wait::kNoWait) {
    struct timeval poll_now = {0, 0};
    int rc = wait_fd(fd, WaitFor::kRead, &poll_now);
    if (rc < 0) return Io::kWaitFailed;
    if (rc == 0) return Io::kWouldBlock;
    ssize_t n = recv(fd, buf, len, 0);
    if (n < 0) return errno == EAGAIN ? Io::kWouldBlock : Io::kFailed;
    if (n == 0) return Io::kClosed;
    *got = static_cast<std::size_t>(n);
    return Io::kData;
  }
  for (;;) {
    Io w = from_ready(wait_for_call(fd, WaitFor::kRead, wait.seconds, wait.interruptions));
    if (w != Io::kData) return w;
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR && wait.interruptions == 0) continue;
    if (n < 0) return Io::kFailed;
    if (n == 0) return Io::kClosed;
    *got = static_cast<std::size_t>(n);
    return Io::kData;
  }
}

Io plain_write(int fd, const unsigned char* p, std::size_t len, const Wait& wait) {
  std::size_t sent = 0;
  while (sent < len) {
    // The peer may have gone away: MSG_NOSIGNAL keeps a reset from killing
    // the host with SIGPIPE, without touching any signal disposition.
    ssize_t rc = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
    if (rc < 0 && errno == ENOTSOCK) rc = write(fd, p + sent, len - sent);
    if (rc < 0 && errno == EINTR && wait.interruptions == 0) continue;
    if (rc <= 0) return Io::kFailed;
    sent += static_cast<std::size_t>(rc);
  }
  return Io::kData;
}

// ---------------------------------------------------------------------------
// TLS: the bytes go through OpenSSL; the BIO under it never blocks, so the
// waits are ours.

Io tls_wait(int fd, int ssl_error, const Wait& wait) {
  if (wait.seconds == Wait::kNoWait) return Io::kWouldBlock;
  WaitFor what = ssl_error == SSL_ERROR_WANT_WRITE ? WaitFor::kWrite : WaitFor::kRead;
  return from_ready(wait_for_call(fd, what, wait.seconds, wait.interruptions));
}

// SSL_read without the held bytes.
Io tls_read(int fd, tls::Conn& c, unsigned char* buf, std::size_t len, const Wait& wait, std::size_t* got) {
  // A connection closed without close_notify reports that close again.
  if (c.closed_without_notify) {
    tls::ended_without_notify(SSL_ERROR_NONE, fd, c);
    return Io::kClosed;
  }
  for (;;) {
    int err;
    int n;
    {
      std::lock_guard<std::mutex> lock(c.io);
      ERR_clear_error();
      n = SSL_read(c.ssl.get(), buf, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), n);
    }
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return Io::kData;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return Io::kClosed;  // close_notify
    if (tls::ended_without_notify(err, fd, c)) return Io::kClosed;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Io::kFailed;
    Io w = tls_wait(fd, err, wait);
    if (w != Io::kData) return w;
  }
}

Io tls_write(int fd, tls::Conn& c, const unsigned char* buf, std::size_t len, const Wait& wait) {
  // A retry after a wait must offer OpenSSL the same bytes, so an
  // interrupted wait is simply waited again.
  Wait again{wait.seconds < 0 ? 0 : wait.seconds, 0};
  std::size_t sent = 0;
  while (sent < len) {
    // Chunks of one record.
    std::size_t piece = len - sent < kFill ? len - sent : kFill;
    for (;;) {
      int err;
      int n;
      {
        std::lock_guard<std::mutex> lock(c.io);
        ERR_clear_error();
        n = SSL_write(c.ssl.get(), buf + sent, static_cast<int>(piece));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), n);
      }
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        break;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Io::kFailed;
      Io w = tls_wait(fd, err, again);
      if (w != Io::kData) return w;
    }
  }
  return Io::kData;
}

void drop_held(tls::Conn& c, std::size_t n) {
  c.held_off += n;
  if (c.held_off == c.held.size()) {
    c.held.clear();
    c.held_off = 0;
  }
}

}  // namespace

Stream Stream::make(int* fd) { return Stream(fd, *fd >= 0 ? tls::for_fd(*fd) : nullptr); }

Io Stream::read_some(void* buf, std::size_t len, const Wait& wait, std::size_t* got) {
  *got = 0;
  if (!tls_) return plain_read(*fd_, buf, len, wait, got);
  tls::Conn& c = *tls_;
  if (c.held_bytes() > 0) {
    std::size_t n = c.held_bytes() < len ? c.held_bytes() : len;
    std::memcpy(buf, c.held.data() + c.held_off, n);
    drop_held(c, n);
    *got = n;
    return Io::kData;
  }
  return tls_read(*fd_, c, static_cast<unsigned char*>(buf), len, wait, got);
}

Io Stream::write_all(const void* buf, std::size_t len, const Wait& wait) {
  const auto* p = static_cast<const unsigned char*>(buf);
  return tls_ ? tls_write(*fd_, *tls_, p, len, wait) : plain_write(*fd_, p, len, wait);
}

Io Stream::look(std::size_t room, const Wait& wait, const unsigned char** data, std::size_t* avail) {
  *avail = 0;
  if (tls_) {
    tls::Conn& c = *tls_;
    if (c.held_bytes() == 0) {
      c.held.resize(kFill);
      c.held_off = kFill;  // empty while filling
      std::size_t got = 0;
      Io r = tls_read(*fd_, c, c.held.data(), kFill, wait, &got);
      c.held.resize(r == Io::kData ? got : 0);
      c.held_off = 0;
      if (r != Io::kData) return r;
    }
    *data = c.held.data() + c.held_off;
    *avail = c.held_bytes() < room ? c.held_bytes() : room;
    return Io::kData;
  }
  // Look at what has arrived without taking it. The look never waits, so
  // bytes already queued cost a look and a take; a waiting stream waits only
  // when nothing is queued.
  if (room > sizeof peek_) room = sizeof peek_;
  read_already_ = false;
  for (;;) {
    ssize_t got = recv(*fd_, peek_, room, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait.seconds == Wait::kNoWait) return Io::kWouldBlock;
      Io w = from_ready(wait_for_call(*fd_, WaitFor::kRead, wait.seconds, wait.interruptions));
      if (w != Io::kData) return w;
      continue;
    }
    if (got < 0 && errno == ENOTSOCK) {
      // A descriptor that cannot be peeked at is read a byte at a time.
      if (wait.seconds != Wait::kNoWait) {
        Io w = from_ready(wait_for_call(*fd_, WaitFor::kRead, wait.seconds, wait.interruptions));
        if (w != Io::kData) return w;
      }
      got = read(*fd_, peek_, 1);
      read_already_ = got > 0;
    }
    if (got < 0) return wait.seconds == Wait::kNoWait && errno == EAGAIN ? Io::kWouldBlock : Io::kFailed;
    if (got == 0) return Io::kClosed;
    *data = peek_;
    *avail = static_cast<std::size_t>(got);
    return Io::kData;
  }
}

Io Stream::take(unsigned char* to, std::size_t n, std::size_t* taken) {
  *taken = 0;
  if (tls_) {
    std::size_t have = tls_->held_bytes() < n ? tls_->held_bytes() : n;
    std::memcpy(to, tls_->held.data() + tls_->held_off, have);
    drop_held(*tls_, have);
    *taken = have;
    return have > 0 ? Io::kData : Io::kWouldBlock;
  }
  if (read_already_) {
    read_already_ = false;
    if (n > 1) n = 1;
    std::memcpy(to, peek_, n);
    *taken = n;
    return Io::kData;
  }
  // The bytes are already queued for this (only) reader.
  ssize_t got = recv(*fd_, to, n, 0);
  if (got < 0) return errno == EAGAIN ? Io::kWouldBlock : Io::kFailed;
  if (got == 0) return Io::kClosed;
  *taken = static_cast<std::size_t>(got);
  return Io::kData;
}

bool Stream::close_cut() const { return tls_ != nullptr && tls::close_is_cut(*tls_); }

bool Stream::peer_certificate_sha256(unsigned char out[32]) const {
  if (!tls_) return false;
  std::lock_guard<std::mutex> lock(tls_->io);
  X509* leaf = SSL_get0_peer_certificate(tls_->ssl.get());
  unsigned n = 0;
  return leaf != nullptr && X509_digest(leaf, EVP_sha256(), out, &n) == 1 && n == 32;
}

bool Stream::pending() const {
  if (!tls_) return false;
  if (tls_->held_bytes() > 0) return true;
  std::lock_guard<std::mutex> lock(tls_->io);
  return SSL_pending(tls_->ssl.get()) > 0;
}

void Stream::close() { close_fd(fd_); }

void close_fd(int* fd) {
  if (*fd < 0) return;
  tls::forget(*fd);
  ::close(*fd);
  *fd = -1;
}

}  // namespace nvrkit::net
