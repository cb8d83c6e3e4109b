// The per-descriptor TLS state, shared by the handshake and transfer
// sources of the TLS layer. Internal.
#ifndef NVRKIT_NET_TLS_CONN_H
#define NVRKIT_NET_TLS_CONN_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace nvrkit {
namespace tls {

struct Conn {
  SSL* ssl = nullptr;
  /// OpenSSL allows one call at a time on an SSL object; a session may send
  /// from one thread while another receives, so every SSL call holds this
  /// (never while waiting on the descriptor).
  std::mutex io;
  /// Decrypted bytes not yet handed out: what a line read took past its line
  /// feed. Served before anything new is read.
  std::vector<unsigned char> held;
  std::size_t held_off = 0;
  /// The socket's identity when TLS started: a descriptor closed behind the
  /// library's back and reused for another socket is not taken for this one.
  dev_t dev = 0;
  ino_t ino = 0;
  /// The peer ended the connection without close_notify: what a read
  /// returned last may not be all the peer sent. Set once; every later read
  /// reports the close again.
  bool closed_without_notify = false;
  /// The fatal alert the peer sent during the handshake (its description),
  /// or -1: only such an alert lets a legacy retry happen.
  int peer_alert = -1;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  std::size_t held_bytes() const { return held.size() - held_off; }
};

/// Outcome of one attempt to read or write through SSL. kClosed: the peer
/// closed, with close_notify or (Conn::closed_without_notify) without one.
enum class Io { kData, kWouldBlock, kTimedOut, kInterrupted, kWaitFailed, kClosed, kFailed };

/// `wait_s` of read_some and write_all: kNoWait, or each wait's own limit in
/// seconds (0: none), as a session's recv_timeout; every wait is also cut to
/// what is left of the current call's deadline (core/call_deadline.h).
constexpr int kNoWait = -1;
/// Reads up to `len` decrypted bytes (held bytes first). `*got` receives the
/// count with kData. kWouldBlock only with kNoWait.
Io read_some(int fd, Conn& c, unsigned char* buf, std::size_t len, int wait_s, std::size_t* got);
/// Writes all of `len` bytes, waiting for room (kNoWait counts as 0 here).
Io write_all(int fd, Conn& c, const unsigned char* buf, std::size_t len, int wait_s);
/// Waits for `events` on `fd`: 1 ready, 0 time-out, -1 failure (errno).
int wait_fd(int fd, short events, int wait_ms);

}  // namespace tls
}  // namespace nvrkit

#endif
